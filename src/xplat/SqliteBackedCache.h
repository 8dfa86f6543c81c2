// The response cache on a SQLite file ("orviDB.sqlite" in the data folder): bodies of ranged GET
// responses stored with their URL, validators and first byte, served again for ranges they cover.
// Owned by the engine, which keeps it whether or not its database opened; a cache without a
// database answers every call as "no database". Called from worker threads (getData), WinHTTP
// callback threads (putData) and host threads (clear).
//
// Locks: _lock guards the connection's statements and _stats. Under it only the process-wide log
// lock is taken (cache lock, then log lock). _db is set only by the constructor, so the tests for a
// missing database read it without the lock.
#pragma once

#include <cstdint>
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

    // Sets the row's lastUsed to now; takes no lock.
    virtual void touchEntry(int32_t id);

    bool hasDatabase() const { return _db != nullptr; }
    CacheStats getStats();

protected:
    // Called with the lock held: evicts the two oldest rows when the stored bodies exceed the limit.
    virtual void enforceSizeLimit();
    // Called with the lock held: true when a row covering the range is positioned in *statement. The
    // caller finalizes *statement in every case.
    virtual bool findEntry(sqlite3_stmt **statement, const std::string &uri, const CacheValidators &validators,
                           const OrviNumberedRange &range);

private:
    bool openDatabase(const std::string &path);

    sqlite3 *_db = nullptr;  // null: no database
    uint64_t _maxCacheSize;
    uint64_t _maxEntrySize;
    Mutex _lock;             // guards the statements and _stats
    CacheStats _stats;
};
