// The shared half of every transfer: flags, first error, header filtering, output-file writing and
// the operations that requests call back into.
#include "Transfer.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "HttpGetCache.h"
#include "ORVIStatsAggregator.h"
#include "ORVIStrategy.h"
#include "OrviEngine.h"
#include "OrviHttpUtils.h"
#include "OrviLog.h"
#include "PlatformFileOStream.h"
#include "ProxyConfig.h"
#include "WinORVIUtils.h"

// Keeps the state that host calls, scheduler workers and the callback threads of requests share,
// and turns a failure into a cancelled transfer. Errors go to setError, which stores the first one
// and calls cancel; if the callback handler agrees, cancel then stops the active works. Works
// enter through addActiveWork and are owned here until removeActiveWork or the destructor deletes
// them. Separate locks guard the flags, the works, the headers, the range and the adapter, while
// atomics give lock-free reads of some values. Request headers are fetched on first use, filtered,
// and later trimmed for the kind of request.
Transfer::Transfer(OrviEngine *engine, SharedConnection *connection, const std::string &url, int chunkingMode,
                   int priority, const ClientCallbackHandlerPtr &handler)
    : _engine(engine),
      _connection(connection),
      _callbackHandler(handler),
      _url(url),
      _chunkingMode(chunkingMode),
      _priority(priority) {}

Transfer::~Transfer() {
    // The list is emptied under the lock but the works are deleted after it is released, because a
    // request's destructor may wait for a thread that wants this lock. It happens in the body,
    // while the members still exist. The derived part is already gone by then, so a virtual call
    // made by a closing work reaches the versions of this class.
    std::list<Work *> works;
    {
        ScopedLock lock(_activeWorkLock);
        works.swap(_activeWorks);
        _activeWorkCount.store(0);
    }
    for (Work *work : works) delete work;
    // _adapter goes with the members.
}

// ---- WorkProvider ----

int Transfer::cancel(bool dueToError) {
    {
        ScopedLock lock(_flagLock);
        // Only a first cancel by the host can be refused. Once the transfer is cancelled or holds
        // an error, isCancellable is no longer asked. An override of isCancellable runs with
        // _flagLock held.
        if (!_cancelled.load() && !dueToError && !_error) {
            if (!isCancellable()) return ORVI_CANCEL_REFUSED;
        }
        // The handler has the last word on whether this cancel takes effect. When it declines,
        // _cancelled stays as it was and the works are not touched.
        if (!_callbackHandler || !_callbackHandler->requestCancel(dueToError)) return ORVI_CANCELLED;
        _cancelled.store(true);
    }
    // Called after _flagLock is released, so that the flag lock and the work lock are not held
    // together here.
    cancelActiveWorks();
    return ORVI_SUCCESS;
}

// Returns true only for the call that actually paused the transfer. For example, pause(true) gives
// true and asks for a requeue; a following pause(false) gives false and withdraws the requeue.
bool Transfer::pause(bool requeue) {
    ScopedLock lock(_flagLock);
    const bool wasPaused = _paused.load();
    if (!wasPaused) {
        _requeue.store(requeue);
    } else if (!requeue) {
        // A second pause may ask to stay parked; it never turns a parked pause into a requeue.
        _requeue.store(false);
    }
    _paused.store(true);
    return !wasPaused;
}

bool Transfer::isCancelled() { return _cancelled.load(); }

bool Transfer::isPaused() { return _paused.load(); }

// Both flags are reset together, so a requeue wish from an earlier pause cannot carry over to the
// next one.
void Transfer::clearPause() {
    ScopedLock lock(_flagLock);
    _paused.store(false);
    _requeue.store(false);
}

unsigned Transfer::getToken() { return _token.load(); }

void Transfer::setToken(unsigned token) { _token.store(token); }

bool Transfer::isSerial() { return false; }

int Transfer::getPriority() { return _priority; }

bool Transfer::isRequeueRequested() { return _requeue.load(); }

void Transfer::invokeMonitorCallback(int recordType, const void *record, uint64_t size) {
    if (_callbackHandler) _callbackHandler->invokeMonitorCallback(recordType, record, size);
}

// ---- the table of requests ----

void Transfer::getParameters(HeaderList &parameters) {
    if (!_callbackHandler) return;
    HeaderList extra = _callbackHandler->invokeAddParametersCallback();
    parameters.insert(parameters.end(), extra.begin(), extra.end());
}

std::string Transfer::getUrl() { return _url; }

// Later errors are dropped, so the host sees the cause and not its consequences. A null error
// changes nothing and does not cancel.
void Transfer::setError(const OrviErrorPtr &error) {
    if (!error) return;
    {
        ScopedLock lock(_flagLock);
        if (_error) return;
        _error = error;
        _hasError.store(true);
    }
    // cancel takes _flagLock itself, so the scope above must end first. The error is already
    // stored at this point, which lets wasCancelledDueToError find it as soon as _cancelled is
    // set.
    cancel(true);
}

SharedConnection *Transfer::getConnection() { return _connection; }

void Transfer::getProxyCredentials(std::map<std::string, std::string> &credentials) {
    ProxyConfig *config = getProxyConfig();
    if (!config) return;
    // One lock covers both reads, so a change made under the same lock cannot pair an old user
    // name with a new password. Without a user name the map is left as it is.
    ScopedLock lock(config->lock());
    const std::string user = config->getUserName();
    if (!user.empty()) credentials[user] = config->getPassword();
}

bool Transfer::hasProxyCredentials() {
    ProxyConfig *config = getProxyConfig();
    return config && config->hasCredentials();
}

bool Transfer::invokeShouldValidateCertificateChain() {
    // Without a handler the answer is true, so the chain is validated unless the host says
    // otherwise.
    return !_callbackHandler || _callbackHandler->invokeShouldValidateCertificateChain(_url);
}

HeaderList Transfer::getRequestHeaders() {
    {
        ScopedLock lock(_headersLock);
        if (!_requestHeaders.empty() || !_callbackHandler) return _requestHeaders;
    }
    // The host is asked outside every lock; the handler answers from its record after the first time.
    const HeaderList answer = _callbackHandler->invokeRequestHeadersCallback();
    HeaderList filtered;
    // Runs without _headersLock because filterRequestHeaders takes that lock for the content type.
    filterRequestHeaders(answer, filtered);
    ScopedLock lock(_headersLock);
    // Two threads may both have asked the handler; the first stored list stays, and both callers
    // return that one. An empty list is not remembered as an answer, so the next call asks the
    // handler again.
    if (_requestHeaders.empty()) _requestHeaders = filtered;
    return _requestHeaders;
}

void Transfer::getChunkHeaders(const std::string &url, unsigned chunkNumber, HeaderList &headers) {}

ORVIStatsAggregator *Transfer::getStatsAggregator() { return _engine ? _engine->getStatsAggregator() : nullptr; }

ProxyConfig *Transfer::getProxyConfig() { return _engine ? _engine->getProxyConfig() : nullptr; }

// _headersLock guards the ETag, the modification date, the content type and the file path as well
// as the header list. The getters return copies, so callers hold no reference into a field that
// another thread may replace.
std::string Transfer::getETag() {
    ScopedLock lock(_headersLock);
    return _eTag;
}

std::string Transfer::getLastModified() {
    ScopedLock lock(_headersLock);
    return _lastModified;
}

void Transfer::setETag(const std::string &eTag) {
    ScopedLock lock(_headersLock);
    _eTag = eTag;
}

void Transfer::setLastModified(const std::string &lastModified) {
    ScopedLock lock(_headersLock);
    _lastModified = lastModified;
}

HttpGetCache *Transfer::getHttpGetCache() { return _engine ? _engine->getHttpGetCache() : nullptr; }

OrviRange Transfer::getRange() {
    ScopedLock lock(_rangeValueLock);
    return _range;
}

// Null until initMimeSourceFactory has finished setting up the adapter; callers must allow for
// that.
MimeSourceFactory *Transfer::getMimeSourceFactory() { return _mimeSourceFactory.load(); }

SqliteResumeCache *Transfer::getResumeCache() { return _engine ? _engine->getResumeCache() : nullptr; }

std::string Transfer::getContentType() {
    ScopedLock lock(_headersLock);
    return _contentType;
}

unsigned Transfer::invokeSetTimeoutCallback() {
    return _callbackHandler ? _callbackHandler->invokeSetTimeoutCallback() : 0;
}

void Transfer::setFilePath(const std::string &filePath) {
    ScopedLock lock(_headersLock);
    _filePath = filePath;
}

std::string Transfer::getFilePath() {
    ScopedLock lock(_headersLock);
    return _filePath;
}

int Transfer::filterHttpStatus(int status) {
    ScopedLock lock(_activeWorkLock);
    // This count feeds allActiveWorksResponded and is lowered in removeActiveWork. An override has
    // to keep counting, or the transfer never appears fully answered.
    ++_respondedWorkCount;
    return status;
}

bool Transfer::onChunkFailed(unsigned chunkNumber, const OrviErrorPtr &error, const OrviHTTPErrorPtr &httpError) {
    return false;
}

void Transfer::reportBytesSent(uint64_t bytes) {
    if (_callbackHandler) _callbackHandler->invokeProgressCallback(bytes);
    if (ORVIStatsAggregator *stats = getStatsAggregator()) stats->recordChunk(bytes, true);
}

void Transfer::writeOutputData(uint64_t offset, const void *data, uint64_t size,
                               const std::shared_ptr<PlatformFileOStream> &stream) {
    // After the first error further blocks are dropped silently, since the transfer is already
    // ending.
    if (hasError()) return;
    const std::string path = getFilePath();
    if (!stream) {
        reportFileError("Unable to write to file", PlatformFileError::badFileHandle, path);
        return;
    }
    try {
        // The position is set for each block, so blocks may arrive in any order. Seek and write
        // are two steps with no lock taken here, so concurrent calls must not share a stream.
        if (!stream->SetPosition(offset)) {
            reportFileError("Failed to seek in output file", stream->error, path);
            return;
        }
        if (!stream->WriteBlock(data, size)) reportFileError("Unable to write to file", stream->error, path);
    } catch (const std::exception &e) {
        // A block too large for one write (WriteBlock) must not escape onto a callback thread.
        ORVI_LOG(ORVI_LOG_ERROR, "Transfer::writeOutputData", "Transfer::writeOutputData: %s", e.what());
        reportFileError("Unable to write to file", PlatformFileError::other, path);
    }
}

void Transfer::flushOutputData(const OrviRange &range, const std::shared_ptr<PlatformFileOStream> &stream) {}

void Transfer::processResponseHeaders(Work *request, const HeaderList &headers, bool failed) {
    // The hooks see every header before the host does, even when the response is then withheld as
    // intermediate. A chunked upload gets its part ETags this way, and a serial transfer knows its
    // length before the host's header callback runs.
    for (const HeaderPair &header : headers) processResponseHeader(request, header);
    if (!isIntermediateResponse(failed) && _callbackHandler) _callbackHandler->invokeResponseHeaderCallback(headers, failed);
}

void Transfer::invokeStatusLineCallback(Work *request, const char *httpVersion, int status, const char *reason) {
    if (_callbackHandler) _callbackHandler->invokeStatusLineCallback(httpVersion, status, reason);
}

unsigned Transfer::getActiveWorkCount() { return _activeWorkCount.load(); }

bool Transfer::hasRange() { return _hasRange.load(); }

bool Transfer::isKeepAliveEnabled() {
    const orvi_config *config = _engine ? _engine->getConfig() : nullptr;
    return config && config->keepAlive != 0;
}

// The host's own Accept-Encoding is noticed only in filterRequestHeaders, so the request headers
// must be fetched before this is asked.
bool Transfer::shouldRequestGzip() { return _gzipWanted.load() && !_hostSentAcceptEncoding.load(); }

uint64_t Transfer::getDownloadTargetRate() {
    ORVIStatsAggregator *stats = getStatsAggregator();
    return stats ? stats->getDownloadTargetRate() : 0;
}

uint64_t Transfer::getUploadTargetRate() {
    ORVIStatsAggregator *stats = getStatsAggregator();
    return stats ? stats->getUploadTargetRate() : 0;
}

unsigned Transfer::getMaxWorkerCount() {
    ORVIStrategy *strategy = _engine ? _engine->getStrategy() : nullptr;
    return strategy ? strategy->getMaxWorkerCount() : 1;
}

bool Transfer::wasCancelledDueToError() {
    ScopedLock lock(_flagLock);
    // A host cancel followed by an error also leaves both _cancelled and _error set, so the
    // handler is asked which of them caused the cancel.
    return _cancelled.load() && _error && _callbackHandler && _callbackHandler->wasCancelledDueToError();
}

void Transfer::setRange(const OrviRange &range) {
    ScopedLock lock(_rangeValueLock);
    // Offset 0 with length 0 means the whole resource. Offset 100 with length 0 is still a range,
    // open to the end. setContentLength later fills in _range.length without touching this flag,
    // so hasRange keeps telling what was requested.
    _hasRange.store(range.offset != 0 || range.length != 0);
    _range = range;
}

bool Transfer::isIntermediateResponse(bool failed) { return false; }

void Transfer::processResponseHeader(Work *request, const HeaderPair &header) {}

// ---- helpers ----

OrviErrorPtr Transfer::getError() {
    ScopedLock lock(_flagLock);
    return _error;
}

void Transfer::cancelActiveWorks() {
    ScopedLock lock(_activeWorkLock);
    // The lock keeps removeActiveWork from deleting a work during the loop. Work::cancel must
    // therefore not wait for a callback thread that needs this lock.
    for (Work *work : _activeWorks) work->cancel();
}

// From here on the transfer owns the work and will delete it.
void Transfer::addActiveWork(Work *work) {
    if (!work) return;
    ScopedLock lock(_activeWorkLock);
    _activeWorks.push_back(work);
    _activeWorkCount.store(static_cast<unsigned>(_activeWorks.size()));
}

void Transfer::removeActiveWork(Work *work) {
    if (!work) return;
    bool found = false;
    {
        ScopedLock lock(_activeWorkLock);
        if (_respondedWorkCount != 0) --_respondedWorkCount;
        for (auto it = _activeWorks.begin(); it != _activeWorks.end(); ++it) {
            if (*it == work) {
                _activeWorks.erase(it);
                found = true;
                break;
            }
        }
        _activeWorkCount.store(static_cast<unsigned>(_activeWorks.size()));
    }
    // Deleted outside the lock: a request's destructor may wait for its handle to close, and
    // WinHTTP's threads take this lock (filterHttpStatus) meanwhile.
    if (found) delete work;
}

bool Transfer::isActiveWork(Work *work) {
    ScopedLock lock(_activeWorkLock);
    for (Work *active : _activeWorks)
        if (active == work) return true;
    return false;
}

// Turns the resource's total size into the length this transfer will move. With total 1000 and
// offset 100, an open range gets 900, a length of 2000 is cut to 900 and a length of 500 stays.
// Offset 1200 gives 0.
void Transfer::setContentLength(uint64_t total) {
    uint64_t length;
    {
        ScopedLock lock(_rangeValueLock);
        if (_range.length == 0) {
            _range.length = total >= _range.offset ? total - _range.offset : 0;
        } else if (total != 0 && (_range.offset > total || _range.length > total - _range.offset)) {
            // Cut at the end of the resource; a total below the offset leaves nothing.
            _range.length = total >= _range.offset ? total - _range.offset : 0;
        }
        length = _range.length;
    }
    if (_callbackHandler) _callbackHandler->setTotalBytes(length);
    // Set last, so whoever sees the flag finds the length already in the range and with the
    // handler.
    _contentLengthKnown.store(true);
}

// Besides copying, this records what other methods need: the content type, which is also sent on,
// and whether the host chose its own encoding. Names are compared without regard to case.
// Content-MD5 is left out only when an adapter accepts the digest.
void Transfer::filterRequestHeaders(const HeaderList &source, HeaderList &target) {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    for (const HeaderPair &header : source) {
        if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentType)) {
            ScopedLock lock(_headersLock);
            _contentType = header.second;
        } else if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerAcceptEncoding)) {
            _hostSentAcceptEncoding.store(true);
        } else if (adapter && boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentMD5) &&
                   adapter->setContentMd5(header.second)) {
            continue;
        }
        target.push_back(header);
    }
}

void Transfer::initMimeSourceFactory(int serverType) {
    if (getMimeSourceFactory()) return;
    // Fetched while no adapter exists, so a Content-MD5 header stays in the request headers.
    getRequestHeaders();
    ScopedLock lock(_adapterLock);
    // Checked again under the lock, since another thread may have created the adapter after the
    // first test.
    if (_adapter) return;
    _adapter = createMimeSourceFactory(serverType, getFilePath());
    _adapterServerType.store(serverType);
    if (serverType == ORVI_SERVER_TYPE_S3_MULTIPART || serverType == ORVI_SERVER_TYPE_SYNC_SERVICE) {
        std::string digest;
        bool found = false;
        {
            ScopedLock headersLock(_headersLock);
            for (const HeaderPair &header : _requestHeaders)
                if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentMD5)) {
                    digest = header.second;
                    found = true;
                    break;
                }
        }
        if (found && _adapter->setContentMd5(digest)) _adapterTookDigest.store(true);
    }
    // Published last, so a thread that gets a non-null pointer also sees the server type and the
    // digest decision made above.
    _mimeSourceFactory.store(_adapter.get());
}

// Works on a copy, so the stored headers stay complete for other requests. A digest the adapter
// took is removed from every request. One it declined is still removed from the parts of a
// multipart or sync upload, because a digest of the whole body would not match a part.
HeaderList Transfer::getRequestHeadersFor(int chunkType) {
    HeaderList headers = getRequestHeaders();
    const int serverType = _adapterServerType.load();
    const bool multipart = serverType == ORVI_SERVER_TYPE_S3_MULTIPART || serverType == ORVI_SERVER_TYPE_SYNC_SERVICE;
    if (!_adapterTookDigest.load() && !(multipart && chunkType == ORVI_CHUNK_TYPE_CHUNK)) return headers;
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const HeaderPair &header) {
                                     return boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentMD5);
                                 }),
                  headers.end());
    return headers;
}

// Ends the transfer, because setError also cancels it. The path is appended to the message, as in
// "Unable to write to file: out.bin".
void Transfer::reportFileError(const std::string &message, PlatformFileError error, const std::string &filePath) {
    std::string text = message + ": " + filePath;
    const orvi_error code = WinORVIUtils::mapFileError(error, ORVI_WRITE_STREAM_FAILURE, text);
    setError(createOrviError(code, text));
}

unsigned Transfer::getRespondedWorkCount() {
    ScopedLock lock(_activeWorkLock);
    return _respondedWorkCount;
}

bool Transfer::allActiveWorksResponded() {
    ScopedLock lock(_activeWorkLock);
    // Zero responses never count as complete, so a transfer without works gives false. With three
    // active works, two responses give false and three give true.
    return _respondedWorkCount != 0 && _respondedWorkCount >= _activeWorks.size();
}
