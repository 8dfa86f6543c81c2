// The chunked state machine shared by downloads and uploads.
#include "ChunkedTransfer.h"

#include <algorithm>
#include <exception>

#include "OrviEngine.h"
#include "OrviLog.h"
#include "Request.h"

ChunkedTransfer::ChunkedTransfer(OrviEngine *engine, SharedConnection *connection, const std::string &url,
                                 int chunkingMode, int priority, const ClientCallbackHandlerPtr &handler)
    : Transfer(engine, connection, url, chunkingMode, priority, handler) {}

ChunkedTransfer::~ChunkedTransfer() = default;

// The caller must hold _transferLock, but the state is also read without it, for example by
// onChunkFailed, so it is swapped in one atomic step. Setting the state it already has changes
// nothing and logs nothing.
void ChunkedTransfer::setState(ChunkedTransferState state, int line) {
    ORVI_ASSERT_HELD(_transferLock);
    const int old = _state.exchange(state);
    if (old != state)
        ORVI_LOG(ORVI_LOG_DEBUG, "ChunkedTransfer::setState", "Transfer %u state %d -> %d (line %d)", getToken(), old,
                 static_cast<int>(state), line);
}

// Only marks the transfer as failed and makes no callback. The host hears of the error from
// finishTransfer, once the last active work is back.
void ChunkedTransfer::failWith(const std::string &text) {
    setError(createOrviError(ORVI_OPERATION_ERROR, text));
    setState(failed, __LINE__);
}

// ---- scheduler side ----

Work *ChunkedTransfer::getNextWork() {
    ScopedLock lock(_transferLock);
    Work *work = nullptr;
    try {
        // A cancelled transfer gets no new work, but it still needs the placeholder below: that
        // work's return to onFinish is what leads to the cancellation callback.
        if (!isCancelled() && getAvailableWorkCount() != 0) work = createWork();
    } catch (const std::exception &e) {
        failWith(std::string("getNextWork - Unexpected exception caught: ") + e.what());
        work = nullptr;
    } catch (...) {
        failWith("getNextWork: Unexpected Exception Thrown");
        work = nullptr;
    }
    if (!work) {
        // Works that are out carry the transfer on when they come back; otherwise a placeholder
        // fetches the step that ends or continues it.
        if (getActiveWorkCount() != 0 || isFinished()) return nullptr;
        work = new NullWork();
    }
    // Counted while _transferLock is still held. onFinish takes the same lock, so it cannot see
    // the count without a work that has already been handed out.
    addActiveWork(work);
    return work;
}

// Takes a work that came back, moves the state on and then stops counting the work. The result is
// true when the transfer is finished, or when it is paused and its last active work has returned.
// The work stays in the count while the state changes, which is why the methods called from here
// test for a count of 1 and not 0.
bool ChunkedTransfer::onFinish(Work *work) {
    ScopedLock lock(_transferLock);
    try {
        const int status = work ? work->getHttpStatus() : 0;
        if (hasError() || isCancelled()) {
            // Whatever step was under way, an error or a cancellation turns it into failed.
            // changeStateOnFinish then completes the transfer only when this is the last work out;
            // until then each returning work passes through here again.
            setState(failed, __LINE__);
            changeStateOnFinish(work);
        } else if (isPaused()) {
            // Returns directly because onFailedWorkWhilePaused removes the work from the count
            // itself; going on to the removal below would take it out twice.
            if (!work || work->getErrorCode() != 0 || status < 200 || status > 299) return onFailedWorkWhilePaused(work);
            setIntermediateStatus(status);
            changeStateOnFinish(work);
        } else if (work && (work->getErrorCode() != 0 || status < 200 || status > 299) && requeueFailedWork(work)) {
            // A failed work whose retry the host granted, back after the transfer was resumed:
            // requested again, never counted as done.
        } else {
            setIntermediateStatus(status);
            changeStateOnFinish(work);
        }
    } catch (const std::exception &e) {
        failWith(std::string("onFinish - Unexpected exception caught: ") + e.what());
        // With other works still out, finishTransfer returns the current state, so the transfer
        // stays failed. With this one alone it makes the final callback and returns finished.
        setState(finishTransfer(), __LINE__);
    } catch (...) {
        failWith("onFinish: Unexpected Exception Thrown");
        setState(finishTransfer(), __LINE__);
    }
    removeActiveWork(work);
    if (getState() != finished && isPaused() && getActiveWorkCount() == 0) {
        // The state is settled before the host hears of the pause: its callback may resume.
        setState(getResumeState(), __LINE__);
        // A pause made only to request a chunk again is not reported to the host as a pause.
        if (!isRequeueRequested())
            if (ClientCallbackHandlerPtr handler = getCallbackHandler()) handler->invokePausedCallback();
        return true;
    }
    return isFinished();
}

bool ChunkedTransfer::isFinished() {
    const bool done = getState() == finished;
    if (done && getActiveWorkCount() != 0)
        ORVI_LOG(ORVI_LOG_CRITICAL, "ChunkedTransfer::isFinished",
                 "ChunkedTransfer in finished state with non zero active work count: %d",
                 static_cast<int>(getActiveWorkCount()));
    return done;
}

// How many works getNextWork could hand out now. When no step offers any, the answer is still 1 if
// nothing is active and the transfer is not finished, so that a failed or cancelled transfer is
// fetched once more and can end.
unsigned ChunkedTransfer::getAvailableWorkCount() {
    const ChunkedTransferState state = getState();
    if (!isPaused()) {
        switch (state) {
            case init_pending:
            case first_chunk_pending:
            case last_chunk_pending:
            case finalise_pending:
            case single_request_pending:
                return 1;
            case transferring_chunks: {
                unsigned count = getPendingRangeCount();
                MimeSourceFactory *adapter = getMimeSourceFactory();
                // Holds the last range back while others are out. With three ranges pending this
                // gives 2; with one pending it gives 0, and the code below then offers 1 only
                // after every active work has returned.
                if (count > 0 && adapter && adapter->sendsLastChunkAlone()) --count;
                if (count > 0) return count;
                break;
            }
            default:
                break;
        }
    }
    if (getActiveWorkCount() != 0) return 0;
    return state == finished ? 0 : 1;
}

// Moves the state machine one step after a work has returned. The work is still counted as active
// here, so a count of 1 means that it is the last one.
void ChunkedTransfer::changeStateOnFinish(Work *work) {
    ORVI_ASSERT_HELD(_transferLock);
    const ChunkedTransferState state = getState();
    switch (state) {
        case transferring_init:
            setState(transferInitFinished(work), __LINE__);
            break;
        case transferring_first_chunk:
            setState(firstChunkFinished(), __LINE__);
            break;
        case transferring_chunks:
            if (!hasPendingRangesUnlocked()) {
                ORVI_LOG(ORVI_LOG_WARN, "ChunkedTransfer::changeStateOnFinish",
                         "Transfer in transferring_chunks state with no available ranges");
                // Moves to draining_chunks first, so that chunkFinished runs in the state that
                // matches an empty range list.
                setState(draining_chunks, __LINE__);
            }
            setState(chunkFinished(work), __LINE__);
            break;
        case draining_chunks:
            setState(chunkFinished(work), __LINE__);
            break;
        case transferring_last_chunk:
            setState(lastChunkFinished(), __LINE__);
            break;
        case transferring_finalise:
            finaliseFinished(work);
            // Each finalising work is passed to finaliseFinished, but only the last one out
            // completes the transfer.
            if (getActiveWorkCount() <= 1) setState(completeTransfer(), __LINE__);
            break;
        case transferring_single_request:
        case failed:
        case finished:
            // The finishing work is still counted.
            if (getActiveWorkCount() <= 1) setState(completeTransfer(), __LINE__);
            break;
        default:
            ORVI_LOG(ORVI_LOG_ERROR, "ChunkedTransfer::changeStateOnFinish", "Unexpected state on finishing upload: %d",
                     static_cast<int>(state));
            failWith("Unexpected state on finishing upload: " + std::to_string(static_cast<int>(state)));
            setState(finishTransfer(), __LINE__);
            break;
    }
}

// Makes the completion callback, or leaves the error or cancellation callback to finishTransfer,
// and returns finished in either case. Callers must therefore make sure that no other work is out.
// finishTransfer is virtual, so a ChunkedDownload runs its own override here.
ChunkedTransfer::ChunkedTransferState ChunkedTransfer::completeTransfer() {
    ORVI_ASSERT_HELD(_transferLock);
    if (!hasError() && !isCancelled()) {
        if (ClientCallbackHandlerPtr handler = getCallbackHandler()) handler->invokeCompletionCallback();
    } else {
        finishTransfer();
    }
    return finished;
}

ChunkedTransfer::ChunkedTransferState ChunkedTransfer::finishTransfer() {
    ORVI_ASSERT_HELD(_transferLock);
    // The returning work is still counted, so more than 1 means that others are out. The state is
    // left as it is and the callback waits for the last of them, which keeps the host from hearing
    // of the end while requests still run.
    if (getActiveWorkCount() > 1) return getState();
    ClientCallbackHandlerPtr handler = getCallbackHandler();
    // A cancellation by itself is reported as one, even when an error is stored too. If the
    // cancellation was caused by an error, the host gets that error instead.
    if (isCancelled() && !wasCancelledDueToError()) {
        if (handler) handler->invokeCancellationCallback();
        return finished;
    }
    if (OrviErrorPtr error = getError()) {
        if (handler) handler->invokeErrorCallback(error);
        return finished;
    }
    return completeTransfer();
}

// Puts a failed work back so that it is requested again. False means that it was not put back, and
// onFinish then handles the work as an ordinary finished one.
bool ChunkedTransfer::requeueFailedWork(Work *work) {
    ORVI_ASSERT_HELD(_transferLock);
    // Only a chunked transfer offers a failure to the host; a failure it did not retry is an error.
    if (!isChunkingEnabled()) return false;
    Request *request = dynamic_cast<Request *>(work);
    if (request == nullptr) return false;
    const ChunkedTransferState state = getState();
    if (state == transferring_init) {
        setState(init_pending, __LINE__);
        return true;
    }
    // Relies on the order of the enum: the states from first_chunk_pending to
    // transferring_last_chunk are those whose requests carry a chunk range. A new state placed
    // between them would be requeued as well.
    if (state < first_chunk_pending || state > transferring_last_chunk) return false;
    const OrviNumberedRange range = request->getRange();
    insertRange(range);
    // Lets the derived class forget what it noted about this range before it is transferred again,
    // so that bytes of the failed attempt are not counted with those of the next.
    discardRangeData(range);
    setState(getResumeState(), __LINE__);
    return true;
}

// Handles a work that failed while the transfer was paused. The failure is not reported: a chunk's
// range goes back into the list, and an initial request is repeated because getResumeState leads
// back to init_pending.
bool ChunkedTransfer::onFailedWorkWhilePaused(Work *work) {
    ORVI_ASSERT_HELD(_transferLock);
    const ChunkedTransferState state = getState();
    if (Request *request = dynamic_cast<Request *>(work)) {
        if (state >= first_chunk_pending && state <= transferring_last_chunk) {
            const OrviNumberedRange range = request->getRange();
            insertRange(range);
            discardRangeData(range);
        }
    }
    removeActiveWork(work);
    // While other works are out the state stays as it is, since their results must still be
    // handled in the step they belong to. Only the last one back settles the state and announces
    // the pause.
    if (getActiveWorkCount() != 0) return false;
    setState(getResumeState(), __LINE__);
    if (!isRequeueRequested())
        if (ClientCallbackHandlerPtr handler = getCallbackHandler()) handler->invokePausedCallback();
    return true;
}

// Maps a step whose work was in flight to the pending state that creates this work again.
// draining_chunks goes back to transferring_chunks because a failed chunk may have put its range
// back into the list. The states failed and finished have nothing to resume and end in the default
// case, which stores an error.
ChunkedTransfer::ChunkedTransferState ChunkedTransfer::getResumeState() {
    ORVI_ASSERT_HELD(_transferLock);
    const ChunkedTransferState state = getState();
    switch (state) {
        case transferring_init:
            return init_pending;
        case transferring_first_chunk:
            return first_chunk_pending;
        case transferring_chunks:
        case draining_chunks:
            return transferring_chunks;
        case transferring_last_chunk:
            return last_chunk_pending;
        case transferring_finalise:
            return finalise_pending;
        case transferring_single_request:
            return single_request_pending;
        // A step that had already moved on to its next work when the pause took effect (the last
        // chunk of an upload came back, a download restarts its initial request) resumes there.
        case init_pending:
        case first_chunk_pending:
        case last_chunk_pending:
        case finalise_pending:
        case single_request_pending:
            return state;
        default:
            setError(createOrviError(ORVI_OPERATION_ERROR,
                                     "Unexpected resume state for upload: " + std::to_string(static_cast<int>(state))));
            return failed;
    }
}

// Does not change the transfer's state itself; it hands failed back through the reference for the
// caller to apply. The placeholder it returns brings the transfer to onFinish, where the stored
// error ends it.
Work *ChunkedTransfer::createWorkForBadState(ChunkedTransferState &state) {
    const int value = static_cast<int>(getState());
    ORVI_LOG(ORVI_LOG_ERROR, "ChunkedTransfer::createWorkForBadState", "WChunkedTransfer::getNextWork Unexpected State: %d",
             value);
    setError(createOrviError(ORVI_OPERATION_ERROR, "WChunkedTransfer::getNextWork Unexpected State: " + std::to_string(value)));
    state = failed;
    return new NullWork();
}

// Does nothing by default; a derived class that keeps notes on the bytes of a range overrides it.
void ChunkedTransfer::discardRangeData(const OrviNumberedRange &) {}

void ChunkedTransfer::finaliseFinished(Work *) {}

// ---- Transfer ----

void ChunkedTransfer::getChunkHeaders(const std::string &url, unsigned chunkNumber, HeaderList &headers) {
    ClientCallbackHandlerPtr handler = getCallbackHandler();
    if (!handler) return;
    HeaderList answer;
    handler->invokeChunkHeadersCallback(getChunkType(), url.c_str(), chunkNumber, answer);
    // The host's headers reach the request only through this filter. Without a handler the list is
    // left as it was.
    filterRequestHeaders(answer, headers);
}

int ChunkedTransfer::getChunkType() { return ORVI_CHUNK_TYPE_CHUNK; }

// Asks the host whether a failed chunk should be tried again. True means that the engine has
// paused the transfer, so the failed work is put back when it reaches onFinish. The host is not
// asked when the transfer is cancelled, does not use chunking or is in a state outside the list
// below, such as a single request.
bool ChunkedTransfer::onChunkFailed(unsigned chunkNumber, const OrviErrorPtr &error,
                                    const OrviHTTPErrorPtr &httpError) {
    if (isCancelled() || !isChunkingEnabled()) return false;
    // The state is an atomic and is read without _transferLock, which a worker may hold for a long
    // time (host callbacks) while this WinHTTP callback thread waits.
    switch (getState()) {
        case transferring_init:
        case first_chunk_pending:
        case transferring_first_chunk:
        case transferring_chunks:
        case draining_chunks:
        case last_chunk_pending:
        case transferring_last_chunk:
        case transferring_finalise:
            break;
        default:
            return false;
    }
    const int chunkType = getChunkType();
    ClientCallbackHandlerPtr handler = getCallbackHandler();
    if (!handler) return false;
    const bool retry = handler->invokeChunkErrorRetryCallback(chunkType, chunkNumber, error,
                                                              httpError ? httpError->detail : std::string(),
                                                              httpError ? httpError->status : 0);
    if (!retry) return false;
    OrviEngine *engine = getEngine();
    // Only a pause that took hold brings the chunk back; otherwise the failure stands.
    if (!engine || engine->pause(getToken(), true) != ORVI_SUCCESS) return false;
    return true;
}

// Also moves the next chunk offset back to the start of the range. If this happens after
// getFirstChunkRange, createChunkRanges(true) finds the offset at the start and cuts no ranges.
void ChunkedTransfer::setRange(const OrviRange &range) {
    _nextChunkOffset.store(range.offset);
    Transfer::setRange(range);
}

// ---- ranges ----

uint64_t ChunkedTransfer::getChunkSize() {
    const OrviRange range = getRange();
    if (!isChunkingEnabled()) return range.length;
    OrviEngine *engine = getEngine();
    const orvi_config *config = engine ? engine->getConfig() : nullptr;
    uint64_t size = config ? config->chunkSize : 0;
    if (MimeSourceFactory *adapter = getMimeSourceFactory()) size = adapter->getChunkSize(range.length, size);
    return size;
}

// The length is the full chunk size even when the resource is shorter, so the next offset can lie
// past the end; createChunkRanges cuts it back. Call this before createChunkRanges(true), which
// continues from the offset stored here.
void ChunkedTransfer::getFirstChunkRange(OrviNumberedRange &range) {
    const OrviRange whole = getRange();
    range.offset = whole.offset;
    range.length = getChunkSize();
    range.number = 0;
    _nextChunkOffset.store(whole.offset + range.length);
}

// Sets up the ranges that popNextRange hands out. With start 0, length 10, chunk size 4 and the
// first chunk done, the next offset is 4, which gives chunk 1 at 4 with length 4 and chunk 2 at 8
// with length 2. If the first chunk is not done, cutting starts at 0 with chunk 0.
void ChunkedTransfer::createChunkRanges(bool firstChunkDone) {
    const OrviRange whole = getRange();
    const uint64_t start = whole.offset;
    const uint64_t length = whole.length;
    if (length == 0) {
        ScopedLock lock(_rangeLock);
        // An empty range still queues one entry of length 0, so that there is a work to hand out
        // and the transfer can move on.
        _pendingRanges.emplace_back(_nextChunkOffset.load(), 0, 0);
        return;
    }
    uint64_t chunkSize = getChunkSize();
    if (chunkSize == 0) chunkSize = length;  // never loops without progress
    // Written without overflow: an end past 2^64 is cut there.
    const uint64_t end = length > UINT64_MAX - start ? UINT64_MAX : start + length;
    uint32_t number;
    uint64_t next = _nextChunkOffset.load();
    if (firstChunkDone) {
        number = 1;
        if (next == start) next = end;
    } else {
        number = 0;
        next = start;
    }
    // The ranges are made as they are handed out, so that no list grows with the length.
    {
        ScopedLock lock(_rangeLock);
        // An offset past the end, left by a first chunk longer than the whole, becomes the end, so
        // nothing remains to be cut and the subtractions of _cutNext from _cutEnd cannot wrap.
        _cutNext = next < end ? next : end;
        _cutEnd = end;
        _cutChunkSize = chunkSize;
        _cutNumber = number;
    }
    _nextChunkOffset.store(end > next ? end : next);
}

bool ChunkedTransfer::hasPendingRanges() {
    ScopedLock lock(_rangeLock);
    return !_pendingRanges.empty() || _cutNext < _cutEnd;
}

// Ranges that were put back go first, then the next piece is cut. The last piece is shortened to
// what is left, so _cutNext stops exactly at _cutEnd. When nothing is left the result is false and
// range is unchanged.
bool ChunkedTransfer::popNextRange(OrviNumberedRange &range) {
    ScopedLock lock(_rangeLock);
    if (!_pendingRanges.empty()) {
        range = _pendingRanges.front();
        _pendingRanges.pop_front();
        return true;
    }
    if (_cutNext >= _cutEnd) return false;
    const uint64_t piece = std::min(_cutChunkSize, _cutEnd - _cutNext);
    range = OrviNumberedRange(_cutNext, piece, _cutNumber);
    _cutNext += piece;
    ++_cutNumber;
    return true;
}

bool ChunkedTransfer::hasPendingRangesUnlocked() { return !_pendingRanges.empty() || _cutNext < _cutEnd; }

// Keeps the list sorted by chunk number: with 2 and 5 waiting, 3 goes between them. The numbers
// are compared as signed, so one above INT32_MAX counts as negative and goes to the front.
void ChunkedTransfer::insertRange(const OrviNumberedRange &range) {
    ScopedLock lock(_rangeLock);
    auto it = _pendingRanges.begin();
    while (it != _pendingRanges.end() && static_cast<int32_t>(it->number) < static_cast<int32_t>(range.number)) ++it;
    _pendingRanges.insert(it, range);
}

unsigned ChunkedTransfer::getPendingRangeCount() {
    ScopedLock lock(_rangeLock);
    uint64_t count = _pendingRanges.size();
    if (_cutNext < _cutEnd && _cutChunkSize != 0) {
        const uint64_t left = _cutEnd - _cutNext;
        // Rounds up without adding to left first, which could overflow: 6 bytes left with a chunk
        // size of 4 count as 1 + 1 = 2 ranges, the number popNextRange will cut.
        count += left / _cutChunkSize + (left % _cutChunkSize != 0 ? 1 : 0);
    }
    return count > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(count);
}
