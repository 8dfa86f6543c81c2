// WOrviRequest, set-up and sending (worker thread): session, URL, connect, open, options, time-outs,
// credentials, certificate policy, request headers, send and resend.
#include "WOrviRequest.h"

#include <cstring>
#include <map>

#include "OrviHttpUtils.h"
#include "PoolEntry.h"
#include "SharedConnection.h"
#include "Transfer.h"
#include "WOrviRequestInternal.h"

using namespace worvi_request;

namespace {

// WinHTTP takes this value as no time-out at all. kMaxTimeout is one below it, so that a long but
// finite time cannot turn into an endless one.
const DWORD kNoTimeout = 0xFFFFFFFFu;
const DWORD kMaxTimeout = 0xFFFFFFFEu;

// The length test comes before substr, so a text shorter than the prefix is simply no match. Case
// is ignored: HTTPS matches https.
bool istartsWith(const std::string &text, const char *prefix) {
    const size_t n = strlen(prefix);
    return text.size() >= n && iequals(text.substr(0, n), prefix);
}

}  // namespace

// The steps run in this order because each one uses what the earlier ones produced: the session,
// the URL, its parts, the pool entry and then the handle. The first false ends the set-up. The
// comma expression lets the void disableKeepAlive take part without being able to fail it.
bool WOrviRequest::prepareRequest() {
    std::string url, host, path, extraInfo;
    unsigned port = 0;
    return checkSession() && buildRequestUrl(url) && crackUrl(url, host, port, path, extraInfo) &&
           connect(host, port) && openRequest(path, extraInfo, url) && setStatusCallback() &&
           (disableKeepAlive(), true);
}

bool WOrviRequest::checkSession() {
    SharedConnection *connection = _transfer->getConnection();
    if (connection && connection->getSession()) return true;
    notifyError("No Available Internet Session", ORVI_OPERATION_ERROR);
    return false;
}

// Decides where the transfer's parameters travel. A POST with an empty source carries them as its
// form-encoded body and keeps the URL unchanged; otherwise they are appended to the query.
bool WOrviRequest::buildRequestUrl(std::string &url) {
    url.clear();
    if (!_retryUrl.empty()) {
        url = _retryUrl;  // parameters were added to the original already
    } else {
        std::string parameters;
        buildParameterString(parameters);
        if (parameters.empty()) {
            url = _url;
        } else if (_verb == ORVI_HTTP_VERB_POST && _dataSource->getSize() == 0) {
            _dataSource = createFormEncodedParametersSource(parameters);
            url = _url;
        } else if (!appendParametersToUrl(_url, parameters, url)) {
            // appendParametersToUrl has already reported the failure; the empty URL passes it on
            // as false.
            url.clear();
        }
    }
    // A cancel during these steps ends the set-up through the same empty URL, without an error
    // being reported.
    if (isTransferCancelled() || cancelRequested()) url.clear();
    return !url.empty();
}

// Encodes name and value separately, so an ampersand or equals sign inside them cannot be taken
// for a separator. Pairs with an empty side are left out: a=1, an empty b and c=3 give a=1&c=3.
void WOrviRequest::buildParameterString(std::string &parameters) {
    parameters.clear();
    HeaderList pairs;
    _transfer->getParameters(pairs);
    for (const HeaderPair &pair : pairs) {
        const std::string name = WinORVIUtils::percentEncode(pair.first);
        const std::string value = WinORVIUtils::percentEncode(pair.second);
        if (name.empty() || value.empty()) continue;
        if (!parameters.empty()) parameters += "&";
        parameters += name + "=" + value;
    }
}

bool WOrviRequest::appendParametersToUrl(const std::string &url, const std::string &parameters,
                                         std::string &result) {
    std::string scheme, host, path, extraInfo;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(url, scheme, host, port, path, extraInfo)) {
        notifyPlatformError("Failed to Crack Url: " + url, GetLastError());
        return false;
    }
    // An existing query is continued: x=1 followed by a=2 becomes ?x=1&a=2, while a URL without a
    // query gets ?a=2.
    result = url + (extraInfo.find('?') != std::string::npos ? "&" : "?") + parameters;
    return true;
}

// Besides filling the output parameters this stores _urlScheme, which openRequest and
// configureRequest use to choose the secure flag and the certificate policy.
bool WOrviRequest::crackUrl(const std::string &url, std::string &host, unsigned &port, std::string &path,
                            std::string &extraInfo) {
    if (WinORVIUtils::crackUrl(url, _urlScheme, host, port, path, extraInfo)) return true;
    notifyPlatformError("Failed to crack URL: " + url, GetLastError());
    return false;
}

// The entry is kept in _poolEntry because openRequest opens the handle through it. An entry
// without a connection is treated like none.
bool WOrviRequest::connect(const std::string &host, unsigned port) {
    _poolEntry = _transfer->getConnection()->getPoolEntry(host, port);
    if (_poolEntry && _poolEntry->getConnection()) return true;
    notifyError("Failed to Connect to: " + host + "on port: " + std::to_string(port), ORVI_INVALID_ENDPOINT);
    return false;
}

bool WOrviRequest::openRequest(const std::string &path, const std::string &extraInfo, const std::string &url) {
    const DWORD flags = istartsWith(_urlScheme, "https") ? WINHTTP_FLAG_SECURE : 0;
    HINTERNET handle = _poolEntry->openRequest(path + extraInfo, OrviHttpUtils::verbString(_verb), flags);
    // Read at once, before taking the lock can change the thread's last error.
    const DWORD error = GetLastError();
    {
        // The handle is published under the lock because a cancel on another thread may look at it
        // from this moment on.
        ScopedLock guard(_requestLock);
        _requestHandle = handle;
    }
    if (handle) return true;
    notifyPlatformError("Failed to Open HTTP Request to: " + url, error);
    return false;
}

bool WOrviRequest::setStatusCallback() {
    // Installed before the request is sent, so that the first completion finds it. No context
    // exists yet; sendRequest supplies it.
    if (WinHttpSetStatusCallback(_requestHandle, &WOrviRequest::httpStatusCallback, kNotificationMask, 0) !=
        WINHTTP_INVALID_STATUS_CALLBACK)
        return true;
    notifyPlatformError("Failed to set Asynchronous HTTP Callbacks", GetLastError());
    return false;
}

void WOrviRequest::disableKeepAlive() {
    if (_transfer->isKeepAliveEnabled()) return;
    DWORD feature = WINHTTP_DISABLE_KEEP_ALIVE;
    // Best effort: a connection that stays open costs nothing but the socket.
    WinHttpSetOption(_requestHandle, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
}

bool WOrviRequest::disableRedirectsWhenAsked() {
    MimeSourceFactory *adapter = _transfer->getMimeSourceFactory();
    if (!adapter || adapter->followsRedirects(static_cast<orvi_chunk_type>(_transfer->getChunkType()))) return true;
    DWORD feature = WINHTTP_DISABLE_REDIRECTS;
    if (WinHttpSetOption(_requestHandle, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature))) return true;
    notifyPlatformError("Failed to disable redirects", GetLastError());
    return false;
}

bool WOrviRequest::configureRequest() {
    setTimeouts();
    return disableRedirectsWhenAsked() && applyProxy() && setCredentials() && (!istartsWith(_urlScheme, "https") || applyCertificatePolicy()) &&
           addRequestHeaders();
}

void WOrviRequest::setTimeouts() {
    const uint64_t seconds = _transfer->invokeSetTimeoutCallback();
    const uint64_t product = seconds * 1000u;
    // 30 seconds become 30000 and 0 becomes no time-out. 5000000 seconds would be 5000000000
    // milliseconds, which does not fit a DWORD, so it is limited to kMaxTimeout. The product is
    // formed in 64 bits for this comparison.
    DWORD milliseconds = seconds == 0 ? kNoTimeout : (product > kMaxTimeout ? kMaxTimeout : static_cast<DWORD>(product));
    if (!WinHttpSetOption(_requestHandle, WINHTTP_OPTION_RECEIVE_TIMEOUT, &milliseconds, sizeof(milliseconds)))
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::setTimeouts",
                     "WOrviRequest::setTimeouts Failed to set HTTP Receive Timeout", GetLastError());
    if (!WinHttpSetOption(_requestHandle, WINHTTP_OPTION_SEND_TIMEOUT, &milliseconds, sizeof(milliseconds)))
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::setTimeouts",
                     "WOrviRequest::setTimeouts Failed to set HTTP Send Timeout", GetLastError());
    if (!WinHttpSetOption(_requestHandle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &milliseconds,
                          sizeof(milliseconds)))
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::setTimeouts",
                     "WOrviRequest::setTimeouts Failed to set HTTP Receive Resonse Timeout", GetLastError());
}

// Does something only on a retry that was marked as needing proxy credentials. If the host
// supplies none, the request goes out without them and true is returned.
bool WOrviRequest::setCredentials() {
    if (!_retryParams._credentialsRequired || !_retryParams._proxyAuth) return true;
    // Only proxy credentials are ever set.
    std::map<std::string, std::string> credentials;
    _transfer->getProxyCredentials(credentials);
    if (credentials.empty() || credentials.begin()->first.empty()) return true;
    // Only the first entry is used. The map is sorted by key, so with several entries this is the
    // lowest user name and not the one added first.
    const WideString user = wide(credentials.begin()->first);
    const WideString password = wide(credentials.begin()->second);
    if (WinHttpSetCredentials(_requestHandle, _retryParams._authTarget, _retryParams._authScheme, user.c_str(),
                              password.c_str(), nullptr))
        return true;
    notifyPlatformError("Failed to Set Credentials", GetLastError());
    return false;
}

// One answer from the host decides all four checks together: validation on passes no ignore flags,
// validation off passes all of them.
bool WOrviRequest::applyCertificatePolicy() {
    const bool validate = _transfer->invokeShouldValidateCertificateChain();
    return setCertificatePolicyOptions(!validate, !validate, !validate, !validate);
}

bool WOrviRequest::setCertificatePolicyOptions(bool ignoreCommonName, bool ignoreDate, bool ignoreUnknownCA,
                                               bool ignoreWrongUsage) {
    DWORD flags = 0;
    if (ignoreCommonName) flags |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (ignoreDate) flags |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
    if (ignoreUnknownCA) flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    if (ignoreWrongUsage) flags |= SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    // Set even when flags is 0, which leaves WinHTTP's full checks in force.
    if (WinHttpSetOption(_requestHandle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) return true;
    notifyPlatformError("Failed to Set Certificate Policy Options", GetLastError());
    return false;
}

bool WOrviRequest::addRequestHeaders() {
    // On first use this asks the host and records its content type and Accept-Encoding.
    _transfer->getRequestHeaders();
    // The custom headers go last, because they end with the signing step. The first header that
    // fails stops the rest.
    return addRangeHeader() && addContentTypeHeader() &&
           (!_transfer->shouldRequestGzip() ||
            addRequestHeader(OrviHttpUtils::headerAcceptEncoding, OrviHttpUtils::encodingGzip)) &&
           addCustomHeaders();
}

// The last position in a Range header is inclusive, hence the minus one: offset 100 with length 50
// gives 100-149. Length 0 means up to the end and gives 100-.
std::string WOrviRequest::rangeText() const {
    std::string text = std::to_string(_range.offset) + "-";
    if (_range.length != 0) text += std::to_string(_range.offset + _range.length - 1);
    return text;
}

bool WOrviRequest::addRangeHeader() {
    if (!isRangeDownload()) return true;
    return addRequestHeader(OrviHttpUtils::headerRange, "bytes=" + rangeText());
}

bool WOrviRequest::addContentTypeHeader() {
    // The source's type is a fallback: a content type known to the transfer takes precedence, and
    // a source without a type adds no header.
    if (!hasBodyVerb() || !_transfer->getContentType().empty() || !_dataSource) return true;
    const std::string type = _dataSource->getContentType();
    if (type.empty()) return true;
    return addRequestHeader(OrviHttpUtils::headerContentType, type);
}

bool WOrviRequest::addCustomHeaders() {
    const orvi_chunk_type chunkType = static_cast<orvi_chunk_type>(_transfer->getChunkType());
    // The host's whole-file Content-MD5 stays off multipart parts (see Transfer::getRequestHeadersFor).
    HeaderList sent = _transfer->getRequestHeadersFor(chunkType);
    if (!addHeaders(sent)) return false;
    HeaderList chunkHeaders;
    _transfer->getChunkHeaders(_url, _range.number, chunkHeaders);
    if (!addHeaders(chunkHeaders)) return false;
    MimeSourceFactory *adapter = _transfer->getMimeSourceFactory();
    if (!adapter) return true;
    std::string contentType = _transfer->getContentType();
    if (contentType.empty() && _dataSource) contentType = _dataSource->getContentType();
    // An adapter that signs the request sees every header it sends besides its own.
    sent.insert(sent.end(), chunkHeaders.begin(), chunkHeaders.end());
    HeaderList adapterHeaders;
    // Signed for the URL this attempt goes to (a redirect within the origin changes its path).
    const std::string &sentUrl = _retryUrl.empty() ? _url : _retryUrl;
    if (!adapter->getSignedChunkHeaders(chunkType, _verb, contentType, sentUrl,
                                        static_cast<int>(_range.number), sent, adapterHeaders)) {
        notifyError("Failed to sign the request", ORVI_OPERATION_ERROR);
        return false;
    }
    return addHeaders(adapterHeaders);
}

bool WOrviRequest::addRequestHeader(const std::string &name, const std::string &value) {
    // The line ends with CRLF as WinHTTP expects, and the length of -1 below lets it find the end
    // by the terminator.
    const WideString text = wide(name + ": " + value + "\r\n");
    if (WinHttpAddRequestHeaders(_requestHandle, text.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
        return true;
    notifyPlatformError("Failed to add request header: " + name, GetLastError());
    return false;
}

bool WOrviRequest::addHeaders(const HeaderList &headers) {
    if (headers.empty()) return true;
    // The list goes to WinHTTP as one block of CRLF-separated lines: a line break inside a name or a
    // value (a host's header, or a credential from a service's answer) would split it into headers of
    // its own, so such a list is refused as the layer refuses such a header.
    for (const HeaderPair &header : headers) {
        if (header.first.find_first_of("\r\n") != std::string::npos ||
            header.second.find_first_of("\r\n") != std::string::npos) {
            notifyPlatformError("Failed adding custom headers from client", ERROR_WINHTTP_INVALID_HEADER);
            return false;
        }
    }
    const WideString text = wide(OrviHttpUtils::joinHeaders(headers));
    if (WinHttpAddRequestHeaders(_requestHandle, text.c_str(), static_cast<DWORD>(text.size()),
                                 WINHTTP_ADDREQ_FLAG_ADD))
        return true;
    notifyPlatformError("Failed adding custom headers from client", GetLastError());
    return false;
}

bool WOrviRequest::sendRequest(uint64_t totalLength) {
    // The total of WinHttpSendRequest is 32 bits wide: larger bodies announce their length themselves.
    if (totalLength > 0xFFFFFFFFull && !_contentLengthAdded) {
        if (!addRequestHeader(OrviHttpUtils::headerContentLength, std::to_string(totalLength))) return false;
        _contentLengthAdded = true;
    }
    BOOL ok;
    DWORD error = 0;
    {
        ScopedLock guard(_requestLock);
        if (!_requestHandle) return false;  // closed by a cancel; the attempt is ending
        // From here on the request is the context of the handle's notifications, HANDLE_CLOSING included.
        {
            ScopedLock completion(_completionLock);
            _sent = true;
        }
        ok = WinHttpSendRequest(_requestHandle, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                static_cast<DWORD>(totalLength & 0xFFFFFFFFull), reinterpret_cast<DWORD_PTR>(this));
        if (!ok) error = GetLastError();
    }
    if (ok) return true;
    if (_errorCode != ORVI_SUCCESS)
        notifyError("Failed to Send HTTP Request", _errorCode);
    else
        notifyPlatformError("Failed to Send HTTP Request", error);
    return false;
}

// Runs on a WinHTTP thread, from onRequestError. The handle keeps its options and headers, so only
// the state of the exchange is rewound before sending again.
void WOrviRequest::resendHttpRequestOnHandle() {
    ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::resendHttpRequestOnHandle", "Resending WinHttp Request for: %s",
             _url.c_str());
    // With nothing left in the buffer, the first writeData after the send fetches from the new
    // source instead of sending leftovers.
    _bufferCursor = _buffer;
    _bufferRemaining = 0;
    // The next response decides afresh whether it is collected for the cache, and bytes of the
    // abandoned one are dropped.
    _firstBlockFlushed = false;
    dropCacheBody();
    // The old source may be partly read or already replaced by the null source, so both ends are
    // created anew.
    if (!createDataSourceAndSink(_filePath)) return;
    // The new source does not hold the form-encoded parameters that buildRequestUrl had put in
    // place, so they are built again here.
    if (_verb == ORVI_HTTP_VERB_POST && _dataSource->getSize() == 0) {
        std::string parameters;
        buildParameterString(parameters);
        if (!parameters.empty()) _dataSource = createFormEncodedParametersSource(parameters);
    }
    // The result is not needed: sendRequest reports its own errors, and a handle that is already
    // closed means the attempt is ending.
    sendRequest(_dataSource->getSize());
}
