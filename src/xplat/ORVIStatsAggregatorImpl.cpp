// Moving averages per direction and the proportional-plus-integral sleep that holds a target rate.
#include "ORVIStatsAggregatorImpl.h"

#include <cinttypes>
#include <limits>

#include "OrviClock.h"
#include "OrviLog.h"

int64_t StatsSample::recordChunk(uint64_t n, uint64_t nowMs) {
    // The unsigned difference is read as signed, so a clock that went back gives a negative value
    // instead of a huge interval.
    int64_t elapsed = static_cast<int64_t>(nowMs - lastSampleTimeMs);
    bytes += n;
    // Reports close to the last sample (or before it, after the clock went back) only add bytes.
    if (elapsed < kMinSampleIntervalMs) return sleepTimeMs;

    // The early return above guarantees at least 100 ms here, so the division is by a nonzero
    // time. For example, 50000 bytes over 500 ms are 100000 bytes per second with weight 1/3,
    // which moves an average of 40000 to 60000.
    double speed = static_cast<double>(bytes) / (static_cast<double>(elapsed) / 1000.0);
    double weight = elapsed < kFullWeightMs ? static_cast<double>(elapsed) / static_cast<double>(kFullWeightMs) : 1.0;
    lastSampleTimeMs = nowMs;
    bytes = 0;
    averageSpeed = (1.0 - weight) * averageSpeed + weight * speed;
    ORVI_LOG(ORVI_LOG_INFO, "StatsSample::recordChunk",
             "StatsSample Recording speed: %f average Speed: %f Target Speed: %" PRIu64, speed, averageSpeed,
             targetRate);

    if (targetRate == 0) return sleepTimeMs;  // 0: setTargetDataRates clears both together

    // Above 1.0 the direction runs too fast and the sleep grows; below 1.0 it shrinks. The cap
    // lets one sample multiply the sleep by five at most.
    double adjustment = averageSpeed / static_cast<double>(targetRate);
    if (adjustment > 5.0) adjustment = 5.0;
    if (adjustment > 1.0) {
        // Scaling a sleep of zero would leave it zero, so the proportional part needs this floor
        // to start from.
        if (sleepTimeMs < 10) sleepTimeMs = 10;
        integralMs += 10;
    } else if (adjustment < 1.0) {
        integralMs -= 10;
        if (integralMs < 0) integralMs = 0;
    }
    // From no sleep at twice the target rate, the floor gives 10, the integral becomes 10 and the
    // result is 10 * 2 + 10 = 30 ms. At half the target next, the integral drops to 0 and the
    // sleep to 15 ms.
    sleepTimeMs = static_cast<int64_t>(static_cast<double>(sleepTimeMs) * adjustment + 0.5) + integralMs;
    ORVI_LOG(ORVI_LOG_INFO, "StatsSample::recordChunk",
             "StatsSample changing sleep by Adjustment: %f Integral: %" PRId64 " result: %" PRId64, adjustment,
             integralMs, sleepTimeMs);
    if (sleepTimeMs < 0) {
        sleepTimeMs = 0;
    } else if (sleepTimeMs > kMaxSleepMs) {
        sleepTimeMs = kMaxSleepMs;
        ORVI_LOG(ORVI_LOG_INFO, "StatsSample::recordChunk", "Sleep time is too long, shorten to 15000 milliseconds");
    }
    return sleepTimeMs;
}

ORVIStatsAggregatorImpl::ORVIStatsAggregatorImpl(OrviClock *clock, OrviSleeper *sleeper)
    : _clock(clock != nullptr ? clock : defaultOrviClock()),
      _sleeper(sleeper != nullptr ? sleeper : defaultOrviSleeper()) {
    // Both directions start measuring now. Starting from 0 would stretch the first interval back
    // to 1970 and press the first speed to almost nothing.
    uint64_t now = _clock->currentTimeMillis();
    _upload.lastSampleTimeMs = now;
    _download.lastSampleTimeMs = now;
}

ORVIStatsAggregatorImpl::~ORVIStatsAggregatorImpl() = default;

void ORVIStatsAggregatorImpl::recordChunk(uint64_t bytes, bool upload) {
    int64_t sleepMs;
    {
        ScopedLock lock(_lock);
        StatsSample &sample = upload ? _upload : _download;
        // The clock is read under the lock, so a thread that waited for the lock does not bring a
        // time older than the sample just taken. The result is copied out so that the sleep below
        // does not block other reporters.
        sleepMs = sample.recordChunk(bytes, _clock->currentTimeMillis());
    }
    if (sleepMs > 0) {
        ORVI_LOG(ORVI_LOG_INFO, "ORVIStatsAggregatorImpl::recordChunk", "StatsAggregator sleeping for %" PRId64,
                 sleepMs);
        _sleeper->sleepMillis(static_cast<uint32_t>(sleepMs));
    }
}

namespace {
uint64_t truncateSpeed(double speed) {
    // The negated test also catches NaN, which compares false with everything.
    if (!(speed > 0.0)) return 0;
    // As a double this literal rounds to 2^64, the first value that no longer fits; converting it
    // or anything larger would be undefined.
    if (speed >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(speed);
}

// KiB to bytes; saturates instead of wrapping, so a huge target never turns into a tiny one.
uint64_t kibToBytes(uint64_t kib) {
    if (kib > (std::numeric_limits<uint64_t>::max() >> 10)) return std::numeric_limits<uint64_t>::max();
    return kib << 10;
}
}  // namespace

uint64_t ORVIStatsAggregatorImpl::getUploadSpeed() {
    ScopedLock lock(_lock);
    return truncateSpeed(_upload.averageSpeed);
}

uint64_t ORVIStatsAggregatorImpl::getDownloadSpeed() {
    ScopedLock lock(_lock);
    return truncateSpeed(_download.averageSpeed);
}

uint64_t ORVIStatsAggregatorImpl::getUploadTargetRate() {
    ScopedLock lock(_lock);
    return _upload.targetRate;
}

uint64_t ORVIStatsAggregatorImpl::getDownloadTargetRate() {
    ScopedLock lock(_lock);
    return _download.targetRate;
}

void ORVIStatsAggregatorImpl::setTargetDataRates(uint64_t uploadKiBPerSecond, uint64_t downloadKiBPerSecond) {
    ScopedLock lock(_lock);
    StatsSample *samples[2] = {&_upload, &_download};
    uint64_t rates[2] = {uploadKiBPerSecond, downloadKiBPerSecond};
    for (int i = 0; i < 2; ++i) {
        samples[i]->targetRate = kibToBytes(rates[i]);
        // The integral was built up against the previous target, so it starts afresh. The current
        // sleep stays as the starting point for a new nonzero target, but with no limit it must be
        // cleared here, because StatsSample::recordChunk then returns the stored sleep without
        // recomputing it.
        samples[i]->integralMs = 0;
        if (samples[i]->targetRate == 0) samples[i]->sleepTimeMs = 0;
    }
}
