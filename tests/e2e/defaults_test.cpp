// ctest-label: concurrency
// Transfers under the library's defaults (orviCreate(NULL): adaptive strategy, 2 MiB chunks,
// chunked downloads, resume database, 2 s progress interval): downloads from a real nginx to a
// file and to memory, and uploads from a file and from memory to the test server, each checked
// byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "NginxServer.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;
const uint64_t MiB = 1024 * 1024;
// 9 * 1048576 + 777 is 9437961 bytes. Four full chunks take 8388608 of them and leave 1049353 for
// the fifth, so the size is a multiple of neither the chunk size nor a MiB.
const uint64_t kSize = 9 * MiB + 777;  // five chunks of the default 2 MiB, the last one short

// Unlike e2e::Engine, this one passes a null configuration and so runs on the library's own
// settings. It registers no paused or response-header callback, so those fields of a Record keep
// their initial values here.
class DefaultEngine {
public:
    DefaultEngine() {
        handle = orviCreate(nullptr);
        // A constructor cannot hold a fatal gtest assertion, so a failed creation just leaves the
        // handle null, and each test asserts on it before starting a transfer.
        if (!handle) return;
        orviRegisterResponseBodyCallback(handle, &e2e::onBody);
        orviRegisterErrorCallback(handle, &e2e::onError);
        orviRegisterCompletionCallback(handle, &e2e::onCompletion);
        orviRegisterCancellationCallback(handle, &e2e::onCancellation);
        orviRegisterStatusLineCallback(handle, &e2e::onStatusLine);
        orviRegisterProgressCallback(handle, &e2e::onProgress);
        orviRegisterRequestBodyCallback(handle, &e2e::onRequestBody, &e2e::onRequestBodyLength);
    }
    ~DefaultEngine() {
        if (handle) orviDestroy(&handle);
    }
    DefaultEngine(const DefaultEngine &) = delete;
    DefaultEngine &operator=(const DefaultEngine &) = delete;
    orvi_handle handle = nullptr;
};

std::string content() {
    std::string out(static_cast<size_t>(kSize), '\0');
    orvitest::fillPattern(0, &out[0], out.size());
    return out;
}

TEST(Defaults, DownloadsFromNginxToFileAndToMemory) {
    orvitest::NginxServer nginx;
    ASSERT_TRUE(nginx.start()) << "nginx could not be started ("
                               << (orvitest::NginxServer::binary().empty() ? "not installed: run scripts/setup.sh"
                                                                           : "it did not come up")
                               << ")";
    nginx.writeFile("data.bin", kSize);
    // The expected digest comes from the file nginx serves, so the test need not know what bytes
    // writeFile generates.
    const std::string expected = e2e::sha256OfFile(nginx.root() + "/data.bin");
    DefaultEngine engine;
    ASSERT_NE(engine.handle, nullptr);
    orvitest::TempDir dir;
    const std::string out = dir.path() + "/data.bin";
    const struct {
        const char *name;
        bool toFile;
    } table[] = {{"to a file", true}, {"to memory", false}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh Record, so its counters start at zero. Its address goes in as
        // userData and comes back in each callback, so it has to live until the final one has
        // arrived.
        e2e::Record r;
        unsigned id = 0;
        const std::string url = nginx.url("/data.bin");
        const orvi_error rc =
            row.toFile ? orviDownload(engine.handle, url.c_str(), out.c_str(), ORVI_CHUNKING_DEFAULT, 0, &r, &id)
                       : orviDownloadToMemory(engine.handle, url.c_str(), ORVI_CHUNKING_DEFAULT, 0, &r, &id);
        ASSERT_EQ(rc, ORVI_SUCCESS);
        // The wait also ends on an error or a cancellation. The completion count checked next
        // tells success from those, and a failure prints the stored code and text.
        ASSERT_TRUE(r.waitFinal(120s));
        ASSERT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(r.finals(), 1);
        if (row.toFile) {
            EXPECT_EQ(e2e::sha256OfFile(out), expected);
        } else {
            // The two checks catch different faults. A block delivered twice lands on the same
            // offsets and leaves the digest right, but pushes bodyBytes above kSize; a misplaced
            // or missing block shows up in the digest.
            EXPECT_EQ(r.bodyBytes, kSize) << "every byte once";
            EXPECT_EQ(e2e::sha256Hex(r.body.data(), r.body.size()), expected);
        }
    }
}

TEST(Defaults, UploadsFromFileAndFromMemory) {
    orvitest::TestServer server;
    server.route("/in", [](const RecordedRequest &) { return Response::text(201, "stored"); });
    DefaultEngine engine;
    ASSERT_NE(engine.handle, nullptr);
    orvitest::TempDir dir;
    const std::string body = content();
    const std::string path = dir.path() + "/body.bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload opens it.
    std::ofstream(path, std::ios::binary) << body;
    const struct {
        const char *name;
        bool fromFile;
    } table[] = {{"from a file", true}, {"from memory", false}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        e2e::Record r;
        // Set before the upload starts, because the request-body callbacks read the length and the
        // bytes from here. The file row leaves it empty, as its bytes come from the path.
        if (!row.fromFile) r.requestBody = body;
        unsigned id = 0;
        const std::string url = server.url("/in");
        // The server is shared by both rows and its count keeps growing: with one request per
        // upload, before is 0 in the first row and 1 in the second.
        const size_t before = server.requestCount();
        const orvi_error rc =
            row.fromFile
                ? orviUpload(engine.handle, ORVI_HTTP_VERB_PUT, url.c_str(), path.c_str(), ORVI_CHUNKING_DEFAULT, 0,
                             &r, &id)
                : orviUploadFromMemory(engine.handle, ORVI_HTTP_VERB_PUT, url.c_str(), 0, &r, &id);
        ASSERT_EQ(rc, ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(120s));
        ASSERT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(r.status, 201);
        // The client's final callback and the server's record of the request come from different
        // threads, so the record is awaited before it is read.
        ASSERT_TRUE(server.waitForRequests(before + 1, 10s));
        const auto requests = server.requests();
        EXPECT_EQ(requests.size(), before + 1) << "uploads are not chunked by default: one request";
        EXPECT_EQ(requests.back().method, "PUT");
        EXPECT_EQ(requests.back().bodyLength, kSize);
        // Comparing inside EXPECT_TRUE keeps gtest from printing two bodies of 9 MiB when they
        // differ, which EXPECT_EQ would try to do.
        EXPECT_TRUE(requests.back().body == body);
    }
}

}  // namespace
