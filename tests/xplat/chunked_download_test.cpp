// ctest-label: concurrency
// The download's own half, without a network: when it chunks, what the response headers teach it,
// how kept blocks reach the file while chunks are recorded for resuming (in order, only once a
// range is complete, one writer at a time) and that blocks go straight to the file otherwise,
// dropping a failed attempt's blocks, and the preparation of the output file (emptied unless it
// resumes; a failure is the transfer's error and no request is made).
#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ChunkedDownload.h"
#include "PlatformFileOStream.h"
#include "TestServer.h"
#include "chunked_fixture.h"

namespace {

using namespace chunkedtest;

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool fileExists(const std::string &path) { return std::ifstream(path).good(); }

class ChunkedDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine.config.chunkSize = 2 * MiB;
        engine.config.chunkedDownloadsByDefault = 1;
        engine.callbacks.completionCallback.store(&onCompletion);
        engine.callbacks.errorCallback.store(&onError);
        engine.callbacks.cancellationCallback.store(&onCancel);
        handler = std::make_shared<ClientCallbackHandler>(handleOfEngine(&engine), &engine.callbacks, &host);
        path = dir.path() + "/out.bin";
    }
    std::shared_ptr<ChunkedDownload> fileDownload(int mode = ORVI_CHUNKING_ALWAYS) {
        return std::make_shared<ChunkedDownload>(&engine, nullptr, "http://127.0.0.1:1/x", path, mode, 0, handler);
    }
    std::shared_ptr<PlatformFileOStream> stream() { return std::make_shared<PlatformFileOStream>(path, 2); }
    // A resume database: chunked file downloads then keep their blocks until a range is complete.
    void withResumeDatabase() {
        engine.resumeCache = resumeCache.get();
        engine.config.tryResumableTransfer = 1;
    }

    PauseRecordingEngine engine;
    Host host;
    ClientCallbackHandlerPtr handler;
    orvitest::TempDir dir;
    // A real resume database in its own folder.
    orvitest::TempDir dataFolder;
    std::unique_ptr<SqliteResumeCache> resumeCache{new SqliteResumeCache(dataFolder.path().c_str())};
    std::string path;
};

TEST_F(ChunkedDownloadTest, ChunkingDependsOnModeAndLength) {
    const struct {
        int mode;
        uint32_t byDefault;
        uint64_t length;
        bool chunked;
    } table[] = {
        {ORVI_CHUNKING_ALWAYS, 0, 0, true},          // length not yet known
        {ORVI_CHUNKING_ALWAYS, 0, 5 * MiB, true},
        {ORVI_CHUNKING_ALWAYS, 0, 1 * MiB, false},   // fits one request
        {ORVI_CHUNKING_ALWAYS, 0, 2 * MiB, true},    // exactly one chunk still chunks
        {ORVI_CHUNKING_DEFAULT, 1, 5 * MiB, true},
        {ORVI_CHUNKING_DEFAULT, 0, 5 * MiB, false},
        {ORVI_CHUNKING_NEVER, 1, 5 * MiB, false},
        {-1, 1, 5 * MiB, false},                     // any other mode: never
    };
    for (const auto &row : table) {
        engine.config.chunkedDownloadsByDefault = row.byDefault;
        auto download = std::make_shared<ChunkedDownload>(&engine, nullptr, "http://h/x", row.mode, 0, handler);
        if (row.length) download->setByteRange(OrviRange(0, row.length));
        EXPECT_EQ(download->isChunkingEnabled(), row.chunked) << row.mode << " " << row.length;
        EXPECT_EQ(download->getChunkType(), row.chunked ? ORVI_CHUNK_TYPE_CHUNK : ORVI_CHUNK_TYPE_WHOLE_BODY);
    }
}

TEST_F(ChunkedDownloadTest, LengthFromTheFirstSuccessfulAnswer) {
    const struct {
        const char *name;
        int status;
        HeaderList headers;
        bool known;
        uint64_t length;
    } table[] = {
        {"content-range total", 206, {{"Content-Range", "bytes 0-99/5000"}, {"Content-Length", "100"}}, true, 5000},
        {"content-length alone", 200, {{"content-length", "1234"}}, true, 1234},
        {"unknown total", 206, {{"Content-Range", "bytes 0-99/*"}}, false, 0},
        {"no slash", 206, {{"Content-Range", "bytes 0-99"}}, false, 0},
        {"not a number", 206, {{"Content-Range", "bytes 0-99/12x"}}, false, 0},
        {"overflowing number", 206, {{"Content-Range", "bytes 0-9/999999999999999999999999"}}, false, 0},
        {"error answers teach nothing", 404, {{"Content-Length", "10"}}, false, 0},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        auto download = std::make_shared<ChunkedDownload>(&engine, nullptr, "http://h/x", ORVI_CHUNKING_ALWAYS, 0,
                                                          handler);
        download->setContentLengthKnown(false);
        RangeWork work(OrviNumberedRange(0, 100, 0));
        work.status = row.status;
        for (const HeaderPair &header : row.headers) download->processResponseHeader(&work, header);
        EXPECT_EQ(download->isContentLengthKnown(), row.known);
        EXPECT_EQ(download->getRange().length, row.length);
    }
}

TEST_F(ChunkedDownloadTest, ValidatorsAreKept) {
    auto download = fileDownload();
    RangeWork work(OrviNumberedRange(0, 100, 0));
    download->processResponseHeader(&work, HeaderPair("ETag", "\"abc\""));
    download->processResponseHeader(&work, HeaderPair("last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(download->getETag(), "\"abc\"");
    EXPECT_EQ(download->getLastModified(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(ChunkedDownloadTest, KeptBlocksReachTheFileInOrderOnceTheRangeIsComplete) {
    withResumeDatabase();
    { std::ofstream(path, std::ios::binary); }
    auto download = fileDownload();
    download->setByteRange(OrviRange(0, 8 * MiB));  // chunking on
    const std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), d(50, 'd');
    download->writeOutputData(200, c.data(), c.size(), stream());
    download->writeOutputData(0, a.data(), a.size(), stream());
    download->writeOutputData(300, d.data(), d.size(), stream());  // next range
    download->writeOutputData(100, b.data(), b.size(), stream());
    download->writeOutputData(100, c.data(), c.size(), stream());  // a second copy at a kept offset is dropped
    EXPECT_EQ(readFile(path), "");                                 // nothing before the range is complete
    download->flushOutputData(OrviRange(0, 300), stream());
    EXPECT_EQ(readFile(path), a + b + c);
    EXPECT_EQ(download->getBufferedBlockCount(), 1u);
    download->flushOutputData(OrviRange(300, 50), stream());
    EXPECT_EQ(readFile(path), a + b + c + d);
    EXPECT_EQ(download->getBufferedBlockCount(), 0u);
}

TEST_F(ChunkedDownloadTest, FailedAttemptBlocksAreDropped) {
    withResumeDatabase();
    { std::ofstream(path, std::ios::binary); }
    auto download = fileDownload();
    download->setByteRange(OrviRange(0, 8 * MiB));
    const std::string x(100, 'x');
    download->writeOutputData(0, x.data(), x.size(), stream());
    download->writeOutputData(100, x.data(), x.size(), stream());
    download->writeOutputData(200, x.data(), x.size(), stream());
    download->discardRangeData(OrviNumberedRange(100, 100, 1));
    EXPECT_EQ(download->getBufferedBlockCount(), 2u);
    // The retried attempt cuts its blocks differently; all of them are kept and written.
    const std::string y(60, 'y'), z(40, 'z');
    download->writeOutputData(100, y.data(), y.size(), stream());
    download->writeOutputData(160, z.data(), z.size(), stream());
    download->flushOutputData(OrviRange(100, 100), stream());
    download->flushOutputData(OrviRange(0, 100), stream());
    EXPECT_EQ(readFile(path).substr(0, 200), x + y + z);
}

TEST_F(ChunkedDownloadTest, ConcurrentFlushesWriteEveryRange) {
    withResumeDatabase();
    { std::ofstream(path, std::ios::binary); }
    auto download = fileDownload();
    const uint64_t rangeLength = 64 * 1024;
    const unsigned threads = 8, rangesPerThread = 16, block = 4096;
    download->setByteRange(OrviRange(0, threads * rangesPerThread * rangeLength));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&, t]() {
            for (unsigned r = 0; r < rangesPerThread; ++r) {
                const uint64_t offset = (static_cast<uint64_t>(r) * threads + t) * rangeLength;
                std::vector<char> data(block);
                for (uint64_t at = offset; at < offset + rangeLength; at += block) {
                    orvitest::fillPattern(at, data.data(), block);
                    download->writeOutputData(at, data.data(), block, stream());
                }
                download->flushOutputData(OrviRange(offset, rangeLength), stream());
            }
        });
    }
    for (std::thread &t : pool) t.join();
    const std::string content = readFile(path);
    ASSERT_EQ(content.size(), threads * rangesPerThread * rangeLength);
    std::vector<char> expected(content.size());
    orvitest::fillPattern(0, expected.data(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), content.begin()));
    EXPECT_EQ(download->getBufferedBlockCount(), 0u);
    EXPECT_FALSE(download->hasError());
}

TEST_F(ChunkedDownloadTest, BlocksGoStraightToTheFileUnlessChunksAreRecorded) {
    const struct {
        const char *name;
        int mode;
        bool resumeDatabase;
        bool kept;
    } table[] = {
        {"not chunked", ORVI_CHUNKING_NEVER, true, false},
        {"chunked, no resume database", ORVI_CHUNKING_ALWAYS, false, false},
        {"chunked and recorded", ORVI_CHUNKING_ALWAYS, true, true},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        engine.resumeCache = row.resumeDatabase ? resumeCache.get() : nullptr;
        engine.config.tryResumableTransfer = 1;
        { std::ofstream(path, std::ios::binary | std::ios::trunc); }
        auto download = fileDownload(row.mode);
        const std::string a(10, 'a');
        download->writeOutputData(0, a.data(), a.size(), stream());
        EXPECT_EQ(readFile(path), row.kept ? "" : a);
        EXPECT_EQ(download->getBufferedBlockCount(), row.kept ? 1u : 0u);
    }
}

TEST_F(ChunkedDownloadTest, FreshDownloadEmptiesALongerExistingFile) {
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(10000, 'o');
    }
    auto download = fileDownload();
    Work *first = download->getNextWork();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(download->getState(), ChunkedTransfer::transferring_init);
    Request *request = dynamic_cast<Request *>(first);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getRange().offset, 0u);
    EXPECT_EQ(request->getRange().length, 2 * MiB);
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(readFile(path).size(), 0u);
}

TEST_F(ChunkedDownloadTest, OutputFileThatCannotBeCreatedIsTheError) {
    path = dir.path() + "/missing-folder/out.bin";
    auto download = fileDownload();
    Work *work = download->getNextWork();
    ASSERT_NE(dynamic_cast<NullWork *>(work), nullptr);  // no request is made
    EXPECT_TRUE(download->onFinish(work));
    EXPECT_EQ(host.errors.load(), 1);
    EXPECT_EQ(host.finals(), 1);
    EXPECT_NE(host.lastErrorCode.load(), ORVI_SUCCESS);
    EXPECT_NE(host.lastErrorText.find("Unable to create file"), std::string::npos) << host.lastErrorText;
    EXPECT_FALSE(fileExists(path));
}

TEST_F(ChunkedDownloadTest, RangeDownloadToMemoryAsksForItsRange) {
    auto download = std::make_shared<ChunkedDownload>(&engine, nullptr, "http://h/x", ORVI_CHUNKING_DEFAULT, 0, handler);
    download->setByteRange(OrviRange(100, 50));
    EXPECT_TRUE(download->hasRange());
    EXPECT_FALSE(download->isChunkingEnabled());
    Work *first = download->getNextWork();
    Request *request = dynamic_cast<Request *>(first);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getRange().offset, 100u);
    EXPECT_EQ(request->getRange().length, 50u);
    EXPECT_TRUE(request->isRangeDownload());
    EXPECT_EQ(download->getResultHttpStatus(), 206);
}

}  // namespace
