// The fixed worker-count strategy: starts at the maximum, steps down by one on every timed-out
// work (not below minWorkerThreads) and back up by one at most every two minutes. Produces type 2
// monitor records. Owned by the engine; thread-safe (see ORVIStrategy for callers and lock order).
#pragma once

#include "ORVIStrategy.h"

class ORVIFixedThreadsStrategy : public ORVIStrategy {
public:
    static const uint64_t kRaiseIntervalMs = 120000;

    ORVIFixedThreadsStrategy(const orvi_config *config, ORVIStatsAggregator *stats, OrviClock *clock = nullptr,
                             OrviProcessInfo *processInfo = nullptr);
    ~ORVIFixedThreadsStrategy() override;

    uint32_t getTargetWorkerCount() override;
    uint32_t getMonitorRecordType() override;
    // Needs a 48-byte record; samples CPU load and private bytes now.
    void fillMonitorRecord(void *record, uint64_t size) override;
    void onWorkerTimedOut(bool timedOut) override;
    // A lowered target keeps its place when the new maximum does not go below it.
    void setMaxWorkerCount(uint32_t maximum) override;

private:
    // Guarded by _lock.
    uint32_t _targetWorkers;
    uint64_t _lastChangeTimeMs = 0;
};
