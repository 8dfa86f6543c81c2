// Response destinations that do not touch files: the host's memory sink, the bounded text sink
// and the null sink.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ClientCallbackHandler.h"
#include "DataSink.h"
#include "MemorySink.h"
#include "StringStreamSink.h"

namespace {
// Records what the sink hands to the host by overriding the callback entry point, so no real host
// function is needed and the base class gets null for all its arguments.
class HostReceiver : public ClientCallbackHandler {
public:
    HostReceiver() : ClientCallbackHandler(nullptr, nullptr, nullptr) {}
    void invokeResponseBodyCallback(uint64_t offset, const void *data, uint64_t size) override {
        // Copies the block by its length, so the record stays valid after the caller's buffer has
        // gone and does not depend on a terminating zero.
        blocks.push_back({offset, std::string(static_cast<const char *>(data), size)});
    }
    std::vector<std::pair<uint64_t, std::string>> blocks;
};
typedef std::vector<std::pair<uint64_t, std::string>> Blocks;
}  // namespace

// The offset passed to the host is the start offset plus the bytes delivered so far: 1000, then
// 1000 + 3 = 1003. The two skipped writes must not move it, or the last block would be reported
// too far along.
TEST(MemorySink, OffsetsFromTheStartOffset) {
    auto host = std::make_shared<HostReceiver>();
    DataSinkPtr sink = createMemorySink(1000, host);
    sink->write("abc", 3);
    sink->write("", 0);       // no call
    sink->write(nullptr, 5);  // no call
    sink->write("defgh", 5);
    sink->finish();
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ((Blocks{{1000, "abc"}, {1003, "defgh"}}), host->blocks);
    std::string out = "untouched";
    // The bytes went to the host, so the sink has no text to give and leaves the caller's string
    // alone.
    sink->getData(out);
    EXPECT_EQ("untouched", out);
    EXPECT_EQ(0, sink->getError(out));
}

// After a reset the next block is reported at 0, neither at 502 where the old data ended nor at
// the start offset of 500.
TEST(MemorySink, ResetStartsAgainAtZero) {
    auto host = std::make_shared<HostReceiver>();
    DataSinkPtr sink = createMemorySink(500, host);
    sink->write("xy", 2);
    sink->reset();
    sink->write("whole", 5);
    EXPECT_EQ((Blocks{{500, "xy"}, {0, "whole"}}), host->blocks);
}

TEST(StringStreamSink, CollectsAndKeepsTextAcrossReset) {
    DataSinkPtr sink = createStringStreamSink();
    sink->write("ab", 2);
    sink->write("cd", 2);
    std::string out;
    sink->getData(out);
    EXPECT_EQ("abcd", out);
    sink->reset();
    sink->finish();
    // The same string is passed again and still reads "abcd", so getData replaces its contents and
    // does not append.
    sink->getData(out);
    EXPECT_EQ("abcd", out);
}

// The sink keeps one byte more than its limit, which is how a text of exactly 10 bytes is told
// from a longer one. With writes of 6 and 6, the second adds 5 bytes to reach 11 and its last byte
// is dropped. Later writes add nothing.
TEST(StringStreamSink, BoundedToLimitPlusOne) {
    struct Case {
        std::vector<size_t> writes;
        size_t kept;
        bool over;
    } cases[] = {
        {{10}, 10, false},
        {{4, 6}, 10, false},
        {{11}, 11, true},
        {{6, 6}, 11, true},
        {{10, 1, 1000}, 11, true},
        {{100000}, 11, true},
    };
    for (const Case &c : cases) {
        StringStreamSink sink(10);
        char next = 'a';
        for (size_t n : c.writes) {
            std::string block(n, next++);
            sink.write(block.data(), block.size());
        }
        std::string out;
        sink.getData(out);
        EXPECT_EQ(c.kept, out.size());
        EXPECT_EQ(c.over, sink.isOverLimit());
    }
}

// The first block fills the bound exactly and is not over it. From the second, a single byte is
// kept, giving 1048577.
TEST(StringStreamSink, DefaultBoundIsOneMiB) {
    StringStreamSink sink;
    const std::string block(1048576, 'x');
    sink.write(block.data(), block.size());
    EXPECT_FALSE(sink.isOverLimit());
    sink.write(block.data(), block.size());
    EXPECT_TRUE(sink.isOverLimit());
    std::string out;
    sink.getData(out);
    EXPECT_EQ(kMaxCollectedResponseBytes + 1, out.size());
}

TEST(NullSink, KeepsNothing) {
    DataSinkPtr sink = createNullSink();
    for (int i = 0; i < 1000; ++i) sink->write("data", 4);
    sink->finish();
    std::string out = "untouched";
    sink->getData(out);
    EXPECT_EQ("untouched", out);
    EXPECT_EQ(0, sink->getError(out));
}
