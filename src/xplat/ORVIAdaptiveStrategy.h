// The adaptive worker-count strategy: starts at initialWorkerThreads and moves its count by one at
// a time, comparing the engine's total throughput before and after each change, probing when
// nothing changed for 10 seconds. Produces type 1 monitor records (CPU load and private bytes as
// sampled at construction). Owned by the engine; thread-safe (see ORVIStrategy).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "ORVIStrategy.h"

class ORVIAdaptiveStrategy : public ORVIStrategy {
public:
    enum Adjustment : uint32_t { kDown = 0, kHold = 1, kUp = 2 };
    enum Reason : uint32_t {
        kReasonAtMinimum = 1,    // a decrease was due but the count is at the minimum
        kReasonProbe = 2,        // no change for 10 seconds
        kReasonCompared = 3,     // decided by comparing with the last recorded throughput
        kReasonNotSteady = 6,    // fewer than 8 samples, or not steady within 10 %
        kReasonTooRecent = 7,    // the last change is less than 4 seconds old (initial value)
    };
    static const size_t kSampleCount = 8;
    static const uint32_t kSettleSeconds = 4;
    static const uint32_t kProbeSeconds = 10;
    static constexpr double kCpuBusyPercent = 20.0;
    static const uint64_t kMemoryHighBytes = 20971520;

    ORVIAdaptiveStrategy(const orvi_config *config, ORVIStatsAggregator *stats, OrviClock *clock = nullptr,
                         OrviProcessInfo *processInfo = nullptr);
    ~ORVIAdaptiveStrategy() override;

    // evaluate, then the current count (which may exceed the maximum; the scheduler bounds it).
    uint32_t getTargetWorkerCount() override;
    uint32_t getMonitorRecordType() override;
    // Needs a 56-byte record.
    void fillMonitorRecord(void *record, uint64_t size) override;
    void onWorkerTimedOut(bool timedOut) override;

    // One decision step under the lock; answers kDown, kHold or kUp.
    virtual uint32_t evaluate();
    // The getters read without the lock; only the current count may be read outside evaluate.
    virtual uint32_t getCurrentWorkerCount();
    virtual uint32_t getLastAdjustment();
    virtual uint32_t getDecisionReason();
    virtual uint64_t getStateTime();
    virtual bool changedWithin(uint32_t seconds);
    virtual bool toggleFlag();
    // b >= a * 1.1 in double precision.
    virtual bool isSignificantlyHigher(uint64_t a, uint64_t b);
    virtual bool isSignificantlyLower(uint64_t a, uint64_t b);
    virtual bool isSimilar(uint64_t a, uint64_t b);
    // Not consulted by any decision.
    virtual bool isCpuBusy();
    virtual bool isMemoryHigh();
    // True with 8 samples whose population standard deviation is below 10 % of their mean.
    virtual bool computeThroughputStatistics();
    virtual uint64_t getLastThroughput();
    virtual void addSample(uint64_t bytesPerSecond);
    virtual void restoreState(uint32_t lastAdjustment, uint64_t stateTimeMs, bool probeFlag,
                              const std::deque<uint64_t> &samples, uint64_t lastThroughput, uint32_t currentWorkers);
    virtual void setStateTime(uint64_t stateTimeMs);

private:
    // Guarded by _lock (written only inside evaluate, restoreState and setStateTime).
    uint32_t _lastAdjustment = kHold;
    uint32_t _decisionReason = kReasonTooRecent;
    uint64_t _stateTimeMs;
    bool _probeFlag = false;
    std::deque<uint64_t> _samples;  // oldest first, at most kSampleCount
    uint64_t _lastThroughput = 0;
    uint64_t _privateBytes;
    double _cpuLoad;
    const uint32_t _minWorkers;              // immutable
    std::atomic<uint32_t> _currentWorkers;   // written under _lock, read without it
};
