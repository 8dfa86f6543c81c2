// Process CPU load from the process times and the system time.
#include "CpuLoadSampler.h"

#include "OrviProcessInfo.h"

void CpuLoadSampler::init(OrviProcessInfo *info) {
    _info = info;
    _processors = info->processorCount();
    _prevSystemTime = info->systemTime100ns();
    info->processTimes(&_prevKernelTime, &_prevUserTime);
}

double CpuLoadSampler::sample() {
    if (_info == nullptr) return 0.0;
    uint64_t now = _info->systemTime100ns();
    uint64_t kernel = 0, user = 0;
    _info->processTimes(&kernel, &user);
    uint64_t d = now - _prevSystemTime;
    if (d == 0 || _processors == 0) return 0.0;
    // CPU times only grow; a system clock that went back makes d enormous and the load about 0.
    double used = static_cast<double>(user - _prevUserTime) + static_cast<double>(kernel - _prevKernelTime);
    double load = used / static_cast<double>(d) / static_cast<double>(_processors) * 100.0;
    _prevSystemTime = now;
    _prevKernelTime = kernel;
    _prevUserTime = user;
    return load;
}

int32_t CpuLoadSampler::truncatePercent(double load) {
    if (load != load) return 0;  // NaN
    if (load <= -2147483648.0) return INT32_MIN;
    if (load >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(load);
}
