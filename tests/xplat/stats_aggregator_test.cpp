// ctest-label: concurrency
// Throughput samples and target-rate sleeps, driven by a scripted clock and a recording sleeper.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ORVIStatsAggregatorImpl.h"
#include "TestSeams.h"

namespace {

const uint64_t T0 = ManualClock::kStart;

TEST(StatsSampleTest, ReportsCloserThan100msOnlyAddBytes) {
    StatsSample s;
    s.lastSampleTimeMs = T0;
    s.targetRate = 1000;
    s.sleepTimeMs = 42;
    EXPECT_EQ(42, s.recordChunk(500, T0 + 50));
    // The 99 ms are counted from the last sample and not from the report at 50 ms, because a
    // report that comes too early leaves the sample time alone. Its bytes are kept for the next
    // sample.
    EXPECT_EQ(42, s.recordChunk(500, T0 + 99));
    EXPECT_EQ(1000u, s.bytes);
    EXPECT_EQ(T0, s.lastSampleTimeMs);
    EXPECT_EQ(0.0, s.averageSpeed);
}

TEST(StatsSampleTest, WeightGrowsWithElapsedTimeUpToReplacement) {
    // The weight is the elapsed time over 1500 ms, at most 1, and the new average is old * (1 -
    // weight) + measured * weight. For the 750 ms row, 1500 bytes in 0.75 s are 2000 B/s at weight
    // 0.5, which turns 5000 into 3500.
    struct Case {
        int64_t elapsedMs;
        uint64_t bytes;
        double startAverage;
        double expectedAverage;
    } cases[] = {
        {1500, 3000, 5000.0, 2000.0},   // full weight: the measured 2000 B/s replaces the average
        {3000, 3000, 5000.0, 1000.0},   // beyond 1500 ms still full weight
        {750, 1500, 5000.0, 3500.0},    // weight 0.5: (5000 + 2000) / 2
        {150, 300, 0.0, 200.0},         // weight 0.1 of 2000
    };
    for (const Case &c : cases) {
        StatsSample s;
        s.lastSampleTimeMs = T0;
        s.averageSpeed = c.startAverage;
        // No target rate is set, so the returned sleep is 0 at whatever speed.
        EXPECT_EQ(0, s.recordChunk(c.bytes, T0 + static_cast<uint64_t>(c.elapsedMs))) << c.elapsedMs;
        EXPECT_NEAR(c.expectedAverage, s.averageSpeed, 1e-9) << c.elapsedMs;
        // A finished sample uses up its bytes and moves its start time, so the same bytes can't
        // count twice.
        EXPECT_EQ(0u, s.bytes);
        EXPECT_EQ(T0 + static_cast<uint64_t>(c.elapsedMs), s.lastSampleTimeMs);
    }
}

TEST(StatsSampleTest, SleepIsProportionalPlusIntegral) {
    // The result is the scaled sleep plus the updated integral. In the first row 10000 B/s is 10
    // times the target but counts as 5, so 10 * 5 + 10 = 60. In the second, 100 * 2 + 30 = 230. In
    // the third, 100 falls to 50 and the integral from 20 to 10, giving 60. In the last, 4000 * 5
    // + 10 = 20010 is cut to 15000, while the integral still grows.
    struct Case {
        const char *name;
        uint64_t target;
        uint64_t bytesIn1500ms;  // the measured (and, at full weight, average) speed is bytes / 1.5
        int64_t sleep, integral;
        int64_t expectedSleep, expectedIntegral;
    } cases[] = {
        {"too fast, capped at 5x, sleep raised to 10 first", 1000, 15000, 0, 0, 60, 10},
        {"too fast 2x", 1000, 3000, 100, 20, 230, 30},
        {"too slow halves and shrinks the integral", 1000, 750, 100, 20, 60, 10},
        {"too slow, integral not below 0", 1000, 750, 100, 5, 50, 0},
        {"exactly on target changes neither", 1000, 1500, 100, 20, 120, 20},
        {"capped at 15000", 1000, 15000, 4000, 0, 15000, 10},
    };
    for (const Case &c : cases) {
        StatsSample s;
        s.lastSampleTimeMs = T0;
        s.targetRate = c.target;
        s.sleepTimeMs = c.sleep;
        s.integralMs = c.integral;
        EXPECT_EQ(c.expectedSleep, s.recordChunk(c.bytesIn1500ms, T0 + 1500)) << c.name;
        EXPECT_EQ(c.expectedIntegral, s.integralMs) << c.name;
    }
}

TEST(StatsSampleTest, ClockSetBackOnlyAddsBytesUntilItPassesTheLastSample) {
    StatsSample s;
    s.lastSampleTimeMs = T0;
    s.targetRate = 1000;
    s.sleepTimeMs = 30;
    // The times are unsigned, so a plain subtraction would wrap to a huge elapsed time and end the
    // sample at full weight. The report has to count as one that came too early.
    EXPECT_EQ(30, s.recordChunk(100, T0 - 5000));
    EXPECT_EQ(30, s.recordChunk(100, T0 + 50));
    EXPECT_EQ(200u, s.bytes);
    EXPECT_EQ(T0, s.lastSampleTimeMs);
    // At 200 ms past the last sample the limit of 100 ms is met again, so normal sampling goes on
    // without a reset.
    s.recordChunk(100, T0 + 200);
    EXPECT_EQ(T0 + 200, s.lastSampleTimeMs);
}

class StatsAggregatorTest : public ::testing::Test {
protected:
    ManualClock clock;
    // Tied to the clock, so a recorded sleep also moves the time forward. Expected speeds after a
    // sleep must include it. The clock is declared first because both later members keep its
    // address.
    RecordingSleeper sleeper{&clock};
    ORVIStatsAggregatorImpl stats{&clock, &sleeper};
};

TEST_F(StatsAggregatorTest, WithoutATargetNothingSleepsHoweverFast) {
    for (int i = 0; i < 50; ++i) {
        clock.advance(200);
        // The directions alternate, so each one gets a report every 400 ms, which is enough to
        // finish a sample each time.
        stats.recordChunk(100u << 20, i % 2 == 0);
    }
    EXPECT_TRUE(sleeper.sleeps().empty());
    EXPECT_GT(stats.getUploadSpeed(), 0u);
    EXPECT_GT(stats.getDownloadSpeed(), 0u);
}

TEST_F(StatsAggregatorTest, SpeedsAreZeroBeforeAnySampleAndTruncated) {
    EXPECT_EQ(0u, stats.getUploadSpeed());
    EXPECT_EQ(0u, stats.getDownloadSpeed());
    clock.advance(1500);
    stats.recordChunk(1000, false);  // 666.67 B/s
    EXPECT_EQ(666u, stats.getDownloadSpeed());
    EXPECT_EQ(0u, stats.getUploadSpeed());
}

TEST_F(StatsAggregatorTest, TargetsAreKiBPerSecondPerDirection) {
    stats.setTargetDataRates(100, 0);
    EXPECT_EQ(102400u, stats.getUploadTargetRate());
    EXPECT_EQ(0u, stats.getDownloadTargetRate());
    // A call replaces both rates: the 0 here takes away the upload target set above.
    stats.setTargetDataRates(0, 3);
    EXPECT_EQ(0u, stats.getUploadTargetRate());
    EXPECT_EQ(3072u, stats.getDownloadTargetRate());
}

TEST_F(StatsAggregatorTest, HugeTargetsSaturateInsteadOfWrappingToATinyLimit) {
    // (2^54 + 1) * 1024 is 2^64 + 1024, which would wrap to 1024 B/s and throttle the upload to
    // almost nothing.
    stats.setTargetDataRates((UINT64_C(1) << 54) + 1, UINT64_MAX);
    EXPECT_EQ(UINT64_MAX, stats.getUploadTargetRate());
    EXPECT_EQ(UINT64_MAX, stats.getDownloadTargetRate());
}

TEST_F(StatsAggregatorTest, FastDirectionSleepsTheReportingThreadAndOnlyThatDirection) {
    stats.setTargetDataRates(1, 1);  // 1024 B/s each
    clock.advance(1500);
    stats.recordChunk(15360, true);  // 10240 B/s: 5x too fast -> 10 * 5 + 10 = 60 ms
    ASSERT_EQ(std::vector<uint32_t>{60}, sleeper.sleeps());
    // A report between samples sleeps the current time again.
    stats.recordChunk(10, true);
    EXPECT_EQ((std::vector<uint32_t>{60, 60}), sleeper.sleeps());
    // The download direction has its own sample: nothing measured yet, so no sleep.
    sleeper.clear();
    // The clock stands at 1620 ms after the start, so 10 bytes come to about 6 B/s, far below
    // 1024, and the sleep of this direction stays at 0.
    stats.recordChunk(10, false);
    EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(StatsAggregatorTest, RateChangedWhileRunning) {
    stats.setTargetDataRates(1, 0);
    clock.advance(1500);
    stats.recordChunk(15360, true);
    stats.recordChunk(15360, true);  // +60 ms from the sleeper's clock: still a report between samples
    ASSERT_EQ((std::vector<uint32_t>{60, 60}), sleeper.sleeps());

    // Lifting the limit: the next report sleeps nothing, even between samples.
    stats.setTargetDataRates(0, 0);
    sleeper.clear();
    stats.recordChunk(10, true);
    clock.advance(1500);
    stats.recordChunk(10, true);
    EXPECT_TRUE(sleeper.sleeps().empty());

    // A generous new target: the integral starts again from 0 and the slow direction sleeps nothing.
    stats.setTargetDataRates(1000, 0);
    clock.advance(1500);
    // After 1500 ms the sample has full weight, so nothing of the earlier fast average remains:
    // 1000 B/s is measured against a target of 1024000.
    stats.recordChunk(1500, true);
    EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(StatsAggregatorTest, ChangingTheTargetClearsTheIntegralButKeepsTheSleep) {
    stats.setTargetDataRates(1, 0);
    for (int i = 0; i < 3; ++i) {
        clock.advance(1500);
        // The stored sleep includes the integral, so each round multiplies the whole previous
        // result. The sleeps also stretch the samples: the third covers 1500 + 320 ms, about 8440
        // B/s, which is still above 5 times the target and so capped.
        stats.recordChunk(15360, true);
    }
    // 60, then 60*5+20 = 320, then 320*5+30 = 1630.
    ASSERT_EQ((std::vector<uint32_t>{60, 320, 1630}), sleeper.sleeps());
    stats.setTargetDataRates(2, 0);  // 2048 B/s; integral back to 0, sleep kept
    sleeper.clear();
    clock.advance(1500);
    // The chunk is larger because the last sleep of 1630 ms counts as elapsed time: 61440 bytes
    // over 3.13 s still exceed 5 * 2048 B/s.
    stats.recordChunk(61440, true);  // ~19600 B/s against 2048: capped 5x, 1630 * 5 + 10 = 8160
    EXPECT_EQ(std::vector<uint32_t>{8160}, sleeper.sleeps());
}

TEST_F(StatsAggregatorTest, LongSleepIsCutTo15000WithTheInfoLine) {
    LogCapture log;
    stats.setTargetDataRates(1, 0);
    // The sleeps run 60, 320, 1630 and 8190. The fifth would be 8190 * 5 + 50 = 41000 and is the
    // first to be cut, so six rounds reach the limit twice.
    for (int i = 0; i < 6; ++i) {
        clock.advance(1500);
        stats.recordChunk(1u << 20, true);
    }
    std::vector<uint32_t> sleeps = sleeper.sleeps();
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(15000u, sleeps.back());
    for (uint32_t s : sleeps) EXPECT_LE(s, 15000u);
    EXPECT_GE(log.count("Sleep time is too long, shorten to 15000 milliseconds"), 1u);
    EXPECT_GE(log.count("StatsAggregator sleeping for 15000"), 1u);
}

// A sleeper that parks the first caller until released, to show the lock is not held while sleeping.
class GateSleeper : public OrviSleeper {
public:
    void sleepMillis(uint32_t) override {
        std::unique_lock<std::mutex> lock(_m);
        _entered = true;
        _cv.notify_all();
        // Waiting gives up the mutex, so waitEntered and release can get in. The time-out lets a
        // broken run end instead of hanging.
        _cv.wait_for(lock, std::chrono::seconds(20), [this] { return _released; });
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(_m);
        // The flag is checked before waiting, so this also returns when the sleeper arrived first.
        return _cv.wait_for(lock, std::chrono::seconds(20), [this] { return _entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(_m);
        _released = true;
        _cv.notify_all();
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _entered = false, _released = false;
};

TEST(StatsAggregatorConcurrencyTest, SleepingReporterBlocksNeitherReportsNorReaders) {
    ManualClock clock;
    GateSleeper gate;
    ORVIStatsAggregatorImpl stats(&clock, &gate);
    stats.setTargetDataRates(1, 0);
    clock.advance(1500);
    std::thread sleeper([&] { stats.recordChunk(15360, true); });
    ASSERT_TRUE(gate.waitEntered());
    auto other = std::async(std::launch::async, [&] {
        // A download report with no download target doesn't sleep, so this thread can't get caught
        // in the gate itself.
        stats.recordChunk(10, false);
        return stats.getUploadSpeed() + stats.getUploadTargetRate();
    });
    // This limit must stay below the sleeper's 20 s. If a lock were held during the sleep, a
    // longer wait would outlast it and the error would go unseen.
    bool done = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released and joined before the assertion, because a failed ASSERT returns from the test and
    // destroying a joinable thread would end the process.
    gate.release();
    sleeper.join();
    ASSERT_TRUE(done) << "a report or a reader waited for a sleeping thread";
    // 15360 bytes in 1.5 s are 10240 B/s. The reader sees them while the reporter still sleeps, so
    // the sample must be stored before the sleep begins.
    EXPECT_EQ(10240u + 1024u, other.get());
}

TEST(StatsAggregatorConcurrencyTest, ConcurrentReportsLoseNoBytes) {
    ManualClock clock;
    RecordingSleeper sleeper;
    ORVIStatsAggregatorImpl stats(&clock, &sleeper);
    const int kThreads = 8, kReports = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // The clock stands still during these reports, so none of them ends a sample and all
            // the bytes gather in one.
            for (int i = 0; i < kReports; ++i) stats.recordChunk(3, false);
        });
    }
    for (std::thread &t : threads) t.join();
    clock.advance(1500);
    // An empty report ends the sample without adding to it: 8 * 2000 * 3 = 48000 bytes over 1.5 s
    // must give exactly 32000 B/s, and a lost update would lower that.
    stats.recordChunk(0, false);
    EXPECT_EQ(static_cast<uint64_t>(kThreads * kReports * 3 / 1.5), stats.getDownloadSpeed());
}

}  // namespace
