// ctest-label: concurrency
// Destroying an engine while its transfers wait on the network: orviDestroy cancels queued, running
// and parked transfers and their requests, returns without waiting for the servers, and no callback
// reaches the host after it has returned. Called from one of the engine's own callbacks (which the
// destroy would wait for), it is refused with an error code and an ERROR log line instead. Final
// callbacks made while it runs that call into the engine are refused (start) or find nothing
// (pause, cancel, resume).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;

std::atomic<int> g_callbacks{0};
void countCompletion(orvi_handle, void *) { ++g_callbacks; }
void countError(orvi_handle, int, const char *, void *) { ++g_callbacks; }
void countCancellation(orvi_handle, void *) { ++g_callbacks; }
void countBody(orvi_handle, uint64_t, const void *, uint64_t, void *) { ++g_callbacks; }
void countStatus(orvi_handle, const char *, int, const char *, void *) { ++g_callbacks; }
void countLength(orvi_handle, uint64_t *length, void *) { *length = 1 << 20; }
void giveBody(orvi_handle, uint64_t, void *, uint64_t *provided, uint64_t capacity, void *) {
    *provided = capacity;  // the buffer was zeroed by the library
}

TEST(EngineDestroy, ReturnsPromptlyWhileTransfersWaitOnTheNetwork) {
    orvitest::TestServer server;
    server.route("/silent", [](const RecordedRequest &) {
        Response r;
        r.silent = true;  // never answers
        return r;
    });
    server.route("/stalled", [](const RecordedRequest &) {
        Response r = Response::bytes(64u << 20);
        r.delayBeforeBody = 60s;  // headers now, the body much later
        return r;
    });
    orvitest::TempDir dir;

    orvi_config config;
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = 8;
    config.maxActiveTransfers = 2;  // some transfers stay queued
    config.chunkedDownloadsByDefault = 1;
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    orviRegisterCompletionCallback(engine, countCompletion);
    orviRegisterErrorCallback(engine, countError);
    orviRegisterCancellationCallback(engine, countCancellation);
    orviRegisterStatusLineCallback(engine, countStatus);
    orviRegisterResponseBodyCallback(engine, countBody);
    orviRegisterRequestBodyCallback(engine, giveBody, countLength);

    unsigned id = 0, parked = 0;
    ASSERT_EQ(orviDownload(engine, server.url("/stalled").c_str(), (dir.path() + "/a").c_str(), ORVI_CHUNKING_NEVER,
                           0, nullptr, &id),
              ORVI_SUCCESS);
    ASSERT_EQ(orviDownloadToMemory(engine, server.url("/silent").c_str(), ORVI_CHUNKING_ALWAYS, 0, nullptr, &id),
              ORVI_SUCCESS);
    ASSERT_EQ(orviSendRequest(engine, ORVI_HTTP_VERB_GET, server.url("/silent").c_str(), 0, 0, nullptr, &id),
              ORVI_SUCCESS);
    ASSERT_EQ(orviUploadFromMemory(engine, ORVI_HTTP_VERB_PUT, server.url("/silent").c_str(), 0, nullptr, &id),
              ORVI_SUCCESS);
    ASSERT_EQ(orviDownload(engine, server.url("/silent").c_str(), (dir.path() + "/b").c_str(), ORVI_CHUNKING_ALWAYS,
                           0, nullptr, &parked),
              ORVI_SUCCESS);
    ASSERT_TRUE(server.waitForHeads(3, 10s));
    EXPECT_EQ(orviPause(engine, parked), ORVI_SUCCESS);

    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> returned{false};
    std::thread destroyer([&] {
        EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
        returned = true;
    });
    // Bounded: a destroy that waits on the servers fails here instead of hanging the suite.
    for (int i = 0; i < 200 && !returned; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(returned.load()) << "orviDestroy is waiting on the network";
    destroyer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(engine, nullptr);

    const int atReturn = g_callbacks.load();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(g_callbacks.load(), atReturn) << "a callback arrived after orviDestroy returned";
    server.stop();
}

// The completion and status-line callbacks try to destroy their own engine: refused each time (the
// handle stays valid), an ERROR line says so, and the engine is destroyed afterwards from the test.
struct DestroyFromCallback {
    orvi_handle engine = nullptr;
    std::mutex m;
    std::vector<int> results;
};
DestroyFromCallback g_self;
std::mutex g_logLock;
std::vector<std::string> g_errorLines;

void destroySelf() {
    orvi_handle handle = g_self.engine;
    const int rc = orviDestroy(&handle);
    std::lock_guard<std::mutex> lock(g_self.m);
    g_self.results.push_back(handle == g_self.engine ? rc : -1);  // -1: the handle was cleared
}

TEST(EngineDestroy, FromOneOfItsOwnCallbacksIsRefused) {
    orvitest::TestServer server;
    server.route("/file", [](const RecordedRequest &) { return Response::bytes(1000); });
    orviRegisterLoggingCallback(
        [](int level, const char *message, const char *, const char *, int, void *) {
            std::lock_guard<std::mutex> lock(g_logLock);
            if (level == ORVI_LOG_ERROR) g_errorLines.push_back(message);
        },
        nullptr);
    e2e::Engine host;
    g_self.engine = host.handle;
    orviRegisterStatusLineCallback(host.handle, [](orvi_handle, const char *, int, const char *, void *) { destroySelf(); });
    orviRegisterCompletionCallback(host.handle, [](orvi_handle e, void *u) {
        destroySelf();
        e2e::onCompletion(e, u);
    });
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownloadToMemory(host.handle, server.url("/file").c_str(), ORVI_CHUNKING_NEVER, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s)) << "the destroy from a callback hung";
    EXPECT_EQ(r.completions, 1);
    {
        std::lock_guard<std::mutex> lock(g_self.m);
        EXPECT_EQ(g_self.results, (std::vector<int>{ORVI_OPERATION_ERROR, ORVI_OPERATION_ERROR}));
    }
    orviRegisterLoggingCallback(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(g_logLock);
    size_t refusals = 0;
    for (const auto &line : g_errorLines) refusals += line.find("own callbacks") != std::string::npos;
    EXPECT_EQ(refusals, 2u);
}

}  // namespace

namespace {

// What a final callback made during orviDestroy got back from the engine.
struct DuringDestroy {
    std::mutex m;
    std::condition_variable changed;
    bool inCallback = false, destroyStarted = false, done = false;
    int start = -1, pause = -1, cancel = -1, resume = -1;
    std::string url;
};
DuringDestroy g_during;

// The first completion waits until the host has begun orviDestroy (which waits for this worker),
// then calls into the engine.
void callIntoTheEngine(orvi_handle engine, void *) {
    {
        std::unique_lock<std::mutex> lock(g_during.m);
        if (g_during.inCallback) return;
        g_during.inCallback = true;
        g_during.changed.notify_all();
        g_during.changed.wait_for(lock, 10s, [] { return g_during.destroyStarted; });
    }
    std::this_thread::sleep_for(300ms);  // the destruction is under way
    unsigned id = 0, next = 0;
    const int start = orviDownloadToMemory(engine, g_during.url.c_str(), 0, 0, nullptr, &id);
    const int pause = orviPause(engine, 1);
    const int cancel = orviCancel(engine, 2);
    const int resume = orviResume(engine, 3, 0, &next);
    std::lock_guard<std::mutex> lock(g_during.m);
    g_during.start = start;
    g_during.pause = pause;
    g_during.cancel = cancel;
    g_during.resume = resume;
    g_during.done = true;
}
void ignoreError(orvi_handle, int, const char *, void *) {}
void ignoreCancellation(orvi_handle, void *) {}
void ignoreStatus(orvi_handle, const char *, int, const char *, void *) {}
void ignoreBody(orvi_handle, uint64_t, const void *, uint64_t, void *) {}

}  // namespace

TEST(EngineDestroy, AFinalCallbackDuringDestroyMeetsAnEngineThatShutsDown) {
    orvitest::TestServer server;
    server.route("/ok", [](const RecordedRequest &) { return Response::text(200, "ok"); });
    g_during.url = server.url("/ok");
    orvi_config config;
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = 4;
    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(engine, nullptr);
    orviRegisterCompletionCallback(engine, callIntoTheEngine);
    orviRegisterCancellationCallback(engine, ignoreCancellation);
    orviRegisterErrorCallback(engine, ignoreError);
    orviRegisterStatusLineCallback(engine, ignoreStatus);
    orviRegisterResponseBodyCallback(engine, ignoreBody);
    unsigned id = 0;
    ASSERT_EQ(orviDownloadToMemory(engine, g_during.url.c_str(), ORVI_CHUNKING_NEVER, 0, nullptr, &id), ORVI_SUCCESS);
    {
        std::unique_lock<std::mutex> lock(g_during.m);
        ASSERT_TRUE(g_during.changed.wait_for(lock, 10s, [] { return g_during.inCallback; }));
        g_during.destroyStarted = true;
        g_during.changed.notify_all();
    }
    EXPECT_EQ(orviDestroy(&engine), ORVI_SUCCESS);
    std::lock_guard<std::mutex> lock(g_during.m);
    ASSERT_TRUE(g_during.done);
    EXPECT_EQ(g_during.start, ORVI_TRANSFER_REFUSED);
    EXPECT_EQ(g_during.pause, ORVI_INVALID_PARAMETERS);
    EXPECT_EQ(g_during.cancel, ORVI_INVALID_PARAMETERS);
    EXPECT_EQ(g_during.resume, ORVI_RESUME_FAILED);
}
