// The default process information: system information, process times and memory counters.
#include "OrviProcessInfo.h"

#include <cstring>

#include <windows.h>

#include <psapi.h>

namespace {

// Answers questions about the current process by asking Windows anew on each call. The two 32-bit
// halves of a FILETIME are joined into one count of 100 ns units, so high 1 and low 0 give
// 4294967296. A failed query yields zeros.
uint64_t fromFileTime(const FILETIME &t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

class WinProcessInfo : public OrviProcessInfo {
public:
    uint32_t processorCount() override {
        SYSTEM_INFO info;
        std::memset(&info, 0, sizeof(info));
        GetSystemInfo(&info);
        return info.dwNumberOfProcessors;
    }

    uint64_t systemTime100ns() override {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return fromFileTime(now);
    }

    bool processTimes(uint64_t *kernel100ns, uint64_t *user100ns) override {
        FILETIME creation, exit, kernel, user;
        // GetCurrentProcess returns a pseudo handle, so nothing has to be closed. All four output
        // pointers are required, though creation and exit are not used.
        if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user)) {
            *kernel100ns = 0;
            *user100ns = 0;
            return false;
        }
        *kernel100ns = fromFileTime(kernel);
        *user100ns = fromFileTime(user);
        return true;
    }

    uint64_t privateBytes() override {
        PROCESS_MEMORY_COUNTERS_EX counters;
        std::memset(&counters, 0, sizeof(counters));
        // Windows tells the structure versions apart by size; PrivateUsage is filled only for the
        // extended one.
        counters.cb = sizeof(counters);
        if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters),
                                  sizeof(counters))) {
            return 0;
        }
        return counters.PrivateUsage;
    }
};

}  // namespace

OrviProcessInfo *defaultOrviProcessInfo() {
    // Built on first use and owned here; callers must not delete it.
    static WinProcessInfo info;
    return &info;
}
