// A scriptable WorkProvider for the scheduler suites, shaped like a chunked transfer: it hands out
// a fixed number of FakeWorks, parks itself when paused and drained, puts failed works back while
// paused, and ends with exactly one final callback (completion or cancellation), made inside its
// onFinish with its own lock held, as a transfer does. A hook can act in that callback (cancel,
// pause or resume through the scheduler). Also a scripted worker-count strategy. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeWork.h"
#include "Mutex.h"
#include "ORVIStrategy.h"
#include "Work.h"
#include "orvi.h"

class FakeProvider : public WorkProvider, public std::enable_shared_from_this<FakeProvider> {
public:
    enum class Final { none, completion, cancellation };

    // works: how many real works it hands out. gate: the works block on it (none: instant).
    FakeProvider(unsigned works, int priority = 0, bool serial = false, std::shared_ptr<Gate> gate = nullptr);
    ~FakeProvider() override;

    // Scripting (before submission, or from the test thread while nothing runs).
    FakeWorkScript workScript;             // for every real work
    std::atomic<unsigned> nullAnswers{0};  // getNextWork answers none this many times despite work
    std::atomic<bool> refuseHostCancel{false};  // a host cancel answers 38
    std::atomic<bool> oneAtATime{false};        // offers no work while one of its works is out
    // Made inside the final or paused callback, with the provider's lock held.
    std::function<void(FakeProvider &, Final)> onFinalCallback;
    std::function<void(FakeProvider &)> onPausedCallback;
    // Run at the start of every getNextWork (on the worker, under the scheduler's work lock).
    std::function<void()> onGetNextWork;

    // WorkProvider
    Work *getNextWork() override;
    bool onFinish(Work *work) override;
    bool isFinished() override { return _finished.load(); }
    int cancel(bool dueToError) override;
    bool pause(bool requeue) override;
    bool isCancelled() override { return _cancelled.load(); }
    bool isPaused() override { return _paused.load(); }
    void clearPause() override;
    unsigned getAvailableWorkCount() override;
    unsigned getToken() override { return _token.load(); }
    void setToken(unsigned token) override { _token.store(token); }
    bool isSerial() override { return _serial; }
    int getPriority() override { return _priority; }
    bool isRequeueRequested() override { return _requeue.load(); }
    void invokeMonitorCallback(int recordType, const void *record, uint64_t size) override;

    // Observations.
    Final finalCallback() const { return _final.load(); }
    unsigned finalCallbackCount() const { return _finalCount.load(); }
    unsigned pausedCallbackCount() const { return _pausedCount.load(); }
    unsigned worksFinished() const { return _worksFinished.load(); }
    unsigned worksOut() const { return _out.load(); }
    unsigned remaining() const { return _remaining.load(); }
    unsigned cancelCalls() const { return _cancelCalls.load(); }
    bool lastCancelDueToError() const { return _lastCancelDueToError.load(); }
    // The time-stamped sequence of work hand-outs of all providers (for ordering tests).
    static std::vector<unsigned> handOutOrder();
    static void clearHandOutOrder();
    struct MonitorRecord {
        int type;
        uint64_t size;
        std::vector<unsigned char> bytes;
    };
    std::vector<MonitorRecord> monitorRecords();

    // Waits until the final callback was made (at most timeoutMs).
    bool waitForFinal(unsigned timeoutMs = 10000);
    // Waits until the paused callback count reaches n.
    bool waitForPaused(unsigned n, unsigned timeoutMs = 10000);
    // Waits until it holds no work out and hands none out (parked and drained, or finished).
    bool waitForDrained(unsigned timeoutMs = 10000);
    // Waits until worksFinished reaches n.
    bool waitForWorksFinished(unsigned n, unsigned timeoutMs = 10000);

private:
    void finishLocked(Final kind);  // _lock held
    void notify();

    const int _priority;
    const bool _serial;
    const std::shared_ptr<Gate> _gate;

    Mutex _lock;  // the "transfer lock": next-work and work-finished steps, final callbacks
    std::atomic<unsigned> _remaining;
    std::atomic<unsigned> _out{0};
    std::atomic<bool> _finished{false};
    std::atomic<bool> _cancelled{false};
    std::atomic<bool> _paused{false};
    std::atomic<bool> _requeue{false};
    std::atomic<unsigned> _token{0};

    Mutex _activeLock;  // leaf but for each work's cancel
    std::vector<Work *> _active;

    std::atomic<Final> _final{Final::none};
    std::atomic<unsigned> _finalCount{0};
    std::atomic<unsigned> _pausedCount{0};
    std::atomic<unsigned> _worksFinished{0};
    std::atomic<unsigned> _cancelCalls{0};
    std::atomic<bool> _lastCancelDueToError{false};

    std::mutex _recordsMutex;
    std::vector<MonitorRecord> _records;

    std::mutex _waitMutex;
    std::condition_variable _changed;
};

typedef std::shared_ptr<FakeProvider> FakeProviderPtr;

// A worker-count strategy whose target, maximum and monitor-record type the test sets.
// Fills monitor records with throughputs 100 (upload) and 200 (download) and target 7.
class ScriptedStrategy : public ORVIStrategy {
public:
    explicit ScriptedStrategy(const orvi_config *config);

    std::atomic<uint32_t> target;
    std::atomic<uint32_t> maximum;
    std::atomic<uint32_t> recordType{0};  // answered by every getMonitorRecordType
    std::atomic<unsigned> timedOutReports{0};
    std::atomic<unsigned> finishReports{0};

    uint32_t getTargetWorkerCount() override { return target.load(); }
    uint32_t getMonitorRecordType() override { return recordType.load(); }
    void fillMonitorRecord(void *record, uint64_t size) override;
    void onWorkerTimedOut(bool timedOut) override;
    void setMaxWorkerCount(uint32_t value) override { maximum.store(value); }
    uint32_t getMaxWorkerCount() override { return maximum.load(); }
};

// Polls cond every millisecond for at most timeoutMs.
bool waitUntil(const std::function<bool()> &cond, unsigned timeoutMs = 10000);
