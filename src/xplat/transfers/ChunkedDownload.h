// Every download of the host: to a file (orviDownload), to memory (orviDownloadToMemory) and of one
// byte range to memory (orviDownloadRangeToMemory). Sends an initial request (a GET of the first
// chunk or of the whole resource, a HEAD when a partial file resumes), learns length and
// validators, cuts the rest into chunks fetched by concurrent range GETs, writes each block to the
// file as it arrives, records in the resume database the chunks whose bytes all reached the device,
// and removes the file of a failed download unless it can resume.
// Every answer must agree with the first one's validators and length (else ORVI_FILE_CHANGED).
// The output is held open and locked (PlatformOutputFile) from the initial request to the end; a
// resumable partial ("._ovtmp") is keyed in the database by its absolute path and the URL, with a
// validator (strong ETag, or Last-Modified, and the length). Rows of a path are removed before its
// file is emptied or removed, so rows never outlive the bytes they describe.
// Built by the download factories; the machine runs on worker threads (ChunkedTransfer);
// writeOutputData, flushOutputData and processResponseHeader run on the threads that drive the
// requests (WinHTTP callback threads and workers).
//
// Locks: _transferLock (machine, resume state, output file) -> _bufferLock; _transferLock ->
// _validatorLock; _syncLock -> _bufferLock; and (a failed write becomes the transfer's error)
// _fileWriteLock -> flag lock -> active-work lock. _bufferLock is a leaf guarding the written
// ranges and the sync tickets; _validatorLock a leaf guarding the first answer's validators. _fileWriteLock is held by
// the one thread that writes a block to the file; _syncLock by the one thread that forces the file
// onto the device. Neither is taken with _transferLock held.
// processResponseHeaders takes _validatorLock, then (not nested) _transferLock while it loads the
// rows of a resumed file (the only request in flight then is the initial one).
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
#include "PlatformOutputFile.h"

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
    // Checks a successful answer against the first one (a disagreement is ORVI_FILE_CHANGED),
    // loads the rows of a resumed partial, then each header to processResponseHeader.
    void processResponseHeaders(Work *request, const HeaderList &headers, bool failed) override;
    // A HEAD that the server does not serve (405, 501) is replaced by the first range GET.
    bool onChunkFailed(unsigned chunkNumber, const OrviErrorPtr &error, const OrviHTTPErrorPtr &httpError) override;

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
    bool requeueFailedWork(Work *work) override;

    // The range of a range download; the result status starts at 206.
    virtual void setByteRange(const OrviRange &range);

    bool isResumabilityAllowed();
    // A download whose partial may resume: a "._ovtmp" path, resumability allowed, a regular file.
    bool canResume();
    // The key of the path's rows: the real path of its folder and its name.
    const std::string &getRowKey() const { return _rowKey; }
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
    Work *createRangeRequest(const OrviNumberedRange &range);
    // Counts the chunks that the partial file already holds toward the progress, but for a first
    // chunk that this run fetches again (_transferLock held).
    void countResumedBytes(bool firstChunkFetched);
    Work *createWorkForWholeBody();
    Work *createHeadRequest();
    // Opens and locks the output on first use, then keeps a partial that resumes or starts over.
    bool prepareOutputFile();
    // Whether rows and a non-empty partial exist for a resumable path (the first step of a resume).
    void lookForPartial();
    // Clears the path's rows, then empties the file; false (the error stored) when either fails.
    bool startOver();
    // The chunking mode in force (the host's, or never once the length proved unknown).
    int effectiveChunkingMode() const { return _chunkingMode.load(); }
    void resetOutputFile();
    // What the first answer says about the resource.
    struct Answer {
        std::string eTag, lastModified;
        bool totalKnown = false;
        uint64_t total = 0;
    };
    // The answer's ETag, Last-Modified and total length.
    static Answer readAnswer(const HeaderList &headers, int status);
    // The validator rows are stored under: a strong ETag, or Last-Modified, with the length; empty
    // when the answer has neither (or only a weak ETag), and then nothing is recorded.
    static std::string validatorOf(const Answer &answer);
    // Loads the rows that the first answer's validator and the partial's size support; any doubt
    // starts over.
    // True when the rows were loaded.
    bool loadRows(const Answer &answer, bool fromHead);
    // At the end (once): a completed or kept download keeps its file; otherwise its rows and then
    // its file go (the file stays when its rows could not be removed). Releases the lock.
    void settleOutput(bool completed);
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
    const bool _resumablePath;  // ends with kTemporarySuffix
    std::string _rowKey;
    std::atomic<int> _chunkingMode;

    // Output, under _transferLock.
    PlatformOutputFile _output;
    bool _ownsOutput = false;     // opened and locked by this download
    bool _outputSettled = false;  // settleOutput ran
    std::atomic<bool> _sequentialOutput{false};  // not a regular file: written as it comes, never removed
    std::atomic<bool> _dropOnFailure{false};     // an answer showed the resource changed or gone
    std::atomic<bool> _initIsHead{false};        // the initial request in flight is a HEAD
    std::atomic<bool> _headRefused{false};       // that HEAD was answered 405 or 501

    Mutex _validatorLock;
    bool _haveReference = false;  // the first successful answer's validators, under _validatorLock
    Answer _reference;
    std::string _rowValidator;

    // Resume state, under _transferLock.
    bool _partiallyDownloaded = false;
    bool _downloadedChunksLoaded = false;
    bool _rowsTrusted = false;  // rows taken from a range GET in place of the HEAD: the partial stays
    std::atomic<bool> _completed{false};  // the completion callback was made
    // (first byte, length) of the chunks already in the file; a range of this run is skipped only
    // when both match.
    std::set<std::pair<uint64_t, uint64_t>> _chunksDownloaded;
    OrviNumberedRange _firstChunk;  // the initial step's first chunk
    std::atomic<bool> _useHeadRequest{false};  // read by processResponseHeader without the lock
    std::atomic<uint64_t> _creditedBytes{0};   // bytes of the partial counted toward the progress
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
