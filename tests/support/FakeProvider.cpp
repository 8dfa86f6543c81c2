/*
 * Simulates a work provider and a strategy whose behaviour tests can script and observe.
 * getNextWork creates works and keeps them in _active until onFinish takes them back, deletes them
 * and, once none is out, decides whether the provider has completed, been cancelled or come to a
 * pause. A cancelled or paused provider with nothing out still hands out an empty work, because
 * only the return of a work moves it to its next step. State is kept in atomics, and notify wakes
 * the waitFor methods when it changes. Hand-outs of different providers go into one common list.
 */
#include "FakeProvider.h"

#include <cstring>
#include <thread>

#include "StrategyMonitorRecord.h"

namespace {
// The order list is shared by the providers in the process, so it needs this mutex besides the
// locks of each instance.
std::mutex gOrderMutex;
std::vector<unsigned> gOrder;
}  // namespace

bool waitUntil(const std::function<bool()> &cond, unsigned timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        // Tests the condition once more at the deadline, so a change during the last sleep still
        // counts as success.
        if (std::chrono::steady_clock::now() >= deadline) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

FakeProvider::FakeProvider(unsigned works, int priority, bool serial, std::shared_ptr<Gate> gate)
    : _priority(priority), _serial(serial), _gate(std::move(gate)), _remaining(works) {}

FakeProvider::~FakeProvider() {
    std::vector<Work *> works;
    {
        ScopedLock lock(_activeLock);
        // Swapping the list out under the lock lets the works be deleted after the lock is
        // released.
        works.swap(_active);
    }
    for (Work *work : works) delete work;
}

std::vector<unsigned> FakeProvider::handOutOrder() {
    std::lock_guard<std::mutex> lock(gOrderMutex);
    return gOrder;
}

void FakeProvider::clearHandOutOrder() {
    std::lock_guard<std::mutex> lock(gOrderMutex);
    gOrder.clear();
}

Work *FakeProvider::getNextWork() {
    // The hook runs before _lock is taken, so a hook that blocks does not hold up onFinish.
    if (onGetNextWork) onGetNextWork();
    ScopedLock lock(_lock);
    unsigned nulls = nullAnswers.load();
    // Scripted null answers are used up one per call and come before the other checks; they change
    // neither the remaining nor the outstanding count.
    if (nulls > 0) {
        nullAnswers.store(nulls - 1);
        return nullptr;
    }
    if (_finished.load()) return nullptr;
    Work *work = nullptr;
    // A real work needs no cancel, no pause and something remaining; with oneAtATime nothing may
    // be out either. With 3 works and one out in that mode, the call falls through and returns
    // null.
    if (!_cancelled.load() && !_paused.load() && _remaining.load() > 0 && !(oneAtATime.load() && _out.load() > 0)) {
        _remaining.fetch_sub(1);
        work = new FakeWork(_gate, workScript);
    } else if (_out.load() == 0) {
        work = new FakeWork();  // carries the provider to its next step, like a NullWork
    } else {
        return nullptr;
    }
    {
        ScopedLock active(_activeLock);
        _active.push_back(work);
    }
    _out.fetch_add(1);
    {
        std::lock_guard<std::mutex> order(gOrderMutex);
        gOrder.push_back(_token.load());
    }
    return work;
}

bool FakeProvider::onFinish(Work *work) {
    ScopedLock lock(_lock);
    // Has to be read before the work is deleted below.
    const bool failed = work->getErrorCode() != 0;
    {
        // cancel walks _active under this same lock. Removing the work before deleting it keeps
        // cancel from calling into a destroyed object.
        ScopedLock active(_activeLock);
        for (auto it = _active.begin(); it != _active.end(); ++it) {
            if (*it == work) {
                _active.erase(it);
                break;
            }
        }
    }
    delete work;
    _out.fetch_sub(1);
    _worksFinished.fetch_add(1);
    notify();

    bool act = false;
    if (_finished.load()) {
        // After the end, only the return of the last outstanding work gives true.
        act = _out.load() == 0;
    } else if (_cancelled.load()) {
        if (_out.load() == 0) {
            finishLocked(Final::cancellation);
            act = true;
        }
    } else if (_paused.load()) {
        if (failed) _remaining.fetch_add(1);  // requested again after the resume
        if (_out.load() == 0) {
            // A pause with requeue skips the count and the callback, so waitForPaused does not see
            // it, yet the result is still true.
            if (!_requeue.load()) {
                _pausedCount.fetch_add(1);
                if (onPausedCallback) onPausedCallback(*this);
                notify();
            }
            act = true;
        }
    } else if (failed) {
        // A failed work is to be done again. If it was the last one, remaining goes from 0 to 1,
        // so the provider does not complete and the next getNextWork can hand it out.
        _remaining.fetch_add(1);
    } else if (_remaining.load() == 0 && _out.load() == 0) {
        finishLocked(Final::completion);
        act = true;
    }
    return act;
}

// Runs with _lock held by onFinish. The exchange keeps the first final kind, while _finalCount
// counts each call, so a second ending would show.
void FakeProvider::finishLocked(Final kind) {
    _finished.store(true);
    Final expected = Final::none;
    _final.compare_exchange_strong(expected, kind);
    _finalCount.fetch_add(1);
    if (onFinalCallback) onFinalCallback(*this, kind);
    notify();
}

// Marks the provider and cancels the works that are out, but does not finish it: that happens in
// onFinish when the last work returns. Refused and repeated calls still count in _cancelCalls.
int FakeProvider::cancel(bool dueToError) {
    _cancelCalls.fetch_add(1);
    _lastCancelDueToError.store(dueToError);
    {
        ScopedLock lock(_activeLock);  // stands in for the flag lock here
        if (_finished.load() || _cancelled.load()) return ORVI_CANCELLED;
        if (!dueToError && refuseHostCancel.load()) return ORVI_CANCEL_REFUSED;
        _cancelled.store(true);
        for (Work *work : _active) work->cancel();
    }
    notify();
    return ORVI_SUCCESS;
}

// True only for the call that turned the pause on. A repeated call returns false but still
// replaces the requeue choice.
bool FakeProvider::pause(bool requeue) {
    const bool was = _paused.exchange(true);
    _requeue.store(requeue);
    return !was;
}

void FakeProvider::clearPause() {
    _paused.store(false);
    _requeue.store(false);
}

unsigned FakeProvider::getAvailableWorkCount() {
    // Lock-free, as the scheduler asks under its state lock.
    if (_finished.load()) return 0;
    if (oneAtATime.load() && _out.load() > 0) return 0;
    if (!_paused.load() && !_cancelled.load() && _remaining.load() > 0) return _remaining.load();
    // The 1 stands for the empty work that getNextWork hands out when nothing is outstanding, so a
    // paused provider still gets asked once more.
    return _out.load() == 0 ? 1 : 0;
}

void FakeProvider::invokeMonitorCallback(int recordType, const void *record, uint64_t size) {
    MonitorRecord copy{recordType, size, {}};
    // The bytes are copied for later inspection. A null record or one above 1024 bytes is kept
    // with its type and size but no content.
    if (record && size <= 1024) {
        const unsigned char *bytes = static_cast<const unsigned char *>(record);
        copy.bytes.assign(bytes, bytes + size);
    }
    std::lock_guard<std::mutex> lock(_recordsMutex);
    _records.push_back(copy);
}

std::vector<FakeProvider::MonitorRecord> FakeProvider::monitorRecords() {
    std::lock_guard<std::mutex> lock(_recordsMutex);
    return _records;
}

void FakeProvider::notify() {
    // Although the counters are atomic, the mutex is needed: without it a notification could fall
    // between a waiter's check and its sleep and be lost.
    std::lock_guard<std::mutex> lock(_waitMutex);
    _changed.notify_all();
}

bool FakeProvider::waitForFinal(unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(_waitMutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _finalCount.load() > 0; });
}

bool FakeProvider::waitForPaused(unsigned n, unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(_waitMutex);
    // The count only grows, so n means pauses since construction, not since this call.
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _pausedCount.load() >= n; });
}

bool FakeProvider::waitForDrained(unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(_waitMutex);
    // Also true at once if no work has been handed out yet.
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _out.load() == 0; });
}

bool FakeProvider::waitForWorksFinished(unsigned n, unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(_waitMutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return _worksFinished.load() >= n; });
}

ScriptedStrategy::ScriptedStrategy(const orvi_config *config)
    : ORVIStrategy(config, nullptr), target(config->maxWorkerThreads), maximum(config->maxWorkerThreads) {}

void ScriptedStrategy::fillMonitorRecord(void *record, uint64_t size) {
    // A missing or too small buffer is left untouched.
    if (!record || size < sizeof(StrategyMonitorRecord)) return;
    StrategyMonitorRecord *r = static_cast<StrategyMonitorRecord *>(record);
    // Fixed, distinct figures let a test recognise this record when it arrives elsewhere.
    r->uploadThroughput = 100;
    r->downloadThroughput = 200;
    r->totalThroughput = 300;
    r->targetWorkers = 7;
}

void ScriptedStrategy::onWorkerTimedOut(bool timedOut) {
    // Counts each report, timed out or not, so timedOutReports is a part of this number.
    finishReports.fetch_add(1);
    if (timedOut) timedOutReports.fetch_add(1);
}
