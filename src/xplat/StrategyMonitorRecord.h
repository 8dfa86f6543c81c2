// The records handed to the host's monitor callback: type 2 (48 bytes) from the fixed strategy,
// type 1 (56 bytes) from the adaptive strategy, which is type 2 followed by two fields.
// Little-endian, no padding. The scheduler zeroes a record, the strategy fills it, the scheduler
// adds the worker and provider counts, and it is passed to the host on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>

const int kMonitorRecordTypeNone = 0;
const int kMonitorRecordTypeAdaptive = 1;
const int kMonitorRecordTypeFixed = 2;

// Type 2; also the first 48 bytes of type 1.
struct StrategyMonitorRecord {
    uint64_t totalThroughput;     // upload + download, bytes per second
    uint64_t uploadThroughput;    // bytes per second
    uint64_t downloadThroughput;  // bytes per second
    uint32_t workProviderCount;   // queued providers, both queues (scheduler)
    uint32_t workerCount;         // running workers (scheduler)
    uint32_t targetWorkers;       // fixed: target; adaptive: current workers
    int32_t cpuLoadPercent;       // process CPU load over all processors, truncated
    uint64_t privateBytes;        // private usage of the process
};

// Type 1.
struct StrategyMonitorRecordAdaptive {
    StrategyMonitorRecord common;
    uint32_t decisionReason;  // reason code of the last decision
    int32_t lastAdjustment;   // -1 down, 0 hold, +1 up
};

const uint64_t kMonitorRecordSizeFixed = sizeof(StrategyMonitorRecord);
const uint64_t kMonitorRecordSizeAdaptive = sizeof(StrategyMonitorRecordAdaptive);

static_assert(sizeof(StrategyMonitorRecord) == 48, "type 2 record is 48 bytes");
static_assert(sizeof(StrategyMonitorRecordAdaptive) == 56, "type 1 record is 56 bytes");
static_assert(offsetof(StrategyMonitorRecord, uploadThroughput) == 8, "layout");
static_assert(offsetof(StrategyMonitorRecord, downloadThroughput) == 16, "layout");
static_assert(offsetof(StrategyMonitorRecord, workProviderCount) == 24, "layout");
static_assert(offsetof(StrategyMonitorRecord, workerCount) == 28, "layout");
static_assert(offsetof(StrategyMonitorRecord, targetWorkers) == 32, "layout");
static_assert(offsetof(StrategyMonitorRecord, cpuLoadPercent) == 36, "layout");
static_assert(offsetof(StrategyMonitorRecord, privateBytes) == 40, "layout");
static_assert(offsetof(StrategyMonitorRecordAdaptive, decisionReason) == 48, "layout");
static_assert(offsetof(StrategyMonitorRecordAdaptive, lastAdjustment) == 52, "layout");
