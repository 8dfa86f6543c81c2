// The resume database on real SQLite files: the schema as the sqlite3 tool prints it, the opening
// of new, old, foreign and broken files, the row operations and their checks, the retention, the
// file's mode, and two processes writing at once.
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrviEngine.h"
#include "ResumeRows.h"
#include "SqliteResumeCache.h"
#include "TestSeams.h"
#include "TestServer.h"

namespace {

using Chunk = SqliteResumeCache::DownloadedChunk;
// 5 * 86400 seconds, the age at which the tests expect stored rows to expire and the interval
// between clean-ups.
const int64_t kFiveDays = 432000;

// Returns what the command wrote to its standard output. A command that cannot be started gives an
// empty text, and the exit status is not looked at, so a missing sqlite3 tool shows up as a text
// that does not match.
std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

void writeFile(const std::string &path, const std::string &content) {
    // The stream is a temporary and closes at the end of the statement, so the content is in the
    // file when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs SQL on the file with a connection of its own.
void exec(const std::string &folder, const std::string &sql) {
    sqlite3 *db = nullptr;
    // ASSERT_EQ leaves this helper but not the test that called it; the failure is recorded and
    // the test goes on.
    ASSERT_EQ(sqlite3_open(orvitest::resumeDbPath(folder).c_str(), &db), SQLITE_OK);
    char *error = nullptr;
    // Takes several statements in one text and stops at the first that fails.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    // The message is allocated by SQLite and has to be released with its own function, which
    // accepts null when there was no error.
    sqlite3_free(error);
    sqlite3_close(db);
}

// Keeps the database and the transferred files in separate folders and runs the store on a clock
// the test moves by hand, so that ages of days can be tested without waiting and to the second.
class ResumeCacheTest : public ::testing::Test {
protected:
    // The returned object owns the connection. Calling this as a statement of its own opens the
    // file and closes it again at once, which some tests use to run the opening steps.
    std::unique_ptr<SqliteResumeCache> open() {
        return std::unique_ptr<SqliteResumeCache>(new SqliteResumeCache(dir.path().c_str(), &clock));
    }
    std::string db() const { return orvitest::resumeDbPath(dir.path()); }
    // A non-empty file in the test folder.
    std::string partialFile(const std::string &name) {
        const std::string path = files.path() + "/" + name;
        writeFile(path, "some bytes");
        return path;
    }
    // Whole seconds, the unit of the timeUploaded column, while the clock counts milliseconds.
    int64_t nowSeconds() { return static_cast<int64_t>(clock.currentTimeMillis() / 1000); }

    orvitest::TempDir dir, files;
    // Starts at the real time because the store compares it with modification times set by the
    // file system. It starts on a full second, so nowSeconds loses nothing to the division.
    ManualClock clock{static_cast<uint64_t>(std::time(nullptr)) * 1000};
};

TEST_F(ResumeCacheTest, NewFileHasTheSchemaTheVersionRowAndOwnerOnlyMode) {
    LogCapture log;
    auto store = open();
    ASSERT_TRUE(store->isOpen());
    const std::string schema = run("sqlite3 '" + db() + "' .schema");
    EXPECT_EQ(schema,
              "CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, eTag text DEFAULT "
              "\"\", firstByte integer, chunkLength integer, url text);\n"
              "CREATE TABLE ResponseTable (id integer primary key asc, filePath text NOT NULL, response text NOT NULL, "
              "md5Sum text NOT NULL, timeUploaded integer NOT NULL, url text);\n"
              "CREATE TABLE UploadChunkStatus (id integer primary key asc, filePath text NOT NULL, chunkNumber integer "
              "NOT NULL, eTag text NOT NULL, partOffset integer, partLength integer);\n"
              "CREATE TABLE VersionTable (version text NOT NULL);\n");
    EXPECT_EQ(run("sqlite3 '" + db() + "' 'SELECT version FROM VersionTable'"), "2.0\n");
    struct stat st;
    ASSERT_EQ(::stat(db().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<std::string> order;
    for (const auto &line : log.lines())
        if (line.function.rfind("SqliteResumeCache::", 0) == 0) order.push_back(line.message);
    const std::vector<std::string> expected = {
        "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully opened",
        "SqliteResumeCache::createTables sqliteResumeTransfer.db being created in " + db(),
        "SqliteResumeCache::createTables downloadChunkStatus successfully created",
        "SqliteResumeCache::createTables Response table successfully created",
        "SqliteResumeCache::createTables uploadChunkStatus successfully created",
        "SqliteResumeCache::createTables VersionTable successfully created",
        "SqliteResumeCache::createTables insertVersion successful",
        "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully created",
        "SqliteResumeCache::clearOutdatedCache deleting outdated cache",
        "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully opened",
    };
    EXPECT_EQ(order, expected);
}

TEST_F(ResumeCacheTest, ExistingFilesKeepTheirRowsOtherVersionsStartEmpty) {
    const std::string file = partialFile("a._ovtmp");
    open()->storeDownloadedChunkDetails(file, "http://h/f", "\"e\"", 0, 10);
    EXPECT_EQ(orvitest::downloadRows(dir.path(), file), 1);
    open();  // a "2.0" file is used as it is
    EXPECT_EQ(orvitest::downloadRows(dir.path(), file), 1);

    // Another version, a table whose name needs quoting, and one of SQLite's own tables.
    exec(dir.path(),
         "UPDATE VersionTable SET version = '1.0'; CREATE TABLE \"odd\"\"name; x\" (a); "
         "CREATE TABLE seq (id integer primary key autoincrement); INSERT INTO seq DEFAULT VALUES;");
    LogCapture log;
    auto store = open();
    ASSERT_TRUE(store->isOpen());
    EXPECT_EQ(orvitest::downloadRows(dir.path(), file), 0);
    EXPECT_EQ(log.count("sql success in dropping table odd\"name; x"), 1u);
    EXPECT_EQ(log.count("sql success in dropping table sqlite_sequence"), 0u);
    EXPECT_EQ(run("sqlite3 '" + db() + "' \"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name\""),
              "DownloadChunkStatus\nResponseTable\nUploadChunkStatus\nVersionTable\nsqlite_sequence\n");
    EXPECT_EQ(run("sqlite3 '" + db() + "' 'SELECT version FROM VersionTable'"), "2.0\n");
}

TEST_F(ResumeCacheTest, AFileThatIsNoDatabaseIsLeftAsItIs) {
    std::string noise(8192, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) & 0xFF);
    writeFile(db(), noise);
    LogCapture log;
    auto store = open();
    EXPECT_FALSE(store->isOpen());
    EXPECT_EQ(readFile(db()), noise);
    EXPECT_GE(log.count("SqliteResumeCache::SqliteResumeCache Can't open database"), 1u);
    // Every operation then answers empty.
    store->storeDownloadedChunkDetails("/x", "http://h/f", "e", 0, 1);
    EXPECT_FALSE(store->isFilePartiallyDownloaded("/x"));
    std::string response = "stale";
    store->getResponse("/x", "u", response);
    EXPECT_EQ(response, "");
    EXPECT_EQ(log.count("isdatabasenotopened 1"), 3u);
}

TEST_F(ResumeCacheTest, OldFilesGetTheChunkLengthColumnAndTheirRowsAreNotTrusted) {
    const std::string file = partialFile("old._ovtmp");
    exec(dir.path(),
         "CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, eTag text DEFAULT \"\", "
         "firstByte integer);"
         "CREATE TABLE ResponseTable (id integer primary key asc, filePath text NOT NULL, response text NOT NULL, "
         "md5Sum text NOT NULL, timeUploaded integer NOT NULL);"
         "CREATE TABLE UploadChunkStatus (id integer primary key asc, filePath text NOT NULL, chunkNumber integer NOT "
         "NULL, eTag text NOT NULL);"
         "CREATE TABLE VersionTable (version text NOT NULL); INSERT INTO VersionTable VALUES ('2.0');"
         "INSERT INTO DownloadChunkStatus (filePath, eTag, firstByte) VALUES ('" + file + "', 'e', 0);");
    auto store = open();
    ASSERT_TRUE(store->isOpen());
    EXPECT_EQ(orvitest::resumeQuery(dir.path(), "SELECT count(*) FROM pragma_table_info('DownloadChunkStatus') WHERE name = 'chunkLength'"), 1);
    EXPECT_EQ(orvitest::resumeQuery(dir.path(), "SELECT count(*) FROM pragma_table_info('ResponseTable') WHERE name = 'url'"), 1);
    std::set<Chunk> chunks;
    EXPECT_TRUE(store->getFirstBytesDownlaodedChunks(file, "http://h/f", "e", chunks));
    EXPECT_TRUE(chunks.empty());  // a row without its length could describe any range
    EXPECT_EQ(orvitest::downloadRows(dir.path(), file), 0);
}

TEST_F(ResumeCacheTest, DownloadRowsFollowTheFileAndTheETag) {
    auto store = open();
    const std::string file = partialFile("d._ovtmp");
    LogCapture log;
    store->storeDownloadedChunkDetails(file, "http://h/f", "", 0, 10);
    EXPECT_EQ(log.count("Constraints not passed: filepath " + file + ", etag , isdatabasenotopened 0"), 1u);
    store->storeDownloadedChunkDetails(file, "http://h/f", "A", 0, 2097152);
    store->storeDownloadedChunkDetails(file, "http://h/f", "A", 2097152, 1048576);
    store->storeDownloadedChunkDetails(file, "http://h/f", "B", 4194304, 2097152);
    EXPECT_TRUE(store->isFilePartiallyDownloaded(file));

    std::set<Chunk> chunks;
    EXPECT_TRUE(store->getFirstBytesDownlaodedChunks(file, "http://h/f", "A", chunks));
    EXPECT_EQ(chunks, (std::set<Chunk>{{0, 2097152}, {2097152, 1048576}}));
    EXPECT_FALSE(store->getFirstBytesDownlaodedChunks(file, "http://h/f", "", chunks));

    chunks.clear();
    EXPECT_TRUE(store->getFirstBytesDownlaodedChunks(file, "http://h/f", "C", chunks));
    EXPECT_TRUE(chunks.empty());
    EXPECT_EQ(log.count("File details missmatch for filepath: " + file), 1u);
    EXPECT_EQ(orvitest::downloadRows(dir.path(), file), 0);

    // A missing file and an empty file lose their rows.
    const struct {
        const char *name;
        bool create;
        const char *line;
    } table[] = {{"missing", false, "File missing at filepath: "}, {"empty", true, "File size is zero forg filepath: "}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        const std::string path = files.path() + "/" + row.name;
        if (row.create) writeFile(path, "");
        store->storeDownloadedChunkDetails(path, "http://h/f", "A", 0, 1);
        EXPECT_FALSE(store->isFilePartiallyDownloaded(path));
        EXPECT_EQ(log.count(std::string(row.line) + path + ". Delete cache for filepath"), 1u);
        EXPECT_EQ(orvitest::downloadRows(dir.path(), path), 0);
    }
}

TEST_F(ResumeCacheTest, ALargePartialFileIsSeenWhole) {
    auto store = open();
    const std::string path = files.path() + "/big._ovtmp";
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fseeko(f, 3LL * 1024 * 1024 * 1024 - 1, SEEK_SET), 0);  // sparse
        std::fputc('x', f);
        std::fclose(f);
    }
    store->storeDownloadedChunkDetails(path, "http://h/f", "A", 3LL * 1024 * 1024 * 1024 - 2097152, 2097152);
    EXPECT_TRUE(store->isFilePartiallyDownloaded(path));
}

TEST_F(ResumeCacheTest, StoredAnswersObeyURLRetentionAndTheLastRow) {
    auto store = open();
    const std::string file = partialFile("up.bin");
    store->insertResponse(file, "http://h/a", "first", "m1");
    store->insertResponse(file, "http://h/a", "second", "m2");
    store->insertUploadedChunkEtag(file, 1, "\"e1\"", 0, 100);
    std::string response, md5;
    store->getResponse(file, "http://h/a", response);
    store->getMd5Sum(file, md5);
    int64_t when = 0;
    store->getUploadedDate(file, when);
    EXPECT_EQ(response, "second");
    EXPECT_EQ(md5, "m2");
    EXPECT_EQ(when, nowSeconds());

    // Retention: one second inside five days is kept, five days exactly is not; a stored time at either end
    // of the range is judged by its true age (the oldest possible goes, one in the far future stays).
    const struct {
        const char *name;
        int64_t uploaded;
        bool kept;
    } ages[] = {{"one second inside", nowSeconds() - (kFiveDays - 1), true},
                {"five days", nowSeconds() - kFiveDays, false},
                {"the oldest time", INT64_MIN, false},
                {"the latest time", INT64_MAX, true}};
    for (const auto &row : ages) {
        SCOPED_TRACE(row.name);
        store->deleteFromCacheUpload(file);
        store->insertResponse(file, "http://h/a", "answer", "m");
        store->insertUploadedChunkEtag(file, 1, "\"e1\"", 0, 100);
        exec(dir.path(), "UPDATE ResponseTable SET timeUploaded = " + std::to_string(row.uploaded));
        store->getResponse(file, "http://h/a", response);
        EXPECT_EQ(response, row.kept ? "answer" : "");
        EXPECT_EQ(orvitest::uploadRows(dir.path(), file), row.kept ? 1 : 0);
        std::set<int32_t> parts;
        store->getChunksUploaded(file, parts);
        EXPECT_EQ(parts.size(), row.kept ? 1u : 0u);
    }

    // The same file sent to another URL does not reuse the answer, and its rows go.
    store->getResponse(file, "http://h/b", response);
    EXPECT_EQ(response, "");
    EXPECT_EQ(orvitest::uploadRows(dir.path(), file), 0);
}

TEST_F(ResumeCacheTest, BadPartRowsAreSkipped) {
    auto store = open();
    const std::string file = partialFile("parts.bin");
    store->insertUploadedChunkEtag(file, 2, "\"two\"", 100, 100);
    store->insertUploadedChunkEtag(file, 1, "\"one\"", 0, 100);
    exec(dir.path(), "INSERT INTO UploadChunkStatus (filePath, chunkNumber, eTag) VALUES ('" + file + "', 'abc', 'x'), ('" +
                         file + "', 0, 'x'), ('" + file + "', 99999999999, 'x'), ('" + file + "', 3.5, 'x'), ('" + file +
                         "', 4, x'00ff');");
    std::set<int32_t> parts;
    store->getChunksUploaded(file, parts);
    EXPECT_EQ(parts, (std::set<int32_t>{1, 2, 4}));
    std::vector<ChunkETag> tags;
    store->getUploadedChunksEtags(file, tags);
    ASSERT_EQ(tags.size(), 2u);  // the blob ETag of part 4 is no text
    EXPECT_EQ(tags[0].number, 2);
    EXPECT_EQ(tags[0].eTag, "\"two\"");
    EXPECT_EQ(tags[1].number, 1);

    LogCapture log;
    store->deleteFromCacheUpload(files.path() + "/none");
    EXPECT_EQ(log.count("Sql success in deleting response for file " + files.path() + "/none::sqlite status 101"), 1u);
    EXPECT_EQ(log.count("Sql success in deleteing Etags for file " + files.path() + "/none::sqlite status 101"), 1u);
}

TEST_F(ResumeCacheTest, CleanUpRunsEveryFiveDaysAndAgesDownloadsByTheirFile) {
    auto store = open();
    const std::string upload = partialFile("u.bin");
    const std::string fresh = partialFile("fresh._ovtmp");
    const std::string stale = partialFile("stale._ovtmp");
    const std::string gone = files.path() + "/gone._ovtmp";
    for (uint64_t first : {0ull, 10ull, 20ull}) store->storeDownloadedChunkDetails(stale, "http://h/f", "e", first, 10);
    store->storeDownloadedChunkDetails(fresh, "http://h/f", "e", 0, 10);
    store->storeDownloadedChunkDetails(gone, "http://h/f", "e", 0, 10);
    struct utimbuf old;
    old.actime = old.modtime = static_cast<time_t>(nowSeconds() - 6 * 86400);
    ASSERT_EQ(::utime(stale.c_str(), &old), 0);
    store->insertResponse(upload, "u", "answer", "");
    exec(dir.path(), "UPDATE ResponseTable SET timeUploaded = " + std::to_string(nowSeconds() - 10 * 86400));
    const std::string ancient = partialFile("ancient.bin");  // the oldest time a row can hold
    store->insertResponse(ancient, "u", "answer", "");
    exec(dir.path(), "UPDATE ResponseTable SET timeUploaded = " + std::to_string(INT64_MIN) + " WHERE filePath = '" +
                         ancient + "'");

    LogCapture log;
    clock.advance((kFiveDays - 1) * 1000);
    store->clearOutdatedCacheTimer();
    EXPECT_EQ(orvitest::uploadRows(dir.path(), upload), 1);  // one second short: nothing ran
    clock.advance(1000);
    struct utimbuf recent;
    recent.actime = recent.modtime = static_cast<time_t>(nowSeconds() - 60);  // written a minute ago
    ASSERT_EQ(::utime(fresh.c_str(), &recent), 0);
    store->clearOutdatedCacheTimer();
    EXPECT_EQ(orvitest::uploadRows(dir.path(), upload), 0);
    EXPECT_EQ(orvitest::uploadRows(dir.path(), ancient), 0);
    EXPECT_EQ(orvitest::downloadRows(dir.path(), stale), 0);
    EXPECT_EQ(orvitest::downloadRows(dir.path(), gone), 0);
    EXPECT_EQ(orvitest::downloadRows(dir.path(), fresh), 1);
    EXPECT_EQ(log.count("Delete outdated SqliteResumeCache for file : " + gone + " because of failed to get modification time"), 1u);
    EXPECT_EQ(log.count("Delete outdated SqliteResumeCache for file : " + stale + ", timeStampPresent: "), 1u);  // once per file

    // A clock set back before the last clean-up runs none.
    clock.advance(-10 * kFiveDays * 1000);
    store->clearOutdatedCacheTimer();
    EXPECT_EQ(log.count("clearOutdatedCache deleting outdated cache"), 1u);
}

// A broken database must not stop the engine from being created. It works without resuming, and
// callers of getResumeCache have to expect null.
TEST_F(ResumeCacheTest, TheEngineKeepsTheStoreOnlyWhenItsDatabaseOpened) {
    const struct {
        const char *name;
        bool spoilFile;
        bool kept;
    } table[] = {{"usable folder", false, true}, {"file that is no database", true, false}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        orvitest::TempDir folder;
        if (row.spoilFile) writeFile(orvitest::resumeDbPath(folder.path()), std::string(4096, 'x'));
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.dataFolder = folder.path().c_str();
        orvi_handle handle = orviCreate(&config);
        ASSERT_NE(handle, nullptr);
        SqliteResumeCache *store = engineFromHandle(handle)->getResumeCache();
        EXPECT_EQ(store != nullptr, row.kept);
        if (store != nullptr) {
            EXPECT_EQ(store->getDbPath(), orvitest::resumeDbPath(folder.path()));
        }
        EXPECT_EQ(orviDestroy(&handle), ORVI_SUCCESS);
    }
}

TEST_F(ResumeCacheTest, TwoProcessesShareOneFileWithoutLosingRows) {
    const int kRows = 150;
    const std::string file = partialFile("shared._ovtmp");
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Both open the fresh folder at once; each then inserts its rows.
            SqliteResumeCache store(dir.path().c_str());
            if (!store.isOpen()) _exit(2);
            for (int i = 0; i < kRows; ++i)
                store.storeDownloadedChunkDetails(file, "http://h/f", "e", static_cast<uint64_t>(c * kRows + i), 1);
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(orvitest::downloadRows(dir.path(), file), 2 * kRows);
    EXPECT_EQ(orvitest::resumeQuery(dir.path(), "SELECT count(*) FROM VersionTable"), 1);
}

}  // namespace

TEST_F(ResumeCacheTest, UploadRowsKeepNoUrlInClearRecordPartRangesAndDropOldRows) {
    const std::string file = partialFile("signed.bin");
    const std::string url = "https://b.s3.amazonaws.com/k?X-Amz-Signature=SIGVALUE&X-Amz-Credential=CREDVALUE";
    {
        auto store = open();
        store->insertResponse(file, url, "answer", "m");
        store->insertUploadedChunkEtag(file, 2, "\"old\"", 100, 100);
        store->insertUploadedChunkEtag(file, 2, "\"two\"", 100, 50);  // sent again: one row per part
        exec(dir.path(), "INSERT INTO UploadChunkStatus (filePath, chunkNumber, eTag) VALUES ('" + file + "', 1, 'x')");
        std::string response;
        store->getResponse(file, url, response);
        EXPECT_EQ("answer", response);
        std::vector<SqliteResumeCache::UploadedPart> parts;
        store->getUploadedParts(file, parts);
        std::sort(parts.begin(), parts.end(), [](const auto &a, const auto &b) { return a.number < b.number; });
        ASSERT_EQ(2u, parts.size());
        EXPECT_FALSE(parts[0].hasRange) << "a row of an older build says nothing of its bytes";
        EXPECT_TRUE(parts[1].hasRange);
        EXPECT_EQ("\"two\"", parts[1].eTag);
        EXPECT_EQ(100u, parts[1].offset);
        EXPECT_EQ(50u, parts[1].length);
    }
    std::string bytes;
    for (const char *suffix : {"", "-wal"}) {
        std::ifstream in(dir.path() + "/sqliteResumeTransfer.db" + suffix, std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(std::string::npos, bytes.find("SIGVALUE"));
    EXPECT_EQ(std::string::npos, bytes.find("CREDVALUE"));

    // A row that an older build wrote with the URL in clear is not trusted, and not kept.
    exec(dir.path(), "UPDATE ResponseTable SET url = '" + url + "'");
    auto store = open();
    EXPECT_EQ(0, orvitest::resumeQuery(dir.path(), "SELECT count(*) FROM ResponseTable"));
    EXPECT_EQ(0, orvitest::resumeQuery(dir.path(), "SELECT count(*) FROM UploadChunkStatus"));
    std::string response = "unchanged";
    store->getResponse(file, url, response);
    EXPECT_EQ("", response);
}
