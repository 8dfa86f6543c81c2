// The engine's resume database: one SQLite file, "sqliteResumeTransfer.db", in the data folder. It
// remembers, per local file path, the chunks a chunked download has already written to its partial
// file, and for a chunked upload the protected answer to its initial request, the file's MD5, the
// URL it went to and the ETags of the parts the service accepted.
// Owned by the engine (which keeps it only when its database opened; every caller tests the
// engine's pointer first). Called from host threads (transfer constructors and destructors),
// worker threads (chunk bookkeeping) and HTTP callback threads (response headers).
//
// Locks: _lock (re-entrant) serialises every statement; under it only the log lock is taken. The
// file tests of the clean-up (modification times) run outside it.
// The database file is created with mode 0600; a busy time-out lets engines of several processes
// share it. Each operation prepares, binds, steps and finalizes its statements before it returns,
// except the few made for every transfer or chunk, which are prepared once and kept (reset after use).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MimeSourceFactory.h"  // ChunkETag
#include "Mutex.h"

class OrviClock;
struct sqlite3;
struct sqlite3_stmt;

class SqliteResumeCache {
public:
    // A chunk already in the partial file: (first byte, length).
    typedef std::pair<uint64_t, uint64_t> DownloadedChunk;

    // Opens or creates the database in dataFolder (null: no database). clock: seconds for the
    // stored times and the retention; null for the system clock.
    explicit SqliteResumeCache(const char *dataFolder, OrviClock *clock = nullptr);
    ~SqliteResumeCache();
    SqliteResumeCache(const SqliteResumeCache &) = delete;
    SqliteResumeCache &operator=(const SqliteResumeCache &) = delete;

    // The engine keeps the store only when this is true.
    bool isOpen() const { return _db != nullptr; }
    const std::string &getDbPath() const { return _dbPath; }

    // Runs clearOutdatedCache when the last clean-up is at least five days old.
    void clearOutdatedCacheTimer();
    // Drops upload rows stored five days ago or earlier, and download rows whose file is missing
    // or was last written five days ago or earlier.
    void clearOutdatedCache();

    // ---- downloads
    // Records that the length bytes from firstByte of the resource at url, in the version the
    // validator eTag names, are in the file (nothing for an empty path, URL or validator). Called
    // only once those bytes were written.
    void storeDownloadedChunkDetails(const std::string &filePath, const std::string &url, const std::string &eTag,
                                     const uint64_t &firstByte, const uint64_t &length);
    // Rows exist for the path and the file is there and not empty; rows of a missing or empty file
    // are dropped.
    bool isFilePartiallyDownloaded(const std::string &filePath);
    // Adds the chunks recorded for path, URL and validator to chunks (rows without a usable length
    // are left out). False only for an empty path, URL or validator or no database; true with
    // nothing added when the rows were dropped (the file is missing or empty, or the URL or
    // validator differs).
    bool getFirstBytesDownlaodedChunks(const std::string &filePath, const std::string &url, const std::string &eTag,
                                       std::set<DownloadedChunk> &chunks);
    // True when the path has no download rows afterwards.
    bool deleteFromCacheDownload(const std::string &filePath);

    // ---- uploads
    // One accepted part of an upload: its number (from 1), ETag and, when the row records them, the
    // offset and length of its bytes in the file.
    struct UploadedPart {
        int number = 0;
        std::string eTag;
        bool hasRange = false;
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    // Stores the (protected) initial answer of the upload of filePath to url, with the file's MD5
    // and the current time. The URL is kept only as its digest (a presigned URL's query holds
    // credentials).
    void insertResponse(const std::string &filePath, const std::string &url, const std::string &response,
                        const std::string &md5Sum);
    // The stored answer for filePath, or empty when none, when it is outdated, or when it was
    // stored for another URL (then the path's upload rows are deleted).
    void getResponse(const std::string &filePath, const std::string &url, std::string &response);
    void getMd5Sum(const std::string &filePath, std::string &md5Sum);
    void getUploadedDate(const std::string &filePath, int64_t &time);
    // Adds the path's accepted part numbers to parts.
    void getChunksUploaded(const std::string &filePath, std::set<int32_t> &parts);
    // Records the accepted part (replacing an earlier row of the same number) with its byte range.
    void insertUploadedChunkEtag(const std::string &filePath, const int32_t &partNumber, const std::string &eTag,
                                 uint64_t offset, uint64_t length);
    // Appends every accepted part of the path, with its byte range where the row has one.
    void getUploadedParts(const std::string &filePath, std::vector<UploadedPart> &parts);
    // Appends one ChunkETag per accepted part of the path.
    void getUploadedChunksEtags(const std::string &filePath, std::vector<ChunkETag> &parts);
    void deleteFromCacheUpload(const std::string &filePath);

private:
    void createTables();
    void dropDatabaseTables();
    // Adds the columns this build relies on (chunk length, download and upload URL) to a file that
    // lacks them.
    void addMissingColumns();
    // Drops upload rows whose URL is not stored as a digest (written by older builds).
    void dropUploadsWithPlainUrls();
    // The stored form of an upload URL: "sha1:" and its digest; empty when it cannot be made.
    static std::string urlKey(const std::string &url);
    std::string getVersion();
    void closeDatabase();
    int64_t now();
    // Precondition of the row operations: logs the constraint line and answers false.
    bool usable(const char *function, const std::string &filePath) const;
    // 1 when the path has download rows, 0 when it has none, -1 when the read failed; _lock held.
    int downloadRows(const std::string &filePath);

    std::string _dbPath;
    const int32_t _retentionDays = 5;
    OrviClock *_clock;
    sqlite3 *_db = nullptr;  // set only while the engine is being created; null: no database
    Mutex _lock;
    // --- guarded by _lock
    int64_t _lastClearedTime = 0;
    // Statements prepared once and kept until the database closes.
    sqlite3_stmt *_hasDownloadRows = nullptr;
    sqlite3_stmt *_deleteDownloadRows = nullptr;
    sqlite3_stmt *_insertDownloadRow = nullptr;
};
