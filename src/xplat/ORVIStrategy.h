// Base of the worker-count strategies: how many workers the scheduler runs, the maximum the host
// may change, and the pacing of monitor records. One per engine, owned by the engine (built before
// the scheduler, destroyed after it). Called from worker threads (scheduler), host threads (engine:
// default time-out, upper limit) and WinHTTP callback threads (transfers: getMaxWorkerCount).
//
// Lock order: _lock is taken inside the scheduler's locks, never the other way round; the
// statistics' lock is taken inside it; nothing else is called while it is held.
#pragma once

#include <cstdint>

#include "CpuLoadSampler.h"
#include "Mutex.h"
#include "orvi.h"

class ORVIStatsAggregator;
class OrviClock;
class OrviProcessInfo;

class ORVIStrategy {
public:
    // config and stats belong to the engine and must outlive the strategy. clock and processInfo:
    // NULL for the defaults (OrviClock.h, OrviProcessInfo.h); tests pass scripted ones.
    ORVIStrategy(const orvi_config *config, ORVIStatsAggregator *stats, OrviClock *clock = nullptr,
                 OrviProcessInfo *processInfo = nullptr);
    virtual ~ORVIStrategy();
    ORVIStrategy(const ORVIStrategy &) = delete;
    ORVIStrategy &operator=(const ORVIStrategy &) = delete;

    // How many workers should run now. The scheduler bounds it by getMaxWorkerCount.
    virtual uint32_t getTargetWorkerCount() = 0;
    // chunkSize of the configuration, or requested when it is neither 0 nor larger.
    virtual uint64_t getChunkSize(uint64_t requested);
    // kMonitorRecordTypeAdaptive / kMonitorRecordTypeFixed when a record is due, else 0
    // (StrategyMonitorRecord.h); granting one starts the next interval.
    virtual uint32_t getMonitorRecordType() = 0;
    // Fills the strategy's fields of a zeroed record; writes nothing for NULL or a wrong size.
    virtual void fillMonitorRecord(void *record, uint64_t size) = 0;
    // After every finished work: whether it ended in a time-out.
    virtual void onWorkerTimedOut(bool timedOut) = 0;
    // Wall-clock milliseconds since 1970.
    virtual uint64_t currentTimeMs();
    // The engine passes only values of at least minWorkerThreads.
    virtual void setMaxWorkerCount(uint32_t maximum);
    virtual uint32_t getMaxWorkerCount();
    virtual const orvi_config *getConfig();

    // At most one true per progressIntervalMs (never with 0); the first call is due at once.
    bool isMonitorRecordDue();

protected:
    const orvi_config *_config;   // immutable
    ORVIStatsAggregator *_stats;  // immutable
    OrviClock *_clock;            // immutable
    OrviProcessInfo *_processInfo;  // immutable

    Mutex _lock;  // the strategy lock: guards the fields below and those of the subclasses
    uint64_t _lastMonitorTimeMs = 0;
    uint32_t _maxWorkers;
    CpuLoadSampler _cpuSampler;
};
