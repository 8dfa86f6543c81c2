// The default clock and sleeper: the platform's precise system time and Sleep.
#include "OrviClock.h"

#include <windows.h>

namespace {

const uint64_t kEpochDifference100ns = 116444736000000000ULL;  // 1601 to 1970

class SystemClock : public OrviClock {
public:
    uint64_t currentTimeMillis() override {
        FILETIME now;
        GetSystemTimePreciseAsFileTime(&now);
        // The two 32-bit halves form a count of 100 ns units, of which 10000 make a millisecond:
        // 25000 units after 1970 give 2. An earlier time gives 0 instead of wrapping round.
        uint64_t value = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        return value < kEpochDifference100ns ? 0 : (value - kEpochDifference100ns) / 10000;
    }
};

class SystemSleeper : public OrviSleeper {
public:
    void sleepMillis(uint32_t milliseconds) override { Sleep(milliseconds); }
};

}  // namespace

OrviClock *defaultOrviClock() {
    // Built on the first call and kept until the program ends; callers must not delete it.
    static SystemClock clock;
    return &clock;
}

OrviSleeper *defaultOrviSleeper() {
    static SystemSleeper sleeper;
    return &sleeper;
}
