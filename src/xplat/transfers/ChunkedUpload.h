// The transfer behind every upload of the host: a file (orviUpload) or a memory body read through the
// host's request-body callback (orviUploadFromMemory). Supplies ChunkedTransfer's hooks; the protocol
// (plain, S3 multipart, sync service) is the adapter's, created before the first request from the
// host's server type. Built by the engine's upload factories and shared like every Transfer.
// The hooks run on worker threads under _transferLock; filterHttpStatus, processResponseHeader and
// isIntermediateResponse on WinHTTP callback threads without it; isCancellable on the host's thread
// under the flag lock. No lock of its own: its fields are written under _transferLock, or (the
// uploaded parts) before the first chunk request exists and only read afterwards.
//
// Flows (states of ChunkedTransfer):
//   single request:  0 -> 11 -> 14                          (adapter needs no initial request)
//   chunked:         0 -> 1 -> (2 -> 3 ->) 4 -> 5 -> (6 -> 7 ->) 8 -> 9 -> 14
//   stored answer:   0 -> 4 ...  (a resumable upload whose initial answer is in the resume database)
//   initial answer:  1 -> 10 -> 11 -> 14                     (answered, but the upload is not chunked)
// A pause resumes in the even state of the step that was in flight or due.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "ChunkedTransfer.h"

class ChunkedUpload : public ChunkedTransfer {
public:
    // filePath empty: a memory upload (the engine passes chunking mode 1 for those).
    ChunkedUpload(OrviEngine *engine, SharedConnection *connection, int verb, const std::string &url,
                  const std::string &filePath, int chunkingMode, int priority, const ClientCallbackHandlerPtr &handler);
    ~ChunkedUpload() override;
    ChunkedUpload(const ChunkedUpload &) = delete;
    ChunkedUpload &operator=(const ChunkedUpload &) = delete;

    // Transfer
    bool isChunkingEnabled() override;
    int getChunkType() override;
    // Counts the response; while the initial request runs the adapter may rewrite the status.
    // A status from 401 to 598 drops the file's rows from the resume database.
    int filterHttpStatus(int status) override;
    bool isCancellable() override;
    // Responses before the finalisation of an adapter that has one are not shown to the host.
    bool isIntermediateResponse(bool failed) override;
    // Every header of every response goes to the adapter (part ETags).
    void processResponseHeader(Work *request, const HeaderPair &header) override;
    // Only a 2xx answer completes the initial request, a part or the finalisation, and a part only
    // with a usable ETag; an accepted part of a resumable upload is stored with its offset and length.
    bool acceptsFinalResponse(Request *request, int httpStatus, std::string &reason) override;

    // ChunkedTransfer
    uint64_t getChunkSize() override;
    // The lowest non-zero status wins; the finalisation's status counts unless an error status is in.
    void setIntermediateStatus(int httpStatus) override;
    Work *createWork() override;
    int getResultHttpStatus() override;
    ChunkedTransferState transferInitFinished(Work *work) override;
    ChunkedTransferState firstChunkFinished() override;
    ChunkedTransferState chunkFinished(Work *work) override;
    ChunkedTransferState lastChunkFinished() override;
    // Fails the upload when the adapter finds a failure in a successful finalisation answer.
    void finaliseFinished(Work *work) override;

    // The chunking test, the resumable-transfer switch and a resume database.
    bool isResumabilityAllowed();
    int getVerb() const { return _verb; }

private:
    // The chunking test without the adapter's final word.
    bool passesChunkingTest();
    // The adapter's part size for the current total, or the configured chunk size without an adapter.
    uint64_t getEffectiveChunkSize();
    // The source file's size and modification time; false (error stored) when they cannot be read.
    bool statSourceFile(const std::string &path, uint64_t &size, int64_t &modified);
    // Size and time of the source file into the fields and the transfer's total; a memory body
    // does nothing. False (error stored) when the file cannot be read.
    bool readSourceFileInfo();
    // Size or time changed since the start (error 31), or unreadable (error 18).
    bool isFileModified();
    // The initial step; work receives the request when one is made.
    ChunkedTransferState createInitialWork(Work *&work);
    // The stored initial answer of a resumable upload, when it still fits the file; else empty
    // (and the file's rows dropped).
    std::string getInitResponseFromCache();
    ChunkedTransferState processInitResponse(const std::string &answer, int httpStatus);
    // The next pending part that is not uploaded yet; null when none is left.
    Work *createWorkForNextChunk();
    Work *createWorkForFinalise();
    ChunkedTransferState createWorkForSingleRequest(Work *&work);
    // Drops the file's upload rows from the resume database, when there is one.
    void deleteResumeRows();
    // The kind of request a response answers: a ranged request is a part, the others by the state.
    orvi_chunk_type requestKind(const OrviNumberedRange &range);

    const int _verb;
    // Written under _transferLock.
    bool _isFinalizationRequestConstructed = false;
    std::string _fileMd5;           // computed only for uploads that may resume
    bool _fileMd5Ready = false;     // the digest work came back with _fileMd5
    std::set<int32_t> _uploadedParts;  // part numbers (chunk number + 1) the resume database lists
    int _resultHttpStatus = 0;
    int64_t _fileModificationTime = 0;
    uint64_t _fileSize = 0;
    // Whether this upload reads and writes resume rows; decided with the initial step, read on any thread.
    std::atomic<bool> _resumable{false};
};
