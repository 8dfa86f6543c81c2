// One HTTP exchange on WinHTTP: the operations in the order an attempt runs them.
//   execute -> visitWithRetries -> startOperation (set-up chain, send, wait) -> finishOperation
//   WinHTTP threads: SENDREQUEST_COMPLETE / WRITE_COMPLETE -> writeData ... -> receiveResponse
//                    -> HEADERS_AVAILABLE -> validateResponse -> readData / READ_COMPLETE ... -> closeHandle
//                    -> HANDLE_CLOSING -> onHandleClosing (wakes the worker)
//   This file: the retry decision, construction, the Work operations, state and the retry loop.
//   WOrviRequestSend.cpp (set-up and sending), WOrviRequestExchange.cpp (status callback and bodies),
//   WOrviRequestValidation.cpp (response validation and errors), WOrviRequestProxy.cpp (proxies).
#include "WOrviRequest.h"

#include <exception>

#include "ClientCallbackHandler.h"
#include "OrviError.h"
#include "Transfer.h"
#include "WOrviRequestInternal.h"

using namespace worvi_request;

namespace {

const int kStatusUnauthorized = 401;
const int kStatusProxyAuthRequired = 407;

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
        ScopedLock guard(_completionLock);
        _isComplete = true;
    }
}

void WOrviRequest::cancel() {
    ScopedLock guard(_completionLock);
    _cancelRequested = true;
    _completionCondition.notifyOne();
}

bool WOrviRequest::isComplete() {
    ScopedLock guard(_completionLock);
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
        ScopedLock guard(_completionLock);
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
    _hasAnnouncedLength = false;
    _announcedLength = 0;
    _bodyBytesRead = 0;
    _hasSpan = false;
    _spanLength = 0;
    _contentEncoding.clear();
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
    // The body of a download or a single request is the payload; an adapter's answers are not.
    _countsBodyProgress = _operation == RequestOperation::downloadToMemory ||
                          _operation == RequestOperation::downloadRangeToMemory ||
                          _operation == RequestOperation::downloadToFile ||
                          _operation == RequestOperation::downloadRangeToFile ||
                          _operation == RequestOperation::sendRequest;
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
            if (adapter) {
                _dataSource = adapter->createFinaliseSource(_transfer->getFilePath(), _transfer->getContentType(),
                                                            _transfer->getRange().length);
                _dataSink = adapter->createFinaliseSink(_clientCallbackHandler);
            } else {
                _dataSink = createMemorySink(0, _clientCallbackHandler);
            }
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
        ScopedLock guard(_completionLock);
        _isComplete = false;
        _sent = false;
    }
    // A later failure never reports an earlier attempt's code.
    _errorCode = ORVI_SUCCESS;
    _untrustedCertificate = false;
    _firstBlockFlushed = false;
    _progressAttemptBegun = false;
    _contentLengthAdded = false;
    dropCacheBody();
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
    dropCacheBody();  // the attempt's callbacks have all returned
    reportHttpError();
}
