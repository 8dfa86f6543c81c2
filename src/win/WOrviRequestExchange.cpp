// WOrviRequest, the exchange (WinHTTP threads): the status callback, writing the body, receiving the
// response, reading the body, the response cache, closing the handle and waiting for the attempt's end.
#include "WOrviRequest.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "HttpGetCache.h"
#include "ORVIStatsAggregator.h"
#include "Transfer.h"
#include "WOrviRequestInternal.h"

using namespace worvi_request;

// ---------------------------------------------------------------------------------------------------------
// The status callback (WinHTTP threads)

void CALLBACK WOrviRequest::httpStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                                               DWORD infoLength) {
    // The context is the pointer that sendRequest hands to WinHttpSendRequest. setStatusCallback
    // gives WinHTTP no context, so a handle closed before it was sent reports here with NULL and
    // there is no object to tell. waitForCompletion covers that case by completing an unsent
    // request itself.
    WOrviRequest *request = reinterpret_cast<WOrviRequest *>(context);
    if (!request) {
        ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::httpStatusCallback",
                 "Ignoring httpStatusCallback with NULL request. status: %lu", static_cast<unsigned long>(status));
        return;
    }
    // Tested before the try block and followed by a return, because the handlers below call
    // notifyError on the request, which must not be touched once onHandleClosing has run.
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // Last notification of the handle: the request may be destroyed as soon as the worker wakes.
        request->onHandleClosing();
        return;
    }
    try {
        // An exception must not unwind into WinHTTP's own frames, so whatever the handlers throw
        // becomes an error of this request.
        request->onStatus(status, info, infoLength);
    } catch (const std::exception &e) {
        request->notifyError(std::string("httpStatusCallback - Unexpected exception caught: ") + e.what(),
                             ORVI_OPERATION_ERROR);
    } catch (...) {
        request->notifyError("httpStatusCallback - Unexpected exception caught (untyped)", ORVI_OPERATION_ERROR);
    }
}

// Each completed WinHTTP call starts the next step from here. SENDREQUEST_COMPLETE and
// WRITE_COMPLETE drive the upload until onDataWritten asks for the response, HEADERS_AVAILABLE
// starts the first read, and READ_COMPLETE repeats until a read brings zero bytes. A handler that
// starts no further call breaks this chain, and then closing the handle is what ends the attempt.
void WOrviRequest::onStatus(DWORD status, LPVOID info, DWORD infoLength) {
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            // Zero bytes have been written so far: the cursor stays put and writeData goes
            // straight on to fetch and send the first block.
            onDataWritten(0);
            break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            // Here the count is a DWORD behind info, unlike READ_COMPLETE, where infoLength itself
            // is the count and info points at the data.
            onDataWritten(getStatusInfo(info, infoLength));
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            // When validateResponse returns false no read is started, so the body is left on the
            // connection.
            if (validateResponse()) readData();
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            onReadComplete(infoLength);
            break;
        case WINHTTP_CALLBACK_STATUS_REDIRECT:
            if (info) {
                const LPCWSTR text = static_cast<LPCWSTR>(info);
                // A zero infoLength gives no bound, so 65536 characters are used instead. The loop
                // ends at the NUL or at the bound, whichever comes first.
                size_t length = 0;
                // The information is the new URL, NUL-terminated; infoLength (characters) bounds it.
                const size_t limit = infoLength ? infoLength : (1u << 16);
                while (length < limit && text[length] != WCHAR()) ++length;
                std::string url;
                WinORVIUtils::utf8StringFromWideString(WideString(text, length), url);
                // A text that converts to nothing leaves the retry URL as it was; the redirect
                // itself is still recorded below.
                if (!url.empty()) setRetryURL(url);
            }
            _retryParams._redirected = true;
            break;
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            // This arrives ahead of the request's error and only leaves a note for it:
            // onRequestError reads _untrustedCertificate and sendRequest reads _errorCode to
            // report the cause. Other certificate flags leave both fields alone and end as a plain
            // platform error.
            if (getStatusInfo(info, infoLength) & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
                _errorCode = ORVI_UNTRUSTED_SERVER_CERTIFICATE;
                _untrustedCertificate = true;
            }
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            // Errors that come in after the transfer was cancelled are a result of the cancel and
            // are not reported to the host.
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

// Reads an integer whose width is known only from the length of the notification, so a DWORD of 4
// bytes takes the uint32_t branch. memcpy is used because info is an untyped pointer with no
// promised alignment. Missing data and odd sizes give 0, which the callers take as no bytes
// written or no flags set.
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

// Takes failures reported by WinHTTP and also the one onReadComplete builds for a cut body. The
// order matters: a cancelled operation and a demand to resend are not failures, so both leave
// before a message is made.
void WOrviRequest::onRequestError(const WINHTTP_ASYNC_RESULT &result) {
    if (result.dwError == ERROR_WINHTTP_OPERATION_CANCELLED) return;  // the handle is being closed
    // WinHTTP wants the same request sent again on the same handle, so the attempt goes on and
    // nothing is reported.
    if (result.dwError == ERROR_WINHTTP_RESEND_REQUEST) {
        resendHttpRequestOnHandle();
        return;
    }
    const std::string message = WinORVIUtils::asyncResultName(&result) + " Failed";
    // The error code alone does not tell an unknown authority from other faults of the secure
    // channel; the flag kept from the SECURE_FAILURE notification does. Both have to agree before
    // the specific code is used.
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
    // A false from writeData means that no write is outstanding, so no further WRITE_COMPLETE will
    // come and the exchange has to move on from here. Verbs without a body skip straight to the
    // response.
    if (hasBodyVerb()) {
        if (writeData(bytesWritten)) return;
        _dataSource = createNullSource();  // the body is over: release its source
    }
    receiveResponse();
}

// Accounts for the block just written, refills the buffer once it is used up and starts the next
// write. True means a write is under way and its completion will call back in here.
bool WOrviRequest::writeData(uint64_t bytesWritten) {
    if (ORVIStatsAggregator *stats = _transfer->getStatsAggregator()) stats->recordChunk(bytesWritten, true);
    // The clamp keeps the unsigned _bufferRemaining from wrapping below zero. With 100 bytes left
    // and 40 written, the cursor moves on by 40 and 60 remain to be sent before the next refill.
    const uint32_t advance = static_cast<uint32_t>(std::min<uint64_t>(bytesWritten, _bufferRemaining));
    _bufferCursor += advance;
    _bufferRemaining -= advance;
    // fillRequestBuffer leaves _bufferRemaining at 0 both at the end of the body and on an error
    // it has already reported, so the next test covers both.
    if (_bufferRemaining == 0) fillRequestBuffer();
    if (_bufferRemaining == 0) return false;
    const uint32_t block = std::min(_bufferRemaining, getBlockSize(_transfer->getUploadTargetRate()));
    BOOL ok;
    DWORD error = 0;
    {
        // The test for the handle and the call that uses it share one lock, since closeHandle may
        // run on the worker thread in between. The error code is read before the lock is released,
        // because later calls could overwrite it.
        ScopedLock guard(_requestLock);
        if (!_requestHandle) {
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::writeData",
                     "WOrviRequest::writeData Failed to Write Request Body - Request Handle Closed");
            return false;
        }
        // The write is asynchronous: the block has to stay unchanged in _buffer until
        // WRITE_COMPLETE, which is also where the count arrives, hence the nullptr.
        ok = WinHttpWriteData(_requestHandle, _bufferCursor, block, nullptr);
        if (!ok) error = GetLastError();
    }
    if (ok) return true;
    notifyPlatformError("Failed to Write Request Body", error);
    return false;
}

// Expects an empty buffer. On success it sets cursor and count to the new data; every failure is
// reported and leaves the count at 0, which stops the upload.
void WOrviRequest::fillRequestBuffer() {
    // Taken before the read, because the read itself may use up the last data. Bytes from a source
    // that had claimed to be empty count as too many.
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
        // A read of nothing would look like the end of the body although the source still has data
        // to give. With a size of 1000 and 600 delivered, this reports 600 of 1000 instead of
        // sending a short body.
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

// Divides the target rate among the workers to get the size of one block. A rate of 1000 with 4
// workers gives 250, while a rate of 3 gives 0 and is raised to 1, since an empty block would make
// no progress. A rate of 0 means no limit, and a worker count of 0 is taken as 1 to avoid dividing
// by zero.
uint32_t WOrviRequest::getBlockSize(uint64_t targetRate) {
    if (targetRate == 0) return kMaxBlockSize;
    const uint64_t workers = std::max(1u, _transfer->getMaxWorkerCount());
    const uint64_t quotient = targetRate / workers;
    if (quotient == 0) return 1;
    return quotient > kMaxBlockSize ? kMaxBlockSize : static_cast<uint32_t>(quotient);
}

// From here on the buffer changes its meaning: _bufferRemaining counted bytes still to send and
// now counts free space for the response. It has to be reset before the headers arrive, because
// readData sizes its first block by it.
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
        // Success only means that the wait has begun; HEADERS_AVAILABLE continues the exchange.
        ok = WinHttpReceiveResponse(_requestHandle, nullptr);
        if (!ok) error = GetLastError();
    }
    if (!ok) notifyPlatformError("Failed to Receive HTTP Response", error);
}

// ---------------------------------------------------------------------------------------------------------
// Reading the body

void WOrviRequest::readData() {
    // A HEAD response carries no body, so the end of the body is signalled directly and the usual
    // closing steps run without a read.
    if (_verb == ORVI_HTTP_VERB_HEAD) {
        onReadComplete(0);
        return;
    }
    // A block is never larger than the free space, so WinHTTP cannot write past the buffer.
    // onReadComplete flushes a full buffer before it reads again, so the space is not zero here.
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
        // The cache keeps bodies from the response's first byte on: whether this one is collected is
        // decided with its first block.
        if (!_firstBlockFlushed) startCollectingForCache();
        if (_cacheEntry != 0) collectForCache(_buffer, filled);
        _dataSink->write(_buffer, filled);
    }
    _firstBlockFlushed = true;
    _bufferCursor = _buffer;
    _bufferRemaining = kBufferSize;
}

// Returns true while the sink is healthy or absent. A sink error is reported here, so callers just
// stop.
bool WOrviRequest::checkSinkError() {
    std::string message;
    const int code = _dataSink ? _dataSink->getError(message) : 0;
    if (code == 0) return true;
    notifyError(message, static_cast<orvi_error>(code));
    return false;
}

void WOrviRequest::countBodyProgress(uint64_t bytes) {
    if (bytes == 0 || !_countsBodyProgress || _discardResponseBody || !_clientCallbackHandler) return;
    const uint64_t key = _hasRange ? _range.offset : 0;
    if (!_progressAttemptBegun) {
        // A new attempt at the range takes back what its earlier attempt counted.
        _progressAttemptBegun = true;
        _clientCallbackHandler->beginPayloadAttempt(ClientCallbackHandler::PayloadSide::responseBody, key);
    }
    _clientCallbackHandler->reportPayloadBytes(ClientCallbackHandler::PayloadSide::responseBody, key, bytes);
}

void WOrviRequest::onReadComplete(uint64_t bytesRead) {
    _bodyBytesRead += bytesRead;
    if (_hasSpan && _isSuccessful && _bodyBytesRead > _spanLength) {
        // More bytes than the Content-Range holds: nothing of the answer is placed past its span.
        notifyError("The server's answer to chunk " + std::to_string(_range.number) + " is longer than its range " +
                        std::to_string(_spanLength) + " bytes",
                    ORVI_TOO_MUCH_DATA);
        return;
    }
    countBodyProgress(bytesRead);
    const uint32_t advance = static_cast<uint32_t>(std::min<uint64_t>(bytesRead, _bufferRemaining));
    _bufferCursor += advance;
    _bufferRemaining -= advance;
    const uint32_t filled = kBufferSize - _bufferRemaining;
    if (_bufferRemaining == 0 || (bytesRead == 0 && filled != 0)) {
        flushBuffer();
        if (!checkSinkError()) return;
    }
    if (bytesRead == 0) {
        if (_hasAnnouncedLength && _bodyBytesRead < _announcedLength) {
            // The connection ended before the announced length: a cut connection, even where the
            // HTTP layer reports it as the end of the body.
            ORVI_LOG(ORVI_LOG_WARN, "WOrviRequest::onReadComplete", "Body ended after %llu of %llu bytes",
                     static_cast<unsigned long long>(_bodyBytesRead), static_cast<unsigned long long>(_announcedLength));
            WINHTTP_ASYNC_RESULT result;
            result.dwResult = API_READ_DATA;
            result.dwError = ERROR_WINHTTP_CONNECTION_ERROR;
            onRequestError(result);
            closeHandle();
            return;
        }
        if (_hasSpan && _isSuccessful && _bodyBytesRead != _spanLength) {
            notifyError("The server's answer to chunk " + std::to_string(_range.number) + " ended after " +
                            std::to_string(_bodyBytesRead) + " of its " + std::to_string(_spanLength) + " bytes",
                        ORVI_NOT_ENOUGH_DATA);
            return;
        }
        _dataSink->finish();
        if (checkSinkError()) offerToCache();
        dropCacheBody();
        closeHandle();
        return;
    }
    if (ORVIStatsAggregator *stats = _transfer->getStatsAggregator()) stats->recordChunk(bytesRead, false);
    readData();
}

// ---------------------------------------------------------------------------------------------------------
// The response cache

bool WOrviRequest::canUseCache() {
    // The null test comes first, since callers use the cache pointer once this returns true. A
    // range length of 0 is open-ended, so its size is not known in advance and it is kept out of
    // the cache.
    return getHttpGetCache() != nullptr && _isSuccessful && isRangeDownload() && _transfer->isChunkingEnabled() &&
           !_discardResponseBody && _range.length != 0;
}

void WOrviRequest::startCollectingForCache() {
    dropCacheBody();
    HttpGetCache *cache = canUseCache() ? getHttpGetCache() : nullptr;
    if (cache != nullptr && cache->getMaxEntrySize() > 0 && cache->isCacheable(_url, _responseHeaders)) {
        _cacheEntry = cache->beginStore(_url, _responseHeaders);
    }
}

void WOrviRequest::collectForCache(const uint8_t *data, uint32_t length) {
    // The cache bounds the entry by the announced length; a body that runs past it is dropped there.
    if (!getHttpGetCache()->appendStore(_cacheEntry, data, length)) _cacheEntry = 0;
}

void WOrviRequest::offerToCache() {
    // Only a body that arrived whole, in an attempt that neither failed nor was cancelled, is stored.
    if (_cacheEntry == 0 || !canUseCache() || cancelRequested() || isTransferCancelled()) return;
    getHttpGetCache()->commitStore(_cacheEntry);
    _cacheEntry = 0;
}

void WOrviRequest::dropCacheBody() {
    if (_cacheEntry == 0) return;
    if (HttpGetCache *cache = getHttpGetCache()) cache->dropStore(_cacheEntry);
    _cacheEntry = 0;
}

bool WOrviRequest::readFromCache() {
    // A range that does not fit the cache's 32-bit sizes is never served from it.
    if (!canUseCache() || _range.length > 0xFFFFFFFFull) return false;
    const std::string eTag = getETag();
    const std::string lastModified = getLastModified();
    const CacheValidators validators(eTag, lastModified);
    // The range goes to the sink in blocks through the request's own buffer.
    const int32_t result = getHttpGetCache()->readData(_url, validators, _range, _buffer, kBufferSize,
                                                       [this](const uint8_t *data, uint32_t length) {
                                                           countBodyProgress(length);
                                                           _dataSink->write(data, length);
                                                           return true;
                                                       });
    if (result == 5) {
        notifyError("Failed to read the cached range", ORVI_READ_STREAM_FAILURE);
        return true;
    }
    if (result != 0) return false;
    _dataSink->finish();
    checkSinkError();
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The end of an attempt

bool WOrviRequest::cancelRequested() {
    ScopedLock guard(_completionLock);
    return _cancelRequested;
}

// Can be called more than once: the null handle makes later calls do nothing, and it also tells
// the write, read and receive steps to stop. waitForCompletion calls this while it holds
// _requestLock, so that lock must allow the same thread to enter it again.
void WOrviRequest::closeHandle() {
    ScopedLock guard(_requestLock);
    if (!_requestHandle) return;
    if (!WinHttpCloseHandle(_requestHandle))
        logErrorText(ORVI_LOG_ERROR, "WOrviRequest::closeHandle", "WOrviRequest::closeHandle Failed to close request handle",
                     GetLastError());
    _requestHandle = nullptr;
}

void WOrviRequest::onHandleClosing() {
    ScopedLock guard(_completionLock);
    _isComplete = true;
    _completionCondition.notifyAll();
}

void WOrviRequest::waitForCompletion() {
    for (;;) {
        // Read before taking _completionLock, which is a leaf. A cancel in between sets _cancelRequested
        // under _completionLock, so it is not missed.
        const bool transferCancelled = isTransferCancelled();
        bool closing;
        {
            ScopedLock guard(_completionLock);
            if (_isComplete) return;
            closing = transferCancelled || _cancelRequested;
        }
        // Outside _completionLock: the closing may deliver HANDLE_CLOSING on this thread.
        if (closing) closeHandle();
        ScopedLock guard(_completionLock);
        if (_isComplete) return;
        if (!_sent) {
            // Nothing carries the request: no notification will come.
            _isComplete = true;
            return;
        }
        if (_cancelRequested && !closing) continue;  // cancelled since the check: close first
        _completionCondition.wait(_completionLock);
    }
}
