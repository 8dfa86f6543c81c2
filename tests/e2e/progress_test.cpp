// ctest-label: concurrency
// Progress through the C interface: every report's done stays within the total and the last one
// reaches it, for uploads (file and memory, the server answering with a body of its own) and
// downloads (plain and chunked, file and memory, with and without a chunk that fails part-way and
// is retried). One worker and a progress callback that outlasts the 1 ms interval make every
// report reach the host, so the last one is the transfer's final count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "S3Server.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;
// Runs transfers one at a time and judges them by the progress they reported. Each transfer gets
// the address of an e2e::Record as its user pointer; recordProgress files each pair of done and
// total under that pointer in gReports, and once waitFinal returns the test reads the list back
// with reportsOf. Since the address is the key, the old entry must be erased before a transfer
// starts. gServerType is shared as well, so it has to be set before an upload and put back
// afterwards.
const uint64_t MiB = 1024 * 1024;
// The last chunk holds only 1001 bytes, so the total, 6292457, is no multiple of the chunk size.
const uint64_t kSize = 6 * MiB + 1001;  // chunks at 0, 2, 4 and 6 MiB with 2 MiB chunks
// The second chunk's inclusive range: 2 MiB is 2097152 and 4 MiB - 1 is 4194303. The handler
// compares it as text, so it must change along with ProgressEngine's default chunk size.
const std::string kChunk1 = "bytes=2097152-4194303";

// Every report, keyed by the record it belongs to.
std::mutex gReportsLock;
// Pairs are (done, total) in order of arrival; the tests take back() as the final report.
std::map<void *, std::vector<std::pair<uint64_t, uint64_t>>> gReports;

// The lock covers only the append, so the forwarding and the sleep don't hold up a reader.
void recordProgress(orvi_handle engine, uint64_t done, uint64_t total, void *u) {
    {
        std::lock_guard<std::mutex> lock(gReportsLock);
        gReports[u].emplace_back(done, total);
    }
    e2e::onProgress(engine, done, total, u);
    // Outlasts the interval, so that the next report (the transfer runs one request at a time)
    // is never throttled away.
    std::this_thread::sleep_for(2ms);
}

// Atomic because a test writes it while engine threads may read it through onServerType.
std::atomic<int> gServerType{ORVI_SERVER_TYPE_DEFAULT};
void onServerType(orvi_handle, int *serverType, void *) { *serverType = gServerType.load(); }

// Returns a copy, so the caller can walk it without the lock. A pointer that never reported gets
// an empty list, which the callers assert against.
std::vector<std::pair<uint64_t, uint64_t>> reportsOf(void *u) {
    std::lock_guard<std::mutex> lock(gReportsLock);
    return gReports[u];
}

// Owns one engine and its data folder. The destructor body runs before the members are destroyed,
// so orviDestroy returns while the folder object still exists.
class ProgressEngine {
public:
    explicit ProgressEngine(uint64_t chunkSize = 2 * MiB) {
        orvi_config config;
        std::memset(&config, 0, sizeof(config));
        config.maxActiveTransfers = 1;
        config.minWorkerThreads = 1;
        config.maxWorkerThreads = 1;
        config.initialWorkerThreads = 1;
        config.chunkSize = chunkSize;
        // Must stay shorter than the 2 ms sleep in recordProgress; otherwise a report, possibly
        // the last, could be dropped and the check on the final count would fail.
        config.progressIntervalMs = 1;
        config.keepAlive = 1;
        config.timeoutBaseSeconds = 60;
        config.dataFolder = data.path().c_str();
        handle = orviCreate(&config);
        orviRegisterResponseBodyCallback(handle, &e2e::onBody);
        orviRegisterErrorCallback(handle, &e2e::onError);
        orviRegisterCompletionCallback(handle, &e2e::onCompletion);
        orviRegisterCancellationCallback(handle, &e2e::onCancellation);
        orviRegisterPausedCallback(handle, &e2e::onPaused);
        orviRegisterStatusLineCallback(handle, &e2e::onStatusLine);
        orviRegisterProgressCallback(handle, &recordProgress);
        // orviUploadFromMemory takes no buffer, so the body has to come through these two
        // callbacks.
        orviRegisterRequestBodyCallback(handle, &e2e::onRequestBody, &e2e::onRequestBodyLength);
        orviRegisterChunkErrorRetryCallback(handle, &e2e::onRetry);
        orviRegisterSetServerTypeCallback(handle, &onServerType);
    }
    ~ProgressEngine() {
        if (handle) orviDestroy(&handle);
    }
    orvitest::TempDir data;
    orvi_handle handle = nullptr;
};

enum class Kind { uploadFile, uploadMemory, downloadFile, downloadMemory };

struct Row {
    const char *name;
    Kind kind;
    int chunking;
    bool failChunk1Once;  // the second chunk's first attempt is reset after 1.5 MiB, past the first block
};

TEST(Progress, NeverPassesTheTotalAndReachesItByCompletion) {
    const Row table[] = {
        {"file upload answered with a body", Kind::uploadFile, ORVI_CHUNKING_NEVER, false},
        {"memory upload answered with a body", Kind::uploadMemory, ORVI_CHUNKING_NEVER, false},
        {"plain file download", Kind::downloadFile, ORVI_CHUNKING_NEVER, false},
        {"chunked file download", Kind::downloadFile, ORVI_CHUNKING_ALWAYS, false},
        {"chunked file download, a chunk retried", Kind::downloadFile, ORVI_CHUNKING_ALWAYS, true},
        {"chunked memory download, a chunk retried", Kind::downloadMemory, ORVI_CHUNKING_ALWAYS, true},
    };
    std::string content(static_cast<size_t>(kSize), '\0');
    orvitest::fillPattern(0, &content[0], content.size());
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        ProgressEngine engine;
        ASSERT_NE(engine.handle, nullptr);
        orvitest::TestServer server;
        std::mutex attemptsLock;
        std::map<std::string, int> attempts;
        server.route("/file", [&](const RecordedRequest &request) {
            // An upload's answer has 1000 bytes of its own. Counted as payload, they would push
            // done to 6292457 + 1000 = 6293457, past the total.
            if (request.method != "GET") return Response::text(200, std::string(1000, 'a'));
            const std::string range = request.header("Range");
            int attempt;
            {
                std::lock_guard<std::mutex> lock(attemptsLock);
                attempt = ++attempts[range];
            }
            Response response = Response::bytes(kSize);
            response.headers.push_back({"ETag", "\"v1\""});
            // Only the first attempt is cut, after 1572864 of the chunk's 2097152 bytes. If those
            // stayed counted when the chunk is fetched again, done could end at 7865321 and the
            // upper bound would fail.
            if (row.failChunk1Once && range == kChunk1 && attempt == 1) response.resetAfter = 3 * MiB / 2;
            return response;
        });
        orvitest::TempDir dir;
        const std::string path = dir.path() + "/body.bin";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the upload starts.
        if (row.kind == Kind::uploadFile) std::ofstream(path, std::ios::binary) << content;
        e2e::Record r;
        {
            std::lock_guard<std::mutex> lock(gReportsLock);
            gReports.erase(&r);  // each row's record may sit where the last one did
        }
        r.retryAnswer = 1;
        if (row.kind == Kind::uploadMemory) r.requestBody = content;
        unsigned id = 0;
        const std::string url = server.url("/file");
        orvi_error rc = ORVI_SUCCESS;
        switch (row.kind) {
            case Kind::uploadFile:
                rc = orviUpload(engine.handle, ORVI_HTTP_VERB_PUT, url.c_str(), path.c_str(), row.chunking, 0, &r, &id);
                break;
            case Kind::uploadMemory:
                rc = orviUploadFromMemory(engine.handle, ORVI_HTTP_VERB_PUT, url.c_str(), 0, &r, &id);
                break;
            case Kind::downloadFile:
                rc = orviDownload(engine.handle, url.c_str(), path.c_str(), row.chunking, 0, &r, &id);
                break;
            case Kind::downloadMemory:
                rc = orviDownloadToMemory(engine.handle, url.c_str(), row.chunking, 0, &r, &id);
                break;
        }
        ASSERT_EQ(rc, ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(120s));
        ASSERT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        if (row.failChunk1Once) {
            std::lock_guard<std::mutex> lock(attemptsLock);
            // Two attempts, one cut and one whole, show that the failure took place; without this
            // check the row could pass with no retry at all.
            ASSERT_EQ(attempts[kChunk1], 2) << "the chunk was not retried";
        }
        const auto reports = reportsOf(&r);
        ASSERT_FALSE(reports.empty());
        // The maximum catches an overshoot in any report, even if a later one drops back; the last
        // report catches a count that stops short.
        uint64_t most = 0;
        bool totalsRight = true;
        for (const auto &report : reports) {
            most = std::max(most, report.first);
            totalsRight = totalsRight && report.second == kSize;
        }
        EXPECT_TRUE(totalsRight) << "a report's total is not the payload's size";
        EXPECT_LE(most, kSize) << "a report passed the total";
        EXPECT_EQ(reports.back().first, kSize) << "the last report is not the whole payload";
        // The handler refers to attempts and attemptsLock, which were declared after server and so
        // are destroyed before it; the server is stopped while they still exist.
        server.stop();
    }
}

// A multipart upload to an S3-compatible server, through a front that fails the second part with 500
// on its first attempt (after the part's body was sent) when the row asks for it.
TEST(Progress, ChunkedUploadNeverPassesTheTotalAndReachesIt) {
    ASSERT_TRUE(orvitest::S3Server::installed()) << "s3rver is not installed (run scripts/setup.sh)";
    orvitest::S3Server s3;
    ASSERT_TRUE(s3.start()) << s3.failure();
    const uint64_t part = 5 * MiB;  // the adapter's smallest part
    // Three parts: two of 5242880 bytes and a last one of 1001, 10486761 in all.
    const uint64_t size = 2 * part + 1001;
    std::string content(static_cast<size_t>(size), '\0');
    orvitest::fillPattern(0, &content[0], content.size());
    gServerType = ORVI_SERVER_TYPE_S3_MULTIPART;
    const struct {
        const char *name;
        bool failPart2Once;
    } table[] = {{"every part once", false}, {"the second part retried", true}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        ProgressEngine engine(part);
        ASSERT_NE(engine.handle, nullptr);
        orvitest::TestServer front;
        std::atomic<int> part2Attempts{0};
        front.setDefault([&](const RecordedRequest &request) {
            // The increment comes before the test of failPart2Once so that the plain row counts
            // its one attempt too; swapped, its count would stay 0. The text would also match part
            // 20, but there are only three parts.
            if (request.target.find("partNumber=2") != std::string::npos && ++part2Attempts == 1 &&
                row.failPart2Once)
                return Response::text(500, "<Error><Code>InternalError</Code></Error>", "application/xml");
            return s3.forward(request);
        });
        orvitest::TempDir dir;
        const std::string path = dir.path() + "/body.bin";
        std::ofstream(path, std::ios::binary) << content;
        e2e::Record r;
        {
            std::lock_guard<std::mutex> lock(gReportsLock);
            gReports.erase(&r);
        }
        r.retryAnswer = 1;
        unsigned id = 0;
        // Both rows share one S3 server, so each writes an object of its own.
        const std::string url = front.url(std::string("/orvi/progress-") + (row.failPart2Once ? "retry" : "plain"));
        ASSERT_EQ(orviUpload(engine.handle, ORVI_HTTP_VERB_PUT, url.c_str(), path.c_str(), ORVI_CHUNKING_ALWAYS, 0,
                             &r, &id),
                  ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(120s));
        ASSERT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        EXPECT_EQ(part2Attempts.load(), row.failPart2Once ? 2 : 1);
        const auto reports = reportsOf(&r);
        ASSERT_FALSE(reports.empty());
        uint64_t most = 0;
        for (const auto &report : reports) {
            most = std::max(most, report.first);
            EXPECT_EQ(report.second, size);
        }
        EXPECT_LE(most, size) << "a report passed the total";
        EXPECT_EQ(reports.back().first, size) << "the last report is not the whole payload";
        front.stop();
    }
    // The global outlives this test, and engines created by other tests read it too.
    gServerType = ORVI_SERVER_TYPE_DEFAULT;
}

}  // namespace
