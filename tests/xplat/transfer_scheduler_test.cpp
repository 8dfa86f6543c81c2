// ctest-label: concurrency
// A transfer on the real chunked machine with scripted steps and gated chunk requests, driven by
// the scheduler of a real engine: the host's pause against a chunk retry's pause (a chunk that
// really fails while paused), cancel of a parked transfer, and exactly one final callback per
// accepted transfer.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>

#include "ClientCallbackHandler.h"
#include "OrviEngineImpl.h"
#include "WorkScheduler.h"
#include "orvi.h"
#include "ChunkedTransfer.h"
#include "Transfer.h"
#include "chunked_fixture.h"
#include "scheduler_fixture.h"

namespace {

struct HostCounts {
    std::atomic<int> completions{0};
    std::atomic<int> cancellations{0};
    std::atomic<int> errors{0};
    std::atomic<int> paused{0};
    std::atomic<int> retryAsks{0};
    int finals() const { return completions.load() + cancellations.load() + errors.load(); }
};

void onCompletion(orvi_handle, void *user) { static_cast<HostCounts *>(user)->completions.fetch_add(1); }
void onCancellation(orvi_handle, void *user) { static_cast<HostCounts *>(user)->cancellations.fetch_add(1); }
void onError(orvi_handle, int, const char *, void *user) { static_cast<HostCounts *>(user)->errors.fetch_add(1); }
void onPaused(orvi_handle, void *user) { static_cast<HostCounts *>(user)->paused.fetch_add(1); }
int onRetry(orvi_handle, int, unsigned, int, int, const char *, void *user) {
    static_cast<HostCounts *>(user)->retryAsks.fetch_add(1);
    return 1;
}

// Blocks the works that pass it until opened; counts those waiting.
class WorkGate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(_m);
            _open = true;
        }
        _changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(_m);
        ++_waiting;
        _changed.notify_all();
        _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _open; });  // bounded
        --_waiting;
    }
    bool waitForWaiters(unsigned n) {
        std::unique_lock<std::mutex> lock(_m);
        return _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _waiting >= n; });
    }

private:
    std::mutex _m;
    std::condition_variable _changed;
    bool _open = false;
    unsigned _waiting = 0;
};

// A chunk's request: waits at the gate, then succeeds, or fails the way a request does (asking
// its transfer whether the chunk is retried, then keeping its error code).
class GatedRangeWork : public chunkedtest::RangeWork {
public:
    GatedRangeWork(const OrviNumberedRange &range, ChunkedTransfer *transfer, std::shared_ptr<WorkGate> gate,
                   bool fail)
        : RangeWork(range), _transfer(transfer), _gate(std::move(gate)), _fail(fail) {}
    void execute() override {
        if (_gate) _gate->pass();
        if (!_fail) return;
        errorCode = ORVI_NETWORK_ERROR;
        _transfer->onChunkFailed(getRange().number, createOrviError(ORVI_NETWORK_ERROR, "reset"),
                                 createOrviHTTPError(0, std::string()));
    }

private:
    ChunkedTransfer *_transfer;
    std::shared_ptr<WorkGate> _gate;
    bool _fail;
};

// The real chunked machine (its pause, drain, chunk retry and final callback) with scripted steps:
// the initial request learns the total, the rest is cut into chunks whose requests wait at the
// gate. The chunk numbered failChunk fails on its first attempt.
class GatedChunked : public ChunkedTransfer {
public:
    GatedChunked(OrviEngine *engine, const ClientCallbackHandlerPtr &handler, uint64_t total,
                 std::shared_ptr<WorkGate> gate, int failChunk)
        : ChunkedTransfer(engine, nullptr, "http://127.0.0.1/x", ORVI_CHUNKING_ALWAYS, 0, handler),
          _total(total), _gate(std::move(gate)), _failChunk(failChunk) {}

    bool isChunkingEnabled() override { return true; }
    bool isCancellable() override { return getState() != failed && getState() != finished; }
    void setIntermediateStatus(int) override {}
    int getResultHttpStatus() override { return 206; }
    int getChunkType() override { return ORVI_CHUNK_TYPE_CHUNK; }

    Work *createWork() override {
        OrviNumberedRange range;
        switch (getState()) {
            case init_pending:
                getFirstChunkRange(range);
                setState(transferring_init, __LINE__);
                return new GatedRangeWork(range, this, nullptr, false);
            case transferring_chunks: {
                if (!popNextRange(range)) {
                    setState(draining_chunks, __LINE__);
                    return nullptr;
                }
                setState(hasPendingRangesUnlocked() ? transferring_chunks : draining_chunks, __LINE__);
                const bool fail = static_cast<int>(range.number) == _failChunk && !_failed.exchange(true);
                return new GatedRangeWork(range, this, _gate, fail);
            }
            default: {
                ChunkedTransferState next = failed;
                Work *work = createWorkForBadState(next);
                setState(next, __LINE__);
                return work;
            }
        }
    }
    ChunkedTransferState transferInitFinished(Work *) override {
        setContentLength(_total);
        createChunkRanges(true);
        return hasPendingRangesUnlocked() ? transferring_chunks : completeTransfer();
    }
    ChunkedTransferState firstChunkFinished() override { return completeTransfer(); }
    ChunkedTransferState chunkFinished(Work *) override {
        if (getActiveWorkCount() <= 1 && !hasPendingRangesUnlocked()) return completeTransfer();
        return getState();
    }
    ChunkedTransferState lastChunkFinished() override { return completeTransfer(); }

private:
    const uint64_t _total;
    std::shared_ptr<WorkGate> _gate;
    const int _failChunk;
    std::atomic<bool> _failed{false};
};

// The controls of a real engine: the host's through the C interface, a chunk retry's pause with
// requeue through the engine's own operation (as the chunked transfers make it).
class EngineControls {
public:
    explicit EngineControls(orvi_handle handle) : _handle(handle) {}
    orvi_error cancel(unsigned token) { return orviCancel(_handle, token); }
    orvi_error pause(unsigned token, bool requeue) {
        return requeue ? engineFromHandle(_handle)->pause(token, true) : orviPause(_handle, token);
    }
    orvi_error resume(unsigned token, unsigned *newToken) { return orviResume(_handle, token, 0, newToken); }

private:
    orvi_handle _handle;
};

// Transfers submitted through the scheduler of a real engine with four workers (fixed strategy).
class TransferSchedulerTest : public SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        orvi_config engineConfig;
        std::memset(&engineConfig, 0, sizeof(engineConfig));
        engineConfig.minWorkerThreads = 1;
        engineConfig.maxWorkerThreads = 4;
        engineConfig.initialWorkerThreads = 4;
        engineConfig.chunkSize = chunkedtest::MiB;
        handle = orviCreate(&engineConfig);
        ASSERT_NE(nullptr, handle);
        orviRegisterCompletionCallback(handle, &onCompletion);
        orviRegisterCancellationCallback(handle, &onCancellation);
        orviRegisterErrorCallback(handle, &onError);
        orviRegisterPausedCallback(handle, &onPaused);
        orviRegisterChunkErrorRetryCallback(handle, &onRetry);
        impl = static_cast<OrviEngineImpl *>(engineFromHandle(handle));
        scheduler = impl->getScheduler();
        engine = EngineControls(handle);
    }
    void TearDown() override {
        scheduler = nullptr;
        if (handle) orviDestroy(&handle);
        SchedulerTest::TearDown();
    }
    // An initial request and then `chunks` chunks of 1 MiB; chunk failChunk fails once.
    std::shared_ptr<GatedChunked> transfer(unsigned chunks, std::shared_ptr<WorkGate> gate, int failChunk = -1) {
        auto handler = std::make_shared<ClientCallbackHandler>(handle, impl->getCallbacks(), &host);
        return std::make_shared<GatedChunked>(impl, handler, (chunks + 1) * chunkedtest::MiB, gate, failChunk);
    }
    HostCounts host;
    orvi_handle handle = nullptr;
    OrviEngineImpl *impl = nullptr;
    WorkScheduler *scheduler = nullptr;  // the engine's; hides the fixture's own
    EngineControls engine{nullptr};
};

}  // namespace

// The host pauses while four chunks are out; one of them then fails and the host's retry answer
// pauses with requeue. The host's pause holds: the failed chunk is put back, the transfer stays
// parked (paused callback made) until the host resumes it, and then it completes.
TEST_F(TransferSchedulerTest, ChunkRetryDuringHostPauseKeepsItParked) {
    auto gate = std::make_shared<WorkGate>();
    auto t = transfer(6, gate, 2);
    const unsigned id = scheduler->addWorkProvider(t);
    ASSERT_TRUE(gate->waitForWaiters(4));
    ASSERT_EQ(ORVI_SUCCESS, engine.pause(id, false));  // the host
    gate->open();                                       // chunk 2 fails: its retry pauses with requeue
    ASSERT_TRUE(waitUntil([&] { return host.paused.load() == 1; }));
    EXPECT_EQ(1, host.retryAsks.load());
    EXPECT_FALSE(t->isRequeueRequested());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, host.finals()) << "still parked";
    EXPECT_EQ(t, scheduler->findPausedWorkProvider(id));

    unsigned resumed = 0;
    ASSERT_EQ(ORVI_SUCCESS, engine.resume(id, &resumed));
    EXPECT_EQ(id, resumed);
    ASSERT_TRUE(waitUntil([&] { return host.finals() == 1; }));
    EXPECT_EQ(1, host.completions.load());
    EXPECT_EQ(1, host.paused.load());
}

// A retry's pause alone comes back by itself, with no paused callback, and the chunk is repeated.
TEST_F(TransferSchedulerTest, ChunkRetryPauseRequeuesByItself) {
    auto gate = std::make_shared<WorkGate>();
    auto t = transfer(6, gate, 2);
    scheduler->addWorkProvider(t);
    ASSERT_TRUE(gate->waitForWaiters(4));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return host.finals() == 1; }));
    EXPECT_EQ(1, host.completions.load());
    EXPECT_EQ(1, host.retryAsks.load());
    EXPECT_EQ(0, host.paused.load());
}

TEST_F(TransferSchedulerTest, CancelOfParkedTransferEndsItWithItsCancellation) {
    auto gate = std::make_shared<WorkGate>();
    auto t = transfer(6, gate);
    const unsigned id = scheduler->addWorkProvider(t);
    ASSERT_TRUE(gate->waitForWaiters(4));
    ASSERT_EQ(ORVI_SUCCESS, engine.pause(id, false));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return host.paused.load() == 1; }));

    EXPECT_EQ(ORVI_SUCCESS, engine.cancel(id));
    ASSERT_TRUE(waitUntil([&] { return host.finals() == 1; }));
    EXPECT_EQ(1, host.cancellations.load());
    EXPECT_TRUE(waitUntil([&] { return !scheduler->findWorkProvider(id); }));
}

// Many transfers, hosts pausing, resuming and cancelling at random: each ends exactly once.
TEST_F(TransferSchedulerTest, EveryAcceptedTransferEndsExactlyOnce) {
    std::vector<std::shared_ptr<GatedChunked>> all;
    std::vector<unsigned> ids;
    for (int i = 0; i < 30; ++i) {
        all.push_back(transfer(5, nullptr, i % 3 == 0 ? 2 : -1));
        ids.push_back(scheduler->addWorkProvider(all.back()));
    }
    std::vector<std::thread> hosts;
    for (int h = 0; h < 3; ++h) {
        hosts.emplace_back([&, h] {
            for (int r = 0; r < 300; ++r) {
                const unsigned id = ids[(r * 11 + h * 5) % ids.size()];
                unsigned resumed;
                switch ((r + h) % 4) {
                case 0: engine.pause(id, false); break;
                case 1: engine.pause(id, true); break;
                case 2: engine.resume(id, &resumed); break;
                default: if (r % 7 == 0) engine.cancel(id); break;
                }
            }
        });
    }
    for (auto &th : hosts) th.join();
    ASSERT_TRUE(waitUntil([&] {
        for (unsigned id : ids) {
            unsigned resumed;
            engine.resume(id, &resumed);
        }
        return host.finals() == 30;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(30, host.finals());
}
