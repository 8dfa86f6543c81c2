// The worker pool the scheduler owns: one more run of the worker function per submitWork, and a
// one-shot watchdog timer. It knows nothing of transfers. submitWork and startTimer may be called
// from any thread, the timer function included; destroy it from a thread that is not the pool's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

typedef std::function<void()> ThreadPoolFunction;

class ThreadPool {
public:
    ThreadPool() = default;
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;
    // Drops runs not yet started, waits for running ones and for a running timer function.
    virtual ~ThreadPool() = default;

    // Queues one more run of the worker function.
    virtual void submitWork() = 0;
    // Arms the timer unless it is armed; never shortens or restarts a wait in progress. The timer
    // function runs once per arming, and may arm the timer again.
    virtual void startTimer() = 0;
};

// The watchdog's due time in the product.
const uint32_t kThreadPoolTimerDueMs = 60000;

// The platform pool (WinThreadPool). timerDueMs other than the default is for tests.
std::unique_ptr<ThreadPool> createThreadPool(ThreadPoolFunction workerFunction, ThreadPoolFunction timerFunction,
                                             uint32_t minThreads, uint32_t maxThreads,
                                             uint32_t timerDueMs = kThreadPoolTimerDueMs);

// How an owner can be handed another pool: tests give a fake, or a lambda calling createThreadPool
// with a short watchdog.
typedef std::function<std::unique_ptr<ThreadPool>(ThreadPoolFunction workerFunction,
                                                  ThreadPoolFunction timerFunction, uint32_t minThreads,
                                                  uint32_t maxThreads)>
    ThreadPoolFactory;
