// Process information read from Linux: processors, CPU times, private memory, system time.
#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "processinfo.h"

namespace {

// Joins the two 32-bit halves into one count of 100 ns units. The high half is widened before the
// shift, because a 32-bit value cannot be shifted by 32.
uint64_t value(const FILETIME &t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Distance from 1601 to 1970 in 100 ns units; adding it to Unix seconds times 10000000 gives a
// value comparable with a FILETIME.
const uint64_t kEpoch = 116444736000000000ULL;

// Reads one kB figure from the status file and returns it in bytes. The colon in the prefix stops
// a key from matching a longer one that begins the same way. strtoull skips the blanks and stops
// at the unit, so "VmSwap:   12 kB" gives 12 * 1024 = 12288. A key that is not found gives 0.
uint64_t statusBytes(const char *key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10) * 1024;
    }
    return 0;
}

TEST(ProcessInfoTest, ProcessorsAreThoseTheProcessMayUse) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(0, sched_getaffinity(0, sizeof(set), &set));
    // The expected count comes from the affinity mask, so the test also holds where the process is
    // confined to a subset of the machine's processors.
    EXPECT_EQ(static_cast<DWORD>(CPU_COUNT(&set)), info.dwNumberOfProcessors);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    EXPECT_GT(info.dwPageSize, 0u);
}

TEST(ProcessInfoTest, CpuTimesGrowWithWorkAndTheStartLiesInThePast) {
    FILETIME creation, exitTime, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user));
    uint64_t before = value(kernel) + value(user);
    // Spin until 100 ms of CPU have been counted; a bounded wall time turns a stuck counter into a failure.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint64_t after = before;
    // volatile forces the additions to be carried out; otherwise the loop could be optimised away
    // and use no CPU time.
    volatile uint64_t spin = 0;
    while (after - before < 1000000u && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 100000; ++i) spin = spin + 1;
        ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &creation, &exitTime, &kernel, &user));
        after = value(kernel) + value(user);
    }
    EXPECT_GE(after - before, 1000000u) << "at least 100 ms of CPU in 100 ns units";
    // A process that is still running has no exit time, and the test expects zero for it.
    EXPECT_EQ(0u, value(exitTime));
    uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 10000000ULL + kEpoch;
    // time() drops the fraction of a second, so now can lag by almost 1 s; the 20000000 units
    // allow 2 s. The lower bound is one day back.
    EXPECT_LE(value(creation), now + 20000000ULL);
    EXPECT_GT(value(creation), now - 86400ULL * 10000000ULL);
}

TEST(ProcessInfoTest, OnlyTheCurrentProcessCanBeAsked) {
    FILETIME a, b, c, d;
    // Clears the error first, so the code read below must come from the call under test.
    SetLastError(0);
    EXPECT_FALSE(GetProcessTimes(reinterpret_cast<HANDLE>(static_cast<intptr_t>(42)), &a, &b, &c, &d));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    PROCESS_MEMORY_COUNTERS_EX counters;
    EXPECT_FALSE(GetProcessMemoryInfo(nullptr, reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&counters),
                                      sizeof(counters)));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(ProcessInfoTest, MemoryCountersNeedRoomForTheRecord) {
    PROCESS_MEMORY_COUNTERS counters;
    SetLastError(0);
    // One byte less than the basic record is the largest size that must still be refused.
    EXPECT_FALSE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters) - 1));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    // The short record is filled without the extended field.
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)));
    EXPECT_EQ(sizeof(counters), counters.cb);
    EXPECT_GT(counters.WorkingSetSize, 0u);
}

TEST(ProcessInfoTest, PrivateBytesAreResidentAnonymousMemoryPlusSwap) {
    PROCESS_MEMORY_COUNTERS_EX before;
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&before),
                                     sizeof(before)));
    EXPECT_EQ(sizeof(before), before.cb);
    // The kernel figures are read a moment after the counters and memory can change in between,
    // hence the 8 MiB tolerance.
    uint64_t expected = statusBytes("RssAnon") + statusBytes("VmSwap");
    EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(before.PrivateUsage), 8.0 * 1024 * 1024);

    const size_t kSize = 64u << 20;
    std::vector<char> block(kSize);
    // Writing to the pages makes them resident; memory that is merely reserved would not show in
    // the private figure.
    std::memset(block.data(), 1, kSize);
    PROCESS_MEMORY_COUNTERS_EX after;
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PPROCESS_MEMORY_COUNTERS>(&after),
                                     sizeof(after)));
    // Only 48 of the 64 MiB have to show up, which leaves room for other memory the process gives
    // back between the readings.
    EXPECT_GE(after.PrivateUsage, before.PrivateUsage + (kSize * 3) / 4) << "touched memory counts";
    EXPECT_EQ(block[kSize / 2], 1);
}

TEST(ProcessInfoTest, SystemTimeIsTheWallClockSince1601) {
    FILETIME coarse, precise;
    GetSystemTimeAsFileTime(&coarse);
    GetSystemTimePreciseAsFileTime(&precise);
    uint64_t now = static_cast<uint64_t>(std::time(nullptr)) * 10000000ULL + kEpoch;
    // 2.0e7 units are 2 s, enough for the fraction that time() drops. Doubles near 1.3e17 are 16
    // units apart, so the conversion costs nothing that matters here.
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(value(coarse)), 2.0e7);
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(value(precise)), 2.0e7);
}

}  // namespace
