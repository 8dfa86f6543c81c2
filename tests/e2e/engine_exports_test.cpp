// The exported shells around the real engine: handles, teardown failures, and the engine controls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "OrviEngineImpl.h"
#include "TestServer.h"
#include "orvi.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;

// Both the plain tests and the fixture build their engines from this, with a pool that starts at
// one worker and may grow to two.
orvi_config smallConfig(const orvitest::TempDir &dir) {
    orvi_config config;
    // A local orvi_config starts with indeterminate members, so the memset gives every field not
    // assigned below a zero instead of stack garbage.
    std::memset(&config, 0, sizeof(config));
    config.maxWorkerThreads = 2;
    config.minWorkerThreads = 1;
    config.initialWorkerThreads = 1;
    config.dataFolder = dir.path().c_str();
    return config;
}

// An engine whose teardown throws after the real one has run.
class FailingTeardownEngine : public OrviEngineImpl {
public:
    using OrviEngineImpl::OrviEngineImpl;
    // The real teardown runs to its end before the throw, so the engine has already shut down and
    // the exception is the one thing orviDestroy has to deal with beyond a normal destroy.
    void shutdown() override {
        OrviEngineImpl::shutdown();
        throw std::runtime_error("teardown failed");
    }
};

TEST(EngineExports, DestroyHandles) {
    orvitest::TempDir dir;
    orvi_config config = smallConfig(dir);
    // A null pointer to the variable and a variable holding null are two separate cases, and both
    // give the same result code.
    EXPECT_EQ(ORVI_INSTANCE_RELEASED, orviDestroy(nullptr));
    orvi_handle none = nullptr;
    EXPECT_EQ(ORVI_INSTANCE_RELEASED, orviDestroy(&none));

    orvi_handle engine = orviCreate(&config);
    ASSERT_NE(nullptr, engine);
    // orviDestroy takes the variable's address so that it can null it. That makes the second
    // destroy below the same case as `none` above, not a use of a dead handle.
    EXPECT_EQ(ORVI_SUCCESS, orviDestroy(&engine));
    EXPECT_EQ(nullptr, engine);
    EXPECT_EQ(ORVI_INSTANCE_RELEASED, orviDestroy(&engine)) << "a cleared variable is released";

    // An exception in teardown is a result code, the variable is cleared, and the process lives on.
    orvi_handle failing = handleOfEngine(new FailingTeardownEngine(&config));
    EXPECT_EQ(ORVI_UNKNOWN_ERROR, orviDestroy(&failing));
    EXPECT_EQ(nullptr, failing);
}

// ---- the start operations' argument checks, in their order

struct Finals {
    // Guards the counters: bump takes it in the callbacks, and wait holds it while it evaluates
    // the condition.
    std::mutex m;
    std::condition_variable cv;
    int completions = 0, errors = 0, cancellations = 0, pauses = 0;
    // Pauses are left out because a paused transfer has not ended. The function takes no lock
    // itself, so it can be called from a wait condition, where m is already held.
    int finals() const { return completions + errors + cancellations; }
    // The condition runs with m held and must not lock it again. The result is the condition's
    // value at the end, so false means that the limit passed without it becoming true.
    bool wait(const std::function<bool()> &done, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, limit, done);
    }
};
Finals &finalsOf(void *u) { return *static_cast<Finals *>(u); }
// The member pointer picks the counter, so the counting callbacks share one body. Notifying while
// the lock is held matters because a Finals lives on the test's stack: the waiter needs m to
// return from wait, so it cannot destroy the condition variable while notify_all is still using
// it.
void bump(void *u, int Finals::*field) {
    Finals &f = finalsOf(u);
    std::lock_guard<std::mutex> lock(f.m);
    ++(f.*field);
    f.cv.notify_all();
}
// The counting callbacks cast the user data straight to Finals and dereference it, so a transfer
// that can reach them must be started with the address of a live Finals, not with null.
void onCompletion(orvi_handle, void *u) { bump(u, &Finals::completions); }
void onError(orvi_handle, int, const char *, void *u) { bump(u, &Finals::errors); }
void onCancellation(orvi_handle, void *u) { bump(u, &Finals::cancellations); }
void onPaused(orvi_handle, void *u) { bump(u, &Finals::pauses); }
// The status and body callbacks do nothing: they exist so that a registration check finds a
// non-null pointer.
void onStatus(orvi_handle, const char *, int, const char *, void *) {}
void onBody(orvi_handle, uint64_t, const void *, uint64_t, void *) {}
// Zero bytes provided here agrees with the zero length announced by onRequestLength, so an upload
// from memory in these tests has an empty body.
void onRequestBody(orvi_handle, uint64_t, void *, uint64_t *provided, uint64_t, void *) { *provided = 0; }
void onRequestLength(orvi_handle, uint64_t *length, void *) { *length = 0; }

// Each callback has its own bit, so a row can name any combination. kRequired is 1 + 2 + 4 + 8 =
// 15, the four callbacks that every start operation asks for, and kRequired | kBody is 31.
enum Registered : unsigned {
    kCompletion = 1,
    kStatus = 2,
    kError = 4,
    kCancellation = 8,
    kRequired = 15,
    kBody = 16,
    kRequestBody = 32,
    kRequestLength = 64,
};

// A clear bit registers nullptr instead of skipping the call. The table's rows share one engine,
// so this is what removes the callbacks that an earlier row left behind.
void registerCallbacks(orvi_handle e, unsigned set) {
    orviRegisterCompletionCallback(e, (set & kCompletion) ? &onCompletion : nullptr);
    orviRegisterStatusLineCallback(e, (set & kStatus) ? &onStatus : nullptr);
    orviRegisterErrorCallback(e, (set & kError) ? &onError : nullptr);
    orviRegisterCancellationCallback(e, (set & kCancellation) ? &onCancellation : nullptr);
    orviRegisterResponseBodyCallback(e, (set & kBody) ? &onBody : nullptr);
    // The body and length callbacks go in through one call but are chosen separately, which lets a
    // row leave out just one of them.
    orviRegisterRequestBodyCallback(e, (set & kRequestBody) ? &onRequestBody : nullptr,
                                    (set & kRequestLength) ? &onRequestLength : nullptr);
    orviRegisterPausedCallback(e, &onPaused);
}

enum class Op { Download, DownloadToMemory, DownloadRange, Upload, UploadFromMemory, SendRequest };

// One row of the table. Fields that the row's operation does not take are ignored by start(): the
// verb for downloads, for example, or the path and chunking for an upload from memory.
struct StartCase {
    const char *name;
    Op op;
    int verb;
    const char *url;   // "@" stands for the test server's URL
    const char *path;  // "@" stands for a real file
    int chunking;
    unsigned registered;
    orvi_error expected;
};

class StartChecks : public ::testing::Test {
protected:
    void SetUp() override {
        config = smallConfig(dir);
        engine = orviCreate(&config);
        ASSERT_NE(nullptr, engine);
        // Answers every path that has no route of its own, so the same URL serves all the
        // operations and verbs.
        server.setDefault([](const RecordedRequest &) { return Response::text(200, "ok"); });
        url = server.url("/x");
        file = dir.path() + "/in.bin";
        FILE *f = std::fopen(file.c_str(), "wb");
        std::fputs("body", f);
        std::fclose(f);
    }
    // Runs before the members are destroyed, so the engine is gone while the server and the folder
    // still exist. It also runs when SetUp failed at its assertion; engine is then null, which
    // orviDestroy accepts.
    void TearDown() override { orviDestroy(&engine); }

    // Turns a row into the matching C call. The engine handle, user data and id pointer come from
    // the caller, and the result code is handed back unchanged.
    orvi_error start(const StartCase &c, orvi_handle e, void *userData, unsigned *id) {
        // The null test must come before strcmp, which may not be given a null pointer. Null and
        // empty strings pass through as they are, because they are the inputs some rows are about.
        const char *u = c.url != nullptr && std::strcmp(c.url, "@") == 0 ? url.c_str() : c.url;
        // The counter gives each call a new name, out-1, then out-2 and so on, so a download does
        // not meet a file written by an earlier row.
        std::string out = dir.path() + "/out-" + std::to_string(++outputs);
        const char *p = c.path != nullptr && std::strcmp(c.path, "@") == 0
                            ? (c.op == Op::Upload ? file.c_str() : out.c_str())
                            : c.path;
        switch (c.op) {
            case Op::Download:
                return orviDownload(e, u, p, c.chunking, 0, userData, id);
            case Op::DownloadToMemory:
                return orviDownloadToMemory(e, u, c.chunking, 0, userData, id);
            case Op::DownloadRange:
                return orviDownloadRangeToMemory(e, u, 0, 2, c.chunking, 0, userData, id);
            case Op::Upload:
                return orviUpload(e, c.verb, u, p, c.chunking, 0, userData, id);
            case Op::UploadFromMemory:
                return orviUploadFromMemory(e, c.verb, u, 0, userData, id);
            case Op::SendRequest:
                return orviSendRequest(e, c.verb, u, 0, 0, userData, id);
        }
        // Every enumerator returns from the switch, so this is reached only with a value outside
        // the enum.
        return ORVI_UNKNOWN_ERROR;
    }

    orvitest::TempDir dir;
    orvi_config config;
    orvi_handle engine = nullptr;
    orvitest::TestServer server;
    std::string url, file;
    int outputs = 0;
};

TEST_F(StartChecks, EveryCheckInItsOrder) {
    // The order is proved by rows that break several rules at once. "upload: GET before an empty
    // url" has a bad verb, an empty url and no callbacks, and expects the verb's error, so that
    // check runs first. "upload: empty url" then repairs only the verb and expects ORVI_NO_URL. A
    // new check needs a row that also breaks the checks after it.
    const StartCase cases[] = {
        // download to a file: url 15, chunking 4, callbacks 22 42 23 24, path 16
        {"download: empty url before callbacks", Op::Download, 0, "", "@", 0, 0, ORVI_NO_URL},
        {"download: NULL url", Op::Download, 0, nullptr, "@", 0, kRequired, ORVI_NO_URL},
        {"download: chunking 3 before callbacks", Op::Download, 0, "@", "@", 3, 0, ORVI_INVALID_PARAMETERS},
        {"download: no completion", Op::Download, 0, "@", "@", 0, 0, ORVI_NO_COMPLETION_CALLBACK},
        {"download: no status line", Op::Download, 0, "@", "@", 0, kCompletion, ORVI_NO_STATUS_LINE_CALLBACK},
        {"download: no error", Op::Download, 0, "@", "@", 0, kCompletion | kStatus, ORVI_NO_ERROR_CALLBACK},
        {"download: no cancellation", Op::Download, 0, "@", "@", 0, kCompletion | kStatus | kError,
         ORVI_NO_CANCELLATION_CALLBACK},
        {"download: empty path", Op::Download, 0, "@", "", 0, kRequired, ORVI_INVALID_OUTPUT_FILE},
        {"download: NULL path", Op::Download, 0, "@", nullptr, 0, kRequired, ORVI_INVALID_OUTPUT_FILE},
        {"download: negative chunking starts", Op::Download, 0, "@", "@", -1, kRequired, ORVI_SUCCESS},
        // downloads to memory: url 15, chunking 4, callbacks, body 25
        {"memory: empty url", Op::DownloadToMemory, 0, "", nullptr, 0, 0, ORVI_NO_URL},
        {"memory: chunking 3", Op::DownloadToMemory, 0, "@", nullptr, 3, kRequired, ORVI_INVALID_PARAMETERS},
        {"memory: callbacks before body", Op::DownloadToMemory, 0, "@", nullptr, 0, kBody, ORVI_NO_COMPLETION_CALLBACK},
        {"memory: no body callback", Op::DownloadToMemory, 0, "@", nullptr, 0, kRequired, ORVI_NO_RESPONSE_BODY_CALLBACK},
        {"memory: starts", Op::DownloadToMemory, 0, "@", nullptr, 2, kRequired | kBody, ORVI_SUCCESS},
        {"range: chunking 3", Op::DownloadRange, 0, "@", nullptr, 3, 0, ORVI_INVALID_PARAMETERS},
        {"range: no body callback", Op::DownloadRange, 0, "@", nullptr, 0, kRequired, ORVI_NO_RESPONSE_BODY_CALLBACK},
        {"range: starts", Op::DownloadRange, 0, "@", nullptr, 0, kRequired | kBody, ORVI_SUCCESS},
        // upload of a file: verb 8 before url 15, callbacks, path 18
        {"upload: GET before an empty url", Op::Upload, ORVI_HTTP_VERB_GET, "", "@", 0, 0, ORVI_INVALID_HTTP_VERB},
        {"upload: DELETE", Op::Upload, ORVI_HTTP_VERB_DELETE, "@", "@", 0, kRequired, ORVI_INVALID_HTTP_VERB},
        {"upload: verb 99", Op::Upload, 99, "@", "@", 0, kRequired, ORVI_INVALID_HTTP_VERB},
        {"upload: empty url", Op::Upload, ORVI_HTTP_VERB_PUT, "", "@", 0, 0, ORVI_NO_URL},
        {"upload: PATCH, no callbacks", Op::Upload, ORVI_HTTP_VERB_PATCH, "@", "@", 0, 0, ORVI_NO_COMPLETION_CALLBACK},
        {"upload: chunking not tested", Op::Upload, ORVI_HTTP_VERB_POST, "@", "@", 7, kCompletion,
         ORVI_NO_STATUS_LINE_CALLBACK},
        {"upload: empty path", Op::Upload, ORVI_HTTP_VERB_PUT, "@", "", 0, kRequired, ORVI_INVALID_INPUT_FILE},
        {"upload: starts", Op::Upload, ORVI_HTTP_VERB_PUT, "@", "@", 1, kRequired, ORVI_SUCCESS},
        // upload from memory: verb 8, url 15, callbacks, body 17, length 26
        {"memory upload: HEAD", Op::UploadFromMemory, ORVI_HTTP_VERB_HEAD, "", nullptr, 0, 0, ORVI_INVALID_HTTP_VERB},
        {"memory upload: empty url", Op::UploadFromMemory, ORVI_HTTP_VERB_POST, "", nullptr, 0, 0, ORVI_NO_URL},
        {"memory upload: callbacks first", Op::UploadFromMemory, ORVI_HTTP_VERB_PUT, "@", nullptr, 0,
         kRequestBody | kRequestLength | kCompletion | kStatus, ORVI_NO_ERROR_CALLBACK},
        {"memory upload: neither body callback", Op::UploadFromMemory, ORVI_HTTP_VERB_PUT, "@", nullptr, 0, kRequired,
         ORVI_NO_REQUEST_BODY_CALLBACK},
        {"memory upload: no length callback", Op::UploadFromMemory, ORVI_HTTP_VERB_PUT, "@", nullptr, 0,
         kRequired | kRequestBody, ORVI_NO_CONTENT_LENGTH_CALLBACK},
        {"memory upload: length without body", Op::UploadFromMemory, ORVI_HTTP_VERB_PUT, "@", nullptr, 0,
         kRequired | kRequestLength, ORVI_NO_REQUEST_BODY_CALLBACK},
        {"memory upload: starts", Op::UploadFromMemory, ORVI_HTTP_VERB_PATCH, "@", nullptr, 0,
         kRequired | kRequestBody | kRequestLength, ORVI_SUCCESS},
        // single request: url 15, callbacks; the verb is not tested
        {"request: empty url", Op::SendRequest, 99, "", nullptr, 0, 0, ORVI_NO_URL},
        {"request: no cancellation", Op::SendRequest, ORVI_HTTP_VERB_GET, "@", nullptr, 0, kCompletion | kStatus | kError,
         ORVI_NO_CANCELLATION_CALLBACK},
        {"request: verb 99 starts", Op::SendRequest, 99, "@", nullptr, 0, kRequired, ORVI_SUCCESS},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.name);
        registerCallbacks(engine, c.registered);
        Finals finals;
        // Any non-zero start value will do: it makes the clearing visible when a start is refused.
        unsigned id = 77;
        // Taken before the start, so that a refused row can show that the count did not move.
        const size_t before = server.requestCount();
        ASSERT_EQ(c.expected, start(c, engine, &finals, &id));
        if (c.expected != ORVI_SUCCESS) {
            EXPECT_EQ(0u, id) << "the id is cleared first";
            // Gives a transfer that was started by mistake time to reach the server before the
            // count is compared.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(before, server.requestCount()) << "nothing was started";
            continue;
        }
        EXPECT_NE(0u, id);
        // The wait also protects the loop: finals belongs to this row, and the callbacks must be
        // finished with it before the row ends and the next one changes the registrations.
        ASSERT_TRUE(finals.wait([&] { return finals.finals() > 0; })) << "no final callback";
        EXPECT_EQ(1, finals.completions);
    }
    // The single request with verb 99 went out as GET.
    EXPECT_EQ("GET", server.requests().back().method);
}

TEST_F(StartChecks, NullEngineGivesTwoAndClearsTheIds) {
    unsigned id = 77, newId = 77;
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviDownload(nullptr, "u", "p", 0, 0, nullptr, &id));
    EXPECT_EQ(0u, id);
    // Set again before each call, because the previous call left a zero that would let the next
    // check pass without any clearing.
    id = 77;
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviUpload(nullptr, 0, "u", "p", 0, 0, nullptr, &id));
    EXPECT_EQ(0u, id);
    id = 77;
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviDownloadToMemory(nullptr, "u", 0, 0, nullptr, &id));
    EXPECT_EQ(0u, id);
    id = 77;
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviDownloadRangeToMemory(nullptr, "u", 0, 1, 0, 0, nullptr, &id));
    EXPECT_EQ(0u, id);
    id = 77;
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviUploadFromMemory(nullptr, 0, "u", 0, nullptr, &id));
    EXPECT_EQ(0u, id);
    id = 77;
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviSendRequest(nullptr, 2, "u", 0, 0, nullptr, &id));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviResume(nullptr, 1, 0, &newId));
    EXPECT_EQ(0u, newId);
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviPause(nullptr, 1));
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviCancel(nullptr, 1));
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviSetTargetDataRates(nullptr, 1, 1));
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviSetWorkerPoolUpperLimit(nullptr, 4));
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviSetSystemProxyCredentials(nullptr, "u", "p"));
    EXPECT_EQ(ORVI_INSTANCE_NOT_INITIALISED, orviRegisterCompletionCallback(nullptr, &onCompletion));
    // The call has no result to compare, so the test here is that it returns at all.
    orviClearCache(nullptr);  // returns nothing and does nothing
    // Out-parameters may be NULL.
    EXPECT_EQ(ORVI_NO_URL, orviDownloadToMemory(engine, "", 0, 0, nullptr, nullptr));
}

// ---- engine controls on ids that are unknown, finished, running or paused

TEST_F(StartChecks, ControlsOfUnknownFinishedAndRunningIds) {
    registerCallbacks(engine, kRequired | kBody);
    unsigned newId = 77;
    // Nothing has been started on this test's engine yet, so even a small id such as 1 is unknown.
    // 0 is the value a refused start leaves behind, and 0xFFFFFFFF is the largest 32-bit id.
    for (unsigned unknown : {0u, 1u, 12345u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(ORVI_INVALID_PARAMETERS, orviPause(engine, unknown));
        EXPECT_EQ(ORVI_INVALID_PARAMETERS, orviCancel(engine, unknown));
        EXPECT_EQ(ORVI_RESUME_FAILED, orviResume(engine, unknown, 0, &newId));
        EXPECT_EQ(0u, newId);
    }

    // Finished: no longer found.
    Finals done;
    unsigned id = 0;
    ASSERT_EQ(ORVI_SUCCESS, orviDownloadToMemory(engine, url.c_str(), 0, 0, &done, &id));
    ASSERT_TRUE(done.wait([&] { return done.finals() > 0; }));
    // The final callback can wake this thread while the scheduler still holds the transfer;
    // without the pause the next calls might still find the id.
    std::this_thread::sleep_for(100ms);  // the scheduler lets go of the finished transfer
    EXPECT_EQ(ORVI_INVALID_PARAMETERS, orviPause(engine, id));
    EXPECT_EQ(ORVI_INVALID_PARAMETERS, orviCancel(engine, id));
    EXPECT_EQ(ORVI_RESUME_FAILED, orviResume(engine, id, 0, &newId));

    // Running (the server holds the answer): resume of a transfer that is not paused fails; cancel
    // ends it with one cancellation, and afterwards the id is no longer found.
    server.route("/slow", [](const RecordedRequest &) {
        // The delay before the headers keeps the transfer running through the resume and cancel
        // below, which have to be made within those 1.5 seconds.
        Response r = Response::text(200, "late");
        r.delayBeforeHeaders = 1500ms;
        return r;
    });
    Finals slow;
    unsigned running = 0;
    ASSERT_EQ(ORVI_SUCCESS, orviDownloadToMemory(engine, server.url("/slow").c_str(), 0, 0, &slow, &running));
    EXPECT_EQ(ORVI_RESUME_FAILED, orviResume(engine, running, 0, &newId));
    // Success only says that the cancel was accepted. The end of the transfer is reported by the
    // cancellation callback, which the next line waits for.
    EXPECT_EQ(ORVI_SUCCESS, orviCancel(engine, running));
    ASSERT_TRUE(slow.wait([&] { return slow.finals() > 0; }));
    // The server holds its answer for 1500 ms, so 1800 ms leaves about 300 ms for a late callback
    // to show up in the counters below.
    std::this_thread::sleep_for(1800ms);  // past the server's answer: nothing more may arrive
    EXPECT_EQ(1, slow.cancellations);
    EXPECT_EQ(0, slow.completions + slow.errors);
    EXPECT_EQ(ORVI_INVALID_PARAMETERS, orviCancel(engine, running));
    EXPECT_EQ(ORVI_INVALID_PARAMETERS, orviPause(engine, running));
}

// ---- acceptGzip: every non-zero value asks for gzip

TEST_F(StartChecks, AcceptGzipValues) {
    registerCallbacks(engine, kRequired | kBody);
    struct Case {
        int acceptGzip;
        bool asks;
    } cases[] = {{0, false}, {1, true}, {2, true}, {-1, true}, {0x7FFFFFFF, true}};
    // The values tell a non-zero test from its neighbours: 2 would fail if the engine compared
    // with 1, and -1 would fail if it asked for a value above zero.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.acceptGzip);
        Finals f;
        unsigned id = 0;
        ASSERT_EQ(ORVI_SUCCESS, orviSendRequest(engine, ORVI_HTTP_VERB_GET, url.c_str(), 0, c.acceptGzip, &f, &id));
        ASSERT_TRUE(f.wait([&] { return f.finals() > 0; }));
        // The last recorded request is this row's own, since rows run one at a time and the final
        // callback has already come.
        const std::string accept = server.requests().back().header("Accept-Encoding");
        // Compared in both directions: for 0 the header must not mention gzip, for the others it
        // must. Searching for a substring allows other encodings beside it.
        EXPECT_EQ(c.asks, accept.find("gzip") != std::string::npos) << "Accept-Encoding: " << accept;
    }
}

// ---- an exception inside the engine reaches the host as 1, never as a crash

class ThrowingEngine : public OrviEngineImpl {
public:
    using OrviEngineImpl::OrviEngineImpl;
    // Start operations reach this after their url check, so a call with a usable url runs into the
    // exception while one with an empty url returns before it.
    bool checkRequiredCallbacks(orvi_error *) override { throw std::runtime_error("inside the engine"); }
};

TEST(EngineExportsThrow, AnExceptionInAStartOperationIsResultOne) {
    orvitest::TempDir dir;
    orvi_config config = smallConfig(dir);
    // No callbacks are registered, so a normal engine would answer ORVI_NO_COMPLETION_CALLBACK
    // here. Getting ORVI_UNKNOWN_ERROR instead shows that the result comes from the exception.
    orvi_handle engine = handleOfEngine(new ThrowingEngine(&config));
    unsigned id = 77;
    // The start ends at the callback check, so nothing has to listen at this address.
    EXPECT_EQ(ORVI_UNKNOWN_ERROR, orviDownloadToMemory(engine, "http://127.0.0.1:1/", 0, 0, nullptr, &id));
    EXPECT_EQ(0u, id);
    id = 77;
    EXPECT_EQ(ORVI_UNKNOWN_ERROR, orviSendRequest(engine, ORVI_HTTP_VERB_GET, "http://127.0.0.1:1/", 0, 1, nullptr, &id));
    EXPECT_EQ(0u, id);
    EXPECT_EQ(ORVI_NO_URL, orviSendRequest(engine, ORVI_HTTP_VERB_GET, "", 0, 1, nullptr, &id))
        << "checks before the throwing one still answer";
    // The class leaves shutdown as it is, so a normal destroy must still succeed after the
    // exceptions in the start calls.
    EXPECT_EQ(ORVI_SUCCESS, orviDestroy(&engine));
}

}  // namespace
