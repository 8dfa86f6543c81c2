// The fixed worker-count strategy.
#include "ORVIFixedThreadsStrategy.h"

#include "ORVIStatsAggregator.h"
#include "OrviClock.h"
#include "OrviProcessInfo.h"
#include "StrategyMonitorRecord.h"

ORVIFixedThreadsStrategy::ORVIFixedThreadsStrategy(const orvi_config *config, ORVIStatsAggregator *stats,
                                                   OrviClock *clock, OrviProcessInfo *processInfo)
    : ORVIStrategy(config, stats, clock, processInfo), _targetWorkers(config->maxWorkerThreads) {}

ORVIFixedThreadsStrategy::~ORVIFixedThreadsStrategy() = default;

uint32_t ORVIFixedThreadsStrategy::getTargetWorkerCount() {
    ScopedLock lock(_lock);
    return _targetWorkers;
}

uint32_t ORVIFixedThreadsStrategy::getMonitorRecordType() {
    return isMonitorRecordDue() ? kMonitorRecordTypeFixed : kMonitorRecordTypeNone;
}

void ORVIFixedThreadsStrategy::fillMonitorRecord(void *record, uint64_t size) {
    // A null record or any other size leaves the caller's memory untouched, because the fields
    // below are written through a cast that relies on the exact layout.
    if (record == nullptr || size != kMonitorRecordSizeFixed) return;
    // getTargetWorkerCount takes _lock itself, so it is called before this method takes the lock.
    // The target may therefore be slightly older than the other values in the record.
    uint32_t target = getTargetWorkerCount();
    ScopedLock lock(_lock);
    StrategyMonitorRecord *out = static_cast<StrategyMonitorRecord *>(record);
    uint64_t upload = _stats != nullptr ? _stats->getUploadSpeed() : 0;
    uint64_t download = _stats != nullptr ? _stats->getDownloadSpeed() : 0;
    out->uploadThroughput = upload;
    out->downloadThroughput = download;
    out->totalThroughput = upload + download;
    out->targetWorkers = target;
    out->cpuLoadPercent = CpuLoadSampler::truncatePercent(_cpuSampler.sample());
    out->privateBytes = _processInfo->privateBytes();
}

void ORVIFixedThreadsStrategy::onWorkerTimedOut(bool timedOut) {
    ScopedLock lock(_lock);
    uint64_t now = _clock->currentTimeMillis();
    if (timedOut) {
        // With minWorkerThreads 2 and a target of 3, one time-out gives 2. Later time-outs change
        // neither the target nor the time stamp, so they do not put off the next raise.
        if (_targetWorkers > _config->minWorkerThreads) {
            --_targetWorkers;
            _lastChangeTimeMs = now;
        }
        return;
    }
    if (_targetWorkers >= _maxWorkers) return;
    // A raise comes at most every kRaiseIntervalMs after any change (written so small clock values
    // cannot wrap).
    if (_lastChangeTimeMs + kRaiseIntervalMs >= now) return;
    ++_targetWorkers;
    _lastChangeTimeMs = now;
}

void ORVIFixedThreadsStrategy::setMaxWorkerCount(uint32_t maximum) {
    ScopedLock lock(_lock);
    // With maximum 16 and target 10, a new maximum of 12 keeps 10, while 8 pulls both down to 8. A
    // target standing at the maximum follows it, so 16 of 16 becomes 20 when the maximum becomes
    // 20.
    if (_targetWorkers < _maxWorkers && maximum >= _targetWorkers) {
        _maxWorkers = maximum;  // a lowered target keeps its place
    } else {
        _targetWorkers = maximum;
        _maxWorkers = maximum;
    }
}
