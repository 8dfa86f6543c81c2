#include "AmazonS3SourceFactory.h"

#include <algorithm>
#include <strings.h>

#include "AmazonS3Source.h"
#include "OrviLog.h"
#include "S3Signing.h"

namespace {
const uint64_t kMinPartSize = 5242880;  // 5 MiB
const uint64_t kMaxParts = 10000;
const char kOpenTag[] = "<UploadId>";
const char kCloseTag[] = "</UploadId>";
const size_t kMaxReasonField = 256;

// The text of the first <tag>...</tag> element, at most kMaxReasonField bytes; "" when absent.
std::string elementText(const std::string &doc, const std::string &tag) {
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    const size_t start = doc.find(open);
    if (start == std::string::npos) return std::string();
    const size_t from = start + open.size();
    // The search starts behind the opening tag, so a stray closing tag earlier in the text cannot
    // match and end - from cannot wrap.
    const size_t end = doc.find(close, from);
    if (end == std::string::npos) return std::string();
    return doc.substr(from, std::min(end - from, kMaxReasonField));
}

// The longest reference name taken between '&' and ';' ("#x10FFFF" with a few leading zeros).
const size_t kMaxReferenceName = 10;

// Whether XML allows the character code in a document.
bool isXmlChar(uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

void appendUtf8(uint32_t code, std::string &out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The code of a character reference's name ("#65", "#x41"); false when it is none or names a
// character XML does not allow.
bool characterReference(const std::string &name, uint32_t &code) {
    const bool hex = name.size() > 1 && name[1] == 'x';
    const size_t first = hex ? 2 : 1;
    if (name.size() <= first || name[0] != '#') return false;
    code = 0;
    for (size_t i = first; i < name.size(); ++i) {
        const char c = name[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        if (code > 0x10FFFF) return false;
    }
    return isXmlChar(code);
}

// Element text with its references replaced: XML's five predefined entities and character
// references. False for any other '&', which well-formed XML text cannot hold.
bool decodeXmlText(const std::string &text, std::string &out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && text[end] != ';' && end - i <= kMaxReferenceName) ++end;
        if (end >= text.size() || text[end] != ';') return false;
        const std::string name = text.substr(i + 1, end - i - 1);
        uint32_t code = 0;
        if (name == "amp") out += '&';
        else if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (characterReference(name, code)) appendUtf8(code, out);
        else return false;
        i = end;
    }
    return true;
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An ETag that can stand for its part: not empty or blank, no control bytes, nothing that would
// change the complete document's markup.
bool isUsableETag(const std::string &eTag) {
    bool visible = false;
    for (char c : eTag) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '<' || c == '>' || c == '&') return false;
        if (c != ' ') visible = true;
    }
    return visible;
}

// Whether the document's root element is <Error>: white space (S3 sends some while it works), an
// XML declaration and comments may come first.
bool isErrorDocument(const std::string &doc) {
    size_t i = 0;
    for (;;) {
        while (i < doc.size() && isXmlSpace(doc[i])) ++i;
        // i can equal doc.size() here, which compare accepts: it then compares an empty string and
        // reports a difference, so an empty or all-blank document leaves the loop and is no error
        // document.
        if (doc.compare(i, 2, "<?") == 0) {
            const size_t end = doc.find("?>", i + 2);
            if (end == std::string::npos) return false;
            i = end + 2;
        } else if (doc.compare(i, 4, "<!--") == 0) {
            const size_t end = doc.find("-->", i + 4);
            if (end == std::string::npos) return false;
            i = end + 3;
        } else {
            break;
        }
    }
    if (doc.compare(i, 6, "<Error") != 0) return false;
    // The character behind the name decides: "<Error>" and "<Error xmlns=...>" match, while a
    // longer name such as "<Errors>" does not.
    const size_t next = i + 6;
    return next < doc.size() && (doc[next] == '>' || doc[next] == '/' || isXmlSpace(doc[next]));
}
}  // namespace

DataSourcePtr AmazonS3SourceFactory::createChunkSource(const std::string &filePath, DataSourcePtr body) {
    return DataSourcePtr(new AmazonS3Source(std::move(body), filePath));
}

// The initiate request is a POST without a body, so the body passed in is ignored.
DataSourcePtr AmazonS3SourceFactory::createInitialSource(DataSourcePtr) { return createNullSource(); }

DataSourcePtr AmazonS3SourceFactory::createFinaliseSource(const std::string &filePath, const std::string &,
                                                          uint64_t) {
    AmazonS3Source *source = new AmazonS3Source(createNullSource(), filePath);
    // owned takes the object before the document is built, so an exception there leaks nothing;
    // the raw pointer stays in use because setBodyText belongs to AmazonS3Source.
    DataSourcePtr owned(source);
    source->setBodyText(buildCompleteDocument());
    return owned;
}

DataSinkPtr AmazonS3SourceFactory::createInitialSink(const std::shared_ptr<ClientCallbackHandler> &) {
    return createStringStreamSink(kMaxCollectedResponseBytes);
}

DataSinkPtr AmazonS3SourceFactory::createFinaliseSink(const std::shared_ptr<ClientCallbackHandler> &) {
    return createStringStreamSink(kMaxCollectedResponseBytes);
}

bool AmazonS3SourceFactory::processFinaliseResponse(int, const std::string &body, std::string &reason) {
    // The status is not consulted; only an <Error> root counts as failure, and an empty body
    // passes. With Code "InternalError" and Message "Try again" the reason ends in ":
    // InternalError (Try again)". On success reason is left untouched.
    if (!isErrorDocument(body)) return true;
    const std::string code = elementText(body, "Code");
    const std::string message = elementText(body, "Message");
    reason = "S3 failed to complete the multipart upload";
    if (!code.empty()) reason += ": " + code;
    if (!message.empty()) reason += " (" + message + ")";
    ORVI_LOG(2, "AmazonS3SourceFactory::processFinaliseResponse", "%s", reason.c_str());
    return false;
}

std::string AmazonS3SourceFactory::getChunkUrl(const std::string &url, int chunkNumber, bool lastChunk) {
    if (chunkNumber == -1 && lastChunk) return url;
    return url + "?partNumber=" + std::to_string(static_cast<int64_t>(chunkNumber) + 1) +
           "&uploadId=" + S3Signing::percentEncode(_uploadId);
}

std::string AmazonS3SourceFactory::getFinaliseUrl(const std::string &url) {
    return url + "?uploadId=" + S3Signing::percentEncode(_uploadId);
}

void AmazonS3SourceFactory::processChunkResponseHeader(orvi_chunk_type chunkType, int chunkNumber, int httpStatus,
                                                       const HeaderPair &header) {
    if (chunkType != ORVI_CHUNK_TYPE_CHUNK || chunkNumber < 0) return;
    if (httpStatus < 200 || httpStatus > 299) return;
    if (strcasecmp(header.first.c_str(), "ETag") != 0 || header.first.size() != 4) return;
    if (!isUsableETag(header.second)) return;
    ScopedLock lock(_partLock);
    addChunkETag(_parts, ChunkETag{chunkNumber + 1, header.second});
}

bool AmazonS3SourceFactory::getPartETag(int partNumber, std::string &eTag) {
    ScopedLock lock(_partLock);
    return findChunkETag(_parts, partNumber, eTag);
}

void AmazonS3SourceFactory::addUploadedParts(const std::vector<ChunkETag> &parts) {
    ScopedLock lock(_partLock);
    for (const ChunkETag &part : parts)
        if (isUsableETag(part.eTag)) addChunkETag(_parts, part);
}

uint64_t AmazonS3SourceFactory::getChunkSize(uint64_t totalSize, uint64_t configuredChunkSize) {
    const uint64_t c = configuredChunkSize > kMinPartSize ? configuredChunkSize : kMinPartSize;
    // Rounded-up division that cannot wrap near the top of the range.
    const uint64_t parts = totalSize / c + (totalSize % c != 0 ? 1 : 0);
    // With 5 MiB parts this holds up to 52428800000 bytes. An empty total gives 0 parts and also
    // returns c.
    if (parts <= kMaxParts) return c;
    // The smallest size that fits parts x c bytes into 10000 parts, ceil(parts * c / M), without
    // the product (which may pass 64 bits): with parts = a*M + b and c = d*M + e, it is
    // a*c + b*d + ceil(b*e / M), where b*e < M*M.
    const uint64_t a = parts / kMaxParts, b = parts % kMaxParts;
    const uint64_t d = c / kMaxParts, e = c % kMaxParts;
    // Example: 107374182400 bytes at c = 5242880 are 20480 parts, so a = 2, b = 480, d = 524, e =
    // 2880. The sum is 10485760 + 251520 + 139 = 10737419, and 10000 parts of that size cover the
    // total.
    return a * c + b * d + (b * e + (kMaxParts - 1)) / kMaxParts;
}

bool AmazonS3SourceFactory::processInitialResponse(int httpStatus, const std::string &body, bool &complete) {
    bool ok = false;
    _initialProblem.clear();
    if (httpStatus < 200 || httpStatus > 299)
        _initialProblem = "the initiate request was answered with status " + std::to_string(httpStatus);
    else if (!(ok = processResponse(body)) && _initialProblem.empty())
        _initialProblem = "the initiate answer holds no UploadId";
    complete = !ok;
    return ok;
}

bool AmazonS3SourceFactory::processResponse(const std::string &answer) {
    bool ok = false;
    if (answer.size() > kMaxCollectedResponseBytes) {
        ORVI_LOG(2, "AmazonS3SourceFactory::processResponse",
                 "Initiate answer from S3 is larger than %llu bytes; not read.",
                 static_cast<unsigned long long>(kMaxCollectedResponseBytes));
    } else {
        // The id runs from the first opening tag to the last closing tag, with at least one
        // character between them.
        const size_t open = answer.find(kOpenTag);
        if (open != std::string::npos) {
            const size_t start = open + sizeof(kOpenTag) - 1;
            const size_t close = answer.rfind(kCloseTag);
            if (close != std::string::npos && close > start) {
                std::string id;
                if (decodeXmlText(answer.substr(start, close - start), id)) {
                    _uploadId.swap(id);
                    ok = true;
                } else {
                    _initialProblem = "the UploadId of the initiate answer holds a malformed reference";
                }
            }
        }
    }
    if (!ok)
        ORVI_LOG(2, "AmazonS3SourceFactory::processResponse",
                 "MimeSourceFactory Failed to parse chunking support response from S3.");
    return ok;
}

std::string AmazonS3SourceFactory::buildCompleteDocument() {
    ScopedLock lock(_partLock);
    // S3 expects the parts in ascending order, but they are recorded as their answers arrive.
    // Sorting _parts in place is fine because its other users search it by number; the lock stays
    // held because a concurrent push_back could move the elements.
    std::sort(_parts.begin(), _parts.end(),
              [](const ChunkETag &a, const ChunkETag &b) { return a.number < b.number; });
    std::string text = "<CompleteMultipartUpload>";
    for (const ChunkETag &part : _parts) {
        text += "<Part><PartNumber>";
        text += std::to_string(part.number);
        text += "</PartNumber><ETag>";
        text += part.eTag;
        text += "</ETag></Part>";
    }
    text += "</CompleteMultipartUpload>";
    return text;
}
