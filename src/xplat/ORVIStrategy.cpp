// The strategies' shared operations: chunk size, clock, maximum and monitor pacing.
#include "ORVIStrategy.h"

#include "ORVIStatsAggregator.h"
#include "OrviClock.h"
#include "OrviProcessInfo.h"

ORVIStrategy::ORVIStrategy(const orvi_config *config, ORVIStatsAggregator *stats, OrviClock *clock,
                           OrviProcessInfo *processInfo)
    : _config(config),
      _stats(stats),
      _clock(clock != nullptr ? clock : defaultOrviClock()),
      _processInfo(processInfo != nullptr ? processInfo : defaultOrviProcessInfo()),
      _maxWorkers(config->maxWorkerThreads) {
    // The sampler gets the resolved _processInfo, which is the default object when the caller
    // passed null.
    _cpuSampler.init(_processInfo);
}

ORVIStrategy::~ORVIStrategy() = default;

uint64_t ORVIStrategy::getChunkSize(uint64_t requested) {
    if (requested != 0 && requested <= _config->chunkSize) return requested;
    return _config->chunkSize;
}

uint64_t ORVIStrategy::currentTimeMs() { return _clock->currentTimeMillis(); }

void ORVIStrategy::setMaxWorkerCount(uint32_t maximum) {
    ScopedLock lock(_lock);
    _maxWorkers = maximum;
}

uint32_t ORVIStrategy::getMaxWorkerCount() {
    ScopedLock lock(_lock);
    return _maxWorkers;
}

const orvi_config *ORVIStrategy::getConfig() { return _config; }

bool ORVIStrategy::isMonitorRecordDue() {
    uint32_t interval = _config->progressIntervalMs;
    if (interval == 0) return false;
    ScopedLock lock(_lock);
    int64_t elapsed = static_cast<int64_t>(currentTimeMs() - _lastMonitorTimeMs);
    // After the clock went back, no record is due until it has caught up with the last one.
    if (elapsed < 0) return false;
    // The 2^32 test comes before the narrowing, since an elapsed time of 2^32 + 5 ms would
    // otherwise become 5 and look too early. The first call depends on this too:
    // _lastMonitorTimeMs is still 0, so the elapsed time reaches back to 1970.
    if (elapsed < (INT64_C(1) << 32) && static_cast<uint32_t>(elapsed) < interval) return false;
    _lastMonitorTimeMs = currentTimeMs();
    return true;
}
