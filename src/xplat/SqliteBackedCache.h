// The response cache on a SQLite file ("orviDB.sqlite" in the data folder): bodies of ranged GET
// responses stored with their URL, validators and first byte, served again for ranges they cover.
// Owned by the engine, which keeps it whether or not its database opened; a cache without a
// database answers every call as "no database". Called from worker threads (getData), WinHTTP
// callback threads (putData) and host threads (clear).
//
// Stores are written by the cache's own writer thread, so that a response's callback thread never
// waits for the disk: putData queues a copy of the body (at most max(largest entry, 64 MiB) pending;
// beyond that a body is not stored) and returns. clear drops what is queued; destruction writes it.
//
// Two connections: lookups use _readDb under _lock (which also guards _stats); the writer thread and
// clear use _db under _writeLock (_generation changes only under it). With the write-ahead log a lookup
// never waits for a store. Locks, in order: _lock, _writeLock, _queueLock, the process-wide log lock;
// putData takes only _queueLock. _db is set only by the constructor, so the tests for a missing database read
// it without a lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // Returns once every store queued so far is written (or dropped by clear).
    void waitForPendingStores();

protected:
    // Called with _writeLock held: evicts the two oldest rows when the stored bodies exceed the limit.
    virtual void enforceSizeLimit();
    // Called with _lock held: true when a row covering the range is positioned in *statement. The
    // caller finalizes *statement in every case.
    virtual bool findEntry(sqlite3_stmt **statement, const std::string &uri, const CacheValidators &validators,
                           const OrviNumberedRange &range);

private:
    struct PendingStore {
        std::string uri, eTag, lastModified;
        uint64_t firstByte = 0;
        std::vector<uint8_t> data;
        uint64_t generation = 0;  // _generation when queued; a clear since then drops it
    };

    bool openDatabase(const std::string &path);
    void writerLoop();
    // Called with _writeLock held: stores one body unless one under the same validators covers it.
    void store(const PendingStore &item);
    bool find(sqlite3 *db, sqlite3_stmt **statement, const std::string &uri, const CacheValidators &validators,
              const OrviNumberedRange &range);

    sqlite3 *_db = nullptr;      // the writer's connection; null: no database
    sqlite3 *_readDb = nullptr;  // the lookups' connection
    uint64_t _maxCacheSize;
    uint64_t _maxEntrySize;
    Mutex _lock;             // guards _readDb's statements and _stats
    Mutex _writeLock;        // guards _db's statements
    CacheStats _stats;
    std::atomic<uint64_t> _generation{0};  // counts clears; changed under _lock

    std::mutex _queueLock;   // guards the fields up to _stopping
    std::condition_variable _queueChanged;
    std::deque<PendingStore> _queue;
    uint64_t _queuedBytes = 0;
    bool _writing = false;   // the writer holds an item outside the queue
    bool _stopping = false;
    uint64_t _maxQueuedBytes;
    std::thread _writer;     // runs while there is a database
};
