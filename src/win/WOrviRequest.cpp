// One HTTP exchange on WinHTTP: the operations in the order an attempt runs them.
//   execute -> visitWithRetries -> startOperation (set-up chain, send, wait) -> finishOperation
//   WinHTTP threads: SENDREQUEST_COMPLETE / WRITE_COMPLETE -> writeData ... -> receiveResponse
//                    -> HEADERS_AVAILABLE -> validateResponse -> readData / READ_COMPLETE ... -> closeHandle
//                    -> HANDLE_CLOSING -> onHandleClosing (wakes the worker)
#include "WOrviRequest.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include "ClientCallbackHandler.h"
#include "ConnectionPool.h"
#include "HttpGetCache.h"
#include "MimeSourceFactory.h"
#include "ORVIStatsAggregator.h"
#include "OrviError.h"
#include "OrviHttpUtils.h"
#include "OrviLog.h"
#include "PoolEntry.h"
#include "ProxyConfig.h"
#include "SharedConnection.h"
#include "Transfer.h"
#include "WinInetUtils.h"
#include "WinORVIUtils.h"

namespace {

const DWORD kNoTimeout = 0xFFFFFFFFu;
const DWORD kMaxTimeout = 0xFFFFFFFEu;
const int kStatusPartialContent = 206;
const int kStatusUnauthorized = 401;
const int kStatusProxyAuthRequired = 407;
const int kStatusRangeNotSatisfiable = 416;

bool iequals(const std::string &a, const char *b) {
    const size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool istartsWith(const std::string &text, const char *prefix) {
    const size_t n = strlen(prefix);
    return text.size() >= n && iequals(text.substr(0, n), prefix);
}

std::string lowerCase(std::string text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::u16string wide(const std::string &text) {
    std::u16string out;
    WinORVIUtils::wideStringfromUT8String(text, out);
    return out;
}

std::string utf8(LPCWSTR text) {
    std::string out;
    if (!text) return out;
    size_t length = 0;
    // Texts from the platform are bounded like every outside text.
    while (length < (1u << 20) && text[length] != u'\0') ++length;
    WinORVIUtils::utf8StringFromWideString(std::u16string(text, length), out);
    return out;
}

// The scheme of a URL is its text before the first "://".
std::string schemeOf(const std::string &url) {
    size_t end = url.find("://");
    return end == std::string::npos ? std::string() : url.substr(0, end);
}

void logErrorText(int level, const char *function, const std::string &message, DWORD error) {
    if (!orviLogEnabled(level)) return;
    const std::string text = WinORVIUtils::getErrorString(message, error);
    orviLog(function, __FILE__, __LINE__, level, "%s", text.c_str());
}

void freeProxyRecord(WINHTTP_PROXY_INFO &record) {
    if (record.lpszProxy) GlobalFree(record.lpszProxy);
    if (record.lpszProxyBypass) GlobalFree(record.lpszProxyBypass);
    record.lpszProxy = nullptr;
    record.lpszProxyBypass = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Retry decision

bool RetryParams::updateForStatus(WOrviRequest &request, int status) {
    if (status < 400) {
        _retry = _proxyAuth = _credentialsRequired = false;
        return true;
    }
    if (_retry && _attempts >= limit()) return false;
    if (status == kStatusUnauthorized) {
        // Authentication to the origin server is never attempted.
        _retry = _proxyAuth = _credentialsRequired = false;
        return false;
    }
    if (status == kStatusProxyAuthRequired) {
        const bool has = request._transfer->hasProxyCredentials();
        _retry = _proxyAuth = _credentialsRequired = has;
        return has;
    }
    if (status == kStatusRangeNotSatisfiable) {
        // Only a range request is retried whole: the retry itself has no range, so a server that answers
        // 416 to everything cannot keep the loop going.
        if (request.isRangeDownload() && !request._transfer->hasRange() && request._range.offset == 0) {
            _attempts -= 1;  // this retry does not count
            _retry = true;
            // A file download keeps writing to its file; a memory download goes on to memory.
            request._operation = request._operation == RequestOperation::downloadRangeToFile
                                     ? RequestOperation::downloadToFile
                                     : RequestOperation::downloadToMemory;
            request.clearRange();
            return true;
        }
        _retry = false;
        return false;
    }
    _retry = false;
    return false;
}

void PlayRequestVisitor::visit(WOrviRequest &request) { request.startOperation(); }

// ---------------------------------------------------------------------------------------------------------
// Construction and the Work operations

Work *createHttpRequest(Transfer *owner, int verb, const std::string &url, RequestOperation operation,
                        const std::string &filePath, bool discardResponseBody,
                        const std::shared_ptr<ClientCallbackHandler> &handler) {
    return new WOrviRequest(owner, verb, url, operation, filePath, discardResponseBody, handler);
}

Work *createRangeHttpRequest(Transfer *owner, int verb, const std::string &url, RequestOperation operation,
                             const std::string &filePath, const OrviNumberedRange &range, bool discardResponseBody,
                             const std::shared_ptr<ClientCallbackHandler> &handler) {
    WOrviRequest *request = new WOrviRequest(owner, verb, url, operation, filePath, discardResponseBody, handler);
    request->setRange(range);
    return request;
}

WOrviRequest::WOrviRequest(Transfer *owner, int verb, const std::string &url, RequestOperation operation,
                           const std::string &filePath, bool discardResponseBody,
                           const std::shared_ptr<ClientCallbackHandler> &handler)
    : _filePath(filePath),
      // Any other value is sent as GET; it is stored as GET so the field always holds a valid verb.
      _verb(verb >= ORVI_HTTP_VERB_PUT && verb <= ORVI_HTTP_VERB_PATCH ? static_cast<orvi_http_verb>(verb)
                                                                       : ORVI_HTTP_VERB_GET),
      _operation(operation),
      _transfer(owner),
      _discardResponseBody(discardResponseBody),
      _url(url),
      _clientCallbackHandler(handler) {
    clearState();
}

WOrviRequest::~WOrviRequest() {
    clearState();
    delete[] _buffer;
    _buffer = nullptr;
}

void WOrviRequest::execute() {
    try {
        PlayRequestVisitor visitor;
        visitWithRetries(visitor);
    } catch (...) {
        // startOperation catches everything itself; nothing may leave a worker's execute.
        ScopedLock guard(_requestLock);
        _isComplete = true;
    }
}

void WOrviRequest::cancel() {
    ScopedLock guard(_requestLock);
    _cancelRequested = true;
    _completionCondition.notifyOne();
}

bool WOrviRequest::isComplete() {
    ScopedLock guard(_requestLock);
    return _isComplete;
}

WorkProviderPtr WOrviRequest::getWorkProvider() { return _workProvider; }
void WOrviRequest::setWorkProvider(const WorkProviderPtr &provider) { _workProvider = provider; }
int WOrviRequest::getHttpStatus() { return _httpStatus; }
int WOrviRequest::getErrorCode() { return _errorCode; }
bool WOrviRequest::isTimedOut() { return _errorCode == ORVI_TIMEOUT; }
const OrviNumberedRange &WOrviRequest::getRange() { return _range; }

void WOrviRequest::getResponseData(std::string &out) {
    if (_dataSink) _dataSink->getData(out);
}

uint64_t WOrviRequest::getRequestBodySize() { return _dataSource ? _dataSource->getSize() : 0; }
Transfer *WOrviRequest::getTransfer() { return _transfer; }

uint32_t WOrviRequest::selectAuthScheme(uint32_t supported) {
    const uint32_t order[] = {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_PASSPORT,
                              WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC};
    for (uint32_t scheme : order) {
        if (supported & scheme) return scheme;
    }
    return 0;
}

void WOrviRequest::resetForRetry() { clearState(); }
std::string WOrviRequest::getETag() { return _transfer->getETag(); }
std::string WOrviRequest::getLastModified() { return _transfer->getLastModified(); }
HttpGetCache *WOrviRequest::getHttpGetCache() { return _transfer->getHttpGetCache(); }

bool WOrviRequest::isRangeDownload() {
    return _operation == RequestOperation::downloadRangeToMemory ||
           _operation == RequestOperation::downloadRangeToFile;
}

bool WOrviRequest::isSuccessful() { return _isSuccessful; }

void WOrviRequest::clearState() {
    _responseHeaders.clear();
    {
        ScopedLock guard(_requestLock);
        if (!_isComplete) _httpStatus = 200;
    }
    _isSuccessful = true;
    _retryParams._redirected = false;
    _dataSource.reset();
    _dataSink.reset();
    _urlScheme.clear();
    if (!_buffer) _buffer = new uint8_t[kBufferSize];  // every byte is written before it is read
    _bufferCursor = _buffer;
    _bufferRemaining = 0;
    _httpErrorText.clear();
    _isGzipEncoded = false;
}

void WOrviRequest::setRange(const OrviNumberedRange &range) {
    _range.offset = range.offset;
    _range.length = range.length;
    _range.number = range.number;
    _hasRange = true;
}

void WOrviRequest::clearRange() {
    _range.offset = 0;
    _range.length = 0;
    _range.number = 0;
    _hasRange = false;
}

DataSink *WOrviRequest::getDataSink() { return _dataSink.get(); }
DataSource *WOrviRequest::getDataSource() { return _dataSource.get(); }
bool WOrviRequest::discardsResponseBody() { return _discardResponseBody; }
bool WOrviRequest::isTransferCancelled() { return _transfer->isCancelled(); }

bool WOrviRequest::hasBodyVerb() const {
    return _verb == ORVI_HTTP_VERB_PUT || _verb == ORVI_HTTP_VERB_POST || _verb == ORVI_HTTP_VERB_PATCH;
}

bool WOrviRequest::createDataSourceAndSink(const std::string &filePath) {
    _dataSource.reset();
    _dataSink.reset();
    MimeSourceFactory *adapter = _transfer->getMimeSourceFactory();
    // The body of an upload: the host's request-body callback without a file, else the file (or its part).
    auto uploadBody = [&]() -> DataSourcePtr {
        if (_filePath.empty()) return createMemorySource(_clientCallbackHandler);
        if (_hasRange)
            return createByteRangeFileSource(_transfer->getRange(), _filePath, _range, _clientCallbackHandler);
        return createFileSource(_filePath, _clientCallbackHandler);
    };
    switch (_operation) {
        case RequestOperation::downloadToMemory:
        case RequestOperation::downloadRangeToMemory:
            _dataSource = createNullSource();
            _dataSink = createMemorySink(_hasRange ? _range.offset : 0, _clientCallbackHandler);
            break;
        case RequestOperation::uploadFromFile:
        case RequestOperation::uploadFromMemory:
            _dataSource = adapter ? adapter->createChunkSource(_transfer->getFilePath(), uploadBody()) : uploadBody();
            _dataSink = createMemorySink(0, _clientCallbackHandler);
            break;
        case RequestOperation::downloadToFile:
        case RequestOperation::downloadRangeToFile:
            _dataSource = createNullSource();
            _dataSink = _hasRange ? createByteRangeFileSink(_transfer, filePath, _range, _clientCallbackHandler)
                                  : createFileSink(_transfer, filePath, _clientCallbackHandler);
            break;
        case RequestOperation::sendRequest:
            _dataSource = hasBodyVerb() ? createMemorySource(_clientCallbackHandler) : createNullSource();
            _dataSink = createMemorySink(0, _clientCallbackHandler);
            break;
        case RequestOperation::uploadInitialise:
            if (adapter) {
                _dataSource = adapter->initialRequestHasBody() ? adapter->createInitialSource(uploadBody())
                                                               : createNullSource();
                _dataSink = adapter->createInitialSink(_clientCallbackHandler);
            }
            break;
        case RequestOperation::uploadFinalise:
            if (adapter)
                _dataSource = adapter->createFinaliseSource(_transfer->getFilePath(), _transfer->getContentType(),
                                                            _transfer->getRange().length);
            _dataSink = createMemorySink(0, _clientCallbackHandler);
            break;
        default:
            _dataSource = createNullSource();
            _dataSink = createNullSink();
            notifyError("Unrecognised operation in WOrviRequest", ORVI_OPERATION_ERROR);
            return false;
    }
    // An upload operation without an adapter has nothing more specific to send or collect.
    if (!_dataSource) _dataSource = createNullSource();
    if (!_dataSink) _dataSink = createMemorySink(0, _clientCallbackHandler);
    std::string message;
    const int code = _dataSource->getError(message);
    if (code != 0) {
        notifyError(message.empty() ? "Failed to create data Source: Unknown reason" : message,
                    static_cast<orvi_error>(code));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Retry loop and set-up chain (worker thread)

void WOrviRequest::visitWithRetries(RetryVisitor &visitor) {
    visitor.visit(*this);
    // The limit is that of the attempt that just ended (clearState forgets its redirect).
    while (_retryParams._retry && _retryParams._attempts <= _retryParams.limit()) {
        resetForRetry();
        visitor.visit(*this);
        ++_retryParams._attempts;
    }
}

void WOrviRequest::startOperation() {
    {
        ScopedLock guard(_requestLock);
        _isComplete = false;
        _sent = false;
    }
    // A later failure never reports an earlier attempt's code.
    _errorCode = ORVI_SUCCESS;
    _untrustedCertificate = false;
    _firstBlockFlushed = false;
    _contentLengthAdded = false;
    _httpErrorReported = false;
    try {
        const bool ready = createDataSourceAndSink(_filePath) && !readFromCache() && prepareRequest() &&
                           configureRequest();
        if (ready && sendRequest(_dataSource->getSize())) waitForCompletion();
    } catch (const std::exception &e) {
        notifyError(std::string("startOperation - Unexpected exception caught: ") + e.what(), ORVI_OPERATION_ERROR);
    } catch (...) {
        notifyError("startOperation - Unexpected exception caught (untyped)", ORVI_OPERATION_ERROR);
    }
    finishOperation();
}

void WOrviRequest::finishOperation() {
    closeHandle();
    waitForCompletion();
    reportHttpError();
}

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
            url.clear();
        }
    }
    if (isTransferCancelled() || cancelRequested()) url.clear();
    return !url.empty();
}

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
    result = url + (extraInfo.find('?') != std::string::npos ? "&" : "?") + parameters;
    return true;
}

bool WOrviRequest::crackUrl(const std::string &url, std::string &host, unsigned &port, std::string &path,
                            std::string &extraInfo) {
    if (WinORVIUtils::crackUrl(url, _urlScheme, host, port, path, extraInfo)) return true;
    notifyPlatformError("Failed to crack URL: " + url, GetLastError());
    return false;
}

bool WOrviRequest::connect(const std::string &host, unsigned port) {
    _poolEntry = _transfer->getConnection()->getPoolEntry(host, port);
    if (_poolEntry && _poolEntry->getConnection()) return true;
    notifyError("Failed to Connect to: " + host + "on port: " + std::to_string(port), ORVI_INVALID_ENDPOINT);
    return false;
}

bool WOrviRequest::openRequest(const std::string &path, const std::string &extraInfo, const std::string &url) {
    const DWORD flags = istartsWith(_urlScheme, "https") ? WINHTTP_FLAG_SECURE : 0;
    HINTERNET handle = _poolEntry->openRequest(path + extraInfo, OrviHttpUtils::verbString(_verb), flags);
    const DWORD error = GetLastError();
    {
        ScopedLock guard(_requestLock);
        _requestHandle = handle;
    }
    if (handle) return true;
    notifyPlatformError("Failed to Open HTTP Request to: " + url, error);
    return false;
}

bool WOrviRequest::setStatusCallback() {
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

bool WOrviRequest::configureRequest() {
    setTimeouts();
    return applyProxy() && setCredentials() && (!istartsWith(_urlScheme, "https") || applyCertificatePolicy()) &&
           addRequestHeaders();
}

void WOrviRequest::setTimeouts() {
    const uint64_t seconds = _transfer->invokeSetTimeoutCallback();
    const uint64_t product = seconds * 1000u;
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

bool WOrviRequest::setCredentials() {
    if (!_retryParams._credentialsRequired || !_retryParams._proxyAuth) return true;
    // Only proxy credentials are ever set.
    std::map<std::string, std::string> credentials;
    _transfer->getProxyCredentials(credentials);
    if (credentials.empty() || credentials.begin()->first.empty()) return true;
    const std::u16string user = wide(credentials.begin()->first);
    const std::u16string password = wide(credentials.begin()->second);
    if (WinHttpSetCredentials(_requestHandle, _retryParams._authTarget, _retryParams._authScheme, user.c_str(),
                              password.c_str(), nullptr))
        return true;
    notifyPlatformError("Failed to Set Credentials", GetLastError());
    return false;
}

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
    if (ignoreWrongUsage) flags |= SECURITY_FLAG_IGNORE_WRONG_USAGE;
    if (WinHttpSetOption(_requestHandle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) return true;
    notifyPlatformError("Failed to Set Certificate Policy Options", GetLastError());
    return false;
}

bool WOrviRequest::addRequestHeaders() {
    // On first use this asks the host and records its content type and Accept-Encoding.
    _transfer->getRequestHeaders();
    return addRangeHeader() && addContentTypeHeader() &&
           (!_transfer->shouldRequestGzip() ||
            addRequestHeader(OrviHttpUtils::headerAcceptEncoding, OrviHttpUtils::encodingGzip)) &&
           addCustomHeaders();
}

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
    if (!hasBodyVerb() || !_transfer->getContentType().empty() || !_dataSource) return true;
    const std::string type = _dataSource->getContentType();
    if (type.empty()) return true;
    return addRequestHeader(OrviHttpUtils::headerContentType, type);
}

bool WOrviRequest::addCustomHeaders() {
    if (!addHeaders(_transfer->getRequestHeaders())) return false;
    HeaderList chunkHeaders;
    _transfer->getChunkHeaders(_url, _range.number, chunkHeaders);
    if (!addHeaders(chunkHeaders)) return false;
    MimeSourceFactory *adapter = _transfer->getMimeSourceFactory();
    if (!adapter) return true;
    std::string contentType = _transfer->getContentType();
    if (contentType.empty() && _dataSource) contentType = _dataSource->getContentType();
    HeaderList adapterHeaders;
    adapter->getChunkHeaders(static_cast<orvi_chunk_type>(_transfer->getChunkType()), contentType, _url, static_cast<int>(_range.number),
                             adapterHeaders);
    return addHeaders(adapterHeaders);
}

bool WOrviRequest::addRequestHeader(const std::string &name, const std::string &value) {
    const std::u16string text = wide(name + ": " + value + "\r\n");
    if (WinHttpAddRequestHeaders(_requestHandle, text.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
        return true;
    notifyPlatformError("Failed to add request header: " + name, GetLastError());
    return false;
}

bool WOrviRequest::addHeaders(const HeaderList &headers) {
    if (headers.empty()) return true;
    const std::u16string text = wide(OrviHttpUtils::joinHeaders(headers));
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
        _sent = true;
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

void WOrviRequest::resendHttpRequestOnHandle() {
    ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::resendHttpRequestOnHandle", "Resending WinHttp Request for: %s",
             _url.c_str());
    _bufferCursor = _buffer;
    _bufferRemaining = 0;
    _firstBlockFlushed = false;
    if (!createDataSourceAndSink(_filePath)) return;
    if (_verb == ORVI_HTTP_VERB_POST && _dataSource->getSize() == 0) {
        std::string parameters;
        buildParameterString(parameters);
        if (!parameters.empty()) _dataSource = createFormEncodedParametersSource(parameters);
    }
    sendRequest(_dataSource->getSize());
}

// ---------------------------------------------------------------------------------------------------------
// The status callback (WinHTTP threads)

void CALLBACK WOrviRequest::httpStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                               DWORD infoLength) {
    WOrviRequest *request = reinterpret_cast<WOrviRequest *>(context);
    if (!request) {
        ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::httpStatusCallback",
                 "Ignoring httpStatusCallback with NULL request. status: %lu", static_cast<unsigned long>(status));
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // Last notification of the handle: the request may be destroyed as soon as the worker wakes.
        request->onHandleClosing();
        return;
    }
    try {
        request->onStatus(status, info, infoLength);
    } catch (const std::exception &e) {
        request->notifyError(std::string("httpStatusCallback - Unexpected exception caught: ") + e.what(),
                             ORVI_OPERATION_ERROR);
    } catch (...) {
        request->notifyError("httpStatusCallback - Unexpected exception caught (untyped)", ORVI_OPERATION_ERROR);
    }
}

void WOrviRequest::onStatus(DWORD status, LPVOID info, DWORD infoLength) {
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            onDataWritten(0);
            break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            onDataWritten(getStatusInfo(info, infoLength));
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            if (validateResponse()) readData();
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            onReadComplete(infoLength);
            break;
        case WINHTTP_CALLBACK_STATUS_REDIRECT:
            if (info) {
                const LPCWSTR text = static_cast<LPCWSTR>(info);
                size_t length = 0;
                // The information is the new URL, NUL-terminated; infoLength (characters) bounds it.
                const size_t limit = infoLength ? infoLength : (1u << 16);
                while (length < limit && text[length] != u'\0') ++length;
                std::string url;
                WinORVIUtils::utf8StringFromWideString(std::u16string(text, length), url);
                if (!url.empty()) setRetryURL(url);
            }
            _retryParams._redirected = true;
            break;
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            if (getStatusInfo(info, infoLength) & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
                _errorCode = ORVI_UNTRUSTED_SERVER_CERTIFICATE;
                _untrustedCertificate = true;
            }
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            if (isTransferCancelled()) break;
            if (!info)
                notifyPlatformError("NULL Async Result Failed", GetLastError());
            else
                onRequestError(*static_cast<const WINHTTP_ASYNC_RESULT *>(info));
            break;
        default:
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::httpStatusCallback", "Ignoring status callback: %d",
                     static_cast<int>(status));
            break;
    }
}

uint64_t WOrviRequest::getStatusInfo(LPVOID info, DWORD length) {
    if (!info || length == 0) return 0;
    switch (length) {
        case 1: return *static_cast<const uint8_t *>(info);
        case 2: { uint16_t v; memcpy(&v, info, sizeof(v)); return v; }
        case 4: { uint32_t v; memcpy(&v, info, sizeof(v)); return v; }
        case 8: { uint64_t v; memcpy(&v, info, sizeof(v)); return v; }
        default:
            ORVI_LOG(ORVI_LOG_ERROR, "WOrviRequest::getStatusInfo",
                     "Failed to get status information from http status callback. Unsupported size: %u",
                     static_cast<unsigned>(length));
            return 0;
    }
}

void WOrviRequest::onRequestError(const WINHTTP_ASYNC_RESULT &result) {
    if (result.dwError == ERROR_WINHTTP_OPERATION_CANCELLED) return;  // the handle is being closed
    if (result.dwError == ERROR_WINHTTP_RESEND_REQUEST) {
        resendHttpRequestOnHandle();
        return;
    }
    const std::string message = WinORVIUtils::asyncResultName(&result) + " Failed";
    if (_untrustedCertificate &&
        (result.dwError == ERROR_WINHTTP_SECURE_FAILURE || result.dwError == ERROR_WINHTTP_SECURE_INVALID_CA)) {
        // The host learns why the secure channel failed: the server's certificate is not trusted.
        notifyError(WinORVIUtils::getErrorString(message, result.dwError), ORVI_UNTRUSTED_SERVER_CERTIFICATE);
        return;
    }
    notifyPlatformError(message, result.dwError);
}

// ---------------------------------------------------------------------------------------------------------
// Sending the body

void WOrviRequest::onDataWritten(uint64_t bytesWritten) {
    if (hasBodyVerb()) {
        if (writeData(bytesWritten)) return;
        _dataSource = createNullSource();  // the body is over: release its source
    }
    receiveResponse();
}

bool WOrviRequest::writeData(uint64_t bytesWritten) {
    if (ORVIStatsAggregator *stats = _transfer->getStatsAggregator()) stats->recordChunk(bytesWritten, true);
    const uint32_t advance = static_cast<uint32_t>(std::min<uint64_t>(bytesWritten, _bufferRemaining));
    _bufferCursor += advance;
    _bufferRemaining -= advance;
    if (_bufferRemaining == 0) fillRequestBuffer();
    if (_bufferRemaining == 0) return false;
    const uint32_t block = std::min(_bufferRemaining, getBlockSize(_transfer->getUploadTargetRate()));
    BOOL ok;
    DWORD error = 0;
    {
        ScopedLock guard(_requestLock);
        if (!_requestHandle) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::writeData",
                     "WOrviRequest::writeData Failed to Write Request Body - Request Handle Closed");
            return false;
        }
        ok = WinHttpWriteData(_requestHandle, _bufferCursor, block, nullptr);
        if (!ok) error = GetLastError();
    }
    if (ok) return true;
    notifyPlatformError("Failed to Write Request Body", error);
    return false;
}

void WOrviRequest::fillRequestBuffer() {
    const bool hadData = _dataSource->hasMoreData();
    uint64_t bytesRead = 0;
    if (!_dataSource->read(_buffer, kBufferSize, bytesRead)) {
        std::string message;
        int code = _dataSource->getError(message);
        if (message.empty()) message = "Unknown reason";
        // A failure is never reported as success.
        if (code == 0) code = ORVI_OPERATION_ERROR;
        notifyError("Data source failed with reason: " + message, static_cast<orvi_error>(code));
        return;
    }
    const uint64_t size = _dataSource->getSize();
    const uint64_t delivered = _dataSource->getBytesRead();
    if ((hadData || bytesRead == 0) && delivered <= size && bytesRead <= kBufferSize) {
        if (bytesRead == 0 && _dataSource->hasMoreData()) {
            notifyError("Data Source incomplete: " + std::to_string(delivered) + " bytes received from " +
                            std::to_string(size) + " expected.\n",
                        ORVI_NOT_ENOUGH_DATA);
            return;
        }
        _bufferCursor = _buffer;
        _bufferRemaining = static_cast<uint32_t>(bytesRead);
        return;
    }
    notifyError("Data Source provided too much data: " + std::to_string(delivered) + " bytes received but " +
                    std::to_string(size) + " expected.\n",
                ORVI_TOO_MUCH_DATA);
}

uint32_t WOrviRequest::getBlockSize(uint64_t targetRate) {
    if (targetRate == 0) return kMaxBlockSize;
    const uint64_t workers = std::max(1u, _transfer->getMaxWorkerCount());
    const uint64_t quotient = targetRate / workers;
    if (quotient == 0) return 1;
    return quotient > kMaxBlockSize ? kMaxBlockSize : static_cast<uint32_t>(quotient);
}

void WOrviRequest::receiveResponse() {
    _bufferCursor = _buffer;
    _bufferRemaining = kBufferSize;
    BOOL ok;
    DWORD error = 0;
    {
        ScopedLock guard(_requestLock);
        if (!_requestHandle) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::receiveResponse",
                     "WOrviRequest::receiveResponse Failed - Request Handle Closed");
            return;
        }
        ok = WinHttpReceiveResponse(_requestHandle, nullptr);
        if (!ok) error = GetLastError();
    }
    if (!ok) notifyPlatformError("Failed to Receive HTTP Response", error);
}

// ---------------------------------------------------------------------------------------------------------
// Reading the body

void WOrviRequest::readData() {
    if (_verb == ORVI_HTTP_VERB_HEAD) {
        onReadComplete(0);
        return;
    }
    const uint32_t block = std::min(_bufferRemaining, getBlockSize(_transfer->getDownloadTargetRate()));
    BOOL ok;
    DWORD error = 0;
    {
        ScopedLock guard(_requestLock);
        if (!_requestHandle) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::readData",
                     "WOrviRequest::readData Failed to read data - Request Handle Closed");
            return;
        }
        ok = WinHttpReadData(_requestHandle, _bufferCursor, block, nullptr);
        if (!ok) error = GetLastError();
    }
    if (!ok) notifyPlatformError("Failed to Read HTTP Response Data", error);
}

void WOrviRequest::flushBuffer() {
    const uint32_t filled = kBufferSize - _bufferRemaining;
    if (!_discardResponseBody) {
        // Only the block that begins at the response's first byte is offered to the cache: the response
        // headers describe where the stored bytes start.
        if (!_firstBlockFlushed && canUseCache()) getHttpGetCache()->putData(_url, _responseHeaders, _buffer, filled);
        _dataSink->write(_buffer, filled);
    }
    _firstBlockFlushed = true;
    _bufferCursor = _buffer;
    _bufferRemaining = kBufferSize;
}

bool WOrviRequest::checkSinkError() {
    std::string message;
    const int code = _dataSink ? _dataSink->getError(message) : 0;
    if (code == 0) return true;
    notifyError(message, static_cast<orvi_error>(code));
    return false;
}

void WOrviRequest::onReadComplete(uint64_t bytesRead) {
    const uint32_t advance = static_cast<uint32_t>(std::min<uint64_t>(bytesRead, _bufferRemaining));
    _bufferCursor += advance;
    _bufferRemaining -= advance;
    const uint32_t filled = kBufferSize - _bufferRemaining;
    if (_bufferRemaining == 0 || (bytesRead == 0 && filled != 0)) {
        flushBuffer();
        if (!checkSinkError()) return;
    }
    if (bytesRead == 0) {
        _dataSink->finish();
        checkSinkError();
        closeHandle();
        return;
    }
    if (ORVIStatsAggregator *stats = _transfer->getStatsAggregator()) stats->recordChunk(bytesRead, false);
    readData();
}

// ---------------------------------------------------------------------------------------------------------
// The response cache

bool WOrviRequest::canUseCache() {
    return getHttpGetCache() != nullptr && _isSuccessful && isRangeDownload() && _transfer->isChunkingEnabled() &&
           !_discardResponseBody && _range.length != 0;
}

bool WOrviRequest::readFromCache() {
    // A range that does not fit the cache's 32-bit sizes is never served from it.
    if (!canUseCache() || _range.length > 0xFFFFFFFFull) return false;
    const uint32_t length = static_cast<uint32_t>(_range.length);
    std::vector<uint8_t> buffer(length);
    const std::string eTag = getETag();
    const std::string lastModified = getLastModified();
    const CacheValidators validators(eTag, lastModified);
    if (getHttpGetCache()->getData(_url, validators, _range, buffer.data(), length) != 0) return false;
    _dataSink->write(buffer.data(), length);
    _dataSink->finish();
    checkSinkError();
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The end of an attempt

bool WOrviRequest::cancelRequested() {
    ScopedLock guard(_requestLock);
    return _cancelRequested;
}

void WOrviRequest::closeHandle() {
    ScopedLock guard(_requestLock);
    if (!_requestHandle) return;
    if (!WinHttpCloseHandle(_requestHandle))
        logErrorText(ORVI_LOG_ERROR, "WOrviRequest::closeHandle", "WOrviRequest::closeHandle Failed to close request handle",
                     GetLastError());
    _requestHandle = nullptr;
}

void WOrviRequest::onHandleClosing() {
    ScopedLock guard(_requestLock);
    _isComplete = true;
    _completionCondition.notifyAll();
}

void WOrviRequest::waitForCompletion() {
    for (;;) {
        // Read before taking _requestLock, so that the transfer's flag lock never nests inside it. A cancel
        // in between sets _cancelRequested under _requestLock, so it is not missed.
        const bool transferCancelled = isTransferCancelled();
        ScopedLock guard(_requestLock);
        if (_isComplete) return;
        if (transferCancelled || _cancelRequested) closeHandle();
        if (!_sent) {
            // Nothing carries the request: no notification will come.
            _isComplete = true;
            return;
        }
        if (_isComplete) return;
        _completionCondition.wait(_requestLock);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Validation

bool WOrviRequest::evaluateResponseStatus() {
    DWORD status = 0;
    if (!getResponseHeaderAsNumber(status)) return false;
    _httpStatus = _transfer->filterHttpStatus(static_cast<int>(status));
    if (!_retryParams.updateForStatus(*this, _httpStatus)) return false;
    if (_retryParams._credentialsRequired && !queryAuthSchemes()) return false;
    return !_retryParams._retry;
}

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
        if (_httpStatus >= 400 && _httpStatus <= 599) {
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
    deliverStatusLine();
    return deliverResponseHeaders();
}

void WOrviRequest::deliverStatusLine() {
    std::string reason, version;
    getResponseHeaderAsString(WINHTTP_QUERY_STATUS_TEXT, reason);
    getResponseHeaderAsString(WINHTTP_QUERY_VERSION, version);
    int status = _httpStatus;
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
    _transfer->processResponseHeaders(this, _responseHeaders, !_isSuccessful);
    return true;
}

namespace {

bool isEncodedEntityHeader(const HeaderPair &header) {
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
        if (iequals(header.first, "Content-Length"))
            contentLength.emplace_back(OrviHttpUtils::headerContentLength, header.second);
        else
            headers.push_back(std::move(header));
    }
    headers.insert(headers.end(), contentLength.begin(), contentLength.end());
    _responseHeaders = std::move(headers);
    if (_isGzipEncoded && _transfer->shouldRequestGzip()) {
        _responseHeaders.erase(std::remove_if(_responseHeaders.begin(), _responseHeaders.end(), isEncodedEntityHeader),
                               _responseHeaders.end());
        _dataSink = createFilteredSink(std::move(_dataSink));
    }
    return !_responseHeaders.empty();
}

bool WOrviRequest::checkResponseHeader(const HeaderPair &header) {
    if (isRangeDownload() && iequals(header.first, "Content-Range") &&
        !OrviHttpUtils::validateContentRangeHeader(header.second, _range.offset, _range.length)) {
        notifyError("Invalid content-range header: " + header.second +
                        " received for requested range: bytes=" + rangeText(),
                    ORVI_OPERATION_ERROR);
        return false;
    }
    if (iequals(header.first, "Content-Encoding"))
        _isGzipEncoded = lowerCase(header.second).find("gzip") != std::string::npos;
    return true;
}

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
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, u'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    BOOL ok;
    DWORD error = 0;
    {
        ScopedLock guard(_requestLock);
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
    size_t length = std::min<size_t>(bytes / sizeof(WCHAR), buffer.size() - 1);
    length = std::find(buffer.begin(), buffer.begin() + length, u'\0') - buffer.begin();
    std::string text;
    WinORVIUtils::utf8StringFromWideString(std::u16string(buffer.data(), length), text);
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
    OrviHTTPErrorPtr httpError = createOrviHTTPError(0, std::string());
    if (_transfer->onChunkFailed(_range.number, error, httpError)) {
        ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::doNotifyError", "Chunk %d failed - Retrying. ErrorCode: %d ErrorMessage: %s",
                 static_cast<int>(_range.number), static_cast<int>(code), message.c_str());
        _isSuccessful = true;
    } else {
        _transfer->setError(error);
    }
}

void WOrviRequest::notifyPlatformError(const std::string &message, DWORD systemError) {
    if (systemError == ERROR_WINHTTP_TIMEOUT) {
        notifyError(message, ORVI_TIMEOUT);
    } else if (systemError == ERROR_WINHTTP_CONNECTION_ERROR || systemError == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) {
        notifyError(WinORVIUtils::getErrorString(message, systemError), ORVI_NETWORK_ERROR);
    } else {
        notifyError(WinORVIUtils::getErrorString(message, systemError),
                    static_cast<orvi_error>(static_cast<uint64_t>(systemError) + ORVI_PLATFORM_STATUS_BASE));
    }
}

void WOrviRequest::notifyHTTPError(const std::string &message) {
    std::string reason;
    if (!getResponseHeaderAsString(WINHTTP_QUERY_STATUS_TEXT, reason, false)) reason = "HTTP error";
    _httpErrorText = std::to_string(_httpStatus) + " " + reason + ". " + message;
    _isSuccessful = false;  // later errors of the attempt are secondary
    prepareErrorBodySink();
}

void WOrviRequest::prepareErrorBodySink() {
    if (_dataSink) _dataSink->finish();
    if (_transfer->isChunkingEnabled())
        _dataSink = createStringStreamSink();
    else
        _dataSink = createMemorySink(_hasRange ? _range.offset : 0, _clientCallbackHandler);
}

void WOrviRequest::reportHttpError() {
    if (_httpErrorReported) return;
    _httpErrorReported = true;
    if (_isSuccessful || _httpErrorText.empty() || _httpStatus < 400 || _httpStatus > 599 ||
        !_transfer->isChunkingEnabled())
        return;
    std::string body;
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
        _transfer->setError(createOrviError(ORVI_CHUNK_RETRY_FAILED, "Orvi Error Chunk failed with Error"));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Proxy (worker thread, during set-up)

std::string WOrviRequest::proxyTargetUrl() const { return _retryUrl.empty() ? _url : _retryUrl; }

HINTERNET WOrviRequest::sessionHandle() {
    SharedConnection *connection = _transfer->getConnection();
    return connection ? connection->getSession() : nullptr;
}

void WOrviRequest::applyProxyRecord(WINHTTP_PROXY_INFO &record) {
    // The outcome is not used: a proxy that cannot be set leaves the session's default behaviour.
    WinHttpSetOption(_requestHandle, WINHTTP_OPTION_PROXY, &record, sizeof(record));
}

bool WOrviRequest::applyProxy() { return applySystemProxyConfigSettings(); }

bool WOrviRequest::applySystemProxyConfigSettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings;
    memset(&settings, 0, sizeof(settings));
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applySystemProxyConfigSettings",
                     "Failed to get system proxy configuration", GetLastError());
        return true;
    }
    bool result = true;
    ProxyConfig *engineConfig = _transfer->getProxyConfig();
    const std::string pacUrl = utf8(settings.lpszAutoConfigUrl);
    const std::string proxyList = utf8(settings.lpszProxy);
    const std::string bypassList = utf8(settings.lpszProxyBypass);
    if (settings.fAutoDetect) {
        if (engineConfig && engineConfig->isAutoDetectEnabled()) result = applyAutoDetectProxyAutoConfigSettings();
    } else if (!pacUrl.empty()) {
        result = applyProxyPacURL(pacUrl);
        if (engineConfig) engineConfig->setAutoDetectEnabled(true);
    } else if (!proxyList.empty()) {
        ProxyConfig manual;
        if (manual.setServerLists(proxyList, bypassList)) result = applyProxyManualConfig(manual);
        if (engineConfig) engineConfig->setAutoDetectEnabled(true);
    }
    if (settings.lpszAutoConfigUrl) GlobalFree(settings.lpszAutoConfigUrl);
    if (settings.lpszProxy) GlobalFree(settings.lpszProxy);
    if (settings.lpszProxyBypass) GlobalFree(settings.lpszProxyBypass);
    return result;
}

bool WOrviRequest::applyAutoDetectProxyAutoConfigSettings() {
    WINHTTP_PROXY_INFO record;
    memset(&record, 0, sizeof(record));
    WINHTTP_AUTOPROXY_OPTIONS options;
    memset(&options, 0, sizeof(options));
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = nullptr;
    options.fAutoLogonIfChallenged = TRUE;
    const std::string target = proxyTargetUrl();
    const std::u16string wideTarget = wide(target);
    bool ok = WinHttpGetProxyForUrl(sessionHandle(), wideTarget.c_str(), &options, &record) != FALSE;
    if (!ok) {
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyAutoDetectProxyAutoConfigSettings",
                     "WOrviRequest::applyAutoDetectProxyAutoConfigSettings Failed to autodetect proxy settings",
                     GetLastError());
        ok = getProxyInfoFromInet(std::string(), target, record);
    }
    if (ok) applyProxyRecord(record);
    freeProxyRecord(record);
    return true;
}

bool WOrviRequest::applyProxyPacURL(const std::string &pacUrl) {
    if (pacUrl.empty()) return true;
    WINHTTP_PROXY_INFO record;
    memset(&record, 0, sizeof(record));
    const std::string target = proxyTargetUrl();
    const std::u16string widePac = wide(pacUrl);
    const InetPlatform &platform = WinInetUtils::inetPlatform();
    bool ok;
    if (!platform.urlIsUrl(widePac.c_str()) || platform.urlIsFileUrl(widePac.c_str())) {
        ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::applyProxyPacURL",
                 "WOrviRequest::applyProxyPacURL Using WinInet to get proxy settings from pacURL %s", pacUrl.c_str());
        ok = getProxyInfoFromInet(pacUrl, target, record);
    } else {
        ORVI_LOG(ORVI_LOG_INFO, "WOrviRequest::applyProxyPacURL",
                 "WOrviRequest::applyProxyPacURL Using WinHTTP to get proxy settings from pacURL %s", pacUrl.c_str());
        WINHTTP_AUTOPROXY_OPTIONS options;
        memset(&options, 0, sizeof(options));
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.dwAutoDetectFlags = 0;
        options.lpszAutoConfigUrl = widePac.c_str();
        options.fAutoLogonIfChallenged = FALSE;
        const std::u16string wideTarget = wide(target);
        ok = WinHttpGetProxyForUrl(sessionHandle(), wideTarget.c_str(), &options, &record) != FALSE;
        if (!ok) {
            logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyProxyPacURL",
                         "WinHTTP failed to apply PAC url: " + pacUrl + " retrying with WinInet", GetLastError());
            ok = getProxyInfoFromInet(pacUrl, target, record);
        }
    }
    if (ok) applyProxyRecord(record);
    freeProxyRecord(record);
    return true;
}

bool WOrviRequest::applyProxyManualConfig(const ProxyConfig &config) {
    const std::string servers = config.getServers();
    const std::string bypass = config.getBypass();
    if (servers.empty()) {
        ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::applyProxyManualConfig",
                 "Ignoring proxy manual config containing no servers");
        return true;
    }
    std::u16string wideServers = wide(servers);
    std::u16string wideBypass = wide(bypass);
    WINHTTP_PROXY_INFO record;
    memset(&record, 0, sizeof(record));
    record.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    record.lpszProxy = &wideServers[0];
    record.lpszProxyBypass = bypass.empty() ? nullptr : &wideBypass[0];
    if (!WinHttpSetOption(_requestHandle, WINHTTP_OPTION_PROXY, &record, sizeof(record)))
        logErrorText(ORVI_LOG_WARN, "WOrviRequest::applyProxyManualConfig",
                     "WOrviRequest::applyProxyManualConfig Failed to apply manual proxy with servers: " + servers +
                         " bypass: " + bypass,
                     GetLastError());
    return true;
}

bool WOrviRequest::getProxyInfoFromInet(const std::string &pacUrl, const std::string &targetUrl,
                                        WINHTTP_PROXY_INFO &record) {
    std::string scheme, host, path, extraInfo;
    unsigned port = 0;
    if (!WinORVIUtils::crackUrl(targetUrl, scheme, host, port, path, extraInfo)) return false;
    std::string proxy;
    if (!WinInetUtils::getProxyForPacFileInet(pacUrl, targetUrl, host, proxy)) {
        // Enabled again only when the system settings name a PAC URL or a proxy list.
        if (ProxyConfig *engineConfig = _transfer->getProxyConfig()) engineConfig->setAutoDetectEnabled(false);
        return false;
    }
    if (record.lpszProxy) {
        GlobalFree(record.lpszProxy);
        record.lpszProxy = nullptr;
    }
    if (proxy.empty()) {
        record.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        return true;
    }
    const std::u16string wideProxy = wide(proxy);
    const size_t bytes = (wideProxy.size() + 1) * sizeof(WCHAR);
    LPWSTR copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, bytes));
    if (!copy) {
        logErrorText(ORVI_LOG_ERROR, "WOrviRequest::getProxyInfoFromInet", "Failed to allocate memory for proxy info",
                     GetLastError());
        return false;
    }
    memcpy(copy, wideProxy.c_str(), bytes);
    record.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    record.lpszProxy = copy;
    return true;
}
