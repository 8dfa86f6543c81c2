// ctest-label: concurrency
// The scheduler's ids, queue rotation, worker-count rules, watchdog and monitor records, on the
// real pool with fake providers.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "StrategyMonitorRecord.h"
#include "TestSeams.h"
#include "scheduler_fixture.h"

namespace {

// Does nothing, because only its address matters: the test registers it to mark a monitor callback
// as present and reads the records from the fake provider.
void monitorSink(orvi_handle, int, const void *, uint64_t, void *) {}

}  // namespace

// An id of 0 is what addWorkProvider returns for a refused provider, so the counter must skip it
// when it wraps.
TEST_F(SchedulerTest, IdsStartAtOneAndWrapPastZero) {
    makeScheduler(1, 4, 4);
    auto a = provider(1);
    auto b = provider(1);
    EXPECT_EQ(1u, scheduler->addWorkProvider(a));
    EXPECT_EQ(2u, scheduler->addWorkProvider(b));
    ASSERT_TRUE(a->waitForFinal());
    ASSERT_TRUE(b->waitForFinal());

    // Puts the counter two steps before the wrap. The next id is 0xFFFFFFFF, the one after it
    // would be 0 and has to become 1.
    scheduler->setTokenCounterForTest(0xFFFFFFFEu);
    auto c = provider(1);
    auto d = provider(1);
    EXPECT_EQ(0xFFFFFFFFu, scheduler->addWorkProvider(c));
    EXPECT_EQ(1u, scheduler->addWorkProvider(d)) << "the counter wraps to 1, never 0";
    EXPECT_TRUE(c->waitForFinal());
    EXPECT_TRUE(d->waitForFinal());
}

// A token set beforehand is returned as it is instead of a fresh id, and the provider still runs
// to completion.
TEST_F(SchedulerTest, ProviderWithTokenKeepsIt) {
    makeScheduler(1, 4, 4);
    auto p = provider(1);
    p->setToken(77);
    EXPECT_EQ(77u, scheduler->addWorkProvider(p));
    EXPECT_TRUE(p->waitForFinal());
    EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
}

// A final callback may submit new work while the scheduler is being destroyed. That submission has
// to be refused with 0 and must not start anything.
TEST_F(SchedulerTest, RefusesAfterDestructionBegan) {
    makeScheduler(1, 4, 4);
    auto gate = std::make_shared<Gate>();
    auto running = provider(1, 0, false, gate);
    // Taken before the shutdown, so the callback does not go through the fixture's scheduler
    // member while destroyScheduler is working on it.
    WorkSchedulerImpl *raw = scheduler.get();
    // Starts at a value other than 0, so a callback that never ran cannot look like a refusal.
    std::atomic<unsigned> tokenDuringShutdown{12345};
    running->onFinalCallback = [&](FakeProvider &, FakeProvider::Final) {
        tokenDuringShutdown.store(raw->addWorkProvider(std::make_shared<FakeProvider>(1)));
    };
    ASSERT_NE(0u, scheduler->addWorkProvider(running));
    // Makes sure the work is already running, so destruction has to cancel running work and not
    // merely drop a queued provider.
    ASSERT_TRUE(gate->waitForWaiters(1));
    destroyScheduler();  // cancels the running work; its final callback submits again
    EXPECT_EQ(FakeProvider::Final::cancellation, running->finalCallback());
    EXPECT_EQ(0u, tokenDuringShutdown.load());
}

// One worker; a blocker holds it while single requests and a chunked transfer queue up. The
// blocker sits in the chunked queue, so the serial queue is asked first afterwards.
TEST_F(SchedulerTest, QueuesServeAlternatelySerialFirst) {
    // With a single worker the works are handed out one after another, which makes the order a
    // strict sequence that can be compared.
    makeScheduler(1, 1, 1);
    auto gate = std::make_shared<Gate>();
    auto blocker = provider(1, 0, false, gate);
    ASSERT_EQ(1u, scheduler->addWorkProvider(blocker));
    ASSERT_TRUE(gate->waitForWaiters(1));

    // The third argument sends a provider to the serial queue. The chunked provider has three
    // works and therefore comes up three times.
    auto s1 = provider(1, 0, true), s2 = provider(1, 0, true), s3 = provider(1, 0, true);
    auto chunked = provider(3);
    ASSERT_EQ(2u, scheduler->addWorkProvider(s1));
    ASSERT_EQ(3u, scheduler->addWorkProvider(chunked));
    ASSERT_EQ(4u, scheduler->addWorkProvider(s2));
    ASSERT_EQ(5u, scheduler->addWorkProvider(s3));
    // The gate opens only after everything is queued, so the rotation does not depend on how
    // quickly the submissions were made.
    gate->open();
    for (auto &p : {s1, s2, s3, chunked}) ASSERT_TRUE(p->waitForFinal());

    // The ids are blocker 1, s1 2, chunked 3, s2 4 and s3 5. After the blocker the queues take
    // turns: serial 2, chunked 3, serial 4, chunked 3, serial 5, chunked 3. The long transfer
    // cannot hold up the single requests, nor they it.
    const std::vector<unsigned> expected{1, 2, 3, 4, 3, 5, 3};
    EXPECT_EQ(expected, FakeProvider::handOutOrder());
}

// The number of workers is the smallest of target, maximum and available works. For the second
// case that is min(8, 8, 2) = 2.
TEST_F(SchedulerTest, SubmissionStartsWorkersUpToTargetAndAvailableWork) {
    struct Case {
        uint32_t target, maximum;
        unsigned works;
        unsigned expectedRunning;
    };
    const Case cases[] = {
        {3, 8, 10, 3},  // the target bounds
        {8, 8, 2, 2},   // the available work bounds
        {8, 4, 10, 4},  // the strategy's maximum bounds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "target " << c.target << " max " << c.maximum << " works " << c.works);
        makeScheduler(1, 16, c.target);
        // Replaces the maximum of 16 given above before anything is submitted, so the worker
        // decisions of this case see the new value.
        strategy->maximum.store(c.maximum);
        auto gate = std::make_shared<Gate>();
        auto p = provider(c.works, 0, false, gate);
        scheduler->addWorkProvider(p);
        ASSERT_TRUE(gate->waitForWaiters(c.expectedRunning));
        // Reaching the expected count is not enough. The pause gives a surplus worker time to
        // appear before the exact counts are checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(c.expectedRunning, gate->waiters());
        EXPECT_EQ(c.expectedRunning, scheduler->getWorkerCount());
        gate->open();
        ASSERT_TRUE(p->waitForFinal());
        // Looks at the peak over the whole run, which also catches a surplus worker that started
        // only after the gate had opened.
        EXPECT_LE(gate->maxConcurrent(), c.expectedRunning);
        destroyScheduler();
    }
}

// Finished work is another moment at which workers are started. At first one worker holds a and
// two hold works of b, which meets the target of 3.
TEST_F(SchedulerTest, FinishedWorkStartsMoreWorkersWhenTargetRises) {
    makeScheduler(1, 16, 3);
    auto first = std::make_shared<Gate>();
    auto rest = std::make_shared<Gate>();
    auto a = provider(1, 0, false, first);
    auto b = provider(10, 0, false, rest);
    scheduler->addWorkProvider(a);
    scheduler->addWorkProvider(b);
    ASSERT_TRUE(first->waitForWaiters(1));
    ASSERT_TRUE(rest->waitForWaiters(2));

    strategy->target.store(5);
    first->open();  // a's work finishes without a time-out: two more workers start
    // The worker freed from a takes a third work of b, and two new workers bring the waiters to 5.
    ASSERT_TRUE(rest->waitForWaiters(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(5u, rest->waiters());
    EXPECT_EQ(5u, scheduler->getWorkerCount());
    rest->open();
    ASSERT_TRUE(b->waitForFinal());
}

// A time-out makes the pool shrink. Three workers run with a minimum of 1, so the one that reports
// the time-out may end.
TEST_F(SchedulerTest, TimedOutWorkRetiresItsWorkerAboveMinimum) {
    makeScheduler(1, 16, 3);
    auto first = std::make_shared<Gate>();
    auto rest = std::make_shared<Gate>();
    auto a = provider(1, 0, false, first);
    a->workScript.timedOut = true;
    // Ten works keep b supplied throughout, so the fall from 3 workers to 2 cannot be explained by
    // a lack of work.
    auto b = provider(10, 0, false, rest);
    scheduler->addWorkProvider(a);
    scheduler->addWorkProvider(b);
    ASSERT_TRUE(rest->waitForWaiters(2));
    ASSERT_TRUE(first->waitForWaiters(1));
    first->open();
    // The worker ends on its own thread some time after the gate opens, so the count is polled and
    // not read once.
    EXPECT_TRUE(waitUntil([&] { return scheduler->getWorkerCount() == 2; }));
    EXPECT_EQ(1u, strategy->timedOutReports.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(2u, rest->waiters()) << "the timed-out worker ended instead of taking more work";
    rest->open();
    ASSERT_TRUE(b->waitForFinal());
}

// Here the minimum is 2 and the maximum 1. The maximum wins, so one worker runs, and since that is
// not above the minimum a time-out does not retire it.
TEST_F(SchedulerTest, MaximumBelowMinimumRunsOneWorkerThatNeverRetires) {
    makeScheduler(2, 1, 1);
    auto gate = std::make_shared<Gate>();
    auto p = provider(6, 0, false, gate);
    p->workScript.timedOut = true;  // even timed-out works keep the only worker
    scheduler->addWorkProvider(p);
    ASSERT_TRUE(gate->waitForWaiters(1));
    gate->open();
    ASSERT_TRUE(p->waitForFinal());
    // Not retiring after a time-out does not mean staying forever: once the works are used up the
    // last worker leaves as well.
    EXPECT_TRUE(waitUntil([&] { return scheduler->getWorkerCount() == 0; }));
    EXPECT_EQ(1u, gate->maxConcurrent());
    // Every one of the six timed-out works is reported to the strategy, even though the worker
    // stays.
    EXPECT_EQ(6u, strategy->timedOutReports.load());
}

// Four threads submit 50 providers each, with 1 to 4 works and both kinds of queue mixed. Every
// one of the 200 must get exactly one final callback, and that a completion.
TEST_F(SchedulerTest, ManyTransfersOnManyThreadsAllFinishOnce) {
    makeScheduler(2, 8, 4);
    std::vector<FakeProviderPtr> all;
    std::mutex allMutex;
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                auto p = std::make_shared<FakeProvider>(1 + (i % 4), i % 3, (i + t) % 2 == 0);
                // A failed assertion here leaves only the lambda, so the other threads go on
                // submitting.
                ASSERT_NE(0u, scheduler->addWorkProvider(p));
                // Protects the shared list. The lock is taken after the submission, so the threads
                // still compete inside the scheduler.
                std::lock_guard<std::mutex> lock(allMutex);
                all.push_back(p);
            }
        });
    }
    for (auto &h : hosts) h.join();
    for (auto &p : all) {
        ASSERT_TRUE(p->waitForFinal());
        EXPECT_EQ(1u, p->finalCallbackCount());
        EXPECT_EQ(FakeProvider::Final::completion, p->finalCallback());
    }
    EXPECT_TRUE(waitUntil([&] { return scheduler->getWorkerCount() == 0; }));
    EXPECT_LE(scheduler->getWorkerCount(), 8u);
}

// A submission made while the only worker is leaving (it chose a provider that then gave no
// work) gets a worker of its own at once, not from the 60-second watchdog.
TEST_F(SchedulerTest, SubmissionRacingTheLastWorkersExitGetsAWorker) {
    // The maximum of 1 matters: while the leaving worker still counts, the late submission cannot
    // start a second one.
    makeScheduler(1, 1, 1);
    auto stalling = provider(1);
    std::promise<void> entered, proceed;
    std::shared_future<void> proceedFuture = proceed.get_future().share();
    // Lets only the first call block. A second set_value on the same promise would throw.
    std::atomic<bool> first{true};
    // The first request for work yields none, which is what makes the worker leave although a
    // provider was there.
    stalling->nullAnswers.store(1);
    stalling->onGetNextWork = [&] {
        if (first.exchange(false)) {
            entered.set_value();
            proceedFuture.wait();
        }
    };
    scheduler->addWorkProvider(stalling);
    // Fixes the order of events: the late provider is submitted only when the worker has already
    // chosen the stalling one.
    entered.get_future().wait();  // the worker is inside stalling's getNextWork, still counted

    auto late = provider(1, 5);
    ASSERT_NE(0u, scheduler->addWorkProvider(late));
    proceed.set_value();  // stalling answers none; the worker leaves
    EXPECT_TRUE(late->waitForFinal(5000)) << "the late submission waited for the watchdog";
}

// A worker that finds no provider no longer counts once the region that decided so ends: a
// submission made right then starts a worker of its own instead of waiting for the watchdog.
TEST_F(SchedulerTest, SubmissionRightAfterTheLastWorkerFoundNothingGetsAWorker) {
    makeScheduler(1, 1, 1);
    auto late = provider(1, 5);
    std::atomic<bool> armed{true};
    // Starts at -1, so a hook that never ran is not mistaken for a count of 0.
    std::atomic<int> countWhenLeaving{-1};
    std::atomic<unsigned> lateToken{0};
    scheduler->setLeavingWorkerHookForTest([&] {
        // The worker started for the late provider also leaves and runs the hook again; the
        // exchange limits the test to one extra submission.
        if (!armed.exchange(false)) return;
        countWhenLeaving = static_cast<int>(scheduler->getWorkerCount());
        lateToken = scheduler->addWorkProvider(late);  // the leaving worker's thread, between region and exit
    });
    auto first = provider(1);
    ASSERT_NE(0u, scheduler->addWorkProvider(first));
    ASSERT_TRUE(first->waitForFinal());
    // The first provider may be finished before its worker reaches the hook, so the test waits
    // until the hook has stored a token.
    EXPECT_TRUE(waitUntil([&] { return lateToken.load() != 0; }));
    EXPECT_EQ(0, countWhenLeaving.load()) << "the leaving worker still counted after its region";
    EXPECT_TRUE(late->waitForFinal(5000)) << "the late submission waited for the watchdog";
}

// Each of four threads waits for its provider to finish before it submits the next, so the single
// worker keeps running out of work just as new work arrives. That tries the narrow timing of the
// two tests above up to 600 times.
TEST_F(SchedulerTest, SubmissionsRacingWorkerExitsNeverWait) {
    makeScheduler(1, 1, 1);
    std::vector<std::thread> hosts;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&] {
            // Ends the loops after the first failure, so one stuck provider does not cost a full
            // time-out in every remaining round.
            for (int i = 0; i < 150 && failures.load() == 0; ++i) {
                auto p = std::make_shared<FakeProvider>(1);
                if (scheduler->addWorkProvider(p) == 0 || !p->waitForFinal(5000)) failures.fetch_add(1);
            }
        });
    }
    for (auto &h : hosts) h.join();
    EXPECT_EQ(0, failures.load());
}

// The watchdog is the last resort when providers are queued but no worker is left. It has to start
// one and log that it did.
TEST_F(SchedulerTest, WatchdogStartsAWorkerWhenProvidersWaitAndNoneRuns) {
    LogCapture log;
    // The fourth argument sets the watchdog's interval, short here so that it fires during the
    // test.
    makeScheduler(1, 4, 4, 50);
    auto p = provider(1);
    p->nullAnswers.store(1);  // the submission's worker finds no work and leaves
    scheduler->addWorkProvider(p);
    ASSERT_TRUE(p->waitForFinal(5000));
    destroyScheduler();  // before the capture goes
    // The count of 1 in the message is the provider that gave no work and stayed queued.
    EXPECT_GE(log.count("WorkSchedulerImpl.onTimerCallback No worker threads running, but work provider count is: 1"),
              1u);
}

// Once the queues are empty the watchdog has to stay quiet, or an idle scheduler would keep waking
// up.
TEST_F(SchedulerTest, WatchdogIsNotReArmedWithoutQueuedProviders) {
    LogCapture log;
    makeScheduler(1, 4, 4, 30);
    auto p = provider(1);
    scheduler->addWorkProvider(p);
    ASSERT_TRUE(p->waitForFinal());
    // Covers about six intervals of 30, so a timer that had been armed again would have left its
    // message.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    destroyScheduler();  // before the capture goes
    EXPECT_EQ(0u, log.count("No worker threads running"));
}

// A record is produced only when a callback is registered and the strategy names type 1 or 2. Type
// 0, the unknown type 9 and a missing callback all yield none.
TEST_F(SchedulerTest, MonitorRecordsOfBothTypes) {
    struct Case {
        uint32_t strategyType;
        bool callbackRegistered;
        // A value of 0 means that no record is expected, and the size is then not looked at.
        int expectedType;
        uint64_t expectedSize;
    };
    const Case cases[] = {
        {2, true, 2, 48},
        {1, true, 1, 56},
        {0, true, 0, 0},
        {2, false, 0, 0},
        {9, true, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.strategyType << " callback " << c.callbackRegistered);
        callbacks.monitorCallback.store(c.callbackRegistered ? &monitorSink : nullptr);
        makeScheduler(1, 1, 1);
        strategy->recordType.store(c.strategyType);
        auto gate = std::make_shared<Gate>();
        // Holds the only worker until the provider under test is queued, so the worker and
        // provider counts in the first record are predictable.
        auto blocker = provider(1, 0, false, gate);
        scheduler->addWorkProvider(blocker);
        ASSERT_TRUE(gate->waitForWaiters(1));
        auto p = provider(2);
        scheduler->addWorkProvider(p);  // queued behind the blocker: two providers queued
        gate->open();
        ASSERT_TRUE(p->waitForFinal());
        auto records = p->monitorRecords();
        if (c.expectedType == 0) {
            EXPECT_TRUE(records.empty());
        } else {
            // Stops here on a wrong count, since front() on an empty list would be undefined.
            ASSERT_EQ(2u, records.size());  // one per handed-out work
            const auto &r = records.front();
            EXPECT_EQ(c.expectedType, r.type);
            ASSERT_EQ(c.expectedSize, r.size);
            StrategyMonitorRecord fixed;
            // Copied out because the byte buffer need not be aligned for the struct. Both record
            // types begin with these fields, so the same checks serve the sizes 48 and 56.
            std::memcpy(&fixed, r.bytes.data(), sizeof(fixed));
            EXPECT_EQ(300u, fixed.totalThroughput);
            EXPECT_EQ(fixed.totalThroughput, fixed.uploadThroughput + fixed.downloadThroughput);
            EXPECT_EQ(1u, fixed.workerCount);
            EXPECT_EQ(1u, fixed.workProviderCount);  // the blocker has left
            EXPECT_EQ(7u, fixed.targetWorkers);
        }
        destroyScheduler();
    }
    // The last case leaves the callback registered, so it is cleared once the loop is done.
    callbacks.monitorCallback.store(nullptr);
}
