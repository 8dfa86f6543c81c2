// The transfer behind a single request (orviSendRequest): one HTTP request with the host's verb and
// URL, body from the host's request-body callbacks for PUT/POST/PATCH, response body to the host.
// Built by createSendRequestTransfer, kept in the scheduler's serial queue. getNextWork/onFinish
// run on worker threads under the scheduler's work lock and this transfer's _transferLock;
// isCancellable runs under the flag lock (host thread) and reads the state without _transferLock.
//
// States: initial -> requesting (request handed out) -> finished (work back); initial or
// requesting -> failed (error, cancel, unexpected state) -> finished. Exactly one of completion,
// error and cancellation is made, from onFinish, with _transferLock held.
#pragma once

#include <atomic>
#include <string>

#include "Transfer.h"

class SerialTransfer : public Transfer {
public:
    enum State { initial = 0, requesting = 1, failed = 2, finished = 3 };

    SerialTransfer(OrviEngine *engine, SharedConnection *connection, int verb, const std::string &url,
                   int chunkingMode, int priority, bool gzipWanted, const ClientCallbackHandlerPtr &handler);
    ~SerialTransfer() override;

    Work *getNextWork() override;
    bool onFinish(Work *work) override;
    bool isFinished() override;
    // Lock-free.
    unsigned getAvailableWorkCount() override;
    bool isSerial() override { return true; }
    bool isChunkingEnabled() override { return false; }
    int getChunkType() override { return ORVI_CHUNK_TYPE_WHOLE_BODY; }
    // initial: yes; requesting: GET/HEAD/OPTIONS yes, other verbs only before the response status.
    bool isCancellable() override;
    // Content-Length sets the transfer's length.
    void processResponseHeader(Work *request, const HeaderPair &header) override;

    // The one request; for PUT/POST/PATCH the host's body length becomes the progress total.
    virtual Work *createRequest();

    State getState() const { return static_cast<State>(_state.load()); }
    int getVerb() const { return _verb; }

private:
    void setState(State state);

    std::atomic<int> _state{initial};  // written under _transferLock
    const int _verb;
};
