// The engine's throughput statistics: one moving-average sample per direction and the sleep that
// holds a direction to its target rate. Owned by the engine (built first, destroyed after the
// scheduler and the strategy). Thread-safe; reports come from every thread that moves data.
//
// Lock order: _lock is taken inside the strategy lock and is released before any sleep; only the
// log lock is taken while it is held.
#pragma once

#include <cstdint>

#include "Mutex.h"
#include "ORVIStatsAggregator.h"

class OrviClock;
class OrviSleeper;

// One direction's measurement. Plain record; guarded by its aggregator's lock.
struct StatsSample {
    static const int64_t kMinSampleIntervalMs = 100;  // reports closer than this only add bytes
    static const int64_t kFullWeightMs = 1500;        // a sample this old replaces the average
    static const int64_t kMaxSleepMs = 15000;

    uint64_t bytes = 0;               // reported since the last sample
    uint64_t lastSampleTimeMs = 0;    // wall-clock ms of the last sample
    uint64_t targetRate = 0;          // bytes per second; 0 = no limit
    double averageSpeed = 0.0;        // bytes per second
    int64_t sleepTimeMs = 0;          // what each report in this direction sleeps
    int64_t integralMs = 0;           // accumulated part of the sleep

    // Adds n bytes reported at nowMs; answers the sleep for the reporting thread (0..15000).
    int64_t recordChunk(uint64_t n, uint64_t nowMs);
};

class ORVIStatsAggregatorImpl : public ORVIStatsAggregator {
public:
    // clock and sleeper: NULL for the defaults (OrviClock.h); not owned, must outlive this object.
    explicit ORVIStatsAggregatorImpl(OrviClock *clock = nullptr, OrviSleeper *sleeper = nullptr);
    ~ORVIStatsAggregatorImpl() override;
    ORVIStatsAggregatorImpl(const ORVIStatsAggregatorImpl &) = delete;
    ORVIStatsAggregatorImpl &operator=(const ORVIStatsAggregatorImpl &) = delete;

    void recordChunk(uint64_t bytes, bool upload) override;
    uint64_t getUploadSpeed() override;
    uint64_t getDownloadSpeed() override;
    uint64_t getUploadTargetRate() override;
    uint64_t getDownloadTargetRate() override;
    void setTargetDataRates(uint64_t uploadKiBPerSecond, uint64_t downloadKiBPerSecond) override;

private:
    OrviClock *_clock;      // immutable
    OrviSleeper *_sleeper;  // immutable

    Mutex _lock;            // guards the two samples
    StatsSample _upload;
    StatsSample _download;
};
