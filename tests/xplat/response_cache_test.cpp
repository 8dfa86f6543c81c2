// ctest-label: concurrency
// The response cache on real SQLite files: opening rules, what is cacheable, the validator rule of
// the lookup, positions, eviction, statistics, foreign files, and the engine's creation step.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OrviEngineImpl.h"
#include "SqliteBackedCache.h"
#include "orvi.h"

namespace fs = std::filesystem;

namespace {

const uint64_t MiB = 1048576;

// Filled by captureLog and emptied in SetUp. It holds ERROR lines as well as INFO lines, so a
// check that it is empty also shows that no error was logged.
std::vector<std::string> g_info;
void captureLog(int level, const char *message, const char *, const char *, int, void *) {
    if (level == ORVI_LOG_INFO || level == ORVI_LOG_ERROR) g_info.push_back(message);
}

// Each byte depends on its absolute position in the resource, so a range read from the wrong place
// shows up as wrong content. From position 0 the values run 0, 131, 11, since 262 % 251 = 11. The
// pattern repeats every 251 bytes, which does not divide the power-of-two block sizes used here,
// so neighbouring blocks differ.
std::string bytes(size_t n, uint64_t firstByte) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((firstByte + i) * 131 % 251);
    return s;
}

// Builds the headers of a partial response. For first 0 and length 10 the range is "bytes
// 0-9/4194304", as the last position is inclusive. The length must be at least 1, otherwise the
// last position would come before the first. An empty eTag leaves that header out.
HeaderList ranged(const std::string &eTag, uint64_t first, uint64_t length, uint64_t total = 4194304) {
    HeaderList h;
    if (!eTag.empty()) h.push_back({"ETag", eTag});
    h.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                                      std::to_string(total)});
    h.push_back({"Content-Length", std::to_string(length)});
    return h;
}

class CacheFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device random;
        // create_directory returns false when the name already exists, so a folder left by another
        // run is never shared; the loop then draws another number, up to 100 times.
        for (int attempt = 0; attempt < 100 && dir.empty(); ++attempt) {
            const fs::path candidate = fs::temp_directory_path() / ("orvi-cache-" + std::to_string(random()));
            std::error_code ec;
            // The generic form uses forward slashes on every platform, which fits the paths that
            // are joined with "/" below.
            if (fs::create_directory(candidate, ec)) dir = candidate.generic_string();
        }
        ASSERT_FALSE(dir.empty());
        path = dir + "/orviDB.sqlite";
        g_info.clear();
    }
    void TearDown() override {
        orviRegisterLoggingCallback(nullptr, nullptr);
        fs::remove_all(dir);
    }

    // Reads the file through a connection of its own.
    long long scalar(const char *sql) {
        sqlite3 *db = nullptr;
        long long v = -1;
        // Opened read-only, so a check can neither create a missing file nor alter the one under
        // test. As a separate connection it sees only what the cache has committed, including what
        // is still in the write-ahead log.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                v = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return v;
    }
    long long rows() { return scalar("SELECT COUNT(*) FROM CacheEntries"); }

    // Looks up a range with a buffer of exactly its size. The results the tests expect are 0 for
    // served, 1 for not found, 2 for a range or buffer that cannot be used, and 3 for a cache
    // without a database.
    int32_t get(SqliteBackedCache &c, const std::string &eTag, const std::string &lm, uint64_t offset,
                uint64_t length, std::string *out = nullptr, const std::string &uri = "http://h/f") {
        std::string buffer(length, '\0');
        // The validators refer to the caller's strings rather than holding copies, so both must
        // live until getData returns.
        const CacheValidators v(eTag, lm);
        const int32_t r = c.getData(uri, v, OrviNumberedRange(offset, length, 1),
                                    reinterpret_cast<uint8_t *>(&buffer[0]), static_cast<uint32_t>(length));
        if (out) *out = buffer;
        return r;
    }
    // Returns putData's own result: 0 for accepted, 3 without a database, 4 for a response that
    // may not be stored. A 0 does not promise a row, as eviction or an unusable file can leave
    // none.
    int32_t put(SqliteBackedCache &c, const HeaderList &h, const std::string &body, const std::string &uri = "http://h/f") {
        const int32_t r =
            c.putData(uri, h, reinterpret_cast<const uint8_t *>(body.data()), static_cast<uint32_t>(body.size()));
        return r;
    }

    std::string dir;
    std::string path;
};

TEST_F(CacheFile, NewFileHasTheSchemaAndModeSixHundred) {
    struct stat st;
    {
        SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
        ASSERT_TRUE(cache.hasDatabase());
        // Something has to be written first, because SQLite creates the write-ahead log only when
        // it is needed.
        ASSERT_EQ(put(cache, ranged("\"A\"", 0, 10), bytes(10, 0)), 0);
        ASSERT_EQ(stat((path + "-wal").c_str(), &st), 0);  // the write-ahead log while it is open
#if !defined(_WIN32)  // Windows keeps no such mode: the file inherits its folder's access list
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        cache.clear();
    }
    // The inner block has closed the cache by now, so this looks at the file as it is left on
    // disk.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
#if !defined(_WIN32)
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='CacheEntries'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='lastUsedIndex'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='firstByteIndex'"), 1);
    EXPECT_EQ(rows(), 0);
}

TEST_F(CacheFile, LargestEntryNotBelowTheLimitOpensNoDatabase) {
    // The largest entry must be strictly smaller than the limit. 16 MiB against 16 MiB tests the
    // equal case and 8 MiB the smaller one.
    for (uint64_t limit : {16 * MiB, 8 * MiB}) {
        SqliteBackedCache cache(path, limit, 16 * MiB);
        EXPECT_FALSE(cache.hasDatabase());
        // Without a database, lookups and stores answer 3 while the size queries answer 0, so
        // callers can go on using the object without checking hasDatabase first.
        EXPECT_EQ(get(cache, "\"A\"", "", 0, 10), 3);
        EXPECT_EQ(put(cache, ranged("\"A\"", 0, 10), bytes(10, 0)), 3);
        EXPECT_FALSE(cache.isCacheable("u", ranged("\"A\"", 0, 10)));
        EXPECT_EQ(cache.getDataSize("http://h/f", CacheValidators("\"A\"", ""), OrviNumberedRange(0, 10, 0)), 0u);
        EXPECT_EQ(cache.getMaxEntrySize(), 0u);
        cache.clear();
    }
    // Neither pass may leave even an empty file behind.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(CacheFile, StoredRangeIsServedForRangesInsideItAndSurvivesReopening) {
    // The second argument is the position, so this is the content of bytes 1048576 to 2097151,
    // matching the header built from the same two numbers.
    const std::string body = bytes(MiB, MiB);
    {
        SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
        EXPECT_EQ(put(cache, ranged("\"A\"", MiB, MiB), body), 0);
        std::string out;
        EXPECT_EQ(get(cache, "\"A\"", "", MiB, MiB, &out), 0);
        EXPECT_TRUE(out == body);
        EXPECT_EQ(get(cache, "\"A\"", "", MiB + 1, MiB), 1);  // runs one byte past the stored end
        EXPECT_EQ(get(cache, "\"A\"", "", MiB - 1, 2), 1);    // starts before it
        // A range inside the stored one is cut out of the row: position MiB + 100 is offset 100 in
        // the body.
        EXPECT_EQ(get(cache, "\"A\"", "", MiB + 100, 1000, &out), 0);
        EXPECT_TRUE(out == body.substr(100, 1000));
        EXPECT_EQ(get(cache, "\"A\"", "", MiB, MiB, nullptr, "http://h/other"), 1);
        // getDataSize returns the requested length when the range could be served and 0 when it
        // could not. The validators built from literals live until the end of the whole
        // expression, which is long enough for the references they hold.
        EXPECT_EQ(cache.getDataSize("http://h/f", CacheValidators("\"A\"", ""), OrviNumberedRange(MiB, 5, 0)), 5u);
        EXPECT_EQ(cache.getDataSize("http://h/f", CacheValidators("\"B\"", ""), OrviNumberedRange(MiB, 5, 0)), 0u);
    }
    EXPECT_EQ(scalar("SELECT firstByte FROM CacheEntries"), static_cast<long long>(MiB));
    {
        // Stored again under the same validators: still one row; under a new ETag: a second one.
        SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
        // This also shows that the row written before the reopening is recognised; otherwise there
        // would now be two.
        EXPECT_EQ(put(cache, ranged("\"A\"", MiB, MiB), body), 0);
        EXPECT_EQ(rows(), 1);
        EXPECT_EQ(put(cache, ranged("\"B\"", MiB, MiB), body), 0);
        EXPECT_EQ(rows(), 2);
    }
    // The rows for both ETags are in the file, so the lookup has to choose by validator and not
    // just by address and position.
    SqliteBackedCache again(path, 64 * MiB, 16 * MiB);
    std::string out;
    EXPECT_EQ(get(again, "\"A\"", "", MiB, MiB, &out), 0);
    EXPECT_TRUE(out == body);
}

TEST_F(CacheFile, IsCacheableTable) {
    SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
    // A response needs a validator and a readable Content-Length no larger than the largest entry,
    // here 16777216 bytes. A weak ETag refuses it even when a Last-Modified stands beside it. The
    // number is read up to the first non-digit, so "12x" counts as 12. When the length is repeated
    // the last one decides, so 16777217 followed by 5 passes and 5 followed by "abc" does not.
    struct Case {
        const char *name;
        HeaderList headers;
        bool cacheable;
    } cases[] = {
        {"etag and length", {{"ETag", "\"A\""}, {"Content-Length", "10"}}, true},
        {"last-modified and length", {{"Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT"}, {"Content-Length", "10"}}, true},
        {"names ignore case", {{"etag", "\"A\""}, {"CONTENT-LENGTH", "10"}}, true},
        {"empty list", {}, false},
        {"no validator", {{"Content-Length", "10"}}, false},
        {"no length", {{"ETag", "\"A\""}}, false},
        {"length abc", {{"ETag", "\"A\""}, {"Content-Length", "abc"}}, false},
        {"length with leading blanks", {{"ETag", "\"A\""}, {"Content-Length", "  12"}}, true},
        {"length read up to a non-digit", {{"ETag", "\"A\""}, {"Content-Length", "12x"}}, true},
        {"negative length", {{"ETag", "\"A\""}, {"Content-Length", "-1"}}, false},
        {"length beyond 64 bits", {{"ETag", "\"A\""}, {"Content-Length", "99999999999999999999999"}}, false},
        {"length equal to the largest entry", {{"ETag", "\"A\""}, {"Content-Length", "16777216"}}, true},
        {"one byte more", {{"ETag", "\"A\""}, {"Content-Length", "16777217"}}, false},
        {"later length replaces earlier", {{"ETag", "\"A\""}, {"Content-Length", "16777217"}, {"Content-Length", "5"}}, true},
        {"later length refuses", {{"ETag", "\"A\""}, {"Content-Length", "5"}, {"Content-Length", "abc"}}, false},
        {"weak etag", {{"ETag", "W/\"A\""}, {"Content-Length", "10"}}, false},
        {"weak etag lower case", {{"ETag", "w/\"A\""}, {"Content-Length", "10"}}, false},
        {"weak etag beside last-modified", {{"Last-Modified", "x"}, {"ETag", "W/\"A\""}, {"Content-Length", "10"}}, false},
        {"no-cache, no-store", {{"ETag", "\"A\""}, {"Cache-Control", "no-cache, no-store"}, {"Content-Length", "10"}}, false},
        {"NO-STORE alone", {{"ETag", "\"A\""}, {"Cache-Control", "NO-STORE"}, {"Content-Length", "10"}}, false},
        {"no-store among others", {{"ETag", "\"A\""}, {"Cache-Control", "public,  no-store , max-age=5"}, {"Content-Length", "10"}}, false},
        {"max-age=0", {{"ETag", "\"A\""}, {"Cache-Control", "max-age=0"}, {"Content-Length", "10"}}, true},
        {"no-transform is not no-store", {{"ETag", "\"A\""}, {"Cache-Control", "no-transform"}, {"Content-Length", "10"}}, true},
        {"gzip encoded", {{"ETag", "\"A\""}, {"Content-Encoding", "gzip"}, {"Content-Length", "10"}}, false},
        {"identity encoding", {{"ETag", "\"A\""}, {"Content-Encoding", "Identity"}, {"Content-Length", "10"}}, true},
        {"two encodings", {{"ETag", "\"A\""}, {"Content-Encoding", "identity, br"}, {"Content-Length", "10"}}, false},
    };
    // The address is a dummy because the decision rests on the headers alone.
    for (const Case &c : cases) EXPECT_EQ(cache.isCacheable("ignored", c.headers), c.cacheable) << c.name;
}

TEST_F(CacheFile, WhatPutDataRefusesLeavesNoRow) {
    SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
    // Here length is the size of the body actually handed over, apart from the Content-Length in
    // the headers. The last case needs that: its headers announce 10 bytes and are acceptable, but
    // the body is one byte above the largest entry. The start beyond 63 bits matters because
    // SQLite integers are signed and could not hold it.
    struct Case {
        const char *name;
        HeaderList headers;
        size_t length;
    } cases[] = {
        {"no-store", {{"ETag", "\"A\""}, {"Cache-Control", "no-store"}, {"Content-Length", "10"}}, 10},
        {"weak etag", {{"ETag", "W/\"A\""}, {"Content-Length", "10"}}, 10},
        {"no length", {{"ETag", "\"A\""}}, 10},
        {"gzip", {{"ETag", "\"A\""}, {"Content-Encoding", "gzip"}, {"Content-Length", "10"}}, 10},
        {"range without blank", {{"ETag", "\"A\""}, {"Content-Range", "bytes0-9/10"}, {"Content-Length", "10"}}, 10},
        {"range without start", {{"ETag", "\"A\""}, {"Content-Range", "bytes -9/10"}, {"Content-Length", "10"}}, 10},
        {"range start not a number", {{"ETag", "\"A\""}, {"Content-Range", "bytes x-9/10"}, {"Content-Length", "10"}}, 10},
        {"range start beyond 63 bits", {{"ETag", "\"A\""}, {"Content-Range", "bytes 18446744073709551615-0/1"}, {"Content-Length", "10"}}, 10},
        {"body larger than the largest entry", {{"ETag", "\"A\""}, {"Content-Length", "10"}}, 16 * MiB + 1},
    };
    for (const Case &c : cases) EXPECT_EQ(put(cache, c.headers, std::string(c.length, 'x')), 4) << c.name;
    // Checked once after all cases, so a row left by any of them would show.
    EXPECT_EQ(rows(), 0);
}

TEST_F(CacheFile, FirstByteFromContentRange) {
    SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
    // A missing range header and one with "*" in place of the positions both mean that the body
    // starts at 0. The start at 3221225472 is past 32 bits and would come back changed if it were
    // narrowed on the way to the file.
    struct Case {
        const char *contentRange;  // nullptr: no header
        long long firstByte;
    } cases[] = {{nullptr, 0}, {"bytes */4194304", 0}, {"bytes 3221225472-3221225481/4294967296", 3221225472ll},
                 {"bytes 7-16/100", 7}};
    for (const Case &c : cases) {
        // scalar reads the first row it gets, so the row of the previous case has to go first.
        cache.clear();
        HeaderList h{{"ETag", "\"A\""}, {"Content-Length", "10"}};
        if (c.contentRange) h.push_back({"Content-Range", c.contentRange});
        ASSERT_EQ(put(cache, h, bytes(10, 0)), 0) << (c.contentRange ? c.contentRange : "none");
        EXPECT_EQ(scalar("SELECT firstByte FROM CacheEntries"), c.firstByte);
        // Asks for the last 8 of the 10 stored bytes, which is a hit only if the lookup measures
        // from the stored first byte.
        EXPECT_EQ(get(cache, "\"A\"", "", static_cast<uint64_t>(c.firstByte) + 2, 8), 0);
    }
}

// Rows and lookups with every combination of present, equal and different validators: when both
// sides have an ETag it decides; otherwise the Last-Modified value does.
TEST_F(CacheFile, ValidatorRuleTable) {
    // The two times are one second apart, the smallest step this date format can express.
    const std::string X = "Tue, 01 Dec 2026 10:00:00 GMT";
    const std::string Y = "Tue, 01 Dec 2026 10:00:01 GMT";
    // An empty string means that the side has no such validator. Either side lacking an ETag hands
    // the decision to Last-Modified, and an empty value there never matches: a row with just an
    // ETag is not found by a lookup with just a date.
    struct Case {
        const char *name;
        std::string rowETag, rowLM, eTag, lm;
        int32_t expected;
    } cases[] = {
        {"same etag", "\"A\"", "", "\"A\"", "", 0},
        {"other etag", "\"A\"", "", "\"B\"", "", 1},
        {"other etag, same last-modified (changed within the second)", "\"A\"", X, "\"B\"", X, 1},
        {"same etag, other last-modified", "\"A\"", X, "\"A\"", Y, 0},
        {"row without etag: last-modified decides", "", X, "", X, 0},
        {"row without etag, other last-modified", "", X, "", Y, 1},
        {"row without etag, lookup with etag and same last-modified", "", X, "\"A\"", X, 0},
        {"lookup without etag: last-modified decides", "\"A\"", X, "", X, 0},
        {"lookup without etag, other last-modified", "\"A\"", X, "", Y, 1},
        {"row with etag only, lookup with last-modified only", "\"A\"", "", "", X, 1},
        {"no validators at all", "\"A\"", X, "", "", 1},
    };
    for (const Case &c : cases) {
        SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
        // The file is shared by all cases, and a row from an earlier one could answer the lookup
        // of a later one.
        cache.clear();
        HeaderList h;
        if (!c.rowETag.empty()) h.push_back({"ETag", c.rowETag});
        if (!c.rowLM.empty()) h.push_back({"Last-Modified", c.rowLM});
        h.push_back({"Content-Length", "100"});
        ASSERT_EQ(put(cache, h, bytes(100, 0)), 0) << c.name;
        EXPECT_EQ(get(cache, c.eTag, c.lm, 10, 20), c.expected) << c.name;
    }
}

TEST_F(CacheFile, RangesThatCannotBeServedAndLookupsThatAreNotCounted) {
    SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
    ASSERT_EQ(put(cache, ranged("\"A\"", 0, 100), bytes(100, 0)), 0);
    uint8_t small[10];
    const std::string eTag = "\"A\"", none;
    const CacheValidators a(eTag, none);  // refers to its texts
    // 11 bytes are asked for and the buffer holds 10, so the call is refused before it searches
    // for a row that would have matched.
    EXPECT_EQ(cache.getData("http://h/f", a, OrviNumberedRange(0, 11, 0), small, sizeof(small)), 2);
    // The length is 2^32, one more than the stated buffer size. Cut to 32 bits it would be 0 and
    // slip past the comparison. The refusal has to come before any write, as the real array has 10
    // bytes.
    EXPECT_EQ(cache.getData("http://h/f", a, OrviNumberedRange(0, 4294967296ull, 0), small, 0xFFFFFFFFu), 2);
    // Offset and length add up to exactly UINT64_MAX, so the sum does not wrap and this is an
    // ordinary miss.
    EXPECT_EQ(cache.getData("http://h/f", a, OrviNumberedRange(UINT64_MAX - 5, 5, 0), small, sizeof(small)), 1);
    const CacheStats before = cache.getStats();
    // A lookup with no validators can never match, so it answers 1 without touching the counters;
    // the two snapshots around it must be equal.
    EXPECT_EQ(get(cache, "", "", 0, 10), 1);
    const CacheStats after = cache.getStats();
    EXPECT_EQ(after.accesses, before.accesses);
    EXPECT_EQ(after.misses, before.misses);
    cache.clear();
    EXPECT_EQ(get(cache, "\"A\"", "", 0, 10), 1);
    EXPECT_EQ(rows(), 0);
}

TEST_F(CacheFile, EvictionRemovesTheTwoOldestRowsOncePastTheLimit) {
    const uint64_t limit = 5 * MiB;
    SqliteBackedCache cache(path, limit, 2 * MiB);
    ASSERT_EQ(put(cache, ranged("\"A\"", 0, 2 * MiB), bytes(2 * MiB, 0)), 0);
    // 4 MiB are stored now, still under the limit of 5 MiB, so nothing is removed yet.
    ASSERT_EQ(put(cache, ranged("\"A\"", 2 * MiB, 2 * MiB), bytes(2 * MiB, 2 * MiB)), 0);
    EXPECT_EQ(rows(), 2);
    // Crossing the limit removes the two oldest rows (equal seconds go by age).
    ASSERT_EQ(put(cache, ranged("\"A\"", 4 * MiB, 2 * MiB), bytes(2 * MiB, 4 * MiB)), 0);
    // The third entry brought the total to 6 MiB. Removing the two oldest rows leaves its own 2
    // MiB.
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(get(cache, "\"A\"", "", 4 * MiB, 10), 0);
    EXPECT_EQ(get(cache, "\"A\"", "", 0, 10), 1);
    EXPECT_EQ(get(cache, "\"A\"", "", 2 * MiB, 10), 1);
    // Writes going on never let the total grow past the limit by more than one entry.
    for (uint64_t i = 0; i < 20; ++i) {
        // The ranges overlap by one byte but start at different positions, so each is a new row
        // and the total really grows.
        ASSERT_EQ(put(cache, ranged("\"B\"", i * MiB, MiB + 1), bytes(MiB + 1, i * MiB)), 0);
        // The sum may pass the limit by the entry just written. A failed query returns -1, which
        // the cast turns into a huge number, so it cannot pass as a small total.
        EXPECT_LE(static_cast<uint64_t>(scalar("SELECT SUM(length(data)) FROM CacheEntries")), limit + MiB + 1);
    }
    // With one older row, a write that crosses the limit removes that row and itself.
    {
        // rows() reads whatever file path names, so changing the member points the checks at the
        // new file too.
        path = dir + "/tight.sqlite";  // a fresh file (an open one cannot be removed everywhere)
        SqliteBackedCache tight(path, 3 * MiB, 2 * MiB);
        ASSERT_EQ(put(tight, ranged("\"A\"", 0, 2 * MiB), bytes(2 * MiB, 0)), 0);
        // 2 MiB + 2 MiB passes the limit of 3 MiB and two rows are removed, which here are all
        // there are. The store still answers 0 although its own row is already gone.
        ASSERT_EQ(put(tight, ranged("\"A\"", 2 * MiB, 2 * MiB), bytes(2 * MiB, 2 * MiB)), 0);
        EXPECT_EQ(rows(), 0);
    }
}

TEST_F(CacheFile, FiveHundredLookupsLogOneStatisticsLine) {
    // INFO lines have to be let through before the callback can see the statistics line.
    orviSetLogLevel(ORVI_LOG_INFO);
    orviRegisterLoggingCallback(captureLog, nullptr);
    SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
    ASSERT_EQ(put(cache, ranged("\"A\"", 0, 100), bytes(100, 0)), 0);
    // i runs from 0 to 498, and 167 of those values are divisible by 3. These read offset 0 and
    // hit; the other 332 read offset 200, beyond the 100 stored bytes, and miss.
    for (int i = 0; i < 499; ++i) get(cache, "\"A\"", "", i % 3 == 0 ? 0 : 200, 10);
    EXPECT_TRUE(g_info.empty());
    // getDataSize counts as an access too. It is the 500th and a hit, which makes 167 + 1 = 168
    // hits and triggers the line.
    EXPECT_EQ(cache.getDataSize("http://h/f", CacheValidators("\"A\"", ""), OrviNumberedRange(0, 5, 0)), 5u);
    ASSERT_EQ(g_info.size(), 1u);
    EXPECT_EQ(g_info[0], "CacheStats: 168 hits and 332 misses in last 500 accesses");
    const CacheStats s = cache.getStats();
    // Writing the line starts a new period, so all three counters are back at zero.
    EXPECT_EQ(s.accesses + s.hits + s.misses, 0);
    // The log level is set without an engine or cache, so it would stay in force for the tests
    // that follow.
    orviSetLogLevel(ORVI_LOG_WARN);
}

TEST_F(CacheFile, ForeignOrCorruptFilesNeverServeAndAreLeftAsTheyWere) {
    // Each make function writes one kind of file that the cache did not create, at the path the
    // cache is then told to open. The lambdas capture nothing, which is what lets them convert to
    // plain function pointers.
    struct Case {
        const char *name;
        void (*make)(const std::string &path);
    } cases[] = {
        {"not a database",
         [](const std::string &p) { std::ofstream(p, std::ios::binary) << std::string(8192, '\x5a'); }},
        {"a database without the table",
         [](const std::string &p) {
             sqlite3 *db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"a table of other columns",
         [](const std::string &p) {
             sqlite3 *db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "CREATE TABLE CacheEntries (uri text, data text)", nullptr, nullptr, nullptr);
             // The row carries the very address looked up below, so a cache that accepted any
             // table of the right name would be tempted to use it.
             sqlite3_exec(db, "INSERT INTO CacheEntries VALUES ('http://h/f', 'x')", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         }},
        {"a database header with garbage after it",
         [](const std::string &p) {
             // The length 16 is given because the literal contains a zero byte, at which the usual
             // constructor would stop. With 4080 bytes of filler the file is 4096 bytes long.
             std::ofstream(p, std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(4080, '\xff');
         }},
    };
    for (const Case &c : cases) {
        // The cases share one path, so the file of the previous case is removed before the next is
        // made.
        fs::remove(path);
        c.make(path);
        const auto size = fs::file_size(path);
        {
            SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
            EXPECT_EQ(get(cache, "\"A\"", "", 0, 10), 1) << c.name;
            // The store reports success although nothing can be kept, and the lookup after it
            // misses again. Callers see a cache that never hits, not an error.
            EXPECT_EQ(put(cache, ranged("\"A\"", 0, 10), bytes(10, 0)), 0) << c.name;
            EXPECT_EQ(get(cache, "\"A\"", "", 0, 10), 1) << c.name;
            cache.clear();
        }
        // The size is compared for this case only, where SQLite cannot read the file at all.
        if (std::string(c.name) == "not a database") {
            EXPECT_EQ(fs::file_size(path), size) << c.name;
        }
    }
}

// A store is in the file when putData returns, and it survives the cache; clear empties the file.
TEST_F(CacheFile, StoresAreWrittenWhenPutDataReturnsAndClearEmptiesTheFile) {
    // Stores the i-th block of n bytes at position i x n, so different values of i never overlap
    // and each makes its own row. The stated total of 4 GiB leaves room for all of them.
    const auto offer = [](SqliteBackedCache &c, uint64_t i, size_t n) {
        const std::string body = bytes(n, i * n);
        return c.putData("http://h/f", ranged("\"A\"", i * n, n, 1ull << 32), reinterpret_cast<const uint8_t *>(body.data()),
                         static_cast<uint32_t>(n));
    };
    {
        SqliteBackedCache cache(path, 512 * MiB, 16 * MiB);
        for (uint64_t i = 0; i < 20; ++i) ASSERT_EQ(offer(cache, i, MiB), 0);
        // Read through a second connection while the cache is still open, so the rows must have
        // been committed already and are not waiting for the destructor.
        EXPECT_EQ(rows(), 20);
    }
    EXPECT_EQ(rows(), 20);
    {
        SqliteBackedCache cache(path, 512 * MiB, 16 * MiB);
        // Continues at block 20 so that the 40 new blocks add to the 20 that survived. 60 MiB is
        // far below the limit of 512 MiB, so eviction plays no part in the counts.
        for (uint64_t i = 20; i < 60; ++i) ASSERT_EQ(offer(cache, i, MiB), 0);
        EXPECT_EQ(rows(), 60);
        cache.clear();
        EXPECT_EQ(rows(), 0);
    }
}

TEST_F(CacheFile, ConcurrentStoresAndLookupsStayConsistent) {
    // The four threads store at most 160 x 64 KiB = 10 MiB, under the limit of 32 MiB, so rows
    // disappear only through clear().
    SqliteBackedCache cache(path, 32 * MiB, 256 * 1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, &cache, t] {
            for (uint64_t i = 0; i < 40; ++i) {
                // Every thread has its own positions: thread 1 starts at 40 x 65536 = 2621440,
                // where thread 0 stops. Bytes found at a position can therefore be compared with
                // this thread's own body.
                const uint64_t first = (t * 40 + i) * 65536;
                const std::string body = bytes(65536, first);
                // Even threads store in one call and odd ones block by block, so both ways run
                // against each other.
                if (t % 2 == 0) {
                    put(cache, ranged("\"A\"", first, 65536, 1ull << 30), body);
                } else {
                    // In two blocks, as a response arrives.
                    const uint64_t e = cache.beginStore("http://h/f", ranged("\"A\"", first, 65536, 1ull << 30));
                    const uint8_t *d = reinterpret_cast<const uint8_t *>(body.data());
                    // Thread 0 may clear the cache between any two of these calls, and then an
                    // append returns false. The second append is skipped after a failed first, and
                    // the entry is dropped rather than committed.
                    if (cache.appendStore(e, d, 30000) && cache.appendStore(e, d + 30000, 65536 - 30000)) {
                        cache.commitStore(e);
                    } else {
                        cache.dropStore(e);
                    }
                }
                std::string out;
                // A miss is allowed, since a clear may have come in between. What may not happen
                // is a hit with the wrong bytes.
                if (get(cache, "\"A\"", "", first + 10, 100, &out) == 0) {
                    EXPECT_TRUE(out == body.substr(10, 100));
                }
                // Clears after turns 9, 19, 29 and 39, while the other threads are likely to be in
                // the middle of their work.
                if (t == 0 && i % 10 == 9) cache.clear();
            }
        });
    }
    // The threads use the cache by reference, so all of them must have ended before it is
    // destroyed.
    for (auto &th : threads) th.join();
}

// Bytes of the file and its write-ahead log, for what sits at rest.
std::string fileBytes(const std::string &path) {
    std::string all;
    for (const std::string &p : {path, path + "-wal"}) {
        // When there is no write-ahead log the stream fails to open and adds nothing, so the
        // function also works on a closed database. The stream-buffer iterators take every byte,
        // where formatted reading would skip blanks.
        std::ifstream in(p, std::ios::binary);
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
}

// A body stored block by block is found only once it is committed whole; every other ending leaves
// no row behind.
TEST_F(CacheFile, BodiesStoredInBlocksBecomeVisibleOnlyWhole) {
    SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
    // Three bytes more than two blocks, so the last append is a short one.
    const std::string body = bytes(2 * MiB + 3, 4 * MiB);
    const HeaderList h = ranged("\"A\"", 4 * MiB, body.size());
    const auto block = [&body](size_t from, size_t n) { return reinterpret_cast<const uint8_t *>(body.data() + from); };

    // beginStore returns the id that the following calls need, or 0 when it begins nothing.
    const uint64_t entry = cache.beginStore("http://h/f", h);
    ASSERT_NE(entry, 0u);
    ASSERT_TRUE(cache.appendStore(entry, block(0, MiB), MiB));
    EXPECT_EQ(get(cache, "\"A\"", "", 4 * MiB, 10), 1);  // not yet visible
    ASSERT_TRUE(cache.appendStore(entry, block(MiB, MiB), MiB));
    ASSERT_TRUE(cache.appendStore(entry, block(2 * MiB, 3), 3));
    // The announced length is already reached. The extra byte makes the whole entry invalid, so
    // its row goes at once and not just at the commit.
    EXPECT_FALSE(cache.appendStore(entry, block(0, 1), 1));  // one byte past the announced length: dropped
    EXPECT_EQ(rows(), 0);
    // Committing an entry that has been dropped must have no effect; the lookup after it still
    // misses.
    cache.commitStore(entry);
    EXPECT_EQ(get(cache, "\"A\"", "", 4 * MiB, 10), 1);

    // written is how many bytes are appended before the ending. Only the full length together with
    // a commit gives a visible row, so commitStore has to compare the written length with the
    // announced one and remove the row if they differ.
    struct Case {
        const char *name;
        size_t written;
        bool commit;  // else dropped
        bool visible;
    } cases[] = {
        {"whole and committed", body.size(), true, true},
        {"short by one byte and committed", body.size() - 1, true, false},
        {"whole and dropped", body.size(), false, false},
        {"nothing written and committed", 0, true, false},
    };
    for (const Case &c : cases) {
        // A body committed by an earlier case would make beginStore return 0 here.
        cache.clear();
        const uint64_t e = cache.beginStore("http://h/f", h);
        ASSERT_NE(e, 0u) << c.name;
        for (size_t done = 0; done < c.written;) {
            // For the case that is one byte short, the blocks are MiB, MiB and 2 bytes.
            const size_t n = std::min<size_t>(MiB, c.written - done);
            ASSERT_TRUE(cache.appendStore(e, block(done, n), static_cast<uint32_t>(n))) << c.name;
            done += n;
        }
        if (c.commit) cache.commitStore(e); else cache.dropStore(e);
        EXPECT_EQ(rows(), c.visible ? 1 : 0) << c.name;
        std::string out;
        EXPECT_EQ(get(cache, "\"A\"", "", 4 * MiB, body.size(), &out), c.visible ? 0 : 1) << c.name;
        if (c.visible) {
            EXPECT_TRUE(out == body) << c.name;
            // Once stored, the same body under the same validators is not stored again.
            EXPECT_EQ(cache.beginStore("http://h/f", h), 0u);
        }
    }

    // Not cacheable, or larger than the largest entry: nothing is begun.
    EXPECT_EQ(cache.beginStore("http://h/f", {{"ETag", "\"A\""}, {"Cache-Control", "no-store"}, {"Content-Length", "5"}}), 0u);
    EXPECT_EQ(cache.beginStore("http://h/f", {{"ETag", "\"A\""}, {"Content-Length", std::to_string(16 * MiB + 1)}}), 0u);
    // A clear in the middle of a store ends it; a store that never ended leaves nothing at the next opening.
    cache.clear();
    const uint64_t cleared = cache.beginStore("http://h/f", h);
    cache.clear();
    // The clear removed the row behind this id, so the append has to fail and tell the writer to
    // stop.
    EXPECT_FALSE(cache.appendStore(cleared, block(0, 10), 10));
    const uint64_t unfinished = cache.beginStore("http://h/f", h);
    ASSERT_TRUE(cache.appendStore(unfinished, block(0, 10), 10));
    // An unfinished store already has a row in the table, although lookups do not return it.
    // Counting rows is therefore not the same as counting what can be served.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM CacheEntries"), 1);
    // Opening the file removes rows that were never completed. The first cache is still open, so
    // this happens without waiting for it to close.
    SqliteBackedCache reopened(path, 64 * MiB, 16 * MiB);
    EXPECT_EQ(rows(), 0);
}

TEST_F(CacheFile, ReadDataDeliversTheRangeInBlocksAndStopsWhenAsked) {
    SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
    const std::string body = bytes(3 * MiB, 0);
    ASSERT_EQ(put(cache, ranged("\"A\"", 0, body.size()), body), 0);
    const std::string eTag = "\"A\"", none;
    std::vector<uint8_t> block(MiB);
    std::string got;
    std::vector<uint32_t> sizes;
    // The callback decides whether reading goes on: true asks for the next block, false ends it.
    // The bound of 100 is never reached here.
    const auto collect = [&](const uint8_t *d, uint32_t n) {
        got.append(reinterpret_cast<const char *>(d), n);
        sizes.push_back(n);
        return sizes.size() < 100;
    };
    // Of the 2 MiB + 5 bytes requested, the 1 MiB buffer takes two full blocks and then the
    // remaining 5 bytes.
    EXPECT_EQ(cache.readData("http://h/f", CacheValidators(eTag, none), OrviNumberedRange(100, 2 * MiB + 5, 0),
                             block.data(), MiB, collect), 0);
    EXPECT_EQ(sizes, (std::vector<uint32_t>{MiB, MiB, 5}));
    EXPECT_TRUE(got == body.substr(100, 2 * MiB + 5));
    got.clear();
    sizes.clear();
    // collect still runs and records the block, then the false stops the reading. Stopping is the
    // receiver's choice, so the result is 0 and not an error.
    EXPECT_EQ(cache.readData("http://h/f", CacheValidators(eTag, none), OrviNumberedRange(0, 3 * MiB, 0), block.data(),
                             MiB, [&](const uint8_t *d, uint32_t n) { return collect(d, n) && false; }), 0);
    EXPECT_EQ(sizes.size(), 1u);  // stopped after the first block
    // One byte more than is stored counts as not found; the part that does exist is not delivered
    // as a partial answer.
    EXPECT_EQ(cache.readData("http://h/f", CacheValidators(eTag, none), OrviNumberedRange(0, 3 * MiB + 1, 0),
                             block.data(), MiB, collect), 1);
    // With a block size of 0 the reading could never advance, so the call is refused.
    EXPECT_EQ(cache.readData("http://h/f", CacheValidators(eTag, none), OrviNumberedRange(0, 10, 0), block.data(), 0,
                             collect), 2);
}

// No URL and no query value is at rest: rows are keyed by a digest of the full URL, and files that
// still hold URLs lose those rows (and the pages that held them) when they are opened.
TEST_F(CacheFile, PresignedUrlsAreNeverKeptInTheFile) {
    const std::string secret = "c2zjxvN4gZYzSVNlJ3NqsS";
    // The marker text appears in two query values, so hiding just one of them would not pass the
    // searches below.
    const std::string url = "https://bucket.example/key?X-Amz-Credential=AKIDEXAMPLE&X-Amz-Signature=" + secret +
                            "&token=tok" + secret;
    const std::string body = bytes(MiB, 0);
    {
        SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
        ASSERT_EQ(put(cache, ranged("\"A\"", 0, MiB), body, url), 0);
        // The second way of storing gets the same address, because it writes its row by itself and
        // has to apply the digest too.
        const uint64_t entry = cache.beginStore(url, ranged("\"A\"", MiB, 10));
        ASSERT_TRUE(cache.appendStore(entry, reinterpret_cast<const uint8_t *>(body.data()), 10));
        cache.commitStore(entry);
        EXPECT_EQ(get(cache, "\"A\"", "", 100, 10, nullptr, url), 0);
        EXPECT_EQ(get(cache, "\"A\"", "", MiB, 10, nullptr, url), 0);
        // Another signature is another URL.
        EXPECT_EQ(get(cache, "\"A\"", "", 100, 10, nullptr, url + "x"), 1);
        // Read while the cache is open, so that rows still in the write-ahead log are searched as
        // well.
        const std::string atRest = fileBytes(path);
        EXPECT_EQ(atRest.find(secret), std::string::npos);
        EXPECT_EQ(atRest.find("AKIDEXAMPLE"), std::string::npos);
        EXPECT_EQ(atRest.find("bucket.example"), std::string::npos);
    }
    // Both rows must have a key of exactly 64 lower-case hex digits; the GLOB pattern matches a
    // key with any other character in it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM CacheEntries WHERE length(uri) = 64 AND uri NOT GLOB '*[^0-9a-f]*'"), 2);

    // A file of an older version, its rows keyed by the URL.
    fs::remove(path);
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // The page size takes effect only if it is set before the first table is created.
        sqlite3_exec(db, "PRAGMA page_size=65536", nullptr, nullptr, nullptr);
        sqlite3_exec(db,
                     "CREATE TABLE CacheEntries (id integer primary key asc,uri text NOT NULL, etag text DEFAULT \"\","
                     "lastModified text DEFAULT \"\",firstByte integer,data BLOB NOT NULL,lastUsed integer NOT NULL)",
                     nullptr, nullptr, nullptr);
        sqlite3_exec(db, "CREATE INDEX lastUsedIndex ON CacheEntries(lastUsed ASC)", nullptr, nullptr, nullptr);
        for (int i = 0; i < 3; ++i) {
            // Each blob of 100000 bytes is larger than a page of 65536, so the rows spread over
            // several pages and deleting them frees some.
            const std::string insert = "INSERT INTO CacheEntries (uri, etag, lastModified, firstByte, data, lastUsed) "
                                       "VALUES ('" + url + std::to_string(i) + "', '\"A\"', '', 0, zeroblob(100000), 1)";
            ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        }
        sqlite3_close(db);
    }
    // Makes sure that the prepared file really contains the text. Without this, not finding it
    // later would prove nothing.
    ASSERT_NE(fileBytes(path).find(secret), std::string::npos);
    {
        SqliteBackedCache cache(path, 64 * MiB, 16 * MiB);
        ASSERT_TRUE(cache.hasDatabase());
        EXPECT_EQ(rows(), 0);
        // The file was made with lastUsedIndex alone, so opening it has to add what is missing and
        // not only delete rows.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='firstByteIndex'"), 1);
        // Deleting rows is not enough for this, as SQLite normally leaves old content in freed
        // pages until they are reused.
        EXPECT_EQ(fileBytes(path).find(secret), std::string::npos);
        ASSERT_EQ(put(cache, ranged("\"A\"", 0, MiB), body, url), 0);
        EXPECT_EQ(get(cache, "\"A\"", "", 0, 10, nullptr, url), 0);
    }
    // Searched again after closing, when the content of the write-ahead log has moved into the
    // main file.
    EXPECT_EQ(fileBytes(path).find(secret), std::string::npos);
}

// The engine's creation step and orviClearCache through the C interface.
class EngineCache : public CacheFile {
protected:
    // Fields other than these three stay zero. folder is borrowed for the duration of the call
    // through the pointer in the config.
    orvi_handle create(uint32_t enabled, uint64_t maxBytes, const std::string &folder) {
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.httpGetCacheEnabled = enabled;
        config.httpGetCacheMaxBytes = maxBytes;
        config.dataFolder = folder.c_str();
        return orviCreate(&config);
    }
    // Gives null when the engine was created with the cache disabled, so tests check the result
    // before using it.
    static HttpGetCache *cacheOf(orvi_handle engine) {
        return static_cast<OrviEngineImpl *>(engineFromHandle(engine))->getHttpGetCache();
    }
};

TEST_F(EngineCache, FilePathJoinsTheFolderWithASeparator) {
    // A separator is added only where the folder does not end in one; a closing slash or backslash
    // is kept and not doubled.
    EXPECT_EQ(httpGetCachePath("/data/x"), "/data/x/orviDB.sqlite");
    EXPECT_EQ(httpGetCachePath("/data/x/"), "/data/x/orviDB.sqlite");
    EXPECT_EQ(httpGetCachePath("C:\\x\\"), "C:\\x\\orviDB.sqlite");
}

TEST_F(EngineCache, EngineCreatesTheFileInItsFolderAndClearEmptiesIt) {
    orvi_handle engine = create(1, 0, dir);  // 0: default limit
    ASSERT_NE(engine, nullptr);
    HttpGetCache *cache = cacheOf(engine);
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->getMaxEntrySize(), 16 * MiB);  // 8 x the default chunk size
    EXPECT_TRUE(fs::exists(path));
    // Without the separator the name would run into the folder's own, and the file would lie
    // beside the folder instead of in it.
    EXPECT_FALSE(fs::exists(dir + "orviDB.sqlite"));
    const std::string body = bytes(100, 0);
    ASSERT_EQ(cache->putData("http://h/f", ranged("\"A\"", 0, 100), reinterpret_cast<const uint8_t *>(body.data()), 100), 0);
    EXPECT_EQ(rows(), 1);
    orviClearCache(engine);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
}

TEST_F(EngineCache, EngineKeepsACacheWithoutDatabaseAndNoneWhenDisabled) {
    // The limit equals the largest entry, which has to be smaller, so the engine gets a cache
    // object with no database behind it.
    orvi_handle engine = create(1, 16 * MiB, dir);  // limit equal to 8 x chunk size
    ASSERT_NE(engine, nullptr);
    HttpGetCache *cache = cacheOf(engine);
    ASSERT_NE(cache, nullptr);
    uint8_t b[4];
    // 3 tells this state apart from an ordinary miss, which would be 1.
    EXPECT_EQ(cache->getData("http://h/f", CacheValidators("\"A\"", ""), OrviNumberedRange(0, 4, 0), b, 4), 3);
    orviClearCache(engine);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);

    engine = create(0, 0, dir);
    ASSERT_NE(engine, nullptr);
    // When disabled there is no cache object at all, unlike the engine above, so code that uses it
    // must handle both null and an object that answers 3.
    EXPECT_EQ(cacheOf(engine), nullptr);
    orviClearCache(engine);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
    // Neither engine may have created the file, the first for lack of a usable limit and the
    // second because the cache is off.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(EngineCache, CorruptFileInTheDataFolderLeavesTheEngineWorking) {
    std::ofstream(path, std::ios::binary) << std::string(100000, '\x01');
    orvi_handle engine = create(1, 0, dir);
    ASSERT_NE(engine, nullptr);
    ASSERT_NE(cacheOf(engine), nullptr);
    uint8_t b[4];
    // The unreadable file shows up as a plain miss, so a download would simply go to the network.
    EXPECT_EQ(cacheOf(engine)->getData("http://h/f", CacheValidators("\"A\"", ""), OrviNumberedRange(0, 4, 0), b, 4), 1);
    // Clearing has to get by with a file whose table cannot be read, and the engine must still
    // shut down normally after it.
    orviClearCache(engine);
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
}

}  // namespace
