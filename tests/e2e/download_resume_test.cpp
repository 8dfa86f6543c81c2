// ctest-label: concurrency
// The resume paths of chunked downloads, with the engine's own resume database in a data folder of
// the test: a host cancel keeps the partial "._ovtmp" file and its rows; a new download of it sends
// a HEAD and fetches only the missing chunks; a changed ETag starts over; a finished download drops
// its rows.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ResumeRows.h"
#include "TestServer.h"
#include "download_host.h"

namespace {

using namespace std::chrono_literals;
using orvitest::RecordedRequest;
using orvitest::Response;
const uint64_t MiB = 1024 * 1024;
// Four chunks at the 2 MiB chunkSize set in SetUp. Chunk n starts at n * 2097152, so chunk 3 is
// bytes 6291456-8388607. The range strings in the tests are written out for these two sizes and
// change with them.
const uint64_t kSize = 8 * MiB;

std::string pattern(uint64_t offset, uint64_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    orvitest::fillPattern(offset, &out[0], out.size());
    return out;
}

// Each test gets its own engine, data folder and server. The handler of /file runs on the server's
// threads while the test body changes what it answers, so what they share is either guarded by m
// or atomic.
class ResumeDownloads : public ::testing::Test {
protected:
    void SetUp() override {
        orvi_config config;
        // Fields not set below must read as zero, since the struct is a local with no initial
        // values.
        std::memset(&config, 0, sizeof(config));
        // One worker per chunk: while chunk 3 is held back, the other three can still finish.
        config.maxWorkerThreads = 4;
        config.initialWorkerThreads = 4;
        config.chunkSize = 2 * MiB;
        config.chunkedDownloadsByDefault = 1;
        config.tryResumableTransfer = 1;
        config.keepAlive = 1;
        config.progressIntervalMs = 1;  // reports reach only the tests that register the callback
        // rowCount looks for the database in this same folder.
        config.dataFolder = dataDir.path().c_str();
        handle = orviCreate(&config);
        ASSERT_NE(handle, nullptr);
        orviRegisterResponseBodyCallback(handle, &e2e::onBody);
        orviRegisterErrorCallback(handle, &e2e::onError);
        orviRegisterCompletionCallback(handle, &e2e::onCompletion);
        orviRegisterCancellationCallback(handle, &e2e::onCancellation);
        orviRegisterStatusLineCallback(handle, &e2e::onStatusLine);
        // Each request is logged as method, space, Range header. A request without a Range
        // therefore reads "HEAD " with the trailing space, which the expected lists repeat.
        server.route("/file", [this](const RecordedRequest &request) {
            {
                std::lock_guard<std::mutex> lock(m);
                seen.push_back(request.method + " " + request.header("Range"));
            }
            // The refusal comes after the logging, so a refused HEAD still shows up in requests().
            if (request.method == "HEAD" && refuseHead.load()) return Response::text(405, "no HEAD here");
            Response response = Response::bytes(kSize);
            // currentETag locks m itself, and std::mutex is not recursive, so the logging block
            // above has to release it first.
            response.headers.push_back({"ETag", currentETag()});
            if (request.header("Range") == "bytes=6291456-8388607" && holdLastChunk.load())
                response.delayBeforeBody = 5000ms;
            return response;
        });
        // The destination already carries the partial file's suffix, so one path serves to check
        // the partial file, the finished file and the rows.
        out = dir.path() + "/data.bin._ovtmp";
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so handle may still be null
        // here.
        if (handle) orviDestroy(&handle);
        // The handler uses m, seen and eTag, which are declared after server and so destroyed
        // before it. Stopping here ends the handler calls while those members still exist.
        server.stop();
    }
    std::string currentETag() {
        std::lock_guard<std::mutex> lock(m);
        return eTag;
    }
    void setETag(const std::string &value) {
        std::lock_guard<std::mutex> lock(m);
        eTag = value;
    }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(m);
        return seen;
    }
    void clearRequests() {
        std::lock_guard<std::mutex> lock(m);
        seen.clear();
    }
    // Downloads chunks 0 to 2 and cancels while chunk 3 is held back.
    void downloadAndCancel() {
        // Set before the download starts, or chunk 3 could be answered at once and leave nothing
        // to cancel.
        holdLastChunk.store(true);
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(orviDownload(handle, server.url("/file").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
                  ORVI_SUCCESS);
        // Waits up to 5 s (500 times 10 ms) for the rows of chunks 0 to 2. Cancelling earlier
        // would leave fewer rows, and the tests' request lists count on exactly three.
        for (int i = 0; i < 500 && rowCount(out) < 3; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(rowCount(out), 3);
        ASSERT_EQ(orviCancel(handle, id), ORVI_SUCCESS);
        // The callbacks write to r, which lives in this function, so the transfer has to reach its
        // end before the function returns.
        ASSERT_TRUE(r.waitFinal(30s));
        EXPECT_EQ(r.cancellations, 1);
        // The next run must get chunk 3 without the delay.
        holdLastChunk.store(false);
    }

    long long rowCount(const std::string &path) { return orvitest::downloadRows(dataDir.path(), path); }

    orvitest::TempDir dataDir;
    orvi_handle handle = nullptr;
    orvitest::TestServer server;
    // Guards seen and eTag.
    std::mutex m;
    std::vector<std::string> seen;
    std::string eTag = "\"v1\"";
    std::atomic<bool> holdLastChunk{false};
    std::atomic<bool> refuseHead{false};
    orvitest::TempDir dir;
    std::string out;
};

TEST_F(ResumeDownloads, HostCancelKeepsThePartialFileAndANewDownloadFetchesOnlyTheRest) {
    downloadAndCancel();
    EXPECT_TRUE(e2e::fileExists(out));
    EXPECT_EQ(rowCount(out), 3);

    clearRequests();
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(handle, server.url("/file").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    // The order can be compared directly because only one chunk is missing: the three rows cover
    // bytes 0-6291455, which leaves a single GET after the HEAD.
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD ", "GET bytes=6291456-8388607"}));
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
    EXPECT_EQ(rowCount(out), 0);  // a finished download drops its rows
}

// The resumed run's progress starts from the chunks in the partial file that it does not fetch
// again, not from zero: after a HEAD, all three; when the HEAD is refused, the first range GET
// fetches chunk 0 again and counts it as it arrives. A run that starts over counts from zero.
TEST_F(ResumeDownloads, ResumedDownloadCountsThePartialFileFromItsFirstReport) {
    struct Row {
        const char *name;
        bool refuseHead;
        const char *eTag;
        uint64_t keptNotFetched;  // 0: the run starts over
        std::vector<std::string> requests;
    };
    const std::vector<Row> table = {
        {"HEAD answered", false, "\"v1\"", 3 * (2 * MiB), {"HEAD ", "GET bytes=6291456-8388607"}},
        {"HEAD answered 405",
         true,
         "\"v1\"",
         2 * (2 * MiB),
         {"HEAD ", "GET bytes=0-2097151", "GET bytes=6291456-8388607"}},
        {"HEAD answered 405, ETag changed",
         true,
         "\"v2\"",
         0,
         {"GET bytes=0-2097151", "GET bytes=2097152-4194303", "GET bytes=4194304-6291455",
          "GET bytes=6291456-8388607", "HEAD "}},
    };
    for (const Row &row : table) {
        SCOPED_TRACE(row.name);
        // Undoes the previous row's settings. The partial file must be made under "v1" with HEAD
        // allowed; only afterwards do the row's own values apply, so that the ETag changes between
        // the two runs.
        refuseHead.store(false);
        setETag("\"v1\"");
        downloadAndCancel();
        // A failed ASSERT in the helper returns only from the helper, so the loop has to stop
        // itself.
        if (HasFatalFailure()) return;
        refuseHead.store(row.refuseHead);
        setETag(row.eTag);
        clearRequests();
        orviRegisterProgressCallback(handle, &e2e::onProgress);
        e2e::Record r;
        unsigned id = 0;
        ASSERT_EQ(orviDownload(handle, server.url("/file").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
                  ORVI_SUCCESS);
        ASSERT_TRUE(r.waitFinal(30s));
        ASSERT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
        std::vector<std::string> seenNow = requests();
        std::sort(seenNow.begin(), seenNow.end());  // chunks run in parallel
        std::vector<std::string> expected = row.requests;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(seenNow, expected);
        // The served bytes are the same under both ETags, so the digest shows a whole file but not
        // whether the run started over; the request list above shows that.
        EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
        std::lock_guard<std::mutex> lock(r.m);
        ASSERT_FALSE(r.progressReports.empty());
        // Strictly greater, because a report also counts newly arrived bytes. In the first row it
        // must exceed 6291456, in the second 4194304. For the run that starts over, one chunk
        // (2097152) is the limit, less than either kept amount.
        if (row.keptNotFetched != 0)
            EXPECT_GT(r.progressReports.front().first, row.keptNotFetched) << "the first report left out the partial file";
        else
            EXPECT_LE(r.progressReports.front().first, 2 * MiB) << "a run that started over counted the old partial";
        // Each report is a pair of bytes done and total. The total is the whole resource even when
        // the run fetches only part of it.
        for (const auto &report : r.progressReports) {
            EXPECT_EQ(report.second, kSize);
            EXPECT_LE(report.first, kSize);
        }
        EXPECT_EQ(r.progressReports.back().first, kSize);
    }
}

TEST_F(ResumeDownloads, ChangedETagStartsOver) {
    downloadAndCancel();
    setETag("\"v2\"");
    clearRequests();
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(handle, server.url("/file").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.completions, 1) << r.errorCode << " " << r.errorText;
    const std::vector<std::string> seenNow = requests();
    ASSERT_FALSE(seenNow.empty());
    // Only the first place is fixed; the four chunk requests after it run in parallel and may
    // arrive in any order.
    EXPECT_EQ(seenNow.front(), "HEAD ");
    EXPECT_EQ(seenNow.size(), 5u);  // HEAD, then all four chunks again
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
}

TEST_F(ResumeDownloads, FailureThatSaysNothingAboutTheFileKeepsThePartialForTheNextRun) {
    // Chunk 2 fails (500) in the first run; the second run fetches only that chunk.
    std::atomic<bool> broken{true};
    server.route("/broken", [&, this](const RecordedRequest &request) {
        {
            std::lock_guard<std::mutex> lock(m);
            seen.push_back(request.method + " " + request.header("Range"));
        }
        Response response = Response::bytes(kSize);
        response.headers.push_back({"ETag", "\"v1\""});
        // Chunk 2 starts at 2 * 2097152 = 4194304. Holding its answer for up to 10 s lets chunks
        // 0, 1 and 3 get their rows before the failure ends the transfer; otherwise the count of
        // three below would depend on timing.
        if (request.header("Range") == "bytes=4194304-6291455" && broken.load()) {
            // Answered once the other chunks are recorded (bounded wait).
            for (int i = 0; i < 1000 && rowCount(out) < 3; ++i) std::this_thread::sleep_for(10ms);
            response = Response::text(500, "broken");
        }
        return response;
    });
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(handle, server.url("/broken").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.errors, 1);
    EXPECT_TRUE(e2e::fileExists(out));
    // The rows are those of chunks 0, 1 and 3, so the partial file has its gap in the middle, and
    // the second run must fill exactly that gap.
    EXPECT_EQ(rowCount(out), 3);

    broken.store(false);
    clearRequests();
    e2e::Record again;
    ASSERT_EQ(orviDownload(handle, server.url("/broken").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &again, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(again.waitFinal(30s));
    EXPECT_EQ(again.completions, 1) << again.errorCode << " " << again.errorText;
    EXPECT_EQ(requests(), (std::vector<std::string>{"HEAD ", "GET bytes=4194304-6291455"}));
    EXPECT_EQ(e2e::sha256OfFile(out), e2e::sha256Hex(pattern(0, kSize).data(), kSize));
    // Gives the rows up to 2 s to go after the completion callback has come.
    for (int i = 0; i < 200 && rowCount(out) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rowCount(out), 0);
}

// The counterpart of the 500 case: a 404 for chunk 2 says the resource itself is gone, so neither
// the chunks already fetched nor their rows are kept for a later run.
TEST_F(ResumeDownloads, ResourceGoneRemovesFileAndRows) {
    server.route("/gone", [](const RecordedRequest &request) {
        Response response = Response::bytes(kSize);
        response.headers.push_back({"ETag", "\"v1\""});
        if (request.header("Range") == "bytes=4194304-6291455") response = Response::text(404, "gone");
        return response;
    });
    e2e::Record r;
    unsigned id = 0;
    ASSERT_EQ(orviDownload(handle, server.url("/gone").c_str(), out.c_str(), ORVI_CHUNKING_ALWAYS, 0, &r, &id),
              ORVI_SUCCESS);
    ASSERT_TRUE(r.waitFinal(30s));
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(rowCount(out), 0);
    EXPECT_FALSE(e2e::fileExists(out));
}

}  // namespace
