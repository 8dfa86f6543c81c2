// The engine interface: one independent instance of the library, the object behind an
// orvi_handle. Called from host threads (exports), worker threads and WinHTTP callback
// threads (accessors). OrviEngineImpl is its only implementation.
#pragma once

#include <cstdint>
#include <string>

#include "orvi.h"

// Forward declarations are enough because the interface uses these types only through pointers,
// which keeps their headers out of the files that include this one.
struct orvi_callbacks;
class ProxyConfig;
class HttpGetCache;
class SqliteResumeCache;
class SharedConnection;
class ORVIStatsAggregator;
class ORVIStrategy;

class OrviEngine {
public:
    // Virtual so that deleting through an OrviEngine pointer, which is what a handle turns back
    // into, runs the implementation's destructor.
    virtual ~OrviEngine() = default;
    // Tears the engine's services down in their fixed order ahead of the destructor, so that an
    // exception in teardown reaches orviDestroy instead of ending the process. Runs once.
    virtual void shutdown() {}

    // The validate methods answer with a bool and put the error code behind a pointer, whereas the
    // methods that start a transfer return the code and hand out the id through transferId.
    virtual bool validateDownloadToMemoryArguments(const char *url, int chunkingMode, orvi_error *error) = 0;
    virtual orvi_error downloadToMemory(const char *url, int chunkingMode, int priority, void *userData,
                                        unsigned *transferId) = 0;
    // The range is given as a start and a length, not as first and last byte: bytes 100 to 149 are
    // firstByte 100 and length 50.
    virtual orvi_error downloadRangeToMemory(const char *url, uint64_t firstByte, uint64_t length, int chunkingMode,
                                             int priority, void *userData, unsigned *transferId) = 0;
    virtual bool validateDownloadArguments(const char *url, const char *filePath, int chunkingMode,
                                           orvi_error *error) = 0;
    virtual orvi_error download(const char *url, const char *filePath, int chunkingMode, int priority,
                                void *userData, unsigned *transferId) = 0;
    virtual bool validateUploadArguments(int verb, const char *url, const char *filePath, orvi_error *error) = 0;
    virtual orvi_error upload(int verb, const char *url, const char *filePath, int chunkingMode, int priority,
                              void *userData, unsigned *transferId) = 0;
    virtual bool validateUploadFromMemoryArguments(int verb, const char *url, orvi_error *error) = 0;
    // Unlike upload, this takes neither a file path nor a chunking mode, and no buffer is passed
    // either.
    virtual orvi_error uploadFromMemory(int verb, const char *url, int priority, void *userData,
                                        unsigned *transferId) = 0;
    virtual orvi_error sendRequest(int verb, const char *url, int priority, bool acceptGzip, void *userData,
                                   unsigned *transferId) = 0;
    virtual orvi_error cancel(unsigned transferId) = 0;
    virtual orvi_error pause(unsigned transferId, bool requeue) = 0;
    // The resumed transfer is reported through newTransferId, so a caller has to keep that id
    // apart from the one it passed in.
    virtual orvi_error resume(unsigned transferId, unsigned *newTransferId) = 0;
    virtual unsigned getDefaultTimeout() = 0;

    virtual orvi_error registerResponseBodyCallback(responseBodyCallback cb) = 0;
    virtual orvi_error registerErrorCallback(errorCallback cb) = 0;
    // The body callback and its length callback are set in one call, so an implementation receives
    // them as a pair.
    virtual orvi_error registerRequestBodyCallback(requestBodyCallback cb,
                                                   requestBodyContentLengthCallback lengthCb) = 0;
    virtual orvi_error registerCompletionCallback(completionCallback cb) = 0;
    virtual orvi_error registerStatusLineCallback(statusLineCallback cb) = 0;
    virtual orvi_error registerCancellationCallback(cancellationCallback cb) = 0;
    virtual orvi_error registerPausedCallback(pausedCallback cb) = 0;
    virtual orvi_error registerProgressCallback(progressCallback cb) = 0;
    virtual orvi_error registerAddHeaderCallback(requestHeaderCallback cb) = 0;
    virtual orvi_error registerAddParametersCallback(addParametersCallback cb) = 0;
    virtual orvi_error registerResponseHeaderCallback(responseHeaderCallback cb) = 0;
    virtual orvi_error registerMonitorCallback(monitorCallback cb) = 0;
    virtual orvi_error registerSSLCertificatePolicyCallback(sslCertificatePolicyCallback cb) = 0;
    virtual orvi_error registerSetTimeoutCallback(setTimeoutCallback cb) = 0;
    virtual orvi_error registerAddChunkHeaderCallback(addChunkHeaderCallback cb) = 0;
    virtual orvi_error registerChunkErrorRetryCallback(chunkErrorRetryCallback cb) = 0;
    virtual orvi_error registerSetServerTypeCallback(setServerTypeCallback cb) = 0;

    // The accessors from here on give out plain pointers. The statistics and the strategy belong
    // to the engine, so a caller must neither delete them nor use them after the engine is gone.
    virtual ProxyConfig *getProxyConfig() = 0;
    virtual orvi_error setSystemProxyCredentials(const char *user, const char *password) = 0;
    virtual HttpGetCache *getHttpGetCache() = 0;
    virtual SqliteResumeCache *getResumeCache() = 0;
    virtual void clearCache() = 0;
    // The aggregator's own setter expects KiB per second with 0 for no limit, while its getters
    // answer in bytes per second; keep the two units apart when passing rates along.
    virtual orvi_error setTargetDataRates(uint64_t uploadRate, uint64_t downloadRate) = 0;
    // The strategy relies on the engine to hand it only maxima of at least minWorkerThreads, so a
    // lower limit has to be stopped before it reaches setMaxWorkerCount.
    virtual orvi_error setWorkerPoolUpperLimit(unsigned limit) = 0;
    virtual orvi_callbacks *getCallbacks() = 0;
    virtual SharedConnection *getSharedConnection() = 0;
    // The strategy keeps a pointer to its configuration and reads it on later calls, so the record
    // must stay in place for as long as the strategy lives.
    virtual const orvi_config *getConfig() = 0;
    virtual ORVIStatsAggregator *getStatsAggregator() = 0;
    virtual ORVIStrategy *getStrategy() = 0;
};

// The handle is the engine's address, taken as an OrviEngine (OrviEngineImpl's only base).
inline OrviEngine *engineFromHandle(orvi_handle handle) { return static_cast<OrviEngine *>(handle); }
// A pointer to a derived class is converted to OrviEngine at the call, before it becomes void. The
// cast in engineFromHandle therefore gets back exactly the type that went in, which a direct cast
// from the derived type to void would not guarantee.
inline orvi_handle handleOfEngine(OrviEngine *engine) { return static_cast<void *>(engine); }
