// The engine's worker pool on a private Windows thread pool: one work object (one run of the
// worker function per submitWork) and one timer object (the watchdog). Owned by the scheduler;
// submitWork and startTimer from any thread; destroyed on a thread that is not the pool's.
//
// Lock order: _lock is a leaf; only SetThreadpoolTimer is called while it is held.
#pragma once

#include <cstdint>

#include "Mutex.h"
#include "ThreadPool.h"
#include <windows.h>

class WinThreadPool : public ThreadPool {
public:
    // minThreads and maxThreads go to the pool unchanged (the minimum first). timerDueMs is the
    // watchdog's relative due time; tests shorten it.
    WinThreadPool(ThreadPoolFunction workerFunction, ThreadPoolFunction timerFunction, uint32_t minThreads,
                  uint32_t maxThreads, uint32_t timerDueMs = kThreadPoolTimerDueMs);
    // Drops queued runs, waits for running ones, disarms the timer and waits for its callback.
    ~WinThreadPool() override;

    void submitWork() override;
    void startTimer() override;

    static void CALLBACK workerCallback(PTP_CALLBACK_INSTANCE instance, void *context, PTP_WORK work);
    static void CALLBACK timerCallback(PTP_CALLBACK_INSTANCE instance, void *context, PTP_TIMER timer);

private:
    ThreadPoolFunction _workerFunction;  // immutable
    ThreadPoolFunction _timerFunction;   // immutable
    Mutex _lock;                         // guards _timerArmed
    bool _timerArmed = false;            // from arming until the timer callback starts
    PTP_POOL _pool = nullptr;
    TP_CALLBACK_ENVIRON _environment;
    PTP_WORK _work = nullptr;
    PTP_TIMER _timer = nullptr;
    int64_t _dueTime;                    // relative, in 100 ns units (negative)
};
