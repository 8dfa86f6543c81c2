// The per-transfer dispatcher of the host's callbacks and the only caller of them. Shared by
// reference-counted pointer between a transfer and its requests; called from worker threads,
// WinHTTP callback threads and whichever thread cancels. Every host callback is made with no orvi
// lock held and inside a catch-all: nothing the host throws gets past an invoker.
//
// Rules:
// - Gated invokers (response body, request body and its length, chunk headers, chunk retry,
//   progress, paused, monitor, response headers) call nothing once the transfer is cancelled or
//   finished.
// - Once-only invokers (request headers, parameters, certificate policy, time-out, server type)
//   ask the host at most once per transfer; a thread that needs the answer while another is asking
//   waits for it; a cancel or finish wakes such waiters, which then get the answer as it stands.
//   Answers are published under _lock and handed out as copies.
// - Completion, error and cancellation are mutually exclusive: the first one decides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "HeaderList.h"
#include "Mutex.h"
#include "OrviError.h"
#include "orvi.h"

struct orvi_callbacks;

class ClientCallbackHandler {
public:
    ClientCallbackHandler(orvi_handle engine, orvi_callbacks *callbacks, void *userData);
    virtual ~ClientCallbackHandler();
    ClientCallbackHandler(const ClientCallbackHandler &) = delete;
    ClientCallbackHandler &operator=(const ClientCallbackHandler &) = delete;

    // Records a cancel; true when accepted. A plain cancel after an error-caused one is accepted
    // and turns it into a plain cancel; nothing else is accepted twice.
    virtual bool requestCancel(bool dueToError);
    virtual void setTotalBytes(uint64_t total);

    // Once-only answers.
    virtual HeaderList invokeAddParametersCallback();
    // The engine's default time-out when no callback is registered or the host answers 0.
    virtual unsigned invokeSetTimeoutCallback();
    virtual HeaderList invokeRequestHeadersCallback();
    // An orvi_server_type; an invalid answer gives 0.
    virtual int invokeSetServerTypeCallback();
    virtual bool invokeShouldValidateCertificateChain(const std::string &url);

    virtual void invokeResponseBodyCallback(uint64_t offset, const void *data, uint64_t size);
    // Once per handler, made even after a cancel.
    virtual void invokeStatusLineCallback(const char *httpVersion, int statusCode, const char *reasonPhrase);
    // Appends the host's pairs to out; asked again for every request.
    virtual void invokeChunkHeadersCallback(int chunkType, const char *url, unsigned chunkNumber, HeaderList &out);
    // True when the host asks for the failed chunk to be retried.
    virtual bool invokeChunkErrorRetryCallback(int chunkType, unsigned chunkNumber, OrviErrorPtr error,
                                               const std::string &errorText, int httpStatus);
    virtual void invokeRequestBodyContentLengthCallback(uint64_t *contentLength);
    virtual void invokeRequestBodyCallback(uint64_t offset, void *buffer, uint64_t *bytesProvided,
                                           uint64_t bufferSize);
    // Counts delta and reports progress at most once per configured interval.
    virtual void invokeProgressCallback(uint64_t delta);
    // Counts bytes the transfer already holds (a resumed download's partial file) without a report:
    // the next report includes them.
    void countBytesAlreadyDone(uint64_t bytes);
    // Takes back what countBytesAlreadyDone counted (the transfer started over).
    void uncountBytesAlreadyDone(uint64_t bytes);

    // Progress counts the transfer's own payload once. Sources report request-body bytes as they
    // are read; requests report response-body bytes as they arrive (before any decoding), each
    // keyed by the offset at which its range starts (0 for a whole body). An upload counts
    // request-body bytes only; otherwise both count (a download's request has no body). A new
    // attempt at a range takes back what the range's earlier attempt counted, so a retried chunk
    // or a resent body never counts twice.
    enum class PayloadSide { requestBody, responseBody };
    void setProgressFromRequestBodyOnly();
    void beginPayloadAttempt(PayloadSide side, uint64_t rangeOffset);
    // Counts the bytes against the range's current attempt, then invokeProgressCallback(delta).
    void reportPayloadBytes(PayloadSide side, uint64_t rangeOffset, uint64_t delta);
    virtual void invokePausedCallback();
    virtual void invokeErrorCallback(OrviErrorPtr error);
    virtual void invokeMonitorCallback(int recordType, const void *record, uint64_t recordSize);
    // Made after a last progress report with done equal to the total, unless the last report was that.
    virtual void invokeCompletionCallback();
    virtual void invokeCancellationCallback();
    // failed: the request delivering these headers already recorded an error for this attempt.
    virtual void invokeResponseHeaderCallback(const HeaderList &headers, bool failed);
    virtual bool wasCancelledDueToError();

protected:
    // Clock of the progress throttle; tests replace it.
    virtual uint64_t nowMillis();

private:
    enum class OnceState { notAsked, asking, answered };

    // Claims a once-only callback under _lock (waiting while another thread asks); true when
    // the caller must now ask the host and then call finishOnce.
    bool claimOnce(OnceState &state, bool slotSet);
    void finishOnce(OnceState &state);
    bool isCancelledOrFinished() const;  // _lock held
    bool countsSide(PayloadSide side) const;  // _lock held
    // The closing report of a completed transfer; no report follows it.
    void reportFinalProgress();

    orvi_handle const _engine;          // not owned
    orvi_callbacks *const _callbacks;   // not owned; slots are atomic
    void *const _userData;

    // _lock guards every field below. It is a leaf: no other lock is taken while it is held,
    // and it is never held during a host callback or while logging.
    mutable Mutex _lock;
    ConditionVariable _answered;  // woken (all) when a once-only answer is stored, and on cancel/finish
    bool _cancelled = false;
    bool _cancelledDueToError = false;
    bool _finished = false;
    bool _responseHeadersDelivered = false;
    bool _lastResponseHeadersFailed = false;
    bool _statusLineDelivered = false;
    OnceState _requestHeadersState = OnceState::notAsked;
    OnceState _parametersState = OnceState::notAsked;
    OnceState _certificatePolicyState = OnceState::notAsked;
    OnceState _serverTypeState = OnceState::notAsked;
    OnceState _timeoutState = OnceState::notAsked;
    uint64_t _bytesDone = 0;
    uint64_t _totalBytes = 0;
    uint64_t _nextProgressTimeMs = 0;
    bool _progressReported = false;  // a report was made; it carried the two values below
    uint64_t _reportedDone = 0;
    uint64_t _reportedTotal = 0;
    bool _progressClosed = false;  // the final report is made or being made
    bool _requestBodyOnly = false;
    std::map<uint64_t, uint64_t> _attemptBytes;  // range offset -> bytes its current attempt counted
    HeaderList _requestHeaders;  // published when _requestHeadersState becomes answered
    HeaderList _parameters;      // published when _parametersState becomes answered
    int _serverType = 0;
    unsigned _timeoutSeconds = 0;
    bool _validateCertificateChain = true;
};

typedef std::shared_ptr<ClientCallbackHandler> ClientCallbackHandlerPtr;

// Marks the calling thread as making one of engine's host callbacks for its lifetime (nests).
class EngineCallbackScope {
public:
    explicit EngineCallbackScope(orvi_handle engine);
    ~EngineCallbackScope();
    EngineCallbackScope(const EngineCallbackScope &) = delete;
    EngineCallbackScope &operator=(const EngineCallbackScope &) = delete;

private:
    orvi_handle _previous;
};

// True on a thread that is inside one of engine's host callbacks (orviDestroy refuses there).
bool isInEngineCallback(orvi_handle engine);
