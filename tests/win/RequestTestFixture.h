// Test doubles for driving WOrviRequest against real servers: a callback handler that records what the host
// would see, a transfer whose request-facing answers the test sets, a statistics fake that records block
// sizes, and a runner that fails the test (and ends the process) when a request never finishes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientCallbackHandler.h"
#include "HttpGetCache.h"
#include "ORVIStatsAggregator.h"
#include "ProxyConfig.h"
#include "Request.h"
#include "SharedConnection.h"
#include "Transfer.h"
#include "WOrviRequest.h"
#include "orvi_callbacks.h"

namespace reqtest {

// What the host would have been told, and what it answers.
class RecordingHandler : public ClientCallbackHandler {
public:
    RecordingHandler() : ClientCallbackHandler(nullptr, &_callbacks, nullptr) {}

    struct Write {
        uint64_t offset;
        uint64_t size;
    };

    // Host answers (set before the request runs).
    HeaderList requestHeaders;
    HeaderList parameters;
    unsigned timeoutSeconds = 30;
    bool validateChain = true;
    std::string requestBody;          // served by the request-body callback
    // A value larger than requestBody makes a host that promises too much: with a 3-byte
    // requestBody and 10 announced here, the length callback answers 10, but the body callback
    // provides 3 bytes and then 0.
    uint64_t announcedLength = 0;     // the content-length answer; requestBody.size() when 0 and body set
    bool announceBodyLength = true;
    // Compared with the offset at which a call starts, so a block is never cut short at this
    // point. With 100 here, a long requestBody and 64-byte buffers, the calls at 0 and 64 are
    // served in full, and the call at 128 gets 0 bytes.
    uint64_t stopProvidingAfter = UINT64_MAX;  // a host that runs dry early
    // Receives the end offset of the block just stored (offset + size), not a running total.
    std::function<void(uint64_t)> onBody;      // runs inside each response-body callback

    HeaderList invokeRequestHeadersCallback() override { return requestHeaders; }
    HeaderList invokeAddParametersCallback() override { return parameters; }
    unsigned invokeSetTimeoutCallback() override { return timeoutSeconds; }
    bool invokeShouldValidateCertificateChain(const std::string &) override { return validateChain; }

    void invokeRequestBodyContentLengthCallback(uint64_t *contentLength) override {
        // Leaves *contentLength untouched, so the caller's own initial value stands as the answer.
        if (!announceBodyLength) return;
        *contentLength = announcedLength ? announcedLength : requestBody.size();
    }
    void invokeRequestBodyCallback(uint64_t offset, void *buffer, uint64_t *bytesProvided,
                                   uint64_t bufferSize) override {
        *bytesProvided = 0;
        if (offset >= stopProvidingAfter) return;
        // With an empty requestBody the content is made up on the fly, so a test can announce a
        // huge upload without holding it in memory. With announcedLength also 0, nothing is
        // provided.
        if (requestBody.empty()) {
            // A large announced body of zeros.
            const uint64_t left = announcedLength > offset ? announcedLength - offset : 0;
            // The last block is cut to what was announced: with 100 announced and 64-byte buffers,
            // the call at offset 64 provides 36 bytes. Each byte is the letter 'z'.
            const uint64_t n = std::min(left, bufferSize);
            memset(buffer, 'z', n);
            *bytesProvided = n;
            return;
        }
        if (offset >= requestBody.size()) return;
        const uint64_t n = std::min<uint64_t>(requestBody.size() - offset, bufferSize);
        memcpy(buffer, requestBody.data() + offset, n);
        *bytesProvided = n;
    }
    void invokeResponseBodyCallback(uint64_t offset, const void *data, uint64_t size) override {
        {
            std::lock_guard<std::mutex> guard(_m);
            writes.push_back({offset, size});
            // Blocks may arrive in any order, so the body grows to the furthest end seen and each
            // block is copied to its own offset. A 50-byte block at offset 100 arriving first
            // makes the body 150 bytes long, with null bytes in the first 100 until they are
            // written.
            if (body.size() < offset + size) body.resize(offset + size);
            memcpy(&body[offset], data, size);
        }
        // Called after the lock is released, so a slow onBody does not hold up other callbacks,
        // and one that leads to another callback on this handler cannot deadlock on _m.
        if (onBody) onBody(offset + size);
    }
    void invokeProgressCallback(uint64_t delta) override { progress += delta; }
    void invokeStatusLineCallback(const char *version, int status, const char *reason) override {
        std::lock_guard<std::mutex> guard(_m);
        // A std::string must not be built from a null pointer, so null text is recorded as an
        // empty string.
        statusLines.push_back({version ? version : "", status, reason ? reason : ""});
    }
    void invokeResponseHeaderCallback(const HeaderList &headers, bool failed) override {
        std::lock_guard<std::mutex> guard(_m);
        // Each delivery replaces the headers and the failed flag of the one before;
        // headerDeliveries is what shows a test that there was more than one.
        responseHeaders = headers;
        headersFailed = failed;
        ++headerDeliveries;
    }

    struct StatusLine {
        std::string version;
        int status;
        std::string reason;
    };
    // Recorded on callback threads; read after execute returned.
    std::vector<Write> writes;
    std::string body;
    std::vector<StatusLine> statusLines;
    HeaderList responseHeaders;
    bool headersFailed = false;
    int headerDeliveries = 0;
    std::atomic<uint64_t> progress{0};

    // First match, any case. An absent header and one with an empty value both give an empty
    // string; hasHeader tells them apart. Neither takes the lock, so call them once the request
    // has finished.
    std::string header(const std::string &name) const {
        for (const auto &h : responseHeaders) {
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
        }
        return std::string();
    }
    bool hasHeader(const std::string &name) const {
        for (const auto &h : responseHeaders) {
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
        }
        return false;
    }

private:
    orvi_callbacks _callbacks;
    std::mutex _m;
};

// Records every block reported, with the target rates the test sets.
class RecordingStats : public ORVIStatsAggregator {
public:
    void recordChunk(uint64_t bytes, bool upload) override {
        // Guards only the appending. Tests read uploads and downloads directly, without the lock,
        // so they should do so after the request has finished.
        std::lock_guard<std::mutex> guard(_m);
        (upload ? uploads : downloads).push_back(bytes);
    }
    uint64_t getUploadSpeed() override { return 0; }
    uint64_t getDownloadSpeed() override { return 0; }
    uint64_t getUploadTargetRate() override { return uploadTarget; }
    uint64_t getDownloadTargetRate() override { return downloadTarget; }
    void setTargetDataRates(uint64_t, uint64_t) override {}

    uint64_t uploadTarget = 0;
    uint64_t downloadTarget = 0;
    std::vector<uint64_t> uploads;
    std::vector<uint64_t> downloads;

private:
    std::mutex _m;
};

// A cache that serves one stored body and records what it is offered.
class FakeCache : public HttpGetCache {
public:
    std::string stored;  // served for any lookup when not empty
    bool cacheable = true;
    uint64_t maxEntrySize = 16777216;
    // Answers 0 even when stored is set; the stored body is served through getData and readData
    // alone.
    uint32_t getDataSize(const std::string &, const CacheValidators &, const OrviNumberedRange &) override { return 0; }
    int32_t getData(const std::string &, const CacheValidators &, const OrviNumberedRange &range, uint8_t *buffer,
                    uint32_t size) override {
        // The result is 1 when nothing is stored, 2 when the buffer or the stored body is shorter
        // than the range, and 0 on success. Only the range's length counts, not its position: a
        // 10-byte range gets the first 10 bytes of stored wherever it starts.
        if (stored.empty()) return 1;
        if (size < range.length || stored.size() < range.length) return 2;
        memcpy(buffer, stored.data(), range.length);
        return 0;
    }
    int32_t putData(const std::string &, const HeaderList &, const uint8_t *data, uint32_t length) override {
        std::lock_guard<std::mutex> guard(_m);
        // Recorded whole and at once, without the maxEntrySize check that appendStore makes.
        offered.emplace_back(reinterpret_cast<const char *>(data), length);
        return 0;
    }
    bool isCacheable(const std::string &, const HeaderList &) override { return cacheable; }
    void clear() override {}
    uint64_t getMaxEntrySize() const override { return maxEntrySize; }
    // Stores in blocks: the body is offered when its store is committed.
    uint64_t beginStore(const std::string &, const HeaderList &) override {
        std::lock_guard<std::mutex> guard(_m);
        // Ids start at 1, so 0 never names a store. Creating the empty entry here means that a
        // store committed without any append still offers an empty body.
        pending[++lastEntry].clear();
        return lastEntry;
    }
    bool appendStore(uint64_t entry, const uint8_t *data, uint32_t length) override {
        std::lock_guard<std::mutex> guard(_m);
        auto it = pending.find(entry);
        if (it == pending.end()) return false;
        // The limit is inclusive: with the default, a store of exactly 16777216 bytes is kept and
        // one more byte discards all of it. After that the id is unknown, so later appends return
        // false and a commit offers nothing.
        if (it->second.size() + length > maxEntrySize) {
            pending.erase(it);
            return false;
        }
        it->second.append(reinterpret_cast<const char *>(data), length);
        return true;
    }
    void commitStore(uint64_t entry) override {
        std::lock_guard<std::mutex> guard(_m);
        auto it = pending.find(entry);
        if (it == pending.end()) return;
        offered.push_back(it->second);
        pending.erase(it);
    }
    void dropStore(uint64_t entry) override {
        std::lock_guard<std::mutex> guard(_m);
        pending.erase(entry);
    }
    int32_t readData(const std::string &uri, const CacheValidators &validators, const OrviNumberedRange &range,
                     uint8_t *block, uint32_t blockSize,
                     const std::function<bool(const uint8_t *, uint32_t)> &deliver) override {
        // Uses the same result codes as getData and likewise serves from the start of stored, but
        // hands the bytes over in pieces through the caller's block.
        if (stored.empty()) return 1;
        if (stored.size() < range.length) return 2;
        for (uint64_t done = 0; done < range.length;) {
            // The last piece is shortened: a 10-byte range with a 4-byte block is delivered as 4,
            // 4 and 2 bytes. blockSize must be above 0 for the loop to advance.
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(blockSize, range.length - done));
            memcpy(block, stored.data() + done, n);
            done += n;
            // A false from deliver ends the reading early, yet the result is still 0, so the
            // caller has to remember that it stopped.
            if (!deliver(block, n)) break;
        }
        return 0;
    }
    // Counts the stores begun but neither committed, dropped nor discarded for size. A test can
    // expect 0 here once a request has ended, to show that it left no store open.
    size_t pendingStores() {
        std::lock_guard<std::mutex> guard(_m);
        return pending.size();
    }
    std::vector<std::string> offeredBodies() {
        std::lock_guard<std::mutex> guard(_m);
        return offered;
    }

private:
    std::mutex _m;
    std::vector<std::string> offered;  // the bodies offered or committed, in order
    std::map<uint64_t, std::string> pending;
    uint64_t lastEntry = 0;
};

// A transfer whose answers to its requests the test sets.
class FakeTransfer : public Transfer {
public:
    FakeTransfer(SharedConnection *connection, const std::string &url, const ClientCallbackHandlerPtr &handler)
        : Transfer(nullptr, connection, url, 0, 0, handler) {}

    // Hands out no work and reports itself finished: tests create a request through Harness and
    // execute it directly rather than drawing it from the transfer.
    Work *getNextWork() override { return nullptr; }
    bool onFinish(Work *) override { return false; }
    bool isFinished() override { return true; }
    unsigned getAvailableWorkCount() override { return 0; }
    bool isChunkingEnabled() override { return chunked; }
    int getChunkType() override { return ORVI_CHUNK_TYPE_CHUNK; }
    bool isCancellable() override { return true; }
    ProxyConfig *getProxyConfig() override { return &proxyConfig; }
    ORVIStatsAggregator *getStatsAggregator() override { return &stats; }
    HttpGetCache *getHttpGetCache() override { return cache; }
    unsigned getMaxWorkerCount() override { return maxWorkers; }
    bool isKeepAliveEnabled() override { return keepAlive; }

    bool onChunkFailed(unsigned chunkNumber, const OrviErrorPtr &error, const OrviHTTPErrorPtr &httpError) override {
        std::lock_guard<std::mutex> guard(_m);
        chunkFailures.push_back({chunkNumber, error, httpError});
        // The test decides through retryChunks what the request is told after a failed chunk, and
        // the same answer is given each time. Every failure is recorded first.
        return retryChunks;
    }

    void wantGzip(bool wanted) { setGzipWanted(wanted); }

    struct ChunkFailure {
        unsigned chunk;
        OrviErrorPtr error;
        OrviHTTPErrorPtr httpError;
    };

    bool chunked = false;
    bool retryChunks = false;
    bool keepAlive = true;
    unsigned maxWorkers = 1;
    // Not owned: a test that sets it must keep the cache alive for as long as requests may use it.
    // Null means the transfer has no cache to offer.
    HttpGetCache *cache = nullptr;
    ProxyConfig proxyConfig;
    RecordingStats stats;
    std::vector<ChunkFailure> chunkFailures;

private:
    std::mutex _m;
};

// Runs execute on its own thread; a request that does not finish in time fails the test and ends the
// process, since the blocked worker cannot be reclaimed.
inline void runWithTimeout(Work &work, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Captures work by reference, which holds because this function returns only after the worker
    // has been joined; on a time-out it does not return at all.
    std::packaged_task<void()> task([&work] { work.execute(); });
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "request did not finish within " << limit.count() << " s";
        fprintf(stderr, "request did not finish: giving up\n");
        // _Exit need not flush stdio buffers, so the message is pushed out first.
        fflush(stderr);
        // Ends the process without running destructors. Returning instead would destroy a
        // std::thread that is still joinable, which calls std::terminate, and would let the test
        // tear down objects the blocked worker still uses.
        std::_Exit(1);
    }
    worker.join();
}

// The parts every request test needs: one session, a handler and a transfer.
struct Harness {
    explicit Harness(const std::string &url = "http://127.0.0.1/") {
        handler = std::make_shared<RecordingHandler>();
        // The url given here goes to the transfer only; make and makeRange take the url of each
        // request separately.
        transfer = std::make_shared<FakeTransfer>(&session, url, handler);
    }
    std::unique_ptr<WOrviRequest> make(int verb, const std::string &url, RequestOperation op,
                                       const std::string &filePath = "", bool discard = false) {
        // The caller owns the request. It was created with a plain pointer to transfer, so destroy
        // it before the harness. The static_cast is unchecked and relies on the factory creating a
        // WOrviRequest.
        return std::unique_ptr<WOrviRequest>(static_cast<WOrviRequest *>(
            createHttpRequest(transfer.get(), verb, url, op, filePath, discard, handler)));
    }
    std::unique_ptr<WOrviRequest> makeRange(int verb, const std::string &url, RequestOperation op,
                                            const OrviNumberedRange &range, const std::string &filePath = "",
                                            bool discard = false) {
        return std::unique_ptr<WOrviRequest>(static_cast<WOrviRequest *>(
            createRangeHttpRequest(transfer.get(), verb, url, op, filePath, range, discard, handler)));
    }

    // Declared first so that it is destroyed last: the transfer was constructed with a plain
    // pointer to it.
    SharedConnection session;
    std::shared_ptr<RecordingHandler> handler;
    std::shared_ptr<FakeTransfer> transfer;
};

}  // namespace reqtest
