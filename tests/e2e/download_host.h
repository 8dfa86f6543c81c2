// A host for the end-to-end suites that drives the library only through orvi.h: one engine with
// every callback registered, and one Record per transfer (its userData) that collects what the
// callbacks report. Callbacks arrive on the library's threads; waits are bounded.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#else
#include <openssl/evp.h>
#endif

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
    // Bytes sit at offset minus bodyBase, so a range download needs bodyBase set to the first
    // requested offset before it starts.
    std::string body;           // memory downloads, placed at their offsets (relative to bodyBase)
    uint64_t bodyBase = 0;
    // A running sum of delivered sizes, not the extent of body: a block delivered twice counts
    // twice here but fills the same place in body.
    uint64_t bodyBytes = 0;     // bytes delivered to the response-body callback
    uint64_t progressDone = 0, progressTotal = 0;
    std::vector<std::pair<uint64_t, uint64_t>> progressReports;  // every (done, total) in order
    size_t reportsBeforeCompletion = 0;  // how many of them came before the completion callback
    int retryAnswer = 0;        // what the chunk-retry callback answers
    int retryLimit = 1000;      // answers no after this many asks
    std::string requestBody;    // sent by the request-body callbacks
    // Set by the error, completion and cancellation callbacks, so it has no meaning while finals()
    // is 0.
    std::chrono::steady_clock::time_point finishedAt;

    // Reads the counters without locking, so the caller must hold m, as the wait predicates do.
    // Taking m here would deadlock those predicates, because std::mutex is not recursive.
    int finals() const { return completions + errors + cancellations; }
    // Waits for the final callback; false on time-out.
    bool waitFinal(std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
        std::unique_lock<std::mutex> lock(m);
        return changed.wait_for(lock, timeout, [&] { return finals() > 0; });
    }
    // A final callback ends the wait too, so a transfer that fails first does not use up the
    // time-out. True therefore does not prove a pause; pauses tells the two cases apart.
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
        // Compares the latest report only. True can also mean that the transfer ended below the
        // requested count.
        return changed.wait_for(lock, timeout, [&] { return progressDone >= bytes || finals() > 0; });
    }
};

// The userData given when a transfer is started must point to a Record, and that Record must stay
// alive until the last callback for the transfer has returned.
inline Record &rec(void *userData) { return *static_cast<Record *>(userData); }

// Called with r.m held. A waiter cannot return before the callback releases the lock, so it cannot
// destroy the Record while notify_all is still using the condition variable.
inline void notifyAll(Record &r) { r.changed.notify_all(); }

inline void onBody(orvi_handle, uint64_t offset, const void *data, uint64_t size, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    const uint64_t at = offset - r.bodyBase;
    // Blocks may arrive in any order, so body grows to the furthest end seen and gaps hold zero
    // bytes until they are filled. With bodyBase 1000, a block of 100 bytes at offset 1500 gives
    // at = 500 and a body of 600 bytes, of which the first 500 wait for their data.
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
    // Freezes the number of reports at completion. A progressReports longer than this later on
    // shows that progress arrived after the completion callback. It stays 0 for a transfer that
    // ends in an error or a cancellation.
    r.reportsBeforeCompletion = r.progressReports.size();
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
    // Keeps the latest status only; when a transfer makes several requests, each status line
    // replaces the one before.
    r.status = status;
    notifyAll(r);
}
inline void onProgress(orvi_handle, uint64_t done, uint64_t total, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    r.progressDone = done;
    r.progressTotal = total;
    r.progressReports.emplace_back(done, total);
    notifyAll(r);
}
inline void onResponseHeaders(orvi_handle, const orvi_header_pair *headers, unsigned count, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    // Appends without clearing, so the headers of several responses to one transfer add up in call
    // order, duplicates included.
    for (unsigned i = 0; i < count; ++i)
        r.responseHeaders.emplace_back(headers[i].name ? headers[i].name : "", headers[i].value ? headers[i].value : "");
}
inline int onRetry(orvi_handle, int, unsigned, int, int, const char *, void *u) {
    Record &r = rec(u);
    std::lock_guard<std::mutex> lock(r.m);
    ++r.retryAsks;
    // The ask is counted before the comparison, refused ones included. With retryLimit 2 and
    // retryAnswer 1, the first two asks get 1 and the third gets 0.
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
    // An offset at or past the end leaves 0 instead of wrapping below zero. For a 10-byte body and
    // a capacity of 4, offset 0 provides 4 bytes, offset 8 provides 2 and offset 10 provides 0.
    const uint64_t left = offset < r.requestBody.size() ? r.requestBody.size() - offset : 0;
    const uint64_t n = left < capacity ? left : capacity;
    if (n) std::memcpy(buffer, r.requestBody.data() + offset, static_cast<size_t>(n));
    *provided = n;
}

// An engine with every callback of the suites registered; destroyed with the object.
class Engine {
public:
    // workers becomes both the initial and the maximum thread count while the minimum is fixed at
    // 2, so pass at least 2. The default chunk size is 2 MiB.
    explicit Engine(unsigned workers = 16, uint64_t chunkSize = 2097152, unsigned maxActive = 4) {
        orvi_config config;
        // Fields not assigned below must reach orviCreate as zero, not as stack garbage.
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
    // A copy would hold the same handle, and both destructors would destroy it.
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    orvi_handle handle = nullptr;
};

// SHA-256 through OpenSSL, or through the CryptoAPI in the Windows build.
class Sha256 {
public:
#ifdef _WIN32
    Sha256() {
        // A failed step leaves its handle at 0, which turns update into a no-op and makes hex
        // return an empty string.
        if (!CryptAcquireContextW(&_provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) _provider = 0;
        if (_provider && !CryptCreateHash(_provider, CALG_SHA_256, 0, 0, &_hash)) _hash = 0;
    }
    ~Sha256() {
        // The hash belongs to the provider, so it goes first.
        if (_hash) CryptDestroyHash(_hash);
        if (_provider) CryptReleaseContext(_provider, 0);
    }
    void update(const void *data, size_t size) {
        // The API takes a 32-bit count, so one call must stay below 4 GiB; sha256OfFile passes at
        // most 1 MiB at a time.
        if (_hash && size) CryptHashData(_hash, static_cast<const BYTE *>(data), static_cast<DWORD>(size), 0);
    }
    std::string hex() {
        BYTE digest[32];
        DWORD length = sizeof(digest);
        // length goes in as the buffer's capacity and comes back as the digest's size. Reading the
        // value finishes the hash, so no update may follow.
        if (!_hash || !CryptGetHashParam(_hash, HP_HASHVAL, digest, &length, 0)) return "";
        return toHex(digest, length);
    }
#else
    Sha256() : _context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(_context, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(_context); }
    void update(const void *data, size_t size) { EVP_DigestUpdate(_context, data, size); }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        // Finishes the context: call hex once per object, after the last update.
        EVP_DigestFinal_ex(_context, digest, &length);
        return toHex(digest, length);
    }
#endif
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

private:
    static std::string toHex(const unsigned char *digest, unsigned length) {
        std::string hex;
        // Two digits and the terminator; the zero padding keeps byte 10 as "0a", so the text is
        // always twice the digest's length.
        char two[3];
        for (unsigned i = 0; i < length; ++i) {
            std::snprintf(two, sizeof(two), "%02x", digest[i]);
            hex += two;
        }
        return hex;
    }
#ifdef _WIN32
    HCRYPTPROV _provider = 0;
    HCRYPTHASH _hash = 0;
#else
    EVP_MD_CTX *_context;
#endif
};

inline std::string sha256Hex(const void *data, size_t size) {
    Sha256 hash;
    hash.update(data, size);
    return hash.hex();
}

inline std::string sha256OfFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    Sha256 hash;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last short read sets the stream's fail state yet still delivers bytes, so gcount
        // decides, not the stream. A file of 1.5 MiB gives 1048576 bytes, then 524288, and the
        // loop ends.
        if (in.gcount() > 0) hash.update(block.data(), static_cast<size_t>(in.gcount()));
    }
    return hash.hex();
}

inline bool fileExists(const std::string &path) { return std::ifstream(path).good(); }

inline uint64_t fileSize(const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // Opened at the end, so the position is the size. A missing file and an empty one both give 0;
    // fileExists separates them.
    return in ? static_cast<uint64_t>(in.tellg()) : 0;
}

}  // namespace e2e
