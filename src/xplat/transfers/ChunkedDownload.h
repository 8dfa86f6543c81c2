// Every download of the host: to a file (orviDownload), to memory (orviDownloadToMemory) and of one
// byte range to memory (orviDownloadRangeToMemory). Sends an initial request (a GET of the first
// chunk or of the whole resource, a HEAD when a partial file resumes), learns length and
// validators, cuts the rest into chunks fetched by concurrent range GETs, writes each block to the
// file as it arrives, records in the resume database the chunks whose bytes all reached the device,
// and removes the file of a failed download.
// Built by the download factories; the machine runs on worker threads (ChunkedTransfer);
// writeOutputData, flushOutputData and processResponseHeader run on the threads that drive the
// requests (WinHTTP callback threads and workers).
//
// Locks: _transferLock (machine, resume state) -> _bufferLock; _syncLock -> _bufferLock; and (a
// failed write becomes the transfer's error) _fileWriteLock -> flag lock -> active-work lock.
// _bufferLock is a leaf guarding the written ranges and the sync tickets. _fileWriteLock is held by
// the one thread that writes a block to the file; _syncLock by the one thread that forces the file
// onto the device. Neither is taken with _transferLock held.
// processResponseHeader takes _transferLock only while it loads the rows of a resumed file (the
// only request in flight then is the HEAD).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ByteRanges.h"
#include "ChunkedTransfer.h"

class ChunkedDownload : public ChunkedTransfer {
public:
    // The suffix of a partial file that may resume.
    static const char *const kTemporarySuffix;  // "._ovtmp"

    // A download to memory.
    ChunkedDownload(OrviEngine *engine, SharedConnection *connection, const std::string &url, int chunkingMode,
                    int priority, const ClientCallbackHandlerPtr &handler);
    // A download to the file at filePath.
    ChunkedDownload(OrviEngine *engine, SharedConnection *connection, const std::string &url,
                    const std::string &filePath, int chunkingMode, int priority,
                    const ClientCallbackHandlerPtr &handler);
    ~ChunkedDownload() override;

    // Transfer
    bool isChunkingEnabled() override;
    int getChunkType() override;  // chunk while chunking, else whole body
    // Writes the block at once; while chunks may be recorded for resuming, remembers its bytes.
    void writeOutputData(uint64_t offset, const void *data, uint64_t size,
                         const std::shared_ptr<PlatformFileOStream> &stream) override;
    // While chunks may be recorded: notes whether every byte of the finished range was written and,
    // if so, forces the file onto the device, for storeChunkIfWritten.
    void flushOutputData(const OrviRange &range, const std::shared_ptr<PlatformFileOStream> &stream) override;
    bool isCancellable() override;  // false in failed and finished
    // ETag, Last-Modified and (until learnt) the length from Content-Range / Content-Length.
    void processResponseHeader(Work *request, const HeaderPair &header) override;

    // ChunkedTransfer
    ChunkedTransferState finishTransfer() override;
    void setIntermediateStatus(int httpStatus) override;
    Work *createWork() override;
    int getResultHttpStatus() override;
    ChunkedTransferState transferInitFinished(Work *work) override;
    ChunkedTransferState firstChunkFinished() override;
    ChunkedTransferState chunkFinished(Work *work) override;
    ChunkedTransferState lastChunkFinished() override;
    void discardRangeData(const OrviNumberedRange &range) override;

    // The range of a range download; the result status starts at 206.
    virtual void setByteRange(const OrviRange &range);

    bool isResumabilityAllowed();
    // A file download that may record chunks: the bytes written are remembered (called for every block).
    bool recordsWrittenRanges();
    bool isFileDownload() const { return _fileDownload; }
    // For tests: the bytes remembered as written for ranges not yet finished.
    uint64_t getWrittenRangeBytes();

private:
    // Each sets the state that follows and returns its work (or null).
    Work *createWorkForInit();
    Work *createWorkForNextChunk();
    // Null for a chunk already in the file.
    Work *createWorkForRange(const OrviNumberedRange &range);
    // Counts the chunks that the partial file already holds toward the progress (_transferLock held).
    void countResumedBytes();
    Work *createWorkForWholeBody();
    Work *createHeadRequest();
    bool prepareOutputFile();
    // The chunking mode in force (the host's, or never once the length proved unknown).
    int effectiveChunkingMode() const { return _chunkingMode.load(); }
    void resetOutputFile();
    // Records the range in the resume database when all its bytes reached the file.
    bool storeChunkIfWritten(const OrviNumberedRange &range);
    // Forces the file onto the device (one sync serves every range written before it began).
    bool syncFile(const std::shared_ptr<PlatformFileOStream> &stream);
    // completeTransfer, noting a completion that reached the host.
    ChunkedTransferState completeDownload();
    bool isChunkInFile(uint64_t offset, uint64_t length) const {
        return _chunksDownloaded.count(std::make_pair(offset, length)) != 0;
    }

    const bool _fileDownload;
    std::atomic<int> _chunkingMode;

    // Resume state, under _transferLock.
    bool _partiallyDownloaded = false;
    bool _downloadedChunksLoaded = false;
    std::atomic<bool> _completed{false};  // the completion callback was made
    // (first byte, length) of the chunks already in the file; a range of this run is skipped only
    // when both match.
    std::set<std::pair<uint64_t, uint64_t>> _chunksDownloaded;
    OrviNumberedRange _firstChunk;  // the initial step's first chunk
    std::atomic<bool> _useHeadRequest{false};  // read by processResponseHeader without the lock
    int _resultHttpStatus = 0;

    Mutex _bufferLock;
    // Bytes written to the file for ranges not yet finished, while chunks are recorded; under _bufferLock.
    ByteRanges _writtenRanges;
    // Bytes of each finished range (by its offset) that reached the device; under _bufferLock.
    std::map<uint64_t, uint64_t> _flushedBytes;
    uint64_t _syncTickets = 0;   // under _bufferLock: one taken by each range about to be synced
    Mutex _fileWriteLock;        // one writer of the file at a time
    Mutex _syncLock;             // one sync of the file at a time
    uint64_t _syncedTickets = 0; // under _syncLock: every ticket up to this one is on the device
};
