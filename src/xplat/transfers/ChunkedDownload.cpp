// Downloads to files and to memory on the chunked machine.
#include "ChunkedDownload.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/algorithm/string/predicate.hpp>

#include "ORVIUtils.h"
#include "OrviEngine.h"
#include "OrviHttpUtils.h"
#include "OrviLog.h"
#include "PlatformFileOStream.h"
#include "Request.h"
#include "SqliteResumeCache.h"

const char *const ChunkedDownload::kTemporarySuffix = "._ovtmp";

namespace {

bool endsWith(const std::string &text, const char *suffix) {
    const size_t length = std::strlen(suffix);  // our own constant
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

}  // namespace

ChunkedDownload::ChunkedDownload(OrviEngine *engine, SharedConnection *connection, const std::string &url,
                                 int chunkingMode, int priority, const ClientCallbackHandlerPtr &handler)
    : ChunkedTransfer(engine, connection, url, chunkingMode, priority, handler),
      _fileDownload(false),
      _chunkingMode(chunkingMode) {}

ChunkedDownload::ChunkedDownload(OrviEngine *engine, SharedConnection *connection, const std::string &url,
                                 const std::string &filePath, int chunkingMode, int priority,
                                 const ClientCallbackHandlerPtr &handler)
    : ChunkedTransfer(engine, connection, url, chunkingMode, priority, handler),
      _fileDownload(true),
      _chunkingMode(chunkingMode) {
    SqliteResumeCache *cache = getResumeCache();
    if (cache) cache->clearOutdatedCacheTimer();
    setFilePath(filePath);
    _useHeadRequest.store(false);
    if (!endsWith(filePath, kTemporarySuffix)) return;
    if (isResumabilityAllowed()) {
        // isResumabilityAllowed implies a database.
        _partiallyDownloaded = cache->isFilePartiallyDownloaded(filePath);
        if (_partiallyDownloaded) {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::ChunkedDownload", "File is partially downloaded for filepath: %s",
                     filePath.c_str());
            _useHeadRequest.store(true);
        } else {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::ChunkedDownload", "File is not downloaded prior for filepath: %s",
                     filePath.c_str());
            cache->deleteFromCacheDownload(filePath);
        }
    } else {
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::ChunkedDownload", "File download need not be resumed for filepath: %s",
                 filePath.c_str());
        if (cache) cache->deleteFromCacheDownload(filePath);
    }
}

ChunkedDownload::~ChunkedDownload() {
    if (!_fileDownload) return;
    const std::string path = getFilePath();
    const bool cancelled = isCancelled();
    const bool dueToError = wasCancelledDueToError();
    const bool resumable = isResumabilityAllowed();
    // The host (or the engine's shutdown) cancelled a resumable download before it completed.
    if (cancelled && !dueToError && resumable && !_completed) return;
    if (SqliteResumeCache *cache = getResumeCache()) {
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::~ChunkedDownload", "Delete the sqliteResumeTransfer cache for file : %s",
                 path.c_str());
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::~ChunkedDownload", "wasCancelled : %d", cancelled ? 1 : 0);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::~ChunkedDownload", "wasCancelledDueToError : %d", dueToError ? 1 : 0);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::~ChunkedDownload", "isResumabilityAllowed : %d", resumable ? 1 : 0);
        cache->deleteFromCacheDownload(path);
    } else if (!hasError() && !cancelled) {
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::~ChunkedDownload", "Delete the sqliteResumeTransfer cache for file : %s",
                 path.c_str());
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::~ChunkedDownload", "File %s completely downloaded", path.c_str());
    }
}

// ---- decisions ----

bool ChunkedDownload::isChunkingEnabled() {
    const uint64_t length = getRange().length;
    OrviEngine *engine = getEngine();
    const orvi_config *config = engine ? engine->getConfig() : nullptr;
    const uint64_t chunkSize = config ? config->chunkSize : 0;
    if (length != 0 && length < chunkSize) return false;
    const int mode = effectiveChunkingMode();
    if (mode == ORVI_CHUNKING_ALWAYS) return true;
    if (mode == ORVI_CHUNKING_DEFAULT) return config && config->chunkedDownloadsByDefault != 0;
    return false;
}

bool ChunkedDownload::isResumabilityAllowed() {
    OrviEngine *engine = getEngine();
    const orvi_config *config = engine ? engine->getConfig() : nullptr;
    const bool tryResumable = config && config->tryResumableTransfer != 0;
    const bool chunking = isChunkingEnabled();
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::isResumabilityAllowed", "tryResumableTransfer : %d", tryResumable ? 1 : 0);
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::isResumabilityAllowed", "chunkingEnabled : %d", chunking ? 1 : 0);
    // A memory download has no file to resume: through the resume path its first chunk, never
    // recorded as written, would be fetched and handed to the host a second time.
    return _fileDownload && tryResumable && chunking && getResumeCache() != nullptr;
}

bool ChunkedDownload::recordsWrittenRanges() {
    OrviEngine *engine = getEngine();
    const orvi_config *config = engine ? engine->getConfig() : nullptr;
    return _fileDownload && config && config->tryResumableTransfer != 0 && getResumeCache() != nullptr;
}

int ChunkedDownload::getChunkType() {
    return isChunkingEnabled() ? ORVI_CHUNK_TYPE_CHUNK : ORVI_CHUNK_TYPE_WHOLE_BODY;
}

bool ChunkedDownload::isCancellable() {
    const ChunkedTransferState state = getState();
    return state != failed && state != finished;
}

void ChunkedDownload::setByteRange(const OrviRange &range) {
    setRange(range);
    ScopedLock lock(_transferLock);
    _resultHttpStatus = 206;
}

void ChunkedDownload::setIntermediateStatus(int httpStatus) {
    ORVI_ASSERT_HELD(_transferLock);
    if (_resultHttpStatus == 0)
        _resultHttpStatus = httpStatus;
    else if (httpStatus != 0 && httpStatus < _resultHttpStatus)
        _resultHttpStatus = httpStatus;
}

int ChunkedDownload::getResultHttpStatus() {
    ScopedLock lock(_transferLock);
    if (_resultHttpStatus == 206 && !hasRange()) return 200;
    return _resultHttpStatus;
}

// ---- works ----

Work *ChunkedDownload::createWork() {
    switch (getState()) {
        case init_pending:
            return createWorkForInit();
        case transferring_chunks:
            return createWorkForNextChunk();
        default: {
            ChunkedTransferState next = failed;
            Work *work = createWorkForBadState(next);
            setState(next, __LINE__);
            return work;
        }
    }
}

bool ChunkedDownload::prepareOutputFile() {
    if (!_fileDownload) return true;
    const std::string path = getFilePath();
    // Only a download that resumes into its partial file keeps what is there; any other starts
    // from an empty file, so a shorter body leaves no stale tail behind.
    if (_useHeadRequest.load() && isResumabilityAllowed()) {
        // The path is UTF-8 (a narrow fopen would read it in the Windows code page).
        if (std::ifstream(std::filesystem::u8path(path), std::ios::binary).is_open()) return true;
    }
    std::string message;
    const orvi_error code = ORVIUtils::openOutputFile(path, message);
    if (code == ORVI_SUCCESS) return true;
    setError(createOrviError(code, message));
    return false;
}

void ChunkedDownload::resetOutputFile() {
    {
        ScopedLock lock(_bufferLock);
        _writtenRanges.clear();
    }
    std::string message;
    const orvi_error code = ORVIUtils::openOutputFile(getFilePath(), message);
    if (code != ORVI_SUCCESS) setError(createOrviError(code, message));
}

Work *ChunkedDownload::createWorkForInit() {
    ORVI_ASSERT_HELD(_transferLock);
    if (!prepareOutputFile()) {
        setState(failed, __LINE__);
        return nullptr;
    }
    setContentLengthKnown(false);
    OrviNumberedRange first;
    getFirstChunkRange(first);
    _firstChunk = first;
    Work *work;
    if (_useHeadRequest.load()) {
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::createWorkForInit",
                 "Create head request to get file details for filepath: %s", getFilePath().c_str());
        work = createHeadRequest();
    } else if (first.offset == 0 && first.length == 0) {
        work = createWorkForWholeBody();
    } else {
        work = createWorkForRange(first);
    }
    setState(transferring_init, __LINE__);
    return work;
}

Work *ChunkedDownload::createHeadRequest() {
    return createHttpRequest(this, ORVI_HTTP_VERB_HEAD, getUrl(), RequestOperation::downloadToFile, std::string(),
                             false, getCallbackHandler());
}

Work *ChunkedDownload::createWorkForWholeBody() {
    return createHttpRequest(this, ORVI_HTTP_VERB_GET, getUrl(),
                             _fileDownload ? RequestOperation::downloadToFile : RequestOperation::downloadToMemory,
                             getFilePath(), false, getCallbackHandler());
}

Work *ChunkedDownload::createWorkForRange(const OrviNumberedRange &range) {
    if (isChunkInFile(range.offset, range.length) && isResumabilityAllowed()) return nullptr;
    return createRangeHttpRequest(
        this, ORVI_HTTP_VERB_GET, getUrl(),
        _fileDownload ? RequestOperation::downloadRangeToFile : RequestOperation::downloadRangeToMemory, getFilePath(),
        range, false, getCallbackHandler());
}

Work *ChunkedDownload::createWorkForNextChunk() {
    ORVI_ASSERT_HELD(_transferLock);
    Work *work = nullptr;
    OrviNumberedRange range;
    while (!work && popNextRange(range)) work = createWorkForRange(range);
    if (hasPendingRangesUnlocked()) {
        setState(transferring_chunks, __LINE__);
    } else if (work || getActiveWorkCount() != 0) {
        setState(draining_chunks, __LINE__);
    } else {
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::createWorkForNextChunk", "all chunks downloaded for filepath: %s",
                 getFilePath().c_str());
        setState(completeDownload(), __LINE__);
    }
    return work;
}

// ---- steps ----

ChunkedTransfer::ChunkedTransferState ChunkedDownload::transferInitFinished(Work *work) {
    ORVI_ASSERT_HELD(_transferLock);
    const uint64_t length = getRange().length;
    OrviEngine *engine = getEngine();
    const orvi_config *config = engine ? engine->getConfig() : nullptr;
    const uint64_t chunkSize = config ? config->chunkSize : 0;
    const int mode = effectiveChunkingMode();
    SqliteResumeCache *cache = getResumeCache();
    const std::string path = getFilePath();
    const bool chunking = length != 0 && length >= chunkSize &&
                          (mode == ORVI_CHUNKING_ALWAYS ||
                           (mode == ORVI_CHUNKING_DEFAULT && config && config->chunkedDownloadsByDefault != 0));
    const bool resumable = config && config->tryResumableTransfer != 0 && chunking && cache != nullptr;
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished", "resumabilityAllowed : %d", resumable ? 1 : 0);
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished", "chunkingEnabled : %d", chunking ? 1 : 0);

    auto forceSerialWithoutLength = [&]() {
        if (!isContentLengthKnown()) {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::transferInitFinished",
                     "Unknown Content Size. Forcing request to be Serial.");
            _chunkingMode.store(ORVI_CHUNKING_NEVER);
        }
    };
    auto nextAfterCutting = [&]() -> ChunkedTransferState {
        return getPendingRangeCount() != 0 ? transferring_chunks : completeDownload();
    };

    if (_resultHttpStatus == 206 || (_resultHttpStatus == 200 && resumable)) {
        if (isResumabilityAllowed() && !_useHeadRequest.load()) {
            ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished",
                     "Store the chunk details in cache if not in _chunksDownloadedFirstByte for file %s", path.c_str());
            Request *request = dynamic_cast<Request *>(work);
            if (_resultHttpStatus == 206 && request != nullptr) {
                const OrviNumberedRange first = request->getRange();
                if (!isChunkInFile(first.offset, first.length) && storeChunkIfWritten(first))
                    _chunksDownloaded.insert(std::make_pair(first.offset, first.length));
            }
        }
        forceSerialWithoutLength();
        if (isResumabilityAllowed()) {
            // A resumed run's progress starts from what the partial file already holds.
            if (_useHeadRequest.load()) countResumedBytes();
            if (isChunkInFile(_firstChunk.offset, _firstChunk.length)) {
                ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished",
                         "First chunk already successfully downloaded for filepath: %s", path.c_str());
                createChunkRanges(true);
            } else {
                ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished",
                         "First chunk not downloaded for filepath: %s", path.c_str());
                createChunkRanges(false);
                return transferring_chunks;
            }
        } else {
            createChunkRanges(true);
        }
        return nextAfterCutting();
    }
    if (_resultHttpStatus == 200) {
        if (chunking && !cache) {
            ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished",
                     "Resuming and resuming pointer is null for filepath: %s", path.c_str());
            forceSerialWithoutLength();
            createChunkRanges(true);
            return nextAfterCutting();
        }
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished", "size changed for filepath: %s", path.c_str());
        if (!chunking && _partiallyDownloaded) {
            // Starts again as a fresh download: a GET into an emptied file.
            _partiallyDownloaded = false;
            _useHeadRequest.store(false);
            return init_pending;
        }
        return completeDownload();
    }
    return completeDownload();
}

void ChunkedDownload::countResumedBytes() {
    ORVI_ASSERT_HELD(_transferLock);
    const OrviRange whole = getRange();
    const uint64_t chunkSize = getChunkSize();
    if (chunkSize == 0) return;
    uint64_t bytes = 0;
    for (const auto &chunk : _chunksDownloaded) {
        // Only a row that is one of this run's chunks is skipped; any other is fetched again.
        if (chunk.first < whole.offset || chunk.first - whole.offset >= whole.length) continue;
        const uint64_t within = chunk.first - whole.offset;
        if (within % chunkSize != 0 || chunk.second != std::min(chunkSize, whole.length - within)) continue;
        bytes += chunk.second;
    }
    if (bytes != 0 && getCallbackHandler()) getCallbackHandler()->countBytesAlreadyDone(bytes);
}

ChunkedTransfer::ChunkedTransferState ChunkedDownload::chunkFinished(Work *work) {
    ORVI_ASSERT_HELD(_transferLock);
    Request *request = dynamic_cast<Request *>(work);
    if (request && isResumabilityAllowed()) storeChunkIfWritten(request->getRange());
    if (getActiveWorkCount() <= 1 && !hasPendingRangesUnlocked()) {
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::chunkFinished", "all chunks downloaded for filepath: %s",
                 getFilePath().c_str());
        return completeDownload();
    }
    return getState();
}

ChunkedTransfer::ChunkedTransferState ChunkedDownload::firstChunkFinished() { return chunkFinished(nullptr); }

ChunkedTransfer::ChunkedTransferState ChunkedDownload::lastChunkFinished() { return chunkFinished(nullptr); }

ChunkedTransfer::ChunkedTransferState ChunkedDownload::finishTransfer() {
    ORVI_ASSERT_HELD(_transferLock);
    if (getActiveWorkCount() <= 1 && _fileDownload) {
        const bool keepForResume = isCancelled() && !wasCancelledDueToError() && isResumabilityAllowed();
        if (!keepForResume) ORVIUtils::deleteOutputFile(getFilePath());
    }
    return ChunkedTransfer::finishTransfer();
}

// ---- headers and data (request threads) ----

void ChunkedDownload::processResponseHeader(Work *request, const HeaderPair &header) {
    const int status = request ? request->getHttpStatus() : 0;
    if (status < 200 || status > 299) return;
    if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerETag)) {
        setETag(header.second);
        if (!_useHeadRequest.load()) return;
        ScopedLock lock(_transferLock);
        if (_downloadedChunksLoaded || !_useHeadRequest.load() || !isResumabilityAllowed()) return;
        SqliteResumeCache *cache = getResumeCache();
        const std::string path = getFilePath();
        if (!cache->getFirstBytesDownlaodedChunks(path, header.second, _chunksDownloaded)) return;
        _downloadedChunksLoaded = true;
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::processResponseHeader",
                 "%ld chunks that are already downloaded for filepath %s, etag %s",
                 static_cast<long>(_chunksDownloaded.size()), path.c_str(), header.second.c_str());
        if (_chunksDownloaded.empty()) {
            ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::processResponseHeader", "File modified for filepath: %s",
                     path.c_str());
            resetOutputFile();
            _useHeadRequest.store(false);
        }
        return;
    }
    if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerLastModified)) {
        setLastModified(header.second);
        return;
    }
    if (isContentLengthKnown()) return;
    if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentRange)) {
        const size_t slash = header.second.find('/');
        const std::string total = slash == std::string::npos ? std::string() : header.second.substr(slash + 1);
        if (!total.empty() && total != "*") {
            uint64_t value = 0;
            if (OrviHttpUtils::parseDecimal(total, value))
                setContentLength(value);
            else
                ORVI_LOG(ORVI_LOG_ERROR, "ChunkedDownload::processResponseHeader",
                         "Failed to convert content length value in content-range header: %s, %s", "not a number",
                         total.c_str());
        }
        if (!isContentLengthKnown())
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::processResponseHeader",
                     "Download %s failed to process content-range header: %s", getUrl().c_str(), header.second.c_str());
    } else if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentLength)) {
        uint64_t value = 0;
        if (OrviHttpUtils::parseDecimal(header.second, value)) setContentLength(value);
    }
}

void ChunkedDownload::writeOutputData(uint64_t offset, const void *data, uint64_t size,
                                      const std::shared_ptr<PlatformFileOStream> &stream) {
    if (hasError()) return;
    // Blocks go to the file as they arrive, so no chunk is held in memory. While chunks are recorded
    // for resuming, the bytes that reached the file are remembered, so that a chunk is only recorded
    // when every one of its bytes was written (a partial chunk in the file is simply fetched again).
    // Writers of one file queue here rather than spin on the file's lock in the kernel.
    {
        ScopedLock writer(_fileWriteLock);
        Transfer::writeOutputData(offset, data, size, stream);
    }
    if (size == 0 || data == nullptr || hasError() || !recordsWrittenRanges()) return;
    ScopedLock lock(_bufferLock);
    _writtenRanges.add(offset, size);
}

void ChunkedDownload::flushOutputData(const OrviRange &range, const std::shared_ptr<PlatformFileOStream> &stream) {
    if (!recordsWrittenRanges()) return;
    bool written = false;
    {
        ScopedLock lock(_bufferLock);
        written = range.length != 0 && !hasError() && _writtenRanges.covers(range.offset, range.length);
        _writtenRanges.remove(range.offset, range.length);
    }
    // Only what reached the device counts when the range is recorded for resuming, so that a row
    // never describes bytes that a crash of the machine could still lose.
    if (written && !syncFile(stream)) written = false;
    ScopedLock lock(_bufferLock);
    _flushedBytes[range.offset] = written ? range.length : 0;
}

bool ChunkedDownload::syncFile(const std::shared_ptr<PlatformFileOStream> &stream) {
    if (!stream) return false;
    // A sync forces every byte written to the file before it started, whichever stream wrote it:
    // a range whose bytes were written before a sync that began later and succeeded is on the
    // device already, so ranges finishing together share one sync.
    uint64_t ticket = 0;
    {
        ScopedLock lock(_bufferLock);
        ticket = ++_syncTickets;
    }
    ScopedLock sync(_syncLock);
    if (_syncedTickets >= ticket) return true;
    uint64_t covered = 0;
    {
        ScopedLock lock(_bufferLock);
        covered = _syncTickets;
    }
    if (!stream->Flush()) return false;
    _syncedTickets = covered;
    return true;
}

ChunkedTransfer::ChunkedTransferState ChunkedDownload::completeDownload() {
    // A shutdown that cancels the transfer after this point must not keep its rows.
    if (!hasError() && !isCancelled()) _completed = true;
    return completeTransfer();
}

bool ChunkedDownload::storeChunkIfWritten(const OrviNumberedRange &range) {
    uint64_t flushed = 0;
    {
        ScopedLock lock(_bufferLock);
        auto it = _flushedBytes.find(range.offset);
        if (it != _flushedBytes.end()) {
            flushed = it->second;
            _flushedBytes.erase(it);
        }
    }
    SqliteResumeCache *cache = getResumeCache();
    if (cache == nullptr) return false;
    if (range.length == 0 || flushed != range.length) {
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::storeChunkIfWritten",
                 "Chunk at %" PRIu64 " not recorded for filepath %s: %" PRIu64 " of %" PRIu64 " bytes in the file",
                 range.offset, getFilePath().c_str(), flushed, range.length);
        return false;
    }
    cache->storeDownloadedChunkDetails(getFilePath(), getETag(), range.offset, range.length);
    return true;
}

void ChunkedDownload::discardRangeData(const OrviNumberedRange &range) {
    // What a failed attempt wrote does not count for the range's next attempt.
    ScopedLock lock(_bufferLock);
    _flushedBytes.erase(range.offset);
    _writtenRanges.remove(range.offset, range.length);
}

uint64_t ChunkedDownload::getWrittenRangeBytes() {
    ScopedLock lock(_bufferLock);
    return _writtenRanges.bytes();
}
