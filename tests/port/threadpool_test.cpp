// ctest-label: concurrency
// The Windows thread-pool interface: runs, thread limits, cancellation of queued runs, timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "threadpool.h"

namespace {

using namespace std::chrono_literals;

// Runs fn on another thread; a call that does not return in time fails the test at once.
void finishesWithin(std::chrono::milliseconds limit, std::function<void()> fn) {
    // The promise is shared because the detached thread may still be inside set_value when this
    // function has already returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    // The thread is detached since joining it would hang on the very call whose hang is to be
    // detected.
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "call did not return: deadlock";
        // Returning is not possible here: the stuck call may still use the caller's local
        // variables through references.
        std::abort();
    }
}

// Polls pred about every 2 ms until it holds or the limit has passed. It only reports the outcome,
// so the calling test decides whether a timeout is fatal. pred is tested at least once.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A latch the callbacks wait on (bounded, so a fault cannot hang the suite).
class Gate {
public:
    void open() {
        // The flag changes under the mutex, so a waiter cannot check it, miss the notification and
        // then sleep. The gate never closes again, and later waits pass at once.
        std::lock_guard<std::mutex> lock(_m);
        _open = true;
        _cv.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(_m);
        // Returns false if the gate has not opened after 10 s. The predicate also covers spurious
        // wake-ups and a gate opened beforehand.
        return _cv.wait_for(lock, 10s, [this] { return _open; });
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false;
};

// Passed to the callbacks as their context. The counts are atomic because pool threads change them
// while the test reads them; body has no such protection and must be set before the first
// submission.
struct Counter {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::function<void()> body;
};

void CALLBACK countingWork(PTP_CALLBACK_INSTANCE, void *context, PTP_WORK) {
    Counter *c = static_cast<Counter *>(context);
    int now = ++c->running;
    int seen = c->maxRunning.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once the
    // stored value is at least now. With now = 2 and seen = 1, if another thread stores 3 first,
    // seen becomes 3 and nothing is written.
    while (now > seen && !c->maxRunning.compare_exchange_weak(seen, now)) {
    }
    if (c->body) c->body();
    // running drops before runs rises, so a test that sees the last run counted also sees it gone
    // from running.
    --c->running;
    ++c->runs;
}

void CALLBACK countingTimer(PTP_CALLBACK_INSTANCE, void *context, PTP_TIMER) {
    Counter *c = static_cast<Counter *>(context);
    if (c->body) c->body();
    // Counted after body, so a callback still held inside body does not yet show in runs.
    ++c->runs;
}

// Negative due times are relative to now, in 100 ns units. 50 ms becomes -500000, whose halves are
// 0xFFFFFFFF and 0xFFF85EE0; 0 ms gives zero, which is due at once.
FILETIME relativeMs(int64_t ms) {
    uint64_t raw = static_cast<uint64_t>(-ms * 10000);
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(raw & 0xFFFFFFFFu);
    t.dwHighDateTime = static_cast<DWORD>(raw >> 32);
    return t;
}

// Each test gets its own pool, so thread limits set in one do not reach another. Objects created
// with env run their callbacks on that pool.
class ThreadpoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool = CreateThreadpool(nullptr);
        ASSERT_NE(nullptr, pool);
        InitializeThreadpoolEnvironment(&env);
        SetThreadpoolCallbackPool(&env, pool);
    }
    void TearDown() override {
        DestroyThreadpoolEnvironment(&env);
        // Closing runs under a time limit too, so a pool that hangs on closing aborts the test
        // program instead of blocking it.
        finishesWithin(10s, [this] { CloseThreadpool(pool); });
    }
    PTP_POOL pool = nullptr;
    TP_CALLBACK_ENVIRON env;
};

TEST_F(ThreadpoolTest, EnvironmentIsVersion3WithNormalPriority) {
    TP_CALLBACK_ENVIRON fresh;
    InitializeThreadpoolEnvironment(&fresh);
    EXPECT_EQ(3u, fresh.Version);
    EXPECT_EQ(nullptr, fresh.Pool);
    EXPECT_EQ(nullptr, fresh.CleanupGroup);
    EXPECT_EQ(TP_CALLBACK_PRIORITY_NORMAL, fresh.CallbackPriority);
    EXPECT_EQ(sizeof(TP_CALLBACK_ENVIRON), fresh.Size);
    EXPECT_EQ(pool, env.Pool);
}

TEST_F(ThreadpoolTest, EverySubmissionRunsOnceAndTheMaximumRunsAtOnce) {
    SetThreadpoolThreadMinimum(pool, 1);
    SetThreadpoolThreadMaximum(pool, 2);
    Counter c;
    Gate bothRunning;
    // A run that sees two running opens the gate for both. The other four find it open and pass
    // straight through. If runs never overlapped, the first would sit in the gate until its wait
    // expired.
    c.body = [&] {
        if (c.running.load() >= 2) bothRunning.open();
        bothRunning.wait();  // the first two meet here: two really run at once
    };
    PTP_WORK work = CreateThreadpoolWork(countingWork, &c, &env);
    ASSERT_NE(nullptr, work);
    for (int i = 0; i < 6; ++i) SubmitThreadpoolWork(work);
    // The callbacks use c and the gate by reference, so the test must wait for them before these
    // locals go away.
    finishesWithin(10s, [&] { WaitForThreadpoolWorkCallbacks(work, FALSE); });
    EXPECT_EQ(6, c.runs.load());
    EXPECT_EQ(2, c.maxRunning.load());
    CloseThreadpoolWork(work);
}

TEST_F(ThreadpoolTest, MinimumAboveMaximumRunsOneAtATime) {
    EXPECT_TRUE(SetThreadpoolThreadMinimum(pool, 2));
    // The maximum is lowered below the minimum already set. The maximum has to win, so the five
    // runs never overlap.
    SetThreadpoolThreadMaximum(pool, 1);
    Counter c;
    c.body = [] { std::this_thread::sleep_for(5ms); };
    PTP_WORK work = CreateThreadpoolWork(countingWork, &c, &env);
    for (int i = 0; i < 5; ++i) SubmitThreadpoolWork(work);
    finishesWithin(10s, [&] { WaitForThreadpoolWorkCallbacks(work, FALSE); });
    EXPECT_EQ(5, c.runs.load());
    EXPECT_EQ(1, c.maxRunning.load());
    CloseThreadpoolWork(work);
}

TEST_F(ThreadpoolTest, CancellingDropsQueuedRunsAndWaitsForTheRunningOne) {
    // With a single thread the first run blocks in the gate and the other three stay queued.
    SetThreadpoolThreadMaximum(pool, 1);
    Counter c;
    Gate release;
    c.body = [&] { release.wait(); };
    PTP_WORK work = CreateThreadpoolWork(countingWork, &c, &env);
    for (int i = 0; i < 4; ++i) SubmitThreadpoolWork(work);
    // A run must have begun before the cancelling wait starts; otherwise all four could be dropped
    // and the final count would be 0 instead of 1.
    ASSERT_TRUE(eventually([&] { return c.running.load() == 1; }));
    std::atomic<bool> returned{false};
    // The wait gets its own thread because it blocks until this test opens the gate.
    std::thread waiter([&] {
        WaitForThreadpoolWorkCallbacks(work, TRUE);
        returned = true;
    });
    // Gives a wait that wrongly ignores the running callback time to return and be noticed.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load()) << "returned while a run was still going";
    release.open();
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    waiter.join();
    EXPECT_EQ(1, c.runs.load());
    // The object stays usable.
    SubmitThreadpoolWork(work);
    // The gate is still open, so this run goes through at once and the count rises from 1 to 2.
    finishesWithin(10s, [&] { WaitForThreadpoolWorkCallbacks(work, FALSE); });
    EXPECT_EQ(2, c.runs.load());
    CloseThreadpoolWork(work);
}

TEST_F(ThreadpoolTest, ClosingAWorkObjectLetsItsQueuedRunsFinish) {
    SetThreadpoolThreadMaximum(pool, 1);
    auto c = std::make_shared<Counter>();
    c->body = [] { std::this_thread::sleep_for(5ms); };
    PTP_WORK work = CreateThreadpoolWork(countingWork, c.get(), &env);
    for (int i = 0; i < 3; ++i) SubmitThreadpoolWork(work);
    CloseThreadpoolWork(work);
    // The handle may not be used after closing, so the test follows the remaining runs through the
    // counter.
    EXPECT_TRUE(eventually([&] { return c->runs.load() == 3; }));
}

TEST_F(ThreadpoolTest, OneShotTimerFiresOnceAfterItsDueTime) {
    Counter c;
    PTP_TIMER timer = CreateThreadpoolTimer(countingTimer, &c, &env);
    ASSERT_NE(nullptr, timer);
    EXPECT_FALSE(IsThreadpoolTimerSet(timer));
    FILETIME due = relativeMs(50);
    // Taken before the timer is set, so the measured time cannot come out shorter than the real
    // delay.
    auto start = std::chrono::steady_clock::now();
    SetThreadpoolTimer(timer, &due, 0, 0);
    EXPECT_TRUE(IsThreadpoolTimerSet(timer));
    ASSERT_TRUE(eventually([&] { return c.runs.load() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Twice the due time again, long enough for an unwanted second firing to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, c.runs.load());
    EXPECT_FALSE(IsThreadpoolTimerSet(timer));
    CloseThreadpoolTimer(timer);
}

TEST_F(ThreadpoolTest, SettingAnArmedTimerReplacesItsDueTime) {
    Counter c;
    PTP_TIMER timer = CreateThreadpoolTimer(countingTimer, &c, &env);
    FILETIME late = relativeMs(60000), soon = relativeMs(20);
    SetThreadpoolTimer(timer, &late, 0, 0);
    SetThreadpoolTimer(timer, &soon, 0, 0);
    // The limit of 3 s is far below the first due time of 60 s, so a run seen here can only come
    // from the second setting.
    EXPECT_TRUE(eventually([&] { return c.runs.load() == 1; }, 3000ms));
    CloseThreadpoolTimer(timer);
}

TEST_F(ThreadpoolTest, NoDueTimeDisarms) {
    // The due time is far enough off that the disarm surely comes first, even on a loaded machine;
    // a witness timer due after it shows when the disarmed one would have run.
    Counter c, witness;
    PTP_TIMER timer = CreateThreadpoolTimer(countingTimer, &c, &env);
    PTP_TIMER later = CreateThreadpoolTimer(countingTimer, &witness, &env);
    FILETIME due = relativeMs(300), afterIt = relativeMs(500);
    SetThreadpoolTimer(timer, &due, 0, 0);
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    EXPECT_FALSE(IsThreadpoolTimerSet(timer));
    SetThreadpoolTimer(later, &afterIt, 0, 0);
    ASSERT_TRUE(eventually([&] { return witness.runs.load() == 1; }));
    WaitForThreadpoolTimerCallbacks(timer, FALSE);  // a run that had started would be finished now
    EXPECT_EQ(0, c.runs.load());
    CloseThreadpoolTimer(later);
    CloseThreadpoolTimer(timer);
}

TEST_F(ThreadpoolTest, AbsoluteDueTimeAndPeriod) {
    Counter c;
    PTP_TIMER timer = CreateThreadpoolTimer(countingTimer, &c, &env);
    auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Nanoseconds since 1970 divided by 100, moved to the 1601 epoch, plus 30 * 10000 units, which
    // is 30 ms from now. A positive value is taken as a point in time, not as a delay.
    uint64_t absolute = static_cast<uint64_t>(since1970.count() / 100) + 116444736000000000ULL + 30 * 10000;
    FILETIME due;
    due.dwLowDateTime = static_cast<DWORD>(absolute & 0xFFFFFFFFu);
    due.dwHighDateTime = static_cast<DWORD>(absolute >> 32);
    // First run after about 30 ms and then one every 10 ms, so three runs need roughly 50 ms.
    SetThreadpoolTimer(timer, &due, 10, 0);
    EXPECT_TRUE(eventually([&] { return c.runs.load() >= 3; }));
    // Disarming comes first so that no new runs are queued. The wait then drops queued ones and
    // lets a running one finish, after which the count must stand still.
    SetThreadpoolTimer(timer, nullptr, 0, 0);
    finishesWithin(10s, [&] { WaitForThreadpoolTimerCallbacks(timer, TRUE); });
    int runs = c.runs.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, c.runs.load());
    CloseThreadpoolTimer(timer);
}

struct RearmingTimer {
    PTP_TIMER timer = nullptr;
    std::atomic<int> runs{0};
    int limit = 3;
};

// Arms its own timer again until the limit is reached: with limit 3 the first and second runs set
// it, the third does not.
void CALLBACK rearmingTimer(PTP_CALLBACK_INSTANCE, void *context, PTP_TIMER timer) {
    RearmingTimer *t = static_cast<RearmingTimer *>(context);
    if (++t->runs < t->limit) {
        FILETIME due = relativeMs(10);
        SetThreadpoolTimer(timer, &due, 0, 0);
    }
}

TEST_F(ThreadpoolTest, TimerCanBeArmedAgainFromItsOwnCallback) {
    RearmingTimer t;
    t.timer = CreateThreadpoolTimer(rearmingTimer, &t, &env);
    FILETIME due = relativeMs(10);
    SetThreadpoolTimer(t.timer, &due, 0, 0);
    EXPECT_TRUE(eventually([&] { return t.runs.load() == 3; }));
    // Five times the 10 ms delay, so a fourth run would show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(3, t.runs.load());
    CloseThreadpoolTimer(t.timer);
}

TEST_F(ThreadpoolTest, WaitingForTimerCallbacksWaitsForTheRunningOne) {
    Counter c;
    Gate release;
    // Needed because runs rises only after body has returned, while the test must know when the
    // callback has begun.
    std::atomic<bool> entered{false};
    c.body = [&] {
        entered = true;
        release.wait();
    };
    PTP_TIMER timer = CreateThreadpoolTimer(countingTimer, &c, &env);
    FILETIME now = relativeMs(0);
    SetThreadpoolTimer(timer, &now, 0, 0);
    // Without this the cancelling wait could drop the run before it starts and return at once.
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        WaitForThreadpoolTimerCallbacks(timer, TRUE);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load());
    release.open();
    EXPECT_TRUE(eventually([&] { return returned.load(); }));
    waiter.join();
    EXPECT_EQ(1, c.runs.load());
    CloseThreadpoolTimer(timer);
}

TEST(ThreadpoolDefaultPoolTest, ObjectsWithoutAPoolRunOnTheProcessPool) {
    Counter c;
    // A null environment names no pool, so the work goes to the default pool of the process, which
    // this test neither creates nor closes.
    PTP_WORK work = CreateThreadpoolWork(countingWork, &c, nullptr);
    ASSERT_NE(nullptr, work);
    SubmitThreadpoolWork(work);
    SubmitThreadpoolWork(work);
    finishesWithin(10s, [&] { WaitForThreadpoolWorkCallbacks(work, FALSE); });
    EXPECT_EQ(2, c.runs.load());
    CloseThreadpoolWork(work);
}

TEST(ThreadpoolArgumentsTest, MissingCallbacksAndPoolsAreRefused) {
    // Clears the error so that the code checked next comes from the refused creation.
    SetLastError(0);
    EXPECT_EQ(nullptr, CreateThreadpoolWork(nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(nullptr, CreateThreadpoolTimer(nullptr, nullptr, nullptr));
    EXPECT_FALSE(SetThreadpoolThreadMinimum(nullptr, 1));
    // NULL objects are ignored.
    SubmitThreadpoolWork(nullptr);
    WaitForThreadpoolWorkCallbacks(nullptr, TRUE);
    SetThreadpoolTimer(nullptr, nullptr, 0, 0);
    CloseThreadpoolWork(nullptr);
    CloseThreadpoolTimer(nullptr);
    CloseThreadpool(nullptr);
}

}  // namespace
