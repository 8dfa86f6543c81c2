// The engine's transfer operations: argument checks in their fixed order, submission to the
// scheduler, and cancel, pause and resume under the engine lock.
#include "OrviEngineImpl.h"
#include "TransferFactories.h"
#include "WorkScheduler.h"

namespace {

// Turns the host's transfer calls into work for the scheduler. A start operation validates its
// arguments, has a factory build the transfer and submits it; the scheduler's token becomes the
// transfer id, with 0 meaning refusal. Validation stops at the first failure and reports that one,
// before any transfer is created. Cancel, pause and resume instead take the engine lock, look the
// id up and pass the transfer found to the scheduler. They all need a live scheduler, so they
// belong between construction and shutdown.
bool isEmpty(const char *text) { return text == nullptr || text[0] == '\0'; }

// Shared by both kinds of download. The URL is checked before the mode and the mode before the
// callbacks, so an empty URL with mode 3 reports ORVI_NO_URL.
bool validateUrlAndChunkingMode(OrviEngineImpl *engine, const char *url, int chunkingMode, orvi_error *error) {
    if (isEmpty(url)) {
        *error = ORVI_NO_URL;
        return false;
    }
    if (chunkingMode > 2) {
        *error = ORVI_INVALID_PARAMETERS;
        return false;
    }
    // checkRequiredCallbacks is virtual, so a subclass can change which callbacks are needed. It
    // also sets *error to ORVI_SUCCESS when nothing is missing.
    return engine->checkRequiredCallbacks(error);
}

bool validateVerbAndUrl(OrviEngineImpl *engine, int verb, const char *url, orvi_error *error) {
    // The verb comes before the URL: GET with an empty URL reports ORVI_INVALID_HTTP_VERB.
    if (verb != ORVI_HTTP_VERB_PUT && verb != ORVI_HTTP_VERB_POST && verb != ORVI_HTTP_VERB_PATCH) {
        *error = ORVI_INVALID_HTTP_VERB;
        return false;
    }
    if (isEmpty(url)) {
        *error = ORVI_NO_URL;
        return false;
    }
    return engine->checkRequiredCallbacks(error);
}

}  // namespace

// The token is written out even when it is 0, so a host that ignores the result still sees no
// valid id. transferId may be null when the host does not want it.
static orvi_error submitTransfer(WorkScheduler *scheduler, const std::shared_ptr<WorkProvider> &transfer,
                          unsigned *transferId) {
    const unsigned token = scheduler->addWorkProvider(transfer);
    if (transferId != nullptr) *transferId = token;
    return token != 0 ? ORVI_SUCCESS : ORVI_TRANSFER_REFUSED;
}

bool OrviEngineImpl::validateDownloadToMemoryArguments(const char *url, int chunkingMode, orvi_error *error) {
    if (!validateUrlAndChunkingMode(this, url, chunkingMode, error)) return false;
    // Checked after the common rules because only downloads to memory need this callback; a
    // download to a file passes without it.
    if (_callbacks->responseBodyCallback.load() == nullptr) {
        *error = ORVI_NO_RESPONSE_BODY_CALLBACK;
        return false;
    }
    return true;
}

bool OrviEngineImpl::validateDownloadArguments(const char *url, const char *filePath, int chunkingMode,
                                               orvi_error *error) {
    if (!validateUrlAndChunkingMode(this, url, chunkingMode, error)) return false;
    // A null path and an empty one are treated alike. Missing callbacks are reported before a
    // missing path.
    if (isEmpty(filePath)) {
        *error = ORVI_INVALID_OUTPUT_FILE;
        return false;
    }
    return true;
}

bool OrviEngineImpl::validateUploadArguments(int verb, const char *url, const char *filePath, orvi_error *error) {
    if (!validateVerbAndUrl(this, verb, url, error)) return false;
    // Reached only with an accepted verb, a URL and the required callbacks. The file itself is not
    // opened here.
    if (isEmpty(filePath)) {
        *error = ORVI_INVALID_INPUT_FILE;
        return false;
    }
    return true;
}

bool OrviEngineImpl::validateUploadFromMemoryArguments(int verb, const char *url, orvi_error *error) {
    if (!validateVerbAndUrl(this, verb, url, error)) return false;
    // registerRequestBodyCallback stores both pointers in one call, but either may be null, so
    // each is tested and has its own code.
    if (_callbacks->requestBodyCallback.load() == nullptr) {
        *error = ORVI_NO_REQUEST_BODY_CALLBACK;
        return false;
    }
    if (_callbacks->requestBodyContentLengthCallback.load() == nullptr) {
        *error = ORVI_NO_CONTENT_LENGTH_CALLBACK;
        return false;
    }
    return true;
}

orvi_error OrviEngineImpl::downloadToMemory(const char *url, int chunkingMode, int priority, void *userData,
                                            unsigned *transferId) {
    orvi_error error = ORVI_SUCCESS;
    // On failure *transferId is left untouched, unlike a refusal by the scheduler, which writes 0.
    if (!validateDownloadToMemoryArguments(url, chunkingMode, &error)) return error;
    return submitTransfer(_scheduler.get(), createDownloadToMemoryTransfer(this, url, chunkingMode, priority, userData),
                          transferId);
}

orvi_error OrviEngineImpl::downloadRangeToMemory(const char *url, uint64_t firstByte, uint64_t length,
                                                 int chunkingMode, int priority, void *userData,
                                                 unsigned *transferId) {
    orvi_error error = ORVI_SUCCESS;
    // Uses the same checks as a whole download to memory. firstByte and length take no part in
    // them and go to the factory unchanged.
    if (!validateDownloadToMemoryArguments(url, chunkingMode, &error)) return error;
    return submitTransfer(
        _scheduler.get(),
        createRangeDownloadToMemoryTransfer(this, url, firstByte, length, chunkingMode, priority, userData),
        transferId);
}

orvi_error OrviEngineImpl::download(const char *url, const char *filePath, int chunkingMode, int priority,
                                    void *userData, unsigned *transferId) {
    orvi_error error = ORVI_SUCCESS;
    // Validators are virtual members, so an override in a subclass also governs the matching start
    // operation.
    if (!validateDownloadArguments(url, filePath, chunkingMode, &error)) return error;
    return submitTransfer(_scheduler.get(),
                          createDownloadTransfer(this, url, filePath, chunkingMode, priority, userData), transferId);
}

orvi_error OrviEngineImpl::upload(int verb, const char *url, const char *filePath, int chunkingMode, int priority,
                                  void *userData, unsigned *transferId) {
    orvi_error error = ORVI_SUCCESS;
    if (!validateUploadArguments(verb, url, filePath, &error)) return error;
    return submitTransfer(_scheduler.get(),
                          createUploadTransfer(this, verb, url, filePath, chunkingMode, priority, userData),
                          transferId);
}

orvi_error OrviEngineImpl::uploadFromMemory(int verb, const char *url, int priority, void *userData,
                                            unsigned *transferId) {
    orvi_error error = ORVI_SUCCESS;
    // There is no chunking mode to check here; the two body callbacks take the place of the file
    // path.
    if (!validateUploadFromMemoryArguments(verb, url, &error)) return error;
    return submitTransfer(_scheduler.get(), createUploadFromMemoryTransfer(this, verb, url, priority, userData),
                          transferId);
}

orvi_error OrviEngineImpl::sendRequest(int verb, const char *url, int priority, bool acceptGzip, void *userData,
                                       unsigned *transferId) {
    // Only the URL and the required callbacks are tested. The verb is not limited to PUT, POST and
    // PATCH as it is for uploads, and no response body callback is demanded.
    if (isEmpty(url)) return ORVI_NO_URL;
    orvi_error error = ORVI_SUCCESS;
    if (!checkRequiredCallbacks(&error)) return error;
    return submitTransfer(_scheduler.get(),
                          createSendRequestTransfer(this, verb, url, priority, acceptGzip, userData), transferId);
}

orvi_error OrviEngineImpl::cancel(unsigned transferId) {
    // Held across both lookup and cancellation, so no pause or resume on another thread can come
    // between them. The shared pointer keeps the transfer alive even if the scheduler drops it
    // meanwhile.
    ScopedLock lock(_lock);
    std::shared_ptr<WorkProvider> provider = _scheduler->findWorkProvider(transferId);
    if (!provider) return ORVI_INVALID_PARAMETERS;
    return static_cast<orvi_error>(_scheduler->cancelWorkProvider(provider));
}

orvi_error OrviEngineImpl::pause(unsigned transferId, bool requeue) {
    ScopedLock lock(_lock);
    std::shared_ptr<WorkProvider> provider = _scheduler->findWorkProvider(transferId);
    if (!provider) return ORVI_INVALID_PARAMETERS;
    // The scheduler's own result goes back to the host, so a known id does not by itself mean
    // success.
    return static_cast<orvi_error>(_scheduler->pauseWorkProvider(provider, requeue));
}

orvi_error OrviEngineImpl::resume(unsigned transferId, unsigned *newTransferId) {
    ScopedLock lock(_lock);
    // Searches paused transfers only, so an id that is not paused gives ORVI_RESUME_FAILED, where
    // cancel and pause answer an unknown id with ORVI_INVALID_PARAMETERS.
    std::shared_ptr<WorkProvider> provider = _scheduler->findPausedWorkProvider(transferId);
    if (!provider) return ORVI_RESUME_FAILED;
    // The resubmitted transfer gets its id from this token, so the host must use the new id from
    // here on. A 0 is written out too and reported as a failure.
    const unsigned token = _scheduler->resubmitWorkProvider(provider);
    if (newTransferId != nullptr) *newTransferId = token;
    return token != 0 ? ORVI_SUCCESS : ORVI_RESUME_FAILED;
}
