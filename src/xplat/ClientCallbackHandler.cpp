// The per-transfer dispatcher of the host's callbacks. Pattern of every invoker: decide under
// _lock, release it, then call the host inside a catch-all.
#include "ClientCallbackHandler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ORVIUtils.h"
#include "OrviEngine.h"
#include "OrviLog.h"
#include "orvi_callbacks.h"

namespace {
// The engine whose host callback this thread is making (nullptr outside callbacks).
thread_local orvi_handle t_callbackEngine = nullptr;
}  // namespace

EngineCallbackScope::EngineCallbackScope(orvi_handle engine) : _previous(t_callbackEngine) { t_callbackEngine = engine; }
EngineCallbackScope::~EngineCallbackScope() { t_callbackEngine = _previous; }

bool isInEngineCallback(orvi_handle engine) { return engine != nullptr && t_callbackEngine == engine; }

namespace {

// Stands between one transfer and the host's callback table, and decides which callbacks may still
// run. Settings such as headers, parameters and time-out are asked of the host once through
// claimOnce and finishOnce, and the stored answer serves later calls. Completion, error and
// cancellation compete for _finished, and the first one wins. Most other notifications stop once
// the transfer is cancelled or finished. Host code runs without _lock, so it may call back into
// methods that take it.
const unsigned kHeaderCapacity = 64;
const unsigned kParameterCapacity = 32;

// A host text of a fixed-size field, read up to its first NUL or the field's end.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
    // The host need not terminate a full field. In an 8-byte field, "abc" followed by NUL gives
    // length 3, while eight characters without a NUL give length 8.
    const void *nul = std::memchr(field, '\0', N);
    size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - field) : N;
    return std::string(field, length);
}

// Appends the first count records (clamped to the records handed to the host) as pairs.
void appendRecords(const std::vector<orvi_header> &records, unsigned count, HeaderList &out) {
    // The count comes from the host and may exceed the array. With 64 records a count of 70 reads
    // 64, and a count of 0 appends nothing.
    size_t n = count < records.size() ? count : records.size();
    for (size_t i = 0; i < n; ++i) out.emplace_back(fieldText(records[i].name), fieldText(records[i].value));
}

}  // namespace

ClientCallbackHandler::ClientCallbackHandler(orvi_handle engine, orvi_callbacks *callbacks, void *userData)
    : _engine(engine), _callbacks(callbacks), _userData(userData) {}

ClientCallbackHandler::~ClientCallbackHandler() = default;

uint64_t ClientCallbackHandler::nowMillis() { return ORVIUtils::currentTimeMillis(); }

// The caller must already hold _lock, because both flags are changed under it.
bool ClientCallbackHandler::isCancelledOrFinished() const {
    ORVI_ASSERT_HELD(_lock);
    return _cancelled || _finished;
}

// Returns true to exactly one caller, which must then ask the host and call finishOnce; otherwise
// the threads waiting here would sleep until a cancel or the end of the transfer. The others get
// false and read the stored value.
bool ClientCallbackHandler::claimOnce(OnceState &state, bool slotSet) {
    ScopedLock lock(_lock);
    while (state == OnceState::asking && !isCancelledOrFinished()) _answered.wait(_lock);
    if (isCancelledOrFinished() || state != OnceState::notAsked) return false;
    // With no callback set, the question counts as answered at once and the stored value stands,
    // even if a callback is set later.
    state = slotSet ? OnceState::asking : OnceState::answered;
    return slotSet;
}

// Called with _lock held, in the same locked section that stores the answer, so a woken thread
// cannot see the answered state with the old value.
void ClientCallbackHandler::finishOnce(OnceState &state) {
    ORVI_ASSERT_HELD(_lock);
    state = OnceState::answered;
    _answered.notifyAll();
}

bool ClientCallbackHandler::requestCancel(bool dueToError) {
    ScopedLock lock(_lock);
    // The first cancel is accepted, and so is a plain cancel after one caused by an error. Error
    // then plain returns true twice and clears the error mark; plain then error returns true, then
    // false, and the mark stays clear.
    if (_cancelled && !(_cancelledDueToError && !dueToError)) return false;
    _cancelled = true;
    _cancelledDueToError = dueToError;
    // Threads waiting for a once-only answer stop waiting: the transfer is over for them.
    _answered.notifyAll();
    return true;
}

void ClientCallbackHandler::setTotalBytes(uint64_t total) {
    ScopedLock lock(_lock);
    _totalBytes = total;
}

// Once the request-body-only mode is on, bytes of other sides are neither counted nor taken back.
// beginPayloadAttempt and reportPayloadBytes must both ask here, or their sums would drift apart.
bool ClientCallbackHandler::countsSide(PayloadSide side) const {
    ORVI_ASSERT_HELD(_lock);
    return !_requestBodyOnly || side == PayloadSide::requestBody;
}

// Affects later reports only; bytes already counted stay in _bytesDone.
void ClientCallbackHandler::setProgressFromRequestBodyOnly() {
    ScopedLock lock(_lock);
    _requestBodyOnly = true;
}

// Call this before a range is sent or received again, so that its bytes are not counted twice.
// With 1000 bytes done, 300 of them from offset 4096, a new attempt at 4096 brings the total back
// to 700.
void ClientCallbackHandler::beginPayloadAttempt(PayloadSide side, uint64_t rangeOffset) {
    ScopedLock lock(_lock);
    if (!countsSide(side)) return;
    auto it = _attemptBytes.find(rangeOffset);
    // A first attempt has no entry yet, so there is nothing to take back.
    if (it == _attemptBytes.end()) return;
    // Only what was actually counted can be taken back (nothing is counted without a progress slot).
    _bytesDone -= std::min(_bytesDone, it->second);
    _attemptBytes.erase(it);
}

void ClientCallbackHandler::reportPayloadBytes(PayloadSide side, uint64_t rangeOffset, uint64_t delta) {
    if (delta == 0) return;
    {
        ScopedLock lock(_lock);
        if (!countsSide(side)) return;
        // Keyed by the start of the range, so rangeOffset must stay the same for all reports of
        // one attempt and match the one given to beginPayloadAttempt.
        _attemptBytes[rangeOffset] += delta;
    }
    // Called after the lock is released, because invokeProgressCallback takes it again.
    invokeProgressCallback(delta);
}

HeaderList ClientCallbackHandler::invokeAddParametersCallback() {
    addParametersCallback cb = _callbacks->addParametersCallback.load();
    if (claimOnce(_parametersState, cb != nullptr)) {
        HeaderList collected;
        try {
            std::vector<orvi_header> records(kParameterCapacity);
            std::memset(records.data(), 0, records.size() * sizeof(orvi_header));
            unsigned count = 0;
            const EngineCallbackScope inCallback(_engine);
            cb(_engine, records.data(), kParameterCapacity, &count, _userData);
            appendRecords(records, count, collected);
        } catch (...) {
            ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeAddParametersCallback",
                     "addParametersCallback returned with unknown exception for instance %p context %p", _engine,
                     _userData);
        }
        ScopedLock lock(_lock);
        _parameters.swap(collected);
        finishOnce(_parametersState);
    }
    ScopedLock lock(_lock);
    return _parameters;
}

HeaderList ClientCallbackHandler::invokeRequestHeadersCallback() {
    requestHeaderCallback cb = _callbacks->requestHeaderCallback.load();
    if (claimOnce(_requestHeadersState, cb != nullptr)) {
        HeaderList collected;
        try {
            std::vector<orvi_header> records(kHeaderCapacity);
            std::memset(records.data(), 0, records.size() * sizeof(orvi_header));
            unsigned count = 0;
            const EngineCallbackScope inCallback(_engine);
            cb(_engine, records.data(), kHeaderCapacity, &count, _userData);
            appendRecords(records, count, collected);
        } catch (...) {
            ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeRequestHeadersCallback",
                     "requestHeaderCallback returned with unknown exception for instance %p context %p", _engine,
                     _userData);
        }
        ScopedLock lock(_lock);
        _requestHeaders.swap(collected);
        finishOnce(_requestHeadersState);
    }
    ScopedLock lock(_lock);
    return _requestHeaders;
}

unsigned ClientCallbackHandler::invokeSetTimeoutCallback() {
    setTimeoutCallback cb = _callbacks->setTimeoutCallback.load();
    // Without a callback the engine's default applies: 0 would leave the request no time-out at all.
    if (cb == nullptr) return _engine != nullptr ? engineFromHandle(_engine)->getDefaultTimeout() : 0;
    if (claimOnce(_timeoutState, cb != nullptr)) {
        bool answered = false;
        unsigned seconds = 0;
        try {
            const EngineCallbackScope inCallback(_engine);
            cb(_engine, &seconds, _userData);
            if (seconds == 0) seconds = engineFromHandle(_engine)->getDefaultTimeout();
            answered = true;
        } catch (...) {
            ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeSetTimeoutCallback",
                     "setTimeoutCallback returned with unknown error for instance %p context %p", _engine, _userData);
        }
        ScopedLock lock(_lock);
        if (answered) _timeoutSeconds = seconds;
        finishOnce(_timeoutState);
    }
    ScopedLock lock(_lock);
    return _timeoutSeconds;
}

int ClientCallbackHandler::invokeSetServerTypeCallback() {
    setServerTypeCallback cb = _callbacks->setServerTypeCallback.load();
    if (claimOnce(_serverTypeState, cb != nullptr)) {
        bool answered = false;
        int serverType = 0;
        try {
            const EngineCallbackScope inCallback(_engine);
            cb(_engine, &serverType, _userData);
            answered = true;
        } catch (...) {
            ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeSetServerTypeCallback",
                     "setServerTypeCallback returned with unknown error for instance %p context %p", _engine,
                     _userData);
        }
        if (answered && static_cast<unsigned>(serverType) > static_cast<unsigned>(ORVI_SERVER_TYPE_SYNC_SERVICE)) {
            ORVI_LOG(ORVI_LOG_WARN, "ClientCallbackHandler::invokeSetServerTypeCallback",
                     "setServerTypeCallback called for instance %p context %p. ServerType %d invalid. ServerType set "
                     "to default value ORVI_SERVER_TYPE_DEFAULT",
                     _engine, _userData, serverType);
            serverType = ORVI_SERVER_TYPE_DEFAULT;
        }
        ScopedLock lock(_lock);
        if (answered) _serverType = serverType;
        finishOnce(_serverTypeState);
    }
    ScopedLock lock(_lock);
    return _serverType;
}

bool ClientCallbackHandler::invokeShouldValidateCertificateChain(const std::string &url) {
    sslCertificatePolicyCallback cb = _callbacks->sslCertificatePolicyCallback.load();
    if (claimOnce(_certificatePolicyState, cb != nullptr)) {
        bool validate = true;
        try {
            int validateChain = 1;
            const EngineCallbackScope inCallback(_engine);
            cb(_engine, url.c_str(), &validateChain, _userData);
            validate = validateChain != 0;
        } catch (...) {
            validate = true;
            ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeShouldValidateCertificateChain",
                     "sslCertificatePolicyCallback returned with unknown exceptionfor instance %p context %p", _engine,
                     _userData);
        }
        ScopedLock lock(_lock);
        _validateCertificateChain = validate;
        finishOnce(_certificatePolicyState);
    }
    ScopedLock lock(_lock);
    return _validateCertificateChain;
}

void ClientCallbackHandler::invokeResponseBodyCallback(uint64_t offset, const void *data, uint64_t size) {
    responseBodyCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished()) cb = _callbacks->responseBodyCallback.load();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, offset, data, size, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeResponseBodyCallback",
                 "responseBodyCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokeStatusLineCallback(const char *httpVersion, int statusCode,
                                                     const char *reasonPhrase) {
    statusLineCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (_statusLineDelivered) return;
        _statusLineDelivered = true;
        cb = _callbacks->statusLineCallback.load();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, httpVersion, statusCode, reasonPhrase, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeStatusLineCallback",
                 "statusLineCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokeChunkHeadersCallback(int chunkType, const char *url, unsigned chunkNumber,
                                                       HeaderList &out) {
    addChunkHeaderCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished()) cb = _callbacks->addChunkHeaderCallback.load();
    }
    if (cb == nullptr) return;
    try {
        std::vector<orvi_header> records(kHeaderCapacity);
        std::memset(records.data(), 0, records.size() * sizeof(orvi_header));
        unsigned count = 0;
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, chunkType, url, chunkNumber, records.data(), kHeaderCapacity, &count, _userData);
        appendRecords(records, count, out);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeChunkHeadersCallback",
                 "addChunkHeaderCallback returned with unknown exception for instance %p context %p", _engine,
                 _userData);
    }
}

bool ClientCallbackHandler::invokeChunkErrorRetryCallback(int chunkType, unsigned chunkNumber, OrviErrorPtr error,
                                                          const std::string &errorText, int httpStatus) {
    if (!error) return false;
    chunkErrorRetryCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished()) cb = _callbacks->chunkErrorRetryCallback.load();
    }
    if (cb == nullptr) return false;
    try {
        const EngineCallbackScope inCallback(_engine);
        return cb(_engine, chunkType, chunkNumber, error->code, httpStatus, errorText.c_str(), _userData) != 0;
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeChunkErrorRetryCallback",
                 "chunkErrorRetryCallbackCallback returned with unknown exception for instance %p context %p chunk %d "
                 "error %d",
                 _engine, _userData, static_cast<int>(chunkNumber), static_cast<int>(error->code));
        return false;
    }
}

void ClientCallbackHandler::invokeRequestBodyContentLengthCallback(uint64_t *contentLength) {
    requestBodyContentLengthCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished()) cb = _callbacks->requestBodyContentLengthCallback.load();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, contentLength, _userData);
    } catch (...) {
        if (contentLength != nullptr) *contentLength = 0;
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeRequestBodyContentLengthCallback",
                 "requestBodyContentLengthCallback returned with unknown exception for instance %p context %p", _engine,
                 _userData);
    }
}

void ClientCallbackHandler::invokeRequestBodyCallback(uint64_t offset, void *buffer, uint64_t *bytesProvided,
                                                      uint64_t bufferSize) {
    requestBodyCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished()) cb = _callbacks->requestBodyCallback.load();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, offset, buffer, bytesProvided, bufferSize, _userData);
    } catch (...) {
        if (bytesProvided != nullptr) *bytesProvided = 0;
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeRequestBodyCallback",
                 "requestBodyCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokeProgressCallback(uint64_t delta) {
    progressCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished() && _callbacks != nullptr) cb = _callbacks->progressCallback.load();
    }
    if (cb == nullptr || _engine == nullptr) return;
    const orvi_config *config = engineFromHandle(_engine)->getConfig();
    const uint32_t interval = config != nullptr ? config->progressIntervalMs : 0;
    if (interval == 0) return;
    uint64_t bytesDone;
    uint64_t bytesTotal;
    {
        ScopedLock lock(_lock);
        _bytesDone += delta;
        bytesDone = _bytesDone;
        bytesTotal = _totalBytes;
        uint64_t now = nowMillis();
        if (_progressClosed || now < _nextProgressTimeMs) return;
        _nextProgressTimeMs = now + interval;
        _progressReported = true;
        _reportedDone = bytesDone;
        _reportedTotal = bytesTotal;
    }
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, bytesDone, bytesTotal, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeProgressCallback",
                 "progressCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::countBytesAlreadyDone(uint64_t bytes) {
    ScopedLock lock(_lock);
    _bytesDone += bytes;
}

void ClientCallbackHandler::uncountBytesAlreadyDone(uint64_t bytes) {
    ScopedLock lock(_lock);
    _bytesDone -= std::min(_bytesDone, bytes);
}

void ClientCallbackHandler::reportFinalProgress() {
    progressCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished() && _callbacks != nullptr) cb = _callbacks->progressCallback.load();
    }
    if (cb == nullptr || _engine == nullptr) return;
    const orvi_config *config = engineFromHandle(_engine)->getConfig();
    if (config == nullptr || config->progressIntervalMs == 0) return;
    uint64_t done;
    uint64_t total;
    {
        ScopedLock lock(_lock);
        if (_progressClosed) return;
        _progressClosed = true;
        // A completed transfer has moved its whole total; without a known total, what it moved is the total.
        total = _totalBytes != 0 ? _totalBytes : _bytesDone;
        done = total;
        if (done == 0 && !_progressReported) return;  // nothing moved, nothing was reported
        if (_progressReported && _reportedDone == done && _reportedTotal == total) return;
        _bytesDone = done;
    }
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, done, total, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeProgressCallback",
                 "progressCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokePausedCallback() {
    pausedCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished()) cb = _callbacks->pausedCallback.load();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokePausedCallback",
                 "PausedCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokeErrorCallback(OrviErrorPtr error) {
    if (!error) error = createOrviError(ORVI_UNKNOWN_ERROR, std::string());
    errorCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!_finished) {
            _finished = true;
            cb = _callbacks->errorCallback.load();
            _answered.notifyAll();
        }
    }
    if (orviLogEnabled(ORVI_LOG_WARN)) {
        std::string description = describeError(*error);
        orviLog("ClientCallbackHandler::invokeErrorCallback", __FILE__, __LINE__, ORVI_LOG_WARN,
                "Request Failed. ErrorCode: %d errorMessage: %s", static_cast<int>(error->code), description.c_str());
    }
    if (cb == nullptr) return;
    try {
        std::string description = describeError(*error);
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, static_cast<int>(error->code), description.c_str(), _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeErrorCallback",
                 "errorCallback returned with unknown exception.");
    }
}

void ClientCallbackHandler::invokeMonitorCallback(int recordType, const void *record, uint64_t recordSize) {
    monitorCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (!isCancelledOrFinished()) cb = _callbacks->monitorCallback.load();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, recordType, record, recordSize, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeMonitorCallback",
                 "monitorCallback returned with unknown error for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokeCompletionCallback() {
    reportFinalProgress();
    completionCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (_finished) return;
        _finished = true;
        cb = _callbacks->completionCallback.load();
        _answered.notifyAll();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeCompletionCallback",
                 "completionCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokeCancellationCallback() {
    cancellationCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (_finished) return;
        _finished = true;
        if (!_cancelledDueToError) cb = _callbacks->cancellationCallback.load();
        _answered.notifyAll();
    }
    if (cb == nullptr) return;
    try {
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeCancellationCallback",
                 "cancellationCallback returned with unknown exception for instance %p context %p", _engine, _userData);
    }
}

void ClientCallbackHandler::invokeResponseHeaderCallback(const HeaderList &headers, bool failed) {
    responseHeaderCallback cb = nullptr;
    {
        ScopedLock lock(_lock);
        if (isCancelledOrFinished()) return;
        if (failed ? _lastResponseHeadersFailed : _responseHeadersDelivered) return;
        _responseHeadersDelivered = true;
        _lastResponseHeadersFailed = failed;
        cb = _callbacks->responseHeaderCallback.load();
    }
    if (cb == nullptr) return;
    try {
        std::vector<orvi_header_pair> pairs;
        pairs.reserve(headers.size());
        for (const HeaderPair &h : headers) pairs.push_back(orvi_header_pair{h.first.c_str(), h.second.c_str()});
        const EngineCallbackScope inCallback(_engine);
        cb(_engine, pairs.empty() ? nullptr : pairs.data(), static_cast<unsigned>(pairs.size()), _userData);
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "ClientCallbackHandler::invokeResponseHeaderCallback",
                 "responseHeaderCallback returned with unknown exception for instance %p context %p", _engine,
                 _userData);
    }
}

// The answer can change from true to false when a plain cancel follows one caused by an error; see
// requestCancel.
bool ClientCallbackHandler::wasCancelledDueToError() {
    ScopedLock lock(_lock);
    return _cancelledDueToError;
}
