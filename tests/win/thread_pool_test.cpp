// ctest-label: concurrency
// The engine's worker pool: runs, concurrency, the one-shot timer and its re-arming, failures of
// the two functions, and destruction with queued and running runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../xplat/TestSeams.h"
#include "WinThreadPool.h"

namespace {

using namespace std::chrono_literals;

// Drives the pool through functions that usually count into atomics, and polls the results with
// eventually() until a deadline. The functions capture the test's locals by reference, so the pool
// must be destroyed before those locals go. Hence the explicit resets, mostly inside
// finishesWithin(), which runs a call on a second thread and turns a hang into an abort.
void finishesWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
    // Shared with the detached thread, which may still be inside set_value() when this function
    // returns.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return: deadlock";
        // Returning would unwind the test while the stuck thread still uses its locals through fn.
        std::abort();
    }
}

// Tests pred before the clock, so a condition that already holds succeeds whatever the limit. pred
// runs on the calling thread and must read only atomics or locked state.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// One-way latch: once open it stays open, so a later wait() returns at once. wait() gives up with
// false after 10 s, so a failed test cannot hold a worker for ever.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(_m);
        _open = true;
        _cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(_m);
        return _cv.wait_for(lock, 10s, [this] { return _open; });
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false;
};

struct Tally {
    std::atomic<int> runs{0}, running{0}, maxRunning{0};
    void enter() {
        int now = ++running;
        int seen = maxRunning.load();
        // A failed exchange reloads seen. With now 2 and seen 1, another thread storing 2 first
        // makes seen 2, and the loop ends without lowering the peak.
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() {
        --running;
        ++runs;
    }
};

TEST(WinThreadPoolTest, EachSubmissionRunsTheWorkerOnceWithinTheMaximum) {
    Tally tally;
    Gate pair;
    auto pool = createThreadPool(
        [&] {
            tally.enter();
            // The first run waits here until a second one is inside, so the peak of 2 is forced,
            // not left to timing. A pool running one at a time would sit in the 10 s wait and miss
            // the 5 s limit below.
            if (tally.running.load() >= 2) pair.open();
            pair.wait();
            std::this_thread::sleep_for(5ms);
            tally.leave();
        },
        [] {}, 1, 2);
    for (int i = 0; i < 3; ++i) pool->submitWork();
    EXPECT_TRUE(eventually([&] { return tally.runs.load() == 3; }));
    EXPECT_EQ(2, tally.maxRunning.load());
    finishesWithin(10s, [&] { pool.reset(); });
}

TEST(WinThreadPoolTest, MinimumAboveMaximumRunsOneAtATime) {
    Tally tally;
    auto pool = createThreadPool(
        [&] {
            tally.enter();
            std::this_thread::sleep_for(5ms);
            tally.leave();
        },
        [] {}, 2, 1);
    for (int i = 0; i < 4; ++i) pool->submitWork();
    EXPECT_TRUE(eventually([&] { return tally.runs.load() == 4; }));
    // Four runs are queued at once, so a pool that followed the minimum of 2 would let two
    // overlap.
    EXPECT_EQ(1, tally.maxRunning.load());
    finishesWithin(10s, [&] { pool.reset(); });
}

TEST(WinThreadPoolTest, TimerArmedTwiceFiresOnceAfterTheFirstArming) {
    // The second arming comes well inside the first wait; the fire is then judged against the
    // measured time of that call, so a slow machine cannot make a restarted wait look right.
    std::atomic<int> fired{0};
    std::atomic<int64_t> firedAfterMs{0};
    auto start = std::chrono::steady_clock::now();
    auto sinceStart = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    auto pool = createThreadPool([] {}, [&] {
        // Stored before the count goes up, so whoever sees fired at 1 reads the time of that fire.
        firedAfterMs = sinceStart();
        ++fired;
    }, 1, 2, 1000);
    pool->startTimer();
    std::this_thread::sleep_for(100ms);
    // Taken before the call: if this reads 100, a restarted wait could not end before 1100, while
    // the first wait ends near 1000.
    const int64_t secondArmingMs = sinceStart();
    pool->startTimer();  // armed already: does not restart the wait
    ASSERT_EQ(0, fired.load()) << "the machine took the whole wait before the second arming";
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    EXPECT_GE(firedAfterMs.load(), 1000);
    EXPECT_LT(firedAfterMs.load(), secondArmingMs + 1000) << "the second call must not have restarted the wait";
    // After it fired it can be armed again.
    pool->startTimer();
    EXPECT_TRUE(eventually([&] { return fired.load() == 2; }));
    finishesWithin(10s, [&] { pool.reset(); });
}

TEST(WinThreadPoolTest, TimerFunctionCanArmTheTimerAgain) {
    std::atomic<int> fired{0};
    std::unique_ptr<ThreadPool> pool;
    // The callback goes through this atomic because reading the unique_ptr there would race with
    // its assignment and reset().
    std::atomic<ThreadPool *> self{nullptr};
    pool = createThreadPool([] {}, [&] {
        ++fired;
        if (ThreadPool *p = self.load()) p->startTimer();
    }, 1, 2, 20);
    self = pool.get();
    pool->startTimer();
    EXPECT_TRUE(eventually([&] { return fired.load() >= 3; }));
    // Destruction disarms the self-arming timer and waits for a callback in progress.
    finishesWithin(10s, [&] { pool.reset(); });
    int after = fired.load();
    // Three timer periods of 20 ms, enough for a surviving timer to show itself.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(after, fired.load());
}

TEST(WinThreadPoolTest, FailingFunctionsAreLoggedPerRunAndThePoolGoesOn) {
    LogCapture log;
    std::atomic<int> runs{0};
    std::atomic<int> timerRuns{0};
    auto pool = createThreadPool(
        [&] {
            if (++runs <= 2) throw std::runtime_error("worker failed");
        },
        [&] {
            ++timerRuns;
            // Not a std::exception, so a handler for that type alone would miss it.
            throw 7;
        },
        1, 1, 10);
    for (int i = 0; i < 3; ++i) pool->submitWork();
    ASSERT_TRUE(eventually([&] { return runs.load() == 3; }));
    pool->startTimer();
    ASSERT_TRUE(eventually([&] { return timerRuns.load() == 1; }));
    pool->startTimer();  // a throwing timer function still lets the timer be armed again
    ASSERT_TRUE(eventually([&] { return timerRuns.load() == 2; }));
    // The counters rise before the throw, so the log lines may come later; destruction waits for
    // the callbacks, and only then are the lines counted.
    finishesWithin(10s, [&] { pool.reset(); });
    EXPECT_EQ(2u, log.count("WinThreadPool.workerCallback Worker Thread Exiting With Exception"));
    EXPECT_EQ(2u, log.count("WinThreadPool.timerCallback Worker Thread Exiting With Exception"));
    for (const LogCapture::Line &line : log.lines()) {
        if (line.message.find("Exiting With Exception") == std::string::npos) continue;
        EXPECT_EQ(ORVI_LOG_ERROR, line.level);
        EXPECT_TRUE(line.function == "WinThreadPool::workerCallback" || line.function == "WinThreadPool::timerCallback")
            << line.function;
    }
}

TEST(WinThreadPoolTest, EmptyFunctionsCountAsFailures) {
    LogCapture log;
    auto pool = createThreadPool(ThreadPoolFunction(), ThreadPoolFunction(), 1, 1, 10);
    pool->submitWork();
    pool->startTimer();
    EXPECT_TRUE(eventually([&] {
        return log.count("workerCallback Worker Thread Exiting With Exception") == 1 &&
               log.count("timerCallback Worker Thread Exiting With Exception") == 1;
    }));
    finishesWithin(10s, [&] { pool.reset(); });
}

TEST(WinThreadPoolTest, DestructionDropsQueuedRunsAndWaitsForRunningOnes) {
    std::atomic<int> started{0}, finished{0};
    Gate release;
    auto pool = createThreadPool(
        [&] {
            ++started;
            release.wait();
            ++finished;
        },
        [] {}, 1, 1);
    for (int i = 0; i < 4; ++i) pool->submitWork();
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    std::atomic<bool> destroyed{false};
    // reset() blocks until the held run ends, so it needs its own thread while this one opens the
    // gate.
    std::thread destroyer([&] {
        pool.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(100ms);
    // Not an ASSERT: returning early would destroy a joinable std::thread, which terminates the
    // program.
    EXPECT_FALSE(destroyed.load()) << "destroyed while a run was in progress";
    release.open();
    EXPECT_TRUE(eventually([&] { return destroyed.load(); }));
    destroyer.join();
    // The other three submissions were still queued behind the single worker and never started.
    EXPECT_EQ(1, started.load());
    EXPECT_EQ(1, finished.load());
}

TEST(WinThreadPoolTest, DestructionDisarmsAPendingTimer) {
    std::atomic<int> fired{0};
    auto pool = createThreadPool([] {}, [&] { ++fired; }, 1, 1, 300);
    pool->startTimer();
    finishesWithin(10s, [&] { pool.reset(); });
    // Longer than the 300 ms wait, so a timer still armed would have fired by now.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(0, fired.load());
}

}  // namespace
