// Process CPU load between two samples, in percent of all processors. Each strategy owns its own
// sampler; it is used under its owner's lock (no lock of its own).
#pragma once

#include <cstdint>

class OrviProcessInfo;

class CpuLoadSampler {
public:
    CpuLoadSampler() = default;

    // Takes the processor count and the first sample. info is not owned and must outlive the sampler.
    void init(OrviProcessInfo *info);
    // Load since the previous sample; 0.0 (keeping the previous sample) when no time passed or no
    // processor is known.
    double sample();
    // A load as the monitor record's whole percent: truncated toward 0, bounded to 32 bits.
    static int32_t truncatePercent(double load);

private:
    OrviProcessInfo *_info = nullptr;
    uint32_t _processors = 0;
    uint64_t _prevSystemTime = 0;  // 100 ns units
    uint64_t _prevKernelTime = 0;
    uint64_t _prevUserTime = 0;
};
