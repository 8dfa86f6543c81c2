// Seams for the wall clock and for sleeping. The statistics, the strategies and the scheduler
// read time and sleep only through these, so tests can script both (tests/xplat/TestSeams.h).
// The defaults are process-wide, stateless objects that live for the whole process; any thread.
#pragma once

#include <cstdint>

class OrviClock {
public:
    virtual ~OrviClock() = default;
    // Wall-clock milliseconds since 1970 (UTC); follows changes of the system clock, so it may go back.
    virtual uint64_t currentTimeMillis() = 0;
};

class OrviSleeper {
public:
    virtual ~OrviSleeper() = default;
    // Blocks the calling thread for about that many milliseconds.
    virtual void sleepMillis(uint32_t milliseconds) = 0;
};

// The system clock and the platform sleep; never NULL, never deleted.
OrviClock *defaultOrviClock();
OrviSleeper *defaultOrviSleeper();
