// The response cache on a SQLite file ("orviDB.sqlite" in the data folder): bodies of ranged GET
// responses stored with their URL, validators and first byte, served again for ranges they cover.
// Owned by the engine, which keeps it whether or not its database opened; a cache without a
// database answers every call as "no database". Called from worker threads (getData), WinHTTP
// callback threads (putData) and host threads (clear).
//
// Rows are keyed by the SHA-256 digest of the URL (hex), so no query value of a URL is kept; rows of
// older files that carry their URL are removed when the file is opened, and the file is rewritten.
// putData writes a body on the calling thread; a response's body is more often stored as it arrives
// (beginStore, appendStore per block, commitStore): its row's key starts with "~", which no lookup
// finds, until the whole body arrived; rows of stores that never ended go at the next opening.
//
// Two connections: lookups use _readDb under _lock (which also guards _stats); stores and clear use _db
// and _pending under _writeLock. With the write-ahead log a lookup never waits for a store. Locks, in
// order: _lock, _writeLock, the process-wide log lock; the stores take only _writeLock, and readData
// holds no lock while it delivers. _db is set only by the constructor, so the tests for a missing
// database read it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "HttpGetCache.h"
#include "Mutex.h"

struct sqlite3;
struct sqlite3_stmt;

// The lookup counters; changed only under the cache lock.
struct CacheStats {
    uint16_t hits = 0;
    uint16_t misses = 0;
    uint16_t accesses = 0;
    // Counts one access; every 500 accesses logs the counts and restarts them.
    void logAndResetIfNeeded();
};

class SqliteBackedCache : public HttpGetCache {
public:
    // maxCacheSize: limit of all stored bodies together; maxEntrySize: the largest body (and announced
    // Content-Length) a response may have to be stored. A largest entry not below the limit opens no database.
    SqliteBackedCache(const std::string &path, uint64_t maxCacheSize, uint64_t maxEntrySize);
    ~SqliteBackedCache() override;
    SqliteBackedCache(const SqliteBackedCache &) = delete;
    SqliteBackedCache &operator=(const SqliteBackedCache &) = delete;

    uint32_t getDataSize(const std::string &uri, const CacheValidators &validators,
                         const OrviNumberedRange &range) override;
    int32_t getData(const std::string &uri, const CacheValidators &validators, const OrviNumberedRange &range,
                    uint8_t *buffer, uint32_t bufferSize) override;
    int32_t putData(const std::string &uri, const HeaderList &headers, const uint8_t *data,
                    uint32_t length) override;
    bool isCacheable(const std::string &uri, const HeaderList &headers) override;
    void clear() override;
    uint64_t getMaxEntrySize() const override { return _db != nullptr ? _maxEntrySize : 0; }
    uint64_t beginStore(const std::string &uri, const HeaderList &headers) override;
    bool appendStore(uint64_t entry, const uint8_t *data, uint32_t length) override;
    void commitStore(uint64_t entry) override;
    void dropStore(uint64_t entry) override;
    int32_t readData(const std::string &uri, const CacheValidators &validators, const OrviNumberedRange &range,
                     uint8_t *block, uint32_t blockSize,
                     const std::function<bool(const uint8_t *, uint32_t)> &deliver) override;

    // Sets the row's lastUsed to now; takes no lock.
    virtual void touchEntry(int32_t id);

    bool hasDatabase() const { return _db != nullptr; }
    CacheStats getStats();

protected:
    // Called with _writeLock held: evicts the two oldest visible rows when the stored bodies exceed the limit.
    virtual void enforceSizeLimit();
    // Called with _lock held: true when a row covering the range is positioned in *statement. The
    // caller finalizes *statement in every case.
    virtual bool findEntry(sqlite3_stmt **statement, const std::string &uri, const CacheValidators &validators,
                           const OrviNumberedRange &range);

private:
    struct PendingStore {
        std::string uri, eTag, lastModified;  // uri: the row's key
        uint64_t firstByte = 0;
        uint64_t announced = 0;  // the response's Content-Length
        const uint8_t *data = nullptr;
        uint64_t length = 0;  // putData: of data; a store in blocks: the bytes written so far
        int64_t row = 0;      // a store in blocks: its row, 0 before the first block
    };

    bool openDatabase(const std::string &path);
    // Called with _writeLock held (or by the constructor): counts the bodies in the file.
    void countStoredBytes();
    void forgetOldRows();
    // The key, validators, first byte and announced length of a cacheable response; false for others.
    bool readResponse(const std::string &uri, const HeaderList &headers, PendingStore &item);
    // Called with _writeLock held: true when a visible row under the same validators covers the body.
    bool isStored(const PendingStore &item, uint64_t length);
    // Called with _writeLock held: stores one body unless one under the same validators covers it.
    void store(const PendingStore &item);
    // Called with _writeLock held: true when the row is still the pending one of this store.
    bool ownsRow(const PendingStore &item);
    // Called with _writeLock held, in a transaction: inserts the store's zero-filled row.
    bool insertPending(PendingStore &item);
    // Called with _writeLock held: writes bytes into a column of the store's row (made first when it has
    // none yet) without rewriting the row.
    bool writeInPlace(PendingStore &item, const char *column, const void *data, uint32_t length, uint64_t offset);
    // Called with _writeLock held: removes a store in blocks and its row.
    void dropPending(uint64_t entry);
    bool find(sqlite3 *db, sqlite3_stmt **statement, const std::string &key, const CacheValidators &validators,
              const OrviNumberedRange &range);

    sqlite3 *_db = nullptr;      // the stores' connection; null: no database
    sqlite3 *_readDb = nullptr;  // the lookups' connection
    uint64_t _maxCacheSize;
    uint64_t _maxEntrySize;
    Mutex _lock;             // guards _readDb's statements and _stats
    Mutex _writeLock;        // guards _db's statements
    CacheStats _stats;
    std::map<uint64_t, PendingStore> _pending;  // stores in blocks, by entry
    uint64_t _lastEntry = 0;
    int64_t _storedBytes = 0;         // the bodies in the file (stores in blocks by their announced length)
    unsigned _storesSinceCount = 0;   // stores since _storedBytes was last counted in the file
};
