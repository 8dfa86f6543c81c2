// Windows thread pools on std::thread.
//
// A pool (PoolState) has a FIFO of queued callback runs, worker threads that take them, and, once
// a timer is armed, one timer thread that queues timer runs when they fall due. Work and timer
// objects (TpObject) count their queued and running runs so waits can drop the queued ones and
// wait for the running ones. One mutex per pool guards everything of the pool and its objects;
// callbacks run with it released.
//
// Lifetimes: the pool state is shared by its handle, its objects, its queued runs and its threads;
// an object is shared by its handle and its queued and running runs, so closing either handle
// while runs are outstanding is safe.
#include "threadpool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

typedef std::chrono::steady_clock SteadyClock;

const DWORD kDefaultMaxThreads = 500;
// Threads above the minimum end after this long without work.
const std::chrono::milliseconds kIdleThreadTimeout(1000);
// 100 ns units between 1601-01-01 and 1970-01-01.
const int64_t kEpochDifference100ns = 116444736000000000LL;

struct PoolState;

struct TpObject {
    std::shared_ptr<PoolState> pool;
    bool isTimer = false;
    PTP_WORK_CALLBACK workCallback = nullptr;
    PTP_TIMER_CALLBACK timerCallback = nullptr;
    void *context = nullptr;
    std::shared_ptr<TpObject> self;  // the handle's reference; dropped by Close

    // Guarded by pool->mutex.
    uint32_t queued = 0;
    uint32_t running = 0;
    bool armed = false;  // timers: a due time is set and not reached
    SteadyClock::time_point due;
    DWORD periodMs = 0;

    virtual ~TpObject() = default;
    void invoke();
};

struct PoolState : std::enable_shared_from_this<PoolState> {
    std::mutex mutex;
    std::condition_variable workCv;   // workers: a run was queued, or the pool is closing
    std::condition_variable doneCv;   // waiters: a run ended or was dropped
    std::condition_variable timerCv;  // the timer thread: a timer changed, or the pool is closing

    // Guarded by mutex.
    std::deque<std::shared_ptr<TpObject>> queue;
    DWORD minThreads = 0;
    DWORD maxThreads = kDefaultMaxThreads;
    DWORD threadCount = 0;  // live worker threads
    DWORD idleCount = 0;    // workers waiting for a run
    bool closing = false;
    bool detachThreads = false;  // the process pool is never closed: nobody would join its threads
    std::list<std::thread> threads;
    std::vector<std::thread::id> finished;  // workers that left their loop and can be joined
    std::list<std::shared_ptr<TpObject>> timers;  // armed timers
    std::thread timerThread;
    bool timerStarted = false;

    // Starts one worker; mutex held. false when the thread could not be made.
    bool spawnWorkerLocked(std::vector<std::thread> *toJoin);
    // Collects the threads that have finished; mutex held. The caller joins them unlocked.
    void reapLocked(std::vector<std::thread> *toJoin);
    // Queues one run and makes sure a thread takes it; mutex held.
    void enqueueLocked(const std::shared_ptr<TpObject> &object, std::vector<std::thread> *toJoin);
    void workerLoop();
    void timerLoop();
};

void TpObject::invoke() {
    // A callback that throws would end the process on Windows; here the run simply ends.
    try {
        if (isTimer) {
            if (timerCallback) timerCallback(nullptr, context, reinterpret_cast<PTP_TIMER>(this));
        } else {
            if (workCallback) workCallback(nullptr, context, reinterpret_cast<PTP_WORK>(this));
        }
    } catch (...) {
    }
}

void joinAll(std::vector<std::thread> &threads) {
    for (std::thread &t : threads) {
        if (t.joinable()) t.join();
    }
    threads.clear();
}

void PoolState::reapLocked(std::vector<std::thread> *toJoin) {
    if (finished.empty()) return;
    for (auto it = threads.begin(); it != threads.end();) {
        if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end()) {
            toJoin->push_back(std::move(*it));
            it = threads.erase(it);
        } else {
            ++it;
        }
    }
    finished.clear();
}

bool PoolState::spawnWorkerLocked(std::vector<std::thread> *toJoin) {
    reapLocked(toJoin);
    try {
        std::shared_ptr<PoolState> keep = shared_from_this();
        std::thread worker([keep] { keep->workerLoop(); });
        if (detachThreads) {
            worker.detach();
        } else {
            threads.push_back(std::move(worker));
        }
    } catch (const std::exception &) {
        return false;
    }
    ++threadCount;
    return true;
}

void PoolState::enqueueLocked(const std::shared_ptr<TpObject> &object, std::vector<std::thread> *toJoin) {
    if (closing) return;  // a closed pool runs nothing new
    queue.push_back(object);
    ++object->queued;
    // Runs waiting beyond the idle threads that will take them: add a thread while the maximum allows.
    if (queue.size() > idleCount && threadCount < maxThreads) spawnWorkerLocked(toJoin);
    workCv.notify_one();
}

void PoolState::workerLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (queue.empty() || threadCount > maxThreads) {
            if (closing || threadCount > maxThreads) break;
            ++idleCount;
            bool timedOut = false;
            if (threadCount > minThreads) {
                timedOut = workCv.wait_for(lock, kIdleThreadTimeout) == std::cv_status::timeout;
            } else {
                workCv.wait(lock);
            }
            --idleCount;
            if (timedOut && queue.empty() && threadCount > minThreads) break;
            continue;
        }
        std::shared_ptr<TpObject> object = std::move(queue.front());
        queue.pop_front();
        --object->queued;
        ++object->running;
        lock.unlock();
        object->invoke();
        lock.lock();
        --object->running;
        doneCv.notify_all();
        // Drop the run's reference unlocked: it may be the object's last.
        lock.unlock();
        object.reset();
        lock.lock();
    }
    --threadCount;
    if (!detachThreads) finished.push_back(std::this_thread::get_id());
    doneCv.notify_all();
}

void PoolState::timerLoop() {
    std::vector<std::thread> toJoin;
    std::unique_lock<std::mutex> lock(mutex);
    while (!closing) {
        SteadyClock::time_point now = SteadyClock::now();
        SteadyClock::time_point next = SteadyClock::time_point::max();
        for (auto it = timers.begin(); it != timers.end();) {
            std::shared_ptr<TpObject> timer = *it;
            if (!timer->armed) {
                it = timers.erase(it);
                continue;
            }
            if (timer->due <= now) {
                if (timer->periodMs != 0) {
                    timer->due = now + std::chrono::milliseconds(timer->periodMs);
                } else {
                    timer->armed = false;
                }
                enqueueLocked(timer, &toJoin);
                if (!timer->armed) {
                    it = timers.erase(it);
                    continue;
                }
            }
            next = std::min(next, timer->due);
            ++it;
        }
        if (!toJoin.empty()) {
            lock.unlock();
            joinAll(toJoin);
            lock.lock();
            continue;
        }
        if (next == SteadyClock::time_point::max()) {
            timerCv.wait(lock);
        } else {
            timerCv.wait_until(lock, next);
        }
    }
}

PoolState *defaultPool() {
    // The process-wide pool for objects bound to no pool; it lives as long as the process.
    static std::shared_ptr<PoolState> *pool = [] {
        std::shared_ptr<PoolState> state = std::make_shared<PoolState>();
        state->detachThreads = true;
        return new std::shared_ptr<PoolState>(state);
    }();
    return pool->get();
}

std::shared_ptr<PoolState> poolOf(PTP_CALLBACK_ENVIRON env);

TpObject *objectOf(PTP_WORK work) { return reinterpret_cast<TpObject *>(work); }
TpObject *objectOf(PTP_TIMER timer) { return reinterpret_cast<TpObject *>(timer); }

void waitForCallbacks(TpObject *object, BOOL cancelPending) {
    if (object == nullptr) return;
    PoolState &pool = *object->pool;
    std::unique_lock<std::mutex> lock(pool.mutex);
    std::vector<std::shared_ptr<TpObject>> dropped;  // released unlocked
    if (cancelPending && object->queued != 0) {
        for (auto it = pool.queue.begin(); it != pool.queue.end();) {
            if (it->get() == object) {
                dropped.push_back(std::move(*it));
                it = pool.queue.erase(it);
            } else {
                ++it;
            }
        }
        object->queued = 0;
    }
    pool.doneCv.wait(lock, [object] { return object->running == 0 && object->queued == 0; });
    lock.unlock();
    dropped.clear();
}

void closeObject(TpObject *object) {
    if (object == nullptr) return;
    std::shared_ptr<TpObject> self;
    {
        std::lock_guard<std::mutex> lock(object->pool->mutex);
        self = std::move(object->self);
        if (object->isTimer) {
            object->armed = false;
            object->pool->timerCv.notify_all();
        }
    }
    // Queued and running runs keep the object alive until they end.
}

}  // namespace

struct TP_POOL {
    std::shared_ptr<PoolState> state;
};

namespace {
std::shared_ptr<PoolState> poolOf(PTP_CALLBACK_ENVIRON env) {
    if (env != nullptr && env->Pool != nullptr) return env->Pool->state;
    return defaultPool()->shared_from_this();
}

template <class Object>
Object *createObject(PTP_CALLBACK_ENVIRON env, bool isTimer, PTP_WORK_CALLBACK workCallback,
                     PTP_TIMER_CALLBACK timerCallback, void *context) {
    try {
        std::shared_ptr<TpObject> object = std::make_shared<TpObject>();
        object->pool = poolOf(env);
        object->isTimer = isTimer;
        object->workCallback = workCallback;
        object->timerCallback = timerCallback;
        object->context = context;
        object->self = object;
        return reinterpret_cast<Object *>(object.get());
    } catch (const std::exception &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}
}  // namespace

void InitializeThreadpoolEnvironment(PTP_CALLBACK_ENVIRON env) {
    if (env == nullptr) return;
    env->Version = 3;
    env->Pool = nullptr;
    env->CleanupGroup = nullptr;
    env->RaceDll = nullptr;
    env->CallbackPriority = TP_CALLBACK_PRIORITY_NORMAL;
    env->Size = sizeof(TP_CALLBACK_ENVIRON);
}

void SetThreadpoolCallbackPool(PTP_CALLBACK_ENVIRON env, PTP_POOL pool) {
    if (env != nullptr) env->Pool = pool;
}

void DestroyThreadpoolEnvironment(PTP_CALLBACK_ENVIRON env) {}

PTP_POOL CreateThreadpool(void *reserved) {
    try {
        PTP_POOL pool = new TP_POOL;
        pool->state = std::make_shared<PoolState>();
        return pool;
    } catch (const std::exception &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL SetThreadpoolThreadMinimum(PTP_POOL pool, DWORD minimum) {
    if (pool == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PoolState &state = *pool->state;
    std::vector<std::thread> toJoin;
    BOOL ok = TRUE;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.minThreads = minimum;
        if (state.maxThreads < minimum) state.maxThreads = minimum;
        while (!state.closing && state.threadCount < minimum) {
            if (!state.spawnWorkerLocked(&toJoin)) {
                ok = FALSE;
                break;
            }
        }
    }
    joinAll(toJoin);
    if (!ok) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ok;
}

void SetThreadpoolThreadMaximum(PTP_POOL pool, DWORD maximum) {
    if (pool == nullptr) return;
    PoolState &state = *pool->state;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.maxThreads = maximum == 0 ? 1 : maximum;
    if (state.minThreads > state.maxThreads) state.minThreads = state.maxThreads;
    state.workCv.notify_all();  // threads above a lowered maximum end when idle
}

void CloseThreadpool(PTP_POOL pool) {
    if (pool == nullptr) return;
    std::shared_ptr<PoolState> state = std::move(pool->state);
    delete pool;
    std::list<std::thread> threads;
    std::thread timerThread;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->closing = true;
        state->workCv.notify_all();
        state->timerCv.notify_all();
        threads.swap(state->threads);
        state->finished.clear();
        for (const std::shared_ptr<TpObject> &timer : state->timers) timer->armed = false;
        state->timers.clear();  // armed timers of a closed pool never fire
        timerThread = std::move(state->timerThread);
    }
    threads.push_back(std::move(timerThread));
    for (std::thread &t : threads) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // closed from one of its own callbacks: this thread ends by itself
        } else {
            t.join();
        }
    }
}

PTP_WORK CreateThreadpoolWork(PTP_WORK_CALLBACK callback, void *context, PTP_CALLBACK_ENVIRON env) {
    if (callback == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createObject<TP_WORK>(env, false, callback, nullptr, context);
}

void SubmitThreadpoolWork(PTP_WORK work) {
    TpObject *object = objectOf(work);
    if (object == nullptr) return;
    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> lock(object->pool->mutex);
        if (!object->self) return;  // closed
        object->pool->enqueueLocked(object->self, &toJoin);
    }
    joinAll(toJoin);
}

void WaitForThreadpoolWorkCallbacks(PTP_WORK work, BOOL cancelPendingCallbacks) {
    waitForCallbacks(objectOf(work), cancelPendingCallbacks);
}

void CloseThreadpoolWork(PTP_WORK work) { closeObject(objectOf(work)); }

PTP_TIMER CreateThreadpoolTimer(PTP_TIMER_CALLBACK callback, void *context, PTP_CALLBACK_ENVIRON env) {
    if (callback == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createObject<TP_TIMER>(env, true, nullptr, callback, context);
}

void SetThreadpoolTimer(PTP_TIMER timer, PFILETIME dueTime, DWORD periodMs, DWORD windowLengthMs) {
    TpObject *object = objectOf(timer);
    if (object == nullptr) return;
    PoolState &pool = *object->pool;
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (!object->self) return;  // closed
    if (dueTime == nullptr) {
        object->armed = false;
        pool.timerCv.notify_all();
        return;
    }
    int64_t raw = static_cast<int64_t>((static_cast<uint64_t>(dueTime->dwHighDateTime) << 32) |
                                       dueTime->dwLowDateTime);
    SteadyClock::time_point now = SteadyClock::now();
    int64_t delay100ns = 0;
    if (raw < 0) {
        delay100ns = raw == INT64_MIN ? INT64_MAX : -raw;
    } else if (raw > 0) {
        int64_t now100ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() / 100 + kEpochDifference100ns;
        delay100ns = raw > now100ns ? raw - now100ns : 0;
    }
    // Bound far-future due times to about a century so the time point cannot overflow.
    const int64_t kMaxDelay100ns = 100LL * 365 * 24 * 3600 * 10000000LL;
    delay100ns = std::min(delay100ns, kMaxDelay100ns);
    object->due = now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(delay100ns * 100));
    object->periodMs = periodMs;
    if (!object->armed) {
        object->armed = true;
        pool.timers.push_back(object->self);
    }
    if (!pool.timerStarted && !pool.closing) {
        try {
            std::shared_ptr<PoolState> keep = pool.shared_from_this();
            pool.timerThread = std::thread([keep] { keep->timerLoop(); });
            pool.timerStarted = true;
            if (pool.detachThreads) pool.timerThread.detach();
        } catch (const std::exception &) {
            object->armed = false;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return;
        }
    }
    pool.timerCv.notify_all();
}

BOOL IsThreadpoolTimerSet(PTP_TIMER timer) {
    TpObject *object = objectOf(timer);
    if (object == nullptr) return FALSE;
    std::lock_guard<std::mutex> lock(object->pool->mutex);
    return object->armed ? TRUE : FALSE;
}

void WaitForThreadpoolTimerCallbacks(PTP_TIMER timer, BOOL cancelPendingCallbacks) {
    waitForCallbacks(objectOf(timer), cancelPendingCallbacks);
}

void CloseThreadpoolTimer(PTP_TIMER timer) { closeObject(objectOf(timer)); }
