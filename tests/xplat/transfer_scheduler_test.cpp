// ctest-label: concurrency
// A transfer built on Transfer with the real callback handler, driven by the scheduler of a real
// engine: the host's pause against a chunk retry's pause, cancel of a parked transfer, and exactly
// one final callback per accepted transfer.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "ClientCallbackHandler.h"
#include "Mutex.h"
#include "OrviEngineImpl.h"
#include "WorkScheduler.h"
#include "orvi.h"
#include "Transfer.h"
#include "scheduler_fixture.h"

namespace {

struct HostCounts {
    std::atomic<int> completions{0};
    std::atomic<int> cancellations{0};
    std::atomic<int> errors{0};
    std::atomic<int> paused{0};
    int finals() const { return completions.load() + cancellations.load() + errors.load(); }
};

void onCompletion(orvi_handle, void *user) { static_cast<HostCounts *>(user)->completions.fetch_add(1); }
void onCancellation(orvi_handle, void *user) { static_cast<HostCounts *>(user)->cancellations.fetch_add(1); }
void onError(orvi_handle, int, const char *, void *user) { static_cast<HostCounts *>(user)->errors.fetch_add(1); }
void onPaused(orvi_handle, void *user) { static_cast<HostCounts *>(user)->paused.fetch_add(1); }

// A chunk-like machine on Transfer: n works, parked when paused and drained, one final callback
// through the handler, made under the transfer lock.
class PieceTransfer : public Transfer {
public:
    PieceTransfer(OrviEngine *engine, unsigned pieces, std::shared_ptr<Gate> gate,
                  const ClientCallbackHandlerPtr &handler)
        : Transfer(engine, nullptr, "http://127.0.0.1/piece", 0, 0, handler), _remaining(pieces), _gate(gate) {}

    Work *getNextWork() override {
        ScopedLock lock(_transferLock);
        Work *work = nullptr;
        if (!isCancelled() && !isPaused() && _remaining.load() > 0) {
            _remaining.fetch_sub(1);
            work = new FakeWork(_gate);
        } else if (getActiveWorkCount() == 0 && !_finished.load()) {
            work = new NullWork();
        }
        addActiveWork(work);
        return work;
    }
    bool onFinish(Work *work) override {
        ScopedLock lock(_transferLock);
        const bool pausedNow = isPaused();
        removeActiveWork(work);
        const bool drained = getActiveWorkCount() == 0;
        if (isCancelled() || hasError()) {
            if (!drained) return false;
            if (wasCancelledDueToError()) {
                getCallbackHandler()->invokeErrorCallback(getError());
            } else {
                getCallbackHandler()->invokeCancellationCallback();
            }
            _finished.store(true);
            return true;
        }
        if (pausedNow) {
            if (!drained) return false;
            if (!isRequeueRequested()) getCallbackHandler()->invokePausedCallback();
            return true;
        }
        if (_remaining.load() == 0 && drained) {
            getCallbackHandler()->invokeCompletionCallback();
            _finished.store(true);
            return true;
        }
        return false;
    }
    bool isFinished() override { return _finished.load(); }
    unsigned getAvailableWorkCount() override {
        if (_finished.load()) return 0;
        if (!isPaused() && !isCancelled() && _remaining.load() > 0) return _remaining.load();
        return getActiveWorkCount() == 0 ? 1 : 0;
    }
    bool isChunkingEnabled() override { return true; }
    int getChunkType() override { return ORVI_CHUNK_TYPE_CHUNK; }
    bool isCancellable() override { return true; }

private:
    std::atomic<unsigned> _remaining;
    std::atomic<bool> _finished{false};
    std::shared_ptr<Gate> _gate;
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
        handle = orviCreate(&engineConfig);
        ASSERT_NE(nullptr, handle);
        orviRegisterCompletionCallback(handle, &onCompletion);
        orviRegisterCancellationCallback(handle, &onCancellation);
        orviRegisterErrorCallback(handle, &onError);
        orviRegisterPausedCallback(handle, &onPaused);
        impl = static_cast<OrviEngineImpl *>(engineFromHandle(handle));
        scheduler = impl->getScheduler();
        engine = EngineControls(handle);
    }
    void TearDown() override {
        scheduler = nullptr;
        if (handle) orviDestroy(&handle);
        SchedulerTest::TearDown();
    }
    std::shared_ptr<PieceTransfer> transfer(unsigned pieces, std::shared_ptr<Gate> gate) {
        auto handler = std::make_shared<ClientCallbackHandler>(handle, impl->getCallbacks(), &host);
        return std::make_shared<PieceTransfer>(impl, pieces, gate, handler);
    }
    HostCounts host;
    orvi_handle handle = nullptr;
    OrviEngineImpl *impl = nullptr;
    WorkScheduler *scheduler = nullptr;  // the engine's; hides the fixture's own
    EngineControls engine{nullptr};
};

}  // namespace

// The host pauses; a chunk then fails and its retry pauses with requeue. The host's pause holds:
// the transfer stays parked (paused callback made) until the host resumes it.
TEST_F(TransferSchedulerTest, ChunkRetryDuringHostPauseKeepsItParked) {
    auto gate = std::make_shared<Gate>();
    auto t = transfer(6, gate);
    const unsigned id = scheduler->addWorkProvider(t);
    ASSERT_TRUE(gate->waitForWaiters(4));
    ASSERT_EQ(ORVI_SUCCESS, engine.pause(id, false));  // the host
    ASSERT_EQ(ORVI_SUCCESS, engine.pause(id, true));   // a chunk retry
    EXPECT_FALSE(t->isRequeueRequested());
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return host.paused.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0, host.finals()) << "still parked";
    EXPECT_EQ(t, scheduler->findPausedWorkProvider(id));

    unsigned resumed = 0;
    ASSERT_EQ(ORVI_SUCCESS, engine.resume(id, &resumed));
    EXPECT_EQ(id, resumed);
    ASSERT_TRUE(waitUntil([&] { return host.finals() == 1; }));
    EXPECT_EQ(1, host.completions.load());
}

// A retry's pause alone comes back by itself, with no paused callback.
TEST_F(TransferSchedulerTest, ChunkRetryPauseRequeuesByItself) {
    auto gate = std::make_shared<Gate>();
    auto t = transfer(6, gate);
    const unsigned id = scheduler->addWorkProvider(t);
    ASSERT_TRUE(gate->waitForWaiters(4));
    ASSERT_EQ(ORVI_SUCCESS, engine.pause(id, true));
    gate->open();
    ASSERT_TRUE(waitUntil([&] { return host.finals() == 1; }));
    EXPECT_EQ(1, host.completions.load());
    EXPECT_EQ(0, host.paused.load());
}

TEST_F(TransferSchedulerTest, CancelOfParkedTransferEndsItWithItsCancellation) {
    auto gate = std::make_shared<Gate>();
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
    std::vector<std::shared_ptr<PieceTransfer>> all;
    std::vector<unsigned> ids;
    for (int i = 0; i < 30; ++i) {
        all.push_back(transfer(5, nullptr));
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
