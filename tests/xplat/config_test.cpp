// Normalisation of the creation settings: a row per word and boundary.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "OrviConfig.h"

namespace {

// Every word starts at 0, so a test changes just the words it is about. A zeroed struct is not the
// same input as a null pointer: null switches some flags on, whereas a 0 flag stays off.
orvi_config zeroConfig() {
    orvi_config c;
    std::memset(&c, 0, sizeof(c));
    return c;
}

// With no struct to read, each word gets its built-in value. Three of the flags that default to 1
// here, downloads, adaptive and cache, are off in a zeroed struct, as is resumable transfer. The
// sizes are 2 MiB (2097152) for a chunk and 512 MiB (536870912) for the cache.
TEST(NormaliseConfig, NullGivesEveryDefault) {
    orvi_config c = normaliseConfig(nullptr);
    EXPECT_EQ(c.activeQueuePolicy, 0u);
    EXPECT_EQ(c.maxActiveTransfers, 4u);
    EXPECT_EQ(c.minWorkerThreads, 2u);
    EXPECT_EQ(c.maxWorkerThreads, 16u);
    EXPECT_EQ(c.chunkSize, 2097152u);
    EXPECT_EQ(c.httpGetCacheMaxBytes, 536870912u);
    EXPECT_EQ(c.progressIntervalMs, 2000u);
    EXPECT_EQ(c.chunkedUploadsByDefault, 0u);
    EXPECT_EQ(c.chunkedDownloadsByDefault, 1u);
    EXPECT_EQ(c.adaptiveStrategy, 1u);
    EXPECT_EQ(c.httpGetCacheEnabled, 1u);
    EXPECT_EQ(c.initialWorkerThreads, 8u);
    EXPECT_EQ(c.keepAlive, 0u);
    EXPECT_EQ(c.timeoutBaseSeconds, 30u);
    EXPECT_EQ(c.dataFolder, nullptr);
    EXPECT_EQ(c.tryResumableTransfer, 1u);
}

// Shows the three kinds of word. For the ranged ones, 0 lies outside the range and brings the
// default back, such as 4 active transfers. The progress interval and timeout base have no range,
// so 0 passes through instead of turning into 2000 or 30. Flags are taken literally, so 0 means
// off.
TEST(NormaliseConfig, AllZeroWordsKeepRangeDefaultsButClearFlags) {
    orvi_config z = zeroConfig();
    orvi_config c = normaliseConfig(&z);
    EXPECT_EQ(c.maxActiveTransfers, 4u);
    EXPECT_EQ(c.minWorkerThreads, 2u);
    EXPECT_EQ(c.maxWorkerThreads, 16u);
    EXPECT_EQ(c.chunkSize, 2097152u);
    EXPECT_EQ(c.httpGetCacheMaxBytes, 536870912u);
    EXPECT_EQ(c.initialWorkerThreads, 8u);
    EXPECT_EQ(c.progressIntervalMs, 0u);
    EXPECT_EQ(c.timeoutBaseSeconds, 0u);
    EXPECT_EQ(c.chunkedDownloadsByDefault, 0u);
    EXPECT_EQ(c.adaptiveStrategy, 0u);
    EXPECT_EQ(c.httpGetCacheEnabled, 0u);
    EXPECT_EQ(c.tryResumableTransfer, 0u);
    EXPECT_EQ(c.keepAlive, 0u);
    EXPECT_EQ(c.dataFolder, nullptr);
}

// One rule check: set prepares the zeroed input, get picks the word to compare from the result.
// The getters widen to uint64_t, so words of different widths share one table.
struct Row {
    const char *name;
    // May write more than one word, because the minimum is judged against the maximum and those
    // rows have to fix both.
    std::function<void(orvi_config &)> set;
    std::function<uint64_t(const orvi_config &)> get;
    uint64_t expected;
};

// The ranged rows sit on both sides of a limit: 1024 transfers stay but 1025 give 4, and 64
// workers stay but 65 give 16. An out-of-range word goes to its default, not to the nearest limit.
// The minimum may equal the maximum (8 and 8) but not exceed it (9 over 8 gives 2). Flags count as
// on for exactly 1, so 2 and 0xFFFF both end as 0.
TEST(NormaliseConfig, EachWordByItsRule) {
    const Row rows[] = {
        {"policy 1 stays", [](orvi_config &c) { c.activeQueuePolicy = 1; }, [](const orvi_config &c) { return c.activeQueuePolicy; }, 1},
        {"policy 2 becomes 0", [](orvi_config &c) { c.activeQueuePolicy = 2; }, [](const orvi_config &c) { return c.activeQueuePolicy; }, 0},
        {"active 1 stays", [](orvi_config &c) { c.maxActiveTransfers = 1; }, [](const orvi_config &c) { return c.maxActiveTransfers; }, 1},
        {"active 1024 stays", [](orvi_config &c) { c.maxActiveTransfers = 1024; }, [](const orvi_config &c) { return c.maxActiveTransfers; }, 1024},
        {"active 1025 default", [](orvi_config &c) { c.maxActiveTransfers = 1025; }, [](const orvi_config &c) { return c.maxActiveTransfers; }, 4},
        {"max workers 64 stays", [](orvi_config &c) { c.maxWorkerThreads = 64; }, [](const orvi_config &c) { return c.maxWorkerThreads; }, 64},
        {"max workers 65 default", [](orvi_config &c) { c.maxWorkerThreads = 65; }, [](const orvi_config &c) { return c.maxWorkerThreads; }, 16},
        {"min 9 above max 8 default", [](orvi_config &c) { c.maxWorkerThreads = 8; c.minWorkerThreads = 9; }, [](const orvi_config &c) { return c.minWorkerThreads; }, 2},
        {"min 8 equal to max stays", [](orvi_config &c) { c.maxWorkerThreads = 8; c.minWorkerThreads = 8; }, [](const orvi_config &c) { return c.minWorkerThreads; }, 8},
        {"min 0 with max 1 gives 2", [](orvi_config &c) { c.maxWorkerThreads = 1; c.minWorkerThreads = 0; }, [](const orvi_config &c) { return c.minWorkerThreads; }, 2},
        {"chunk 50 MiB stays", [](orvi_config &c) { c.chunkSize = 52428800; }, [](const orvi_config &c) { return c.chunkSize; }, 52428800},
        {"chunk 50 MiB + 1 default", [](orvi_config &c) { c.chunkSize = 52428801; }, [](const orvi_config &c) { return c.chunkSize; }, 2097152},
        {"chunk 1 stays", [](orvi_config &c) { c.chunkSize = 1; }, [](const orvi_config &c) { return c.chunkSize; }, 1},
        {"cache 4294967295 stays", [](orvi_config &c) { c.httpGetCacheMaxBytes = 4294967295ull; }, [](const orvi_config &c) { return c.httpGetCacheMaxBytes; }, 4294967295ull},
        {"cache 4294967296 default", [](orvi_config &c) { c.httpGetCacheMaxBytes = 4294967296ull; }, [](const orvi_config &c) { return c.httpGetCacheMaxBytes; }, 536870912},
        {"progress any value", [](orvi_config &c) { c.progressIntervalMs = 0xFFFFFFFFu; }, [](const orvi_config &c) { return c.progressIntervalMs; }, 0xFFFFFFFFu},
        {"timeout base any value", [](orvi_config &c) { c.timeoutBaseSeconds = 7; }, [](const orvi_config &c) { return c.timeoutBaseSeconds; }, 7},
        {"adaptive 2 is fixed", [](orvi_config &c) { c.adaptiveStrategy = 2; }, [](const orvi_config &c) { return c.adaptiveStrategy; }, 0},
        {"adaptive 1 stays", [](orvi_config &c) { c.adaptiveStrategy = 1; }, [](const orvi_config &c) { return c.adaptiveStrategy; }, 1},
        {"cache flag 0xFFFF off", [](orvi_config &c) { c.httpGetCacheEnabled = 0xFFFF; }, [](const orvi_config &c) { return c.httpGetCacheEnabled; }, 0},
        {"downloads flag 1 on", [](orvi_config &c) { c.chunkedDownloadsByDefault = 1; }, [](const orvi_config &c) { return c.chunkedDownloadsByDefault; }, 1},
        {"uploads flag 1 on", [](orvi_config &c) { c.chunkedUploadsByDefault = 1; }, [](const orvi_config &c) { return c.chunkedUploadsByDefault; }, 1},
        {"keep-alive 1 on", [](orvi_config &c) { c.keepAlive = 1; }, [](const orvi_config &c) { return c.keepAlive; }, 1},
        {"resumable 2 off", [](orvi_config &c) { c.tryResumableTransfer = 2; }, [](const orvi_config &c) { return c.tryResumableTransfer; }, 0},
        {"initial 64 stays", [](orvi_config &c) { c.initialWorkerThreads = 64; }, [](const orvi_config &c) { return c.initialWorkerThreads; }, 64},
        {"initial 65 default", [](orvi_config &c) { c.initialWorkerThreads = 65; }, [](const orvi_config &c) { return c.initialWorkerThreads; }, 8},
    };
    for (const Row &row : rows) {
        // A fresh input per row keeps one row's words from affecting the next, which matters for
        // the maximum that the minimum rows set.
        orvi_config in = zeroConfig();
        row.set(in);
        orvi_config out = normaliseConfig(&in);
        // All rows fail on this same line, so the name tells which one it was.
        EXPECT_EQ(row.get(out), row.expected) << row.name;
        // A normalised config can own a folder copy, so it is released even though these rows
        // leave the folder null.
        freeConfigDataFolder(out);
    }
}

TEST(NormaliseConfig, DataFolderIsAPrivateCopyAndEmptyMeansDefault) {
    // A writable array, not a literal, because the test edits the text afterwards.
    char folder[] = "/tmp/somewhere";
    orvi_config in = zeroConfig();
    in.dataFolder = folder;
    orvi_config out = normaliseConfig(&in);
    // Stops the test on null, since the string comparison further down needs real text.
    ASSERT_NE(out.dataFolder, nullptr);
    EXPECT_NE(out.dataFolder, folder);
    // Editing the caller's buffer after the call shows that the result shares no memory with it; a
    // kept pointer would now read "/Xmp/somewhere".
    folder[1] = 'X';
    EXPECT_STREQ(out.dataFolder, "/tmp/somewhere");
    freeConfigDataFolder(out);
    // Releasing also clears the pointer, so the struct no longer refers to freed memory.
    EXPECT_EQ(out.dataFolder, nullptr);

    in.dataFolder = "";
    // Overwriting the struct loses no memory, because the earlier copy has already been released.
    out = normaliseConfig(&in);
    EXPECT_EQ(out.dataFolder, nullptr);
}

}  // namespace
