// The resume database: opening (version check, drop and create), the row operations of downloads
// and uploads, the download checks and the five-day retention.
#include "SqliteResumeCache.h"

#include <sqlite3.h>

#include <cctype>
#include <cinttypes>
#include <climits>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "ORVIUtils.h"
#include "OrviClock.h"
#include "OrviLog.h"

namespace {

// Compared for exact equality with the text in VersionTable. A file with another value, or with
// none, has its tables dropped and built again, so changing this discards the stored progress of
// all transfers. Columns added by addMissingColumns need no new value here.
const char *const kVersion = "2.0";
// Times are kept in whole seconds, so a retention of 5 days becomes 5 * 86400 = 432000.
const int64_t kSecondsPerDay = 86400;

// Whether a time read from a row or a file is at least `limit` seconds before `current`, for any
// stored value (the difference is compared exactly, without overflowing).
bool isOutdated(int64_t current, int64_t then, int64_t limit) {
    // With a limit of 432000, a row of time 568000 is outdated at 1000000 (age exactly 432000) and
    // one of 568001 is not. A time ahead of the clock gives a negative age and counts as fresh.
    int64_t age = 0;
    // The subtraction overflows upwards only for a negative `then`, which lies far in the past,
    // and downwards only for a positive one, which lies far ahead. The sign alone therefore
    // decides.
    if (__builtin_sub_overflow(current, then, &age)) return then < 0;
    return age >= limit;
}
// How long a statement waits for a lock held by another connection, such as an engine in another
// process, before it fails as busy.
const int kBusyTimeoutMs = 10000;
// Upload URLs are stored as this prefix and the Base64 SHA-1 of the whole URL.
const char kUrlKeyPrefix[] = "sha1:";

// The columns chunkLength, url, partOffset and partLength are absent here: addMissingColumns adds
// them to new and old files alike, so both end with the same layout. createTables walks this list
// and the two message lists below with one index, so a new table needs an entry at the same
// position in all three.
const char *const kCreateStatements[] = {
    "CREATE TABLE DownloadChunkStatus (id integer primary key asc, filePath text NOT NULL, eTag text DEFAULT \"\", "
    "firstByte integer)",
    "CREATE TABLE ResponseTable (id integer primary key asc, filePath text NOT NULL, response text NOT NULL, md5Sum "
    "text NOT NULL, timeUploaded integer NOT NULL)",
    "CREATE TABLE UploadChunkStatus (id integer primary key asc, filePath text NOT NULL, chunkNumber integer NOT "
    "NULL, eTag text NOT NULL)",
    "CREATE TABLE VersionTable (version text NOT NULL)",
};
// Each entry is itself the format string and receives the SQLite status, so it must keep exactly
// one %d.
const char *const kCreateFailure[] = {
    "SqliteResumeCache::createTables downloadChunkStatus table not created: createresult : %d",
    "SqliteResumeCache::createTables Response table not created: createresult : %d",
    "SqliteResumeCache::createTables uploadChunkStatus table not created: createresult : %d",
    "SqliteResumeCache::createTables Version table not created: createresult : %d",
};
// Printed through "%s", so these entries, unlike the failure messages, are not read as formats.
const char *const kCreateSuccess[] = {
    "SqliteResumeCache::createTables downloadChunkStatus successfully created",
    "SqliteResumeCache::createTables Response table successfully created",
    "SqliteResumeCache::createTables uploadChunkStatus successfully created",
    "SqliteResumeCache::createTables VersionTable successfully created",
};

// One prepared statement, finalized on every path; or, made from a slot of the store, prepared once
// and kept there, reset and cleared on every path.
class Statement {
public:
    // A failed prepare leaves _stmt null and the status in _rc; binds then do nothing and step()
    // returns that status. A null connection, as after closeDatabase, becomes SQLITE_MISUSE
    // without any call into SQLite.
    Statement(sqlite3 *db, const char *sql) {
        _rc = db ? sqlite3_prepare_v2(db, sql, -1, &_stmt, nullptr) : SQLITE_MISUSE;
        if (_rc != SQLITE_OK) {
            sqlite3_finalize(_stmt);
            _stmt = nullptr;
        }
    }
    // The SQL is used only while the slot is empty, so a slot must be given the same text every
    // time. Only one Statement per slot may be alive at once, since they would share bindings and
    // position. A failed prepare leaves the slot null, and the next use tries again.
    Statement(sqlite3 *db, sqlite3_stmt *&slot, const char *sql) : _kept(true) {
        if (slot == nullptr) {
            _rc = db ? sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) : SQLITE_MISUSE;
            if (_rc != SQLITE_OK) {
                sqlite3_finalize(slot);
                slot = nullptr;
            }
        }
        _stmt = slot;
        // SQLite can report success and yield no statement, for instance for blank SQL. Without
        // this line result() would say SQLITE_OK and isDone would take work that never ran for a
        // success.
        if (_stmt == nullptr && _rc == SQLITE_OK) _rc = SQLITE_MISUSE;
    }
    // Resetting a kept statement ends its read or write, so it no longer holds a lock on the
    // database between uses; clearing the bindings frees the copied strings and keeps old values
    // out of the next use. Finalizing a null statement does nothing.
    ~Statement() {
        if (!_kept) {
            sqlite3_finalize(_stmt);
        } else if (_stmt != nullptr) {
            sqlite3_reset(_stmt);
            sqlite3_clear_bindings(_stmt);
        }
    }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // False from the first failure on, which is why chained binds stop there and _rc keeps the
    // status of the earliest error.
    bool ok() const { return _stmt != nullptr && _rc == SQLITE_OK; }
    // The first failure of prepare and binds, else SQLITE_OK.
    int result() const { return _rc; }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the result of
    // urlKey(url) may end before step() runs. Indexes start at 1.
    Statement &text(int index, const std::string &value) {
        if (ok()) _rc = sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement &integer(int index, int64_t value) {
        if (ok()) _rc = sqlite3_bind_int64(_stmt, index, value);
        return *this;
    }
    // Returning the earlier failure lets loops of the form `while (step() == SQLITE_ROW)` end at
    // once when the statement was never prepared.
    int step() { return ok() ? sqlite3_step(_stmt) : _rc; }
    // Typed column reads; false for a NULL or a value of another type.
    bool columnText(int column, std::string &out) const {
        // The type is asked before the text is fetched, because sqlite3_column_text converts other
        // types: an integer 5 would otherwise pass as "5".
        if (sqlite3_column_type(_stmt, column) != SQLITE_TEXT) return false;
        const unsigned char *text = sqlite3_column_text(_stmt, column);
        // Asked after sqlite3_column_text, so that it counts the bytes of the UTF-8 form just
        // returned.
        const int bytes = sqlite3_column_bytes(_stmt, column);
        if (text == nullptr || bytes < 0) return false;
        out.assign(reinterpret_cast<const char *>(text), static_cast<size_t>(bytes));
        return true;
    }
    bool columnInteger(int column, int64_t &out) const {
        // SQLite reads a NULL as 0, which is a valid first byte or offset; the type test keeps an
        // absent value apart from a real 0.
        if (sqlite3_column_type(_stmt, column) != SQLITE_INTEGER) return false;
        out = sqlite3_column_int64(_stmt, column);
        return true;
    }
    bool columnIsNull(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }

private:
    sqlite3_stmt *_stmt = nullptr;
    int _rc = SQLITE_OK;
    // Chosen by the constructor used: true means the store's slot owns the statement and
    // closeDatabase finalizes it.
    const bool _kept = false;
};

// A finished write normally ends with SQLITE_DONE. SQLITE_ROW does not count as finished.
bool isDone(int rc) { return rc == SQLITE_OK || rc == SQLITE_DONE; }

// The path is UTF-8 on every platform.
bool canOpenForReading(const std::string &path) {
    // u8path is needed because a plain narrow string would be read in the system's code page on
    // Windows.
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    return file.good();
}

// The comparison ignores case, so "SQLite_sequence" matches too; sizeof counts the terminating
// zero, hence the - 1. SQLite reserves this prefix and refuses to drop its internal tables.
bool isSqliteTable(const std::string &name) {
    static const char prefix[] = "sqlite_";
    if (name.size() < sizeof(prefix) - 1) return false;
    for (size_t i = 0; i < sizeof(prefix) - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
    return true;
}

// The file's size, 0 when it cannot be read.
uint64_t getFileSize(const std::string &path) {
    uint64_t size = 0;
    int64_t modified = 0;
    // The error is dropped: callers treat an unreadable file like an empty one, as having nothing
    // to resume.
    OrviErrorPtr error;
    return ORVIUtils::getFileModificationTime(path, size, modified, error) ? size : 0;
}

// A table name read from the file, as a quoted identifier.
std::string quoteIdentifier(const std::string &name) {
    // DROP TABLE cannot take its name as a bound parameter, so the name goes into the SQL text.
    // Doubling inner quotes keeps it one identifier: a"b becomes "a""b".
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// Leaves the store either open with a complete layout or closed with _db null, in which case the
// operations return early. The order matters: open, set the connection up, begin the transaction,
// check the version, drop and create, add columns, commit, and only then clean up. The helpers
// report failure by closing the database, so _db is tested again after each one.
SqliteResumeCache::SqliteResumeCache(const char *dataFolder, OrviClock *clock)
    : _clock(clock ? clock : defaultOrviClock()) {
    static const char *const F = "SqliteResumeCache::SqliteResumeCache";
    if (dataFolder == nullptr) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "SqliteResumeCache::SqliteResumeCache basdirectory is null");
        return;
    }
    _dbPath = std::string(dataFolder) + "/" + "sqliteResumeTransfer" + ".db";
    // Must be read before the lines below create the file. It separates an old file without a
    // usable version, whose tables are dropped, from a new one that only needs creating.
    bool existed = canOpenForReading(_dbPath);
#ifndef _WIN32
    if (!existed) {
        // Created here with owner-only permissions (SQLite gives its journal the same mode); a
        // process that races us to it leaves the file in place and both open it. On Windows the
        // per-user data folder's access rights keep the file private.
        const int fd = ::open(_dbPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only the creation was wanted. The descriptor is closed before SQLite opens the file,
        // because on POSIX systems closing any descriptor of a file releases the locks the process
        // holds on it.
        if (fd >= 0) ::close(fd);
    }
#endif
    sqlite3 *db = nullptr;
    const int openResult = sqlite3_open_v2(_dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (openResult != SQLITE_OK) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "SqliteResumeCache::SqliteResumeCache Can't open database");
        // SQLite usually hands out a connection even when opening fails, and it must be closed all
        // the same; a null one is accepted.
        sqlite3_close(db);
    } else {
        _db = db;
        // Set before the first statement, so that the journal switch and BEGIN IMMEDIATE already
        // wait for other processes.
        sqlite3_busy_timeout(_db, kBusyTimeoutMs);
        // Keeps results to the primary codes, so that comparisons such as the one with
        // SQLITE_ERROR in dropDatabaseTables also match its detailed variants.
        sqlite3_extended_result_codes(_db, 0);
        // A write-ahead log with normal syncing: a commit appends to the log without waiting for
        // the device, and the log is synced at each checkpoint. A crash of the machine may lose the
        // last commits but never corrupts the file, and every row is only stored after its bytes
        // were flushed, so a lost row only means a chunk fetched again. A file that is not a
        // database refuses both and is left alone.
        sqlite3_exec(_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        ORVI_LOG(ORVI_LOG_WARN, F, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully opened");
    }
    // Engines of other processes may open the same file at once: the version check and any
    // creation happen in one write transaction, so only one of them creates the tables. A file
    // that is not a database refuses the transaction and is left as it is.
    const bool inTransaction = _db && sqlite3_exec(_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    bool isNew = !existed;
    // Read inside the transaction, so a creation by another process is seen either finished or not
    // at all. A file without VersionTable gives an empty string.
    const std::string version = getVersion();
    if (!existed && version == kVersion) isNew = false;  // another process created it meanwhile
    // An existing file with "1.0" or no version is dropped and created again, and one with "2.0"
    // is kept. A file that is not a database also comes here: no table can be listed, createTables
    // then fails and the store ends closed.
    if (existed && version != kVersion) {
        dropDatabaseTables();
        if (_db) {
            ORVI_LOG(ORVI_LOG_INFO, F, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db tables successfully dropped");
            isNew = true;
        } else {
            ORVI_LOG(ORVI_LOG_ERROR, F, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db tables could not be dropped");
        }
    }
    if (isNew) {
        createTables();
        if (_db)
            ORVI_LOG(ORVI_LOG_WARN, F, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully created");
        else
            ORVI_LOG(ORVI_LOG_ERROR, F, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db tables could not be created");
    }
    // Also needed for tables created a moment ago, since the CREATE statements lack these columns.
    // It runs before the commit, so other processes never see the tables without them.
    if (_db) addMissingColumns();
    // Without a commit neither the tables nor the columns are in the file, so the store is closed
    // instead of being used in that state.
    if (_db && inTransaction && sqlite3_exec(_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db tables could not be created");
        closeDatabase();
    }
    if (_db) {
        {
            ScopedLock lock(_lock);
            // The interval of clearOutdatedCacheTimer counts from here, as the clean-up that
            // follows is the first one.
            _lastClearedTime = now();
        }
        // Runs after the commit because it looks at every downloaded file on disk; inside the
        // transaction it would keep other processes from writing for that long.
        clearOutdatedCache();
        ORVI_LOG(ORVI_LOG_WARN, F, "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db successfully opened");
    } else {
        ORVI_LOG(ORVI_LOG_ERROR, F, "SqliteResumeCache::SqliteResumeCache Can't open database");
    }
}

SqliteResumeCache::~SqliteResumeCache() {
    if (_db) {
        ORVI_LOG(ORVI_LOG_INFO, "SqliteResumeCache::~SqliteResumeCache",
                 "SqliteResumeCache::SqliteResumeCache sqliteResumeTransfer.db handle closing");
        closeDatabase();
    }
}

// Several callers already hold _lock when they come here, and other methods nest the same way, so
// _lock must be one that its holder can take again. Closing with a transaction open rolls it back.
void SqliteResumeCache::closeDatabase() {
    ScopedLock lock(_lock);
    // Statements left in their slots would keep the connection alive after sqlite3_close_v2. The
    // slots must also become null, since Statement uses a filled slot without looking at the
    // connection. A new kept statement has to join this list.
    for (sqlite3_stmt **kept : {&_hasDownloadRows, &_deleteDownloadRows, &_insertDownloadRow}) {
        sqlite3_finalize(*kept);
        *kept = nullptr;
    }
    // A statement of a failing operation may still be alive (it is finalized when its scope
    // ends): the connection closes with the last of them, never left open with its locks.
    if (_db) sqlite3_close_v2(_db);
    // Null is the sign of a closed store that usable() and the Statement constructors test.
    _db = nullptr;
}

// Milliseconds are cut to whole seconds, 1999 becoming 1, the unit of timeUploaded and of the
// retention limits.
int64_t SqliteResumeCache::now() { return static_cast<int64_t>(_clock->currentTimeMillis() / 1000); }

// The shared guard of the operations that need nothing but a path; those that need more values
// make their own test and log them.
bool SqliteResumeCache::usable(const char *function, const std::string &filePath) const {
    if (!filePath.empty() && _db) return true;
    ORVI_LOG(ORVI_LOG_ERROR, function, "Constraints not passed: filepath %s, isdatabasenotopened %d", filePath.c_str(),
             _db ? 0 : 1);
    return false;
}

// With several rows the last one read counts, and a version that is not text makes the result
// empty. Either an empty or a foreign result makes the constructor build the tables anew.
std::string SqliteResumeCache::getVersion() {
    std::string version;
    Statement statement(_db, "SELECT version FROM VersionTable");
    while (statement.step() == SQLITE_ROW) {
        std::string text;
        version = statement.columnText(0, text) ? text : std::string();
    }
    return version;
}

// Creates all tables and then the version row, or closes the database. In the constructor's
// transaction a failure part-way leaves nothing behind, because closing rolls back the tables
// already made.
void SqliteResumeCache::createTables() {
    ScopedLock lock(_lock);
    ORVI_LOG(ORVI_LOG_INFO, "SqliteResumeCache::createTables", "SqliteResumeCache::createTables sqliteResumeTransfer.db being created in %s",
             _dbPath.c_str());
    for (size_t i = 0; i < sizeof(kCreateStatements) / sizeof(kCreateStatements[0]); ++i) {
        Statement statement(_db, kCreateStatements[i]);
        // A statement that could not be prepared has no step to report, so its own status goes
        // into the log. This pattern recurs in the write operations below.
        const int rc = statement.ok() ? statement.step() : statement.result();
        if (rc != SQLITE_DONE) {
            ORVI_LOG(ORVI_LOG_ERROR, "SqliteResumeCache::createTables", kCreateFailure[i], rc);
            closeDatabase();
            return;
        }
        ORVI_LOG(ORVI_LOG_INFO, "SqliteResumeCache::createTables", "%s", kCreateSuccess[i]);
    }
    // Without this row the next opening would find no version and drop the tables again, so a
    // failure here closes the store as well.
    Statement insert(_db, "INSERT INTO VersionTable(version) VALUES (?)");
    insert.text(1, kVersion);
    const int rc = insert.ok() ? insert.step() : insert.result();
    if (isDone(rc)) {
        ORVI_LOG(ORVI_LOG_INFO, "SqliteResumeCache::createTables", "SqliteResumeCache::createTables insertVersion successful");
    } else {
        ORVI_LOG(ORVI_LOG_ERROR, "SqliteResumeCache::createTables",
                 "SqliteResumeCache::createTables insertVersion SQL error inserting version:sqlite status %d", rc);
        closeDatabase();
    }
}

// Drops every table the file lists, whatever its name, except SQLite's own. A failed drop closes
// the database, which is how the constructor learns of it.
void SqliteResumeCache::dropDatabaseTables() {
    static const char *const F = "SqliteResumeCache::dropDatabaseTables";
    ScopedLock lock(_lock);
    ORVI_LOG(ORVI_LOG_INFO, F, "SqliteResumeCache::dropDatabaseTables sqliteResumeTransfer.db dropping tables");
    // The names are gathered first and the listing is finalized before any drop, since SQLite
    // refuses to drop a table while a SELECT on the connection is still running.
    std::vector<std::string> names;
    {
        Statement list(_db, "SELECT name FROM sqlite_master WHERE type='table'");
        // Leaves the connection open: createTables then meets the same trouble and closes it.
        if (!list.ok()) return;
        int rc;
        while ((rc = list.step()) == SQLITE_ROW) {
            std::string name;
            if (list.columnText(0, name)) names.push_back(name);
        }
        if (rc == SQLITE_ERROR) {
            closeDatabase();
            return;
        }
    }
    for (const std::string &name : names) {
        // SQLite's own tables are not ours to drop.
        if (isSqliteTable(name)) continue;
        const std::string sql = "DROP TABLE " + quoteIdentifier(name);
        Statement drop(_db, sql.c_str());
        // A table that could not be dropped here still exists, so if it has one of our names its
        // CREATE TABLE fails and the store is closed.
        if (!drop.ok()) continue;
        const int rc = drop.step();
        if (isDone(rc)) {
            ORVI_LOG(ORVI_LOG_INFO, F, "SqliteResumeCache::dropDatabaseTables sql success in dropping table %s ::sqlite status %d",
                     name.c_str(), rc);
        } else {
            ORVI_LOG(ORVI_LOG_ERROR, F, "SqliteResumeCache::dropDatabaseTables sql error in dropping table %s ::sqlite status %d",
                     name.c_str(), rc);
            closeDatabase();
            return;
        }
    }
}

// Compares each listed column with the table's real layout and adds what is absent, so it can run
// at every opening. Rows that were there before get NULL in a new column, and the readers take
// that as unknown: a chunk without a length is skipped, and a part without offset and length has
// no range.
void SqliteResumeCache::addMissingColumns() {
    static const struct {
        const char *table;
        const char *column;
        const char *alter;
    } columns[] = {
        {"DownloadChunkStatus", "chunkLength", "ALTER TABLE DownloadChunkStatus ADD COLUMN chunkLength integer"},
        {"DownloadChunkStatus", "url", "ALTER TABLE DownloadChunkStatus ADD COLUMN url text"},
        {"ResponseTable", "url", "ALTER TABLE ResponseTable ADD COLUMN url text"},
        {"UploadChunkStatus", "partOffset", "ALTER TABLE UploadChunkStatus ADD COLUMN partOffset integer"},
        {"UploadChunkStatus", "partLength", "ALTER TABLE UploadChunkStatus ADD COLUMN partLength integer"},
    };
    ScopedLock lock(_lock);
    for (const auto &c : columns) {
        bool present = false;
        {
            const std::string sql = std::string("PRAGMA table_info(") + c.table + ")";
            Statement info(_db, sql.c_str());
            while (info.step() == SQLITE_ROW) {
                std::string name;
                if (info.columnText(1, name) && name == c.column) present = true;
            }
        }
        if (present) continue;
        Statement alter(_db, c.alter);
        const int rc = alter.ok() ? alter.step() : alter.result();
        if (!isDone(rc)) {
            ORVI_LOG(ORVI_LOG_ERROR, "SqliteResumeCache::addMissingColumns", "Column %s of %s not added: sqlite status %d",
                     c.column, c.table, rc);
            // The queries below name these columns and could not be prepared without them, so a
            // partly extended file is not used.
            closeDatabase();
            return;
        }
    }
    // Must follow the loop: its statements read ResponseTable.url, which an older file has only
    // from here on.
    dropUploadsWithPlainUrls();
}

// The key covers the query too, so the same object under a newly signed URL has another key and
// its stored progress does not match. The prefix has five characters, the length that the SQL in
// dropUploadsWithPlainUrls compares. An empty result means that no digest could be made.
std::string SqliteResumeCache::urlKey(const std::string &url) {
    const std::string digest = ORVIUtils::getSHA1OfString(url);
    return digest.empty() ? std::string() : kUrlKeyPrefix + digest;
}

void SqliteResumeCache::dropUploadsWithPlainUrls() {
    // Rows written before URLs were stored as digests may hold a presigned URL's signature or
    // token: they are never trusted again, so they are not kept either.
    static const char *const statements[] = {
        "DELETE FROM UploadChunkStatus WHERE filePath IN (SELECT filePath FROM ResponseTable WHERE url IS NULL OR "
        "substr(url, 1, 5) != 'sha1:')",
        "DELETE FROM ResponseTable WHERE url IS NULL OR substr(url, 1, 5) != 'sha1:'",
    };
    ScopedLock lock(_lock);
    // The order counts: the parts are found through the paths of the ResponseTable rows, so
    // deleting those rows first would leave their parts behind.
    for (const char *sql : statements) {
        Statement del(_db, sql);
        const int rc = del.ok() ? del.step() : del.result();
        if (!isDone(rc))
            ORVI_LOG(ORVI_LOG_ERROR, "SqliteResumeCache::dropUploadsWithPlainUrls", "Old upload rows not dropped: sqlite status %d",
                     rc);
    }
}

// ---- clean-up ----

void SqliteResumeCache::clearOutdatedCacheTimer() {
    // Held over the test and the clean-up, so a second thread waits here and then finds the new
    // _lastClearedTime instead of cleaning again.
    ScopedLock lock(_lock);
    const int64_t current = now();
    const int64_t elapsed = current - _lastClearedTime;
    // For a retention of 5 days, 431999 seconds are too few and 432000 start a clean-up. A
    // negative value means that the clock was set back; nothing happens until it has passed the
    // old time by the whole interval.
    if (elapsed < 0 || elapsed < _retentionDays * kSecondsPerDay) return;
    ORVI_LOG(ORVI_LOG_INFO, "SqliteResumeCache::clearOutdatedCacheTimer",
             "SqliteResumeCache::clearOutdatedCacheTimer timeStampPresent: %" PRId64 ", lastClearedTime : %" PRId64,
             current, _lastClearedTime);
    _lastClearedTime = current;
    clearOutdatedCache();
}

// Uploads are judged by the time in their row. Download rows hold no time, so the modification
// time of the file being written stands for it: a download that still makes progress keeps its
// rows.
void SqliteResumeCache::clearOutdatedCache() {
    static const char *const F = "SqliteResumeCache::clearOutdatedCache";
    ORVI_LOG(ORVI_LOG_WARN, F, "SqliteResumeCache::clearOutdatedCache deleting outdated cache");
    if (!_db) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "Constraints not passed: isdatabasenotopened %d", 1);
        return;
    }
    const int64_t limit = _retentionDays * kSecondsPerDay;
    int64_t current = 0;
    std::set<std::string> downloadPaths;
    {
        ScopedLock lock(_lock);
        current = now();
        // Paths are collected while reading and deleted afterwards, because SQLite does not define
        // which rows a SELECT still returns once its table is changed. The set also lets a path
        // with several rows be deleted once.
        std::set<std::string> uploadPaths;
        {
            Statement rows(_db, "SELECT filePath, timeUploaded from ResponseTable");
            while (rows.step() == SQLITE_ROW) {
                std::string path;
                int64_t uploaded = 0;
                if (!rows.columnText(0, path)) continue;
                // A row without a readable time cannot be trusted and goes too.
                const bool readable = rows.columnInteger(1, uploaded);
                if (readable && !isOutdated(current, uploaded, limit)) continue;
                ORVI_LOG(ORVI_LOG_INFO, F,
                         "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for file : %s, "
                         "timeStampPresent: %" PRId64 ", timeUploadedRow: %" PRId64,
                         path.c_str(), current, uploaded);
                uploadPaths.insert(path);
            }
        }
        // Deletion goes by path: one outdated row removes all rows and parts of that file.
        for (const std::string &path : uploadPaths) deleteFromCacheUpload(path);
        // Each file is looked at once, outside the lock.
        Statement rows(_db, "SELECT DISTINCT filePath from DownloadChunkStatus");
        while (rows.step() == SQLITE_ROW) {
            std::string path;
            if (rows.columnText(0, path)) downloadPaths.insert(path);
        }
    }
    std::set<std::string> outdated;
    for (const std::string &path : downloadPaths) {
        uint64_t size = 0;
        int64_t modified = 0;
        OrviErrorPtr error;
        if (!ORVIUtils::getFileModificationTime(path, size, modified, error)) {
            ORVI_LOG(ORVI_LOG_INFO, F,
                     "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for file : %s because of "
                     "failed to get modification time",
                     path.c_str());
            // With the file gone, its rows describe bytes that no longer exist.
            outdated.insert(path);
        } else if (isOutdated(current, modified, limit)) {
            ORVI_LOG(ORVI_LOG_INFO, F,
                     "SqliteResumeCache::clearOutdatedCache Delete outdated SqliteResumeCache for file : %s, "
                     "timeStampPresent: %" PRId64 ", timeLastUsedRow: %" PRId64,
                     path.c_str(), current, modified);
            outdated.insert(path);
        }
    }
    ScopedLock lock(_lock);
    for (const std::string &path : outdated) deleteFromCacheDownload(path);
}

// ---- downloads ----

void SqliteResumeCache::storeDownloadedChunkDetails(const std::string &filePath, const std::string &url,
                                                    const std::string &eTag, const uint64_t &firstByte,
                                                    const uint64_t &length) {
    static const char *const F = "SqliteResumeCache::storeDownloadedChunkDetails";
    if (filePath.empty() || eTag.empty() || url.empty() || !_db) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "Constraints not passed: filepath %s, etag %s, isdatabasenotopened %d",
                 filePath.c_str(), eTag.c_str(), _db ? 0 : 1);
        return;
    }
    // SQLite integers are signed 64-bit. A larger value would turn negative in the cast, and the
    // reader rejects negative ones, so such a chunk is not recorded.
    if (firstByte > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) return;
    ScopedLock lock(_lock);
    Statement insert(_db, _insertDownloadRow,
                     "INSERT INTO DownloadChunkStatus(filePath, eTag, firstByte, chunkLength, url) VALUES (?, ?, ?, ?, ?)");
    // A plain insert, so a chunk reported twice has two rows; getFirstBytesDownlaodedChunks
    // gathers them in a set. The URL is stored only as its key.
    insert.text(1, filePath)
        .text(2, eTag)
        .integer(3, static_cast<int64_t>(firstByte))
        .integer(4, static_cast<int64_t>(length))
        .text(5, urlKey(url));
    const int rc = insert.ok() ? insert.step() : insert.result();
    if (isDone(rc))
        ORVI_LOG(ORVI_LOG_INFO, F, "SQL success in storeData downloadChunkStatus for file %s: status %d", filePath.c_str(), rc);
    else
        ORVI_LOG(ORVI_LOG_ERROR, F, "SQL error in storeData downloadChunkStatus for file %s: status %d", filePath.c_str(), rc);
}

// Looks only at the path: rows of another URL or ETag also give true, and
// getFirstBytesDownlaodedChunks sorts those out. When the file is absent or empty its rows are
// removed, so that no later resume relies on them.
bool SqliteResumeCache::isFilePartiallyDownloaded(const std::string &filePath) {
    static const char *const F = "SqliteResumeCache::isFilePartiallyDownloaded";
    if (!usable(F, filePath)) return false;
    ScopedLock lock(_lock);
    // A failed read (-1) also answers false, but leaves the rows alone.
    if (downloadRows(filePath) != 1) return false;
    if (!canOpenForReading(filePath)) {
        ORVI_LOG(ORVI_LOG_INFO, F, "File missing at filepath: %s. Delete cache for filepath", filePath.c_str());
        deleteFromCacheDownload(filePath);
        return false;
    }
    if (getFileSize(filePath) == 0) {
        ORVI_LOG(ORVI_LOG_INFO, F, "File size is zero forg filepath: %s. Delete cache for filepath", filePath.c_str());
        deleteFromCacheDownload(filePath);
        return false;
    }
    ORVI_LOG(ORVI_LOG_INFO, F, "File %s partially downloaded", filePath.c_str());
    return true;
}

// False means only that an argument was empty or the database closed. True says that the lookup
// was made, even if it added nothing, so the caller has to look at `chunks`. The set is added to,
// not cleared.
bool SqliteResumeCache::getFirstBytesDownlaodedChunks(const std::string &filePath, const std::string &url,
                                                      const std::string &eTag, std::set<DownloadedChunk> &chunks) {
    static const char *const F = "SqliteResumeCache::getFirstBytesDownlaodedChunks";
    if (filePath.empty() || eTag.empty() || url.empty() || !_db) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "Constraints not passed: filepath %s, etag %s, isdatabasenotopened %d",
                 filePath.c_str(), eTag.c_str(), _db ? 0 : 1);
        return false;
    }
    if (!canOpenForReading(filePath) || getFileSize(filePath) == 0) {
        ORVI_LOG(ORVI_LOG_INFO, F, "File missing at filepath: %s. Delete cache for filepath", filePath.c_str());
        deleteFromCacheDownload(filePath);
        return true;
    }
    ScopedLock lock(_lock);
    // The set may already hold chunks from the caller, so growth and not emptiness shows whether a
    // row matched.
    const size_t before = chunks.size();
    {
        // Rows stored for another URL, or before URLs were kept, describe no chunk of this one.
        Statement select(_db, "SELECT id, firstByte, chunkLength from DownloadChunkStatus where filePath = ? and eTag = ? "
                              "and url = ?");
        select.text(1, filePath).text(2, eTag).text(3, urlKey(url));
        while (select.step() == SQLITE_ROW) {
            int64_t first = 0, length = 0;
            // Rows without a length (written before lengths were kept) or with a bad value are not trusted.
            if (!select.columnInteger(1, first) || !select.columnInteger(2, length) || first < 0 || length < 0) continue;
            chunks.insert(DownloadedChunk(static_cast<uint64_t>(first), static_cast<uint64_t>(length)));
        }
    }
    if (chunks.size() == before) {
        // Rows exist but none fits this URL and ETag, or none has usable numbers. The bytes on
        // disk then cannot be matched to this object, and the rows go, so that the download starts
        // afresh.
        if (downloadRows(filePath) == 1) {
            ORVI_LOG(ORVI_LOG_INFO, F, "File details missmatch for filepath: %s. Delete cache for filepath", filePath.c_str());
            deleteFromCacheDownload(filePath);
        }
    }
    return true;
}

// Not a count: 1 for at least one row, 0 for none, -1 when the read failed. Callers compare with
// the exact value they need, so -1 is neither "has rows" nor "has none". The lock is required
// because the kept statement is shared by all threads.
int SqliteResumeCache::downloadRows(const std::string &filePath) {
    ORVI_ASSERT_HELD(_lock);
    Statement select(_db, _hasDownloadRows, "SELECT 1 from DownloadChunkStatus where filePath = ? LIMIT 1");
    select.text(1, filePath);
    const int rc = select.step();
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// True means that no row of the path is left, also when there was none to begin with.
bool SqliteResumeCache::deleteFromCacheDownload(const std::string &filePath) {
    static const char *const F = "SqliteResumeCache::deleteFromCacheDownload";
    ORVI_LOG(ORVI_LOG_INFO, F, "Delete from cache download for file %s", filePath.c_str());
    if (!usable(F, filePath)) return false;
    ScopedLock lock(_lock);
    // Most downloads never stored a row: a read finds that without starting a write (a failed
    // read still tries the delete).
    if (downloadRows(filePath) == 0) return true;
    Statement del(_db, _deleteDownloadRows, "DELETE from DownloadChunkStatus where filePath = ?");
    del.text(1, filePath);
    if (!del.ok()) return false;
    const int rc = del.step();
    if (isDone(rc)) {
        ORVI_LOG(ORVI_LOG_INFO, F, "Sql success in deleteing chunks for file %s::sqlite status %d", filePath.c_str(), rc);
        return true;
    }
    ORVI_LOG(ORVI_LOG_ERROR, F, "Sql error in deleteing chunks for file %s::sqlite status %d", filePath.c_str(), rc);
    return false;
}

// ---- uploads ----

void SqliteResumeCache::insertResponse(const std::string &filePath, const std::string &url, const std::string &response,
                                       const std::string &md5Sum) {
    static const char *const F = "SqliteResumeCache::insertResponse";
    if (filePath.empty() || response.empty() || !_db) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "Constraints not passed: filepath %s, size of response %lu, md5Sum %s, isdatabasenotopened %d",
                 filePath.c_str(), static_cast<unsigned long>(response.size()), md5Sum.c_str(), _db ? 0 : 1);
        return;
    }
    ScopedLock lock(_lock);
    Statement insert(_db, "INSERT INTO ResponseTable (filePath, response, timeUploaded, md5Sum, url) VALUES (?, ?, ?, ?, ?)");
    // The binds follow the column list of the INSERT, where the time comes before the checksum,
    // and not the order in the table. The time stored here starts the retention period.
    insert.text(1, filePath).text(2, response).integer(3, now()).text(4, md5Sum).text(5, urlKey(url));
    const int rc = insert.ok() ? insert.step() : insert.result();
    if (isDone(rc))
        ORVI_LOG(ORVI_LOG_INFO, F, "SQL success inserting response for file %s:sqlite status %d", filePath.c_str(), rc);
    else
        ORVI_LOG(ORVI_LOG_ERROR, F, "SQL error inserting response:sqlite status %d", rc);
}

// Gives the stored answer only while it is within the retention and belongs to the same URL;
// otherwise it comes back empty, and the answer and all parts of the file are deleted. An empty
// response therefore means that the upload starts from the beginning.
void SqliteResumeCache::getResponse(const std::string &filePath, const std::string &url, std::string &response) {
    static const char *const F = "SqliteResumeCache::getResponse";
    response.clear();
    if (!usable(F, filePath)) return;
    ScopedLock lock(_lock);
    bool found = false;
    // An empty value never matches, even if urlKey(url) is empty as well; two digests that could
    // not be made must not pass for the same URL.
    std::string storedUrl;
    {
        Statement select(_db, "SELECT response, url from ResponseTable where filePath = ?");
        select.text(1, filePath);
        while (select.step() == SQLITE_ROW) {
            std::string text;
            if (!select.columnText(0, text)) continue;
            // The last readable row wins, and its URL is taken with it, so the two always come
            // from one row.
            response = text;
            found = true;
            if (!select.columnText(1, storedUrl)) storedUrl.clear();
        }
    }
    if (!found) return;
    // Stays 0 when no row has a readable time. Against a present-day clock that is far beyond the
    // retention, so the answer is dropped.
    int64_t uploaded = 0;
    getUploadedDate(filePath, uploaded);
    bool drop = false;
    if (isOutdated(now(), uploaded, _retentionDays * kSecondsPerDay)) {
        ORVI_LOG(ORVI_LOG_INFO, F, "Delete outdated SqliteResumeCache for file : %s", filePath.c_str());
        drop = true;
    } else if (storedUrl.empty() || storedUrl != urlKey(url)) {
        // The answer belongs to an upload of this file to another place.
        ORVI_LOG(ORVI_LOG_INFO, F, "Stored upload of file : %s is for another URL", filePath.c_str());
        drop = true;
    }
    // Done after the SELECT above has ended, so the delete does not change a table that is still
    // being read.
    if (drop) {
        response.clear();
        deleteFromCacheUpload(filePath);
    }
}

// Tests neither age nor URL, unlike getResponse, which deletes rows that fail those tests. Empty
// when no row is found.
void SqliteResumeCache::getMd5Sum(const std::string &filePath, std::string &md5Sum) {
    md5Sum.clear();
    if (!usable("SqliteResumeCache::getMd5Sum", filePath)) return;
    ScopedLock lock(_lock);
    Statement select(_db, "SELECT md5Sum from ResponseTable where filePath = ?");
    select.text(1, filePath);
    while (select.step() == SQLITE_ROW) {
        std::string text;
        if (select.columnText(0, text)) md5Sum = text;
    }
}

// 0 stands for "no readable time", which the age test in getResponse takes as long ago.
void SqliteResumeCache::getUploadedDate(const std::string &filePath, int64_t &time) {
    time = 0;
    if (!usable("SqliteResumeCache::getUploadedDate", filePath)) return;
    ScopedLock lock(_lock);
    Statement select(_db, "SELECT timeUploaded from ResponseTable where filePath = ?");
    select.text(1, filePath);
    while (select.step() == SQLITE_ROW) {
        int64_t value = 0;
        if (select.columnInteger(0, value)) time = value;
    }
}

// Adds to `parts` without clearing it and returns nothing on failure, so an untouched set can mean
// no parts or no database.
void SqliteResumeCache::getChunksUploaded(const std::string &filePath, std::set<int32_t> &parts) {
    if (!usable("SqliteResumeCache::getChunksUploaded", filePath)) return;
    ScopedLock lock(_lock);
    Statement select(_db, "SELECT chunkNumber from UploadChunkStatus where filePath = ?");
    select.text(1, filePath);
    while (select.step() == SQLITE_ROW) {
        int64_t number = 0;
        // The column holds 64 bits: a value such as 3000000000 would change in the cast to
        // int32_t, so it is skipped, as are numbers below 1.
        if (!select.columnInteger(0, number) || number < 1 || number > INT32_MAX) continue;
        parts.insert(static_cast<int32_t>(number));
    }
}

void SqliteResumeCache::insertUploadedChunkEtag(const std::string &filePath, const int32_t &partNumber,
                                                const std::string &eTag, uint64_t offset, uint64_t length) {
    static const char *const F = "SqliteResumeCache::insertUploadedChunkEtag";
    if (filePath.empty() || eTag.empty() || !_db) {
        ORVI_LOG(ORVI_LOG_ERROR, F, "Constraints not passed: filepath %s, partNumber %d, etag %s, isdatabasenotopened %d",
                 filePath.c_str(), static_cast<int>(partNumber), eTag.c_str(), _db ? 0 : 1);
        return;
    }
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) return;
    ScopedLock lock(_lock);
    {
        // One row per part: a part sent again replaces its row.
        Statement del(_db, "DELETE FROM UploadChunkStatus WHERE filePath = ? AND chunkNumber = ?");
        // Without this delete a part sent twice would be listed twice by getUploadedParts, once
        // with its outdated ETag.
        del.text(1, filePath).integer(2, partNumber);
        if (del.ok()) del.step();
    }
    Statement insert(_db,
                     "INSERT INTO UploadChunkStatus(filePath, chunkNumber, eTag, partOffset, partLength) VALUES (?, ?, ?, ?, ?)");
    insert.text(1, filePath)
        .integer(2, partNumber)
        .text(3, eTag)
        .integer(4, static_cast<int64_t>(offset))
        .integer(5, static_cast<int64_t>(length));
    const int rc = insert.ok() ? insert.step() : insert.result();
    if (isDone(rc))
        ORVI_LOG(ORVI_LOG_INFO, F, "SQL success inserting etag %s for file %s :sqlite status %d", eTag.c_str(),
                 filePath.c_str(), rc);
    else
        ORVI_LOG(ORVI_LOG_ERROR, F, "SQL error inserting etag:sqlite status %d", rc);
}

// The query sets no order, so parts may come in any sequence, and they are appended to what the
// vector already holds. Callers that need ascending numbers must sort.
void SqliteResumeCache::getUploadedChunksEtags(const std::string &filePath, std::vector<ChunkETag> &parts) {
    if (!usable("SqliteResumeCache::getUploadedChunksEtags", filePath)) return;
    ScopedLock lock(_lock);
    Statement select(_db, "SELECT chunkNumber, eTag from UploadChunkStatus where filePath = ?");
    select.text(1, filePath);
    while (select.step() == SQLITE_ROW) {
        int64_t number = 0;
        std::string eTag;
        if (!select.columnInteger(0, number) || number < 1 || number > INT32_MAX || !select.columnText(1, eTag)) continue;
        parts.push_back(ChunkETag{static_cast<int>(number), eTag});
    }
}

// Unlike getUploadedChunksEtags this also tells which bytes of the file each part holds. A part
// without that knowledge is still returned, with hasRange false, and it is up to the caller
// whether to use it.
void SqliteResumeCache::getUploadedParts(const std::string &filePath, std::vector<UploadedPart> &parts) {
    if (!usable("SqliteResumeCache::getUploadedParts", filePath)) return;
    ScopedLock lock(_lock);
    Statement select(_db, "SELECT chunkNumber, eTag, partOffset, partLength from UploadChunkStatus where filePath = ?");
    select.text(1, filePath);
    while (select.step() == SQLITE_ROW) {
        int64_t number = 0, offset = 0, length = 0;
        UploadedPart part;
        if (!select.columnInteger(0, number) || number < 1 || number > INT32_MAX || !select.columnText(1, part.eTag))
            continue;
        part.number = static_cast<int>(number);
        // A row without both (an older build's) or with a negative one does not say which bytes it holds.
        part.hasRange = select.columnInteger(2, offset) && select.columnInteger(3, length) && offset >= 0 && length > 0;
        // Both are set to 0 together, so a half-filled row such as offset 1048576 with a NULL
        // length does not leak its offset. A length of 0 also counts as no range.
        part.offset = part.hasRange ? static_cast<uint64_t>(offset) : 0;
        part.length = part.hasRange ? static_cast<uint64_t>(length) : 0;
        parts.push_back(part);
    }
}

// Removes the answer and the parts of one file. The two deletes are independent: if the first
// fails, the second is still tried, and failures are only logged, so the caller is not told.
void SqliteResumeCache::deleteFromCacheUpload(const std::string &filePath) {
    static const char *const F = "SqliteResumeCache::deleteFromCacheUpload";
    ORVI_LOG(ORVI_LOG_INFO, F, "Delete from cache upload for file %s", filePath.c_str());
    if (!usable(F, filePath)) return;
    ScopedLock lock(_lock);
    {
        Statement del(_db, "DELETE from ResponseTable where filePath = ?");
        del.text(1, filePath);
        if (del.ok()) {
            const int rc = del.step();
            if (isDone(rc))
                ORVI_LOG(ORVI_LOG_INFO, F, "Sql success in deleting response for file %s::sqlite status %d", filePath.c_str(), rc);
            else
                ORVI_LOG(ORVI_LOG_ERROR, F, "Sql error in deleting response for file %s::sqlite status %d", filePath.c_str(), rc);
        }
    }
    Statement del(_db, "DELETE from UploadChunkStatus where filePath = ?");
    del.text(1, filePath);
    if (!del.ok()) return;
    const int rc = del.step();
    if (isDone(rc))
        ORVI_LOG(ORVI_LOG_INFO, F, "Sql success in deleteing Etags for file %s::sqlite status %d", filePath.c_str(), rc);
    else
        ORVI_LOG(ORVI_LOG_ERROR, F, "Sql error in deleteing Etags for file %s::sqlite status %d", filePath.c_str(), rc);
}
