// ctest-label: concurrency
// The download's own half, without a network: when it chunks, what the response headers teach it,
// that blocks go straight to the file and a chunk is recorded for resuming only when all its bytes
// were written (not a failed attempt's), concurrent writers and flushes, and the preparation of the output file (emptied unless it
// resumes; a failure is the transfer's error and no request is made).
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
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

// Streams the whole file into a string, in binary so that no byte is translated. A file that
// cannot be opened also gives an empty string, so a test that expects an empty file must check
// with fileExists as well.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool fileExists(const std::string &path) { return std::ifstream(path).good(); }

// A file download whose chunk-finished step a test can run, as a worker does, under the transfer lock.
class RecordingDownload : public ChunkedDownload {
public:
    // The URL is fixed because it is part of the lookup in the resume database: the test that
    // reads the recorded chunks back passes the same string.
    RecordingDownload(OrviEngine *engine, const std::string &path, const ClientCallbackHandlerPtr &handler)
        : ChunkedDownload(engine, nullptr, "http://127.0.0.1:1/x", path, ORVI_CHUNKING_ALWAYS, 0, handler) {}
    // chunkFinished runs with _transferLock held here, so the caller must not hold that lock
    // already.
    void finishChunk(Work *work) {
        ScopedLock lock(_transferLock);
        chunkFinished(work);
    }
};

// Shared setup: an engine with 2 MiB chunks and default chunking on, a host that receives the
// callbacks, and an output path in a temporary folder. Members are destroyed in reverse order of
// declaration, so the handler goes before the engine and host whose addresses it was given.
class ChunkedDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lengths in the tests are chosen around this value: 1 MiB is below one chunk, 2 MiB
        // exactly one, 5 and 8 MiB more than one.
        engine.config.chunkSize = 2 * MiB;
        engine.config.chunkedDownloadsByDefault = 1;
        engine.callbacks.completionCallback.store(&onCompletion);
        engine.callbacks.errorCallback.store(&onError);
        engine.callbacks.cancellationCallback.store(&onCancel);
        handler = std::make_shared<ClientCallbackHandler>(handleOfEngine(&engine), &engine.callbacks, &host);
        // Only the name is set here. Each test creates the file itself or leaves that to the
        // download.
        path = dir.path() + "/out.bin._ovtmp";
    }
    // Reads path when called, so a test that needs another output file must change path first.
    std::shared_ptr<ChunkedDownload> fileDownload(int mode = ORVI_CHUNKING_ALWAYS) {
        return std::make_shared<ChunkedDownload>(&engine, nullptr, "http://127.0.0.1:1/x", path, mode, 0, handler);
    }
    // Makes a new stream object on each call, so threads that write at the same time do not share
    // one.
    std::shared_ptr<PlatformFileOStream> stream() { return std::make_shared<PlatformFileOStream>(path, 2); }
    // A resume database: chunked file downloads then record the chunks whose bytes all reached the file.
    void withResumeDatabase() {
        // The engine gets a plain pointer; the fixture keeps ownership of the database.
        engine.resumeCache = resumeCache.get();
        engine.config.tryResumableTransfer = 1;
    }

    PauseRecordingEngine engine;
    Host host;
    ClientCallbackHandlerPtr handler;
    orvitest::TempDir dir;
    // A real resume database in its own folder.
    orvitest::TempDir dataFolder;
    // Declared after dataFolder so that the database is destroyed before the folder that holds its
    // file.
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
        // A row with length 0 sets no range at all, which leaves the download as it was
        // constructed, with its length unknown.
        if (row.length) download->setByteRange(OrviRange(0, row.length));
        EXPECT_EQ(download->isChunkingEnabled(), row.chunked) << row.mode << " " << row.length;
        EXPECT_EQ(download->getChunkType(), row.chunked ? ORVI_CHUNK_TYPE_CHUNK : ORVI_CHUNK_TYPE_WHOLE_BODY);
    }
}

// Feeds single headers to a fresh download and checks the total length it takes from them.
// Malformed, unknown or overflowing totals must leave the length at 0 and not known, rather than
// at a partly parsed number such as 12 for "12x".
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
        // Cleared first, so that a known length at the end can only come from the headers of the
        // row.
        download->setContentLengthKnown(false);
        RangeWork work(OrviNumberedRange(0, 100, 0));
        work.status = row.status;
        // Headers are passed one at a time in table order. In the first row Content-Range gives
        // 5000 and the Content-Length of 100 that follows, which is only the size of that part,
        // must not replace it.
        for (const HeaderPair &header : row.headers) download->processResponseHeader(&work, header);
        EXPECT_EQ(download->isContentLengthKnown(), row.known);
        EXPECT_EQ(download->getRange().length, row.length);
    }
}

// The ETag keeps its quotes, and the lower-case last-modified shows that the case of a header name
// does not matter.
TEST_F(ChunkedDownloadTest, ValidatorsAreKept) {
    auto download = fileDownload();
    RangeWork work(OrviNumberedRange(0, 100, 0));
    download->processResponseHeader(&work, HeaderPair("ETag", "\"abc\""));
    download->processResponseHeader(&work, HeaderPair("last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"));
    EXPECT_EQ(download->getETag(), "\"abc\"");
    EXPECT_EQ(download->getLastModified(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(ChunkedDownloadTest, BlocksReachTheFileAtOnceAndAChunkIsRecordedOnlyWhenAllItsBytesDid) {
    // Each row writes blocks (offset, byte, count) to a fresh file, optionally drops a failed attempt
    // of [100, 200), writes more, then finishes the range [0, 300): the file holds every block as soon
    // as it is written, and the chunk reaches the resume database only when all of its bytes did.
    struct Block {
        uint64_t offset;
        char byte;
        size_t count;
    };
    const struct {
        const char *name;
        std::vector<Block> before;
        bool failedAttempt;
        std::vector<Block> after;
        bool recorded;
    } table[] = {
        {"out of order, with a block of the next range", {{200, 'c', 100}, {0, 'a', 100}, {300, 'd', 50}, {100, 'b', 100}},
         false, {}, true},
        {"a gap in the range", {{0, 'a', 100}, {200, 'c', 100}}, false, {}, false},
        {"the range's last byte missing", {{0, 'a', 299}}, false, {}, false},
        {"a failed attempt's bytes do not count", {{0, 'a', 100}, {100, 'b', 100}, {200, 'c', 100}}, true, {}, false},
        {"a retry cut differently completes the range", {{0, 'a', 100}, {100, 'x', 100}, {200, 'c', 100}}, true,
         {{100, 'y', 60}, {160, 'z', 40}}, true},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        withResumeDatabase();
        { std::ofstream(path, std::ios::binary | std::ios::trunc); }
        auto download = std::make_shared<RecordingDownload>(&engine, path, handler);
        download->setByteRange(OrviRange(0, 8 * MiB));  // chunking on
        RangeWork work(OrviNumberedRange(0, 300, 0));
        // The ETag and the total of 8388608 bytes (8 MiB) given here make up the validator text
        // that the lookup below must repeat exactly to find the chunk.
        download->processResponseHeaders(
            &work, HeaderList{{"ETag", "\"e\""}, {"Content-Range", "bytes 0-299/8388608"}}, false);
        std::string expected;
        // Writes the blocks and keeps expected as a model of the file. It is captured by
        // reference, so blocks written after a failed attempt overwrite that attempt's bytes in
        // the model too.
        auto write = [&](const std::vector<Block> &blocks) {
            for (const Block &block : blocks) {
                const std::string bytes(block.count, block.byte);
                download->writeOutputData(block.offset, bytes.data(), bytes.size(), stream());
                // A block beyond the end leaves zeros in between: with 'a' at 0 and 'c' at 200,
                // 100 bytes each, the model holds zeros from 100 to 199.
                if (expected.size() < block.offset + block.count) expected.resize(block.offset + block.count, '\0');
                expected.replace(block.offset, block.count, bytes);
                EXPECT_EQ(readFile(path), expected);  // at once, never held back
            }
        };
        write(row.before);
        // The dropped bytes stay in the file but no longer count. Of 300 bytes written 200 remain,
        // too few to record the chunk; the retry's 60 and 40 bytes bring the count back to 300.
        if (row.failedAttempt) download->discardRangeData(OrviNumberedRange(100, 100, 1));
        write(row.after);
        download->flushOutputData(OrviRange(0, 300), stream());
        download->finishChunk(&work);
        std::set<SqliteResumeCache::DownloadedChunk> chunks;
        EXPECT_TRUE(resumeCache->getFirstBytesDownlaodedChunks(download->getRowKey(), "http://127.0.0.1:1/x",
                                                               "ETag \"e\" length 8388608", chunks));
        // The whole range is looked up as one chunk, offset 0 and length 300, however many blocks
        // wrote it.
        EXPECT_EQ(chunks.count(SqliteResumeCache::DownloadedChunk(0, 300)), row.recorded ? 1u : 0u);
        // Only the first row writes past 300: its file has 350 bytes, and the 50 from 300 on stay
        // remembered. In the other rows nothing is left, even where the range was incomplete.
        EXPECT_EQ(download->getWrittenRangeBytes(), readFile(path).size() > 300 ? 50u : 0u);  // only the next range's
        // The rows share one database, so a chunk recorded by one row must not be there for the
        // next to find.
        resumeCache->deleteFromCacheDownload(download->getRowKey());
    }
}

// Eight threads write 16 ranges of 64 KiB each, 8 MiB in all, and each thread flushes a range once
// its 16 blocks are written.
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
                // Interleaves the threads so that neighbouring ranges belong to different ones:
                // thread 3 in round 2 gets range 2 * 8 + 3 = 19, at offset 1245184.
                const uint64_t offset = (static_cast<uint64_t>(r) * threads + t) * rangeLength;
                std::vector<char> data(block);
                for (uint64_t at = offset; at < offset + rangeLength; at += block) {
                    // The pattern is made from the file offset, so a block that lands in the wrong
                    // place shows up in the comparison with one pattern filled from 0.
                    orvitest::fillPattern(at, data.data(), block);
                    download->writeOutputData(at, data.data(), block, stream());
                }
                download->flushOutputData(OrviRange(offset, rangeLength), stream());
            }
        });
    }
    for (std::thread &t : pool) t.join();
    const std::string content = readFile(path);
    // Must stop the test on a mismatch: expected below is sized from the content, so the
    // comparison alone would not notice a short file.
    ASSERT_EQ(content.size(), threads * rangesPerThread * rangeLength);
    std::vector<char> expected(content.size());
    orvitest::fillPattern(0, expected.data(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), content.begin()));
    EXPECT_EQ(download->getWrittenRangeBytes(), 0u);  // every range finished
    EXPECT_FALSE(download->hasError());
}

TEST_F(ChunkedDownloadTest, BlocksGoStraightToTheFileAndAreRememberedOnlyWhileChunksMayBeRecorded) {
    const struct {
        const char *name;
        int mode;
        bool resumeDatabase;
        uint32_t tryResumable;
        bool remembered;
    } table[] = {
        {"not chunked yet", ORVI_CHUNKING_NEVER, true, 1, true},
        {"chunked, no resume database", ORVI_CHUNKING_ALWAYS, false, 1, false},
        {"chunked, resuming off", ORVI_CHUNKING_ALWAYS, true, 0, false},
        {"chunked and recorded", ORVI_CHUNKING_ALWAYS, true, 1, true},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        engine.resumeCache = row.resumeDatabase ? resumeCache.get() : nullptr;
        engine.config.tryResumableTransfer = row.tryResumable;
        { std::ofstream(path, std::ios::binary | std::ios::trunc); }
        auto download = fileDownload(row.mode);
        const std::string a(10, 'a');
        // No range is set, and a download in ALWAYS mode counts as chunked while its length is
        // unknown, so the mode alone decides chunking here.
        download->writeOutputData(0, a.data(), a.size(), stream());
        EXPECT_EQ(readFile(path), a);
        EXPECT_EQ(download->getWrittenRangeBytes(), row.remembered ? 10u : 0u);
    }
}

TEST_F(ChunkedDownloadTest, FreshDownloadEmptiesALongerExistingFile) {
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(10000, 'o');
    }
    auto download = fileDownload();
    // Asking for the first work is what prepares the output file: the 10000 old bytes must be gone
    // before any response has arrived.
    Work *first = download->getNextWork();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(download->getState(), ChunkedTransfer::transferring_init);
    Request *request = dynamic_cast<Request *>(first);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getRange().offset, 0u);
    // The total is not known yet, so the first request asks for one full chunk.
    EXPECT_EQ(request->getRange().length, 2 * MiB);
    // Checked separately because readFile returns an empty string for a missing file too.
    EXPECT_TRUE(fileExists(path));
    EXPECT_EQ(readFile(path).size(), 0u);
}

TEST_F(ChunkedDownloadTest, OutputFileThatCannotBeCreatedIsTheError) {
    // The parent folder does not exist, so opening the file for writing fails.
    path = dir.path() + "/missing-folder/out.bin";
    auto download = fileDownload();
    Work *work = download->getNextWork();
    ASSERT_NE(dynamic_cast<NullWork *>(work), nullptr);  // no request is made
    // Finishing the empty work ends the transfer; by then the host has seen one error and one
    // final callback in total.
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
    // Default chunking is on in this fixture, so it is the length of 50 bytes, less than one
    // chunk, that keeps this a single request.
    EXPECT_FALSE(download->isChunkingEnabled());
    Work *first = download->getNextWork();
    Request *request = dynamic_cast<Request *>(first);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->getRange().offset, 100u);
    EXPECT_EQ(request->getRange().length, 50u);
    EXPECT_TRUE(request->isRangeDownload());
    // Already 206 although no response has been processed: it follows from the range that was
    // asked for.
    EXPECT_EQ(download->getResultHttpStatus(), 206);
}

}  // namespace
