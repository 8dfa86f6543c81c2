// A scriptable Work for the scheduler and transfer suites: it finishes at once, or blocks in
// execute until its gate opens or it is cancelled (bounded, so a lost wake-up fails a test instead
// of hanging it). Status, error code and time-out are set before it is handed out. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Work.h"

// A one-way latch shared by the works of a test: open() releases every waiting execute and every
// later one. Counts the works waiting on it and the largest number that ran at once.
class Gate {
public:
    void open();
    bool isOpen();
    // Waits (at most timeoutMs) until at least n works are blocked on the gate.
    bool waitForWaiters(unsigned n, unsigned timeoutMs = 10000);
    unsigned waiters();
    unsigned maxConcurrent() const { return _maxConcurrent.load(); }

private:
    friend class FakeWork;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    unsigned _waiting = 0;
    std::atomic<unsigned> _running{0};
    std::atomic<unsigned> _maxConcurrent{0};
};

struct FakeWorkScript {
    int httpStatus = 200;
    int errorCode = 0;
    bool timedOut = false;
};

class FakeWork : public Work {
public:
    // Without a gate execute returns at once.
    explicit FakeWork(std::shared_ptr<Gate> gate = nullptr, FakeWorkScript script = FakeWorkScript());
    ~FakeWork() override;

    // Longest a blocked execute waits before it gives up (and records stuck()).
    static const unsigned kMaxBlockMs = 20000;

    void execute() override;
    void cancel() override;
    bool isComplete() override { return _complete.load(); }
    WorkProviderPtr getWorkProvider() override;
    void setWorkProvider(const WorkProviderPtr &provider) override;
    int getHttpStatus() override { return _script.httpStatus; }
    int getErrorCode() override { return _script.errorCode; }
    bool isTimedOut() override { return _script.timedOut; }

    bool wasCancelled() const { return _cancelled.load(); }
    // A blocked execute ran out of time: a wake-up was lost.
    static unsigned stuckCount() { return _stuck.load(); }
    // Works alive in the process (created and not yet deleted).
    static int liveCount() { return _live.load(); }

private:
    std::shared_ptr<Gate> _gate;
    const FakeWorkScript _script;
    std::atomic<bool> _complete{false};
    std::atomic<bool> _cancelled{false};
    std::mutex _mutex;  // guards _provider
    WorkProviderPtr _provider;
    static std::atomic<unsigned> _stuck;
    static std::atomic<int> _live;
};
