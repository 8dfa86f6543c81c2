// The written-bytes set of a resumable download: adds merge what touches or overlaps, removals cut and
// split, and a range counts as covered only when one stored run holds all of it.
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ByteRanges.h"

namespace {

typedef std::pair<uint64_t, uint64_t> Span;  // offset, length

// Each row starts from an empty set and makes all its adds before its removals; bytes is the total
// left after both.
TEST(ByteRanges, AddsRemovesAndCovers) {
    const struct {
        const char *name;
        std::vector<Span> added;
        std::vector<Span> removed;
        std::vector<Span> covered;
        std::vector<Span> notCovered;
        uint64_t bytes;
    } table[] = {
        {"touching blocks in any order merge", {{200, 100}, {0, 100}, {100, 100}}, {}, {{0, 300}, {50, 200}},
         {{0, 301}, {299, 2}}, 300},
        {"overlaps count once", {{0, 100}, {50, 100}, {20, 10}}, {}, {{0, 150}}, {{0, 151}}, 150},
        {"a gap is not covered", {{0, 100}, {101, 100}}, {}, {{0, 100}, {101, 100}}, {{0, 201}, {99, 3}}, 200},
        {"a block joining two runs", {{0, 10}, {20, 10}, {5, 20}}, {}, {{0, 30}}, {}, 30},
        {"empty adds and checks", {{10, 0}}, {}, {}, {{10, 0}, {0, 1}}, 0},
        {"removing the middle splits", {{0, 300}}, {{100, 100}}, {{0, 100}, {200, 100}}, {{0, 101}, {199, 2}}, 200},
        {"removing across runs trims both", {{0, 100}, {150, 100}}, {{50, 150}}, {{0, 50}, {200, 50}},
         {{0, 51}, {199, 2}}, 100},
        {"removing with length 0 drops everything from the offset", {{0, 100}, {150, 100}}, {{60, 0}}, {{0, 60}},
         {{0, 61}, {150, 1}}, 60},
        {"removing what is not there changes nothing", {{100, 100}}, {{0, 100}, {200, 50}}, {{100, 100}}, {}, 100},
        {"the end of the address space", {{UINT64_MAX - 10, 10}}, {}, {{UINT64_MAX - 10, 10}},
         {{UINT64_MAX - 10, 11}}, 10},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        ByteRanges ranges;
        // The last row's run ends exactly at UINT64_MAX. One byte more would wrap the end to 0,
        // and that check must not count as covered.
        for (const Span &s : row.added) ranges.add(s.first, s.second);
        // Removing {50, 150} cuts offsets 50 to 199, so runs 0-99 and 150-249 shrink to 0-49 and
        // 200-249, 100 bytes in all. Length 0 means "to the end" here, whereas an add of length 0
        // stores nothing.
        for (const Span &s : row.removed) ranges.remove(s.first, s.second);
        for (const Span &s : row.covered) EXPECT_TRUE(ranges.covers(s.first, s.second)) << s.first << "+" << s.second;
        // With byte 100 missing, {99, 3} fails although two of its three bytes are held. An empty
        // range is not covered either.
        for (const Span &s : row.notCovered) EXPECT_FALSE(ranges.covers(s.first, s.second)) << s.first << "+" << s.second;
        EXPECT_EQ(ranges.bytes(), row.bytes);
        ranges.clear();
        EXPECT_EQ(ranges.bytes(), 0u);
    }
}

}  // namespace
