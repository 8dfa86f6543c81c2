// ctest-label: concurrency
// Pause, resume and cancel in every state, final callbacks that call back into the scheduler,
// and destruction with queued, running and parked transfers.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <algorithm>
#include <cstring>
#include <future>

#include "OrviEngineImpl.h"
#include "WorkSchedulerImpl.h"
#include "orvi.h"
#include "scheduler_fixture.h"

namespace {

// The real engine's controls: cancel, pause and resume through the C interface (a pause with
// requeue, which only the chunk-retry path asks for, through the engine's own operation).
class EngineControls {
public:
    explicit EngineControls(orvi_handle handle) : _handle(handle) {}
    int cancel(unsigned token) { return orviCancel(_handle, token); }
    int pause(unsigned token, bool requeue) {
        return requeue ? engineFromHandle(_handle)->pause(token, true) : orviPause(_handle, token);
    }
    int resume(unsigned token, unsigned *newToken) { return orviResume(_handle, token, 0, newToken); }

private:
    orvi_handle _handle;
};

// Fake providers submitted through the scheduler of a real engine (fixed strategy: its target is
// its maximum) and controlled through the engine.
class SchedulerControlTest : public SchedulerTest {
protected:
    void make(uint32_t maxThreads, uint32_t target) {
        // Zeroing the whole struct gives each field not set below a defined value of 0.
        orvi_config engineConfig;
        std::memset(&engineConfig, 0, sizeof(engineConfig));
        engineConfig.minWorkerThreads = 1;
        // The pool gets the smaller of the two numbers, and that bounds how many works can wait at
        // a gate at once. make(4, 2) gives 2 workers, so a transfer of 5 works has 2 held at the
        // gate and 3 not yet handed out.
        engineConfig.maxWorkerThreads = std::min(maxThreads, target);
        engineConfig.initialWorkerThreads = engineConfig.maxWorkerThreads;
        handle = orviCreate(&engineConfig);
        ASSERT_NE(nullptr, handle);
        // The engine owns this scheduler. The pointer is borrowed and goes stale with the engine,
        // which is why destroyEngine clears it first.
        scheduler = static_cast<WorkSchedulerImpl *>(static_cast<OrviEngineImpl *>(engineFromHandle(handle))->getScheduler());
        engine.reset(new EngineControls(handle));
    }
    void TearDown() override {
        // The engine has to go before the base class compares the count of stuck works, because
        // its destruction is what wakes works still held at a gate. The base class finds its own
        // scheduler pointer empty, since make leaves it unset, and deletes nothing.
        destroyEngine();
        SchedulerTest::TearDown();
    }
    // Destroys the engine on a helper thread; fails (and aborts) when that takes over 15 s.
    void destroyEngine() {
        // A null handle means there is nothing to destroy, so a test may destroy the engine itself
        // and TearDown may call this again.
        if (!handle) return;
        scheduler = nullptr;
        orvi_handle raw = handle;
        // The handle now lives on only in the task. The controls object still holds its own copy,
        // so it must not be used again until make replaces it.
        handle = nullptr;
        // The lambda is mutable because orviDestroy takes the address of the handle, and a
        // captured copy would otherwise be const.
        std::packaged_task<void()> task([raw]() mutable { orviDestroy(&raw); });
        std::future<void> done = task.get_future();
        std::thread thread(std::move(task));
        if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            ADD_FAILURE() << "engine destruction deadlocked";
            // A stuck thread can't be joined, and destroying a joinable std::thread ends the
            // process anyway. The failure is recorded first so that the reason is printed.
            std::abort();
        }
        thread.join();
    }
    orvi_handle handle = nullptr;
    WorkSchedulerImpl *scheduler = nullptr;  // the engine's; hides the fixture's own
    std::unique_ptr<EngineControls> engine;
};

}  // namespace

TEST_F(SchedulerControlTest, PauseWithRequeueComesBackUnderItsIdWhenItsWorksAreBack) {
    make(4, 2);
    auto gate = std::make_shared<Gate>();
    auto p = provider(5, 0, false, gate);
    const unsigned id = scheduler->addWorkProvider(p);
    // Both workers must hold a work before the pause. Otherwise it could reach the transfer while
    // it still waits in its queue, which is a different case.
    ASSERT_TRUE(gate->waitForWaiters(2));

    EXPECT_EQ(ORVI_SUCCESS, engine->pause(id, true));
    EXPECT_EQ(p, scheduler->findPausedWorkProvider(id)) << "it leaves its queue at once";
    gate->open();
    ASSERT_TRUE(p->waitForFinal());
    // The 2 held works come back first, then the transfer is queued again and hands out the other
    // 3. No resume is called, so a completion proves that the requeue happened by itself.
    EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
    // A pause with requeue is passing, so the transfer is not told that it was paused.
    EXPECT_EQ(0u, p->pausedCallbackCount());
    EXPECT_EQ(id, p->getToken());
    EXPECT_EQ(5u, p->worksFinished());
}

TEST_F(SchedulerControlTest, PauseWithoutRequeueParksUntilResumedUnderTheSameId) {
    make(4, 2);
    auto gate = std::make_shared<Gate>();
    auto p = provider(5, 0, false, gate);
    const unsigned id = scheduler->addWorkProvider(p);
    ASSERT_TRUE(gate->waitForWaiters(2));

    EXPECT_EQ(ORVI_SUCCESS, engine->pause(id, false));
    gate->open();
    // The paused callback marks the point where both held works are back and the transfer is
    // parked with 3 works left.
    ASSERT_TRUE(p->waitForPaused(1));
    // Gives a transfer that was wrongly queued again time to finish. Too short a wait could miss
    // such an error but can't fail a correct run.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FakeProvider::Final::none, p->finalCallback()) << "parked, not run on";
    EXPECT_EQ(p, scheduler->findWorkProvider(id));

    unsigned resumed = 0;
    EXPECT_EQ(ORVI_SUCCESS, engine->resume(id, &resumed));
    EXPECT_EQ(id, resumed);
    // The gate is already open, so by now the transfer may be running or finished. The answer has
    // to be the same in both cases.
    EXPECT_EQ(ORVI_RESUME_FAILED, engine->resume(id, &resumed)) << "no longer parked";
    ASSERT_TRUE(p->waitForFinal());
    EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
    EXPECT_EQ(5u, p->worksFinished());
}

// Paused while it waited in its queue: no work comes back, so only the resume clears the pause.
TEST_F(SchedulerControlTest, ResumeOfTransferPausedWhileQueuedRunsIt) {
    make(1, 1);
    auto gate = std::make_shared<Gate>();
    auto blocker = provider(1, 0, false, gate);
    scheduler->addWorkProvider(blocker);
    ASSERT_TRUE(gate->waitForWaiters(1));
    // This one has no gate, so once the blocker is done nothing but the pause keeps it from
    // running.
    auto p = provider(2);
    const unsigned id = scheduler->addWorkProvider(p);

    EXPECT_EQ(ORVI_SUCCESS, engine->pause(id, false));
    // The second pause asks for a requeue, yet it must not turn the first one into a passing
    // pause: no work has finished when that is checked below, after the worker has become free.
    EXPECT_EQ(ORVI_SUCCESS, engine->pause(id, true)) << "a second pause answers 0";
    EXPECT_TRUE(p->isPaused());
    gate->open();
    ASSERT_TRUE(blocker->waitForFinal());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(0u, p->worksFinished());

    unsigned resumed = 0;
    ASSERT_EQ(ORVI_SUCCESS, engine->resume(id, &resumed));
    EXPECT_EQ(id, resumed);
    EXPECT_FALSE(p->isPaused()) << "the resume clears the pause";
    ASSERT_TRUE(p->waitForFinal());
    EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
}

// Resumed while its running work is still out, it offers no work and its queue refuses it; it
// is queued again when that work comes back with more to do.
TEST_F(SchedulerControlTest, ResumeBeforeTheWorksAreBackStillRunsItToTheEnd) {
    make(2, 2);
    auto gate = std::make_shared<Gate>();
    auto p = provider(3, 0, false, gate);
    // With one work out at a time, the transfer has nothing to offer while that work waits at the
    // gate, although a second worker is idle. This creates the state in which its queue refuses it
    // on resume.
    p->oneAtATime.store(true);
    const unsigned id = scheduler->addWorkProvider(p);
    ASSERT_TRUE(gate->waitForWaiters(1));
    ASSERT_EQ(ORVI_SUCCESS, engine->pause(id, false));
    unsigned resumed = 0;
    ASSERT_EQ(ORVI_SUCCESS, engine->resume(id, &resumed));
    EXPECT_EQ(id, resumed);
    EXPECT_EQ(p, scheduler->findWorkProvider(id)) << "still found for cancel and pause";
    gate->open();
    // The first of the 3 works returns after the resume, and its return has to queue the transfer
    // again for the other 2. If the resume were lost, this wait would fail.
    ASSERT_TRUE(p->waitForFinal());
    EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
    EXPECT_EQ(3u, p->worksFinished());
}

TEST_F(SchedulerControlTest, PauseOfCancelledAnswers5AndResumeOfUnparkedFindsNothing) {
    make(1, 1);
    auto gate = std::make_shared<Gate>();
    auto p = provider(2, 0, false, gate);
    const unsigned id = scheduler->addWorkProvider(p);
    ASSERT_TRUE(gate->waitForWaiters(1));
    // Starts at a value other than 0 so that the clearing can be seen.
    unsigned resumed = 99;
    EXPECT_EQ(ORVI_RESUME_FAILED, engine->resume(id, &resumed));
    EXPECT_EQ(0u, resumed) << "the interface clears the id it gives no transfer for";
    EXPECT_EQ(ORVI_SUCCESS, engine->cancel(id));
    // Goes to the scheduler with the provider itself, so the answer does not depend on whether the
    // id can still be looked up after the cancel.
    EXPECT_EQ(ORVI_CANCELLED, scheduler->pauseWorkProvider(p, false));
    EXPECT_FALSE(p->isPaused());
    // The gate stays closed in this test, so the end has to come from the cancel alone, without
    // help from the test.
    ASSERT_TRUE(p->waitForFinal());
    EXPECT_EQ(FakeProvider::Final::cancellation, p->finalCallback());
}

// Cancel in each state ends the transfer with exactly one cancellation callback.
TEST_F(SchedulerControlTest, CancelInEveryStateEndsWithOneCancellation) {
    enum class State { queued, running, pausedWhileQueued, parkedDrained, parkedWithWorksOut };
    const State states[] = {State::queued, State::running, State::pausedWhileQueued, State::parkedDrained,
                            State::parkedWithWorksOut};
    for (State state : states) {
        SCOPED_TRACE(static_cast<int>(state));
        // One worker keeps a transfer queued behind the blocker; two let its works run.
        const bool queuedState = state == State::queued || state == State::pausedWhileQueued;
        make(queuedState ? 1 : 2, queuedState ? 1 : 2);
        auto blockerGate = std::make_shared<Gate>();
        auto gate = std::make_shared<Gate>();
        // Stays null in the states that need no blocker, and the test for it further down relies
        // on that.
        FakeProviderPtr blocker;
        FakeProviderPtr p = provider(3, 0, false, gate);
        unsigned id = 0;
        switch (state) {
        case State::queued:
        case State::pausedWhileQueued:
            blocker = provider(1, 0, false, blockerGate);
            scheduler->addWorkProvider(blocker);
            // The blocker must hold the only worker before the transfer is added, or the transfer
            // could start running instead of staying queued.
            ASSERT_TRUE(blockerGate->waitForWaiters(1));
            id = scheduler->addWorkProvider(p);
            if (state == State::pausedWhileQueued) {
                ASSERT_EQ(ORVI_SUCCESS, engine->pause(id, false));
            }
            break;
        case State::running:
            id = scheduler->addWorkProvider(p);
            ASSERT_TRUE(gate->waitForWaiters(2));
            break;
        case State::parkedDrained:
            id = scheduler->addWorkProvider(p);
            ASSERT_TRUE(gate->waitForWaiters(2));
            ASSERT_EQ(ORVI_SUCCESS, engine->pause(id, false));
            // The gate opens after the pause, not before. In the other order the 2 works could
            // return early and the third could be handed out before the pause took hold.
            gate->open();
            ASSERT_TRUE(p->waitForPaused(1));
            break;
        case State::parkedWithWorksOut:
            id = scheduler->addWorkProvider(p);
            ASSERT_TRUE(gate->waitForWaiters(2));
            // The gate stays closed here, so 2 works are still out when the cancel arrives, and
            // the cancel has to end them.
            ASSERT_EQ(ORVI_SUCCESS, engine->pause(id, false));
            break;
        }
        EXPECT_EQ(ORVI_SUCCESS, engine->cancel(id));
        // Passes the provider rather than the id, so the second cancel reaches the transfer even
        // if its id is no longer known.
        EXPECT_EQ(ORVI_CANCELLED, scheduler->cancelWorkProvider(p)) << "a second cancel";
        // Opened after both cancels, so that they meet the transfer while the blocker still holds
        // the only worker.
        if (blocker) blockerGate->open();
        ASSERT_TRUE(p->waitForFinal());
        EXPECT_EQ(FakeProvider::Final::cancellation, p->finalCallback());
        // Polled rather than checked once, because the final callback can be seen before the
        // scheduler has let go of the id.
        EXPECT_TRUE(waitUntil([&] { return !scheduler->findWorkProvider(id); })) << "still known after its end";
        // Leaves time for a wrong second callback to arrive before the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(1u, p->finalCallbackCount());
        EXPECT_EQ(ORVI_INVALID_PARAMETERS, engine->cancel(id)) << "a finished transfer is not found";
        // Each round builds its own engine. Without this call the next make would overwrite the
        // handle and leave the old engine running.
        destroyEngine();
    }
}

TEST_F(SchedulerControlTest, CancelRefusedByTheTransferChangesNothing) {
    make(2, 2);
    auto gate = std::make_shared<Gate>();
    auto p = provider(1, 0, false, gate);
    p->refuseHostCancel.store(true);
    const unsigned id = scheduler->addWorkProvider(p);
    ASSERT_TRUE(gate->waitForWaiters(1));
    // The refusal must leave the held work and the transfer as they were, so that opening the gate
    // leads to a completion and not to a cancellation.
    EXPECT_EQ(ORVI_CANCEL_REFUSED, engine->cancel(id));
    gate->open();
    ASSERT_TRUE(p->waitForFinal());
    EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
}

// Final callbacks run with the work lock and the provider's lock held; they may cancel, pause
// and resume other transfers through the engine while host threads do the same.
TEST_F(SchedulerControlTest, FinalCallbacksCallCancelPauseAndResume) {
    // Eight workers leave room for everything: the victim holds 4 of them at its gate throughout,
    // and the rest serve the trigger and the resumed transfer.
    make(8, 8);
    auto gate = std::make_shared<Gate>();
    auto parkedGate = std::make_shared<Gate>();
    auto victim = provider(4, 0, false, gate);
    auto parked = provider(2, 0, false, parkedGate);
    const unsigned victimId = scheduler->addWorkProvider(victim);
    const unsigned parkedId = scheduler->addWorkProvider(parked);
    ASSERT_TRUE(gate->waitForWaiters(4));
    ASSERT_TRUE(parkedGate->waitForWaiters(2));
    ASSERT_EQ(ORVI_SUCCESS, engine->pause(parkedId, false));
    parkedGate->open();
    // Both works of this transfer are done by now, yet it stays parked without a final callback.
    // Its completion has to wait for the resume made in the trigger's callback.
    ASSERT_TRUE(parked->waitForPaused(1));

    std::atomic<int> cancelResult{-1}, pauseResult{-1}, resumeResult{-1}, selfCancel{-1};
    std::atomic<unsigned> resumedId{0};
    auto trigger = provider(1);
    trigger->onFinalCallback = [&](FakeProvider &self, FakeProvider::Final) {
        selfCancel.store(engine->cancel(self.getToken()));
        // The pause has to come before the cancel, since a cancelled transfer answers a pause with
        // ORVI_CANCELLED and the expected success would be lost.
        pauseResult.store(engine->pause(victimId, true));
        cancelResult.store(engine->cancel(victimId));
        unsigned id = 0;
        resumeResult.store(engine->resume(parkedId, &id));
        resumedId.store(id);
    };
    // A host thread takes the same engine lock meanwhile.
    std::atomic<bool> stop{false};
    // The loop touches the victim alone, so the result of resuming the parked transfer depends on
    // the callback and not on a race with this thread.
    std::thread host([&] {
        while (!stop.load()) {
            engine->pause(victimId, false);
            unsigned ignored;
            engine->resume(victimId, &ignored);
        }
    });
    // Added after the host thread has been created, so that the callback can compete with it for
    // the locks.
    scheduler->addWorkProvider(trigger);
    ASSERT_TRUE(trigger->waitForFinal());
    // The victim's gate is not opened, so it can end only through the cancel in the callback.
    ASSERT_TRUE(victim->waitForFinal());
    ASSERT_TRUE(parked->waitForFinal());
    stop.store(true);
    host.join();

    EXPECT_EQ(ORVI_CANCELLED, selfCancel.load()) << "a finished transfer refuses its own cancel";
    EXPECT_EQ(ORVI_SUCCESS, pauseResult.load());
    EXPECT_EQ(ORVI_SUCCESS, cancelResult.load());
    EXPECT_EQ(ORVI_SUCCESS, resumeResult.load());
    EXPECT_EQ(parkedId, resumedId.load());
    EXPECT_EQ(FakeProvider::Final::cancellation, victim->finalCallback());
    EXPECT_EQ(FakeProvider::Final::completion, parked->finalCallback());
}

TEST_F(SchedulerControlTest, PausedCallbackMayResumeItself) {
    make(2, 2);
    auto gate = std::make_shared<Gate>();
    auto p = provider(4, 0, false, gate);
    const unsigned id = scheduler->addWorkProvider(p);
    std::atomic<int> resumeResult{-1};
    // Setting this after the transfer was added is in time, because the paused callback can't come
    // before the pause below.
    p->onPausedCallback = [&](FakeProvider &) {
        unsigned again = 0;
        // For this to succeed, the transfer must already be parked under its id when its paused
        // callback runs. A callback made earlier would get ORVI_RESUME_FAILED, and the transfer
        // would then stay parked.
        resumeResult.store(engine->resume(id, &again));
    };
    ASSERT_TRUE(gate->waitForWaiters(2));
    ASSERT_EQ(ORVI_SUCCESS, engine->pause(id, false));
    gate->open();
    ASSERT_TRUE(p->waitForFinal());
    EXPECT_EQ(ORVI_SUCCESS, resumeResult.load());
    EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
    EXPECT_EQ(4u, p->worksFinished());
}

TEST_F(SchedulerControlTest, PauseResumeAndCancelFromManyThreadsEndEveryTransferOnce) {
    make(6, 6);
    std::vector<FakeProviderPtr> all;
    std::vector<unsigned> ids;
    for (int i = 0; i < 40; ++i) {
        auto p = provider(6);
        p->workScript.httpStatus = 200;
        all.push_back(p);
        ids.push_back(scheduler->addWorkProvider(p));
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < 3; ++t) {
        hosts.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The step of 7 shares no factor with 40, so each thread passes over all 40
                // transfers every 40 rounds, 5 times in all. The offset by thread spreads them
                // out: in round 0 they start at 0, 13 and 26.
                const unsigned id = ids[(round * 7 + t * 13) % ids.size()];
                unsigned resumed;
                // Adding the thread number makes the three threads take different branches in the
                // same round number. In round 0, thread 0 pauses, thread 1 resumes and thread 2
                // cancels.
                switch ((round + t) % 3) {
                case 0: engine->pause(id, round % 2 == 0); break;
                case 1: engine->resume(id, &resumed); break;
                // Cancels are thinned out to rounds divisible by 5, so that many transfers live
                // long enough to be paused and resumed repeatedly.
                default: if (round % 5 == 0) engine->cancel(id); break;
                }
            }
        });
    }
    // All host threads must be done before the last resumes, or a late pause could park a transfer
    // again with nobody left to resume it.
    for (auto &h : hosts) h.join();
    // Whatever is left parked is resumed so that everything ends.
    for (unsigned id : ids) {
        unsigned resumed;
        // The result is ignored because the transfer may have ended already or may not be parked.
        engine->resume(id, &resumed);
    }
    for (auto &p : all) {
        ASSERT_TRUE(p->waitForFinal()) << "token " << p->getToken();
        EXPECT_EQ(1u, p->finalCallbackCount());
    }
}

// Destruction cancels what is queued, running and parked (also requests of a parked transfer that
// are still running), so it never waits for them: the gates are never opened here.
TEST_F(SchedulerControlTest, DestroyWithQueuedRunningAndParkedTransfers) {
    make(3, 3);
    // The number of live works is compared with this starting value rather than with 0, so works
    // left from elsewhere don't matter.
    const int liveBefore = FakeWork::liveCount();
    auto gate = std::make_shared<Gate>();
    auto running = provider(1, 0, false, gate);
    auto parkedBusy = provider(2, 0, false, gate);
    auto queued = provider(3, 0, false, gate);
    const unsigned runningId = scheduler->addWorkProvider(running);
    const unsigned parkedBusyId = scheduler->addWorkProvider(parkedBusy);
    // One work of the first transfer and two of the second fill all 3 workers, so what is added
    // from here on can't start.
    ASSERT_TRUE(gate->waitForWaiters(3));
    scheduler->addWorkProvider(queued);
    ASSERT_EQ(ORVI_SUCCESS, engine->pause(parkedBusyId, false));  // its two works still run

    auto drainedGate = std::make_shared<Gate>();
    auto parkedDrained = provider(3, 0, false, drainedGate);
    const unsigned parkedDrainedId = scheduler->addWorkProvider(parkedDrained);
    // With no worker free, this transfer is parked before any of its works is handed out, so it
    // has none out. Its gate is never reached.
    ASSERT_EQ(ORVI_SUCCESS, engine->pause(parkedDrainedId, false));

    const auto start = std::chrono::steady_clock::now();
    destroyEngine();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Tighter than the 15 s at which destroyEngine gives up, so a shut-down that is slow but not
    // stuck fails too.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // Read without waiting: the final callback must have been made before the destruction
    // returned.
    EXPECT_EQ(FakeProvider::Final::cancellation, running->finalCallback());
    EXPECT_TRUE(running->lastCancelDueToError());
    EXPECT_TRUE(parkedBusy->isCancelled());
    EXPECT_TRUE(queued->isCancelled());
    EXPECT_TRUE(parkedDrained->isCancelled());
    EXPECT_EQ(0u, parkedBusy->worksOut());
    EXPECT_EQ(0u, running->worksOut());
    (void)runningId;
    // The test's own references go before the count is taken, so that works freed together with
    // their provider are counted as deleted.
    running.reset();
    parkedBusy.reset();
    queued.reset();
    parkedDrained.reset();
    EXPECT_EQ(liveBefore, FakeWork::liveCount()) << "every work was deleted";
}
