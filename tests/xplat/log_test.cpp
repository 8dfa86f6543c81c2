// The process-wide log: levels, line format, daily files, options file, retention, callback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "OrviLog.h"

namespace fs = std::filesystem;

namespace {

// Stands in for real time, so stamps, file names and file ages depend only on what a test sets.
class FixedClock : public OrviLogClock {
public:
    long long seconds = 0;
    unsigned millis = 0;
    void now(long long *s, unsigned *ms) override {
        *s = seconds;
        *ms = millis;
    }
};

// Seconds since 1970 of a local wall-clock time.
long long localTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so February 2018 is stored as 118 and 1.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime work out daylight saving itself; a fixed 0 would be an hour off for dates in
    // summer time.
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm));
}

// A file that cannot be opened gives an empty text, so a missing log shows up as a failed search
// or comparison.
std::string readFile(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Holds strings of its own, so the lines stay readable after the callback has returned.
struct Captured {
    int level;
    std::string message, function;
};
// Global, yet its address is also passed as the callback's context, which lets capture() check
// that the context arrives unchanged.
std::vector<Captured> g_lines;
void capture(int level, const char *message, const char *function, const char *, int, void *context) {
    EXPECT_EQ(context, &g_lines);
    g_lines.push_back({level, message, function});
}

class LogTest : public ::testing::Test {
protected:
    // The log outlives each test, so it is reset before this test's clock is set. The folder is
    // new each time, which keeps old files out of the directory scans.
    void SetUp() override {
        orviResetLogForTest();
        orviSetLogClockForTest(&clock);
        char tmpl[] = "/tmp/orvi-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        g_lines.clear();
    }
    void TearDown() override {
        // The callback goes first so that nothing logged during the reset reaches it. The clock is
        // detached because it is a member of this fixture and dies with it, while the log lives
        // on.
        orviRegisterLoggingCallback(nullptr, nullptr);
        orviResetLogForTest();
        orviSetLogClockForTest(nullptr);
        fs::remove_all(dir);
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // orviInitLog is called.
    void writeOptions(const std::string &text) { std::ofstream(dir / "OrviLogOptions.txt") << text; }
    FixedClock clock;
    fs::path dir;
};

// A level is enabled when it is not above the set one. 7 is no higher level but the off switch: it
// disables even level 0, so 6 is the most talkative setting.
TEST_F(LogTest, EnabledFollowsTheLevel) {
    orviSetLogLevel(3);
    for (int l = 0; l <= 7; ++l) EXPECT_EQ(orviLogEnabled(l), l <= 3) << l;
    orviSetLogLevel(7);
    for (int l = 0; l <= 7; ++l) EXPECT_FALSE(orviLogEnabled(l)) << l;
    orviSetLogLevel(6);
    EXPECT_TRUE(orviLogEnabled(6));
    // Values above 7, compared unsigned, switch the log off.
    for (unsigned v : {8u, 9u, 100u, 4294967295u}) {
        // Set back to 6 first, so each value is seen to switch a working log off.
        orviSetLogLevel(6);
        orviSetLogLevel(v);
        EXPECT_FALSE(orviLogEnabled(0)) << v;
    }
}

TEST_F(LogTest, LevelNames) {
    const char *names[] = {"ALWAYS", "CRITICAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE", "NONE"};
    for (int l = 0; l < 8; ++l) EXPECT_STREQ(logLevelName(l), names[l]);
    EXPECT_STREQ(logLevelName(8), "UNDEFINED");
    EXPECT_STREQ(logLevelName(-1), "UNDEFINED");
}

// The line holds local time with milliseconds, the level name and the formatted message; function,
// file and line number are not written. A start line comes first in the file.
TEST_F(LogTest, FileLinesHaveTheStampLevelAndMessage) {
    clock.seconds = localTime(2018, 2, 27, 14, 3, 7);
    clock.millis = 42;
    orviInitLog(dir.c_str());
    orviLog("F", "file", 1, 3, "value %d and %s", 5, "text");
    ASSERT_TRUE(orviReleaseLog());
    const std::string text = readFile(dir / "orvi-2018-02-27.log");
    EXPECT_EQ(text,
              "14:03:07:042 [ALWAYS]\tORVI Logging Started\n"
              "14:03:07:042 [WARN]\tvalue 5 and text\n");
    struct stat st {};
    ASSERT_EQ(stat((dir / "orvi-2018-02-27.log").c_str(), &st), 0);
    // Only the owner may read or write the log file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One second passes between the two messages with no new init, so the date has to be looked at for
// each line and the file changed on the way.
TEST_F(LogTest, DailyFilesChangeAtLocalMidnight) {
    clock.seconds = localTime(2018, 2, 27, 23, 59, 59);
    orviInitLog(dir.c_str());
    orviLog("F", "f", 1, 2, "before");
    clock.seconds = localTime(2018, 2, 28, 0, 0, 0);
    orviLog("F", "f", 1, 2, "after");
    orviReleaseLog();
    EXPECT_NE(readFile(dir / "orvi-2018-02-27.log").find("before"), std::string::npos);
    const std::string second = readFile(dir / "orvi-2018-02-28.log");
    EXPECT_NE(second.find("after"), std::string::npos);
    EXPECT_EQ(second.find("before"), std::string::npos);
}

// The last valid level line wins, so 1 followed by 4 gives 4. An out-of-range 9 or an empty value
// leaves 3. A comment line placed first means that the level=6 below it has no effect.
TEST_F(LogTest, OptionsFileSetsLevelAndRetention) {
    const struct {
        const char *text;
        int expectedLevel;  // the highest enabled level, -1 for none
    } rows[] = {
        {"retain=10\nlevel=6\n", 6},
        {"level=9\n", 3},
        {"# comment\nlevel=6\n", 3},
        {"  xlevel  = 5\n", 5},
        {"level=1\nlevel=4\n", 4},
        {"level=\n", 3},
        {"level=7\n", -1},
    };
    for (const auto &row : rows) {
        orviResetLogForTest();
        orviSetLogClockForTest(&clock);
        writeOptions(row.text);
        // Set to 0 beforehand, so an expected 3 must come from orviInitLog and cannot be a
        // leftover.
        orviSetLogLevel(0);
        orviInitLog(dir.c_str());
        int highest = -1;
        for (int l = 0; l <= 6; ++l)
            if (orviLogEnabled(l)) highest = l;
        EXPECT_EQ(highest, row.expectedLevel) << row.text;
        orviReleaseLog();
    }
}

// The key may have other characters in front of it, so "mylevel" matches "level". Reading stops at
// the first non-digit: "  12abc" gives 12.
TEST_F(LogTest, OptionLineRules) {
    const struct {
        const char *line;
        const char *key;
        bool matches;
        int value;
    } rows[] = {
        {"level=4", "level", true, 4},    {"level = 4", "level", true, 4}, {"mylevel=2", "level", true, 2},
        {"level=", "level", false, -1},   {"=level4", "level", false, -1}, {"retain=4", "level", false, -1},
        {"level=  12abc", "level", true, 12}, {"level=abc", "level", true, -1}, {"level4", "level", false, -1},
    };
    for (const auto &row : rows) {
        // -1 shows whether a number was stored. For "level=abc" the line matches but the value
        // stays -1, so a true result alone does not mean that a number was read.
        int value = -1;
        EXPECT_EQ(parseLogOptionLine(row.line, row.key, &value), row.matches) << row.line;
        EXPECT_EQ(value, row.value) << row.line;
    }
}

// With three days kept, the limit is 3 * 86400 = 259200 seconds: a file of exactly that age stays
// and one a second older goes. Files with another prefix or extension stay however old they are.
TEST_F(LogTest, OldFilesAreDeletedAfterTheRetention) {
    writeOptions("retain=3\n");
    const long long now = localTime(2018, 3, 10, 12, 0, 0);
    clock.seconds = now;
    const struct {
        const char *name;
        long long ageSeconds;
        bool kept;
    } rows[] = {
        {"orvi-2018-03-07.log", 3 * 86400, true},
        {"orvi-2018-03-06.log", 3 * 86400 + 1, false},
        {"orvi-2018-01-01.log", 60 * 86400, false},
        {"other-2018-01-01.log", 60 * 86400, true},
        {"orvi-notes.txt", 60 * 86400, true},
    };
    for (const auto &row : rows) {
        const fs::path p = dir / row.name;
        std::ofstream(p) << "x";
        // Dates the file relative to the fixed clock; a file just created would otherwise carry
        // the real present time.
        struct utimbuf times {
            static_cast<time_t>(now - row.ageSeconds), static_cast<time_t>(now - row.ageSeconds)
        };
        ASSERT_EQ(utime(p.c_str(), &times), 0);
    }
    // Starting and releasing the log is enough for the clean-up; no message has to be logged.
    orviInitLog(dir.c_str());
    orviReleaseLog();
    for (const auto &row : rows) EXPECT_EQ(fs::exists(dir / row.name), row.kept) << row.name;
}

// The limit applies to the callback alone: of 3000 characters it gets 2047, while the file holds
// them all.
TEST_F(LogTest, CallbackReceivesMessagesCutAt2047AndFileGetsThemWhole) {
    orviInitLog(dir.c_str());
    orviRegisterLoggingCallback(capture, &g_lines);
    const std::string big(3000, 'a');
    orviLog("Fn", "file", 7, 3, "%s", big.c_str());
    // Exactly one line arrives, so the start line is not sent to this callback.
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].message.size(), 2047u);
    EXPECT_EQ(g_lines[0].function, "Fn");
    EXPECT_EQ(g_lines[0].level, 3);

    orviRegisterLoggingCallback(nullptr, nullptr);
    orviLog("Fn", "file", 7, 3, "%s", big.c_str());
    orviReleaseLog();
    std::string file;
    // The clock stands at 0, and whether that is the last day of 1969 or the first of 1970 depends
    // on the time zone. The file is therefore found by its extension, not by name.
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".log") file = readFile(e.path());
    EXPECT_NE(file.find(big), std::string::npos);
    EXPECT_EQ(g_lines.size(), 1u);
}

// A message is logged before the callback is registered, so that there is an open file to close.
// Releasing the log ends only the file output; the registration belongs to the host and stays.
TEST_F(LogTest, ClosingTheFileKeepsTheHostsCallback) {
    orviInitLog(dir.c_str());
    orviLog("F", "f", 1, 2, "opens the file");
    orviRegisterLoggingCallback(capture, &g_lines);
    ASSERT_TRUE(orviReleaseLog());
    orviLog("F", "f", 1, 2, "still to the callback");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].message, "still to the callback");
}

// The second init changes no folder but still counts as a user of the log, so two releases are
// needed: the first returns false and only the last returns true.
TEST_F(LogTest, SecondEngineWarnsAndKeepsTheFirstFolder) {
    orviInitLog(dir.c_str());
    orviRegisterLoggingCallback(capture, &g_lines);
    orviInitLog("/nonexistent/other");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].message.find("Ignoring attempt to reinit logging to /nonexistent/other"), std::string::npos);
    orviRegisterLoggingCallback(nullptr, nullptr);
    orviLog("F", "f", 1, 2, "still here");
    EXPECT_FALSE(orviReleaseLog());
    EXPECT_TRUE(orviReleaseLog());
    bool found = false;
    for (const auto &e : fs::directory_iterator(dir))
        if (readFile(e.path()).find("still here") != std::string::npos) found = true;
    EXPECT_TRUE(found);
}

// A callback that logs from inside itself must not recurse forever.
void reentrant(int, const char *, const char *, const char *, int, void *context) {
    // Counted before logging again, so a nested call would raise the number above 1.
    ++*static_cast<int *>(context);
    orviLog("R", "f", 1, 0, "from inside the callback");
}

// No folder is set, so the callback works without a log file. Both messages use level 0, so the
// inner one is dropped for being nested and not for its level.
TEST_F(LogTest, LoggingFromInsideALineIsDropped) {
    int calls = 0;
    orviRegisterLoggingCallback(reentrant, &calls);
    orviLog("F", "f", 1, 0, "outer");
    EXPECT_EQ(calls, 1);
}

}  // namespace
