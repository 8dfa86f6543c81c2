// One engine: owns the services its transfers share and builds and tears them down in a fixed
// order. The object's address is the host's orvi_handle. Host threads call every operation;
// worker and WinHTTP callback threads call the accessors, getDefaultTimeout and pause.
//
// Locks: _lock (the engine lock) serialises cancel, pause and resume. It is taken before the
// scheduler's state lock and never while that lock is held; it may be taken while the
// scheduler's work lock and a transfer lock are held (a final callback calling cancel, pause or
// resume). Under it a transfer's flag, active-work and range locks may be taken, never its
// transfer lock.
#pragma once

#include <memory>
#include <string>

#include "Mutex.h"
#include "OrviEngine.h"
#include "orvi.h"
#include "orvi_callbacks.h"

class WorkScheduler;

// The response cache's file in the data folder: "orviDB.sqlite", after a separator when the folder
// text does not end with one.
std::string httpGetCachePath(const std::string &dataFolder);

class OrviEngineImpl : public OrviEngine {
public:
    explicit OrviEngineImpl(const orvi_config *config);
    ~OrviEngineImpl() override;  // tears down what shutdown did not
    void shutdown() override;
    OrviEngineImpl(const OrviEngineImpl &) = delete;
    OrviEngineImpl &operator=(const OrviEngineImpl &) = delete;

    // Transfer operations (OrviEngineTransfers.cpp).
    bool validateDownloadToMemoryArguments(const char *url, int chunkingMode, orvi_error *error) override;
    orvi_error downloadToMemory(const char *url, int chunkingMode, int priority, void *userData,
                                unsigned *transferId) override;
    orvi_error downloadRangeToMemory(const char *url, uint64_t firstByte, uint64_t length, int chunkingMode,
                                     int priority, void *userData, unsigned *transferId) override;
    bool validateDownloadArguments(const char *url, const char *filePath, int chunkingMode,
                                   orvi_error *error) override;
    orvi_error download(const char *url, const char *filePath, int chunkingMode, int priority, void *userData,
                        unsigned *transferId) override;
    bool validateUploadArguments(int verb, const char *url, const char *filePath, orvi_error *error) override;
    orvi_error upload(int verb, const char *url, const char *filePath, int chunkingMode, int priority,
                      void *userData, unsigned *transferId) override;
    bool validateUploadFromMemoryArguments(int verb, const char *url, orvi_error *error) override;
    orvi_error uploadFromMemory(int verb, const char *url, int priority, void *userData,
                                unsigned *transferId) override;
    orvi_error sendRequest(int verb, const char *url, int priority, bool acceptGzip, void *userData,
                           unsigned *transferId) override;
    orvi_error cancel(unsigned transferId) override;
    orvi_error pause(unsigned transferId, bool requeue) override;
    orvi_error resume(unsigned transferId, unsigned *newTransferId) override;

    unsigned getDefaultTimeout() override;

    orvi_error registerResponseBodyCallback(responseBodyCallback cb) override;
    orvi_error registerErrorCallback(errorCallback cb) override;
    orvi_error registerRequestBodyCallback(requestBodyCallback cb, requestBodyContentLengthCallback lengthCb) override;
    orvi_error registerCompletionCallback(completionCallback cb) override;
    orvi_error registerStatusLineCallback(statusLineCallback cb) override;
    orvi_error registerCancellationCallback(cancellationCallback cb) override;
    orvi_error registerPausedCallback(pausedCallback cb) override;
    orvi_error registerProgressCallback(progressCallback cb) override;
    orvi_error registerAddHeaderCallback(requestHeaderCallback cb) override;
    orvi_error registerAddParametersCallback(addParametersCallback cb) override;
    orvi_error registerResponseHeaderCallback(responseHeaderCallback cb) override;
    orvi_error registerMonitorCallback(monitorCallback cb) override;
    orvi_error registerSSLCertificatePolicyCallback(sslCertificatePolicyCallback cb) override;
    orvi_error registerSetTimeoutCallback(setTimeoutCallback cb) override;
    orvi_error registerAddChunkHeaderCallback(addChunkHeaderCallback cb) override;
    orvi_error registerChunkErrorRetryCallback(chunkErrorRetryCallback cb) override;
    orvi_error registerSetServerTypeCallback(setServerTypeCallback cb) override;

    ProxyConfig *getProxyConfig() override { return _proxyConfig.get(); }
    orvi_error setSystemProxyCredentials(const char *user, const char *password) override;
    HttpGetCache *getHttpGetCache() override { return _httpGetCache.get(); }
    SqliteResumeCache *getResumeCache() override { return _resumeCache.get(); }
    void clearCache() override;
    orvi_error setTargetDataRates(uint64_t uploadRate, uint64_t downloadRate) override;
    orvi_error setWorkerPoolUpperLimit(unsigned limit) override;
    orvi_callbacks *getCallbacks() override { return _callbacks.get(); }
    SharedConnection *getSharedConnection() override { return _sharedConnection.get(); }
    const orvi_config *getConfig() override { return &_config; }
    ORVIStatsAggregator *getStatsAggregator() override { return _stats.get(); }
    ORVIStrategy *getStrategy() override { return _strategy.get(); }

    virtual bool checkRequiredCallbacks(orvi_error *error);

    const std::string &getDataFolder() const { return _dataFolder; }
    WorkScheduler *getScheduler() { return _scheduler.get(); }

protected:
    // Stops the scheduler and waits for its workers. Workers call the engine's virtual operations,
    // so a subclass that overrides them calls this first in its own destructor.
    void stopScheduler();

private:
    void createHttpGetCache();
    void initialiseAndReturnResumeCache();
    // Tears down what exists, in the fixed order; used by the destructor and a failed construction.
    void teardown();

    // Fields in declaration order; teardown() deletes them in its own fixed order.
    std::unique_ptr<orvi_callbacks> _callbacks;
    std::unique_ptr<HttpGetCache> _httpGetCache;          // absent: no cache
    Mutex _lock;                                         // the engine lock
    std::unique_ptr<WorkScheduler> _scheduler;
    std::unique_ptr<SqliteResumeCache> _resumeCache;    // absent: no data folder, or its database did not open
    std::unique_ptr<ORVIStatsAggregator> _stats;
    std::unique_ptr<ProxyConfig> _proxyConfig;
    orvi_config _config;                                 // normalised; others keep pointers into it
    std::unique_ptr<SharedConnection> _sharedConnection;
    std::unique_ptr<ORVIStrategy> _strategy;
    std::string _dataFolder;                             // resolved folder, possibly empty
    bool _logReferenceTaken = false;
};
