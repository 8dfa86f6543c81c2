// The exported C interface: thin shells around the engine's operations. Each shell clears the
// transfer-id out-parameters first, answers 2 for a NULL engine and turns any exception into 1,
// so that no exception crosses the interface. The shells keep no state and take no lock.
#include <new>

#include "ClientCallbackHandler.h"
#include "OrviEngine.h"
#include "OrviEngineImpl.h"
#include "OrviError.h"
#include "OrviLog.h"
#include "orvi.h"

namespace {

// A literal with static storage: the pointer orviVersion hands out stays valid for the life of the
// library, and the host must not free it.
const char *const kVersion = "1.3.0.000";

// A host that does not want the id may pass NULL. The shells call this before the engine check, so
// even a call refused for a NULL engine leaves 0 rather than a stale id.
void clearId(unsigned *id) {
    if (id != nullptr) *id = 0;
}

// Runs op at once on the calling thread and returns its code. Since op never outlives the call,
// the shells' lambdas may capture their parameters by reference. Only NULL is recognised as a bad
// handle: any other value must come from orviCreate and not have been destroyed yet.
template <class Op>
orvi_error withEngine(orvi_handle engine, Op op) {
    if (engine == nullptr) return ORVI_INSTANCE_NOT_INITIALISED;
    try {
        return op(engineFromHandle(engine));
    } catch (...) {
        return ORVI_UNKNOWN_ERROR;
    }
}

}  // namespace

extern "C" {

// The caller owns the returned handle and gives it back through orviDestroy. A constructor that
// throws has its memory released by the new expression, and the host sees only NULL, without an
// error code.
ORVI_API orvi_handle orviCreate(const orvi_config *config) {
    try {
        // Held as the base type, so the handle is made from the same pointer type that
        // engineFromHandle gives back.
        OrviEngine *engine = new OrviEngineImpl(config);
        return handleOfEngine(engine);
    } catch (...) {
        return nullptr;
    }
}

// Takes the address of the handle in order to clear it: a second call with the same variable
// answers ORVI_INSTANCE_RELEASED. Other copies of the handle are not cleared and must not be used
// afterwards.
ORVI_API orvi_error orviDestroy(orvi_handle *engine) {
    if (engine == nullptr || *engine == nullptr) return ORVI_INSTANCE_RELEASED;
    // Must come before the handle is cleared, so that a refused call leaves the host with a usable
    // handle and it can destroy the engine later from another thread.
    if (isInEngineCallback(*engine)) {
        // Destroying waits for the engine's threads, this one among them: refused instead of a deadlock.
        ORVI_LOG(ORVI_LOG_ERROR, "orviDestroy",
                 "orviDestroy called from one of the engine's own callbacks for instance %p; refused", *engine);
        return ORVI_OPERATION_ERROR;
    }
    // From here on only this local pointer reaches the engine; the host's variable is already NULL
    // while shutdown runs, and stays NULL even if shutdown throws.
    OrviEngine *e = engineFromHandle(*engine);
    *engine = nullptr;
    orvi_error result = ORVI_SUCCESS;
    try {
        // Called apart from the delete so that a failure can be caught and reported; an exception
        // leaving a destructor would normally end the process.
        e->shutdown();
    } catch (...) {
        result = ORVI_UNKNOWN_ERROR;
    }
    // Reached on both paths, so the engine is gone even when the result is ORVI_UNKNOWN_ERROR, and
    // there is nothing left to retry.
    delete e;  // finishes a teardown that threw; lets nothing out
    return result;
}

// Defines one export that hands a single callback to the engine method named by op. The first use
// below becomes orviRegisterResponseBodyCallback(engine, callback), which calls
// e->registerResponseBodyCallback(callback).
#define ORVI_REGISTER(exportName, op, type)                                          \
    ORVI_API orvi_error exportName(orvi_handle engine, type callback) {               \
        return withEngine(engine, [&](OrviEngine *e) { return e->op(callback); });     \
    }

ORVI_REGISTER(orviRegisterResponseBodyCallback, registerResponseBodyCallback, responseBodyCallback)
ORVI_REGISTER(orviRegisterErrorCallback, registerErrorCallback, errorCallback)
ORVI_REGISTER(orviRegisterCompletionCallback, registerCompletionCallback, completionCallback)
ORVI_REGISTER(orviRegisterStatusLineCallback, registerStatusLineCallback, statusLineCallback)
ORVI_REGISTER(orviRegisterCancellationCallback, registerCancellationCallback, cancellationCallback)
ORVI_REGISTER(orviRegisterPausedCallback, registerPausedCallback, pausedCallback)
ORVI_REGISTER(orviRegisterProgressCallback, registerProgressCallback, progressCallback)
ORVI_REGISTER(orviRegisterMonitorCallback, registerMonitorCallback, monitorCallback)
ORVI_REGISTER(orviRegisterAddHeaderCallback, registerAddHeaderCallback, requestHeaderCallback)
ORVI_REGISTER(orviRegisterAddParametersCallback, registerAddParametersCallback, addParametersCallback)
ORVI_REGISTER(orviRegisterResponseHeaderCallback, registerResponseHeaderCallback, responseHeaderCallback)
ORVI_REGISTER(orviRegisterSSLCertificatePolicyCallback, registerSSLCertificatePolicyCallback,
              sslCertificatePolicyCallback)
ORVI_REGISTER(orviRegisterSetTimeoutCallback, registerSetTimeoutCallback, setTimeoutCallback)
ORVI_REGISTER(orviRegisterAddChunkHeaderCallback, registerAddChunkHeaderCallback, addChunkHeaderCallback)
ORVI_REGISTER(orviRegisterChunkErrorRetryCallback, registerChunkErrorRetryCallback, chunkErrorRetryCallback)
ORVI_REGISTER(orviRegisterSetServerTypeCallback, registerSetServerTypeCallback, setServerTypeCallback)
#undef ORVI_REGISTER

ORVI_API orvi_error orviRegisterRequestBodyCallback(orvi_handle engine, requestBodyCallback callback,
                                                    requestBodyContentLengthCallback contentLengthCallback) {
    // Written out because the macro takes one callback, while here the body callback and its
    // content length callback are registered in one call.
    return withEngine(engine,
                      [&](OrviEngine *e) { return e->registerRequestBodyCallback(callback, contentLengthCallback); });
}

ORVI_API orvi_error orviSetSystemProxyCredentials(orvi_handle engine, const char *user, const char *password) {
    return withEngine(engine, [&](OrviEngine *e) { return e->setSystemProxyCredentials(user, password); });
}

ORVI_API orvi_error orviDownload(orvi_handle engine, const char *url, const char *filePath, int chunkingMode,
                                 int priority, void *userData, unsigned *transferId) {
    // Nothing resets the id after this point, so the host should judge success by the returned
    // code and not by the id alone.
    clearId(transferId);
    return withEngine(engine, [&](OrviEngine *e) {
        return e->download(url, filePath, chunkingMode, priority, userData, transferId);
    });
}

ORVI_API orvi_error orviUpload(orvi_handle engine, int verb, const char *url, const char *filePath,
                               int chunkingMode, int priority, void *userData, unsigned *transferId) {
    clearId(transferId);
    return withEngine(engine, [&](OrviEngine *e) {
        return e->upload(verb, url, filePath, chunkingMode, priority, userData, transferId);
    });
}

ORVI_API orvi_error orviDownloadToMemory(orvi_handle engine, const char *url, int chunkingMode, int priority,
                                         void *userData, unsigned *transferId) {
    clearId(transferId);
    return withEngine(engine, [&](OrviEngine *e) {
        return e->downloadToMemory(url, chunkingMode, priority, userData, transferId);
    });
}

// Offset and length are 64 bits wide on every platform, so ranges past 4 GiB can be expressed.
ORVI_API orvi_error orviDownloadRangeToMemory(orvi_handle engine, const char *url, uint64_t firstByte,
                                              uint64_t length, int chunkingMode, int priority, void *userData,
                                              unsigned *transferId) {
    clearId(transferId);
    return withEngine(engine, [&](OrviEngine *e) {
        return e->downloadRangeToMemory(url, firstByte, length, chunkingMode, priority, userData, transferId);
    });
}

ORVI_API orvi_error orviUploadFromMemory(orvi_handle engine, int verb, const char *url, int priority,
                                         void *userData, unsigned *transferId) {
    clearId(transferId);
    return withEngine(engine,
                      [&](OrviEngine *e) { return e->uploadFromMemory(verb, url, priority, userData, transferId); });
}

ORVI_API orvi_error orviSendRequest(orvi_handle engine, int verb, const char *url, int priority, int acceptGzip,
                                    void *userData, unsigned *transferId) {
    clearId(transferId);
    return withEngine(engine, [&](OrviEngine *e) {
        // Any nonzero int counts as true: 1, 2 and -1 all accept gzip.
        return e->sendRequest(verb, url, priority, acceptGzip != 0, userData, transferId);
    });
}

ORVI_API orvi_error orviPause(orvi_handle engine, unsigned transferId) {
    // The second argument is fixed here; a host cannot choose it through this interface.
    return withEngine(engine, [&](OrviEngine *e) { return e->pause(transferId, false); });
}

// The third parameter is ignored but holds its place in the signature, so callers must still pass
// a value. The old id arrives by value, so orviResume(engine, id, 0, &id) works: the 7 in id is
// copied before the variable is cleared. If the resume then fails, the variable may hold 0 and the
// old id is lost to a host that kept no copy.
ORVI_API orvi_error orviResume(orvi_handle engine, unsigned transferId, int32_t /*unused*/,
                               unsigned *newTransferId) {
    clearId(newTransferId);
    return withEngine(engine, [&](OrviEngine *e) { return e->resume(transferId, newTransferId); });
}

ORVI_API orvi_error orviCancel(orvi_handle engine, unsigned transferId) {
    return withEngine(engine, [&](OrviEngine *e) { return e->cancel(transferId); });
}

// Returns nothing, so it cannot go through withEngine: a NULL engine and a failed clear both pass
// silently.
ORVI_API void orviClearCache(orvi_handle engine) {
    if (engine == nullptr) return;
    try {
        engineFromHandle(engine)->clearCache();
    } catch (...) {
        // nothing reaches the host from a cache clear
    }
}

// The upload rate comes first. Both parameters have the same type, so swapped arguments would
// compile without complaint.
ORVI_API orvi_error orviSetTargetDataRates(orvi_handle engine, uint64_t uploadRate, uint64_t downloadRate) {
    return withEngine(engine, [&](OrviEngine *e) { return e->setTargetDataRates(uploadRate, downloadRate); });
}

ORVI_API orvi_error orviSetWorkerPoolUpperLimit(orvi_handle engine, unsigned limit) {
    return withEngine(engine, [&](OrviEngine *e) { return e->setWorkerPoolUpperLimit(limit); });
}

// Needs no engine and may be called before orviCreate.
ORVI_API const char *orviVersion(void) { return kVersion; }

// No catch stands around this lookup or the next one, so the helpers they call must not throw.
ORVI_API const char *orviErrorString(orvi_error code) { return errorCodeString(code); }

ORVI_API const char *orviHTTPStatusString(orvi_http_status status) { return httpStatusClassString(status); }

}  // extern "C"
