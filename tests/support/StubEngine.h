// A stand-in engine for suites that need an OrviEngine but not the library behind it: the
// accessors answer from members the test sets, the operations refuse (ORVI_NOT_IMPLEMENTED),
// the registrations and settings accept and do nothing. Owned by the test; a suite that needs
// more overrides only what differs. Not locked: tests set the members before starting threads.
#pragma once

#include <cstdint>

#include "OrviConfig.h"
#include "OrviEngine.h"
#include "ProxyConfig.h"
#include "orvi_callbacks.h"

// Fills in the engine interface with fixed answers, so code that takes an OrviEngine can run with
// no transfer behind it. Each validator returns false and each operation returns
// ORVI_NOT_IMPLEMENTED at once, without touching the error, id or buffer parameters, so callers
// must not read those afterwards. The registration calls report success but store nothing:
// getCallbacks() shows only what the test wrote into the callbacks member. The accessors return
// pointers into this object, so a change to a member is seen at once by code that already holds
// the pointer, and those pointers die with the stub.
class StubEngine : public OrviEngine {
public:
    // Starts from defaultConfig(), so a test changes only the settings it is about and the rest
    // keep their default values.
    StubEngine() : config(defaultConfig()) {}
    orvi_config config;
    ProxyConfig proxy;
    orvi_callbacks callbacks;
    // Not owned: the stub neither creates nor deletes it, so the test must keep the cache alive as
    // long as code may fetch it through getResumeCache(). Null means that there is no resume
    // cache.
    SqliteResumeCache *resumeCache = nullptr;
    unsigned defaultTimeout = 30;

    // Returns false without writing the orvi_error, so a caller that reports that value must have
    // initialised it itself.
    bool validateDownloadToMemoryArguments(const char *, int, orvi_error *) override { return false; }
    orvi_error downloadToMemory(const char *, int, int, void *, unsigned *) override { return ORVI_NOT_IMPLEMENTED; }
    orvi_error downloadRangeToMemory(const char *, uint64_t, uint64_t, int, int, void *, unsigned *) override {
        return ORVI_NOT_IMPLEMENTED;
    }
    bool validateDownloadArguments(const char *, const char *, int, orvi_error *) override { return false; }
    orvi_error download(const char *, const char *, int, int, void *, unsigned *) override {
        return ORVI_NOT_IMPLEMENTED;
    }
    bool validateUploadArguments(int, const char *, const char *, orvi_error *) override { return false; }
    orvi_error upload(int, const char *, const char *, int, int, void *, unsigned *) override {
        return ORVI_NOT_IMPLEMENTED;
    }
    bool validateUploadFromMemoryArguments(int, const char *, orvi_error *) override { return false; }
    orvi_error uploadFromMemory(int, const char *, int, void *, unsigned *) override { return ORVI_NOT_IMPLEMENTED; }
    orvi_error sendRequest(int, const char *, int, bool, void *, unsigned *) override { return ORVI_NOT_IMPLEMENTED; }
    // Refuses for any id, since no operation of this stub ever hands one out.
    orvi_error cancel(unsigned) override { return ORVI_NOT_IMPLEMENTED; }
    orvi_error pause(unsigned, bool) override { return ORVI_NOT_IMPLEMENTED; }
    orvi_error resume(unsigned, unsigned *) override { return ORVI_NOT_IMPLEMENTED; }
    unsigned getDefaultTimeout() override { return defaultTimeout; }

    // The function pointer is dropped here. A test that wants a callback to be found must set it
    // in the callbacks member directly.
    orvi_error registerResponseBodyCallback(responseBodyCallback) override { return ORVI_SUCCESS; }
    orvi_error registerErrorCallback(errorCallback) override { return ORVI_SUCCESS; }
    orvi_error registerRequestBodyCallback(requestBodyCallback, requestBodyContentLengthCallback) override {
        return ORVI_SUCCESS;
    }
    orvi_error registerCompletionCallback(completionCallback) override { return ORVI_SUCCESS; }
    orvi_error registerStatusLineCallback(statusLineCallback) override { return ORVI_SUCCESS; }
    orvi_error registerCancellationCallback(cancellationCallback) override { return ORVI_SUCCESS; }
    orvi_error registerPausedCallback(pausedCallback) override { return ORVI_SUCCESS; }
    orvi_error registerProgressCallback(progressCallback) override { return ORVI_SUCCESS; }
    orvi_error registerAddHeaderCallback(requestHeaderCallback) override { return ORVI_SUCCESS; }
    orvi_error registerAddParametersCallback(addParametersCallback) override { return ORVI_SUCCESS; }
    orvi_error registerResponseHeaderCallback(responseHeaderCallback) override { return ORVI_SUCCESS; }
    orvi_error registerMonitorCallback(monitorCallback) override { return ORVI_SUCCESS; }
    orvi_error registerSSLCertificatePolicyCallback(sslCertificatePolicyCallback) override { return ORVI_SUCCESS; }
    orvi_error registerSetTimeoutCallback(setTimeoutCallback) override { return ORVI_SUCCESS; }
    orvi_error registerAddChunkHeaderCallback(addChunkHeaderCallback) override { return ORVI_SUCCESS; }
    orvi_error registerChunkErrorRetryCallback(chunkErrorRetryCallback) override { return ORVI_SUCCESS; }
    orvi_error registerSetServerTypeCallback(setServerTypeCallback) override { return ORVI_SUCCESS; }

    ProxyConfig *getProxyConfig() override { return &proxy; }
    orvi_error setSystemProxyCredentials(const char *, const char *) override { return ORVI_SUCCESS; }
    // Null here, as for the shared connection, the statistics aggregator and the strategy below:
    // code under test that needs one of them requires a subclass that overrides the accessor.
    HttpGetCache *getHttpGetCache() override { return nullptr; }
    SqliteResumeCache *getResumeCache() override { return resumeCache; }
    void clearCache() override {}
    orvi_error setTargetDataRates(uint64_t, uint64_t) override { return ORVI_SUCCESS; }
    orvi_error setWorkerPoolUpperLimit(unsigned) override { return ORVI_SUCCESS; }
    orvi_callbacks *getCallbacks() override { return &callbacks; }
    SharedConnection *getSharedConnection() override { return nullptr; }
    const orvi_config *getConfig() override { return &config; }
    ORVIStatsAggregator *getStatsAggregator() override { return nullptr; }
    ORVIStrategy *getStrategy() override { return nullptr; }
};
