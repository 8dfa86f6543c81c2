#include "SyncServiceSourceFactory.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <boost/algorithm/string/predicate.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "JSONSchema.h"
#include "JSONString.h"
#include "ORVIUtils.h"
#include "OrviLog.h"
#include "S3Signing.h"
#include "SyncServiceSource.h"

namespace {

const uint64_t kMinPartSize = 5242880;  // 5 MiB
const uint64_t kMaxParts = 10000;

// Shared by all uploads of the process: a threshold header seen by one upload changes the mode
// choice of later createInitialSource calls. It is atomic because response callbacks store it
// while workers read it.
std::atomic<uint64_t> uploadThreshold{5242880};

// value as a JSON string (quoted and escaped) by RapidJSON's writer.
std::string jsonString(const std::string &value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The length is passed explicitly, so a NUL inside the value is escaped rather than ending the
    // string.
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

// An ETag normally carries its own quotes and is then a JSON string as it stands; any other
// ETag text is written as a JSON string of its own.
std::string jsonETag(const std::string &eTag) {
    // The size test keeps front() and back() off an empty string and stops a lone quote from
    // counting as a pair. The text "abc" with its quotes comes out the same; a weak tag such as
    // W/"abc" starts with W and is escaped as a whole.
    if (eTag.size() >= 2 && eTag.front() == '"' && eTag.back() == '"') {
        const std::string inner = eTag.substr(1, eTag.size() - 2);
        // A quote, backslash or control character inside would be changed by escaping, so such a
        // tag is no longer treated as quoted and is encoded together with its outer quotes.
        const bool plain = std::none_of(inner.begin(), inner.end(), [](char c) {
            return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        });
        if (plain) return jsonString(inner);
    }
    return jsonString(eTag);
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

const size_t kMaxLinkLength = 8192;
const size_t kMaxSecretKeyBytes = 255;  // the signer's bound

bool hasControlByte(const std::string &text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// An ETag that can stand for its part: not empty or blank, no control bytes.
bool isUsableETag(const std::string &eTag) {
    return !hasControlByte(eTag) && eTag.find_first_not_of(' ') != std::string::npos;
}

// Why a link of the initial answer cannot be used ("" when it can): it must be an http or https
// URL that cracks, without control bytes, and https when the service was reached over https.
std::string linkProblem(const std::string &link, bool httpsOnly) {
    if (link.empty()) return "is empty";
    if (link.size() > kMaxLinkLength) return "is longer than " + std::to_string(kMaxLinkLength) + " bytes";
    if (hasControlByte(link)) return "holds a control character";
    const bool https = boost::algorithm::istarts_with(link, "https://");
    if (!https && !boost::algorithm::istarts_with(link, "http://")) return "is no http or https URL";
    std::string host;
    if (!S3Signing::hostHeaderFromUrl(link, host)) return "is no URL that can be cracked";
    if (httpsOnly && !https) return "is not https although the service was reached over https";
    return std::string();
}

}  // namespace

SyncServiceSourceFactory::SyncServiceSourceFactory(std::string filePath) : _filePath(std::move(filePath)) {}

uint64_t SyncServiceSourceFactory::getUploadThreshold() { return uploadThreshold.load(); }

void SyncServiceSourceFactory::setUploadThreshold(uint64_t threshold) { uploadThreshold.store(threshold); }

bool SyncServiceSourceFactory::parseUploadThreshold(const std::string &text, uint64_t &value) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (begin == end) return false;
    uint64_t result = 0;
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so result cannot wrap. After 1844674407370955161 a digit 5
        // gives exactly UINT64_MAX and is accepted, while a digit 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (result > (UINT64_MAX - digit) / 10) return false;
        result = result * 10 + digit;
    }
    // Assigned only after the last digit has passed, so a refused text leaves the caller's value
    // alone.
    value = result;
    return true;
}

DataSourcePtr SyncServiceSourceFactory::createChunkSource(const std::string &filePath, DataSourcePtr body) {
    return DataSourcePtr(new SyncServiceSource(std::move(body), filePath));
}

DataSourcePtr SyncServiceSourceFactory::createInitialSource(DataSourcePtr body) {
    if (!body) body = createNullSource();
    ScopedLock lock(_md5Lock);
    // A body of exactly the threshold still goes whole: at 5242880 that size is sent in one
    // request, and 5242881 bytes switch to parts.
    if (body->getSize() > uploadThreshold.load()) {
        // The body is kept because the initial request still announces its size and MD5 although
        // it sends no data.
        _wholeBody = std::move(body);
        _singleRequest.store(false);
        return createNullSource();
    }
    // Drops a body held by an earlier call, so that getContentMd5 cannot take its digest from it.
    _wholeBody.reset();
    _singleRequest.store(true);
    return body;
}

DataSourcePtr SyncServiceSourceFactory::createFinaliseSource(const std::string &filePath,
                                                             const std::string &contentType, uint64_t contentLength) {
    SyncServiceSource *source = new SyncServiceSource(createNullSource(), filePath);
    DataSourcePtr owned(source);
    // The body text is a snapshot: an ETag recorded after this call is missing from the finalize
    // request, so the parts must be finished first.
    source->setBodyText(buildFinalizeBody(contentType, contentLength));
    return owned;
}

DataSinkPtr SyncServiceSourceFactory::createInitialSink(const std::shared_ptr<ClientCallbackHandler> &) {
    return createStringStreamSink(kMaxCollectedResponseBytes);
}

std::string SyncServiceSourceFactory::getChunkUrl(const std::string &, int chunkNumber, bool) {
    const char *separator = _multipartLink.find('?') == std::string::npos ? "?" : "&";
    // Escaped here as WinHTTP would escape it on the wire, so the signed path is the one sent.
    return S3Signing::escapeForWire(_multipartLink) + separator +
           "partNumber=" + std::to_string(static_cast<int64_t>(chunkNumber) + 1) +
           "&uploadId=" + S3Signing::percentEncode(_uploadId);
}

void SyncServiceSourceFactory::processChunkResponseHeader(orvi_chunk_type chunkType, int chunkNumber,
                                                          int httpStatus, const HeaderPair &header) {
    if (boost::algorithm::iequals(header.first, "X-Upload-Threshold")) {
        // Only the service's own answers set it; the part host's do not.
        if (chunkType == ORVI_CHUNK_TYPE_CHUNK) return;
        uint64_t threshold = 0;
        if (parseUploadThreshold(header.second, threshold))
            uploadThreshold.store(threshold);
        else
            ORVI_LOG(ORVI_LOG_WARN, "SyncServiceSourceFactory::processChunkResponseHeader",
                     "Ignoring X-Upload-Threshold that is no 64-bit decimal number: %s", header.second.c_str());
        return;
    }
    if (!boost::algorithm::iequals(header.first, "ETag")) return;
    if (chunkType != ORVI_CHUNK_TYPE_CHUNK || chunkNumber < 0 || !is2xx(httpStatus)) return;
    if (!isUsableETag(header.second)) return;
    ScopedLock lock(_partLock);
    addChunkETag(_parts, ChunkETag{chunkNumber + 1, header.second});
}

bool SyncServiceSourceFactory::getPartETag(int partNumber, std::string &eTag) {
    ScopedLock lock(_partLock);
    return findChunkETag(_parts, partNumber, eTag);
}

void SyncServiceSourceFactory::addUploadedParts(const std::vector<ChunkETag> &parts) {
    ScopedLock lock(_partLock);
    for (const ChunkETag &part : parts)
        if (isUsableETag(part.eTag)) addChunkETag(_parts, part);
}

bool SyncServiceSourceFactory::followsRedirects(orvi_chunk_type chunkType) {
    return chunkType != ORVI_CHUNK_TYPE_INITIALISATION && chunkType != ORVI_CHUNK_TYPE_CHUNK &&
           chunkType != ORVI_CHUNK_TYPE_FINALISATION;
}

uint64_t SyncServiceSourceFactory::getChunkSize(uint64_t totalSize, uint64_t configuredChunkSize) {
    const uint64_t c = configuredChunkSize > kMinPartSize ? configuredChunkSize : kMinPartSize;
    // Rounded-up division that cannot wrap near the top of the range.
    const uint64_t parts = totalSize / c + (totalSize % c != 0 ? 1 : 0);
    if (parts <= kMaxParts) return c;
    // Dividing by 9999 rounds down and leaves fewer than 9999 bytes, which fit in one more part,
    // so the count stays within 10000. For 107374182400 bytes the size is 10738492: 9999 full
    // parts and a last one of 892 bytes. The result is not below c, because this line is reached
    // only when the total exceeds 10000 times c.
    return totalSize / (kMaxParts - 1);
}

void SyncServiceSourceFactory::getChunkHeaders(orvi_chunk_type chunkType, const std::string &contentType,
                                               const std::string &url, int chunkNumber, HeaderList &out) {
    getSignedChunkHeaders(chunkType, ORVI_HTTP_VERB_PUT, contentType, url, chunkNumber, HeaderList(), out);
}

bool SyncServiceSourceFactory::getSignedChunkHeaders(orvi_chunk_type chunkType, orvi_http_verb verb,
                                                     const std::string &contentType, const std::string &url, int,
                                                     const HeaderList &sentHeaders, HeaderList &out) {
    switch (chunkType) {
        case ORVI_CHUNK_TYPE_INITIALISATION: {
            // The inner block releases _md5Lock before getContentMd5 below takes it again. In
            // single-request mode there is no held body, and the length header is left out.
            if (!_singleRequest.load()) {
                ScopedLock lock(_md5Lock);
                if (_wholeBody) out.emplace_back("X-Content-Length", std::to_string(_wholeBody->getSize()));
            }
            const std::string md5 = getContentMd5();
            if (!md5.empty()) out.emplace_back("Content-MD5", md5);
            return true;
        }
        case ORVI_CHUNK_TYPE_CHUNK:
            return buildSignedPartHeaders(verb, url, contentType, sentHeaders, out);
        case ORVI_CHUNK_TYPE_FINALISATION: {
            const std::string md5 = getContentMd5();
            if (!md5.empty()) out.emplace_back("Content-MD5", md5);
            return true;
        }
        // Other chunk types need no extra headers, which counts as success.
        default:
            return true;
    }
}

bool SyncServiceSourceFactory::buildSignedPartHeaders(orvi_http_verb verb, const std::string &url,
                                                      const std::string &contentType, const HeaderList &sentHeaders,
                                                      HeaderList &out) {
    // Taken once, because the text that is signed and the "Date" header that is sent must be
    // identical; a second reading of the clock could differ and spoil the signature.
    const std::string date = ORVIUtils::currentHttpDate();
    std::string host;
    if (!S3Signing::hostHeaderFromUrl(url, host)) {
        ORVI_LOG(ORVI_LOG_ERROR, "SyncServiceSourceFactory::buildSignedPartHeaders",
                 "Cannot sign a part request to an unusable URL: %s", url.c_str());
        return false;
    }
    std::string authorization;
    if (!S3Signing::createAuthorization(verb, _accessKey, _secretKey, url, date, contentType, _sessionToken,
                                        sentHeaders, authorization))
        return false;  // logged by the signer
    // Headers are appended only from here on, after both steps that can fail, so a false result
    // leaves out as it was.
    out.emplace_back("Date", date);
    out.emplace_back("Host", host);
    // The signer was given the same token, so the header must go out with the request for the
    // signature to match.
    if (!_sessionToken.empty()) out.emplace_back("x-amz-security-token", _sessionToken);
    out.emplace_back("Authorization", authorization);
    return true;
}

bool SyncServiceSourceFactory::processInitialResponse(int httpStatus, const std::string &body, bool &complete) {
    if (_singleRequest.load()) {
        complete = true;
        return true;
    }
    bool ok = false;
    if (httpStatus != 202)
        _initialProblem = "the service answered with status " + std::to_string(httpStatus) + ", not 202";
    else
        ok = processResponse(body);
    complete = !ok;
    return ok;
}

bool SyncServiceSourceFactory::setContentMd5(const std::string &md5) {
    ScopedLock lock(_md5Lock);
    // A digest given here takes precedence over a computed one; an empty one makes getContentMd5
    // compute it at the next call.
    _md5 = md5;
    return true;
}

int SyncServiceSourceFactory::filterHttpStatus(int status) {
    if (status != 413) return status;
    // Clearing the flag makes processInitialResponse read the links and makes needsFinaliseRequest
    // true, so the upload carries on in parts.
    _singleRequest.store(false);
    return 202;
}

std::string SyncServiceSourceFactory::getContentMd5() {
    ScopedLock lock(_md5Lock);
    // The digest is computed under the lock, so concurrent callers wait for one result instead of
    // each reading the data. An empty result is not remembered as final: the next call tries
    // again.
    if (_md5.empty()) {
        if (_wholeBody) {
            _md5 = _wholeBody->getMD5Checksum();
        } else if (!_singleRequest.load() && !_filePath.empty()) {
            // The body went out whole and was refused (413): the digest comes from the file.
            DataSourcePtr file = createFileSource(_filePath, nullptr);
            std::string message;
            // If the file source reports an error, _md5 stays empty; the request headers then omit
            // Content-MD5, and the finalize body carries an empty md5 string.
            if (file && file->getError(message) == 0) _md5 = file->getMD5Checksum();
        }
    }
    return _md5;
}

bool SyncServiceSourceFactory::processResponse(const std::string &body) {
    JSONSchema schema;
    JSONObject *links = new JSONObject("_links");
    schema.add(links);
    links->add((new JSONObject("finalize"))->add(new JSONString("href", &_finalizeLink)));
    links->add((new JSONObject("multipart"))->add(new JSONString("href", &_multipartLink)));
    JSONObject *access = new JSONObject("s3AccessDetails");
    schema.add(access);
    access->add(new JSONString("uploadId", &_uploadId));
    access->add(new JSONString("assetARN", &_assetArn));
    JSONObject *authentication = new JSONObject("authentication");
    access->add(authentication);
    authentication->add(new JSONString("accessKey", &_accessKey));
    authentication->add(new JSONString("secretKey", &_secretKey));
    authentication->add(new JSONString("sessionToken", &_sessionToken));
    if (body.size() > kMaxCollectedResponseBytes || !schema.parseJSON(body)) {
        _initialProblem = "the answer is no JSON document with every required member";
        if (!schema.getFailedMember().empty())
            _initialProblem += " (" + schema.getFailedMember() + " missing or wrong)";
    } else {
        _initialProblem = findCredentialProblem();
    }
    if (_initialProblem.empty()) return true;
    // Member names only: the answer holds credentials.
    ORVI_LOG(ORVI_LOG_ERROR, "SyncServiceSourceFactory::processResponse",
             "MimeSourceFactory Failed to parse Sync Service JSON response: %s", _initialProblem.c_str());
    return false;
}

std::string SyncServiceSourceFactory::findCredentialProblem() const {
    const bool httpsOnly = boost::algorithm::istarts_with(_serviceUrl, "https://");
    const std::pair<const char *, const std::string *> links[] = {{"_links.finalize.href", &_finalizeLink},
                                                                  {"_links.multipart.href", &_multipartLink}};
    for (const auto &link : links) {
        const std::string problem = linkProblem(*link.second, httpsOnly);
        if (!problem.empty()) return std::string(link.first) + " " + problem;
    }
    if (_secretKey.find('\0') != std::string::npos)
        return "s3AccessDetails.authentication.secretKey holds a NUL byte";
    if (_secretKey.size() > kMaxSecretKeyBytes)
        return "s3AccessDetails.authentication.secretKey is longer than " + std::to_string(kMaxSecretKeyBytes) +
               " bytes";
    const std::pair<const char *, const std::string *> values[] = {
        {"s3AccessDetails.authentication.accessKey", &_accessKey},
        {"s3AccessDetails.authentication.sessionToken", &_sessionToken},
        {"s3AccessDetails.uploadId", &_uploadId}};
    for (const auto &value : values)
        if (hasControlByte(*value.second)) return std::string(value.first) + " holds a control character";
    if (_uploadId.empty()) return "s3AccessDetails.uploadId is empty";
    return std::string();
}

std::string SyncServiceSourceFactory::buildFinalizeBody(const std::string &contentType, uint64_t contentLength) {
    ScopedLock lock(_partLock);
    // This run's parts and those a resumed upload was given (addUploadedParts), in part order.
    std::map<int, std::string> parts;
    for (const ChunkETag &part : _parts) parts.emplace(part.number, part.eTag);
    const std::string type = contentType.empty() ? std::string(kOctetStreamContentType) : contentType;

    std::string text = "{ \"segments\":[";
    bool first = true;
    for (const auto &part : parts) {
        if (!first) text += ",";
        first = false;
        text += "{ \"segmentNumber\":";
        text += std::to_string(part.first);
        text += ",\"entityTag\":";
        text += jsonETag(part.second);
        text += "}";
    }
    text += "],\"s3AccessDetails\": { \"authentication\": { \"accessKey\":";
    text += jsonString(_accessKey);
    text += ",\"secretKey\":";
    text += jsonString(_secretKey);
    text += ",\"sessionToken\":";
    text += jsonString(_sessionToken);
    text += "}, \"assetARN\":";
    text += jsonString(_assetArn);
    text += ",\"uploadId\":";
    text += jsonString(_uploadId);
    text += "},\"md5\":";
    text += jsonString(getContentMd5());
    text += ",\"type\":";
    text += jsonString(type);
    text += ",\"contentLength\":";
    text += std::to_string(contentLength);
    text += "}";
    return text;
}
