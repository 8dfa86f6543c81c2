// Seam for what the strategies read about the running process: processor count, CPU times and
// private memory. The default reads the platform; tests pass a scripted one. Any thread.
#pragma once

#include <cstdint>

class OrviProcessInfo {
public:
    virtual ~OrviProcessInfo() = default;
    // Processors the process may run on; 0 when unknown.
    virtual uint32_t processorCount() = 0;
    // The wall clock in 100 ns units (the origin does not matter; only differences are used).
    virtual uint64_t systemTime100ns() = 0;
    // Kernel and user CPU time of the process in 100 ns units; false (both 0) when unavailable.
    virtual bool processTimes(uint64_t *kernel100ns, uint64_t *user100ns) = 0;
    // Private bytes of the process (private usage of the extended memory counters); 0 when unavailable.
    virtual uint64_t privateBytes() = 0;
};

// The platform's process information; never NULL, never deleted.
OrviProcessInfo *defaultOrviProcessInfo();
