// ctest-label: concurrency
// The chunked machine: range cutting and putting back, the final callback of every path, pause and
// resume in flight (also when a step already moved on to its next work), the host's chunk retry,
// cancel with several chunks out, and an exception while handing out work; and the same ends of
// the single-request machine beside it.
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChunkedTransfer.h"
#include "SerialTransfer.h"
#include "chunked_fixture.h"

namespace {

using namespace chunkedtest;

// A download-like machine on RangeWorks: the initial request learns the total, the rest is cut
// into chunks. Optionally ends like an upload (a finalisation step after the last chunk), or throws
// while handing out a work.
class ScriptedChunked : public ChunkedTransfer {
public:
    // The total is kept here and not given to the base class, so the machine starts without
    // knowing the length; transferInitFinished hands it over when the initial request comes back.
    ScriptedChunked(PauseRecordingEngine *engine, const ClientCallbackHandlerPtr &handler, uint64_t total)
        : ChunkedTransfer(engine, nullptr, "http://127.0.0.1/x", ORVI_CHUNKING_ALWAYS, 0, handler), _total(total) {}

    bool finaliseAfterChunks = false;
    // Checked at the top of createWork, before the state is read or changed and before a range is
    // taken.
    bool throwInCreateWork = false;
    std::vector<OrviNumberedRange> requested;  // every range handed out, in order
    // Filled in the order the chunks come back, which need not be the order of their offsets in
    // the range.
    std::vector<uint64_t> recorded;            // offsets of chunks recorded as done

    bool isChunkingEnabled() override { return true; }
    bool isCancellable() override { return getState() != failed && getState() != finished; }
    void setIntermediateStatus(int) override {}
    int getResultHttpStatus() override { return 206; }

    // Each case sets the next state in the same step that hands out the work, so the following
    // call already decides on the new state. While the state is transferring_init no further work
    // is on offer until the initial request returns.
    Work *createWork() override {
        if (throwInCreateWork) throw std::runtime_error("boom");
        OrviNumberedRange range;
        switch (getState()) {
            case init_pending:
                getFirstChunkRange(range);
                setState(transferring_init, __LINE__);
                return hand(range);
            case transferring_chunks:
                // An empty queue is no error here: the state moves to draining and the null tells
                // the caller that there is nothing to hand out for now, which also ends the loop
                // in takeAll.
                if (!popNextRange(range)) {
                    setState(draining_chunks, __LINE__);
                    return nullptr;
                }
                // Looks one step ahead after the pop. With chunks 1 and 2 queued, taking 1 leaves
                // the state at transferring_chunks, and taking 2 moves it to draining_chunks
                // without waiting for another call that finds the queue empty.
                setState(hasPendingRangesUnlocked() ? transferring_chunks : draining_chunks, __LINE__);
                return hand(range);
            case finalise_pending:
                setState(transferring_finalise, __LINE__);
                // The finalisation step transfers no part of the range, so it gets an empty one;
                // it still shows up in requested.
                return hand(OrviNumberedRange(0, 0, 0));
            default: {
                // createWorkForBadState receives next preset to failed, and whatever next holds
                // after the call becomes the state.
                ChunkedTransferState next = failed;
                Work *work = createWorkForBadState(next);
                setState(next, __LINE__);
                return work;
            }
        }
    }
    ChunkedTransferState transferInitFinished(Work *) override {
        // The length has to be set before the cut, because this is the only place where the
        // machine learns the total. Passing true means the initial request already carried chunk
        // 0. For 5 MiB in 2 MiB chunks that leaves chunk 1 at 2 MiB and chunk 2 at 4 MiB, the
        // latter 1 MiB long.
        setContentLength(_total);
        createChunkRanges(true);
        // When the initial request covered everything there is no chunk to wait for, so the
        // transfer completes right here.
        return hasPendingRangesUnlocked() ? transferring_chunks : completeTransfer();
    }
    ChunkedTransferState firstChunkFinished() override { return completeTransfer(); }
    ChunkedTransferState chunkFinished(Work *work) override {
        // The cast lets a work that is not a Request pass without being recorded, since it has no
        // range to read.
        if (Request *request = dynamic_cast<Request *>(work)) recorded.push_back(request->getRange().offset);
        // The returning chunk is still counted as active at this point, so a count of 1 means no
        // other chunk is out. The queue must be checked as well: a failed chunk that was put back
        // may be waiting there while the last active one returns, and completing then would leave
        // a hole.
        if (getActiveWorkCount() <= 1 && !hasPendingRangesUnlocked())
            return finaliseAfterChunks ? finalise_pending : completeTransfer();
        // Other chunks are still out or queued, so the state stays as createWork left it.
        return getState();
    }
    ChunkedTransferState lastChunkFinished() override { return completeTransfer(); }

    // Test access to the machine's internals.
    ChunkedTransferState resumeState() {
        // The tests reach past the machine's public calls here, so they take its lock themselves,
        // as forceState does too.
        ScopedLock lock(_transferLock);
        return getResumeState();
    }
    void forceState(ChunkedTransferState state) {
        ScopedLock lock(_transferLock);
        setState(state, __LINE__);
    }
    // Empties the queue while reading it, so a second call returns nothing. The tests use it only
    // on transfers that have handed out no work.
    std::vector<OrviNumberedRange> drainRanges() {
        std::vector<OrviNumberedRange> out;
        OrviNumberedRange range;
        while (popNextRange(range)) out.push_back(range);
        return out;
    }
    using ChunkedTransfer::setNextChunkOffset;

private:
    // Records the range before the work is created, so an empty requested list proves that no
    // request was ever made. The tests never delete the returned pointer and stop using it once
    // they have passed it to onFinish.
    Work *hand(const OrviNumberedRange &range) {
        requested.push_back(range);
        return new RangeWork(range);
    }
    const uint64_t _total;
};

class ChunkedTransferTest : public ::testing::Test {
protected:
    // The chunk retry callback is left unset on purpose of the default path: a test that wants the
    // host to be asked registers onRetry itself, and can do so after the transfer exists because
    // the handler is given the address of the callbacks.
    void SetUp() override {
        engine.config.chunkSize = 2 * MiB;
        engine.callbacks.completionCallback.store(&onCompletion);
        engine.callbacks.errorCallback.store(&onError);
        engine.callbacks.cancellationCallback.store(&onCancel);
        engine.callbacks.pausedCallback.store(&onPaused);
        handler = std::make_shared<ClientCallbackHandler>(handleOfEngine(&engine), &engine.callbacks, &host);
    }
    std::shared_ptr<ScriptedChunked> make(uint64_t total) {
        auto transfer = std::make_shared<ScriptedChunked>(&engine, handler, total);
        transfer->setToken(7);
        // The engine needs this pointer to pass a pause on to the transfer. It does not own the
        // transfer, and a second call to make redirects it to the newer one.
        engine.pausedTransfer = transfer.get();
        return transfer;
    }
    // Takes works until none is handed out.
    static std::vector<RangeWork *> takeAll(ScriptedChunked &transfer) {
        // The works are collected but not returned to the transfer, so all of them are in flight
        // at the same time when this ends.
        std::vector<RangeWork *> works;
        while (Work *work = transfer.getNextWork()) {
            RangeWork *range = dynamic_cast<RangeWork *>(work);
            EXPECT_NE(range, nullptr) << "a placeholder came out of a running transfer";
            // A fatal gtest assertion is only possible in a function returning void, so the failed
            // expectation above is followed by an explicit stop.
            if (!range) break;
            works.push_back(range);
            // Keeps a machine that never answers null from looping for ever; the transfers tested
            // here have three chunks at most after the initial request.
            if (works.size() > 100) break;
        }
        return works;
    }

    // The handler holds the addresses of the engine's callbacks and of the host, so it is declared
    // after both and is destroyed before them.
    PauseRecordingEngine engine;
    Host host;
    ClientCallbackHandlerPtr handler;
};

// Inputs and result of one cut. A length of 0 means the end is unknown. The field nextOffset is
// where the cut starts when firstChunkDone is set, and 0 there says that nothing is left to fetch.
struct CutCase {
    const char *name;
    uint64_t offset, length, chunkSize;
    bool firstChunkDone;
    uint64_t nextOffset;
    std::vector<OrviNumberedRange> expected;
};

// The range with an offset shows the arithmetic: it ends at 100 + 250 = 350, so chunks of 100
// start at 100, 200 and 300 and the last one gets 50. Numbers start at 0, or at 1 when the first
// chunk is already done, except for the single open range, which is numbered 0. A next offset
// beyond the end, 2 MiB for 1000 bytes, yields no range at all.
TEST_F(ChunkedTransferTest, CutsTheRangeIntoChunks) {
    const std::vector<CutCase> cases = {
        {"5 MiB, no first chunk", 0, 5 * MiB, 2 * MiB, false, 0,
         {{0, 2 * MiB, 0}, {2 * MiB, 2 * MiB, 1}, {4 * MiB, 1 * MiB, 2}}},
        {"exactly 4 MiB: no empty third", 0, 4 * MiB, 2 * MiB, false, 0, {{0, 2 * MiB, 0}, {2 * MiB, 2 * MiB, 1}}},
        {"first chunk carried by the initial request", 0, 5 * MiB, 2 * MiB, true, 2 * MiB,
         {{2 * MiB, 2 * MiB, 1}, {4 * MiB, 1 * MiB, 2}}},
        {"initial request carried the whole range", 0, 5 * MiB, 2 * MiB, true, 0, {}},
        {"open length: one range to the end", 0, 0, 2 * MiB, true, 2 * MiB, {{2 * MiB, 0, 0}}},
        {"range with an offset", 100, 250, 100, false, 100, {{100, 100, 0}, {200, 100, 1}, {300, 50, 2}}},
        {"first chunk longer than what is left", 0, 1000, 2 * MiB, true, 2 * MiB, {}},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        engine.config.chunkSize = c.chunkSize;
        // The total of 0 plays no part, because the cut is called directly and
        // transferInitFinished never runs.
        auto transfer = make(0);
        transfer->setRange(OrviRange(c.offset, c.length));
        transfer->setNextChunkOffset(c.nextOffset);
        transfer->createChunkRanges(c.firstChunkDone);
        const std::vector<OrviNumberedRange> got = transfer->drainRanges();
        // Must be fatal, since the loop below indexes expected by the size of got.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, c.expected[i].offset) << i;
            EXPECT_EQ(got[i].length, c.expected[i].length) << i;
            EXPECT_EQ(got[i].number, c.expected[i].number) << i;
        }
    }
}

// The queue is ordered by chunk number, and a range with an equal number goes in front of the one
// already there. After four inserts the numbers are 1, 2, 3, 9; the second 2, at offset 250, then
// lands before the one at 200.
TEST_F(ChunkedTransferTest, PutBackRangeGoesBeforeHigherNumbers) {
    auto transfer = make(0);
    transfer->insertRange(OrviNumberedRange(200, 100, 2));
    transfer->insertRange(OrviNumberedRange(300, 100, 3));
    transfer->insertRange(OrviNumberedRange(100, 100, 1));  // front
    transfer->insertRange(OrviNumberedRange(900, 100, 9));  // end
    transfer->insertRange(OrviNumberedRange(250, 50, 2));   // before the other 2
    std::vector<unsigned> numbers;
    std::vector<uint64_t> offsets;
    for (const OrviNumberedRange &r : transfer->drainRanges()) {
        numbers.push_back(r.number);
        offsets.push_back(r.offset);
    }
    EXPECT_EQ(numbers, (std::vector<unsigned>{1, 2, 2, 3, 9}));
    EXPECT_EQ(offsets, (std::vector<uint64_t>{100, 250, 200, 300, 900}));
}

TEST_F(ChunkedTransferTest, RunsToOneCompletion) {
    auto transfer = make(5 * MiB);
    Work *init = transfer->getNextWork();
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::transferring_init);
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);  // nothing more while the initial request runs
    // False from onFinish says that the transfer goes on. True says that this was the last work
    // out, and the transfer has either ended or been parked.
    EXPECT_FALSE(transfer->onFinish(init));
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::transferring_chunks);
    EXPECT_EQ(transfer->getAvailableWorkCount(), 2u);
    std::vector<RangeWork *> works = takeAll(*transfer);
    ASSERT_EQ(works.size(), 2u);
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::draining_chunks);
    // The chunks come back in reverse order, so completion must depend on how many are out and not
    // on which number returns last.
    EXPECT_FALSE(transfer->onFinish(works[1]));
    EXPECT_TRUE(transfer->onFinish(works[0]));
    EXPECT_TRUE(transfer->isFinished());
    EXPECT_EQ(host.completions.load(), 1);
    EXPECT_EQ(host.finals(), 1);
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);
    // A finished transfer gives null and no placeholder; a placeholder would have to be returned
    // and could lead to a second final callback.
    EXPECT_EQ(transfer->getNextWork(), nullptr);
}

TEST_F(ChunkedTransferTest, HostPauseWhileLastChunksRunFinishesNormally) {
    auto transfer = make(6 * MiB);
    Work *init = transfer->getNextWork();
    transfer->onFinish(init);
    std::vector<RangeWork *> works = takeAll(*transfer);
    ASSERT_EQ(works.size(), 2u);
    ASSERT_EQ(transfer->getState(), ChunkedTransfer::draining_chunks);
    // Both chunks after the initial 2 MiB are already handed out, so the pause has nothing left to
    // hold back and the transfer may run to its normal end.
    transfer->pause(false);
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);
    EXPECT_FALSE(transfer->onFinish(works[0]));
    EXPECT_TRUE(transfer->onFinish(works[1]));
    EXPECT_TRUE(transfer->isFinished());
    EXPECT_EQ(host.completions.load(), 1);
    EXPECT_EQ(host.errors.load(), 0);
}

TEST_F(ChunkedTransferTest, PauseAfterTheLastChunkMovedOnResumesAtTheNextStep) {
    // Like an upload: the last chunk's return leads to the finalisation request, which a paused
    // transfer must create after its resume instead of failing with an unexpected resume state.
    auto transfer = make(4 * MiB);
    transfer->finaliseAfterChunks = true;
    // Runs the initial request in one line. With 4 MiB in total it leaves exactly one chunk, whose
    // return is therefore also the last.
    transfer->onFinish(transfer->getNextWork());
    std::vector<RangeWork *> works = takeAll(*transfer);
    ASSERT_EQ(works.size(), 1u);
    transfer->pause(false);
    EXPECT_TRUE(transfer->onFinish(works[0]));  // drained and parked
    EXPECT_EQ(host.pauses.load(), 1);
    EXPECT_EQ(host.errors.load(), 0);
    EXPECT_FALSE(transfer->hasError());
    // The step computed from the last chunk's return has to survive the pause. Falling back to
    // transferring_chunks would lose the finalisation.
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::finalise_pending);
    transfer->clearPause();  // the scheduler resubmits
    Work *finalise = transfer->getNextWork();
    ASSERT_NE(dynamic_cast<RangeWork *>(finalise), nullptr);
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::transferring_finalise);
    EXPECT_TRUE(transfer->onFinish(finalise));
    EXPECT_EQ(host.completions.load(), 1);
    EXPECT_EQ(host.finals(), 1);
}

TEST_F(ChunkedTransferTest, ResumeStates) {
    auto transfer = make(0);
    // A state with a request in flight goes back to the pending state that creates that request
    // again, while pending states stay as they are. Draining returns to transferring_chunks
    // because a failed chunk may have been put back in the queue; if none was, createWork simply
    // moves on to draining again.
    const struct {
        ChunkedTransfer::ChunkedTransferState from, to;
    } table[] = {
        {ChunkedTransfer::transferring_init, ChunkedTransfer::init_pending},
        {ChunkedTransfer::transferring_first_chunk, ChunkedTransfer::first_chunk_pending},
        {ChunkedTransfer::transferring_chunks, ChunkedTransfer::transferring_chunks},
        {ChunkedTransfer::draining_chunks, ChunkedTransfer::transferring_chunks},
        {ChunkedTransfer::transferring_last_chunk, ChunkedTransfer::last_chunk_pending},
        {ChunkedTransfer::transferring_finalise, ChunkedTransfer::finalise_pending},
        {ChunkedTransfer::transferring_single_request, ChunkedTransfer::single_request_pending},
        {ChunkedTransfer::init_pending, ChunkedTransfer::init_pending},
        {ChunkedTransfer::last_chunk_pending, ChunkedTransfer::last_chunk_pending},
        {ChunkedTransfer::finalise_pending, ChunkedTransfer::finalise_pending},
    };
    for (const auto &row : table) {
        transfer->forceState(row.from);
        EXPECT_EQ(transfer->resumeState(), row.to) << row.from;
    }
    // Has to come before the finished state is tried, as that row is the one that sets an error.
    EXPECT_FALSE(transfer->hasError());
    transfer->forceState(ChunkedTransfer::finished);
    EXPECT_EQ(transfer->resumeState(), ChunkedTransfer::failed);
    ASSERT_TRUE(transfer->getError());
    EXPECT_EQ(transfer->getError()->code, ORVI_OPERATION_ERROR);
    EXPECT_EQ(transfer->getError()->message, "Unexpected resume state for upload: 14");
}

TEST_F(ChunkedTransferTest, ChunkFailedWhileHostPausedIsRequestedAgainFirst) {
    auto transfer = make(8 * MiB);
    transfer->onFinish(transfer->getNextWork());  // chunks 1, 2, 3 pending
    RangeWork *one = dynamic_cast<RangeWork *>(transfer->getNextWork());
    RangeWork *two = dynamic_cast<RangeWork *>(transfer->getNextWork());
    ASSERT_TRUE(one && two);
    transfer->pause(false);
    one->errorCode = ORVI_NETWORK_ERROR;
    // Chunk 2 is still out, so the transfer is not drained and the host must not hear of the pause
    // yet. That callback follows when chunk 2 returns.
    EXPECT_FALSE(transfer->onFinish(one));
    EXPECT_EQ(host.pauses.load(), 0);
    EXPECT_TRUE(transfer->onFinish(two));
    EXPECT_EQ(host.pauses.load(), 1);
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::transferring_chunks);
    transfer->clearPause();
    std::vector<RangeWork *> rest = takeAll(*transfer);
    ASSERT_EQ(rest.size(), 2u);
    // The queue held chunk 3 when chunk 1 failed, and putting 1 back by its number makes the order
    // 1, 3.
    EXPECT_EQ(rest[0]->getRange().number, 1u);  // the failed chunk before chunk 3
    EXPECT_EQ(rest[1]->getRange().number, 3u);
    EXPECT_FALSE(transfer->onFinish(rest[0]));
    EXPECT_TRUE(transfer->onFinish(rest[1]));
    EXPECT_EQ(host.completions.load(), 1);
    EXPECT_EQ(host.finals(), 1);
}

// Goes through the answers in turn: no callback, a host that says no, a host that says yes, and a
// cancelled transfer. Only the yes may reach the engine's pause.
TEST_F(ChunkedTransferTest, ChunkRetryAskedOfTheHost) {
    auto transfer = make(6 * MiB);
    transfer->onFinish(transfer->getNextWork());
    OrviErrorPtr error = createOrviError(ORVI_NETWORK_ERROR, "reset");
    OrviHTTPErrorPtr httpError = createOrviHTTPError(0, "");

    // No retry callback: the failure stands.
    EXPECT_FALSE(transfer->onChunkFailed(1, error, httpError));
    EXPECT_EQ(engine.pauseCalls.load(), 0);

    engine.callbacks.chunkErrorRetryCallback.store(&onRetry);
    host.retryAnswer.store(0);
    EXPECT_FALSE(transfer->onChunkFailed(1, error, httpError));
    EXPECT_EQ(host.retryAsks.load(), 1);
    EXPECT_EQ(engine.pauseCalls.load(), 0);

    host.retryAnswer.store(1);
    // Takes chunk 1 so that one work is in flight when the retry is granted, while chunk 2 stays
    // queued. That one return is then enough to drain the transfer.
    RangeWork *one = dynamic_cast<RangeWork *>(transfer->getNextWork());
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(transfer->onChunkFailed(1, error, httpError));
    EXPECT_EQ(engine.pauseCalls.load(), 1);
    // The token set in make, which shows that the pause was asked for this transfer.
    EXPECT_EQ(engine.pausedToken.load(), 7u);
    EXPECT_TRUE(engine.pausedWithRequeue.load());
    one->errorCode = ORVI_NETWORK_ERROR;
    EXPECT_TRUE(transfer->onFinish(one));  // drained: requeued without a paused callback
    EXPECT_EQ(host.pauses.load(), 0);
    EXPECT_TRUE(transfer->isRequeueRequested());
    transfer->clearPause();
    std::vector<RangeWork *> rest = takeAll(*transfer);
    ASSERT_EQ(rest.size(), 2u);
    // Only the number of the first is checked: chunk 1 must come out again, ahead of chunk 2,
    // which had never been requested.
    EXPECT_EQ(rest[0]->getRange().number, 1u);
    transfer->onFinish(rest[0]);
    transfer->onFinish(rest[1]);
    EXPECT_EQ(host.completions.load(), 1);
    EXPECT_EQ(host.errors.load(), 0);

    // A cancelled transfer is never retried.
    auto other = make(6 * MiB);
    other->cancel(false);
    EXPECT_FALSE(other->onChunkFailed(1, error, httpError));
}

TEST_F(ChunkedTransferTest, FailedChunkBackAfterTheHostResumedIsRequestedAgain) {
    // The retry is granted (a pause with requeue), the host resumes at once, and only then does the
    // failed request come back: its chunk is fetched again, never counted as done.
    auto transfer = make(6 * MiB);
    transfer->onFinish(transfer->getNextWork());  // chunks 1 and 2 pending
    engine.callbacks.chunkErrorRetryCallback.store(&onRetry);
    host.retryAnswer.store(1);
    RangeWork *one = dynamic_cast<RangeWork *>(transfer->getNextWork());
    RangeWork *two = dynamic_cast<RangeWork *>(transfer->getNextWork());
    ASSERT_TRUE(one && two);
    EXPECT_TRUE(transfer->onChunkFailed(1, createOrviError(ORVI_NETWORK_ERROR, "reset"), createOrviHTTPError(0, "")));
    // Clearing the pause before the failed work returns is the point of the test: onFinish no
    // longer sees a paused transfer and has to recognise the failure from the request itself.
    transfer->clearPause();
    one->errorCode = ORVI_NETWORK_ERROR;
    EXPECT_FALSE(transfer->onFinish(one));
    EXPECT_EQ(transfer->recorded, std::vector<uint64_t>{});
    // Chunk 2 is the last one active, yet chunk 1 is back in the queue, so this return must not
    // complete the transfer.
    EXPECT_FALSE(transfer->onFinish(two));
    EXPECT_EQ(host.completions.load(), 0) << "completed with chunk 1 missing";
    std::vector<RangeWork *> rest = takeAll(*transfer);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0]->getRange().number, 1u);
    EXPECT_TRUE(transfer->onFinish(rest[0]));
    // Chunk 2, at 4 MiB, returned first and the repeated chunk 1, at 2 MiB, after it. Each offset
    // appears once, so the failed attempt left no record.
    EXPECT_EQ(transfer->recorded, (std::vector<uint64_t>{4 * MiB, 2 * MiB}));
    EXPECT_EQ(host.completions.load(), 1);
    EXPECT_EQ(host.finals(), 1);
}

TEST_F(ChunkedTransferTest, CancelWithThreeChunksOutEndsOnceWithTheLast) {
    auto transfer = make(8 * MiB);
    transfer->onFinish(transfer->getNextWork());
    std::vector<RangeWork *> works = takeAll(*transfer);
    ASSERT_EQ(works.size(), 3u);
    EXPECT_EQ(transfer->cancel(false), ORVI_SUCCESS);
    // The cancel reaches every request in flight, but the works still have to come back one by
    // one; the final callback waits for the third so that nothing runs after it.
    for (RangeWork *work : works) EXPECT_TRUE(work->cancelled.load());
    // A repeated cancel gets a different answer and does not add a second final callback.
    EXPECT_EQ(transfer->cancel(false), ORVI_CANCELLED);
    EXPECT_FALSE(transfer->onFinish(works[0]));
    EXPECT_FALSE(transfer->onFinish(works[1]));
    EXPECT_EQ(host.finals(), 0);
    EXPECT_TRUE(transfer->onFinish(works[2]));
    EXPECT_EQ(host.cancellations.load(), 1);
    EXPECT_EQ(host.finals(), 1);
}

TEST_F(ChunkedTransferTest, ErrorWithChunksOutReportsTheFirstErrorOnce) {
    auto transfer = make(6 * MiB);
    transfer->onFinish(transfer->getNextWork());
    std::vector<RangeWork *> works = takeAll(*transfer);
    ASSERT_EQ(works.size(), 2u);
    transfer->setError(createOrviError(ORVI_NETWORK_ERROR, "first"));
    // Comes while both chunks are still out and must not replace the stored error, which is
    // reported only when the last of them has returned.
    transfer->setError(createOrviError(ORVI_TIMEOUT, "second"));
    EXPECT_TRUE(works[1]->cancelled.load());
    EXPECT_FALSE(transfer->onFinish(works[0]));
    EXPECT_TRUE(transfer->onFinish(works[1]));
    EXPECT_EQ(host.errors.load(), 1);
    EXPECT_EQ(host.lastErrorCode.load(), ORVI_NETWORK_ERROR);
    EXPECT_EQ(host.finals(), 1);
}

TEST_F(ChunkedTransferTest, ExceptionWhileHandingOutGivesThePlaceholderAtOnce) {
    auto transfer = make(4 * MiB);
    transfer->throwInCreateWork = true;
    Work *work = transfer->getNextWork();
    ASSERT_NE(work, nullptr);
    EXPECT_NE(dynamic_cast<NullWork *>(work), nullptr);
    // The exception must not leave getNextWork. It becomes an error on the transfer, and the
    // placeholder gives the caller a work to return, which is what sets off the error callback.
    EXPECT_EQ(transfer->getState(), ChunkedTransfer::failed);
    EXPECT_TRUE(transfer->onFinish(work));
    EXPECT_EQ(host.errors.load(), 1);
    EXPECT_EQ(host.lastErrorCode.load(), ORVI_OPERATION_ERROR);
    // Searches for a part of the text, so the message may have more before or after it; the
    // exception's own words must be in it.
    EXPECT_NE(host.lastErrorText.find("getNextWork - Unexpected exception caught: boom"), std::string::npos)
        << host.lastErrorText;
}

TEST_F(ChunkedTransferTest, CancelBeforeAnyWorkEndsThroughThePlaceholder) {
    auto transfer = make(4 * MiB);
    EXPECT_EQ(transfer->cancel(false), ORVI_SUCCESS);
    Work *work = transfer->getNextWork();
    ASSERT_NE(dynamic_cast<NullWork *>(work), nullptr);
    EXPECT_TRUE(transfer->onFinish(work));
    EXPECT_EQ(host.cancellations.load(), 1);
    // Empty because the cancel came before the first request, so not even the initial range was
    // handed out.
    EXPECT_TRUE(transfer->requested.empty());
}

// A single request whose request creation can be made to throw; its works never run.
class ScriptedSerial : public SerialTransfer {
public:
    ScriptedSerial(PauseRecordingEngine *engine, int verb, const ClientCallbackHandlerPtr &handler)
        : SerialTransfer(engine, nullptr, verb, "http://127.0.0.1/x", 0, 0, false, handler) {}
    bool throwOnCreate = false;
    Work *createRequest() override {
        if (throwOnCreate) throw std::runtime_error("no request");
        // The range is empty because the tests of the single-request machine never look at it;
        // only the type matters, to tell a request from a placeholder.
        return new RangeWork(OrviNumberedRange());
    }
};

// Reuses the engine, host and handler under a suite name of its own. The tests of the base fixture
// are not run again, since each is bound to the class it was written with. The tests here build
// their transfers directly, without make.
class SerialTransferTest : public ChunkedTransferTest {};

TEST_F(SerialTransferTest, ExceptionWhileCreatingTheRequestGivesThePlaceholderAtOnce) {
    auto transfer = std::make_shared<ScriptedSerial>(&engine, ORVI_HTTP_VERB_GET, handler);
    transfer->throwOnCreate = true;
    Work *work = transfer->getNextWork();
    ASSERT_NE(dynamic_cast<NullWork *>(work), nullptr);
    EXPECT_EQ(transfer->getState(), SerialTransfer::failed);
    EXPECT_TRUE(transfer->onFinish(work));
    EXPECT_EQ(host.errors.load(), 1);
    EXPECT_EQ(host.lastErrorCode.load(), ORVI_OPERATION_ERROR);
    EXPECT_NE(host.lastErrorText.find("getNextWork - Unexpected exception caught: no request"), std::string::npos)
        << host.lastErrorText;
}

TEST_F(SerialTransferTest, OneRequestThenFinished) {
    auto transfer = std::make_shared<ScriptedSerial>(&engine, ORVI_HTTP_VERB_GET, handler);
    EXPECT_TRUE(transfer->isSerial());
    EXPECT_EQ(transfer->getAvailableWorkCount(), 1u);
    Work *work = transfer->getNextWork();
    // The cast to RangeWork rules out both null and a placeholder in one check.
    ASSERT_NE(dynamic_cast<RangeWork *>(work), nullptr);
    EXPECT_EQ(transfer->getState(), SerialTransfer::requesting);
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);  // never a second work while it runs
    EXPECT_TRUE(transfer->onFinish(work));
    EXPECT_TRUE(transfer->isFinished());
    EXPECT_EQ(transfer->getAvailableWorkCount(), 0u);
    EXPECT_EQ(host.completions.load(), 1);
    EXPECT_EQ(host.finals(), 1);
}

TEST_F(SerialTransferTest, CancelBeforeTheRequestMakesNone) {
    auto transfer = std::make_shared<ScriptedSerial>(&engine, ORVI_HTTP_VERB_POST, handler);
    EXPECT_EQ(transfer->cancel(false), ORVI_SUCCESS);
    Work *work = transfer->getNextWork();
    ASSERT_NE(dynamic_cast<NullWork *>(work), nullptr);
    EXPECT_TRUE(transfer->onFinish(work));
    EXPECT_EQ(host.cancellations.load(), 1);
    EXPECT_EQ(host.finals(), 1);
}

// Before an answer each verb can be cancelled. Once a status has arrived, GET, HEAD and OPTIONS
// still can, while POST, PUT, DELETE and PATCH are refused, as the server has already answered a
// request that may have changed something. An unknown verb, 99, is treated like GET.
TEST_F(SerialTransferTest, HostCancelOnceAnswered) {
    const struct {
        int verb;
        orvi_error answer;
    } table[] = {
        {ORVI_HTTP_VERB_GET, ORVI_SUCCESS},          {ORVI_HTTP_VERB_HEAD, ORVI_SUCCESS},
        {ORVI_HTTP_VERB_OPTIONS, ORVI_SUCCESS},      {ORVI_HTTP_VERB_POST, ORVI_CANCEL_REFUSED},
        {ORVI_HTTP_VERB_PUT, ORVI_CANCEL_REFUSED},   {ORVI_HTTP_VERB_DELETE, ORVI_CANCEL_REFUSED},
        {ORVI_HTTP_VERB_PATCH, ORVI_CANCEL_REFUSED}, {99, ORVI_SUCCESS},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.verb);
        // Each row gets a handler of its own, so no row depends on callbacks delivered in an
        // earlier one. The host is shared and its counts add up over the rows, which is why they
        // are not checked here.
        auto own = std::make_shared<ClientCallbackHandler>(handleOfEngine(&engine), &engine.callbacks, &host);
        auto transfer = std::make_shared<ScriptedSerial>(&engine, row.verb, own);
        Work *work = transfer->getNextWork();
        ASSERT_NE(work, nullptr);
        EXPECT_TRUE(transfer->isCancellable());  // not yet answered
        transfer->filterHttpStatus(200);         // the response status arrives
        EXPECT_EQ(transfer->cancel(false), row.answer);
        transfer->onFinish(work);
        // Holds for both answers: after its only work has returned, the transfer is over whether
        // the cancel was accepted or refused.
        EXPECT_FALSE(transfer->isCancellable());
    }
}

}  // namespace
