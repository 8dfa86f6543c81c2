// The engine's resume database as the chunked download sees it: the operations on the rows of
// chunks already written to a partial file, keyed by the file path and the resource's ETag.
// Owned by the engine (which may have none: every caller tests for null first). Called from worker
// threads and WinHTTP callback threads; an implementation serialises its statements itself.
// Only the download's operations are declared so far; the store that implements them comes with
// the database itself.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct ChunkETag;  // MimeSourceFactory.h

class SqliteResumeCache {
public:
    virtual ~SqliteResumeCache() = default;

    // Drops outdated rows when the last clean-up is old enough.
    virtual void clearOutdatedCacheTimer() = 0;
    // Records that the chunk starting at firstByte is in the file (nothing for an empty path or ETag).
    virtual void storeDownloadedChunkDetails(const std::string &filePath, const std::string &eTag,
                                             const uint64_t &firstByte) = 0;
    // Rows exist for the path and the file is there and not empty.
    virtual bool isFilePartiallyDownloaded(const std::string &filePath) = 0;
    // Fills firstBytes with the chunks recorded for path and ETag; true with an empty set when the
    // rows were dropped (the file is missing, empty, or the ETag differs).
    virtual bool getFirstBytesDownlaodedChunks(const std::string &filePath, const std::string &eTag,
                                               std::set<uint64_t> &firstBytes) = 0;
    virtual void deleteFromCacheDownload(const std::string &filePath) = 0;

    // The sync-service adapter's part rows: one (part number, ETag) row per accepted part of the
    // path's upload. A database that keeps no upload rows stores nothing and finds nothing.
    virtual void insertUploadedChunkEtag(const std::string &filePath, const int &chunkNumber, const std::string &eTag) {}
    // Appends one entry per row of the path.
    virtual void getUploadedChunksEtags(const std::string &filePath, std::vector<ChunkETag> &parts) {}
};
