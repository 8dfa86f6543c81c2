// Uploads: the hooks of the chunked machine for a single request, an initiated multi-part upload
// and a resumed one.
#include "ChunkedUpload.h"

#include "DataSource.h"
#include "ORVIUtils.h"
#include "OrviEngine.h"
#include "OrviLog.h"
#include "Request.h"
#include "SqliteResumeCache.h"

#include <algorithm>
#include <vector>

namespace {

// Hashes the source file of a resumable upload on the worker that runs it, where no scheduler lock
// is held, so that other transfers keep getting work while a large file is read.
class FileDigestWork : public Work {
public:
    FileDigestWork(const std::string &path, const ClientCallbackHandlerPtr &handler) : _path(path), _handler(handler) {}
    // The digest comes from the data source itself. When no source can be created it stays empty,
    // and the work still counts as complete, so the transfer moves on instead of waiting for it.
    void execute() override {
        DataSourcePtr source = createFileSource(_path, _handler);
        _md5 = source ? source->getMD5Checksum() : std::string();
        _complete = true;
    }
    // Nothing in execute() looks for a cancel, so a digest that has started reads the file to its
    // end.
    void cancel() override {}
    bool isComplete() override { return _complete; }
    WorkProviderPtr getWorkProvider() override { return _provider; }
    void setWorkProvider(const WorkProviderPtr &provider) override { _provider = provider; }
    // No request stands behind this work. A zero also cannot push aside a status already
    // collected, because setIntermediateStatus() lets a lower value win only when it is not 0.
    int getHttpStatus() override { return 0; }
    int getErrorCode() override { return 0; }
    bool isTimedOut() override { return false; }
    const std::string &md5() const { return _md5; }

private:
    const std::string _path;
    const ClientCallbackHandlerPtr _handler;
    std::string _md5;
    bool _complete = false;
    WorkProviderPtr _provider;
};

}  // namespace

namespace {

bool is2xx(int status) { return status >= 200 && status <= 299; }

// Whether a stored part is the part of this run with its number: same offset, same length.
bool isPartOfThisRun(const SqliteResumeCache::UploadedPart &part, uint64_t start, uint64_t total, uint64_t chunkSize) {
    // Part numbers start at 1. A zero chunk size is turned away here because the next steps divide
    // by it.
    if (!part.hasRange || part.number < 1 || chunkSize == 0) return false;
    const uint64_t index = static_cast<uint64_t>(part.number) - 1;
    // Bounding the index first keeps the product below from overflowing: with index <= total /
    // chunkSize, index * chunkSize is at most total.
    if (index > total / chunkSize) return false;
    const uint64_t offset = index * chunkSize;
    // Catches the one index too many that the bound above lets through when the total is an exact
    // multiple. With total 16 and chunks of 8, part 3 has index 2, which passes 2 > 2, but its
    // offset 16 is past the end.
    if (offset >= total) return false;
    // The last part may be short, so its expected length is what remains. With total 20 and chunks
    // of 8, part 3 must lie at start + 16 and be 4 long; a stored length of 8 does not match.
    return part.offset == start + offset && part.length == std::min(chunkSize, total - offset);
}

}  // namespace

ChunkedUpload::ChunkedUpload(OrviEngine *engine, SharedConnection *connection, int verb, const std::string &url,
                             const std::string &filePath, int chunkingMode, int priority,
                             const ClientCallbackHandlerPtr &handler)
    : ChunkedTransfer(engine, connection, url, chunkingMode, priority, handler), _verb(verb) {
    setFilePath(filePath);
    if (handler) handler->setProgressFromRequestBodyOnly();  // the server's answers are not the payload
    if (SqliteResumeCache *cache = getResumeCache()) cache->clearOutdatedCacheTimer();
}

// Settles the fate of the resume rows once the outcome is known. A completed upload was not
// cancelled, so its rows go. One ended by an error loses them through either of the first two
// conditions. Without a resume cache there is nothing to tidy.
ChunkedUpload::~ChunkedUpload() {
    if (getResumeCache() == nullptr) return;
    // The rows outlive only a host's cancel of a resumable upload whose finalisation was not built.
    const bool cancelled = isCancelled();
    const bool dueToError = wasCancelledDueToError();
    // Worked out again from the configuration instead of read from _resumable, which is set in
    // createInitialWork(); an upload may be destroyed before it gets that far.
    const bool resumable = isResumabilityAllowed();
    if (!cancelled || dueToError || !resumable || _isFinalizationRequestConstructed) {
        const std::string path = getFilePath();
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::~ChunkedUpload", "Delete the sqliteResumeTransfer cache for file : %s",
                 path.c_str());
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::~ChunkedUpload", "wasCancelled : %d", cancelled ? 1 : 0);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::~ChunkedUpload", "wasCancelledDueToError : %d", dueToError ? 1 : 0);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::~ChunkedUpload", "isResumabilityAllowed : %d", resumable ? 1 : 0);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::~ChunkedUpload", "_isFinalizationRequestConstructed : %d",
                 _isFinalizationRequestConstructed ? 1 : 0);
        deleteResumeRows();
    }
}

// The key is the file path alone, without the URL that the lookup of a stored answer also takes.
// Does nothing when there is no resume cache.
void ChunkedUpload::deleteResumeRows() {
    if (SqliteResumeCache *cache = getResumeCache()) cache->deleteFromCacheUpload(getFilePath());
}

// ---- chunking ----

uint64_t ChunkedUpload::getEffectiveChunkSize() {
    // The configured size is only a proposal: once there is an adapter, it decides from the body
    // length and that proposal. Without a configuration the proposal is 0, which
    // passesChunkingTest() treats as no chunking.
    const orvi_config *config = getEngine() ? getEngine()->getConfig() : nullptr;
    const uint64_t configured = config ? config->chunkSize : 0;
    MimeSourceFactory *adapter = getMimeSourceFactory();
    return adapter ? adapter->getChunkSize(getRange().length, configured) : configured;
}

// Whether the host's mode and the sizes call for chunks, before the adapter has its say in
// isChunkingEnabled(). Resumability is built on this test and not on the adapter's verdict.
bool ChunkedUpload::passesChunkingTest() {
    const orvi_config *config = getEngine() ? getEngine()->getConfig() : nullptr;
    const int mode = getChunkingMode();
    const bool wanted =
        mode == ORVI_CHUNKING_ALWAYS || (mode == ORVI_CHUNKING_DEFAULT && config && config->chunkedUploadsByDefault);
    if (!wanted) return false;
    const uint64_t chunkSize = getEffectiveChunkSize();
    // A body of exactly one chunk size still passes: size 10 with chunks of 10 gives true, size 9
    // gives false.
    return chunkSize != 0 && chunkSize <= getRange().length;
}

// The adapter gets the test's result as input and has the last word, so it can turn the answer
// either way.
bool ChunkedUpload::isChunkingEnabled() {
    const bool chunked = passesChunkingTest();
    MimeSourceFactory *adapter = getMimeSourceFactory();
    return adapter ? adapter->isChunkingEnabled(chunked) : chunked;
}

// The size the ranges are cut with. Whenever chunking is off this is the whole length, so cutting
// gives one range that covers the body. getInitResponseFromCache() checks stored parts against the
// same value.
uint64_t ChunkedUpload::getChunkSize() {
    const uint64_t total = getRange().length;
    const orvi_config *config = getEngine() ? getEngine()->getConfig() : nullptr;
    const int mode = getChunkingMode();
    // Chunking not asked for: the whole body is one chunk, whatever the adapter would cut.
    if (mode == ORVI_CHUNKING_NEVER ||
        (mode == ORVI_CHUNKING_DEFAULT && (config == nullptr || config->chunkedUploadsByDefault == 0)))
        return total;
    return isChunkingEnabled() ? getEffectiveChunkSize() : total;
}

// Needs three things at once: a body that passes the chunking test, the configuration switch and a
// resume cache. It is asked again for later chunks and in the destructor, so a change of the
// configuration in between would show.
bool ChunkedUpload::isResumabilityAllowed() {
    const orvi_config *config = getEngine() ? getEngine()->getConfig() : nullptr;
    const unsigned tryResumable = config ? config->tryResumableTransfer : 0;
    const bool chunked = passesChunkingTest();
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedUpload::isResumabilityAllowed", "tryResumableTransfer : %d",
             static_cast<int>(tryResumable));
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedUpload::isResumabilityAllowed", "chunkingEnabled : %d", chunked ? 1 : 0);
    return chunked && tryResumable != 0 && getResumeCache() != nullptr;
}

// ---- work creation ----

Work *ChunkedUpload::createWork() {
    // The loop runs a second time only when a stored answer has led straight to
    // transferring_chunks. The other branches return, with or without a work.
    for (;;) {
        const ChunkedTransferState state = getState();
        switch (state) {
            case init_pending: {
                ClientCallbackHandlerPtr handler = getCallbackHandler();
                // Back from the file's digest, the server type is the one the host already gave.
                const int serverType = _fileMd5Ready ? getServerType()
                                       : handler ? handler->invokeSetServerTypeCallback() : ORVI_SERVER_TYPE_DEFAULT;
                setServerType(serverType);
                // Must run on every pass through init_pending, also after the digest or a resume:
                // it sets the size and time that isFileModified() later compares with. On failure
                // the error is already stored, so setting the state is enough.
                if (!readSourceFileInfo()) {
                    setState(failed, __LINE__);
                    return nullptr;
                }
                initMimeSourceFactory(serverType);
                Work *work = nullptr;
                // The state is still init_pending while the initial work is being built; it
                // changes only after the call has chosen the step that follows.
                const ChunkedTransferState next = createInitialWork(work);
                setState(next, __LINE__);
                // A stored answer replaced the initial request: the first part goes out now.
                if (work == nullptr && next == transferring_chunks) continue;
                return work;
            }
            case first_chunk_pending: {
                Work *work = createWorkForNextChunk();
                setState(transferring_first_chunk, __LINE__);
                return work;
            }
            case transferring_chunks: {
                Work *work = createWorkForNextChunk();
                MimeSourceFactory *adapter = getMimeSourceFactory();
                // One range is held back when the adapter wants the last chunk alone. With 3
                // ranges pending, the first call leaves 2 and the state stays; the second leaves
                // 1, which is not more than keptBack, so draining starts and last_chunk_pending
                // sends the remaining range. Without holding back, draining starts at 0.
                const unsigned keptBack = adapter && adapter->sendsLastChunkAlone() ? 1 : 0;
                if (getPendingRangeCount() <= keptBack) setState(draining_chunks, __LINE__);
                return work;
            }
            case last_chunk_pending: {
                Work *work = createWorkForNextChunk();
                setState(transferring_last_chunk, __LINE__);
                return work;
            }
            case finalise_pending: {
                // The last moment to notice that the source changed while its parts were being
                // sent. Finalising after that could join parts of two different versions of the
                // file.
                if (isFileModified()) {
                    setState(failed, __LINE__);
                    return nullptr;
                }
                Work *work = createWorkForFinalise();
                setState(transferring_finalise, __LINE__);
                return work;
            }
            case single_request_pending: {
                Work *work = nullptr;
                setState(createWorkForSingleRequest(work), __LINE__);
                return work;
            }
            default: {
                // Reached when a work is asked for in a state that has none to create, such as one
                // whose work is already in flight. The helper stores the error and picks the next
                // state through its argument.
                ChunkedTransferState next = failed;
                Work *work = createWorkForBadState(next);
                setState(next, __LINE__);
                return work;
            }
        }
    }
}

// Reads size and modification time, or stores an error and returns false. Callers rely on the
// error being set and only report the failure onwards; the generic message covers a helper that
// gave no error object.
bool ChunkedUpload::statSourceFile(const std::string &path, uint64_t &size, int64_t &modified) {
    OrviErrorPtr error;
    if (ORVIUtils::getFileModificationTime(path, size, modified, error)) return true;
    setError(error ? error : createOrviError(ORVI_INVALID_INPUT_FILE, "Could not get mod time for: " + path));
    return false;
}

bool ChunkedUpload::readSourceFileInfo() {
    const std::string path = getFilePath();
    // A body from memory has no file to look at. Its length comes from the host later, in
    // createInitialWork() or createWorkForSingleRequest().
    if (path.empty()) return true;
    uint64_t size = 0;
    int64_t modified = 0;
    if (!statSourceFile(path, size, modified)) return false;
    _fileSize = size;
    _fileModificationTime = modified;
    setContentLength(size);
    return true;
}

// True also means that the file can no longer be read, in which case statSourceFile() has stored
// the error. In either case a true result comes with an error set, so the caller only has to fail
// the transfer.
bool ChunkedUpload::isFileModified() {
    const std::string path = getFilePath();
    if (path.empty()) return false;
    uint64_t size = 0;
    int64_t modified = 0;
    if (!statSourceFile(path, size, modified)) return true;
    // The size must match exactly, while the time goes through a tolerant comparison. One byte
    // more or less therefore counts as a change even if the time is the same.
    if (size == _fileSize && ORVIUtils::datesAreWithinTwoSeconds(modified, _fileModificationTime)) return false;
    setError(createOrviError(ORVI_FILE_CHANGED, "Detected a file modification during upload: " + path));
    return true;
}

// Chooses how the upload starts and returns the state to enter; the work comes back through the
// reference. The work stays null when a stored answer replaces the initial request, because
// processInitResponse() then picks the next step without any request.
ChunkedTransfer::ChunkedTransferState ChunkedUpload::createInitialWork(Work *&work) {
    work = nullptr;
    MimeSourceFactory *adapter = getMimeSourceFactory();
    if (adapter == nullptr) {
        ChunkedTransferState next = failed;
        work = createWorkForBadState(next);
        return next;
    }
    // No initial request means no parts and no resume: the whole body goes out now, and the steps
    // below, including the setting of _resumable, are passed over.
    if (!adapter->needsInitialRequest(isChunkingEnabled())) return createWorkForSingleRequest(work);
    const std::string path = getFilePath();
    adapter->setServiceUrl(getUrl());
    // Fixed here for the later steps: transferInitFinished() and acceptsFinalResponse() read it to
    // decide whether to write to the resume cache.
    _resumable.store(isResumabilityAllowed());
    if (_resumable.load()) {
        // The first pass hands out the digest as the work of transferring_init. Its return leads
        // back to init_pending, and the second pass gets here with _fileMd5Ready set and goes on
        // to the cache. Without the flag the two states would alternate forever.
        if (!_fileMd5Ready) {
            // The digest is a work of its own; its return brings the transfer back here.
            work = new FileDigestWork(path, getCallbackHandler());
            return transferring_init;
        }
        const std::string stored = getInitResponseFromCache();
        if (!stored.empty()) {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::createInitialWork", "Skip initialisation url for file : %s",
                     path.c_str());
            adapter->setContentMd5(_fileMd5);
            // No request ran, so a status is supplied here; processInitResponse() passes it to the
            // adapter just as it does the status of a live answer.
            return processInitResponse(stored, 202);
        }
    }
    if (path.empty() && adapter->initialRequestHasBody()) {
        // The initial request carries (or announces) the memory body, and its parts are sized
        // from the total: the host's request-body length, as for a single request.
        uint64_t length = 0;
        // Without a handler the length stays 0, and that is what gets recorded as the size of the
        // body.
        if (ClientCallbackHandlerPtr handler = getCallbackHandler()) handler->invokeRequestBodyContentLengthCallback(&length);
        _fileSize = length;
        setContentLength(length);
    }
    work = createHttpRequest(this, adapter->getInitialVerb(), adapter->getInitialUrl(getUrl()), uploadInitialise, path,
                             false, getCallbackHandler());
    return transferring_init;
}

// Returns the stored initial answer if this run can continue from it, else an empty string, which
// makes the caller send a new initial request. On success it also fills _uploadedParts and tells
// the adapter about the parts already sent. Rows that cannot be used are deleted, so they do not
// mix with those of the new run.
std::string ChunkedUpload::getInitResponseFromCache() {
    std::string answer;
    SqliteResumeCache *cache = getResumeCache();
    if (cache == nullptr) return answer;
    const std::string path = getFilePath();
    std::string stored;
    cache->getResponse(path, getUrl(), stored);
    // Only protected answers are stored; a text that does not unprotect is never used as it is.
    if (!stored.empty() && !ORVIUtils::unprotectText(stored, answer)) {
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::getInitResponseFromCache",
                 "Stored initialisation answer for file %s cannot be unprotected", path.c_str());
        answer.clear();
    }
    if (answer.empty()) {
        ORVI_LOG(ORVI_LOG_INFO, "ChunkedUpload::getInitResponseFromCache",
                 "Amazon s3 credentials not in sqliteResumeTransfer cache for file : %s", path.c_str());
        cache->deleteFromCacheUpload(path);
        return answer;
    }
    std::string storedMd5;
    cache->getMd5Sum(path, storedMd5);
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedUpload::getInitResponseFromCache", "Md5Sum for file %s from database %s : ",
             path.c_str(), storedMd5.c_str());
    int64_t storedAt = 0;
    cache->getUploadedDate(path, storedAt);
    uint64_t size = 0;
    int64_t modified = 0;
    OrviErrorPtr error;
    // The stored upload fits only if the file can be read, was not modified after the stored date
    // and still has the stored digest. A failure to read it goes into a local error and not into
    // the transfer: here it just means starting over.
    bool fits = ORVIUtils::getFileModificationTime(path, size, modified, error) && modified <= storedAt &&
                storedMd5 == _fileMd5;
    std::vector<SqliteResumeCache::UploadedPart> storedParts;
    if (fits) cache->getUploadedParts(path, storedParts);
    // A part counts as sent only with its ETag, which the adapter needs for the completion, and only
    // when it is the part of this run with its number (the part size may have changed).
    const OrviRange whole = getRange();
    const uint64_t chunkSize = getChunkSize();
    for (const SqliteResumeCache::UploadedPart &part : storedParts) {
        // One part that does not fit discards the whole stored upload, not just that part. If
        // chunks were 5 long and are now 8, stored part 2 has offset 5 and length 5 while this run
        // expects offset 8, so its numbers no longer mean the same bytes.
        if (fits && !isPartOfThisRun(part, whole.offset, whole.length, chunkSize)) {
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::getInitResponseFromCache",
                     "Stored part %d of file %s is no part of this upload; starting over", part.number, path.c_str());
            fits = false;
        }
    }
    if (fits) {
        std::vector<ChunkETag> parts;
        for (const SqliteResumeCache::UploadedPart &part : storedParts) {
            // The set takes each number once, so a second row with the same part number is not
            // passed to the adapter.
            if (_uploadedParts.insert(part.number).second) parts.push_back(ChunkETag{part.number, part.eTag});
        }
        if (MimeSourceFactory *adapter = getMimeSourceFactory()) adapter->addUploadedParts(parts);
        ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::getInitResponseFromCache",
                 "%ld chunks that are already uploaded for filepath %s", static_cast<long>(_uploadedParts.size()),
                 path.c_str());
    } else {
        // The empty answer is the signal to start over, and the rows go with it because they
        // belong to the upload being given up.
        answer.clear();
        cache->deleteFromCacheUpload(path);
    }
    return answer;
}

// Handles the two works that transferring_init can have in flight. The digest only leaves its
// result and returns to init_pending. For a request, the answer is processed first and stored
// afterwards, so that an unusable one is not kept.
ChunkedTransfer::ChunkedTransferState ChunkedUpload::transferInitFinished(Work *work) {
    if (FileDigestWork *digest = dynamic_cast<FileDigestWork *>(work)) {
        _fileMd5 = digest->md5();
        _fileMd5Ready = true;
        return init_pending;
    }
    std::string answer;
    Request *request = dynamic_cast<Request *>(work);
    if (request != nullptr) request->getResponseData(answer);
    const int status = work ? work->getHttpStatus() : 0;
    const ChunkedTransferState next = processInitResponse(answer, status);
    // A usable initial answer may carry credentials: it is stored only in protected form, and not
    // at all when it cannot be protected (a later upload then starts afresh).
    SqliteResumeCache *cache = getResumeCache();
    // An answer that ended the transfer is left out: processInitResponse() has just deleted the
    // rows on that path, and storing it would bring them back. A stored answer being reused does
    // not pass here, so it is not written again.
    if (next != finished && !hasError() && !answer.empty() && cache != nullptr && _resumable.load()) {
        std::string protectedAnswer;
        if (ORVIUtils::protectText(answer, protectedAnswer))
            cache->insertResponse(getFilePath(), getUrl(), protectedAnswer, _fileMd5);
        else
            ORVI_LOG(ORVI_LOG_WARN, "ChunkedUpload::transferInitFinished",
                     "Initialisation answer for file %s not stored: data protection failed", getFilePath().c_str());
    }
    return next;
}

// Common to a live answer and one from the cache. It leads to the end of the transfer, to the
// parts or to a single request, depending on what the adapter reads from the answer.
ChunkedTransfer::ChunkedTransferState ChunkedUpload::processInitResponse(const std::string &answer, int httpStatus) {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    bool complete = false;
    const bool ok = adapter != nullptr && adapter->processInitialResponse(httpStatus, answer, complete);
    if (!ok) {
        // The answer itself may hold credentials: the message names the problem only.
        std::string message = "Failed to process upload initialisation response";
        const std::string problem = adapter ? adapter->getInitialResponseProblem() : std::string();
        message += problem.empty() ? " (status " + std::to_string(httpStatus) + ")" : ": " + problem;
        setError(createOrviError(ORVI_OPERATION_ERROR, message));
        // A rejected answer takes the same way out as a complete one. The error has to be stored
        // before completeTransfer(), which otherwise would report success.
        complete = true;
    }
    if (complete) {
        deleteResumeRows();
        return completeTransfer();
    }
    if (isChunkingEnabled()) {
        // False because no chunk has been sent yet. The first chunk is cut like the others, even
        // when it goes alone, and createWorkForNextChunk() takes it from the same ranges.
        createChunkRanges(false);
        return adapter->sendsFirstChunkAlone() ? first_chunk_pending : transferring_chunks;
    }
    return single_request_pending;
}

// Takes the next range that still has to be sent and builds its request. Null means that no range
// was left, or that the remaining ones were all uploaded by an earlier run.
Work *ChunkedUpload::createWorkForNextChunk() {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    if (adapter == nullptr) return nullptr;
    const bool skipUploaded = !_uploadedParts.empty() && isResumabilityAllowed();
    OrviNumberedRange range;
    for (;;) {
        if (!popNextRange(range)) return nullptr;
        // Range numbers start at 0, stored part numbers at 1. With parts 1 and 2 stored, ranges 0
        // and 1 are dropped here for good, and range 2, which is part 3, is the first to go out.
        if (!skipUploaded || _uploadedParts.count(static_cast<int32_t>(range.number) + 1) == 0) break;
    }
    const std::string path = getFilePath();
    // Whether this is the last chunk is asked after the range was taken, so the flag is true when
    // nothing else is waiting.
    const std::string url = adapter->getChunkUrl(getUrl(), static_cast<int>(range.number), !hasPendingRanges());
    const RequestOperation operation = path.empty() ? uploadFromMemory : uploadFromFile;
    return createRangeHttpRequest(this, _verb, url, operation, path, range, true, getCallbackHandler());
}

Work *ChunkedUpload::createWorkForFinalise() {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    if (adapter == nullptr) return nullptr;
    const std::string path = getFilePath();
    Work *work = createHttpRequest(this, adapter->getFinaliseVerb(), adapter->getFinaliseUrl(getUrl()), uploadFinalise,
                                   path, !adapter->readsFinaliseAnswer(), getCallbackHandler());
    ORVI_LOG(ORVI_LOG_INFO, "ChunkedUpload::createWorkForFinalise", "Finalization request constructed for file : %s",
             path.c_str());
    // From here on the destructor deletes the resume rows even after a cancel by the host, since
    // the server may already have put the parts together.
    _isFinalizationRequestConstructed = true;
    return work;
}

// Used both from init_pending, when no initial request is needed, and from single_request_pending,
// after one. It sets the work and returns the state for the caller to enter.
ChunkedTransfer::ChunkedTransferState ChunkedUpload::createWorkForSingleRequest(Work *&work) {
    work = nullptr;
    MimeSourceFactory *adapter = getMimeSourceFactory();
    if (adapter == nullptr) {
        ChunkedTransferState next = failed;
        work = createWorkForBadState(next);
        return next;
    }
    const std::string path = getFilePath();
    // -1 stands in for a chunk number, as the request carries the whole body, which is also its
    // last piece.
    const std::string url = adapter->getChunkUrl(getUrl(), -1, true);
    if (path.empty()) {
        uint64_t length = 0;
        if (ClientCallbackHandlerPtr handler = getCallbackHandler()) handler->invokeRequestBodyContentLengthCallback(&length);
        _fileSize = length;
        setContentLength(length);
    }
    const RequestOperation operation = path.empty() ? uploadFromMemory : uploadFromFile;
    work = createHttpRequest(this, _verb, url, operation, path, false, getCallbackHandler());
    return transferring_single_request;
}

// ---- finish hooks ----

ChunkedTransfer::ChunkedTransferState ChunkedUpload::firstChunkFinished() {
    // One range is reserved for the step of the last chunk. With 3 chunks, 2 remain after the
    // first, so one goes out as a normal chunk and one waits; with 2 chunks, the single remaining
    // one is already the last.
    return getPendingRangeCount() > 1 ? transferring_chunks : last_chunk_pending;
}

ChunkedTransfer::ChunkedTransferState ChunkedUpload::chunkFinished(Work *) {
    // Only the last chunk of the draining step moves the upload on.
    if (getState() != draining_chunks || getActiveWorkCount() >= 2) return getState();
    MimeSourceFactory *adapter = getMimeSourceFactory();
    // Has to come before the check for pending ranges: the range held back is still pending at
    // this point, and the other order would leave the upload in draining_chunks.
    if (adapter && adapter->sendsLastChunkAlone()) return last_chunk_pending;
    // A range that is still pending here must be sent before the upload can be finalised or
    // completed. The variant without the lock is enough because the caller holds _transferLock.
    if (hasPendingRangesUnlocked()) return getState();
    if (adapter && adapter->needsFinaliseRequest()) return finalise_pending;
    return completeTransfer();
}

ChunkedTransfer::ChunkedTransferState ChunkedUpload::lastChunkFinished() {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    if (adapter && adapter->needsFinaliseRequest()) return finalise_pending;
    return completeTransfer();
}

void ChunkedUpload::finaliseFinished(Work *work) {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    Request *request = dynamic_cast<Request *>(work);
    // An earlier error or a cancel already decides how the transfer ends, so the answer must not
    // replace it with an error of its own.
    if (adapter == nullptr || request == nullptr || hasError() || isCancelled()) return;
    std::string answer;
    request->getResponseData(answer);
    std::string reason;
    // The adapter judges the body as well as the status, so a finalisation can fail although its
    // status looks good. The error stored here turns the end of the transfer into a failure.
    if (!adapter->processFinaliseResponse(work->getHttpStatus(), answer, reason)) {
        deleteResumeRows();
        setError(createOrviError(ORVI_OPERATION_ERROR, reason));
    }
}

void ChunkedUpload::setIntermediateStatus(int httpStatus) {
    const ChunkedTransferState state = getState();
    switch (state) {
        case transferring_init:
        case first_chunk_pending:
        case transferring_first_chunk:
        case transferring_chunks:
        case draining_chunks:
        case last_chunk_pending:
        case transferring_last_chunk:
        case finalise_pending:
        case single_request_pending:
        case transferring_single_request:
            // Keeps the lowest status other than 0 seen before the finalisation. After 500 and
            // then 201 the result is 201, and a following 204 leaves it at 201.
            if (_resultHttpStatus == 0 || (httpStatus != 0 && httpStatus < _resultHttpStatus))
                _resultHttpStatus = httpStatus;
            break;
        case transferring_finalise:
            // The finalisation has the final word unless an error status is already held: 200
            // followed by 500 gives 500, while 403 followed by 200 stays 403.
            if (_resultHttpStatus < 400) _resultHttpStatus = httpStatus;
            break;
        case init_pending:
        case failed:
        case finished:
            break;
        default:
            ORVI_LOG(ORVI_LOG_ERROR, "ChunkedUpload::setIntermediateStatus",
                     "ChunkedUpload::setIntermediateStatus: Unexpected state %d", static_cast<int>(state));
            break;
    }
}

int ChunkedUpload::getResultHttpStatus() { return _resultHttpStatus; }

// ---- request callbacks ----

int ChunkedUpload::getChunkType() {
    const ChunkedTransferState state = getState();
    switch (state) {
        case transferring_init:
            return ORVI_CHUNK_TYPE_INITIALISATION;
        // The pending states answer like those in flight because createWork() builds a chunk's
        // request before it moves the state on.
        case first_chunk_pending:
        case transferring_first_chunk:
        case transferring_chunks:
        case draining_chunks:
        case last_chunk_pending:
        case transferring_last_chunk:
            return ORVI_CHUNK_TYPE_CHUNK;
        case transferring_finalise:
            return ORVI_CHUNK_TYPE_FINALISATION;
        case transferring_single_request:
            return ORVI_CHUNK_TYPE_WHOLE_BODY;
        default:
            ORVI_LOG(ORVI_LOG_ERROR, "ChunkedUpload::getChunkType",
                     "Unexpected upload state for chunked header selector: %d", static_cast<int>(state));
            return ORVI_CHUNK_TYPE_WHOLE_BODY;
    }
}

int ChunkedUpload::filterHttpStatus(int status) {
    // Judged on the status as received, before the base class or the adapter maps it. A 403 drops
    // the resume rows at once, without waiting for the destructor; 400 and 599 lie outside the
    // range and leave them.
    if (status >= 401 && status <= 598 && getResumeCache() != nullptr) {
        const std::string text = std::to_string(status);
        const std::string path = getFilePath();
        ORVI_LOG(ORVI_LOG_ERROR, "ChunkedUpload::filterHttpStatus", "HttpRequest not success %s for file %s",
                 text.c_str(), path.c_str());
        deleteResumeRows();
    }
    const int counted = Transfer::filterHttpStatus(status);
    MimeSourceFactory *adapter = getMimeSourceFactory();
    // Only the answer to the initial step is mapped by the adapter; parts and finalisation keep
    // the status that the base class counted.
    if (getState() == transferring_init && adapter != nullptr) return adapter->filterHttpStatus(counted);
    return counted;
}

bool ChunkedUpload::isIntermediateResponse(bool failed) {
    // Here failed is the parameter, which hides the state of the same name. A failed request is
    // not treated as a step on the way to a later answer.
    if (failed) return false;
    MimeSourceFactory *adapter = getMimeSourceFactory();
    return adapter != nullptr && adapter->needsFinaliseRequest() && getState() != transferring_finalise;
}

orvi_chunk_type ChunkedUpload::requestKind(const OrviNumberedRange &range) {
    // A request with a byte range is a part; the others are told apart by the step in flight.
    if (range.length != 0) return ORVI_CHUNK_TYPE_CHUNK;
    switch (getState()) {
        case transferring_init:
            return ORVI_CHUNK_TYPE_INITIALISATION;
        case transferring_finalise:
            return ORVI_CHUNK_TYPE_FINALISATION;
        default:
            return ORVI_CHUNK_TYPE_WHOLE_BODY;
    }
}

void ChunkedUpload::processResponseHeader(Work *request, const HeaderPair &header) {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    if (adapter == nullptr) return;
    Request *r = dynamic_cast<Request *>(request);
    // A work that is not a Request gets a default range.
    const OrviNumberedRange range = r ? r->getRange() : OrviNumberedRange();
    const int status = request ? request->getHttpStatus() : 0;
    // The adapter gets the chunk number counted from 0 here, whereas getPartETag() and the resume
    // cache take the part number counted from 1. Mixing them up would attach an ETag to the
    // neighbouring part.
    adapter->processChunkResponseHeader(requestKind(range), static_cast<int>(range.number), status, header);
}

// Decides whether an answer really completes its request; on false, reason holds the text for the
// error. The initial request and the finalisation need a 2xx status, a part needs its ETag as
// well.
bool ChunkedUpload::acceptsFinalResponse(Request *request, int httpStatus, std::string &reason) {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    if (adapter == nullptr || request == nullptr) return true;
    const OrviNumberedRange range = request->getRange();
    const orvi_chunk_type type = requestKind(range);
    // A single request ends with its own status, which the host sees in the status line.
    if (type == ORVI_CHUNK_TYPE_WHOLE_BODY) return true;
    const int partNumber = static_cast<int>(range.number) + 1;
    const std::string what = type == ORVI_CHUNK_TYPE_CHUNK ? "Part " + std::to_string(partNumber) + " of the upload"
                             : type == ORVI_CHUNK_TYPE_INITIALISATION ? std::string("The upload's initial request")
                                                                      : std::string("The upload's finalisation");
    if (!is2xx(httpStatus)) {
        reason = what + " was answered with status " + std::to_string(httpStatus);
        if (httpStatus >= 300 && httpStatus <= 399) reason += " (a redirect that is not followed)";
        reason += "; only a 2xx answer completes it";
        return false;
    }
    if (type != ORVI_CHUNK_TYPE_CHUNK) return true;
    std::string eTag;
    if (!adapter->getPartETag(partNumber, eTag)) {
        reason = what + " was answered without a usable ETag";
        return false;
    }
    // Recorded as soon as the part is accepted, so a later run can skip it. Offset and length are
    // stored along with the ETag because isPartOfThisRun() compares them before the part is
    // trusted again.
    if (_resumable.load() && !eTag.empty()) {
        if (SqliteResumeCache *cache = getResumeCache())
            cache->insertUploadedChunkEtag(getFilePath(), partNumber, eTag, range.offset, range.length);
    }
    return true;
}

// Whether a cancel can still change the outcome. As long as another step follows it can; in a
// final step it can only until the answers have arrived.
bool ChunkedUpload::isCancellable() {
    MimeSourceFactory *adapter = getMimeSourceFactory();
    switch (getState()) {
        case transferring_init:
            return (adapter && adapter->isSingleRequest()) || getRespondedWorkCount() == 0;
        case draining_chunks:
            // With a last chunk or a finalisation still to come, answered parts do not complete
            // the upload. Otherwise these are the final requests, and one without an answer is
            // needed for a cancel to count.
            return (adapter && (adapter->sendsLastChunkAlone() || adapter->needsFinaliseRequest())) ||
                   !allActiveWorksResponded();
        case transferring_last_chunk:
            return (adapter && adapter->needsFinaliseRequest()) || getRespondedWorkCount() == 0;
        case transferring_finalise:
        case transferring_single_request:
            return getRespondedWorkCount() == 0;
        case failed:
        case finished:
            return false;
        default:
            return true;
    }
}
