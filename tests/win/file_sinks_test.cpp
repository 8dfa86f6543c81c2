// File response destinations against real files: each block goes through the transfer at the
// right file offset with a stream of its own; ranges start at their offset and reset to 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "ByteRangeFileSink.h"
#include "ClientCallbackHandler.h"
#include "DataSink.h"
#include "FileSink.h"
#include "PlatformFileOStream.h"

namespace fs = std::filesystem;

namespace {

// Adds up the deltas passed to the progress callback, so a test can compare the bytes reported as
// progress with the blocks the writer was given.
class ProgressCounter : public ClientCallbackHandler {
public:
    ProgressCounter() : ClientCallbackHandler(nullptr, nullptr, nullptr) {}
    void invokeProgressCallback(uint64_t delta) override { total += delta; }
    uint64_t total = 0;
};

// Writes like the transfer does: seek to the offset, write the block.
class Writer : public OutputFileWriter {
public:
    // One block as the sink handed it over. streamOpen is captured at call time, because the
    // stream may be gone when the test looks.
    struct Call {
        uint64_t offset;
        uint64_t size;
        bool streamOpen;
    };
    void writeOutputData(uint64_t offset, const void *data, uint64_t size,
                         const std::shared_ptr<PlatformFileOStream> &stream) override {
        // Recorded before the handle check, so a block sent with a failed stream still appears in
        // calls and its offset can be checked.
        calls.push_back({offset, size, stream->handle != INVALID_HANDLE_VALUE});
        if (stream->handle == INVALID_HANDLE_VALUE) return;
        // A failed ASSERT leaves just this method; the test body carries on, with the failure
        // recorded.
        ASSERT_TRUE(stream->SetPosition(offset));
        ASSERT_TRUE(stream->WriteBlock(data, size));
    }
    // Keeps the range and stream state but writes nothing, so the file content in these tests
    // comes from writeOutputData alone.
    void flushOutputData(const OrviRange &range, const std::shared_ptr<PlatformFileOStream> &stream) override {
        flushes.push_back(range);
        flushStreamsOpen.push_back(stream->handle != INVALID_HANDLE_VALUE);
    }
    std::vector<Call> calls;
    std::vector<OrviRange> flushes;
    std::vector<bool> flushStreamsOpen;
};

class FileSinks : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/orvi-file-sinks-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/out.bin";
        // The sink needs an existing file. 8000 dots leave room for the range tests at 5000, and
        // the temporary stream closes at the end of this statement, before a sink opens the file.
        std::ofstream(path, std::ios::binary).write(std::string(8000, '.').data(), 8000);
        progress = std::make_shared<ProgressCounter>();
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string fileText() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir, path;
    std::shared_ptr<ProgressCounter> progress;
    // Sinks get the plain address of this member. They are locals of the test body, so they are
    // destroyed before it.
    Writer writer;
};

}  // namespace

TEST_F(FileSinks, BlocksGoToSuccessiveOffsets) {
    DataSinkPtr sink = createFileSink(&writer, path, progress);
    sink->write("hello", 5);
    sink->write(" world", 6);
    sink->finish();
    ASSERT_EQ(2u, writer.calls.size());
    EXPECT_EQ(0u, writer.calls[0].offset);
    EXPECT_EQ(5u, writer.calls[1].offset);
    EXPECT_TRUE(writer.calls[0].streamOpen && writer.calls[1].streamOpen);
    EXPECT_EQ(0u, progress->total);  // the request counts the bytes as they arrive
    EXPECT_EQ("hello world", fileText().substr(0, 11));
    EXPECT_TRUE(writer.flushes.empty());
    std::string out = "untouched";
    sink->getData(out);
    EXPECT_EQ("untouched", out);
    EXPECT_EQ(0, sink->getError(out));
}

TEST_F(FileSinks, ResetWritesFromTheStartAgain) {
    DataSinkPtr sink = createFileSink(&writer, path, progress);
    sink->write("abc", 3);
    sink->reset();
    sink->write("XY", 2);
    EXPECT_EQ(0u, writer.calls[1].offset);
    // The "c" survives from the first write: reset moves the offset back to 0 but does not shorten
    // the file.
    EXPECT_EQ("XYc", fileText().substr(0, 3));
}

TEST_F(FileSinks, MissingFileDoesNotAdvance) {
    fs::remove(path);
    DataSinkPtr sink = createFileSink(&writer, path, progress);
    sink->write("abc", 3);
    sink->write("def", 3);
    ASSERT_EQ(2u, writer.calls.size());
    EXPECT_FALSE(writer.calls[0].streamOpen);  // the transfer sees the failed stream and reports it
    // Still 0 and not 3, because a block that found no open stream does not move the offset.
    EXPECT_EQ(0u, writer.calls[1].offset);
    EXPECT_EQ(0u, progress->total);
    EXPECT_FALSE(fs::exists(path));  // the sink never creates the file
}

TEST_F(FileSinks, RangeStartsAtItsOffsetAndHandsItOver) {
    DataSinkPtr sink = createByteRangeFileSink(&writer, path, OrviRange(5000, 1000), progress);
    sink->write("range", 5);
    sink->write("data", 4);
    sink->finish();
    EXPECT_EQ(5000u, writer.calls[0].offset);
    EXPECT_EQ(5005u, writer.calls[1].offset);
    ASSERT_EQ(1u, writer.flushes.size());
    EXPECT_EQ(5000u, writer.flushes[0].offset);
    EXPECT_EQ(1000u, writer.flushes[0].length);
    EXPECT_TRUE(writer.flushStreamsOpen[0]);
    EXPECT_EQ("rangedata", fileText().substr(5000, 9));
    EXPECT_EQ(0u, progress->total);
}

TEST_F(FileSinks, RangeResetDescribesTheWholeResource) {
    DataSinkPtr sink = createByteRangeFileSink(&writer, path, OrviRange(5000, 1000), progress);
    sink->reset();
    sink->write("whole", 5);
    sink->finish();
    EXPECT_EQ(0u, writer.calls[0].offset);
    ASSERT_EQ(1u, writer.flushes.size());
    EXPECT_EQ(0u, writer.flushes[0].offset);
    // After reset the original 5000/1000 is gone: offset 0 with length 0 now stands for the whole
    // resource.
    EXPECT_EQ(0u, writer.flushes[0].length);
    EXPECT_EQ("whole", fileText().substr(0, 5));
}
