// A host for the end-to-end suites that drives the library only through orvi.h: one engine with
// every callback registered, and one Record per transfer (its userData) that collects what the
// callbacks report. Callbacks arrive on the library's threads; waits are bounded.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orvi.h"

namespace e2e {

// What one transfer reported.
struct Record {
    std::mutex m;
    std::condition_variable changed;
    int completions = 0, errors = 0, cancellations = 0, pauses = 0, retryAsks = 0;
    int errorCode = 0;
    std::string errorText;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::string body;           // memory downloads, placed at their offsets (relative to bodyBase)
    uint64_t bodyBase = 0;
    uint64_t bodyBytes = 0;     // bytes delivered to the response-body callback
    uint64_t progressDone = 0, progressTotal = 0;
    int retryAnswer = 0;        // what the chunk-retry callback answers
    int retryLimit = 1000;      // answers no after this many asks
    std::string requestBody;    // sent by the request-body callbacks
    std::chrono::steady_clock::time_point finishedAt;

    int finals() const { return completions + errors + cancellations; }
    // Waits for the final callback; false on time-out.
    bool waitFinal(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, timeout, [&] { return finals() > 0; });
    }
    bool waitPaused(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, timeout, [&] { return pauses > 0 || finals() > 0; });
    }
    // Waits until the response-body callback has received that many bytes.
    bool waitBody(uint64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, timeout, [&] { return bodyBytes >= bytes || finals() > 0; });
    }
    bool waitStatus(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, timeout, [&] { return status != 0 || finals() > 0; });
    }
    bool waitProgress(uint64_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, timeout, [&] { return progressDone >= bytes || finals() > 0; });
    }
};

inline Record &rec(void *userData) { return *static_cast<Record *>(userData); }

inline void notifyAll(Record &r) { r.changed.notify_all(); }

inline void onBody(orvi_handle, uint64_t offset, const void *data, uint64_t size, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    const uint64_t at = offset - r.bodyBase;
    if (r.body.size() < at + size) r.body.resize(static_cast<size_t>(at + size));
    std::memcpy(&r.body[static_cast<size_t>(at)], data, static_cast<size_t>(size));
    r.bodyBytes += size;
    notifyAll(r);
}
inline void onError(orvi_handle, int code, const char *message, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    ++r.errors;
    r.errorCode = code;
    r.errorText = message ? message : "";
    r.finishedAt = std::chrono::steady_clock::now();
    notifyAll(r);
}
inline void onCompletion(orvi_handle, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    ++r.completions;
    r.finishedAt = std::chrono::steady_clock::now();
    notifyAll(r);
}
inline void onCancellation(orvi_handle, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    ++r.cancellations;
    r.finishedAt = std::chrono::steady_clock::now();
    notifyAll(r);
}
inline void onPaused(orvi_handle, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    ++r.pauses;
    notifyAll(r);
}
inline void onStatusLine(orvi_handle, const char *, int status, const char *, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    r.status = status;
    notifyAll(r);
}
inline void onProgress(orvi_handle, uint64_t done, uint64_t total, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    r.progressDone = done;
    r.progressTotal = total;
    notifyAll(r);
}
inline void onResponseHeaders(orvi_handle, const orvi_header_pair *headers, unsigned count, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    for (unsigned i = 0; i < count; ++i)
        r.responseHeaders.emplace_back(headers[i].name ? headers[i].name : "", headers[i].value ? headers[i].value : "");
}
inline int onRetry(orvi_handle, int, unsigned, int, int, const char *, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    ++r.retryAsks;
    return r.retryAsks <= r.retryLimit ? r.retryAnswer : 0;
}
inline void onRequestBodyLength(orvi_handle, uint64_t *length, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    *length = r.requestBody.size();
}
inline void onRequestBody(orvi_handle, uint64_t offset, void *buffer, uint64_t *provided, uint64_t capacity, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    const uint64_t left = offset < r.requestBody.size() ? r.requestBody.size() - offset : 0;
    const uint64_t n = left < capacity ? left : capacity;
    if (n) std::memcpy(buffer, r.requestBody.data() + offset, static_cast<size_t>(n));
    *provided = n;
}

// An engine with every callback of the suites registered; destroyed with the object.
class Engine {
public:
    explicit Engine(unsigned workers = 16, uint64_t chunkSize = 2097152, unsigned maxActive = 4) {
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.maxActiveTransfers = maxActive;
        config.minWorkerThreads = 2;
        config.maxWorkerThreads = workers;
        config.initialWorkerThreads = workers;
        config.chunkSize = chunkSize;
        config.chunkedDownloadsByDefault = 1;
        config.keepAlive = 1;
        config.progressIntervalMs = 1;
        handle = orviCreate(&config);
        orviRegisterResponseBodyCallback(handle, &onBody);
        orviRegisterErrorCallback(handle, &onError);
        orviRegisterCompletionCallback(handle, &onCompletion);
        orviRegisterCancellationCallback(handle, &onCancellation);
        orviRegisterPausedCallback(handle, &onPaused);
        orviRegisterStatusLineCallback(handle, &onStatusLine);
        orviRegisterProgressCallback(handle, &onProgress);
        orviRegisterResponseHeaderCallback(handle, &onResponseHeaders);
        orviRegisterRequestBodyCallback(handle, &onRequestBody, &onRequestBodyLength);
    }
    ~Engine() {
        if (handle) orviDestroy(&handle);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    orvi_handle handle = nullptr;
};

inline std::string sha256Hex(const void *data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

inline std::string sha256OfFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(context, block.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

inline bool fileExists(const std::string &path) { return std::ifstream(path).good(); }

inline uint64_t fileSize(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<uint64_t>(in.tellg()) : 0;
}

}  // namespace e2e
