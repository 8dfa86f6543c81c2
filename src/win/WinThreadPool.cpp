// WinThreadPool over the Windows thread-pool interface.
#include "WinThreadPool.h"

#include <exception>
#include <string>
#include <utility>

#include "OrviLog.h"
#include "WinORVIUtils.h"

// Runs two caller-supplied functions on a private Windows thread pool. Each submitWork queues one
// run of the worker function, while startTimer arms a one-shot timer that runs the timer function.
// Windows hands the object back to the static callbacks as their context pointer, so it must
// outlive them, and the destructor waits for them before closing the pool. Exceptions end in the
// callbacks and are logged.
std::unique_ptr<ThreadPool> createThreadPool(ThreadPoolFunction workerFunction, ThreadPoolFunction timerFunction,
                                             uint32_t minThreads, uint32_t maxThreads, uint32_t timerDueMs) {
    return std::unique_ptr<ThreadPool>(new WinThreadPool(std::move(workerFunction), std::move(timerFunction),
                                                         minThreads, maxThreads, timerDueMs));
}

WinThreadPool::WinThreadPool(ThreadPoolFunction workerFunction, ThreadPoolFunction timerFunction, uint32_t minThreads,
                             uint32_t maxThreads, uint32_t timerDueMs)
    : _workerFunction(std::move(workerFunction)),
      _timerFunction(std::move(timerFunction)),
      _dueTime(-static_cast<int64_t>(timerDueMs) * 10000) {
    _pool = CreateThreadpool(nullptr);
    InitializeThreadpoolEnvironment(&_environment);
    // Must precede the creation of the work and timer objects, which take their pool from this
    // environment; otherwise they would run on the process-wide default pool.
    SetThreadpoolCallbackPool(&_environment, _pool);
    if (!SetThreadpoolThreadMinimum(_pool, minThreads)) {
        // Read at once, before the logging calls can overwrite the thread's last error. A refused
        // minimum is only logged, and construction goes on.
        DWORD error = GetLastError();
        if (orviLogEnabled(ORVI_LOG_WARN)) {
            std::string message = WinORVIUtils::getErrorString(
                "Failed to set Thread Pool Minimum: " + std::to_string(minThreads), error);
            orviLog("WinThreadPool::WinThreadPool", __FILE__, __LINE__, ORVI_LOG_WARN, "%s", message.c_str());
        }
    }
    SetThreadpoolThreadMaximum(_pool, maxThreads);
    _work = CreateThreadpoolWork(&WinThreadPool::workerCallback, this, &_environment);
    _timer = CreateThreadpoolTimer(&WinThreadPool::timerCallback, this, &_environment);
}

WinThreadPool::~WinThreadPool() {
    // The timer goes first: its callback may submit work, which must not be queued after the
    // work callbacks were waited for.
    if (_timer != nullptr) {
        // A null due time stops new expirations; the wait that follows also drops a callback that
        // is queued but not yet started.
        SetThreadpoolTimer(_timer, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(_timer, TRUE);
        CloseThreadpoolTimer(_timer);
    }
    if (_work != nullptr) WaitForThreadpoolWorkCallbacks(_work, TRUE);
    if (_work != nullptr) CloseThreadpoolWork(_work);
    DestroyThreadpoolEnvironment(&_environment);
    if (_pool != nullptr) CloseThreadpool(_pool);
    _pool = nullptr;
}

void WinThreadPool::submitWork() {
    if (_work != nullptr) SubmitThreadpoolWork(_work);
}

void WinThreadPool::startTimer() {
    ScopedLock lock(_lock);
    // Calls made while the timer is armed are merged into the pending expiration and do not push
    // it back.
    if (_timerArmed || _timer == nullptr) return;
    FILETIME due;
    // A negative due time means relative to now. 500 ms is stored as -5000000, which splits into
    // high 0xFFFFFFFF and low 0xFFB3B4C0.
    uint64_t raw = static_cast<uint64_t>(_dueTime);
    due.dwLowDateTime = static_cast<DWORD>(raw & 0xFFFFFFFFu);
    due.dwHighDateTime = static_cast<DWORD>(raw >> 32);
    SetThreadpoolTimer(_timer, &due, 0, 0);
    _timerArmed = true;
}

void CALLBACK WinThreadPool::workerCallback(PTP_CALLBACK_INSTANCE instance, void *context, PTP_WORK work) {
    WinThreadPool *self = static_cast<WinThreadPool *>(context);
    try {
        // An empty function throws std::bad_function_call and is logged like any other failure.
        self->_workerFunction();
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "WinThreadPool::workerCallback",
                 "WinThreadPool.workerCallback Worker Thread Exiting With Exception");
    }
}

void CALLBACK WinThreadPool::timerCallback(PTP_CALLBACK_INSTANCE instance, void *context, PTP_TIMER timer) {
    WinThreadPool *self = static_cast<WinThreadPool *>(context);
    {
        ScopedLock lock(self->_lock);
        // Cleared before the timer function runs, so that a startTimer call from inside it arms
        // the next expiration instead of being ignored. The lock is released first because
        // startTimer takes it too.
        self->_timerArmed = false;
    }
    try {
        self->_timerFunction();
    } catch (...) {
        ORVI_LOG(ORVI_LOG_ERROR, "WinThreadPool::timerCallback",
                 "WinThreadPool.timerCallback Worker Thread Exiting With Exception");
    }
}
