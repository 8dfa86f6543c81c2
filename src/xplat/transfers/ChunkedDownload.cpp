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

// Runs one download as a state machine: createWork hands out an initial HEAD or GET, the response
// headers supply the ETag and length, transferInitFinished cuts the rest into ranges, and
// chunkFinished ends the transfer when the last one is done. Meanwhile request threads pass body
// blocks to writeOutputData and close each range with flushOutputData. A range becomes a row in
// the resume database in a fixed order: written, covered without gaps, synced to the device, then
// stored. The constructor and destructor decide whether rows from an earlier run are used, kept or
// deleted.
const char *const ChunkedDownload::kTemporarySuffix = "._ovtmp";

namespace {

// The size test must come first: for a text shorter than the suffix the subtraction would wrap
// around and compare would throw. "a.bin._ovtmp" matches, while "ovtmp" fails on size alone.
bool endsWith(const std::string &text, const char *suffix) {
    const size_t length = std::strlen(suffix);  // our own constant
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The real path of the file's folder (symbolic links resolved) and its name; the path made
// absolute when the folder cannot be resolved.
std::string rowKeyOf(const std::string &path) {
    namespace fs = std::filesystem;
    try {
        const fs::path given = fs::u8path(path);
        std::error_code error;
        fs::path folder = given.parent_path();
        if (folder.empty()) folder = fs::current_path(error);
        fs::path real = fs::canonical(folder, error);
        if (error) real = fs::absolute(folder, error).lexically_normal();
        if (error) return path;
        return (real / given.filename()).u8string();
    } catch (const std::exception &) {
        return path;
    }
}

const uint64_t kLargestLength = static_cast<uint64_t>(INT64_MAX);

bool isWeakETag(const std::string &eTag) { return eTag.size() >= 2 && (eTag[0] == 'W' || eTag[0] == 'w') && eTag[1] == '/'; }

}  // namespace

ChunkedDownload::ChunkedDownload(OrviEngine *engine, SharedConnection *connection, const std::string &url,
                                 int chunkingMode, int priority, const ClientCallbackHandlerPtr &handler)
    : ChunkedTransfer(engine, connection, url, chunkingMode, priority, handler),
      _fileDownload(false),
      _resumablePath(false),
      _chunkingMode(chunkingMode) {}

ChunkedDownload::ChunkedDownload(OrviEngine *engine, SharedConnection *connection, const std::string &url,
                                 const std::string &filePath, int chunkingMode, int priority,
                                 const ClientCallbackHandlerPtr &handler)
    : ChunkedTransfer(engine, connection, url, chunkingMode, priority, handler),
      _fileDownload(true),
      _resumablePath(endsWith(filePath, kTemporarySuffix)),
      _rowKey(rowKeyOf(filePath)),
      _chunkingMode(chunkingMode) {
    if (SqliteResumeCache *cache = getResumeCache()) cache->clearOutdatedCacheTimer();
    setFilePath(filePath);
    _useHeadRequest.store(false);
    // The rows are looked at once the output is locked (the initial request's preparation).
}

ChunkedDownload::~ChunkedDownload() {
    if (!_fileDownload) return;
    // A download that never reached its final step (the engine's shutdown) ends like a cancel.
    settleOutput(false);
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

// The answer can change during a transfer, because isChunkingEnabled depends on the length learnt
// so far and on a mode that transferInitFinished may switch to never. Call it again at each
// decision instead of keeping an old result. A true result also guarantees that getResumeCache()
// was not null.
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
    // Only a download that can resume records (and syncs) its chunks.
    OrviEngine *engine = getEngine();
    const orvi_config *config = engine ? engine->getConfig() : nullptr;
    return _resumablePath && !_sequentialOutput.load() && config && config->tryResumableTransfer != 0 &&
           getResumeCache() != nullptr;
}

bool ChunkedDownload::canResume() { return _resumablePath && !_sequentialOutput.load() && isResumabilityAllowed(); }

int ChunkedDownload::getChunkType() {
    return isChunkingEnabled() ? ORVI_CHUNK_TYPE_CHUNK : ORVI_CHUNK_TYPE_WHOLE_BODY;
}

bool ChunkedDownload::isCancellable() {
    const ChunkedTransferState state = getState();
    return state != failed && state != finished;
}

// Starting at 206 makes the status of a range download begin as partial content; a later lower
// status, such as 200, still replaces it in setIntermediateStatus.
void ChunkedDownload::setByteRange(const OrviRange &range) {
    setRange(range);
    ScopedLock lock(_transferLock);
    _resultHttpStatus = 206;
}

// Keeps the lowest non-zero status seen. The sequence 206, 200, 206 gives 200, and a status of 0,
// meaning no answer, changes nothing.
void ChunkedDownload::setIntermediateStatus(int httpStatus) {
    ORVI_ASSERT_HELD(_transferLock);
    if (_resultHttpStatus == 0)
        _resultHttpStatus = httpStatus;
    else if (httpStatus != 0 && httpStatus < _resultHttpStatus)
        _resultHttpStatus = httpStatus;
}

// Chunking is internal, so a host that asked for the whole resource sees 200 even though the
// pieces arrived as 206. When hasRange() is true, 206 is reported as it is.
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
    if (!_output.isOpen()) {
        if (_outputSettled) {
            setError(createOrviError(ORVI_OPERATION_ERROR, "The output of " + path + " was already released"));
            return false;
        }
        std::string message;
        const orvi_error code = _output.open(path, message);
        if (code != ORVI_SUCCESS) {
            // Nothing of the path (file or rows) is touched by a download that could not lock it.
            setError(createOrviError(code, message));
            return false;
        }
        _ownsOutput = true;
        if (_output.kind() != PlatformOutputFile::Kind::regular) {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::prepareOutputFile",
                     "Output %s is not a regular file: written as it comes, in one request", path.c_str());
            _sequentialOutput.store(true);
            _chunkingMode.store(ORVI_CHUNKING_NEVER);
            return true;
        }
        lookForPartial();
    }
    if (_sequentialOutput.load()) return true;
    // Only a download that resumes into its partial file keeps what is there; any other starts
    // from an empty file, so a shorter body leaves no stale tail behind.
    if ((_useHeadRequest.load() || _rowsTrusted) && canResume()) return true;
    return startOver();
}

void ChunkedDownload::lookForPartial() {
    if (!_resumablePath) return;
    const std::string &path = _rowKey;
    SqliteResumeCache *cache = getResumeCache();
    if (isResumabilityAllowed()) {
        // isResumabilityAllowed implies a database.
        _partiallyDownloaded = cache->isFilePartiallyDownloaded(path);
        if (_partiallyDownloaded) {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::lookForPartial", "File is partially downloaded for filepath: %s",
                     path.c_str());
            _useHeadRequest.store(true);
        } else {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::lookForPartial", "File is not downloaded prior for filepath: %s",
                     path.c_str());
        }
    } else {
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::lookForPartial", "File download need not be resumed for filepath: %s",
                 path.c_str());
    }
}

bool ChunkedDownload::startOver() {
    const std::string path = getFilePath();
    SqliteResumeCache *cache = getResumeCache();
    // The rows go before the bytes they describe; rows that stay keep their file as it is.
    if (_resumablePath && cache && !cache->deleteFromCacheDownload(_rowKey)) {
        setError(createOrviError(ORVI_RESUME_FAILED,
                                 "The resume rows of " + path + " could not be removed; the file is left as it is"));
        return false;
    }
    _chunksDownloaded.clear();
    _partiallyDownloaded = false;
    _rowsTrusted = false;
    _useHeadRequest.store(false);
    // A run that starts over counts from zero.
    const uint64_t credited = _creditedBytes.exchange(0);
    if (credited != 0 && getCallbackHandler()) getCallbackHandler()->uncountBytesAlreadyDone(credited);
    {
        ScopedLock lock(_bufferLock);
        _writtenRanges.clear();
        _flushedBytes.clear();
    }
    if (_output.setSize(0)) return true;
    setError(createOrviError(ORVI_WRITE_STREAM_FAILURE, "Unable to empty file: " + path));
    return false;
}

void ChunkedDownload::resetOutputFile() { startOver(); }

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
    _initIsHead.store(false);
    if (_useHeadRequest.load() && !_headRefused.load()) {
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::createWorkForInit",
                 "Create head request to get file details for filepath: %s", getFilePath().c_str());
        _initIsHead.store(true);
        work = createHeadRequest();
    } else if (first.offset == 0 && first.length == 0) {
        work = createWorkForWholeBody();
    } else {
        // The initial range is asked for even when the partial holds it: its answer carries the
        // validators (a retry after a refused HEAD has the partial's chunks loaded already).
        work = createRangeRequest(first);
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
    if (isChunkInFile(range.offset, range.length) && canResume()) return nullptr;
    return createRangeRequest(range);
}

Work *ChunkedDownload::createRangeRequest(const OrviNumberedRange &range) {
    return createRangeHttpRequest(
        this, ORVI_HTTP_VERB_GET, getUrl(),
        _fileDownload ? RequestOperation::downloadRangeToFile : RequestOperation::downloadRangeToMemory, getFilePath(),
        range, false, getCallbackHandler());
}

// Takes ranges until one needs a request, then picks the state from what is left. With A already
// in the file and B and C pending, the first call skips A, returns B and stays in
// transferring_chunks; the next returns C and moves to draining_chunks.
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
        // Every remaining range was already in the file and no request is running, so no
        // chunkFinished call will follow to end the transfer; it has to complete here.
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
    const bool wasHead = _initIsHead.exchange(false);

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
    auto startAgain = [&]() -> ChunkedTransferState {
        // A fresh download: a GET into an emptied file.
        _partiallyDownloaded = false;
        _rowsTrusted = false;
        _useHeadRequest.store(false);
        _resultHttpStatus = 0;
        return init_pending;
    };

    if (wasHead) {
        if (_headRefused.load()) {
            // The validators come from the first range GET instead.
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::transferInitFinished",
                     "HEAD refused for filepath: %s; resuming through a range request", path.c_str());
            _resultHttpStatus = 0;
            return init_pending;
        }
        // A partial that cannot resume (the length is unknown or too small for chunks) starts over.
        if (_resultHttpStatus != 200 || !resumable || !canResume()) return startAgain();
    } else if (_resultHttpStatus == 200) {
        // The whole resource came in this answer (a server that ignores Range): it is complete.
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::transferInitFinished", "Whole body received for %s", getUrl().c_str());
        return completeDownload();
    } else if (_resultHttpStatus == 206 && !isContentLengthKnown()) {
        if (hasRange()) {
            setError(createOrviError(ORVI_INVALID_BYTE_RANGE, "The server did not give the length of " + getUrl()));
            return finishTransfer();
        }
        // Chunks need the length: the resource is fetched again as one body.
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::transferInitFinished",
                 "Unknown total length for %s: downloading it as one body", getUrl().c_str());
        _chunkingMode.store(ORVI_CHUNKING_NEVER);
        return startAgain();
    }

    if (_resultHttpStatus == 206 || (_resultHttpStatus == 200 && resumable)) {
        if (canResume() && !_useHeadRequest.load()) {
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
        if (canResume()) {
            // A resumed run's progress starts from what the partial file already holds.
            if (_useHeadRequest.load()) countResumedBytes(false);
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
        } else if (wasHead) {
            createChunkRanges(false);
            return transferring_chunks;
        } else {
            createChunkRanges(true);
        }
        return nextAfterCutting();
    }
    return completeDownload();
}

void ChunkedDownload::countResumedBytes(bool firstChunkFetched) {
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
        // A first chunk that this run fetches again counts as it arrives.
        if (firstChunkFetched && chunk.first == _firstChunk.offset) continue;
        bytes += chunk.second;
    }
    if (bytes == 0 || !getCallbackHandler()) return;
    _creditedBytes.fetch_add(bytes);
    getCallbackHandler()->countBytesAlreadyDone(bytes);
}

ChunkedTransfer::ChunkedTransferState ChunkedDownload::chunkFinished(Work *work) {
    ORVI_ASSERT_HELD(_transferLock);
    Request *request = dynamic_cast<Request *>(work);
    if (request && canResume()) storeChunkIfWritten(request->getRange());
    if (getActiveWorkCount() <= 1 && !hasPendingRangesUnlocked()) {
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::chunkFinished", "all chunks downloaded for filepath: %s",
                 getFilePath().c_str());
        return completeDownload();
    }
    return getState();
}

// Passing null skips the recording step, leaving just the check for the end of the transfer.
ChunkedTransfer::ChunkedTransferState ChunkedDownload::firstChunkFinished() { return chunkFinished(nullptr); }

ChunkedTransfer::ChunkedTransferState ChunkedDownload::lastChunkFinished() { return chunkFinished(nullptr); }

ChunkedTransfer::ChunkedTransferState ChunkedDownload::finishTransfer() {
    ORVI_ASSERT_HELD(_transferLock);
    // The last work is back: the output is settled before the host hears of the end.
    if (getActiveWorkCount() <= 1) settleOutput(false);
    return ChunkedTransfer::finishTransfer();
}

bool ChunkedDownload::requeueFailedWork(Work *work) {
    ORVI_ASSERT_HELD(_transferLock);
    // The refused HEAD is no failure: its step turns to a range GET.
    if (_initIsHead.load() && _headRefused.load()) return false;
    return ChunkedTransfer::requeueFailedWork(work);
}

bool ChunkedDownload::onChunkFailed(unsigned chunkNumber, const OrviErrorPtr &error, const OrviHTTPErrorPtr &httpError) {
    if (_initIsHead.load() && getState() == transferring_init && httpError &&
        (httpError->status == 405 || httpError->status == 501)) {
        _headRefused.store(true);
        return true;
    }
    return ChunkedTransfer::onChunkFailed(chunkNumber, error, httpError);
}

void ChunkedDownload::settleOutput(bool completed) {
    if (!_fileDownload || _outputSettled || !_ownsOutput) return;
    _outputSettled = true;
    const std::string path = getFilePath();
    const bool cancelled = isCancelled();
    const bool dueToError = wasCancelledDueToError();
    const bool resumable = canResume();
    bool keepFile = true;
    bool dropRows = completed;
    if (!completed && !_sequentialOutput.load()) {
        // A failure that says nothing about the resource keeps a resumable partial and its rows;
        // proof of change (or a download that cannot resume) drops them.
        const bool hostCancel = cancelled && !dueToError;
        keepFile = resumable && (hostCancel || !_dropOnFailure.load());
        dropRows = !keepFile;
    }
    bool rowsGone = true;
    SqliteResumeCache *cache = getResumeCache();
    if (dropRows && _resumablePath && cache) {
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::settleOutput", "Delete the sqliteResumeTransfer cache for file : %s",
                 path.c_str());
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::settleOutput", "wasCancelled : %d", cancelled ? 1 : 0);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::settleOutput", "wasCancelledDueToError : %d", dueToError ? 1 : 0);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::settleOutput", "isResumabilityAllowed : %d", resumable ? 1 : 0);
        rowsGone = cache->deleteFromCacheDownload(_rowKey);
    }
    if (completed) {
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::settleOutput", "File %s completely downloaded", path.c_str());
    } else if (!keepFile) {
        // Only the regular file this download opened goes, and only once no row describes it;
        // it is removed while still locked.
        if (rowsGone)
            ORVIUtils::deleteOutputFile(path);
        else
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::settleOutput",
                     "File %s kept: its resume rows could not be removed", path.c_str());
    }
    _output.close();
}

// ---- headers and data (request threads) ----

void ChunkedDownload::processResponseHeader(Work *request, const HeaderPair &header) {
    const int status = request ? request->getHttpStatus() : 0;
    if (status < 200 || status > 299) return;
    if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerETag)) {
        setETag(header.second);
        return;
    }
    if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerLastModified)) {
        setLastModified(header.second);
        return;
    }
    if (isContentLengthKnown()) return;
    uint64_t value = 0;
    bool found = false;
    if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentRange)) {
        const size_t slash = header.second.find('/');
        const std::string total = slash == std::string::npos ? std::string() : header.second.substr(slash + 1);
        if (!total.empty() && total != "*") {
            found = OrviHttpUtils::parseDecimal(total, value);
            if (!found)
                ORVI_LOG(ORVI_LOG_ERROR, "ChunkedDownload::processResponseHeader",
                         "Failed to convert content length value in content-range header: %s, %s", "not a number",
                         total.c_str());
        }
        if (!found)
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::processResponseHeader",
                     "Download %s failed to process content-range header: %s", getUrl().c_str(), header.second.c_str());
    } else if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentLength)) {
        found = OrviHttpUtils::parseDecimal(header.second, value);
    }
    if (!found) return;
    if (value > kLargestLength) {
        setError(createOrviError(ORVI_TOO_MUCH_DATA, "The length " + std::to_string(value) + " of " + getUrl() +
                                                         " cannot be stored"));
        return;
    }
    setContentLength(value);
}

ChunkedDownload::Answer ChunkedDownload::readAnswer(const HeaderList &headers, int status) {
    Answer answer;
    bool encoded = false;
    std::string contentLength;
    for (const HeaderPair &header : headers) {
        if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerETag)) {
            answer.eTag = header.second;
        } else if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerLastModified)) {
            answer.lastModified = header.second;
        } else if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentEncoding)) {
            encoded = !boost::algorithm::iequals(header.second, "identity");
        } else if (boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentLength)) {
            contentLength = header.second;
        } else if (status == 206 && boost::algorithm::iequals(header.first, OrviHttpUtils::headerContentRange)) {
            const size_t slash = header.second.find('/');
            if (slash != std::string::npos)
                answer.totalKnown = OrviHttpUtils::parseDecimal(header.second.substr(slash + 1), answer.total);
        }
    }
    // The length of a whole answer (or a HEAD's) is the resource's, unless it is encoded.
    if (status != 206 && !encoded && !contentLength.empty())
        answer.totalKnown = OrviHttpUtils::parseDecimal(contentLength, answer.total);
    return answer;
}

std::string ChunkedDownload::validatorOf(const Answer &answer) {
    // A weak ETag allows other bytes under the same tag: it validates nothing.
    if (!answer.totalKnown || isWeakETag(answer.eTag)) return std::string();
    if (!answer.eTag.empty()) return "ETag " + answer.eTag + " length " + std::to_string(answer.total);
    if (!answer.lastModified.empty())
        return "Last-Modified " + answer.lastModified + " length " + std::to_string(answer.total);
    return std::string();
}

void ChunkedDownload::processResponseHeaders(Work *request, const HeaderList &headers, bool failed) {
    const int status = request ? request->getHttpStatus() : 0;
    bool creditRows = false;
    // The resource is gone: nothing kept of it can be of use.
    if (status == 404 || status == 410) _dropOnFailure.store(true);
    if (!failed && status >= 200 && status <= 299) {
        const Answer answer = readAnswer(headers, status);
        bool first = false;
        std::string changed;
        {
            ScopedLock lock(_validatorLock);
            if (!_haveReference) {
                _haveReference = true;
                _reference = answer;
                _rowValidator = validatorOf(answer);
                first = true;
            } else if (answer.eTag != _reference.eTag) {
                changed = "ETag " + _reference.eTag + " became " + answer.eTag;
            } else if (_reference.eTag.empty() && answer.lastModified != _reference.lastModified) {
                changed = "Last-Modified " + _reference.lastModified + " became " + answer.lastModified;
            } else if (answer.totalKnown && _reference.totalKnown && answer.total != _reference.total) {
                changed = "length " + std::to_string(_reference.total) + " became " + std::to_string(answer.total);
            } else if (answer.totalKnown && !_reference.totalKnown) {
                _reference.total = answer.total;
                _reference.totalKnown = true;
                if (_rowValidator.empty()) _rowValidator = validatorOf(_reference);
            }
        }
        if (!changed.empty()) {
            _dropOnFailure.store(true);
            setError(createOrviError(ORVI_FILE_CHANGED, "File changed: " + getUrl() + " (" + changed + ")"));
        } else if (first && _useHeadRequest.load()) {
            const bool fromHead = _initIsHead.load();
            // A range GET in place of the HEAD counts the rest of the partial before its body arrives.
            creditRows = loadRows(answer, fromHead) && !fromHead && status == 206;
        }
    }
    Transfer::processResponseHeaders(request, headers, failed);
    if (creditRows) {
        // The length is known now: the rows are measured against this run's chunks.
        ScopedLock lock(_transferLock);
        if (!hasError() && isContentLengthKnown()) countResumedBytes(true);
    }
}

bool ChunkedDownload::loadRows(const Answer &answer, bool fromHead) {
    ScopedLock lock(_transferLock);
    if (_downloadedChunksLoaded || !_useHeadRequest.load() || !canResume()) return false;
    _downloadedChunksLoaded = true;
    SqliteResumeCache *cache = getResumeCache();
    const std::string path = getFilePath();
    const std::string validator = validatorOf(answer);
    std::set<std::pair<uint64_t, uint64_t>> chunks;
    uint64_t size = 0;
    bool trusted = !validator.empty() && cache->getFirstBytesDownlaodedChunks(_rowKey, getUrl(), validator, chunks) &&
                   !chunks.empty() && _output.size(size);
    // A row is trusted only where the partial holds its bytes.
    for (const auto &chunk : chunks)
        if (chunk.first > size || chunk.second > size - chunk.first) trusted = false;
    ORVI_LOG(ORVI_LOG_WARN, "ChunkedDownload::loadRows", "%ld chunks that are already downloaded for filepath %s, etag %s",
             static_cast<long>(trusted ? chunks.size() : 0), path.c_str(), answer.eTag.c_str());
    if (trusted) {
        _chunksDownloaded.swap(chunks);
        // After a range GET in place of the HEAD, its chunk is recorded like a fresh first chunk, and
        // a retry of that GET keeps the partial.
        if (!fromHead) {
            _useHeadRequest.store(false);
            _rowsTrusted = true;
        }
        return true;
    }
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedDownload::loadRows", "File modified for filepath: %s", path.c_str());
    startOver();
    return false;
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
        if (_sequentialOutput.load()) {
            // A device or pipe takes the blocks in order, without seeking.
            bool written = false;
            try {
                written = stream && stream->WriteBlock(data, size);
            } catch (const std::exception &) {
            }
            if (!written)
                reportFileError("Unable to write to file", stream ? stream->error : PlatformFileError::badFileHandle,
                                getFilePath());
            return;
        }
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
        // Blocks merge as they arrive, so for a range at 1000 of length 500, [1000, 1300) and
        // [1300, 1500) together cover it. If the second block is missing, the range counts as not
        // written.
        written = range.length != 0 && !hasError() && _writtenRanges.covers(range.offset, range.length);
        // Removed whether or not it was complete, so that the set does not grow with ranges that
        // are already finished.
        _writtenRanges.remove(range.offset, range.length);
    }
    // Only what reached the device counts when the range is recorded for resuming, so that a row
    // never describes bytes that a crash of the machine could still lose.
    if (written && !syncFile(stream)) written = false;
    ScopedLock lock(_bufferLock);
    // Leaves the result for storeChunkIfWritten, which reads it when the machine handles the
    // finished work. The value is all or nothing: the full length, or 0 if a byte or the sync was
    // missing.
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
        // Taken after the range's bytes were written, so any sync that starts later includes them.
        ticket = ++_syncTickets;
    }
    ScopedLock sync(_syncLock);
    // Example: ranges 1 and 2 take tickets before range 1 starts its sync, which sets
    // _syncedTickets to 2. Range 2 then gets the lock, sees 2 >= 2 and returns without a sync of
    // its own.
    if (_syncedTickets >= ticket) return true;
    uint64_t covered = 0;
    {
        ScopedLock lock(_bufferLock);
        // Must be read before Flush. A ticket taken while the flush is running may belong to bytes
        // it did not include, and reading afterwards would wrongly count them as synced.
        covered = _syncTickets;
    }
    // A failed flush leaves _syncedTickets unchanged, so threads waiting on the lock try a sync of
    // their own instead of relying on this one.
    if (!stream->Flush()) return false;
    _syncedTickets = covered;
    return true;
}

ChunkedTransfer::ChunkedTransferState ChunkedDownload::completeDownload() {
    if (!hasError() && !isCancelled()) {
        // A partial longer than the resource keeps no stale tail.
        uint64_t size = 0;
        const uint64_t length = getRange().length;
        if (_fileDownload && _output.isOpen() && !_sequentialOutput.load() && isContentLengthKnown() &&
            _output.size(size) && size > length && !_output.setSize(length))
            setError(createOrviError(ORVI_WRITE_STREAM_FAILURE, "Unable to cut file: " + getFilePath()));
        if (!hasError()) {
            _completed = true;
            settleOutput(true);
        }
    }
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
    std::string validator;
    {
        ScopedLock lock(_validatorLock);
        validator = _rowValidator;
    }
    if (validator.empty()) return false;
    cache->storeDownloadedChunkDetails(_rowKey, getUrl(), validator, range.offset, range.length);
    return true;
}

void ChunkedDownload::discardRangeData(const OrviNumberedRange &range) {
    // What a failed attempt wrote does not count for the range's next attempt.
    ScopedLock lock(_bufferLock);
    _flushedBytes.erase(range.offset);
    // Without this, 600 bytes from a failed attempt at a 1000-byte range plus the last 400 of the
    // next would pass as one complete chunk, although neither attempt delivered it whole.
    _writtenRanges.remove(range.offset, range.length);
}

uint64_t ChunkedDownload::getWrittenRangeBytes() {
    ScopedLock lock(_bufferLock);
    return _writtenRanges.bytes();
}
