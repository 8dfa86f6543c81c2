// The host side of the upload suites: one engine with every upload callback registered, recording
// what the library reports, and helpers for test files. Callbacks arrive on worker and WinHTTP
// threads; every field is guarded by m (waits are bounded so a lost callback fails a test).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestServer.h"
#include "orvi.h"

namespace uploadtest {

// One call of onRetry, stored before the answer is worked out, so retries also holds calls that
// were answered with no retry.
struct RetryCall {
  int chunkType = 0;
  unsigned chunkNumber = 0;
  int errorCode = 0;
  int httpStatus = 0;
};

struct ChunkHeaderCall {
  int chunkType = 0;
  unsigned chunkNumber = 0;
  std::string url;
};

struct HostOptions {
  int serverType = ORVI_SERVER_TYPE_DEFAULT;
  uint32_t workers = 8;
  uint32_t chunkedUploadsByDefault = 0;
  uint64_t chunkSize = 0;  // 0: the default
  bool chunkHeaders = false;  // answer the add-chunk-header callback with "X-Orvi-Chunk: <type>-<number>"
  std::vector<std::pair<std::string, std::string>> requestHeaders;  // answered by the add-header callback
  uint32_t tryResumableTransfer = 0;
  std::string dataFolder;  // empty: a temporary folder of the host's own
};

class UploadHost {
 public:
  // Builds the configuration, creates the engine and registers the callbacks before a test can
  // start an upload. A constructor cannot fail a gtest assertion, so a failed orviCreate just
  // leaves engine null and the tests check for that first.
  explicit UploadHost(const HostOptions &options = HostOptions()) : options_(options) {
    orvi_config config;
    // Fields that are not set below go to the library as 0.
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = options.workers;
    // Keeps the minimum from exceeding the maximum: 8 workers give 2, a single worker gives 1.
    config.minWorkerThreads = std::min<uint32_t>(2, options.workers);
    config.initialWorkerThreads = options.workers;
    config.chunkSize = options.chunkSize;
    config.chunkedUploadsByDefault = options.chunkedUploadsByDefault;
    config.keepAlive = 1;
    config.timeoutBaseSeconds = 60;
    config.tryResumableTransfer = options.tryResumableTransfer;
    config.dataFolder = options.dataFolder.empty() ? dataDir_.path().c_str() : options_.dataFolder.c_str();
    engine = orviCreate(&config);
    if (engine == nullptr) return;
    orviRegisterCompletionCallback(engine, &UploadHost::onComplete);
    orviRegisterErrorCallback(engine, &UploadHost::onError);
    orviRegisterCancellationCallback(engine, &UploadHost::onCancel);
    orviRegisterStatusLineCallback(engine, &UploadHost::onStatus);
    orviRegisterPausedCallback(engine, &UploadHost::onPaused);
    orviRegisterResponseBodyCallback(engine, &UploadHost::onBody);
    orviRegisterRequestBodyCallback(engine, &UploadHost::onRequestBody, &UploadHost::onRequestBodyLength);
    orviRegisterSetServerTypeCallback(engine, &UploadHost::onServerType);
    orviRegisterChunkErrorRetryCallback(engine, &UploadHost::onRetry);
    // Registered on request only, so chunkHeaderCalls stays empty in a host built without
    // chunkHeaders.
    if (options.chunkHeaders) orviRegisterAddChunkHeaderCallback(engine, &UploadHost::onChunkHeaders);
    if (!options.requestHeaders.empty()) orviRegisterAddHeaderCallback(engine, &UploadHost::onRequestHeaders);
  }
  ~UploadHost() {
    // Runs in the destructor body, while the mutex, the counters and the temporary folder still
    // exist; the members are destroyed only after it returns.
    if (engine != nullptr) orviDestroy(&engine);
  }
  // A copy would hold the same engine handle and destroy it a second time, and callbacks would
  // still report to the object whose address was passed at the upload.
  UploadHost(const UploadHost &) = delete;
  UploadHost &operator=(const UploadHost &) = delete;

  orvi_handle engine = nullptr;

  // The memory body served by the request-body callbacks.
  void setMemoryBody(std::string body) {
    // Set the body before uploadFromMemory and leave it alone until the upload ends: its length
    // and its pieces are read in separate callbacks.
    std::lock_guard<std::mutex> g(m);
    memoryBody_ = std::move(body);
  }
  // Answer of the chunk-retry callback (default: no retry).
  void setRetryAnswer(std::function<bool(const RetryCall &)> answer) {
    std::lock_guard<std::mutex> g(m);
    retryAnswer_ = std::move(answer);
  }

  unsigned upload(int verb, const std::string &url, const std::string &path, int chunkingMode,
                  orvi_error *result = nullptr) {
    unsigned id = 0;
    // Passing this as user data is what lets the static callbacks find their host again through
    // self(). The id stays 0 if the library does not write one.
    const orvi_error rc = orviUpload(engine, verb, url.c_str(), path.c_str(), chunkingMode, 0, this, &id);
    if (result) *result = rc;
    EXPECT_EQ(ORVI_SUCCESS, rc);
    return id;
  }
  unsigned uploadFromMemory(int verb, const std::string &url) {
    unsigned id = 0;
    EXPECT_EQ(ORVI_SUCCESS, orviUploadFromMemory(engine, verb, url.c_str(), 0, this, &id));
    return id;
  }

  // Waits until a final callback (completion, error or cancellation) was made.
  bool waitFinished(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock<std::mutex> g(m);
    // The predicate is checked before the first wait, so a callback that came earlier still
    // counts. False means that the time ran out.
    return cv.wait_for(g, timeout, [&] { return completions + errors + cancellations > 0; });
  }
  bool waitPaused(int n = 1, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> g(m);
    // A final callback ends the wait early, as no pause can be expected after it. The second test
    // of pauses then decides the result, still under m: an upload that completed without pausing
    // gives false at once instead of after the full timeout.
    return cv.wait_for(g, timeout, [&] { return pauses >= n || completions + errors + cancellations > 0; }) &&
           pauses >= n;
  }
  // Gives late callbacks a moment to show up (there must be none after the final one).
  void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

  std::mutex m;
  std::condition_variable cv;
  int completions = 0, errors = 0, cancellations = 0, pauses = 0;
  int errorCode = 0;
  std::string errorMessage;
  std::vector<int> statuses;
  std::string responseBody;
  std::vector<RetryCall> retries;
  std::vector<ChunkHeaderCall> chunkHeaderCalls;
  int serverTypeCalls = 0;

  std::string describe() {
    // Takes m itself, so it must not be called by code that already holds it; std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> g(m);
    return "completions " + std::to_string(completions) + ", errors " + std::to_string(errors) + " (" +
           std::to_string(errorCode) + " " + errorMessage + "), cancellations " + std::to_string(cancellations) +
           ", pauses " + std::to_string(pauses);
  }

 private:
  static UploadHost *self(void *userData) { return static_cast<UploadHost *>(userData); }
  // Counts under m and notifies after unlocking, so a woken waiter does not run straight into a
  // lock that is still held.
  void bump(int &counter) {
    {
      std::lock_guard<std::mutex> g(m);
      ++counter;
    }
    cv.notify_all();
  }
  static void onComplete(orvi_handle, void *u) { self(u)->bump(self(u)->completions); }
  static void onCancel(orvi_handle, void *u) { self(u)->bump(self(u)->cancellations); }
  static void onPaused(orvi_handle, void *u) { self(u)->bump(self(u)->pauses); }
  static void onError(orvi_handle, int code, const char *message, void *u) {
    UploadHost *h = self(u);
    {
      // Code and message are stored before bump() raises errors, so a test woken by waitFinished
      // finds both filled in.
      std::lock_guard<std::mutex> g(h->m);
      h->errorCode = code;
      h->errorMessage = message ? message : "";
    }
    h->bump(h->errors);
  }
  static void onStatus(orvi_handle, const char *, int status, const char *, void *u) {
    UploadHost *h = self(u);
    {
      std::lock_guard<std::mutex> g(h->m);
      h->statuses.push_back(status);
    }
    // Wakes tests that wait on cv for the status line itself, before any final callback.
    h->cv.notify_all();
  }
  static void onBody(orvi_handle, uint64_t, const void *data, uint64_t size, void *u) {
    UploadHost *h = self(u);
    std::lock_guard<std::mutex> g(h->m);
    h->responseBody.append(static_cast<const char *>(data), static_cast<size_t>(size));
  }
  static void onRequestBodyLength(orvi_handle, uint64_t *length, void *u) {
    UploadHost *h = self(u);
    std::lock_guard<std::mutex> g(h->m);
    *length = h->memoryBody_.size();
  }
  static void onRequestBody(orvi_handle, uint64_t offset, void *buffer, uint64_t *provided, uint64_t size, void *u) {
    UploadHost *h = self(u);
    std::lock_guard<std::mutex> g(h->m);
    *provided = 0;
    // Offsets at or past the end get 0 bytes. The check also keeps the unsigned subtraction below
    // from wrapping.
    if (offset >= h->memoryBody_.size()) return;
    // Small pieces, so that a body takes many calls.
    const uint64_t n = std::min<uint64_t>({size, h->memoryBody_.size() - offset, 10000});
    // With a 25000 byte body and a large buffer, offsets 0 and 10000 yield 10000 bytes each,
    // offset 20000 yields 5000 and offset 25000 yields none.
    std::memcpy(buffer, h->memoryBody_.data() + offset, static_cast<size_t>(n));
    *provided = n;
  }
  static void onServerType(orvi_handle, int *serverType, void *u) {
    UploadHost *h = self(u);
    std::lock_guard<std::mutex> g(h->m);
    ++h->serverTypeCalls;
    *serverType = h->options_.serverType;
  }
  static int onRetry(orvi_handle, int chunkType, unsigned chunkNumber, int errorCode, int httpStatus, const char *,
                     void *u) {
    UploadHost *h = self(u);
    std::lock_guard<std::mutex> g(h->m);
    RetryCall call{chunkType, chunkNumber, errorCode, httpStatus};
    h->retries.push_back(call);
    // Without an answer function the result is 0, no retry. The function runs while m is held, so
    // it must not lock m or call describe() or another helper that does.
    return h->retryAnswer_ && h->retryAnswer_(call) ? 1 : 0;
  }
  static void onRequestHeaders(orvi_handle, orvi_header *headers, unsigned capacity, unsigned *count, void *u) {
    const auto &wanted = self(u)->options_.requestHeaders;
    unsigned n = 0;
    // Stops at whichever ends first, the library's array or the list: three wanted headers with
    // capacity 2 report a count of 2. snprintf cuts a text that is too long and still terminates
    // it.
    for (; n < capacity && n < wanted.size(); ++n) {
      std::snprintf(headers[n].name, sizeof(headers[n].name), "%s", wanted[n].first.c_str());
      std::snprintf(headers[n].value, sizeof(headers[n].value), "%s", wanted[n].second.c_str());
    }
    *count = n;
  }
  static void onChunkHeaders(orvi_handle, int chunkType, const char *url, unsigned chunkNumber, orvi_header *headers,
                             unsigned capacity, unsigned *count, void *u) {
    UploadHost *h = self(u);
    {
      std::lock_guard<std::mutex> g(h->m);
      h->chunkHeaderCalls.push_back(ChunkHeaderCall{chunkType, chunkNumber, url ? url : ""});
    }
    *count = 0;
    // With no room the count stays 0, though the call has already been recorded above.
    if (capacity == 0) return;
    std::snprintf(headers[0].name, sizeof(headers[0].name), "%s", "X-Orvi-Chunk");
    std::snprintf(headers[0].value, sizeof(headers[0].value), "%d-%u", chunkType, chunkNumber);
    *count = 1;
  }

  HostOptions options_;
  orvitest::TempDir dataDir_;
  std::string memoryBody_;
  std::function<bool(const RetryCall &)> retryAnswer_;
};

// Deterministic file content that differs from part to part.
inline std::string makeContent(uint64_t size, uint32_t seed = 1) {
  std::string s(static_cast<size_t>(size), '\0');
  // Unsigned arithmetic wraps modulo 2^32, so the same size and seed give the same bytes on each
  // run, and a test can compare against the string it kept.
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < s.size(); ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after very few steps;
    // with them, swapped parts could look alike.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string writeFile(const orvitest::TempDir &dir, const std::string &name, const std::string &content) {
  const std::string path = dir.path() + "/" + name;
  // Truncating lets a name be written again with shorter content. The stream is closed when the
  // function returns, so the bytes have left its buffer before the caller hands the path to an
  // upload.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return path;
}

}  // namespace uploadtest
