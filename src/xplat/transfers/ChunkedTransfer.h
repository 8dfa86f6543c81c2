// The common machine of the transfers that move a body in byte-range chunks (ChunkedDownload and
// ChunkedUpload): the state, the pending ranges, the scheduler side (next work, work finished),
// pause and resume of a running machine, host-controlled chunk retries and the one final callback.
// Owned like every Transfer (shared). getNextWork/onFinish run on worker threads under the
// scheduler's work lock; onChunkFailed on WinHTTP callback or worker threads; getAvailableWorkCount
// and isCancellable on any thread (lock-free on the state).
//
// Locks (in addition to Transfer's): _transferLock -> _rangeLock. _rangeLock is a leaf; the pending
// list is changed only by a thread that holds _transferLock as well, so a reader holding only
// _rangeLock (the scheduler's work count) sees a consistent list. The state is an atomic written
// only under _transferLock (through setState) and read anywhere.
//
// State table (even: the step's work is still to be created; odd: it is in flight):
//
//   state                        made by                          left by
//   0  init_pending              construction, resume             createWork -> 1 (or 13)
//   1  transferring_init         createWork                       transferInitFinished -> 2|4|8|10|14|0
//   2  first_chunk_pending       transferInitFinished (uploads)   createWork -> 3
//   3  transferring_first_chunk  createWork                       firstChunkFinished -> 4|6|8|14
//   4  transferring_chunks       hooks, resume                    createWork -> 4 while ranges remain, else 5
//   5  draining_chunks           createWork, onFinish             chunkFinished -> 5|6|8|14
//   6  last_chunk_pending        chunkFinished (uploads)          createWork -> 7
//   7  transferring_last_chunk   createWork                       lastChunkFinished -> 8|14
//   8  finalise_pending          hooks (uploads)                  createWork -> 9
//   9  transferring_finalise     createWork                       last work back -> 14
//   10 single_request_pending    transferInitFinished (uploads)   createWork -> 11
//   11 transferring_single_request createWork                     last work back -> 14
//   13 failed                    any error or cancel              last work back -> 14
//   14 finished                  completeTransfer/finishTransfer  (end)
//
// Pause: the flag stops new work (the scheduler parks the transfer); when the last work is back the
// state becomes its resume state (odd -> the even state that recreates its work; an even state is
// its own resume state) and the paused callback is made (none when requeued for a chunk retry).
// A chunk that failed while paused goes back to the pending list. Every path ends with exactly one
// of completion, error and cancellation.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Mutex.h"
#include "Transfer.h"

class ChunkedTransfer : public Transfer {
public:
    enum ChunkedTransferState {
        init_pending = 0,                  // the initial request is to be created
        transferring_init = 1,             // the initial request is in flight
        first_chunk_pending = 2,           // the first chunk, sent alone, is to be created (uploads)
        transferring_first_chunk = 3,      // that first chunk is in flight
        transferring_chunks = 4,           // chunks are handed out while ranges remain
        draining_chunks = 5,               // no range left to hand out; the last chunks are in flight
        last_chunk_pending = 6,            // the last chunk, kept back, is to be created (uploads)
        transferring_last_chunk = 7,       // that last chunk is in flight
        finalise_pending = 8,              // the finalisation request is to be created (uploads)
        transferring_finalise = 9,         // the finalisation request is in flight
        single_request_pending = 10,       // the whole upload as one request is to be created
        transferring_single_request = 11,  // that request is in flight
        failed = 13,                       // an error or cancel ends the transfer once its works are back
        finished = 14,                     // the final client callback has been made
    };

    ChunkedTransfer(OrviEngine *engine, SharedConnection *connection, const std::string &url, int chunkingMode,
                    int priority, const ClientCallbackHandlerPtr &handler);
    ~ChunkedTransfer() override;

    // WorkProvider (worker threads; the scheduler's work lock serialises the two).
    Work *getNextWork() override;
    bool onFinish(Work *work) override;
    bool isFinished() override;
    // Lock-free on the state; takes only _rangeLock.
    unsigned getAvailableWorkCount() override;

    // Transfer
    // The host's headers for this chunk, filtered into headers.
    void getChunkHeaders(const std::string &url, unsigned chunkNumber, HeaderList &headers) override;
    int getChunkType() override;  // ORVI_CHUNK_TYPE_CHUNK
    // Asks the host whether to retry; on yes pauses itself through the engine with requeue. Called
    // with none of this transfer's locks held (WinHTTP callback or worker thread).
    bool onChunkFailed(unsigned chunkNumber, const OrviErrorPtr &error, const OrviHTTPErrorPtr &httpError) override;
    // Also moves the next chunk offset to the range's offset.
    void setRange(const OrviRange &range) override;

    // Range operations (_transferLock held by the caller unless said otherwise).
    // Cuts the rest of the transfer range into pending ranges.
    virtual void createChunkRanges(bool firstChunkDone);
    virtual bool hasPendingRanges();
    virtual bool popNextRange(OrviNumberedRange &range);
    // Without _rangeLock (the caller holds _transferLock).
    virtual bool hasPendingRangesUnlocked();
    // Back into the list before the first range with a number >= its own.
    virtual void insertRange(const OrviNumberedRange &range);
    virtual uint64_t getChunkSize();
    // (range offset, chunk size, 0); the next chunk offset moves to its end.
    virtual void getFirstChunkRange(OrviNumberedRange &range);
    virtual unsigned getPendingRangeCount();
    // The final callback of a failed or cancelled transfer once at most one work is out; returns
    // the new state (finished, or the current one while works are out).
    virtual ChunkedTransferState finishTransfer();

    // Hooks of the subclasses (worker thread, _transferLock held).
    virtual void setIntermediateStatus(int httpStatus) = 0;
    // Creates the work of the current state, sets the following state, returns the work or null.
    virtual Work *createWork() = 0;
    virtual int getResultHttpStatus() = 0;
    virtual ChunkedTransferState transferInitFinished(Work *work) = 0;
    virtual ChunkedTransferState firstChunkFinished() = 0;
    virtual ChunkedTransferState chunkFinished(Work *work) = 0;
    virtual ChunkedTransferState lastChunkFinished() = 0;
    // The finalisation request came back; may store an error the answer reports. Nothing here.
    virtual void finaliseFinished(Work *work);
    // A failed chunk's range went back to the pending list (paused transfer): whatever the
    // subclass kept of that attempt is dropped. Nothing here.
    virtual void discardRangeData(const OrviNumberedRange &range);

    ChunkedTransferState getState() const { return static_cast<ChunkedTransferState>(_state.load()); }
    uint64_t getNextChunkOffset() const { return _nextChunkOffset.load(); }
    int getServerType() const { return _serverType; }
    void setServerType(int serverType) { _serverType = serverType; }

protected:
    // The only way to change the state (_transferLock held); logs old -> new.
    void setState(ChunkedTransferState state, int line);
    // The state's step after a successful or failed (non-paused) work.
    void changeStateOnFinish(Work *work);
    // Completion when nothing went wrong, else finishTransfer; always finished.
    ChunkedTransferState completeTransfer();
    // The state that recreates the work of the current one; 19 and failed for a final state.
    ChunkedTransferState getResumeState();
    // Logs, stores error 19, hands out a NullWork (returned) and answers failed through state.
    Work *createWorkForBadState(ChunkedTransferState &state);
    // A failed work of a paused transfer; true when the transfer is drained and parked.
    bool onFailedWorkWhilePaused(Work *work);
    // A failed work that came back without an error stored (its retry was granted) after the
    // transfer was resumed: its range goes back to the pending list (or the initial request is
    // made again) and true; false when it is no such work.
    virtual bool requeueFailedWork(Work *work);
    void setNextChunkOffset(uint64_t offset) { _nextChunkOffset.store(offset); }

private:
    // Stores error 19 with text and marks the transfer failed (_transferLock held).
    void failWith(const std::string &text);

    // Guards _pendingRanges and the cutting cursor; a leaf.
    Mutex _rangeLock;
    // Ranges that went back (retries), in chunk-number order; handed out before the cursor's.
    std::list<OrviNumberedRange> _pendingRanges;
    // The rest of the transfer range, cut into chunks of _cutChunkSize as they are handed out.
    uint64_t _cutNext = 0;
    uint64_t _cutEnd = 0;
    uint64_t _cutChunkSize = 0;
    uint32_t _cutNumber = 0;

    int _serverType = 0;                    // uploads only
    std::atomic<int> _state{init_pending};  // written under _transferLock
    std::atomic<uint64_t> _nextChunkOffset{0};  // written under _transferLock (or before submission)
};

typedef std::shared_ptr<ChunkedTransfer> ChunkedTransferPtr;
