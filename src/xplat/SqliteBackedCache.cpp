// The response cache on SQLite: opening and creating the file, the lookup with its validator rule,
// the cacheability test of a response, storing with eviction by age, and clearing.
#include "SqliteBackedCache.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "OrviLog.h"
#include "WinORVIUtils.h"

namespace {

const int kBusyTimeoutMs = 5000;
// What each connection keeps of the file in memory: bodies are read and written in blocks. The stores'
// connection holds a 2 MiB body's zero-filled pages with its first block, so they are written once.
const char *const kPageCacheLimit = "PRAGMA cache_size=-1024";
const char *const kStorePageCacheLimit = "PRAGMA cache_size=-3072";

const char *const kCreateTable =
    "CREATE TABLE CacheEntries (id integer primary key asc,uri text NOT NULL, etag text DEFAULT \"\","
    "lastModified text DEFAULT \"\",firstByte integer,data BLOB NOT NULL,lastUsed integer NOT NULL)";
const char *const kCreateIndex = "CREATE INDEX lastUsedIndex ON CacheEntries(lastUsed ASC)";
// When both the request and the row have an ETag, the ETag decides; otherwise the Last-Modified value
// does. An empty validator is bound as NULL, which equals nothing.
const char *const kFind =
    "SELECT id, firstByte, length(data) FROM CacheEntries WHERE uri = ?1 AND "
    "(CASE WHEN ?2 IS NOT NULL AND ifnull(etag, '') <> '' THEN etag = ?2 ELSE lastModified = ?3 END) "
    "AND firstByte <= ?4 AND ?5 <= firstByte + length(data) AND firstByte >= ?6 ORDER BY firstByte DESC LIMIT 1";
// Every row of a large body fills a page of its own, so a lookup that scanned the table would read a page per
// stored body. No row is longer than the largest entry, so a covering row starts at most that far before the
// range's end: the index reads only rows that start there (the nearest first). The key column is not in any
// index, since a store in blocks writes it in place.
const char *const kCreateFirstByteIndex = "CREATE INDEX IF NOT EXISTS firstByteIndex ON CacheEntries(firstByte)";
const char *const kInsert =
    "INSERT INTO CacheEntries (uri, etag, lastModified, firstByte, data, lastUsed) values (?, ?, ?, ?, ?, "
    "strftime('%s','now'))";
// A body stored in blocks: its row is inserted with a zero-filled body and its key's first character
// replaced by "~", so no lookup finds it; each block is written into the body in place, and the key's
// first character is written back once the whole body arrived. Nothing rewrites the row, so the body
// is never held in memory: SQLite keeps a zero-filled value unexpanded only when no stored byte
// follows it, which is why lastUsed is 0 (a value of no stored bytes) for these rows; among them
// eviction goes by id, the order of insertion.
const char *const kInsertPending =
    "INSERT INTO CacheEntries (uri, etag, lastModified, firstByte, data, lastUsed) values (?, ?, ?, ?, zeroblob(?), 0)";
const char *const kPendingOwner = "SELECT uri FROM CacheEntries WHERE id = ?1";
const char *const kDropPending = "DELETE FROM CacheEntries WHERE id = ?1 AND uri = ?2";
// Rows keyed by the URL itself (older files) and bodies whose store never ended.
const char *const kDeleteUrlKeys = "DELETE FROM CacheEntries WHERE uri GLOB '*[^0-9a-f]*' AND uri NOT GLOB '~*'";
const char *const kDeleteUnfinished = "DELETE FROM CacheEntries WHERE uri GLOB '~*'";
const char *const kSum = "SELECT SUM(length(data)) FROM CacheEntries";
const char *const kOldest =
    "SELECT id, length(data) FROM CacheEntries WHERE uri NOT GLOB '~*' ORDER BY lastUsed, id LIMIT 2";
const char *const kDeleteRow = "DELETE FROM CacheEntries WHERE id = ?1";
// The stored total is counted again after this many stores (other processes may store into the file too).
const unsigned kRecountEvery = 64;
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

// Rows are keyed by a digest of the full URL, so that no query value (a presigned signature, a token)
// is kept in the file. Empty when the digest cannot be made: such a URL is neither stored nor served.
std::string keyOf(const std::string &uri) { return WinORVIUtils::getSHA256Hex(uri); }
std::string pendingKeyOf(const std::string &key) { return "~" + key.substr(1); }

// The validators, the first byte and the announced length of a cacheable response.
struct ResponseFacts {
    std::string eTag, lastModified;
    uint64_t firstByte = 0;
    uint64_t length = 0;
    bool hasLength = false;
};

// Creates a missing file with mode 0600 (on Windows the per-user data folder's rights keep it
// private). True when the file was there before, that is when it could be opened for reading.
bool prepareFile(const std::string &path) {
    if (std::ifstream(std::filesystem::u8path(path), std::ios::binary).is_open()) return true;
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
      _maxEntrySize(maxEntrySize) {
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
    sqlite3_exec(_readDb, kPageCacheLimit, nullptr, nullptr, nullptr);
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
    sqlite3_exec(_db, kStorePageCacheLimit, nullptr, nullptr, nullptr);
    if (existed) {
        forgetOldRows();
    } else if (!runOnce(_db, kCreateTable) || !runOnce(_db, kCreateIndex)) {
        return false;
    }
    runOnce(_db, kCreateFirstByteIndex);  // otherwise an existing file is used as it is
    countStoredBytes();
    return true;
}

void SqliteBackedCache::countStoredBytes() {
    _storesSinceCount = 0;
    Statement sum(_db, kSum);
    if (sum.step() == SQLITE_ROW) _storedBytes = std::max<sqlite3_int64>(0, sqlite3_column_int64(sum.get(), 0));
}

void SqliteBackedCache::forgetOldRows() {
    // Rows keyed by their URL (query values included) go, and the file is rewritten so that no freed
    // page and no frame of the log keeps them. A foreign file fails the statement and stays as it was.
    Statement urlKeys(_db, kDeleteUrlKeys);
    if (urlKeys.step() == SQLITE_DONE && sqlite3_changes(_db) > 0) {
        ORVI_LOG(ORVI_LOG_INFO, "SqliteBackedCache::forgetOldRows", "Rebuilding the response cache without URLs");
        sqlite3_exec(_db, "VACUUM", nullptr, nullptr, nullptr);
        sqlite3_exec(_db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    runOnce(_db, kDeleteUnfinished);
}

SqliteBackedCache::~SqliteBackedCache() {
    sqlite3_close(_readDb);
    sqlite3_close(_db);
}

CacheStats SqliteBackedCache::getStats() {
    ScopedLock guard(_lock);
    return _stats;
}

bool SqliteBackedCache::findEntry(sqlite3_stmt **statement, const std::string &uri,
                                  const CacheValidators &validators, const OrviNumberedRange &range) {
    *statement = nullptr;
    const std::string key = keyOf(uri);
    return !key.empty() && find(_readDb, statement, key, validators, range);
}

bool SqliteBackedCache::find(sqlite3 *db, sqlite3_stmt **statement, const std::string &key,
                             const CacheValidators &validators, const OrviNumberedRange &range) {
    *statement = nullptr;
    // Positions beyond what SQLite's 64-bit integers hold are never stored.
    if (range.offset > static_cast<uint64_t>(INT64_MAX) || range.length > static_cast<uint64_t>(INT64_MAX) - range.offset) {
        return false;
    }
    if (sqlite3_prepare_v2(db, kFind, -1, statement, nullptr) != SQLITE_OK) return false;
    bindText(*statement, 1, key);
    bindValidator(*statement, 2, validators.eTag);
    bindValidator(*statement, 3, validators.lastModified);
    sqlite3_bind_int64(*statement, 4, static_cast<sqlite3_int64>(range.offset));
    sqlite3_bind_int64(*statement, 5, static_cast<sqlite3_int64>(range.offset + range.length));
    const uint64_t end = range.offset + range.length;
    sqlite3_bind_int64(*statement, 6, static_cast<sqlite3_int64>(end > _maxEntrySize ? end - _maxEntrySize : 0));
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
    // One block: the whole range is read straight into the buffer.
    const int32_t result = readData(uri, validators, range, buffer, std::max<uint32_t>(1, static_cast<uint32_t>(range.length)),
                                    [](const uint8_t *, uint32_t) { return true; });
    return result == 5 ? 1 : result;
}

int32_t SqliteBackedCache::readData(const std::string &uri, const CacheValidators &validators,
                                    const OrviNumberedRange &range, uint8_t *block, uint32_t blockSize,
                                    const std::function<bool(const uint8_t *, uint32_t)> &deliver) {
    if (_db == nullptr) return 3;
    if (range.length > 0xFFFFFFFFull || (blockSize == 0 && range.length > 0)) return 2;
    if (validators.eTag.empty() && validators.lastModified.empty()) return 1;
    sqlite3_blob *blob = nullptr;
    uint64_t position = 0;  // of the range's first byte in the row's data
    {
        ScopedLock guard(_lock);
        sqlite3_stmt *statement = nullptr;
        int32_t result = 1;
        if (findEntry(&statement, uri, validators, range)) {
            const sqlite3_int64 id = sqlite3_column_int64(statement, 0);
            const sqlite3_int64 firstByte = sqlite3_column_int64(statement, 1);
            const sqlite3_int64 size = sqlite3_column_int64(statement, 2);
            const uint64_t first = firstByte < 0 ? 0 : static_cast<uint64_t>(firstByte);
            const uint64_t end = first + static_cast<uint64_t>(size < 0 ? 0 : size);
            if (firstByte >= 0 && size >= 0 && size <= INT_MAX && first <= range.offset &&
                end >= range.offset + range.length) {
                position = range.offset - first;
                // The handle is opened while the lookup's statement still holds its snapshot.
                if (range.length == 0 ||
                    sqlite3_blob_open(_readDb, "main", "CacheEntries", "data", id, 0, &blob) == SQLITE_OK) {
                    ++_stats.hits;
                    result = 0;
                } else {
                    sqlite3_blob_close(blob);
                    blob = nullptr;
                    ++_stats.misses;
                }
            } else {
                ORVI_LOG(ORVI_LOG_ERROR, "SqliteBackedCache::getData",
                         "Cache data (%llu, %d) does not match requested range (%llu, %llu)",
                         static_cast<unsigned long long>(firstByte), static_cast<int>(size),
                         static_cast<unsigned long long>(range.offset), static_cast<unsigned long long>(range.length));
                ++_stats.misses;
            }
        } else {
            ++_stats.misses;
        }
        _stats.logAndResetIfNeeded();
        sqlite3_finalize(statement);
        if (result != 0) return result;
    }
    // The blocks are read under the lock and delivered outside it. The open handle keeps the lookup
    // connection's snapshot, so rows that stores add meanwhile are found once the range was read.
    int32_t result = 0;
    uint64_t done = 0;
    while (done < range.length) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blockSize, range.length - done));
        int code;
        {
            ScopedLock guard(_lock);
            code = sqlite3_blob_read(blob, block, static_cast<int>(n), static_cast<int>(position + done));
        }
        if (code != SQLITE_OK) {
            result = done == 0 ? 1 : 5;
            break;
        }
        done += n;
        if (!deliver(block, n)) break;
    }
    if (blob != nullptr) {
        ScopedLock guard(_lock);
        sqlite3_blob_close(blob);
    }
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

bool SqliteBackedCache::readResponse(const std::string &uri, const HeaderList &headers, PendingStore &item) {
    // Reads only the headers and fixed fields, so no lock is needed.
    if (!isCacheable(uri, headers)) return false;
    const std::string *lastModified = nullptr;
    const std::string *eTag = nullptr;
    const std::string *contentRange = nullptr;
    bool hasLength = false;
    for (const HeaderPair &header : headers) {
        if (equalsIgnoringCase(header.first, "Last-Modified")) {
            lastModified = &header.second;
        } else if (equalsIgnoringCase(header.first, "ETag")) {
            eTag = &header.second;
        } else if (equalsIgnoringCase(header.first, "Content-Range")) {
            contentRange = &header.second;
        } else if (equalsIgnoringCase(header.first, "Content-Length")) {
            hasLength = readLength(header.second, item.announced);  // the last one counts, as for isCacheable
        }
    }
    if (eTag == nullptr && lastModified == nullptr) return false;
    // A body whose position cannot be read is not stored.
    if (contentRange != nullptr && !contentRangeStart(*contentRange, item.firstByte)) return false;
    if (!hasLength || item.firstByte > static_cast<uint64_t>(INT64_MAX)) return false;
    item.uri = keyOf(uri);
    if (item.uri.empty()) return false;
    if (eTag != nullptr) item.eTag = *eTag;
    if (lastModified != nullptr) item.lastModified = *lastModified;
    return true;
}

int32_t SqliteBackedCache::putData(const std::string &uri, const HeaderList &headers, const uint8_t *data,
                                   uint32_t length) {
    if (_db == nullptr) return 3;
    PendingStore item;
    if (length > _maxEntrySize || (data == nullptr && length > 0) || !readResponse(uri, headers, item) ||
        item.firstByte > static_cast<uint64_t>(INT64_MAX) - length) {
        return 4;
    }
    item.data = data;
    item.length = length;
    ScopedLock guard(_writeLock);
    store(item);
    return 0;
}

bool SqliteBackedCache::isStored(const PendingStore &item, uint64_t length) {
    const CacheValidators validators(item.eTag, item.lastModified);
    sqlite3_stmt *existing = nullptr;
    const bool stored = find(_db, &existing, item.uri, validators, OrviNumberedRange(item.firstByte, length, 0));
    sqlite3_finalize(existing);
    return stored;
}

void SqliteBackedCache::store(const PendingStore &item) {
    // A body already stored under the same validators is not stored twice (the first chunk of a
    // download is fetched again by every download).
    if (isStored(item, item.length)) return;
    {
        Statement insert(_db, kInsert);
        if (sqlite3_stmt *s = insert.get()) {
            bindText(s, 1, item.uri);
            bindText(s, 2, item.eTag);
            bindText(s, 3, item.lastModified);
            sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(item.firstByte));
            sqlite3_bind_blob(s, 5, item.length == 0 ? reinterpret_cast<const uint8_t *>("") : item.data,
                              static_cast<int>(item.length), SQLITE_STATIC);
            if (insert.step() == SQLITE_DONE) _storedBytes += static_cast<int64_t>(item.length);
        }  // a failed store is not reported
    }
    enforceSizeLimit();
}

uint64_t SqliteBackedCache::beginStore(const std::string &uri, const HeaderList &headers) {
    if (_db == nullptr) return 0;
    PendingStore item;
    if (!readResponse(uri, headers, item) || item.announced == 0 || item.announced > _maxEntrySize ||
        item.announced > static_cast<uint64_t>(INT_MAX) || item.firstByte > static_cast<uint64_t>(INT64_MAX) - item.announced) {
        return 0;
    }
    ScopedLock guard(_writeLock);
    if (isStored(item, item.announced)) return 0;
    const uint64_t entry = ++_lastEntry;
    _pending[entry] = item;  // the row is made with the first block
    return entry;
}

bool SqliteBackedCache::ownsRow(const PendingStore &item) {
    Statement owner(_db, kPendingOwner);
    if (owner.get() == nullptr) return false;
    sqlite3_bind_int64(owner.get(), 1, item.row);
    if (owner.step() != SQLITE_ROW) return false;
    const unsigned char *text = sqlite3_column_text(owner.get(), 0);
    return text != nullptr && pendingKeyOf(item.uri) == reinterpret_cast<const char *>(text);
}

bool SqliteBackedCache::insertPending(PendingStore &item) {
    Statement insert(_db, kInsertPending);
    sqlite3_stmt *s = insert.get();
    if (s == nullptr) return false;
    const std::string pendingKey = pendingKeyOf(item.uri);
    bindText(s, 1, pendingKey);
    bindText(s, 2, item.eTag);
    bindText(s, 3, item.lastModified);
    sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(item.firstByte));
    sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(item.announced));
    if (insert.step() != SQLITE_DONE) return false;
    item.row = sqlite3_last_insert_rowid(_db);
    return item.row > 0;
}

bool SqliteBackedCache::writeInPlace(PendingStore &item, const char *column, const void *data, uint32_t length,
                                     uint64_t offset) {
    // One transaction makes the row with the first block (so the zero-filled pages that the block covers
    // are written once, with the block), or checks that the row is still this store's (a clear from
    // elsewhere may have removed it, and its number may have been given again), and writes into it.
    const bool made = item.row == 0;
    bool ok = runOnce(_db, "BEGIN IMMEDIATE");
    ok = ok && (made ? insertPending(item) : ownsRow(item));
    if (ok) {
        sqlite3_blob *blob = nullptr;
        ok = sqlite3_blob_open(_db, "main", "CacheEntries", column, item.row, 1, &blob) == SQLITE_OK &&
             sqlite3_blob_write(blob, data, static_cast<int>(length), static_cast<int>(offset)) == SQLITE_OK;
        ok = sqlite3_blob_close(blob) == SQLITE_OK && ok;
    }
    ok = ok && runOnce(_db, "COMMIT");
    if (!ok) {
        if (!sqlite3_get_autocommit(_db)) runOnce(_db, "ROLLBACK");
        if (made) item.row = 0;
        return false;
    }
    if (made) _storedBytes += static_cast<int64_t>(item.announced);
    return true;
}

bool SqliteBackedCache::appendStore(uint64_t entry, const uint8_t *data, uint32_t length) {
    if (_db == nullptr) return false;
    ScopedLock guard(_writeLock);
    const auto it = _pending.find(entry);
    if (it == _pending.end()) return false;
    PendingStore &item = it->second;
    if (length > item.announced - item.length || (data == nullptr && length > 0)) {
        dropPending(entry);
        return false;
    }
    if (length == 0) return true;
    if (!writeInPlace(item, "data", data, length, item.length)) {
        dropPending(entry);
        return false;
    }
    item.length += length;
    return true;
}

void SqliteBackedCache::commitStore(uint64_t entry) {
    if (_db == nullptr) return;
    ScopedLock guard(_writeLock);
    const auto it = _pending.find(entry);
    if (it == _pending.end()) return;
    PendingStore &item = it->second;
    // Only a whole body becomes visible, and only once under the same validators.
    if (item.row == 0 || item.length != item.announced || isStored(item, item.length) ||
        !writeInPlace(it->second, "uri", item.uri.data(), 1, 0)) {
        dropPending(entry);
        return;
    }
    _pending.erase(it);
    enforceSizeLimit();
}

void SqliteBackedCache::dropStore(uint64_t entry) {
    if (_db == nullptr) return;
    ScopedLock guard(_writeLock);
    dropPending(entry);
}

void SqliteBackedCache::dropPending(uint64_t entry) {
    const auto it = _pending.find(entry);
    if (it == _pending.end()) return;
    Statement drop(_db, kDropPending);
    sqlite3_stmt *s = it->second.row != 0 ? drop.get() : nullptr;
    if (s != nullptr) {
        const std::string pendingKey = pendingKeyOf(it->second.uri);
        sqlite3_bind_int64(s, 1, it->second.row);
        bindText(s, 2, pendingKey);
        if (drop.step() == SQLITE_DONE && sqlite3_changes(_db) == 1) {
            _storedBytes -= static_cast<int64_t>(it->second.announced);
        }
    }
    _pending.erase(it);
}

void SqliteBackedCache::enforceSizeLimit() {
    // The total is kept as rows come and go, and counted again now and then: summing every row would read
    // a page per stored body.
    if (++_storesSinceCount >= kRecountEvery) countStoredBytes();
    if (_storedBytes <= 0 || static_cast<uint64_t>(_storedBytes) <= _maxCacheSize) return;
    sqlite3_int64 ids[2] = {0, 0}, sizes[2] = {0, 0};
    int n = 0;
    {
        Statement oldest(_db, kOldest);
        while (n < 2 && oldest.step() == SQLITE_ROW) {
            ids[n] = sqlite3_column_int64(oldest.get(), 0);
            sizes[n] = sqlite3_column_int64(oldest.get(), 1);
            ++n;
        }
    }
    for (int i = 0; i < n; ++i) {
        Statement drop(_db, kDeleteRow);
        if (drop.get() == nullptr) return;
        sqlite3_bind_int64(drop.get(), 1, ids[i]);
        if (drop.step() == SQLITE_DONE && sqlite3_changes(_db) == 1) _storedBytes -= sizes[i];
    }
}

void SqliteBackedCache::clear() {
    if (_db == nullptr) return;
    ScopedLock guard(_writeLock);
    if (runOnce(_db, kClear)) _storedBytes = 0;
    _pending.clear();  // their rows went too
}

void SqliteBackedCache::touchEntry(int32_t id) {
    if (_db == nullptr) return;
    Statement touch(_db, kTouch);
    if (touch.get() == nullptr) return;
    sqlite3_bind_int(touch.get(), 1, id);
    touch.step();
}
