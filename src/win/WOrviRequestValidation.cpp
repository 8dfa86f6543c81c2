// WOrviRequest, validation and errors: the response status, validation, response headers, the retry URL
// and error reporting.
#include "WOrviRequest.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "OrviError.h"
#include "OrviHttpUtils.h"
#include "Transfer.h"
#include "WOrviRequestInternal.h"

using namespace worvi_request;

namespace {

const int kStatusPartialContent = 206;
const int kMaxHttpStatus = 999;  // the largest three-digit status a response can carry
const int32_t kMaxOwnRedirects = 4;     // same-origin redirects followed for a request WinHTTP may not redirect
const size_t kMaxRedirectUrl = 8192;

// The cast to unsigned char comes first because tolower is undefined for negative values, which a
// plain char holding a non-ASCII byte can have.
std::string lowerCase(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The scheme of a URL is its text before the first "://".
std::string schemeOf(const std::string &url) {
    // A text without "://" gives an empty scheme, so setRetryURL sees neither "https" nor "http"
    // in a relative URL.
    size_t end = url.find("://");
    return end == std::string::npos ? std::string() : url.substr(0, end);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Validation

bool WOrviRequest::evaluateResponseStatus() {
    // True is returned only when the status was read, the retry rules accepted it and no retry is
    // asked for. The false results look alike here; validateResponse tells them apart by _retry,
    // the attempt count and _httpStatus.
    DWORD status = 0;
    if (!getResponseHeaderAsNumber(status)) return false;
    // The transfer may replace the status it is given, and the result is what is kept, so every
    // later test of _httpStatus works on the filtered number and not on the one WinHTTP read.
    _httpStatus = _transfer->filterHttpStatus(static_cast<int>(status));
    if (!_retryParams.updateForStatus(*this, _httpStatus)) return false;
    if (_retryParams._credentialsRequired && !queryAuthSchemes()) return false;
    return !_retryParams._retry;
}

// Finds out which authentication the server or proxy wants and stores the target and the chosen
// scheme for the next attempt. It needs the request handle still open after the response has
// arrived, so it has to run before validateResponse closes the handle for a retry.
bool WOrviRequest::queryAuthSchemes() {
    _retryParams._authTarget = 0;
    DWORD supported = 0, first = 0, target = 0;
    BOOL ok = FALSE;
    {
        ScopedLock guard(_requestLock);
        if (_requestHandle) ok = WinHttpQueryAuthSchemes(_requestHandle, &supported, &first, &target);
    }
    if (ok) {
        _retryParams._authTarget = target;
        _retryParams._authScheme = selectAuthScheme(supported);
        return true;
    }
    // Without a known scheme another attempt could not authenticate, so the retry is withdrawn. A
    // 401 then skips the retry branch of validateResponse and ends as an HTTP error with the text
    // "Initial Request Failed (No Retry Attempted)".
    _retryParams._retry = _retryParams._proxyAuth = _retryParams._credentialsRequired = false;
    return false;
}

bool WOrviRequest::validateResponse() {
    const bool ok = evaluateResponseStatus();
    if (isTransferCancelled()) {
        closeHandle();
        return false;
    }
    const OrviRange transferRange = _transfer->getRange();
    if (!ok) {
        if (_retryParams._retry && _retryParams._attempts < _retryParams.limit()) {
            closeHandle();  // the loop starts the next attempt
            return false;
        }
        if (_httpStatus == kStatusRangeNotSatisfiable && transferRange.offset != _range.offset) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::validateResponse",
                     "Ignoring HTTP_RANGE_NOT_SATISFIABLE status. Transfer Range %" PRIu64 ":%" PRIu64
                     " Request Range %" PRIu64 ":%" PRIu64,
                     transferRange.offset, transferRange.length, _range.offset, _range.length);
            // The chunk's bytes never arrive: the attempt fails, it does not count as delivered.
            notifyError("The server refused the byte range of chunk " + std::to_string(_range.number),
                        ORVI_INVALID_BYTE_RANGE);
            return false;
        }
        // 600 to 999 are no statuses HTTP defines, but they were read: an HTTP error like the 4xx and 5xx.
        if (_httpStatus >= 400 && _httpStatus <= kMaxHttpStatus) {
            notifyHTTPError(_retryParams._retry ? "Retry Limit Exceeded" : "Initial Request Failed (No Retry Attempted)");
            deliverStatusLine();
            return deliverResponseHeaders();
        }
        return false;  // the status could not be read; that was notified
    }
    if (isRangeDownload() && _httpStatus != kStatusPartialContent) {
        // The server sent the whole resource.
        if (transferRange.offset == _range.offset) {
            _dataSink->reset();
        } else {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::validateResponse",
                     "Ignoring full resource transfer for out of range request. Transfer Range %" PRIu64 ":%" PRIu64
                     " Request Range %" PRIu64 ":%" PRIu64,
                     transferRange.offset, transferRange.length, _range.offset, _range.length);
            // The chunk's bytes never arrive: the attempt fails, it does not count as delivered.
            notifyError("The server ignored the byte range of chunk " + std::to_string(_range.number),
                        ORVI_INVALID_BYTE_RANGE);
            return false;
        }
    }
    if (followRedirectWithinOrigin()) {
        closeHandle();  // the loop starts the next attempt, at the new URL
        return false;
    }
    deliverStatusLine();
    if (!deliverResponseHeaders()) return false;
    std::string reason;
    if (_transfer->acceptsFinalResponse(this, _httpStatus, reason)) return true;
    notifyError(reason, ORVI_OPERATION_ERROR);
    return false;
}

bool WOrviRequest::followRedirectWithinOrigin() {
    if (_httpStatus != 307 && _httpStatus != 308) return false;
    MimeSourceFactory *adapter = _transfer->getMimeSourceFactory();
    if (!adapter || adapter->followsRedirects(static_cast<orvi_chunk_type>(_transfer->getChunkType()))) return false;
    // Bounded so that the retry loop always makes the next attempt (see visitWithRetries).
    if (_retryParams._attempts >= kMaxOwnRedirects) return false;
    std::string location;
    if (!getResponseHeaderAsString(WINHTTP_QUERY_LOCATION, location, false) || location.empty() ||
        location.size() > kMaxRedirectUrl)
        return false;
    for (char c : location)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    const std::string current = _retryUrl.empty() ? _url : _retryUrl;
    std::string scheme, host, path, extra, newScheme, newHost;
    unsigned port = 0, newPort = 0;
    if (!WinORVIUtils::crackUrl(current, scheme, host, port, path, extra)) return false;
    std::string target = location;
    if (location[0] == '/' && location.compare(0, 2, "//") != 0) {
        // An absolute path on the same origin.
        const size_t authority = current.find("://");
        const size_t pathStart =
            authority == std::string::npos ? std::string::npos : current.find_first_of("/?#", authority + 3);
        target = current.substr(0, pathStart) + location;
    }
    if (!WinORVIUtils::crackUrl(target, newScheme, newHost, newPort, path, extra) ||
        !boost::algorithm::iequals(scheme, newScheme) || !boost::algorithm::iequals(host, newHost) || port != newPort)
        return false;
    ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::followRedirectWithinOrigin", "Following a %d within the origin of %s",
             _httpStatus, current.c_str());
    _retryUrl = target;
    _retryParams._retry = true;
    _retryParams._redirected = true;
    return true;
}

void WOrviRequest::deliverStatusLine() {
    std::string reason, version;
    getResponseHeaderAsString(WINHTTP_QUERY_STATUS_TEXT, reason);
    getResponseHeaderAsString(WINHTTP_QUERY_VERSION, version);
    int status = _httpStatus;
    // A 206 for a transfer that asked for no range comes from the request's own chunking. The
    // callback is given 200 "Ok" instead, while _httpStatus stays 206 for the range checks in
    // parseResponseHeaders.
    if (status == kStatusPartialContent && !_transfer->hasRange()) {
        status = 200;
        reason = "Ok";
    }
    _transfer->invokeStatusLineCallback(this, version.c_str(), status, reason.c_str());
}

bool WOrviRequest::deliverResponseHeaders() {
    std::string raw;
    if (!getResponseHeaderAsString(WINHTTP_QUERY_RAW_HEADERS_CRLF, raw)) return false;  // notified
    if (!parseResponseHeaders(raw)) {
        // Nothing to deliver (a failed Content-Range check was notified already, which makes this a
        // secondary error): the attempt fails rather than counting as delivered.
        notifyError("The server's response has no header lines", ORVI_NETWORK_ERROR);
        return false;
    }
    // The last argument tells the transfer that these headers belong to an error response; it is
    // true after notifyHTTPError has cleared _isSuccessful.
    _transfer->processResponseHeaders(this, _responseHeaders, !_isSuccessful);
    return true;
}

namespace {

bool isEncodedEntityHeader(const HeaderPair &header) {
    // These headers describe the body as it was sent. Once gzip is decoded, its length, hash and
    // range no longer match the bytes the client gets, so parseResponseHeaders drops them.
    static const char *const names[] = {"Content-Length",   "ETag",          "Content-MD5",     "Content-Location",
                                        "Content-Range",    "Last-Modified", "Content-Encoding"};
    for (const char *name : names) {
        if (iequals(header.first, name)) return true;
    }
    return false;
}

}  // namespace

bool WOrviRequest::parseResponseHeaders(const std::string &rawHeaders) {
    _responseHeaders.clear();
    HeaderList headers;
    HeaderList contentLength;
    size_t position = 0;
    bool firstLine = true;
    bool contentRange = false;
    while (position < rawHeaders.size()) {
        size_t end = rawHeaders.find('\n', position);
        if (end == std::string::npos) end = rawHeaders.size();
        std::string line = rawHeaders.substr(position, end - position);
        position = end + 1;
        // The status line is never a header, even when its reason phrase holds a colon.
        const bool statusLine = firstLine;
        firstLine = false;
        if (statusLine) continue;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t valueStart = colon + 1;
        if (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
        HeaderPair header(line.substr(0, colon), line.substr(valueStart));
        if (!checkResponseHeader(header)) {
            _responseHeaders.clear();
            return false;
        }
        if (iequals(header.first, "Content-Range")) contentRange = true;
        if (iequals(header.first, "Content-Length")) {
            noteAnnouncedLength(header.second);
            contentLength.emplace_back(OrviHttpUtils::headerContentLength, header.second);
        } else
            headers.push_back(std::move(header));
    }
    if (isRangeDownload() && _httpStatus == kStatusPartialContent && !contentRange) {
        // A partial answer that does not say which bytes it holds cannot be placed.
        notifyError("Invalid content-range header:  received for requested range: bytes=" + rangeText(),
                    ORVI_OPERATION_ERROR);
        return false;
    }
    if (isRangeDownload() && !_contentEncoding.empty() && !iequals(_contentEncoding, "identity") &&
        !(_httpStatus != kStatusPartialContent && _isGzipEncoded && _transfer->shouldRequestGzip())) {
        // Encoded bytes are not the resource's bytes at the chunk's offsets.
        notifyError("The server's answer to chunk " + std::to_string(_range.number) +
                        " has a content encoding that was not asked for: " + _contentEncoding,
                    ORVI_DOWNLOAD_FAILED);
        return false;
    }
    headers.insert(headers.end(), contentLength.begin(), contentLength.end());
    _responseHeaders = std::move(headers);
    // Whether the server sent header lines, decided before the entity headers of a decoded body are withheld.
    const bool anyHeaderLine = !_responseHeaders.empty();
    if (_isGzipEncoded && _transfer->shouldRequestGzip()) {
        _responseHeaders.erase(std::remove_if(_responseHeaders.begin(), _responseHeaders.end(), isEncodedEntityHeader),
                               _responseHeaders.end());
        _dataSink = createFilteredSink(std::move(_dataSink));
        // The host sees no Content-Length of the encoded body, but progress counts the encoded bytes
        // as they arrive: the announced length is their total.
        if (_hasAnnouncedLength && _countsBodyProgress && _clientCallbackHandler)
            _clientCallbackHandler->setTotalBytes(_announcedLength);
    }
    return anyHeaderLine;
}

void WOrviRequest::noteAnnouncedLength(const std::string &value) {
    // HEAD answers and 204/304 have no body whatever their Content-Length says; the first one counts.
    if (_hasAnnouncedLength || _verb == ORVI_HTTP_VERB_HEAD || _httpStatus == 204 || _httpStatus == 304) return;
    // Nineteen digits are the limit because the largest such number, 9999999999999999999, is below
    // the 64-bit maximum of 18446744073709551615. With that and the digits-only test, std::stoull
    // cannot throw. Other values leave the length unannounced.
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos) return;
    _announcedLength = std::stoull(value);
    _hasAnnouncedLength = true;
}

bool WOrviRequest::checkResponseHeader(const HeaderPair &header) {
    if (isRangeDownload() && iequals(header.first, "Content-Range") &&
        !OrviHttpUtils::validateContentRangeHeader(header.second, _range.offset, _range.length)) {
        notifyError("Invalid content-range header: " + header.second +
                        " received for requested range: bytes=" + rangeText(),
                    ORVI_OPERATION_ERROR);
        return false;
    }
    if (isRangeDownload() && iequals(header.first, "Content-Range") && _httpStatus == kStatusPartialContent &&
        !checkContentRangeSpan(header.second))
        return false;
    if (iequals(header.first, "Content-Encoding")) {
        _isGzipEncoded = lowerCase(header.second).find("gzip") != std::string::npos;
        _contentEncoding = header.second;
    }
    return true;
}

bool WOrviRequest::checkContentRangeSpan(const std::string &value) {
    uint64_t first = 0, last = 0, totalBytes = 0;
    std::string total;
    const size_t start = value.find_first_not_of(" \t");
    if (start == std::string::npos ||
        !OrviHttpUtils::parseContentRangeHeader(value.substr(start), first, last, total) || last < first)
        return false;
    const bool totalKnown = !total.empty() && total[0] != '*';
    if (totalKnown && !OrviHttpUtils::parseDecimal(total, totalBytes)) return false;
    // The answer must hold exactly the bytes asked for, fewer only where the resource ends.
    uint64_t end = _range.length != 0 ? _range.offset + _range.length : UINT64_MAX;
    if (totalKnown && totalBytes < end) end = totalBytes;
    if (totalKnown && last + 1 != end) {
        notifyError("The server's answer covers bytes " + std::to_string(first) + "-" + std::to_string(last) +
                        " of the requested range: bytes=" + rangeText(),
                    ORVI_INVALID_BYTE_RANGE);
        return false;
    }
    _hasSpan = true;
    _spanLength = last - first + 1;
    return true;
}

// Asks WinHTTP for the size in bytes by passing no buffer, so ERROR_INSUFFICIENT_BUFFER is the
// expected answer and counts as success. A closed handle gives false without a notification, even
// when notify is true.
bool WOrviRequest::getResponseHeaderBufferSize(DWORD infoLevel, DWORD &size, bool notify) {
    BOOL ok;
    DWORD error;
    size = 0;
    {
        ScopedLock guard(_requestLock);
        if (!_requestHandle) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::getResponseHeaderBufferSize",
                     "WOrviRequest::getResponseHeaderBufferSize failed: request handle closed");
            return false;
        }
        ok = WinHttpQueryHeaders(_requestHandle, infoLevel, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                                 &size, WINHTTP_NO_HEADER_INDEX);
        // The error code is read at once, before another system call on this thread can replace
        // it. Notifying waits until the lock is released.
        error = GetLastError();
    }
    if (ok) return true;
    if (error == ERROR_INSUFFICIENT_BUFFER) return true;
    size = 0;
    if (notify) notifyPlatformError("Failed to Query Response Header Buffer Size: " + std::to_string(infoLevel), error);
    return false;
}

bool WOrviRequest::getResponseHeaderAsString(DWORD infoLevel, std::string &value, bool notify) {
    DWORD size = 0;
    if (!getResponseHeaderBufferSize(infoLevel, size, notify)) return false;
    if (size == 0) {
        value.clear();
        return true;
    }
    // size is in bytes and includes the terminator; room for one more unit all the same.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, WCHAR());
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    BOOL ok;
    DWORD error = 0;
    {
        ScopedLock guard(_requestLock);
        // The lock was released after the size query, so the handle may have been closed since and
        // must be tested again.
        if (!_requestHandle) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::getResponseHeaderAsString",
                     "WOrviRequest::getResponseHeaderAsString failed: request handle closed");
            return false;
        }
        ok = WinHttpQueryHeaders(_requestHandle, infoLevel, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &bytes,
                                 WINHTTP_NO_HEADER_INDEX);
        if (!ok) error = GetLastError();
    }
    if (!ok) {
        if (notify) notifyPlatformError("Failed to Query Response Header: " + std::to_string(infoLevel), error);
        return false;
    }
    // On success WinHTTP returns the byte count without the terminator: 4 for "OK", so 2 units.
    // The minimum keeps the length inside the buffer, and the search then cuts the text at the
    // first zero unit.
    size_t length = std::min<size_t>(bytes / sizeof(WCHAR), buffer.size() - 1);
    length = std::find(buffer.begin(), buffer.begin() + length, WCHAR()) - buffer.begin();
    std::string text;
    WinORVIUtils::utf8StringFromWideString(WideString(buffer.data(), length), text);
    value = text;
    return true;
}

bool WOrviRequest::getResponseHeaderAsNumber(DWORD &status) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    BOOL ok;
    DWORD error = 0;
    {
        ScopedLock guard(_requestLock);
        if (!_requestHandle) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::getResponseHeaderAsNumber",
                     "WOrviRequest::getResponseHeaderAsNumber failed: request handle closed");
            return false;
        }
        // The number flag makes WinHTTP write the status as a DWORD, so no text has to be
        // converted. The caller's variable is changed only on success.
        ok = WinHttpQueryHeaders(_requestHandle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &value, &size, WINHTTP_NO_HEADER_INDEX);
        if (!ok) error = GetLastError();
    }
    if (!ok) {
        notifyPlatformError("Failed to Query Response Header: " + std::to_string(WINHTTP_QUERY_STATUS_CODE), error);
        return false;
    }
    status = value;
    return true;
}

void WOrviRequest::setRetryURL(const std::string &url) {
    // A retry must not move from https to http. Such a URL is refused and _retryUrl keeps its
    // former value; the schemes are compared without regard to case, so "HTTPS" to "http" is
    // refused too.
    if (iequals(schemeOf(_url), "https") && iequals(schemeOf(url), "http")) {
        ORVI_LOG(ORVI_LOG_ERROR, "WOrviRequest::setRetryURL", "WOrviRequest::setRetryURL - weakening of security %s => %s\n",
                 _url.c_str(), url.c_str());
        return;
    }
    _retryUrl = url;
}

// ---------------------------------------------------------------------------------------------------------
// Error reporting. The request holds none of its locks while it calls into the transfer.

void WOrviRequest::notifyError(const std::string &message, orvi_error code) {
    // _isSuccessful lets only the first error of an attempt reach the transfer; later ones are
    // just logged. The flag and code are set and the handle closed before the transfer is called,
    // so it finds the request already in its failed state.
    if (_isSuccessful) {
        _isSuccessful = false;
        _errorCode = code;
        closeHandle();
        doNotifyError(message, code);
        return;
    }
    ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::notifyError", "OrviRequest (%s to %s) Secondary Error: %d %s",
             OrviHttpUtils::verbString(_verb).c_str(), _url.c_str(), static_cast<int>(code), message.c_str());
    closeHandle();
}

void WOrviRequest::doNotifyError(const std::string &message, orvi_error code) {
    OrviErrorPtr error = createOrviError(code, message);
    // Status 0 and an empty text go with a failure that is not an HTTP one.
    OrviHTTPErrorPtr httpError = createOrviHTTPError(0, std::string());
    // When onChunkFailed returns true the chunk will be tried again, so the request counts as
    // successful once more and the transfer gets no error. Otherwise the error becomes that of the
    // whole transfer.
    if (_transfer->onChunkFailed(_range.number, error, httpError)) {
        ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::doNotifyError", "Chunk %d failed - Retrying. ErrorCode: %d ErrorMessage: %s",
                 static_cast<int>(_range.number), static_cast<int>(code), message.c_str());
        _isSuccessful = true;
    } else {
        _transfer->setError(error);
    }
}

void WOrviRequest::notifyPlatformError(const std::string &message, DWORD systemError) {
    std::string proxies;
    if (systemError == ERROR_WINHTTP_TIMEOUT) {
        notifyError(message, ORVI_TIMEOUT);
    } else if (systemError == ERROR_WINHTTP_CONNECTION_ERROR || systemError == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) {
        notifyError(WinORVIUtils::getErrorString(message, systemError), ORVI_NETWORK_ERROR);
    } else if (systemError == ERROR_WINHTTP_CANNOT_CONNECT && !(proxies = proxiesOfFailedConnect()).empty()) {
        // The proxy could not be reached or did not make the tunnel; the system's code stays in the text.
        notifyError("No connection through proxy " + proxies + ". " +
                        WinORVIUtils::getErrorString(message, systemError),
                    ORVI_PROXY_ERROR);
    } else {
        notifyError(WinORVIUtils::getErrorString(message, systemError),
                    static_cast<orvi_error>(static_cast<uint64_t>(systemError) + ORVI_PLATFORM_STATUS_BASE));
    }
}

void WOrviRequest::notifyHTTPError(const std::string &message) {
    std::string reason;
    // The reason is asked for without notifying, since a failed query here must not be reported as
    // an error ahead of the HTTP one. The stored text reads, for example, "404 Not Found. Retry
    // Limit Exceeded".
    if (!getResponseHeaderAsString(WINHTTP_QUERY_STATUS_TEXT, reason, false)) reason = "HTTP error";
    _httpErrorText = std::to_string(_httpStatus) + " " + reason + ". " + message;
    _isSuccessful = false;  // later errors of the attempt are secondary
    // The handle stays open and the transfer is not told yet, because the body of the error
    // response is still to come; reportHttpError passes both on later.
    prepareErrorBodySink();
}

void WOrviRequest::prepareErrorBodySink() {
    if (_dataSink) _dataSink->finish();
    if (_transfer->isChunkingEnabled()) {
        _dataSink = createStringStreamSink();
        _countsBodyProgress = false;  // a chunk's error body is read for the message only
    } else {
        _dataSink = createMemorySink(_hasRange ? _range.offset : 0, _clientCallbackHandler);
    }
}

void WOrviRequest::reportHttpError() {
    // The flag is set before the other tests, so a second call does nothing even when the first
    // had nothing to report.
    if (_httpErrorReported) return;
    _httpErrorReported = true;
    if (_isSuccessful || _httpErrorText.empty() || _httpStatus < 400 || _httpStatus > kMaxHttpStatus ||
        !_transfer->isChunkingEnabled())
        return;
    std::string body;
    // This has to run after the body was received, or the detail passed to the transfer would be
    // incomplete.
    if (_dataSink) _dataSink->getData(body);
    doNotifyHTTPError(_httpErrorText, _httpStatus, body);
}

void WOrviRequest::doNotifyHTTPError(const std::string &text, int status, const std::string &body) {
    OrviErrorPtr error = createOrviError(ORVI_CHUNK_HTTP_ERROR, "Orvi Error Chunk failed with HTTP Error");
    OrviHTTPErrorPtr httpError = createOrviHTTPError(status, text);
    httpError->detail = body;
    if (_transfer->onChunkFailed(_range.number, error, httpError)) {
        ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::doNotifyHTTPError", "Chunk %d failed - Retrying. HTTPCode: %d HTTPMessage: %s",
                 static_cast<int>(_range.number), status, text.c_str());
        _isSuccessful = true;
    } else {
        // ORVI_CHUNK_HTTP_ERROR goes only to onChunkFailed, together with the status and body. If
        // the chunk is not tried again, the transfer itself fails with ORVI_CHUNK_RETRY_FAILED.
        _transfer->setError(createOrviError(ORVI_CHUNK_RETRY_FAILED, "Orvi Error Chunk failed with Error"));
    }
}
