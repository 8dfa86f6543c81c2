// Shared by the chunked transfer and download suites: an engine stand-in whose pause reaches the
// transfer under test, a host that counts its callbacks, and a request stand-in with a range and a
// scripted outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "ClientCallbackHandler.h"
#include "Request.h"
#include "SqliteResumeCache.h"
#include "StubEngine.h"
#include "orvi_callbacks.h"

namespace chunkedtest {

const uint64_t MiB = 1024 * 1024;

// The shared stand-in, with pause recorded and passed on to the transfer under test.
class PauseRecordingEngine : public StubEngine {
public:
    WorkProvider *pausedTransfer = nullptr;
    std::atomic<int> pauseCalls{0};
    std::atomic<unsigned> pausedToken{0};
    std::atomic<bool> pausedWithRequeue{false};

    orvi_error pause(unsigned token, bool requeue) override {
        pauseCalls.fetch_add(1);
        pausedToken.store(token);
        pausedWithRequeue.store(requeue);
        if (pausedTransfer) pausedTransfer->pause(requeue);
        return ORVI_SUCCESS;
    }
};

// The host: counts the final and paused callbacks, answers the chunk retry.
struct Host {
    std::atomic<int> completions{0}, errors{0}, cancellations{0}, pauses{0}, retryAsks{0};
    std::atomic<int> lastErrorCode{0};
    std::string lastErrorText;
    std::atomic<int> retryAnswer{0};
    int finals() const { return completions.load() + errors.load() + cancellations.load(); }
};

inline void onCompletion(orvi_handle, void *u) { static_cast<Host *>(u)->completions.fetch_add(1); }
inline void onError(orvi_handle, int code, const char *message, void *u) {
    Host *host = static_cast<Host *>(u);
    host->lastErrorCode.store(code);
    host->lastErrorText = message ? message : "";
    host->errors.fetch_add(1);
}
inline void onCancel(orvi_handle, void *u) { static_cast<Host *>(u)->cancellations.fetch_add(1); }
inline void onPaused(orvi_handle, void *u) { static_cast<Host *>(u)->pauses.fetch_add(1); }
inline int onRetry(orvi_handle, int, unsigned, int, int, const char *, void *u) {
    Host *host = static_cast<Host *>(u);
    host->retryAsks.fetch_add(1);
    return host->retryAnswer.load();
}

// A request stand-in with a range and a scripted outcome; it never runs anything.
class RangeWork : public Request {
public:
    explicit RangeWork(const OrviNumberedRange &range) : _range(range) {}
    int status = 206;
    int errorCode = 0;
    std::atomic<bool> cancelled{false};

    void execute() override {}
    void cancel() override { cancelled.store(true); }
    bool isComplete() override { return true; }
    WorkProviderPtr getWorkProvider() override { return _provider; }
    void setWorkProvider(const WorkProviderPtr &provider) override { _provider = provider; }
    int getHttpStatus() override { return status; }
    int getErrorCode() override { return errorCode; }
    bool isTimedOut() override { return false; }
    const OrviNumberedRange &getRange() override { return _range; }
    void getResponseData(std::string &) override {}
    uint64_t getRequestBodySize() override { return 0; }
    Transfer *getTransfer() override { return nullptr; }
    uint32_t selectAuthScheme(uint32_t) override { return 0; }
    void resetForRetry() override {}
    std::string getETag() override { return ""; }
    std::string getLastModified() override { return ""; }
    HttpGetCache *getHttpGetCache() override { return nullptr; }
    bool isRangeDownload() override { return true; }
    bool isSuccessful() override { return errorCode == 0; }

private:
    OrviNumberedRange _range;
    WorkProviderPtr _provider;
};

}  // namespace chunkedtest
