// Per-engine throughput statistics with target data rates, one per engine (owned by the engine).
// Called from WinHTTP callback and worker threads (recordChunk), the strategies (speeds), the
// transfers (target rates) and host threads (setTargetDataRates); every operation is thread-safe.
#pragma once

#include <cstdint>

class ORVIStatsAggregator {
public:
    virtual ~ORVIStatsAggregator() = default;

    // Reports a block moved (upload: request body written; else response body read). With a target
    // set for that direction, sleeps the calling thread (at most 15000 ms) outside every lock.
    virtual void recordChunk(uint64_t bytes, bool upload) = 0;
    // Moving averages in bytes per second; 0 before any sample.
    virtual uint64_t getUploadSpeed() = 0;
    virtual uint64_t getDownloadSpeed() = 0;
    // Targets in bytes per second; 0 = no limit.
    virtual uint64_t getUploadTargetRate() = 0;
    virtual uint64_t getDownloadTargetRate() = 0;
    // Targets in KiB per second as the host gives them; 0 = no limit.
    virtual void setTargetDataRates(uint64_t uploadKiBPerSecond, uint64_t downloadKiBPerSecond) = 0;
};
