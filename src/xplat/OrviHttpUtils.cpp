// HTTP vocabulary and the Content-Range checks. Server text is parsed without exceptions and
// within its bounds.
#include "OrviHttpUtils.h"

#include <charconv>
#include <system_error>

#include "OrviLog.h"

namespace OrviHttpUtils {

// Supplies the header and method names used in requests, and decides whether a server's
// Content-Range answer fits the range that was asked for. validateContentRangeHeader trims the
// value, checks the unit, lets parseContentRangeHeader split it, then compares the numbers with
// the request. Bad server text produces false, and a number that cannot be read is also logged.
// The names are std::string objects built at start-up, so static initialisers in other source
// files must not rely on them.
const std::string headerCacheControl = "Cache-Control";
const std::string headerLastModified = "Last-Modified";
const std::string headerContentRange = "Content-Range";
const std::string headerRange = "Range";
const std::string headerContentLength = "Content-Length";
const std::string headerContentType = "Content-Type";
const std::string headerContentLocation = "Content-Location";
const std::string headerContentMD5 = "Content-MD5";
const std::string headerETag = "ETag";
const std::string headerAuthorization = "Authorization";
const std::string headerUploadThreshold = "X-Upload-Threshold";
const std::string headerXContentLength = "X-Content-Length";
const std::string headerAmzSecurityToken = "x-amz-security-token";
const std::string headerAcceptEncoding = "Accept-Encoding";
const std::string headerContentEncoding = "Content-Encoding";
const std::string encodingGzip = "gzip";
// Its length also tells parseContentRangeHeader where the first byte position starts.
const std::string rangeUnitBytes = "bytes";

const std::string methodPut = "PUT";
const std::string methodPost = "POST";
const std::string methodGet = "GET";
const std::string methodDelete = "DELETE";
const std::string methodHead = "HEAD";
const std::string methodOptions = "OPTIONS";
const std::string methodPatch = "PATCH";

std::string verbString(int verb) {
    switch (verb) {
    case ORVI_HTTP_VERB_PUT: return methodPut;
    case ORVI_HTTP_VERB_POST: return methodPost;
    case ORVI_HTTP_VERB_GET: return methodGet;
    case ORVI_HTTP_VERB_DELETE: return methodDelete;
    case ORVI_HTTP_VERB_HEAD: return methodHead;
    case ORVI_HTTP_VERB_OPTIONS: return methodOptions;
    case ORVI_HTTP_VERB_PATCH: return methodPatch;
    // A value outside the known verbs becomes GET rather than an error.
    default: return methodGet;
    }
}

std::string joinHeaders(const HeaderList &headers) {
    std::string out;
    for (size_t i = 0; i < headers.size(); ++i) {
        // The line break goes between headers only, so the text has none at its end and an empty
        // list gives an empty string.
        if (i != 0) out += "\r\n";
        out += headers[i].first;
        out += ": ";
        out += headers[i].second;
    }
    return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Text made only of blanks leaves begin equal to end and gives an empty string.
std::string trim(const std::string &s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isSpace(s[begin])) ++begin;
    while (end > begin && isSpace(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// An empty string passes, so callers depend on toUint64 to reject a missing number.
bool allDigits(const std::string &s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Leading decimal digits as an unsigned 64-bit number; why not in failure when there is none.
bool toUint64(const std::string &s, uint64_t &value, const char *&why) {
    // from_chars stops at the first non-digit and skips no leading blanks, so "12x" yields 12
    // here. Callers trim first and use allDigits to catch the rest.
    auto result = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (result.ec == std::errc::result_out_of_range) {
        why = "number out of range";
        return false;
    }
    if (result.ec != std::errc()) {
        why = "no number";
        return false;
    }
    return true;
}

}  // namespace

bool parseDecimal(const std::string &text, uint64_t &value) {
    if (text.empty()) return false;
    const char *first = text.data();
    const char *last = first + text.size();
    const std::from_chars_result result = std::from_chars(first, last, value);
    // The whole text must be consumed: "12x" stops before the x and fails. value may already hold
    // 12 by then, so use it only when the result is true.
    return result.ec == std::errc() && result.ptr == last;
}

// "bytes 0-99/200" splits at the slash into "bytes 0-99" and "200", then at the dash into "0" and
// "99". The unit's spelling is not checked here; validateContentRangeHeader does that first.
bool parseContentRangeHeader(const std::string &value, uint64_t &first, uint64_t &last, std::string &total) {
    size_t slash = value.find('/');
    if (slash == std::string::npos) return false;
    total = trim(value.substr(slash + 1));
    // An empty total passes allDigits, so total[0] is never read from an empty string. The
    // validator later rejects it as having no number.
    bool totalOk = allDigits(total) || total[0] == '*';
    std::string range = trim(value.substr(0, slash));
    size_t dash = range.find('-');
    if (dash == std::string::npos) return false;
    // The first byte follows the five characters of the unit; a shorter range part has none.
    const size_t unitLength = rangeUnitBytes.size();
    std::string firstText = dash > unitLength ? trim(range.substr(unitLength, dash - unitLength)) : std::string();
    std::string lastText = trim(range.substr(dash + 1));
    bool textsOk = allDigits(firstText) && allDigits(lastText);
    const char *why = nullptr;
    if (!toUint64(firstText, first, why) || !toUint64(lastText, last, why)) {
        ORVI_LOG(ORVI_LOG_ERROR, "parseContentRangeHeader", "Failed to parse content-range header value: %s. Exception: %s",
                 value.c_str(), why);
        return false;
    }
    // Tested after the numbers are read, so "bytes 0-9x/20" parses 9 as its last byte and is still
    // refused here.
    return totalOk && textsOk;
}

// rangeLength 0 means no upper limit on the bytes returned; the start must match rangeOffset in
// every case.
bool validateContentRangeHeader(const std::string &header, uint64_t rangeOffset, uint64_t rangeLength) {
    std::string value = trim(header);
    if (value.compare(0, rangeUnitBytes.size(), rangeUnitBytes) != 0) return false;
    uint64_t first = 0;
    uint64_t last = 0;
    std::string total;
    if (!parseContentRangeHeader(value, first, last, total)) return false;
    bool unknownTotal = !total.empty() && total[0] == '*';
    uint64_t totalBytes = 0;
    const char *why = nullptr;
    // A total of "*" means the size is unknown, so there is no number to read or compare.
    if (!unknownTotal && !toUint64(total, totalBytes, why)) {
        ORVI_LOG(ORVI_LOG_ERROR, "OrviHttpUtils::validateContentRangeHeader",
                 "Failed to parse content-range header value: %s. Exception: %s", value.c_str(), why);
        return false;
    }
    // Besides refusing a wrong start, this ensures last is not below rangeOffset, so the
    // subtraction below cannot wrap.
    if (first != rangeOffset || last < rangeOffset) return false;
    // A server may send fewer bytes than asked, never more (written without overflow).
    if (rangeLength != 0 && last - rangeOffset >= rangeLength) return false;
    // Positions count from zero, so last byte 149 needs a total of at least 150.
    return unknownTotal || totalBytes > last;
}

}  // namespace OrviHttpUtils
