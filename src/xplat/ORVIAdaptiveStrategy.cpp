// The adaptive worker-count strategy.
#include "ORVIAdaptiveStrategy.h"

#include <algorithm>
#include <cmath>

#include "ORVIStatsAggregator.h"
#include "OrviClock.h"
#include "OrviProcessInfo.h"
#include "StrategyMonitorRecord.h"

// The initial count is clamped between the minimum (at least 1) and the maximum: with a maximum of
// 20, an initial 50 becomes 20. If the minimum exceeds the maximum, the minimum wins. _minWorkers
// must stay declared before _currentWorkers, whose initialiser reads it.
ORVIAdaptiveStrategy::ORVIAdaptiveStrategy(const orvi_config *config, ORVIStatsAggregator *stats, OrviClock *clock,
                                           OrviProcessInfo *processInfo)
    : ORVIStrategy(config, stats, clock, processInfo),
      _stateTimeMs(_clock->currentTimeMillis()),
      _minWorkers(config->minWorkerThreads == 0 ? 1 : config->minWorkerThreads),
      _currentWorkers(std::min(std::max(config->initialWorkerThreads, _minWorkers), std::max(_maxWorkers, _minWorkers))) {
    // These figures feed the monitor records. evaluate does not refresh them; only isCpuBusy and
    // isMemoryHigh do.
    CpuLoadSampler sampler;
    sampler.init(_processInfo);
    _cpuLoad = sampler.sample();
    _privateBytes = _processInfo->privateBytes();
}

ORVIAdaptiveStrategy::~ORVIAdaptiveStrategy() = default;

// Each call adds a speed sample and may move the count, so the caller's polling rate sets how much
// time the samples span.
uint32_t ORVIAdaptiveStrategy::getTargetWorkerCount() {
    evaluate();
    return getCurrentWorkerCount();
}

uint32_t ORVIAdaptiveStrategy::getMonitorRecordType() {
    return isMonitorRecordDue() ? kMonitorRecordTypeAdaptive : kMonitorRecordTypeNone;
}

void ORVIAdaptiveStrategy::fillMonitorRecord(void *record, uint64_t size) {
    if (record == nullptr || size != kMonitorRecordSizeAdaptive) return;
    ScopedLock lock(_lock);
    StrategyMonitorRecordAdaptive *out = static_cast<StrategyMonitorRecordAdaptive *>(record);
    out->decisionReason = getDecisionReason();
    uint64_t upload = _stats != nullptr ? _stats->getUploadSpeed() : 0;
    uint64_t download = _stats != nullptr ? _stats->getDownloadSpeed() : 0;
    out->common.uploadThroughput = upload;
    out->common.downloadThroughput = download;
    out->common.totalThroughput = upload + download;
    // Bounded again because the maximum may have dropped since the last evaluate.
    out->common.targetWorkers = std::min(getCurrentWorkerCount(), std::max(_maxWorkers, _minWorkers));
    out->common.cpuLoadPercent = CpuLoadSampler::truncatePercent(_cpuLoad);
    out->common.privateBytes = _privateBytes;
    // Shifts down, hold and up from 0, 1, 2 to -1, 0, 1.
    out->lastAdjustment = static_cast<int32_t>(getLastAdjustment()) - 1;
}

void ORVIAdaptiveStrategy::onWorkerTimedOut(bool timedOut) {}

uint32_t ORVIAdaptiveStrategy::evaluate() {
    ScopedLock lock(_lock);
    // The count never lies above the maximum (which the host may lower at any time), so a down-step
    // always lowers the real count.
    const uint32_t ceiling = std::max(_maxWorkers, _minWorkers);
    if (_currentWorkers.load() > ceiling) _currentWorkers.store(ceiling);
    uint64_t speed = 0;
    if (_stats != nullptr) speed = _stats->getDownloadSpeed() + _stats->getUploadSpeed();
    // Sampled before any early return, so the window keeps filling while the strategy waits for a
    // change to settle.
    addSample(speed);
    if (!computeThroughputStatistics()) {
        _decisionReason = kReasonNotSteady;
        return kHold;
    }
    if (changedWithin(kSettleSeconds)) {
        _decisionReason = kReasonTooRecent;
        return kHold;
    }
    _decisionReason = kReasonCompared;
    // The speed recorded at the last adjustment, not at the last call; holds leave it alone, so
    // slow drift still adds up against it.
    uint64_t last = _lastThroughput;
    bool similar = isSimilar(last, speed);
    bool higher = isSignificantlyHigher(last, speed);
    uint32_t decision;
    // After a down-step the meaning flips. With 100 recorded, a speed of 120 continues down and 80
    // turns up; after an up-step or a hold, 120 goes up and 80 goes down. A speed of 105 is
    // similar and holds.
    if (_lastAdjustment == kDown) {
        decision = similar ? kHold : (higher ? kDown : kUp);  // going down helped: go on
    } else {
        decision = similar ? kHold : (higher ? kUp : kDown);
    }
    uint32_t current = _currentWorkers.load();
    bool atMinimum = current <= _minWorkers;
    // Holds do not renew the state time, so a stable count gets here after 10 seconds. The flag
    // starts false, so the first probe goes down and the next one up.
    if ((decision == kHold || (decision == kDown && atMinimum)) && !changedWithin(kProbeSeconds)) {
        _decisionReason = kReasonProbe;
        decision = toggleFlag() ? kUp : kDown;
    }
    // A probe can also end here. The state time stays old but the flag has flipped, so the next
    // probe goes up instead of being stuck at the minimum.
    if (decision == kDown && atMinimum) {
        _decisionReason = kReasonAtMinimum;
        _lastAdjustment = kHold;
        return kHold;
    }
    // Baseline for judging this step, recorded together with its direction and time. An up-step at
    // the ceiling is recorded too, although the count stays.
    _lastThroughput = speed;
    _lastAdjustment = decision;
    _stateTimeMs = _clock->currentTimeMillis();
    if (decision == kDown) {
        // Cannot wrap: the count is above the minimum here, and the minimum is at least 1.
        _currentWorkers.store(current - 1);
    } else if (decision == kUp && current < ceiling) {
        _currentWorkers.store(current + 1);
    }
    return decision;
}

uint32_t ORVIAdaptiveStrategy::getCurrentWorkerCount() { return _currentWorkers.load(); }
uint32_t ORVIAdaptiveStrategy::getLastAdjustment() { return _lastAdjustment; }
uint32_t ORVIAdaptiveStrategy::getDecisionReason() { return _decisionReason; }
uint64_t ORVIAdaptiveStrategy::getStateTime() { return _stateTimeMs; }
uint64_t ORVIAdaptiveStrategy::getLastThroughput() { return _lastThroughput; }

// For a change at 10000 ms and 4 seconds, true up to 13999 ms and false from 14000 ms.
bool ORVIAdaptiveStrategy::changedWithin(uint32_t seconds) {
    // state time > now - seconds, written so that small clock values cannot wrap.
    return _stateTimeMs + static_cast<uint64_t>(seconds) * 1000 > _clock->currentTimeMillis();
}

bool ORVIAdaptiveStrategy::toggleFlag() {
    bool answer = _probeFlag;
    _probeFlag = !_probeFlag;
    return answer;
}

// With a = 0 every b qualifies, so the first comparison after construction, against a recorded 0,
// leads to an up-step.
bool ORVIAdaptiveStrategy::isSignificantlyHigher(uint64_t a, uint64_t b) {
    return static_cast<double>(b) >= static_cast<double>(a) * 1.1;
}

bool ORVIAdaptiveStrategy::isSignificantlyLower(uint64_t a, uint64_t b) { return isSignificantlyHigher(b, a); }

bool ORVIAdaptiveStrategy::isSimilar(uint64_t a, uint64_t b) {
    return !isSignificantlyHigher(a, b) && !isSignificantlyLower(a, b);
}

bool ORVIAdaptiveStrategy::isCpuBusy() {
    ScopedLock lock(_lock);
    _cpuLoad = _cpuSampler.sample();
    return _cpuLoad > kCpuBusyPercent;
}

bool ORVIAdaptiveStrategy::isMemoryHigh() {
    ScopedLock lock(_lock);
    _privateBytes = _processInfo->privateBytes();
    return _privateBytes > kMemoryHighBytes;
}

bool ORVIAdaptiveStrategy::computeThroughputStatistics() {
    if (_samples.size() < kSampleCount) return false;
    double n = static_cast<double>(_samples.size());
    double sum = 0.0;
    for (uint64_t s : _samples) sum += static_cast<double>(s);
    double mean = sum / n;
    double squares = 0.0;
    for (uint64_t s : _samples) {
        double d = static_cast<double>(s) - mean;
        squares += d * d;
    }
    double deviation = std::sqrt(squares / n);
    // Strictly greater, so eight zero samples are not steady and an idle engine holds its count. A
    // mean of 100 with a deviation of 5 passes, as 10 > 5.
    return mean * 0.1 > deviation;
}

void ORVIAdaptiveStrategy::addSample(uint64_t bytesPerSecond) {
    // Dropping the oldest first keeps the window at its limit, so old speeds stop affecting the
    // steadiness test.
    if (_samples.size() >= kSampleCount) _samples.pop_front();
    _samples.push_back(bytesPerSecond);
}

void ORVIAdaptiveStrategy::restoreState(uint32_t lastAdjustment, uint64_t stateTimeMs, bool probeFlag,
                                        const std::deque<uint64_t> &samples, uint64_t lastThroughput,
                                        uint32_t currentWorkers) {
    ScopedLock lock(_lock);
    _lastAdjustment = lastAdjustment;
    _stateTimeMs = stateTimeMs;
    _probeFlag = probeFlag;
    _samples = samples;
    while (_samples.size() > kSampleCount) _samples.pop_front();
    _lastThroughput = lastThroughput;
    // Stored without clamping; the next evaluate lowers a count above the ceiling.
    _currentWorkers.store(currentWorkers);
}

// An earlier time makes the settle and probe periods end sooner; a later one extends them.
void ORVIAdaptiveStrategy::setStateTime(uint64_t stateTimeMs) {
    ScopedLock lock(_lock);
    _stateTimeMs = stateTimeMs;
}
