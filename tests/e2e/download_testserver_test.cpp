// ctest-label: concurrency
// Chunked downloads through the C interface against the scriptable test server, for what nginx
// never does: a server that fails in the middle of a chunk (error callback, file removed), a chunk
// retried because the host allows it (after a reset and after an HTTP error), a retry the host
// refuses, a wrong Content-Range, and a server that never tells the length (one whole body then).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "OrviEngineImpl.h"
#include "TestServer.h"
#include "WorkScheduler.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;
const uint64_t MiB = 1024 * 1024;
const uint64_t kSize = 6 * MiB + 4321;  // chunks at 0, 2, 4 and 6 MiB with 2 MiB chunks

std::string pattern(uint64_t offset, uint64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    orvitest::fillPattern(offset, &out[0], out.size());
    return out;
}

// Counts requests per Range header and lets a test script the answer for one of them.
class ScriptedFile {
public:
    explicit ScriptedFile(orvitest::TestServer &server) {
        server.route("/file", [this](const RecordedRequest &request) { return answer(request); });
    }
    // attempt is 1 for the first request of that range. A script may be replaced while the server
    // still answers a late request of the previous case.
    using Script = std::function<bool(const std::string &range, int attempt, Response &response)>;
    void setScript(Script next) {
        std::lock_guard<std::mutex> lock(_m);
        _script = std::move(next);
    }
    int attempts(const std::string &range) {
        std::lock_guard<std::mutex> lock(_m);
        return _attempts[range];
    }

private:
    Response answer(const RecordedRequest &request) {
        const std::string range = request.header("Range");
        int attempt;
        Script script;
        {
            std::lock_guard<std::mutex> lock(_m);
            attempt = ++_attempts[range];
            script = _script;
        }
        Response response = Response::bytes(kSize);
        response.headers.push_back({"ETag", "\"v1\""});
        if (script) script(range, attempt, response);
        return response;
    }
    std::mutex _m;  // guards _attempts and _script
    Script _script;
    std::map<std::string, int> _attempts;
};

class TestServerDownloads : public ::testing::Test {
protected:
    void SetUp() override { out = dir.path() + "/out.bin"; }
    // The server's threads call into the scripted file, which goes before the server does.
    void TearDown() override { server.stop(); }
    unsigned start(e2e::Record &r, int mode = ORVI_CHUNKING_ALWAYS) {
        unsigned id = 0;
        EXPECT_EQ(orviDownload(engine.handle, server.url("/file").c_str(), out.c_str(), mode, 0, &r, &id),
                  ORVI_SUCCESS);
        return id;
    }

    orvitest::TestServer server;
    ScriptedFile file{server};
    e2e::Engine engine{4};
    orvitest::TempDir dir;
    std::string out;
};

const std::string kChunk1 = "bytes=2097152-4194303";

TEST_F(TestServerDownloads, ServerFailingMidBodyEndsInErrorAndRemovesTheFile) {
    file.setScript([](const std::string &range, int, Response &response) {
        if (range == kChunk1) response.resetAfter = 100000;
        return true;
    });
    e2e::Record r;
    start(r);
    ASSERT_TRUE(r.waitFinal(60s));
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.finals(), 1);
    EXPECT_NE(r.errorCode, ORVI_SUCCESS);
    EXPECT_FALSE(r.errorText.empty());
    EXPECT_FALSE(e2e::fileExists(out));
}

TEST_F(TestServerDownloads, ChunkRetriedWhenTheHostAllows) {
    orviRegisterChunkErrorRetryCallback(engine.handle, &e2e::onRetry);
    const struct {
        const char *name;
        std::function<void(Response &)> fail;
    } table[] = {
        {"connection reset", [](Response &response) { response.resetAfter = 100000; }},
        {"HTTP 503", [](Response &response) { response = Response::text(503, "busy"); }},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        orvitest::TestServer local;
        ScriptedFile scripted(local);
        scripted.setScript([&](const std::string &range, int attempt, Response &response) {
            if (range == kChunk1 && attempt == 1) row.fail(response);
            return true;
        });
        e2e::Record r;
        r.retryAnswer = 1;
        unsigned id = 0;
        ASSERT_EQ(orviDownload(engine.handle, local.url("/file").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
                  ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(60s));
        EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(r.retryAsks, 1);
        EXPECT_EQ(r.pauses, 0);  // a retry's pause is not the host's
        EXPECT_EQ(scripted.attempts(kChunk1), 2);
        EXPECT_EQ(e2e::fileSize(out), kSize);
        EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
        local.stop();
    }
}

TEST_F(TestServerDownloads, ChunkRetryRefusedByTheHost) {
    orviRegisterChunkErrorRetryCallback(engine.handle, &e2e::onRetry);
    file.setScript([](const std::string &range, int, Response &response) {
        if (range == kChunk1) response = Response::text(500, "broken");
        return true;
    });
    e2e::Record r;
    r.retryAnswer = 0;
    start(r);
    ASSERT_TRUE(r.waitFinal(60s));
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.finals(), 1);
    EXPECT_EQ(r.retryAsks, 1);
    EXPECT_EQ(r.errorCode, ORVI_CHUNK_RETRY_FAILED);
    EXPECT_FALSE(e2e::fileExists(out));
}

TEST_F(TestServerDownloads, WrongContentRangeIsAnError) {
    file.setScript([](const std::string &range, int, Response &response) {
        if (range != kChunk1) return true;
        // The first chunk's bytes and range, sent for the second chunk.
        response = Response();
        response.status = 206;
        response.body = pattern(0, 2 * MiB);
        response.headers = {{"Content-Range", "bytes 0-2097151/" + std::to_string(kSize)}, {"ETag", "\"v1\""}};
        return true;
    });
    e2e::Record r;
    start(r);
    ASSERT_TRUE(r.waitFinal(60s));
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.finals(), 1);
    EXPECT_EQ(r.errorCode, ORVI_OPERATION_ERROR);
    EXPECT_NE(r.errorText.find("content-range"), std::string::npos) << r.errorText;
    EXPECT_FALSE(e2e::fileExists(out));
}

// A server that answers a later chunk's Range with the whole resource (or with 416) never delivers
// that chunk's bytes: the download fails instead of completing with a hole in the file.
TEST_F(TestServerDownloads, ChunkWhoseRangeTheServerIgnoresFailsTheDownload) {
    const struct {
        const char *name;
        std::function<void(Response &)> answer;
    } cases[] = {
        {"whole resource", [](Response &response) { response.ranges = false; }},
        {"416", [](Response &response) {
             response = Response::text(416, "");
             response.headers = {{"Content-Range", "bytes */" + std::to_string(kSize)}, {"ETag", "\"v1\""}};
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        file.setScript([&c](const std::string &range, int, Response &response) {
            if (range == kChunk1) c.answer(response);
            return true;
        });
        e2e::Record r;
        start(r);
        ASSERT_TRUE(r.waitFinal(60s));
        EXPECT_EQ(r.completions, 0);
        EXPECT_EQ(r.errors, 1);
        EXPECT_EQ(r.finals(), 1);
        EXPECT_EQ(r.errorCode, ORVI_INVALID_BYTE_RANGE) << r.errorText;
        EXPECT_FALSE(e2e::fileExists(out));
    }
}

TEST_F(TestServerDownloads, UnknownLengthFallsBackToOneWholeBody) {
    // Chunked framing and a Content-Range without a total: chunks need the length, so the resource
    // is fetched again as one body (whose end the framing tells).
    file.setScript([](const std::string &range, int, Response &response) {
        response = Response();
        response.framing = Response::Framing::Chunked;
        if (range == "bytes=0-2097151") {
            response.status = 206;
            response.body = pattern(0, 2 * MiB);
            response.headers = {{"Content-Range", "bytes 0-2097151/*"}};
        } else if (range.empty()) {
            response.body = pattern(0, kSize);
        } else {
            response = Response::text(400, "unexpected range " + range);
        }
        return true;
    });
    e2e::Record r;
    start(r);
    ASSERT_TRUE(r.waitFinal(60s));
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    EXPECT_EQ(file.attempts(""), 1);
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
}

TEST_F(TestServerDownloads, ChunkRequestsAskForTheirRanges) {
    e2e::Record r;
    start(r);
    ASSERT_TRUE(r.waitFinal(60s));
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    for (const char *range : {"bytes=0-2097151", "bytes=2097152-4194303", "bytes=4194304-6291455",
                              "bytes=6291456-6295776"})
        EXPECT_EQ(file.attempts(range), 1) << range;
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
}

// The pause comes while every chunk is out, the last three held at the server: no range is left to
// hand out, so when they come back the transfer finishes normally (completion, no paused callback)
// and there is nothing left to resume.
TEST_F(TestServerDownloads, PauseWhileTheLastChunksRunFinishesNormally) {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    file.setScript([&](const std::string &range, int, Response &) {
        if (range == "bytes=0-2097151") return true;
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 30s, [&] { return released; });  // bounded: a lost release fails, never hangs
        return true;
    });
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        cv.notify_all();
    };
    e2e::Record r;
    const unsigned id = start(r);
    const bool allOut = server.waitForHeads(4, 30s);  // chunk 0 and the three held ones
    const orvi_error paused = orviPause(engine.handle, id);
    release();
    ASSERT_TRUE(allOut) << "the chunks were not all requested";
    EXPECT_EQ(paused, ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(60s));
    {
        std::lock_guard<std::mutex> lock(r.m);
        EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(r.pauses, 0) << "a transfer whose last works complete while paused finishes normally";
        EXPECT_EQ(r.finals(), 1);
    }
    // The final callback comes before the scheduler lets go of the transfer; once it has, nothing
    // is left to resume.
    WorkScheduler *scheduler = static_cast<OrviEngineImpl *>(engineFromHandle(engine.handle))->getScheduler();
    bool goneFromScheduler = false;
    for (int i = 0; i < 500 && !goneFromScheduler; ++i) {
        goneFromScheduler = !scheduler->findWorkProvider(id);
        if (!goneFromScheduler) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(goneFromScheduler);
    unsigned resumed = 0;
    EXPECT_EQ(orviResume(engine.handle, id, 0, &resumed), ORVI_RESUME_FAILED);
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
}

}  // namespace
