// Process information from Linux: sysconf and the affinity mask for the processors, getrusage for
// CPU times, /proc/self/stat and /proc/stat for the start time, /proc/self/status for memory.
#include "processinfo.h"

#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const uint64_t kEpochDifference100ns = 116444736000000000ULL;  // 1601 to 1970
// The value -1 is only a marker to compare with; the functions below accept no other handle.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Splits the value into two 32-bit halves: 0x019DB1DED53E8000 gives high 0x019DB1DE and low
// 0xD53E8000. A null target is skipped, which lets callers of GetProcessTimes leave out results.
void toFileTime(uint64_t value, LPFILETIME out) {
    if (out == nullptr) return;
    out->dwLowDateTime = static_cast<DWORD>(value & 0xFFFFFFFFu);
    out->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// 1 s and 500000 µs give 10000000 + 5000000 = 15000000 units. No epoch is added, since the callers
// pass durations.
uint64_t timevalTo100ns(const timeval &tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 10000000ULL + static_cast<uint64_t>(tv.tv_usec) * 10ULL;
}

uint64_t wallClock100ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 100ULL +
           kEpochDifference100ns;
}

// The process start as system time (100 ns since 1601); 0 when /proc cannot tell.
uint64_t processStartTime() {
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // The command name is in parentheses and may hold blanks: fields are counted after the last ')'.
    size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long startTicks = 0;
    // The pid and the command name are fields 1 and 2, so the first field after the parenthesis is
    // number 3; field 22 is the start time in clock ticks since boot.
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            startTicks = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    std::ifstream procStat("/proc/stat");
    unsigned long long bootTime = 0;
    while (std::getline(procStat, line)) {
        if (line.compare(0, 6, "btime ") == 0) {
            bootTime = std::strtoull(line.c_str() + 6, nullptr, 10);
            break;
        }
    }
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (bootTime == 0 || ticksPerSecond <= 0) return 0;
    // The ticks are multiplied before the division to keep fractions of a second: 250 ticks at 100
    // per second give 25000000 units, or 2.5 s. The boot time itself is in whole seconds, so the
    // sum is no more exact than that.
    return (static_cast<uint64_t>(bootTime) * 10000000ULL) +
           static_cast<uint64_t>(startTicks) * 10000000ULL / static_cast<uint64_t>(ticksPerSecond) +
           kEpochDifference100ns;
}

// A size whose line does not appear in the status file stays 0.
struct StatusMemory {
    uint64_t vmRss = 0, vmHwm = 0, rssAnon = 0, vmSwap = 0, vmPeak = 0;
};

// Sizes of /proc/self/status in bytes (the file gives kB).
StatusMemory readStatusMemory() {
    StatusMemory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    // "VmRSS: 1234 kB" yields 1234 * 1024 = 1263616; strtoull skips the blanks after the colon and
    // stops before the unit.
    while (std::getline(status, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        uint64_t *target = nullptr;
        if (key == "VmRSS") target = &memory.vmRss;
        else if (key == "VmHWM") target = &memory.vmHwm;
        else if (key == "RssAnon") target = &memory.rssAnon;
        else if (key == "VmSwap") target = &memory.vmSwap;
        else if (key == "VmPeak") target = &memory.vmPeak;
        if (target == nullptr) continue;
        *target = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024ULL;
    }
    return memory;
}

}  // namespace

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (info == nullptr) return;
    // Fields not set below, such as the processor level and revision, are reported as 0.
    std::memset(info, 0, sizeof(*info));
#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#elif defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__i386__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
    long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096u;
    info->dwAllocationGranularity = 65536u;
    info->lpMinimumApplicationAddress = reinterpret_cast<void *>(static_cast<uintptr_t>(info->dwPageSize));
    // With 64-bit pointers this is 0x7FFFFFFFFFFF, the top of a 47-bit address range.
    info->lpMaximumApplicationAddress = reinterpret_cast<void *>(~static_cast<uintptr_t>(0) >> 17);

    DWORD processors = 0;
    DWORD_PTR mask = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        processors = static_cast<DWORD>(CPU_COUNT(&set));
        // The mask has one bit per processor number: processors 0, 2 and 3 give a count of 3 and
        // the mask 0xD. A processor numbered beyond the width of DWORD_PTR is counted but has no
        // bit.
        for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8 && cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) mask |= static_cast<DWORD_PTR>(1) << cpu;
        }
    }
    // Reached when the affinity call fails; the count then comes from the online processors and is
    // at least 1, so callers may divide by it.
    if (processors == 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        processors = online > 0 ? static_cast<DWORD>(online) : 1u;
    }
    info->dwNumberOfProcessors = processors;
    info->dwActiveProcessorMask = mask;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }

BOOL GetProcessTimes(HANDLE process, LPFILETIME creationTime, LPFILETIME exitTime, LPFILETIME kernelTime,
                     LPFILETIME userTime) {
    if (process != kCurrentProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // The start time is a point in time while the two CPU times are durations, so only the former
    // carries the 1601 offset.
    toFileTime(processStartTime(), creationTime);
    toFileTime(0, exitTime);
    toFileTime(timevalTo100ns(usage.ru_stime), kernelTime);
    toFileTime(timevalTo100ns(usage.ru_utime), userTime);
    return TRUE;
}

BOOL GetProcessMemoryInfo(HANDLE process, PPROCESS_MEMORY_COUNTERS counters, DWORD cb) {
    if (process != kCurrentProcess) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (counters == nullptr || cb < sizeof(PROCESS_MEMORY_COUNTERS)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    StatusMemory memory = readStatusMemory();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Swapped-out pages are added because they still belong to the process; resident file-backed
    // pages are not counted.
    uint64_t privateBytes = memory.rssAnon + memory.vmSwap;

    // The larger structure is filled in any case and only its first ex.cb bytes are copied. This
    // relies on both structures beginning with the same fields in the same order. With 64-bit
    // sizes they take 72 and 80 bytes, so a cb of 76 receives the 72-byte form and the caller's
    // memory beyond it is untouched.
    PROCESS_MEMORY_COUNTERS_EX ex;
    std::memset(&ex, 0, sizeof(ex));
    ex.cb = cb >= sizeof(PROCESS_MEMORY_COUNTERS_EX) ? static_cast<DWORD>(sizeof(PROCESS_MEMORY_COUNTERS_EX))
                                                     : static_cast<DWORD>(sizeof(PROCESS_MEMORY_COUNTERS));
    ex.PageFaultCount = static_cast<DWORD>(usage.ru_minflt + usage.ru_majflt);
    ex.PeakWorkingSetSize = static_cast<SIZE_T>(memory.vmHwm);
    ex.WorkingSetSize = static_cast<SIZE_T>(memory.vmRss);
    ex.PagefileUsage = static_cast<SIZE_T>(privateBytes);
    ex.PeakPagefileUsage = static_cast<SIZE_T>(privateBytes);
    ex.PrivateUsage = static_cast<SIZE_T>(privateBytes);
    std::memcpy(counters, &ex, ex.cb);
    return TRUE;
}

// The coarse clock is cheaper to read but advances only with the kernel's timer tick; the precise
// variant below pays for full resolution.
void GetSystemTimeAsFileTime(LPFILETIME systemTime) { toFileTime(wallClock100ns(CLOCK_REALTIME_COARSE), systemTime); }

void GetSystemTimePreciseAsFileTime(LPFILETIME systemTime) { toFileTime(wallClock100ns(CLOCK_REALTIME), systemTime); }
