// ctest-label: concurrency
// ClientCallbackHandler: gating, once-only answers shared between threads, mutually exclusive final
// callbacks, progress throttling, bounded reading of host header records, and exception catching.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientCallbackHandler.h"
#include "OrviEngine.h"
#include "StubEngine.h"
#include "TestSeams.h"
#include "orvi_callbacks.h"

namespace {

// The handler asks the engine only for its settings and default time-out: all-zero settings
// (the test sets the words it needs) and a time-out no default would give.
class FakeEngine : public StubEngine {
public:
    FakeEngine() {
        config = orvi_config{};
        defaultTimeout = 77;
    }
};

// A handler whose progress clock the test sets.
class TestHandler : public ClientCallbackHandler {
public:
    using ClientCallbackHandler::ClientCallbackHandler;
    // Atomic because several reporting threads may read it through nowMillis. It stands still
    // until a test moves it, so throttling does not depend on real time.
    std::atomic<uint64_t> now{1000000};

protected:
    uint64_t nowMillis() override { return now.load(); }
};

// What the host callbacks saw; the callbacks find it through userData.
struct Host {
    // Guards the progress and header lists and the last error. The counters are atomic and need no
    // lock. Tests read the lists without it, once the calls have returned or their threads are
    // joined.
    std::mutex mutex;
    std::atomic<int> completions{0}, errors{0}, cancellations{0}, statusLines{0}, headerAsks{0}, parameterAsks{0},
        timeoutAsks{0}, serverTypeAsks{0}, policyAsks{0}, bodies{0}, pauses{0};
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::vector<std::pair<std::string, std::string>>> responseHeaders;
    int lastErrorCode = 0;
    std::string lastErrorMessage;
    std::string policyUrl;

    // Scripted answers.
    unsigned headerCount = 0;
    // Kept apart from headerCount so that a test can claim more records than it fills.
    std::vector<std::pair<std::string, std::string>> headersToGive;
    bool fillWholeName = false;  // name without a terminating NUL
    unsigned timeoutAnswer = 0;
    int serverTypeAnswer = 0;
    int validateAnswer = 1;
    int retryAnswer = 1;

    // A gate that holds the once-only callback until the test opens it.
    std::mutex gateMutex;
    std::condition_variable gateCv;
    // Open by default, so waitGate returns at once except in tests that close the gate first.
    bool gateOpen = true;
    // Set on entry and not cleared again; tests poll it to learn that a callback is running before
    // they act on the waiting threads.
    std::atomic<bool> inCallback{false};
    // The flag is raised before the wait, or a test polling inCallback would never get to open the
    // gate. The predicate covers both spurious wake-ups and a gate opened before the wait began.
    void waitGate() {
        inCallback = true;
        std::unique_lock<std::mutex> lock(gateMutex);
        gateCv.wait(lock, [&] { return gateOpen; });
    }
    // gateOpen changes under the mutex; otherwise a waiter could test it, miss the notification
    // and then sleep for good.
    void openGate() {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
        gateCv.notify_all();
    }
};

Host *hostOf(void *userData) { return static_cast<Host *>(userData); }

void onCompletion(orvi_handle, void *u) { ++hostOf(u)->completions; }
void onCancellation(orvi_handle, void *u) { ++hostOf(u)->cancellations; }
// Code and text are stored under one lock so that they belong to the same error, and the text is
// copied so that tests can read it after the call.
void onError(orvi_handle, int code, const char *message, void *u) {
    Host *h = hostOf(u);
    std::lock_guard<std::mutex> lock(h->mutex);
    ++h->errors;
    h->lastErrorCode = code;
    h->lastErrorMessage = message;
}
void onStatusLine(orvi_handle, const char *, int, const char *, void *u) { ++hostOf(u)->statusLines; }
void onProgress(orvi_handle, uint64_t done, uint64_t total, void *u) {
    Host *h = hostOf(u);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->progress.emplace_back(done, total);
}
void onResponseBody(orvi_handle, uint64_t, const void *, uint64_t, void *u) { ++hostOf(u)->bodies; }
void onPaused(orvi_handle, void *u) { ++hostOf(u)->pauses; }
// The pairs are copied into a local list before the lock is taken. An empty list may arrive as a
// null pointer, which is fine because the loop then never runs.
void onResponseHeaders(orvi_handle, const orvi_header_pair *pairs, unsigned count, void *u) {
    Host *h = hostOf(u);
    std::vector<std::pair<std::string, std::string>> got;
    for (unsigned i = 0; i < count; ++i) got.emplace_back(pairs[i].name, pairs[i].value);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->responseHeaders.push_back(got);
}
// Writes at most capacity records but reports headerCount unchanged, even when it is larger. The
// handler has to cope with a count that it cannot trust.
void fillRecords(Host *h, orvi_header *records, unsigned capacity, unsigned *count) {
    for (size_t i = 0; i < h->headersToGive.size() && i < capacity; ++i) {
        std::strncpy(records[i].name, h->headersToGive[i].first.c_str(), sizeof(records[i].name) - 1);
        std::strncpy(records[i].value, h->headersToGive[i].second.c_str(), sizeof(records[i].value) - 1);
    }
    // Overwrites every byte of the first record, leaving no NUL, so a reader that relied on
    // termination would run past the array. This also replaces a header copied into that record
    // above.
    if (h->fillWholeName) {
        std::memset(records[0].name, 'N', sizeof(records[0].name));
        std::memset(records[0].value, 'V', sizeof(records[0].value));
    }
    *count = h->headerCount;
}
// The question is counted before the gate, so a held callback already shows up in headerAsks.
void onRequestHeaders(orvi_handle, orvi_header *records, unsigned capacity, unsigned *count, void *u) {
    Host *h = hostOf(u);
    ++h->headerAsks;
    h->waitGate();
    fillRecords(h, records, capacity, count);
}
void onParameters(orvi_handle, orvi_header *records, unsigned capacity, unsigned *count, void *u) {
    Host *h = hostOf(u);
    ++h->parameterAsks;
    fillRecords(h, records, capacity, count);
}
void onChunkHeaders(orvi_handle, int, const char *, unsigned, orvi_header *records, unsigned capacity,
                    unsigned *count, void *u) {
    fillRecords(hostOf(u), records, capacity, count);
}
void onTimeout(orvi_handle, unsigned *seconds, void *u) {
    Host *h = hostOf(u);
    ++h->timeoutAsks;
    *seconds = h->timeoutAnswer;
}
void onServerType(orvi_handle, int *type, void *u) {
    Host *h = hostOf(u);
    ++h->serverTypeAsks;
    *type = h->serverTypeAnswer;
}
void onPolicy(orvi_handle, const char *url, int *validate, void *u) {
    Host *h = hostOf(u);
    ++h->policyAsks;
    h->policyUrl = url;
    // The flag arrives as 1: validation stays on unless the host clears it.
    EXPECT_EQ(1, *validate);
    *validate = h->validateAnswer;
}
int onRetry(orvi_handle, int, unsigned, int, int, const char *, void *u) { return hostOf(u)->retryAnswer; }

void throwingVoid(orvi_handle, void *) { throw std::runtime_error("host failure"); }
// Throws an int, which a handler catching only std::exception would let through.
void throwingHeaders(orvi_handle, orvi_header *, unsigned, unsigned *, void *) { throw 42; }
// Stores a value before throwing, as do the policy, body and length versions below, so that the
// tests can show that a half-made answer is dropped.
void throwingTimeout(orvi_handle, unsigned *s, void *) {
    *s = 5;
    throw std::runtime_error("x");
}
void throwingPolicy(orvi_handle, const char *, int *v, void *) {
    *v = 0;
    throw std::runtime_error("x");
}
void throwingBody(orvi_handle, uint64_t, void *, uint64_t *provided, uint64_t, void *) {
    *provided = 99;
    throw std::runtime_error("x");
}
void throwingLength(orvi_handle, uint64_t *length, void *) {
    *length = 99;
    throw std::runtime_error("x");
}
int throwingRetry(orvi_handle, int, unsigned, int, int, const char *, void *) { throw std::runtime_error("x"); }
void throwingError(orvi_handle, int, const char *, void *) { throw std::runtime_error("x"); }

class CallbackHandlerTest : public ::testing::Test {
protected:
    FakeEngine engine;
    orvi_callbacks callbacks;
    Host host;
    std::shared_ptr<TestHandler> handler;

    void SetUp() override {
        // The engine's settings start at zero, and a zero interval switches progress calls off
        // altogether.
        engine.config.progressIntervalMs = 2000;
        callbacks.completionCallback = &onCompletion;
        callbacks.cancellationCallback = &onCancellation;
        callbacks.errorCallback = &onError;
        callbacks.statusLineCallback = &onStatusLine;
        // The handler works on the fixture's own callbacks structure: tests fill further slots
        // after this point and the handler uses them. The raw pointers stay valid because handler
        // is declared last and its reference is therefore released first.
        handler = std::make_shared<TestHandler>(handleOfEngine(&engine), &callbacks, &host);
    }
};

TEST_F(CallbackHandlerTest, UnregisteredSlotsGiveDefaults) {
    EXPECT_TRUE(handler->invokeRequestHeadersCallback().empty());
    EXPECT_TRUE(handler->invokeAddParametersCallback().empty());
    EXPECT_EQ(77u, handler->invokeSetTimeoutCallback()) << "no callback: the engine's default, never none";
    EXPECT_EQ(0, handler->invokeSetServerTypeCallback());
    EXPECT_TRUE(handler->invokeShouldValidateCertificateChain("https://x/"));
    // Without a callback the answer is not to retry.
    EXPECT_FALSE(handler->invokeChunkErrorRetryCallback(1, 1, createOrviError(ORVI_DOWNLOAD_FAILED, "m"), "t", 500));
    HeaderList out;
    handler->invokeChunkHeadersCallback(1, "https://x/", 1, out);
    EXPECT_TRUE(out.empty());
    handler->invokeProgressCallback(10);  // no slot: nothing, and nothing counted
    uint64_t provided = 5;
    handler->invokeRequestBodyCallback(0, nullptr, &provided, 0);
    // The count keeps the caller's 5; a missing slot leaves the output alone instead of setting it
    // to zero.
    EXPECT_EQ(5u, provided);
}

TEST_F(CallbackHandlerTest, OnceOnlyAnswersAreAskedOnceAndStored) {
    callbacks.setTimeoutCallback = &onTimeout;
    callbacks.setServerTypeCallback = &onServerType;
    callbacks.sslCertificatePolicyCallback = &onPolicy;
    callbacks.addParametersCallback = &onParameters;
    host.timeoutAnswer = 30;
    host.serverTypeAnswer = ORVI_SERVER_TYPE_S3_MULTIPART;
    host.validateAnswer = 0;
    host.headersToGive = {{"a", "1"}, {"", ""}, {"a", "2"}};
    host.headerCount = 3;
    // The first pass asks the host and the next two must be served from the stored answers, so
    // each ask counter ends at 1 after three rounds.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(30u, handler->invokeSetTimeoutCallback());
        EXPECT_EQ(1, handler->invokeSetServerTypeCallback());
        EXPECT_FALSE(handler->invokeShouldValidateCertificateChain("https://host/file"));
        // Empty names and duplicates stay.
        HeaderList expected = {{"a", "1"}, {"", ""}, {"a", "2"}};
        EXPECT_EQ(expected, handler->invokeAddParametersCallback());
    }
    EXPECT_EQ(1, host.timeoutAsks.load());
    EXPECT_EQ(1, host.serverTypeAsks.load());
    EXPECT_EQ(1, host.policyAsks.load());
    EXPECT_EQ(1, host.parameterAsks.load());
    EXPECT_EQ("https://host/file", host.policyUrl);
}

TEST_F(CallbackHandlerTest, TimeoutZeroBecomesEngineDefault) {
    callbacks.setTimeoutCallback = &onTimeout;
    // A 0 from the host is treated like no answer and becomes 77. A callback that throws is
    // different: there the result is 0.
    host.timeoutAnswer = 0;
    EXPECT_EQ(77u, handler->invokeSetTimeoutCallback());
}

TEST_F(CallbackHandlerTest, InvalidServerTypesBecomeDefaultWithOneWarning) {
    // One value above and one below the accepted range. Answers are stored per handler, so each
    // value needs a new handler; the new LogCapture starts the warning count at zero.
    for (int answer : {3, -1}) {
        LogCapture log;
        Host h;
        h.serverTypeAnswer = answer;
        callbacks.setServerTypeCallback = &onServerType;
        TestHandler hd(handleOfEngine(&engine), &callbacks, &h);
        EXPECT_EQ(0, hd.invokeSetServerTypeCallback()) << answer;
        EXPECT_EQ(1u, log.count("ServerType " + std::to_string(answer) + " invalid")) << answer;
    }
}

TEST_F(CallbackHandlerTest, HeaderCountIsClampedAndTextsAreBounded) {
    callbacks.requestHeaderCallback = &onRequestHeaders;
    host.headersToGive = {{"X-One", "1"}};
    host.headerCount = 100000;  // far more than the 64 records handed over
    host.fillWholeName = true;  // first record without any NUL
    HeaderList got = handler->invokeRequestHeadersCallback();
    // The claimed 100000 is cut to the 64 records that were handed over.
    ASSERT_EQ(64u, got.size());
    // With no NUL to stop at, reading ends at the field's size: 1024 bytes for the name and 8192
    // for the value.
    EXPECT_EQ(std::string(1024, 'N'), got[0].first);
    EXPECT_EQ(std::string(8192, 'V'), got[0].second);
    // The host never wrote the last record, yet it is kept as an empty pair and not dropped.
    EXPECT_EQ(HeaderPair("", ""), got[63]);
}

TEST_F(CallbackHandlerTest, ChunkHeadersAreAskedEveryTimeAndAppended) {
    callbacks.addChunkHeaderCallback = &onChunkHeaders;
    host.headersToGive = {{"X-Chunk", "v"}};
    host.headerCount = 1;
    HeaderList out = {{"Existing", "e"}};
    // Two calls for different chunks give two copies of X-Chunk after the existing entry: nothing
    // is stored between calls, unlike the request headers, and out is never cleared.
    handler->invokeChunkHeadersCallback(ORVI_CHUNK_TYPE_CHUNK, "https://x/", 2, out);
    handler->invokeChunkHeadersCallback(ORVI_CHUNK_TYPE_CHUNK, "https://x/", 3, out);
    HeaderList expected = {{"Existing", "e"}, {"X-Chunk", "v"}, {"X-Chunk", "v"}};
    EXPECT_EQ(expected, out);
}

TEST_F(CallbackHandlerTest, ConcurrentRequestsShareOneHeaderAnswer) {
    callbacks.requestHeaderCallback = &onRequestHeaders;
    host.headersToGive = {{"Authorization", "token"}, {"X-Id", "7"}};
    host.headerCount = 2;
    // Closing the gate keeps the first asker inside the callback while the others arrive, so they
    // must share an answer that is still being made.
    host.gateOpen = false;
    const int kThreads = 8;
    std::vector<std::future<HeaderList>> results;
    for (int i = 0; i < kThreads; ++i)
        results.push_back(std::async(std::launch::async, [&] { return handler->invokeRequestHeadersCallback(); }));
    // Polls for about a second at most, so a callback that is never entered fails the test instead
    // of hanging it here.
    for (int i = 0; i < 500 && !host.inCallback; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(host.inCallback.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others reach the wait
    host.openGate();
    HeaderList expected = {{"Authorization", "token"}, {"X-Id", "7"}};
    for (auto &r : results) {
        // Checked before get, which would wait without a limit.
        ASSERT_EQ(std::future_status::ready, r.wait_for(std::chrono::seconds(10)));
        EXPECT_EQ(expected, r.get());
    }
    // Eight threads received the full list from a single question to the host.
    EXPECT_EQ(1, host.headerAsks.load());
}

TEST_F(CallbackHandlerTest, CancelWakesThreadsWaitingForAnAnswer) {
    callbacks.requestHeaderCallback = &onRequestHeaders;
    host.headersToGive = {{"X", "1"}};
    host.headerCount = 1;
    host.gateOpen = false;
    auto asker = std::async(std::launch::async, [&] { return handler->invokeRequestHeadersCallback(); });
    for (int i = 0; i < 500 && !host.inCallback; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(host.inCallback.load());
    // The asker is held inside the host's callback, so this second thread can only wait for that
    // answer.
    auto waiter = std::async(std::launch::async, [&] { return handler->invokeRequestHeadersCallback(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(handler->requestCancel(false));
    // The waiter returns without the answer that is still being made.
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
    // The gate is still closed here, so the waiter was released by the cancel and not by the
    // answer.
    EXPECT_TRUE(waiter.get().empty());
    host.openGate();
    ASSERT_EQ(std::future_status::ready, asker.wait_for(std::chrono::seconds(10)));
    // The cancel does not discard the answer under way: the thread that asked still gets its one
    // header.
    EXPECT_EQ(1u, asker.get().size());
    EXPECT_EQ(1, host.headerAsks.load());
}

TEST_F(CallbackHandlerTest, GatedCallbacksStopAfterCancelOrFinish) {
    callbacks.responseBodyCallback = &onResponseBody;
    callbacks.pausedCallback = &onPaused;
    callbacks.chunkErrorRetryCallback = &onRetry;
    handler->invokeResponseBodyCallback(0, "x", 1);
    handler->invokePausedCallback();
    EXPECT_TRUE(handler->invokeChunkErrorRetryCallback(1, 1, createOrviError(ORVI_DOWNLOAD_FAILED, "m"), "", 500));
    // Without an error there is nothing to retry, although the host's scripted answer is yes.
    EXPECT_FALSE(handler->invokeChunkErrorRetryCallback(1, 1, nullptr, "", 500));
    handler->requestCancel(false);
    handler->invokeResponseBodyCallback(0, "x", 1);
    handler->invokePausedCallback();
    // The host would still answer 1, so the refusal comes from the gate that the cancel closed.
    EXPECT_FALSE(handler->invokeChunkErrorRetryCallback(1, 1, createOrviError(ORVI_DOWNLOAD_FAILED, "m"), "", 500));
    EXPECT_EQ(1, host.bodies.load());
    EXPECT_EQ(1, host.pauses.load());
    // The status line is not gated: once per handler, even after a cancel.
    handler->invokeStatusLineCallback("HTTP/1.1", 200, "OK");
    handler->invokeStatusLineCallback("HTTP/1.1", 200, "OK");
    EXPECT_EQ(1, host.statusLines.load());
}

TEST_F(CallbackHandlerTest, CompletionThenErrorMakesOneCallButStillLogs) {
    LogCapture log;
    handler->invokeCompletionCallback();
    // Completion has already taken the single final call, so neither this error nor the
    // cancellation below reaches the host. The log line is still written, as the failure would
    // otherwise leave no trace.
    handler->invokeErrorCallback(createOrviError(ORVI_DOWNLOAD_FAILED, "late"));
    handler->invokeCancellationCallback();
    EXPECT_EQ(1, host.completions.load());
    EXPECT_EQ(0, host.errors.load());
    EXPECT_EQ(0, host.cancellations.load());
    EXPECT_EQ(1u, log.count("Request Failed. ErrorCode: 7 errorMessage: "));
}

TEST_F(CallbackHandlerTest, ErrorCallbackGetsCodeAndDescription) {
    handler->invokeErrorCallback(createOrviError(ORVI_DOWNLOAD_FAILED, "boom"));
    EXPECT_EQ(1, host.errors.load());
    EXPECT_EQ(ORVI_DOWNLOAD_FAILED, host.lastErrorCode);
    // The host receives the formatted description, not the bare "boom". Comparing with
    // describeError keeps the test independent of its wording.
    EXPECT_EQ(describeError(OrviError(ORVI_DOWNLOAD_FAILED, "boom")), host.lastErrorMessage);
}

TEST_F(CallbackHandlerTest, CancelRules) {
    // An error-caused cancel suppresses the cancellation callback and finishes the transfer.
    EXPECT_TRUE(handler->requestCancel(true));
    // Repeating the same kind of cancel changes nothing and is refused.
    EXPECT_FALSE(handler->requestCancel(true));
    EXPECT_TRUE(handler->wasCancelledDueToError());
    handler->invokeCancellationCallback();
    handler->invokeErrorCallback(createOrviError(ORVI_DOWNLOAD_FAILED, "m"));
    EXPECT_EQ(0, host.cancellations.load());
    EXPECT_EQ(0, host.errors.load());

    // A plain cancel after an error-caused one is accepted and brings the callback back.
    Host h2;
    TestHandler second(handleOfEngine(&engine), &callbacks, &h2);
    EXPECT_TRUE(second.requestCancel(true));
    // The plain cancel overrides the error-caused one and clears its mark. After that neither kind
    // is accepted, so a later error cannot suppress the cancellation callback again.
    EXPECT_TRUE(second.requestCancel(false));
    EXPECT_FALSE(second.requestCancel(false));
    EXPECT_FALSE(second.requestCancel(true));
    EXPECT_FALSE(second.wasCancelledDueToError());
    second.invokeCancellationCallback();
    EXPECT_EQ(1, h2.cancellations.load());
}

TEST_F(CallbackHandlerTest, FinalCallbacksRaceToExactlyOne) {
    for (int round = 0; round < 50; ++round) {
        Host h;
        // A handler makes one final call in its life, so every round needs a fresh one with its
        // own counters.
        auto hd = std::make_shared<TestHandler>(handleOfEngine(&engine), &callbacks, &h);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) {
            // The index is captured by value because the loop changes it while the threads run;
            // the rest is shared by reference and outlives them through the joins below.
            threads.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                // Six threads give two callers for each of the three final callbacks, so calls of
                // the same kind race as well as different ones.
                switch (i % 3) {
                case 0: hd->invokeCompletionCallback(); break;
                case 1: hd->invokeErrorCallback(createOrviError(ORVI_DOWNLOAD_FAILED, "m")); break;
                default: hd->invokeCancellationCallback(); break;
                }
            });
        }
        go = true;
        for (auto &t : threads) t.join();
        // Which callback wins is left open; only the sum has to be 1.
        EXPECT_EQ(1, h.completions + h.errors + h.cancellations) << round;
    }
}

TEST_F(CallbackHandlerTest, ProgressIsThrottledByInterval) {
    callbacks.progressCallback = &onProgress;
    handler->setTotalBytes(1000);
    uint64_t start = handler->now;
    handler->invokeProgressCallback(10);  // 0 ms: first report always calls
    handler->now = start + 500;
    handler->invokeProgressCallback(20);  // 500 ms: throttled, still counted
    handler->now = start + 2100;
    handler->invokeProgressCallback(30);  // 2100 ms: calls with the sum
    // The throttled 20 is not lost: the third call reports 10 + 20 + 30 = 60. It goes through
    // because 2100 ms have passed since the first, more than the 2000 ms interval.
    std::vector<std::pair<uint64_t, uint64_t>> expected = {{10, 1000}, {60, 1000}};
    EXPECT_EQ(expected, host.progress);
}

TEST_F(CallbackHandlerTest, ProgressIntervalZeroMeansNoCallsAndNoCounting) {
    callbacks.progressCallback = &onProgress;
    engine.config.progressIntervalMs = 0;
    handler->invokeProgressCallback(10);
    // The interval is read at each report, so switching it on takes effect for an existing
    // handler.
    engine.config.progressIntervalMs = 2000;
    handler->invokeProgressCallback(5);
    // The result is 5 and not 15: bytes reported while the interval was 0 are dropped. The total
    // is 0 because setTotalBytes was never called.
    std::vector<std::pair<uint64_t, uint64_t>> expected = {{5, 0}};
    EXPECT_EQ(expected, host.progress);
}

TEST_F(CallbackHandlerTest, ConcurrentProgressCountsEveryByte) {
    callbacks.progressCallback = &onProgress;
    const int kThreads = 8, kReports = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kReports; ++i) handler->invokeProgressCallback(1);
        });
    for (auto &t : threads) t.join();
    handler->now = handler->now + 5000;
    // A report of zero bytes adds nothing but brings out the accumulated sum, now that the clock
    // has moved past the interval. It must be 8 * 1000 = 8000; a smaller value would mean lost
    // updates between threads.
    handler->invokeProgressCallback(0);
    ASSERT_GE(host.progress.size(), 2u);
    EXPECT_EQ(1u, host.progress.size() - 1);  // one call at the start, then throttled until the clock moved
    EXPECT_EQ(static_cast<uint64_t>(kThreads * kReports), host.progress.back().first);
}

TEST_F(CallbackHandlerTest, ResponseHeaderDeliveryRule) {
    callbacks.responseHeaderCallback = &onResponseHeaders;
    HeaderList first = {{"A", "1"}}, second = {{"B", "2"}}, third = {{"C", "3"}};
    handler->invokeResponseHeaderCallback(first, false);
    handler->invokeResponseHeaderCallback(second, true);
    // Passing false first does not use up the delivery made with true, so A and B both arrive.
    // Once a list has gone out with true, C is held back.
    handler->invokeResponseHeaderCallback(third, true);
    ASSERT_EQ(2u, host.responseHeaders.size());
    EXPECT_EQ("A", host.responseHeaders[0][0].first);
    EXPECT_EQ("B", host.responseHeaders[1][0].first);

    Host h2;
    TestHandler other(handleOfEngine(&engine), &callbacks, &h2);
    other.invokeResponseHeaderCallback(first, true);
    // After a delivery with true, a list passed with false is held back too, and so is an empty
    // one.
    other.invokeResponseHeaderCallback(second, false);
    other.invokeResponseHeaderCallback(HeaderList(), true);
    ASSERT_EQ(1u, h2.responseHeaders.size());
}

TEST_F(CallbackHandlerTest, EmptyResponseHeaderListIsPassedAsNull) {
    // Static because the callback slot takes a plain function pointer: the lambda may not capture,
    // and a static can be used without capturing.
    static std::atomic<int> nullCalls{0};
    callbacks.responseHeaderCallback = [](orvi_handle, const orvi_header_pair *pairs, unsigned count, void *) {
        if (pairs == nullptr && count == 0) ++nullCalls;
    };
    handler->invokeResponseHeaderCallback(HeaderList(), false);
    EXPECT_EQ(1, nullCalls.load());
}

TEST_F(CallbackHandlerTest, ExceptionsFromHostCallbacksAreCaughtAndLogged) {
    LogCapture log;
    callbacks.completionCallback = &throwingVoid;
    callbacks.pausedCallback = &throwingVoid;
    callbacks.requestHeaderCallback = &throwingHeaders;
    callbacks.setTimeoutCallback = &throwingTimeout;
    callbacks.sslCertificatePolicyCallback = &throwingPolicy;
    callbacks.requestBodyCallback = &throwingBody;
    callbacks.requestBodyContentLengthCallback = &throwingLength;
    callbacks.chunkErrorRetryCallback = &throwingRetry;

    EXPECT_NO_THROW(handler->invokePausedCallback());
    EXPECT_TRUE(handler->invokeRequestHeadersCallback().empty());
    // The failed question counts as answered with an empty list. That its warning is logged only
    // once, as checked below, shows that the host was not asked again.
    EXPECT_TRUE(handler->invokeRequestHeadersCallback().empty());  // answered despite the throw
    // The callback stored 5 before it threw, and that value must not leak out.
    EXPECT_EQ(0u, handler->invokeSetTimeoutCallback());            // unchanged on a throw
    // The callback had cleared the flag before throwing; a failing host must not switch
    // certificate validation off.
    EXPECT_TRUE(handler->invokeShouldValidateCertificateChain("https://x/"));
    uint64_t provided = 0, length = 0;
    char buffer[4];
    handler->invokeRequestBodyCallback(0, buffer, &provided, sizeof(buffer));
    handler->invokeRequestBodyContentLengthCallback(&length);
    EXPECT_EQ(0u, provided);
    EXPECT_EQ(0u, length);
    // A callback that throws counts as a refusal to retry.
    EXPECT_FALSE(handler->invokeChunkErrorRetryCallback(1, 4, createOrviError(ORVI_DOWNLOAD_FAILED, "m"), "", 500));
    EXPECT_NO_THROW(handler->invokeCompletionCallback());

    EXPECT_EQ(1u, log.count("PausedCallback returned with unknown exception"));
    EXPECT_EQ(1u, log.count("requestHeaderCallback returned with unknown exception"));
    EXPECT_EQ(1u, log.count("setTimeoutCallback returned with unknown error"));
    EXPECT_EQ(1u, log.count("sslCertificatePolicyCallback returned with unknown exceptionfor instance"));
    EXPECT_EQ(1u, log.count("requestBodyCallback returned with unknown exception"));
    EXPECT_EQ(1u, log.count("requestBodyContentLengthCallback returned with unknown exception"));
    EXPECT_EQ(1u, log.count("chunk 4 error 7"));
    EXPECT_EQ(1u, log.count("completionCallback returned with unknown exception"));

    // A final callback that threw still counts as made.
    handler->invokeCancellationCallback();
    // The completion callback threw, but it had already taken the one final call, so the
    // cancellation stays silent.
    EXPECT_EQ(0, host.cancellations.load());
}

TEST_F(CallbackHandlerTest, ThrowingErrorCallbackIsCaught) {
    LogCapture log;
    callbacks.errorCallback = &throwingError;
    EXPECT_NO_THROW(handler->invokeErrorCallback(createOrviError(ORVI_DOWNLOAD_FAILED, "m")));
    EXPECT_EQ(1u, log.count("errorCallback returned with unknown exception."));
}

TEST_F(CallbackHandlerTest, CallbacksMayCallBackIntoTheHandler) {
    // A host that cancels from inside a callback must not deadlock: no lock is held during the call.
    static std::shared_ptr<TestHandler> target;
    // A lambda without captures reaches the handler only through this static.
    target = handler;
    callbacks.responseBodyCallback = [](orvi_handle, uint64_t, const void *, uint64_t, void *) {
        target->requestCancel(false);
        target->invokeCancellationCallback();
    };
    // Runs on another thread so that a deadlock shows up as a failed ten-second wait. The callback
    // takes the handler through a cancel and a final call while its own invocation is still on the
    // stack.
    auto f = std::async(std::launch::async, [&] { handler->invokeResponseBodyCallback(0, "x", 1); });
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ(1, host.cancellations.load());
    // The static outlives the test, so without this the handler would be kept with pointers into a
    // destroyed fixture.
    target.reset();
}

}  // namespace
