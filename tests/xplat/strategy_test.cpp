// ctest-label: concurrency
// The fixed and adaptive worker-count strategies and their monitor records, on a scripted clock,
// scripted statistics and scripted process figures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "ORVIAdaptiveStrategy.h"
#include "ORVIFixedThreadsStrategy.h"
#include "ORVIStatsAggregator.h"
#include "StrategyMonitorRecord.h"
#include "TestSeams.h"

namespace {

// The speeds are atomics because the many-threads test assigns download from several threads while
// the strategies read it. recordChunk and setTargetDataRates drop their input, so a speed changes
// when a test assigns it and at no other time.
class FakeStats : public ORVIStatsAggregator {
public:
    std::atomic<uint64_t> upload{0}, download{0};
    void recordChunk(uint64_t, bool) override {}
    uint64_t getUploadSpeed() override { return upload.load(); }
    uint64_t getDownloadSpeed() override { return download.load(); }
    uint64_t getUploadTargetRate() override { return 0; }
    uint64_t getDownloadTargetRate() override { return 0; }
    void setTargetDataRates(uint64_t, uint64_t) override {}
};

// The braces zero the fields that are not assigned below. The strategies are given the address of
// the result, and getConfig hands that same address back, so a test keeps the config in a local
// that outlives the strategy.
orvi_config makeConfig(uint32_t minWorkers = 2, uint32_t maxWorkers = 16, uint32_t initialWorkers = 8) {
    orvi_config config{};
    config.minWorkerThreads = minWorkers;
    config.maxWorkerThreads = maxWorkers;
    config.initialWorkerThreads = initialWorkers;
    config.chunkSize = 2097152;
    config.progressIntervalMs = 2000;
    return config;
}

// Copying the bytes avoids a cast that would need the buffer to be aligned for T. There is no
// bounds check: the caller must keep offset + sizeof(T) inside the record. The bytes are read in
// the machine's own order.
template <class T>
T readAt(const unsigned char *record, size_t offset) {
    T value;
    std::memcpy(&value, record + offset, sizeof(value));
    return value;
}

// GoogleTest builds a new fixture for each test, so the scripted figures start afresh. Strategies
// are created inside the test bodies and hold pointers to these members, which are destroyed only
// after the body has ended.
class StrategyTest : public ::testing::Test {
protected:
    ManualClock clock;
    FakeStats stats;
    FakeProcessInfo process;
};

// ---- fixed strategy ----

TEST_F(StrategyTest, FixedStartsAtTheMaximumAndStepsDownOnTimeOuts) {
    orvi_config config = makeConfig(2, 16);
    ORVIFixedThreadsStrategy fixed(&config, &stats, &clock, &process);
    EXPECT_EQ(16u, fixed.getTargetWorkerCount());
    EXPECT_EQ(16u, fixed.getMaxWorkerCount());
    // The clock stands still here, so step-downs need no waiting time between them: three
    // time-outs at one instant take the target from 16 to 13. Raises are the ones that are paced.
    for (int i = 0; i < 3; ++i) fixed.onWorkerTimedOut(true);
    EXPECT_EQ(13u, fixed.getTargetWorkerCount());
    // The last step-down happened at the starting time, so this lands exactly on the 120000 ms
    // limit, where the raise is still refused. The single millisecond added below crosses it, and
    // the target goes from 13 to 14.
    clock.advance(120000);
    fixed.onWorkerTimedOut(false);
    EXPECT_EQ(13u, fixed.getTargetWorkerCount()) << "a raise needs more than 120000 ms since the last change";
    clock.advance(1);
    fixed.onWorkerTimedOut(false);
    EXPECT_EQ(14u, fixed.getTargetWorkerCount());
    fixed.onWorkerTimedOut(false);
    EXPECT_EQ(14u, fixed.getTargetWorkerCount()) << "the raise itself is a change";
}

TEST_F(StrategyTest, FixedStaysWithinMinimumAndMaximum) {
    orvi_config config = makeConfig(2, 3);
    ORVIFixedThreadsStrategy fixed(&config, &stats, &clock, &process);
    // The first time-out takes the target from 3 to 2; the other four find it at the minimum and
    // change nothing.
    for (int i = 0; i < 5; ++i) fixed.onWorkerTimedOut(true);
    EXPECT_EQ(2u, fixed.getTargetWorkerCount());
    for (int i = 0; i < 5; ++i) {
        // 200000 ms is beyond the 120000 ms wait, so pacing blocks none of these calls. The first
        // raises 2 to 3 and the maximum stops the remaining four.
        clock.advance(200000);
        fixed.onWorkerTimedOut(false);
    }
    EXPECT_EQ(3u, fixed.getTargetWorkerCount());

    orvi_config inverted = makeConfig(2, 1);  // maximum below the minimum: the target stays at the maximum
    ORVIFixedThreadsStrategy low(&inverted, &stats, &clock, &process);
    low.onWorkerTimedOut(true);
    // The long wait makes sure that the raise is refused because of the maximum and not because it
    // came too early.
    clock.advance(200000);
    low.onWorkerTimedOut(false);
    EXPECT_EQ(1u, low.getTargetWorkerCount());
}

TEST_F(StrategyTest, FixedSetMaxWorkerCountKeepsALoweredTarget) {
    struct Case {
        int timeOuts;  // lowers the target from 16 first
        uint32_t newMax;
        uint32_t expectedTarget, expectedMax;
    } cases[] = {
        {0, 10, 10, 10},  // target at the maximum follows it
        {8, 10, 8, 10},   // lowered target keeps its place
        {8, 6, 6, 6},     // a maximum below the target takes both
        {8, 8, 8, 8},
        {0, 20, 20, 20},
    };
    // A new strategy for each row starts at 16, so time-outs do not add up between rows. A target
    // equal to the old maximum moves with it, even upwards (16 to 20); otherwise the result is the
    // smaller of the two: eight time-outs give 8, which a maximum of 10 leaves alone and a maximum
    // of 6 cuts to 6.
    for (const Case &c : cases) {
        orvi_config config = makeConfig(2, 16);
        ORVIFixedThreadsStrategy fixed(&config, &stats, &clock, &process);
        for (int i = 0; i < c.timeOuts; ++i) fixed.onWorkerTimedOut(true);
        fixed.setMaxWorkerCount(c.newMax);
        EXPECT_EQ(c.expectedTarget, fixed.getTargetWorkerCount()) << c.timeOuts << " " << c.newMax;
        EXPECT_EQ(c.expectedMax, fixed.getMaxWorkerCount()) << c.timeOuts << " " << c.newMax;
    }
}

TEST_F(StrategyTest, ChunkSizeAnswersTheRequestOnlyWithinTheConfiguredSize) {
    orvi_config config = makeConfig();
    ORVIFixedThreadsStrategy fixed(&config, &stats, &clock, &process);
    // A request of 0 means no wish and gets the configured size. A request one byte above that
    // size is not granted either: 2097153 gives 2097152, so the answer stays within the configured
    // size.
    EXPECT_EQ(2097152u, fixed.getChunkSize(0));
    EXPECT_EQ(1000u, fixed.getChunkSize(1000));
    EXPECT_EQ(2097152u, fixed.getChunkSize(2097152));
    EXPECT_EQ(2097152u, fixed.getChunkSize(2097153));
    // The addresses are compared, not the contents: the strategy refers to the caller's config
    // instead of a copy, so the config must stay alive as long as the strategy does.
    EXPECT_EQ(&config, fixed.getConfig());
    EXPECT_EQ(clock.currentTimeMillis(), fixed.currentTimeMs());
}

TEST_F(StrategyTest, MonitorRecordsArePacedByTheProgressInterval) {
    orvi_config never = makeConfig();
    // An interval of 0 turns the records off: even the first call, which is due at once with a
    // nonzero interval, answers 0.
    never.progressIntervalMs = 0;
    ORVIFixedThreadsStrategy silent(&never, &stats, &clock, &process);
    EXPECT_EQ(0u, silent.getMonitorRecordType());

    orvi_config config = makeConfig();
    ORVIFixedThreadsStrategy fixed(&config, &stats, &clock, &process);
    ORVIAdaptiveStrategy adaptive(&config, &stats, &clock, &process);
    // A nonzero answer names the record kind, 2 for fixed and 1 for adaptive, and also uses up the
    // grant, so a caller that gets one should fill a record then. Each strategy keeps its own
    // pace: the fixed grant does not delay the adaptive one at the same clock time.
    EXPECT_EQ(2u, fixed.getMonitorRecordType()) << "the first call is due at once";
    EXPECT_EQ(1u, adaptive.getMonitorRecordType());
    clock.advance(1999);
    EXPECT_EQ(0u, fixed.getMonitorRecordType());
    EXPECT_EQ(0u, adaptive.getMonitorRecordType());
    // The limit is inclusive here, unlike the one for raises: 1999 ms after the grant nothing is
    // due, at 2000 ms a record is. The second call at the same instant gets 0 because the first
    // took the grant.
    clock.advance(1);
    EXPECT_EQ(2u, fixed.getMonitorRecordType());
    EXPECT_EQ(0u, fixed.getMonitorRecordType());
    clock.advance(-10000);  // the clock goes back: nothing is due until it has passed the last grant
    EXPECT_FALSE(fixed.isMonitorRecordDue());
    // The last grant was at some time G. Going back 10000 ms and forward 12000 ms leaves the clock
    // at G + 2000, which is due again. While the clock was behind G, a plain unsigned difference
    // would have wrapped to a huge elapsed time and made a record due.
    clock.advance(10000 + 2000);
    EXPECT_TRUE(fixed.isMonitorRecordDue());
}

TEST_F(StrategyTest, FixedRecordHoldsSpeedsTargetAndFreshProcessFigures) {
    orvi_config config = makeConfig(2, 16);
    process.processors = 4;
    ORVIFixedThreadsStrategy fixed(&config, &stats, &clock, &process);
    // One time-out lowers the target to 15, so the record can show that it carries the target and
    // not the maximum of 16.
    fixed.onWorkerTimedOut(true);
    stats.upload = 300;
    stats.download = 1200;
    // These figures are set after construction, so they count as time spent since the
    // constructor's first sample. The load is (2000000 + 2000000) / (10000000 * 4) = 0.1, which
    // the record gives as 10.
    process.systemTime = 10000000;  // 1 s later
    process.userTime = 2000000;
    process.kernelTime = 2000000;   // 0.4 s of CPU over 4 processors: 10 %
    process.privateUsage = 123456789;

    // The buffer is larger than the record and filled with a pattern, so a write by a refused call
    // or past the end shows up as a changed byte.
    unsigned char record[64];
    std::memset(record, 0xAB, sizeof(record));
    // A record is written only when the size is exactly 48 and the pointer is not null. A refused
    // call returns without touching the buffer and gives no error, so the test looks at the bytes.
    fixed.fillMonitorRecord(record, 56);      // wrong size
    fixed.fillMonitorRecord(nullptr, 48);
    EXPECT_EQ(0xAB, record[0]);
    // Only the first 48 bytes are cleared: the two fields at 24 and 28 must then still be zero,
    // and the byte at 48 must still hold the pattern.
    std::memset(record, 0, 48);
    fixed.fillMonitorRecord(record, 48);
    // The first field is the sum of the two speeds after it: 300 + 1200 = 1500.
    EXPECT_EQ(1500u, readAt<uint64_t>(record, 0));
    EXPECT_EQ(300u, readAt<uint64_t>(record, 8));
    EXPECT_EQ(1200u, readAt<uint64_t>(record, 16));
    EXPECT_EQ(0u, readAt<uint32_t>(record, 24)) << "the scheduler's field";
    EXPECT_EQ(0u, readAt<uint32_t>(record, 28)) << "the scheduler's field";
    EXPECT_EQ(15u, readAt<uint32_t>(record, 32));
    EXPECT_EQ(10, readAt<int32_t>(record, 36));
    EXPECT_EQ(123456789u, readAt<uint64_t>(record, 40));
    EXPECT_EQ(0xAB, record[48]) << "nothing beyond 48 bytes is written";

    // Sampled at every record: the next one sees the new figures.
    process.privateUsage = 5;
    // System time moves on while the CPU times stay, so the load is 0. It is measured from the
    // previous record: measured from construction it would be 4000000 / (20000000 * 4), or 5
    // percent.
    process.systemTime = 20000000;
    std::memset(record, 0, 48);
    fixed.fillMonitorRecord(record, 48);
    EXPECT_EQ(0, readAt<int32_t>(record, 36));
    EXPECT_EQ(5u, readAt<uint64_t>(record, 40));
}

TEST(CpuLoadSamplerTest, LoadOverAllProcessors) {
    FakeProcessInfo process;
    process.processors = 2;
    CpuLoadSampler sampler;
    sampler.init(&process);
    // No system time has passed since init, and the sampler answers 0 instead of dividing by zero.
    EXPECT_EQ(0.0, sampler.sample()) << "no time passed";
    process.systemTime = 1000;
    process.userTime = 500;
    process.kernelTime = 500;
    // The CPU time used is 500 + 500 = 1000, out of 1000 * 2 processors, which is 50 percent. This
    // sample becomes the base for the next one, so unchanged CPU times then give 0.
    EXPECT_DOUBLE_EQ(50.0, sampler.sample());
    process.systemTime = 2000;
    EXPECT_DOUBLE_EQ(0.0, sampler.sample());
    process.processors = 0;
    CpuLoadSampler none;
    none.init(&process);
    // Time moves on after init, so the 0 below comes from the processor count of zero, which would
    // otherwise be a divisor, and not from a lack of elapsed time.
    process.systemTime = 5000;
    EXPECT_EQ(0.0, none.sample());
    // The fraction is cut off towards zero and not rounded. A value beyond the range of a 32-bit
    // integer is clamped first, because converting it directly is undefined behaviour in C++.
    EXPECT_EQ(12, CpuLoadSampler::truncatePercent(12.99));
    EXPECT_EQ(-3, CpuLoadSampler::truncatePercent(-3.7));
    EXPECT_EQ(INT32_MAX, CpuLoadSampler::truncatePercent(1e300));
}

// ---- adaptive strategy ----

TEST_F(StrategyTest, AdaptiveStartsAtTheInitialCountAboveTheMinimum) {
    // The starting count is the largest of the minimum, the initial count and 1. With 5 and 3 it
    // is 5; with 0 and 0 it is 1, so there is at least one worker.
    struct Case {
        uint32_t minWorkers, initial, expected;
    } cases[] = {{2, 8, 8}, {0, 0, 1}, {5, 3, 5}, {0, 4, 4}};
    for (const Case &c : cases) {
        orvi_config config = makeConfig(c.minWorkers, 16, c.initial);
        ORVIAdaptiveStrategy adaptive(&config, &stats, &clock, &process);
        EXPECT_EQ(c.expected, adaptive.getCurrentWorkerCount());
        EXPECT_EQ(ORVIAdaptiveStrategy::kHold, adaptive.getLastAdjustment());
        EXPECT_EQ(ORVIAdaptiveStrategy::kReasonTooRecent, adaptive.getDecisionReason());
        // The state time starts at construction, so the first waiting period is counted from there
        // as if a change had just been made.
        EXPECT_EQ(clock.currentTimeMillis(), adaptive.getStateTime());
    }
}

TEST_F(StrategyTest, AdaptiveHoldsUntilEightSteadySamplesThenGoesUp) {
    orvi_config config = makeConfig(2, 16, 8);
    ORVIAdaptiveStrategy adaptive(&config, &stats, &clock, &process);
    stats.download = 700;
    stats.upload = 300;
    for (int i = 0; i < 7; ++i) {
        clock.advance(1000);
        // getTargetWorkerCount is not a plain getter: it takes a sample of the summed speeds,
        // decides and applies the result. Steadiness is checked before the age of the last change,
        // so the early rounds report "not steady" even though less than 4 seconds have passed.
        EXPECT_EQ(8u, adaptive.getTargetWorkerCount());
        EXPECT_EQ(ORVIAdaptiveStrategy::kReasonNotSteady, adaptive.getDecisionReason()) << i;
    }
    // Eight samples after 8 s: steady and settled; any speed is "significantly higher" than 0.
    clock.advance(1000);
    // The window now holds eight samples of 1000. At 8 s the 4-second hold is over and the
    // 10-second probe is not yet due, so the comparison with the initial last throughput of 0
    // decides, and 8 becomes 9.
    EXPECT_EQ(9u, adaptive.getTargetWorkerCount());
    EXPECT_EQ(ORVIAdaptiveStrategy::kReasonCompared, adaptive.getDecisionReason());
    EXPECT_EQ(ORVIAdaptiveStrategy::kUp, adaptive.getLastAdjustment());
    EXPECT_EQ(1000u, adaptive.getLastThroughput());
    EXPECT_EQ(clock.currentTimeMillis(), adaptive.getStateTime());
    // Right after a change: hold for 4 seconds.
    clock.advance(3999);
    EXPECT_EQ(ORVIAdaptiveStrategy::kHold, adaptive.evaluate());
    EXPECT_EQ(ORVIAdaptiveStrategy::kReasonTooRecent, adaptive.getDecisionReason());
}

TEST_F(StrategyTest, AdaptiveNeverCallsZeroThroughputSteady) {
    orvi_config config = makeConfig();
    ORVIAdaptiveStrategy adaptive(&config, &stats, &clock, &process);
    for (int i = 0; i < 12; ++i) {
        // Steps of 20 s are past both the hold and the probe time, so the steadiness check alone
        // keeps the count. From the eighth round on the window is full of zeros, and a deviation
        // of 0 is not below 10 percent of a mean of 0.
        clock.advance(20000);
        EXPECT_EQ(ORVIAdaptiveStrategy::kHold, adaptive.evaluate());
        EXPECT_EQ(ORVIAdaptiveStrategy::kReasonNotSteady, adaptive.getDecisionReason());
    }
    EXPECT_EQ(8u, adaptive.getCurrentWorkerCount());
}

TEST_F(StrategyTest, AdaptiveDecisionsAgainstTheLastThroughput) {
    // The offset leaves room to place the last change up to 11 seconds in the past without going
    // before the clock's start.
    const uint64_t now = ManualClock::kStart + 100000;
    struct Case {
        const char *name;
        uint32_t lastAdjustment;
        int64_t sinceChangeMs;
        uint64_t lastThroughput;
        uint64_t speed;
        uint32_t current;
        // Chooses the direction of a probe, which is tried once the last change is more than 10
        // seconds old: false goes down, true goes up.
        bool probeFlag;
        // The reasons are written as numbers: 3 where the throughput comparison decided, 2 where a
        // probe did, and 1 where a decrease at the minimum was turned into a hold.
        uint32_t expectedDecision, expectedReason, expectedCurrent, expectedLastAdjustment;
        // A hold that comes from similar throughput refreshes the state time and the last
        // throughput, like a real change. A hold forced by the minimum leaves both as they were,
        // so the next evaluation compares with the same old figures.
        bool stateTimeRefreshed;
    } cases[] = {
        {"similar: hold", ORVIAdaptiveStrategy::kHold, 5000, 1000, 1000, 8, false, ORVIAdaptiveStrategy::kHold,
         3, 8, ORVIAdaptiveStrategy::kHold, true},
        {"higher after up: up", ORVIAdaptiveStrategy::kUp, 5000, 1000, 1200, 8, false, ORVIAdaptiveStrategy::kUp,
         3, 9, ORVIAdaptiveStrategy::kUp, true},
        {"lower after up: down", ORVIAdaptiveStrategy::kUp, 5000, 1000, 800, 8, false, ORVIAdaptiveStrategy::kDown,
         3, 7, ORVIAdaptiveStrategy::kDown, true},
        {"higher after down: down again", ORVIAdaptiveStrategy::kDown, 5000, 1000, 1200, 8, false,
         ORVIAdaptiveStrategy::kDown, 3, 7, ORVIAdaptiveStrategy::kDown, true},
        {"lower after down: up", ORVIAdaptiveStrategy::kDown, 5000, 1000, 800, 8, false, ORVIAdaptiveStrategy::kUp,
         3, 9, ORVIAdaptiveStrategy::kUp, true},
        {"down at the minimum: hold", ORVIAdaptiveStrategy::kUp, 5000, 1000, 800, 2, false,
         ORVIAdaptiveStrategy::kHold, 1, 2, ORVIAdaptiveStrategy::kHold, false},
        {"probe after 10 s goes down first", ORVIAdaptiveStrategy::kHold, 11000, 1000, 1000, 8, false,
         ORVIAdaptiveStrategy::kDown, 2, 7, ORVIAdaptiveStrategy::kDown, true},
        {"probe goes up the next time", ORVIAdaptiveStrategy::kHold, 11000, 1000, 1000, 8, true,
         ORVIAdaptiveStrategy::kUp, 2, 9, ORVIAdaptiveStrategy::kUp, true},
        {"probe down at the minimum: hold", ORVIAdaptiveStrategy::kHold, 11000, 1000, 1000, 2, false,
         ORVIAdaptiveStrategy::kHold, 1, 2, ORVIAdaptiveStrategy::kHold, false},
        {"downward probe of a due decrease at the minimum flips up", ORVIAdaptiveStrategy::kUp, 11000, 1000, 800,
         2, true, ORVIAdaptiveStrategy::kUp, 2, 3, ORVIAdaptiveStrategy::kUp, true},
    };
    for (const Case &c : cases) {
        clock.set(now);
        orvi_config config = makeConfig(2, 16, 8);
        ORVIAdaptiveStrategy adaptive(&config, &stats, &clock, &process);
        uint64_t stateTime = now - static_cast<uint64_t>(c.sinceChangeMs);
        // Seven earlier samples equal to the coming speed, so the eighth makes them steady.
        adaptive.restoreState(c.lastAdjustment, stateTime, c.probeFlag, std::deque<uint64_t>(7, c.speed),
                              c.lastThroughput, c.current);
        // evaluate adds this speed as the eighth sample. Against a last throughput of 1000, a
        // speed of 1200 is higher because it reaches 1100, and 800 is lower because 800 * 1.1 =
        // 880 does not exceed 1000.
        stats.download = c.speed;
        stats.upload = 0;
        EXPECT_EQ(c.expectedDecision, adaptive.evaluate()) << c.name;
        EXPECT_EQ(c.expectedReason, adaptive.getDecisionReason()) << c.name;
        EXPECT_EQ(c.expectedCurrent, adaptive.getCurrentWorkerCount()) << c.name;
        EXPECT_EQ(c.expectedLastAdjustment, adaptive.getLastAdjustment()) << c.name;
        EXPECT_EQ(c.stateTimeRefreshed ? now : stateTime, adaptive.getStateTime()) << c.name;
        EXPECT_EQ(c.stateTimeRefreshed ? c.speed : c.lastThroughput, adaptive.getLastThroughput()) << c.name;
    }
}

TEST_F(StrategyTest, AdaptiveComparisons) {
    orvi_config config = makeConfig();
    ORVIAdaptiveStrategy a(&config, &stats, &clock, &process);
    // The first argument is the old value and the second the new one, which must reach the old
    // value times 1.1. The limit itself counts: 1100 passes and 1099 does not.
    EXPECT_TRUE(a.isSignificantlyHigher(1000, 1100));
    EXPECT_FALSE(a.isSignificantlyHigher(1000, 1099));
    EXPECT_FALSE(a.isSignificantlyHigher(100, 110)) << "100 * 1.1 is 110.00000000000001";
    EXPECT_TRUE(a.isSignificantlyHigher(100, 111));
    // The same test with the roles swapped: 1100 reaches 1000 * 1.1, so 1000 is significantly
    // lower than 1100.
    EXPECT_TRUE(a.isSignificantlyLower(1100, 1000));
    // Similar means neither higher nor lower: 1050 is below 1100, and 1000 is below 1050 * 1.1 =
    // 1155.
    EXPECT_TRUE(a.isSimilar(1000, 1050));
    EXPECT_FALSE(a.isSimilar(0, 0)) << "0 >= 0 * 1.1 both ways";
    // The call returns the value from before the flip and the flag starts as false, which is why
    // the first probe of a new strategy goes down and the next one up.
    EXPECT_FALSE(a.toggleFlag());
    EXPECT_TRUE(a.toggleFlag());
    EXPECT_FALSE(a.toggleFlag());
}

TEST_F(StrategyTest, AdaptiveSteadinessIsWithinTenPercent) {
    // The deviation must be strictly below 10 percent of the mean. Samples of 900 and 1100 lie 100
    // from a mean of 1000 and fail; 950 and 1050 lie 50 from it and pass. Seven equal samples fail
    // because the window is not full.
    struct Case {
        std::deque<uint64_t> samples;
        bool steady;
    } cases[] = {
        {std::deque<uint64_t>(8, 1000), true},
        {std::deque<uint64_t>(7, 1000), false},
        {{900, 1100, 900, 1100, 900, 1100, 900, 1100}, false},  // deviation exactly 10 %
        {{950, 1050, 950, 1050, 950, 1050, 950, 1050}, true},
        {std::deque<uint64_t>(8, 0), false},
    };
    orvi_config config = makeConfig();
    for (const Case &c : cases) {
        ORVIAdaptiveStrategy a(&config, &stats, &clock, &process);
        a.restoreState(ORVIAdaptiveStrategy::kHold, clock.currentTimeMillis(), false, c.samples, 0, 8);
        EXPECT_EQ(c.steady, a.computeThroughputStatistics()) << c.samples.size();
    }
    ORVIAdaptiveStrategy a(&config, &stats, &clock, &process);
    for (uint64_t i = 1; i <= 10; ++i) a.addSample(i);
    a.restoreState(ORVIAdaptiveStrategy::kHold, 0, false, std::deque<uint64_t>(12, 5), 0, 8);
    EXPECT_TRUE(a.computeThroughputStatistics()) << "restored samples are cut to the last eight";
}

TEST_F(StrategyTest, AdaptiveRecordUsesTheFiguresSampledAtConstruction) {
    process.processors = 1;
    process.systemTime = 0;
    ORVIAdaptiveStrategy *adaptive = nullptr;
    orvi_config config = makeConfig(2, 16, 8);
    process.privateUsage = 777;
    // The order matters: the constructor samples the process figures, so 777 must be in place
    // before this line and 999 must come after it.
    adaptive = new ORVIAdaptiveStrategy(&config, &stats, &clock, &process);
    process.privateUsage = 999;  // later changes do not reach the record
    process.systemTime = 10000000;
    // Sampled now, the load would be 100 percent of the one processor. The record still shows 0,
    // the value from construction.
    process.userTime = 10000000;
    stats.upload = 5;
    stats.download = 7;

    unsigned char record[64];
    std::memset(record, 0xAB, sizeof(record));
    // The adaptive record is 56 bytes long, so the 48 bytes that suit the fixed strategy are
    // refused here without a write.
    adaptive->fillMonitorRecord(record, 48);
    adaptive->fillMonitorRecord(nullptr, 56);
    EXPECT_EQ(0xAB, record[0]);
    std::memset(record, 0, 56);
    adaptive->fillMonitorRecord(record, 56);
    EXPECT_EQ(12u, readAt<uint64_t>(record, 0));
    EXPECT_EQ(5u, readAt<uint64_t>(record, 8));
    EXPECT_EQ(7u, readAt<uint64_t>(record, 16));
    EXPECT_EQ(8u, readAt<uint32_t>(record, 32));
    EXPECT_EQ(0, readAt<int32_t>(record, 36)) << "sampled at construction over no time";
    EXPECT_EQ(777u, readAt<uint64_t>(record, 40));
    EXPECT_EQ(7u, readAt<uint32_t>(record, 48));
    EXPECT_EQ(0, readAt<int32_t>(record, 52));
    EXPECT_EQ(0xAB, record[56]);

    // The record stores the last adjustment as a signed step, not as the strategy's own constant:
    // -1 for down, 0 for hold and 1 for up.
    struct Case {
        uint32_t adjustment;
        int32_t field;
    } cases[] = {{ORVIAdaptiveStrategy::kDown, -1}, {ORVIAdaptiveStrategy::kHold, 0}, {ORVIAdaptiveStrategy::kUp, 1}};
    for (const Case &c : cases) {
        adaptive->restoreState(c.adjustment, clock.currentTimeMillis(), false, {}, 0, 3);
        std::memset(record, 0, 56);
        adaptive->fillMonitorRecord(record, 56);
        EXPECT_EQ(c.field, readAt<int32_t>(record, 52));
        EXPECT_EQ(3u, readAt<uint32_t>(record, 32));
    }
    // The checks above are EXPECTs, which do not leave the test on failure, so this line is
    // reached and the strategy is freed.
    delete adaptive;
}

TEST_F(StrategyTest, AdaptiveCountStaysWithinTheMaximum) {
    orvi_config config = makeConfig(2, 10, 8);
    ORVIAdaptiveStrategy adaptive(&config, &stats, &clock, &process);
    // One evaluation whose throughput compares to the last one as given, 5 s after the last change.
    auto step = [&](uint64_t last, uint64_t now) {
        // Five seconds lies between the 4-second hold and the 10-second probe, so the comparison
        // decides. Seven samples equal to the coming speed let the eighth complete a steady
        // window, and passing the current count back keeps it from one round to the next.
        adaptive.restoreState(ORVIAdaptiveStrategy::kUp, clock.currentTimeMillis() - 5000, false,
                              std::deque<uint64_t>(7, now), last, adaptive.getCurrentWorkerCount());
        stats.download = now;
        return adaptive.getTargetWorkerCount();
    };
    // A rise after an up asks for another up in every round: 8 goes to 9 and 10, and the last four
    // rounds stay at 10.
    for (int i = 0; i < 6; ++i) EXPECT_LE(step(1000, 2000), 10u) << "rising throughput, round " << i;
    EXPECT_EQ(10u, adaptive.getCurrentWorkerCount());
    unsigned char record[56] = {};
    adaptive.fillMonitorRecord(record, 56);
    EXPECT_EQ(10u, readAt<uint32_t>(record, 32));

    // The host lowers the maximum: the count follows, and a down-step lowers the real count.
    adaptive.setMaxWorkerCount(4);
    EXPECT_EQ(4u, adaptive.getMaxWorkerCount());
    EXPECT_EQ(4u, step(1000, 1000)) << "similar throughput holds at the new maximum";
    // 1000 is lower than 2000 after an up, so the count goes from 4 to 3. Had only the returned
    // target been capped while the count inside stayed at 10, the step would have led to 9 and the
    // answer would still be 4.
    EXPECT_EQ(3u, step(2000, 1000)) << "falling throughput after an up goes down from the maximum";
    std::memset(record, 0, sizeof(record));
    adaptive.fillMonitorRecord(record, 56);
    EXPECT_EQ(3u, readAt<uint32_t>(record, 32));

    // An initial count above the maximum starts at the maximum.
    orvi_config small = makeConfig(2, 4, 8);
    ORVIAdaptiveStrategy capped(&small, &stats, &clock, &process);
    EXPECT_EQ(4u, capped.getCurrentWorkerCount());
    adaptive.onWorkerTimedOut(true);
    EXPECT_EQ(3u, adaptive.getCurrentWorkerCount()) << "time-outs do not move the adaptive count";
}

TEST_F(StrategyTest, StrategiesAreSafeFromManyThreads) {
    orvi_config config = makeConfig(2, 16, 8);
    ORVIAdaptiveStrategy adaptive(&config, &stats, &clock, &process);
    ORVIFixedThreadsStrategy fixed(&config, &stats, &clock, &process);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread fills its own buffer, so the threads share just the strategies, the
            // clock and the speeds.
            unsigned char record[56];
            for (int i = 0; i < 2000; ++i) {
                adaptive.getTargetWorkerCount();
                // A third of the calls report a time-out. The clock moves 4 * 2000 * 7 = 56000 ms
                // over the whole run, less than the 120000 ms a raise needs, so the other calls do
                // not raise the target.
                fixed.onWorkerTimedOut(i % 3 == 0);
                fixed.getTargetWorkerCount();
                if (i % 50 == 0) {
                    // The threads set maximums from 8 to 11, and whichever call comes last wins.
                    // The final check therefore compares with getMaxWorkerCount and not with a
                    // fixed number.
                    adaptive.setMaxWorkerCount(8 + static_cast<uint32_t>(t));
                    fixed.setMaxWorkerCount(8 + static_cast<uint32_t>(t));
                }
                if (adaptive.getMonitorRecordType() == 1) adaptive.fillMonitorRecord(record, 56);
                if (fixed.getMonitorRecordType() == 2) fixed.fillMonitorRecord(record, 48);
                clock.advance(7);
                // The speeds vary from 1000 to 1006, well within 10 percent, so the adaptive
                // strategy finds steady windows and really changes its count during the run.
                stats.download = static_cast<uint64_t>(1000 + i % 7);
            }
        });
    }
    // The threads use the strategies and the index-independent locals by reference, so they must
    // have ended before the results are read and those locals go out of scope.
    for (std::thread &th : threads) th.join();
    EXPECT_GE(fixed.getTargetWorkerCount(), 2u);
    EXPECT_LE(fixed.getTargetWorkerCount(), fixed.getMaxWorkerCount());
    EXPECT_GE(adaptive.getCurrentWorkerCount(), 2u);
    (void)stop;
}

}  // namespace
