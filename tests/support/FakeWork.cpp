/*
 * Blocks and releases works through one condition variable that they share in their gate. An
 * execute raises the gate's counters, sleeps until the gate opens or its own cancel flag is set,
 * then marks itself complete. Wake-ups go to all sleepers, because blocked works and tests waiting
 * for a number of waiters use the same variable with different conditions.
 */
#include "FakeWork.h"

const unsigned FakeWork::kMaxBlockMs;
std::atomic<unsigned> FakeWork::_stuck{0};
std::atomic<int> FakeWork::_live{0};

void Gate::open() {
    std::lock_guard<std::mutex> lock(_mutex);
    _open = true;
    _changed.notify_all();
}

bool Gate::isOpen() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _open;
}

bool Gate::waitForWaiters(unsigned n, unsigned timeoutMs) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return _waiting >= n; });
}

unsigned Gate::waiters() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _waiting;
}

FakeWork::FakeWork(std::shared_ptr<Gate> gate, FakeWorkScript script) : _gate(std::move(gate)), _script(script) {
    _live.fetch_add(1);
}

FakeWork::~FakeWork() { _live.fetch_sub(1); }

void FakeWork::execute() {
    if (_gate) {
        const unsigned running = _gate->_running.fetch_add(1) + 1;
        unsigned seen = _gate->_maxConcurrent.load();
        // A failed exchange reloads seen, so with 3 running and 2 stored this writes 3, unless
        // another thread has stored 3 or more meanwhile.
        while (running > seen && !_gate->_maxConcurrent.compare_exchange_weak(seen, running)) {
        }
        std::unique_lock<std::mutex> lock(_gate->_mutex);
        ++_gate->_waiting;
        _gate->_changed.notify_all();
        const bool woken = _gate->_changed.wait_for(lock, std::chrono::milliseconds(kMaxBlockMs),
                                                    [&] { return _gate->_open || _cancelled.load(); });
        --_gate->_waiting;
        _gate->_changed.notify_all();
        lock.unlock();
        _gate->_running.fetch_sub(1);
        if (!woken) _stuck.fetch_add(1);
    }
    _complete.store(true);
}

void FakeWork::cancel() {
    _cancelled.store(true);
    if (_gate) {
        // The flag is set before this lock is taken, so a waiter either sees it in its predicate
        // or is already asleep and gets the notification.
        std::lock_guard<std::mutex> lock(_gate->_mutex);
        _gate->_changed.notify_all();
    }
}

WorkProviderPtr FakeWork::getWorkProvider() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _provider;
}

void FakeWork::setWorkProvider(const WorkProviderPtr &provider) {
    std::lock_guard<std::mutex> lock(_mutex);
    _provider = provider;
}
