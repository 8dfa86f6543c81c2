// The response cache on SQLite: opening and creating the file, the lookup with its validator rule,
// the cacheability test of a response, storing with eviction by age, and clearing.
#include "SqliteBackedCache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "OrviLog.h"

namespace {

const int kBusyTimeoutMs = 5000;
const uint64_t kMinQueuedBytes = 64ull * 1024 * 1024;

const char *const kCreateTable =
    "CREATE TABLE CacheEntries (id integer primary key asc,uri text NOT NULL, etag text DEFAULT \"\","
    "lastModified text DEFAULT \"\",firstByte integer,data BLOB NOT NULL,lastUsed integer NOT NULL)";
const char *const kCreateIndex = "CREATE INDEX lastUsedIndex ON CacheEntries(lastUsed ASC)";
// When both the request and the row have an ETag, the ETag decides; otherwise the Last-Modified value
// does. An empty validator is bound as NULL, which equals nothing.
const char *const kFind =
    "SELECT id, firstByte, data FROM CacheEntries WHERE uri = ?1 AND "
    "(CASE WHEN ?2 IS NOT NULL AND ifnull(etag, '') <> '' THEN etag = ?2 ELSE lastModified = ?3 END) "
    "AND firstByte <= ?4 AND ?5 <= firstByte + length(data)";
const char *const kInsert =
    "INSERT INTO CacheEntries (uri, etag, lastModified, firstByte, data, lastUsed) values (?, ?, ?, ?, ?, "
    "strftime('%s','now'))";
const char *const kSum = "SELECT SUM(length(data)) FROM CacheEntries";
const char *const kEvict =
    "DELETE FROM CacheEntries WHERE id IN (SELECT id FROM CacheEntries ORDER BY lastUsed, id LIMIT 2)";
const char *const kClear = "DELETE FROM CacheEntries";
const char *const kTouch = "UPDATE CacheEntries SET lastUsed = strftime('%s','now') WHERE id = ?";

// Finalizes its statement on every path.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &_s, nullptr) != SQLITE_OK) {
            sqlite3_finalize(_s);
            _s = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(_s); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return _s; }
    int step() { return _s != nullptr ? sqlite3_step(_s) : SQLITE_ERROR; }

private:
    sqlite3_stmt *_s = nullptr;
};

bool runOnce(sqlite3 *db, const char *sql) {
    Statement s(db, sql);
    return s.step() == SQLITE_DONE;
}

void bindText(sqlite3_stmt *s, int index, const std::string &text) {
    sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bindValidator(sqlite3_stmt *s, int index, const std::string &text) {
    if (text.empty()) {
        sqlite3_bind_null(s, index);
    } else {
        bindText(s, index, text);
    }
}

bool equalsIgnoringCase(const std::string &a, const char *b) {
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

std::string trimmed(const std::string &text) {
    const char *blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The pieces of text read as lines with the delimiter as line end: two delimiters in a row give an
// empty piece, a delimiter at the very end no empty last piece, an empty text no piece.
std::vector<std::string> splitString(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) pieces.push_back(piece);
    return pieces;
}

// A whole unsigned decimal number (no sign, no blanks, no overflow).
bool parseDecimal(const std::string &text, uint64_t &value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// A Content-Length value read the way a stream extraction reads an unsigned number: leading blanks
// skipped, an optional plus sign, digits up to the first other character. False when nothing can be
// read or the number does not fit 64 bits.
bool readLength(const std::string &text, uint64_t &value) {
    size_t i = 0;
    while (i < text.size() && std::strchr(" \t\r\n\v\f", text[i]) != nullptr && text[i] != '\0') ++i;
    if (i < text.size() && text[i] == '+') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start && parseDecimal(text.substr(start, i - start), value);
}

// The start of a Content-Range value of the form "unit first-last/total"; "*" gives 0. False for a
// value not in that form.
bool contentRangeStart(const std::string &value, uint64_t &start) {
    const std::vector<std::string> byBlank = splitString(value, ' ');
    if (byBlank.size() < 2) return false;
    const std::vector<std::string> bySlash = splitString(byBlank[1], '/');
    if (bySlash.empty() || bySlash[0].empty()) return false;
    if (bySlash[0] == "*") {
        start = 0;
        return true;
    }
    const std::vector<std::string> byDash = splitString(bySlash[0], '-');
    if (byDash.empty()) return false;
    return parseDecimal(byDash[0], start);
}

// Creates a missing file with mode 0600 (on Windows the per-user data folder's rights keep it
// private). True when the file was there before, that is when it could be opened for reading.
bool prepareFile(const std::string &path) {
    if (std::ifstream(path, std::ios::binary).is_open()) return true;
#ifndef _WIN32
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created >= 0) {
        ::close(created);
        return false;
    }
    return errno == EEXIST;  // made by someone else meanwhile: theirs holds the schema
#else
    return false;
#endif
}

}  // namespace

void CacheStats::logAndResetIfNeeded() {
    ++accesses;
    if (accesses >= 500) {
        ORVI_LOG(ORVI_LOG_INFO, "CacheStats::logAndResetIfNeeded", "CacheStats: %d hits and %d misses in last %d accesses",
                 static_cast<int>(hits), static_cast<int>(misses), static_cast<int>(accesses));
        hits = 0;
        misses = 0;
        accesses = 0;
    }
}

SqliteBackedCache::SqliteBackedCache(const std::string &path, uint64_t maxCacheSize, uint64_t maxEntrySize)
    : _maxCacheSize(maxCacheSize),
      _maxEntrySize(maxEntrySize),
      _maxQueuedBytes(std::max<uint64_t>(maxEntrySize, kMinQueuedBytes)) {
    if (maxEntrySize >= maxCacheSize) return;
    // Lookups use a connection of their own: with the write-ahead log they never wait for a store.
    if (!openDatabase(path) || sqlite3_open_v2(path.c_str(), &_readDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(_readDb);
        _readDb = nullptr;
        sqlite3_close(_db);
        _db = nullptr;
        return;
    }
    sqlite3_busy_timeout(_readDb, kBusyTimeoutMs);
    _writer = std::thread([this] { writerLoop(); });
}

bool SqliteBackedCache::openDatabase(const std::string &path) {
    const bool existed = prepareFile(path);
    if (sqlite3_open_v2(path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_busy_timeout(_db, kBusyTimeoutMs);
    // Bodies are large: big pages keep their overflow chains short. A write-ahead log with normal syncing
    // survives a power loss intact (only the last stores may be lost) at one sync per checkpoint instead
    // of several per stored body. Failures (a foreign file) are left to the statements that follow.
    if (!existed) sqlite3_exec(_db, "PRAGMA page_size=65536", nullptr, nullptr, nullptr);
    sqlite3_exec(_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(_db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (existed) return true;  // an existing file is used as it is
    return runOnce(_db, kCreateTable) && runOnce(_db, kCreateIndex);
}

SqliteBackedCache::~SqliteBackedCache() {
    if (_writer.joinable()) {
        {
            std::lock_guard<std::mutex> guard(_queueLock);
            _stopping = true;
        }
        _queueChanged.notify_all();
        _writer.join();  // writes what is still queued
    }
    sqlite3_close(_readDb);
    sqlite3_close(_db);
}

void SqliteBackedCache::writerLoop() {
    std::unique_lock<std::mutex> queue(_queueLock);
    for (;;) {
        _queueChanged.wait(queue, [this] { return _stopping || !_queue.empty(); });
        if (_queue.empty()) return;  // stopping, and everything is written
        PendingStore item = std::move(_queue.front());
        _queue.pop_front();
        _queuedBytes -= item.data.size();
        _writing = true;
        queue.unlock();
        {
            ScopedLock guard(_writeLock);
            if (item.generation == _generation) store(item);
        }
        queue.lock();
        _writing = false;
        _queueChanged.notify_all();
    }
}

void SqliteBackedCache::waitForPendingStores() {
    std::unique_lock<std::mutex> queue(_queueLock);
    _queueChanged.wait(queue, [this] { return _queue.empty() && !_writing; });
}

CacheStats SqliteBackedCache::getStats() {
    ScopedLock guard(_lock);
    return _stats;
}

bool SqliteBackedCache::findEntry(sqlite3_stmt **statement, const std::string &uri,
                                  const CacheValidators &validators, const OrviNumberedRange &range) {
    return find(_readDb, statement, uri, validators, range);
}

bool SqliteBackedCache::find(sqlite3 *db, sqlite3_stmt **statement, const std::string &uri,
                             const CacheValidators &validators, const OrviNumberedRange &range) {
    *statement = nullptr;
    // Positions beyond what SQLite's 64-bit integers hold are never stored.
    if (range.offset > static_cast<uint64_t>(INT64_MAX) || range.length > static_cast<uint64_t>(INT64_MAX) - range.offset) {
        return false;
    }
    if (sqlite3_prepare_v2(db, kFind, -1, statement, nullptr) != SQLITE_OK) return false;
    bindText(*statement, 1, uri);
    bindValidator(*statement, 2, validators.eTag);
    bindValidator(*statement, 3, validators.lastModified);
    sqlite3_bind_int64(*statement, 4, static_cast<sqlite3_int64>(range.offset));
    sqlite3_bind_int64(*statement, 5, static_cast<sqlite3_int64>(range.offset + range.length));
    return sqlite3_step(*statement) == SQLITE_ROW;
}

uint32_t SqliteBackedCache::getDataSize(const std::string &uri, const CacheValidators &validators,
                                        const OrviNumberedRange &range) {
    if (_db == nullptr || (validators.eTag.empty() && validators.lastModified.empty())) return 0;
    ScopedLock guard(_lock);
    sqlite3_stmt *statement = nullptr;
    const bool found = findEntry(&statement, uri, validators, range);
    sqlite3_finalize(statement);
    if (found) {
        ++_stats.hits;
    } else {
        ++_stats.misses;
    }
    _stats.logAndResetIfNeeded();
    return found ? static_cast<uint32_t>(range.length) : 0;
}

int32_t SqliteBackedCache::getData(const std::string &uri, const CacheValidators &validators,
                                   const OrviNumberedRange &range, uint8_t *buffer, uint32_t bufferSize) {
    if (_db == nullptr) return 3;
    if (range.length > 0xFFFFFFFFull || range.length > bufferSize) return 2;
    if (validators.eTag.empty() && validators.lastModified.empty()) return 1;
    ScopedLock guard(_lock);
    sqlite3_stmt *statement = nullptr;
    int32_t result = 1;
    if (findEntry(&statement, uri, validators, range)) {
        const sqlite3_int64 firstByte = sqlite3_column_int64(statement, 1);
        const void *data = sqlite3_column_blob(statement, 2);
        const int size = sqlite3_column_bytes(statement, 2);
        const uint64_t first = firstByte < 0 ? 0 : static_cast<uint64_t>(firstByte);
        const uint64_t end = first + static_cast<uint64_t>(size < 0 ? 0 : size);
        if (firstByte >= 0 && first <= range.offset && end >= range.offset + range.length &&
            (data != nullptr || range.length == 0)) {
            if (range.length > 0) {
                std::memcpy(buffer, static_cast<const uint8_t *>(data) + (range.offset - first),
                            static_cast<size_t>(range.length));
            }
            ++_stats.hits;
            result = 0;
        } else {
            ORVI_LOG(ORVI_LOG_ERROR, "SqliteBackedCache::getData",
                     "Cache data (%llu, %d) does not match requested range (%llu, %llu)",
                     static_cast<unsigned long long>(firstByte), size, static_cast<unsigned long long>(range.offset),
                     static_cast<unsigned long long>(range.length));
            ++_stats.misses;
        }
    } else {
        ++_stats.misses;
    }
    _stats.logAndResetIfNeeded();
    sqlite3_finalize(statement);
    return result;
}

bool SqliteBackedCache::isCacheable(const std::string &, const HeaderList &headers) {
    if (_db == nullptr || headers.empty()) return false;
    bool hasValidator = false;
    bool hasLength = false;
    bool tooLarge = false;
    for (const HeaderPair &header : headers) {
        const std::string &name = header.first;
        if (equalsIgnoringCase(name, "Cache-Control")) {
            for (const std::string &directive : splitString(header.second, ',')) {
                const std::string d = trimmed(directive);
                if (equalsIgnoringCase(d, "no-cache") || equalsIgnoringCase(d, "no-store")) return false;
            }
        } else if (equalsIgnoringCase(name, "ETag")) {
            const std::string value = trimmed(header.second);
            if (value.size() >= 2 && (value[0] == 'W' || value[0] == 'w') && value[1] == '/') return false;
            hasValidator = true;
        } else if (equalsIgnoringCase(name, "Last-Modified")) {
            hasValidator = true;
        } else if (equalsIgnoringCase(name, "Content-Length")) {
            hasLength = true;
            uint64_t length = 0;
            tooLarge = !readLength(header.second, length) || length > _maxEntrySize;
        } else if (equalsIgnoringCase(name, "Content-Encoding")) {
            // Stored bytes are served to plain sinks: only an identity body may be kept.
            if (!equalsIgnoringCase(trimmed(header.second), "identity")) return false;
        }
    }
    return hasValidator && hasLength && !tooLarge;
}

int32_t SqliteBackedCache::putData(const std::string &uri, const HeaderList &headers, const uint8_t *data,
                                   uint32_t length) {
    if (_db == nullptr) return 3;
    // Reads only the headers and fixed fields, so no lock: the writer may hold it for a while.
    if (!isCacheable(uri, headers) || length > _maxEntrySize || (data == nullptr && length > 0)) return 4;
    const std::string *lastModified = nullptr;
    const std::string *eTag = nullptr;
    const std::string *contentRange = nullptr;
    for (const HeaderPair &header : headers) {
        if (equalsIgnoringCase(header.first, "Last-Modified")) {
            lastModified = &header.second;
        } else if (equalsIgnoringCase(header.first, "ETag")) {
            eTag = &header.second;
        } else if (equalsIgnoringCase(header.first, "Content-Range")) {
            contentRange = &header.second;
        }
    }
    if (eTag == nullptr && lastModified == nullptr) return 4;
    uint64_t firstByte = 0;
    // A body whose position cannot be read is not stored.
    if (contentRange != nullptr && !contentRangeStart(*contentRange, firstByte)) return 4;
    if (firstByte > static_cast<uint64_t>(INT64_MAX) - length) return 4;
    PendingStore item;
    item.uri = uri;
    if (eTag != nullptr) item.eTag = *eTag;
    if (lastModified != nullptr) item.lastModified = *lastModified;
    item.firstByte = firstByte;
    item.generation = _generation.load();
    if (length > 0) item.data.assign(data, data + length);
    {
        std::lock_guard<std::mutex> queue(_queueLock);
        // A store the writer cannot take now is dropped: a response never waits for the disk.
        if (_queuedBytes + length > _maxQueuedBytes) return 0;
        _queuedBytes += length;
        _queue.push_back(std::move(item));
    }
    _queueChanged.notify_all();
    return 0;
}

void SqliteBackedCache::store(const PendingStore &item) {
    {
        // A body already stored under the same validators is not stored twice (the first chunk of a
        // download is fetched again by every download).
        const CacheValidators validators(item.eTag, item.lastModified);
        sqlite3_stmt *existing = nullptr;
        const bool stored =
            find(_db, &existing, item.uri, validators, OrviNumberedRange(item.firstByte, item.data.size(), 0));
        sqlite3_finalize(existing);
        if (stored) return;
    }
    {
        Statement insert(_db, kInsert);
        if (sqlite3_stmt *s = insert.get()) {
            bindText(s, 1, item.uri);
            bindText(s, 2, item.eTag);
            bindText(s, 3, item.lastModified);
            sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(item.firstByte));
            sqlite3_bind_blob(s, 5, item.data.empty() ? reinterpret_cast<const uint8_t *>("") : item.data.data(),
                              static_cast<int>(item.data.size()), SQLITE_STATIC);
            insert.step();  // a failed store is not reported
        }
    }
    enforceSizeLimit();
}

void SqliteBackedCache::enforceSizeLimit() {
    sqlite3_int64 total = 0;
    {
        Statement sum(_db, kSum);
        if (sum.step() != SQLITE_ROW) return;
        total = sqlite3_column_int64(sum.get(), 0);
    }
    if (total > 0 && static_cast<uint64_t>(total) > _maxCacheSize) runOnce(_db, kEvict);
}

void SqliteBackedCache::clear() {
    if (_db == nullptr) return;
    ScopedLock guard(_writeLock);
    ++_generation;  // an item the writer already holds is dropped too
    {
        std::lock_guard<std::mutex> queue(_queueLock);
        _queue.clear();
        _queuedBytes = 0;
    }
    _queueChanged.notify_all();
    runOnce(_db, kClear);
}

void SqliteBackedCache::touchEntry(int32_t id) {
    if (_db == nullptr) return;
    Statement touch(_db, kTouch);
    if (touch.get() == nullptr) return;
    sqlite3_bind_int(touch.get(), 1, id);
    touch.step();
}
