// OrviHttpUtils: method texts, header joining, decimal lengths and the Content-Range checks against
// server text (valid, malformed, short, huge), each value also cut at every length.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "OrviHttpUtils.h"
#include "TestSeams.h"

namespace {

using OrviHttpUtils::parseContentRangeHeader;
using OrviHttpUtils::validateContentRangeHeader;

// Numbers outside 0 to 6 do not fail but become GET, on the negative side as well, so a wrong verb
// number cannot be detected from this text.
TEST(HttpUtils, VerbStrings) {
    const struct {
        int verb;
        const char *text;
    } cases[] = {{0, "PUT"},  {1, "POST"},    {2, "GET"},   {3, "DELETE"}, {4, "HEAD"},
                 {5, "OPTIONS"}, {6, "PATCH"}, {7, "GET"}, {-1, "GET"},   {1000, "GET"}};
    for (const auto &c : cases) EXPECT_EQ(c.text, OrviHttpUtils::verbString(c.verb)) << c.verb;
}

// The line break stands only between headers: one header has none, the last has none, and an empty
// list gives an empty text.
TEST(HttpUtils, JoinHeaders) {
    EXPECT_EQ("", OrviHttpUtils::joinHeaders(HeaderList()));
    EXPECT_EQ("A: 1", OrviHttpUtils::joinHeaders(HeaderList{{"A", "1"}}));
    EXPECT_EQ("A: 1\r\nB: two words", OrviHttpUtils::joinHeaders(HeaderList{{"A", "1"}, {"B", "two words"}}));
}

TEST(HttpUtils, ConstantsHaveTheirTexts) {
    EXPECT_EQ("Content-Range", OrviHttpUtils::headerContentRange);
    EXPECT_EQ("x-amz-security-token", OrviHttpUtils::headerAmzSecurityToken);
    EXPECT_EQ("X-Upload-Threshold", OrviHttpUtils::headerUploadThreshold);
    EXPECT_EQ("bytes", OrviHttpUtils::rangeUnitBytes);
}

// The last byte is inclusive, so "bytes 0-99" covers 100 bytes and fits a length of 100 but not
// 50. A length of 0 sets no upper limit, as "bytes 100-199/300" with offset 100 shows. A known
// total must exceed the last byte: 99 passes with 100 and fails with 50. An asterisk skips that
// check.
TEST(HttpUtils, ValidateContentRange) {
    const struct {
        const char *value;
        uint64_t offset, length;
        bool expected;
        // Error lines expected in the log. An empty or out-of-range number logs one, while a
        // well-formed range that merely does not match the request logs none.
        size_t errorLines;
    } cases[] = {
        {"bytes 0-99/1000", 0, 100, true, 0},
        {"bytes 0-99/1000", 0, 50, false, 0},   // more than asked
        {"bytes 0-99/1000", 10, 100, false, 0}, // wrong first byte
        {"bytes 0-49/1000", 0, 100, true, 0},   // fewer than asked is fine
        {"bytes 0-99/*", 0, 100, true, 0},
        {"bytes 0-99/50", 0, 100, false, 0},    // total not above the last byte
        {"bytes 0-99/100", 0, 100, true, 0},
        {"bytes 5-4/10", 5, 0, false, 0},       // last below the offset
        {"  bytes 100-199/300  ", 100, 0, true, 0},
        {"Bytes 0-99/1000", 0, 100, false, 0},  // unit compared case-sensitively
        {"bytes 0-99", 0, 100, false, 0},       // no "/"
        {"bytes 099/100", 0, 100, false, 0},    // no "-"
        {"bytes -99/100", 0, 100, false, 1},    // empty first byte
        {"bytes 0-/100", 0, 100, false, 1},     // empty last byte
        {"bytes 0-99/", 0, 100, false, 1},      // empty total
        {"bytes 0-99/abc", 0, 100, false, 0},
        {"bytes 0-9x/100", 0, 100, false, 0},
        {"bytes x-9/100", 0, 100, false, 1},
        {"bytes", 0, 0, false, 0},
        {"bytes-", 0, 0, false, 0},
        {"bytes/", 0, 0, false, 0},
        {"bytes-/", 0, 0, false, 1},
        {"bytes 99999999999999999999-1/2", 0, 0, false, 1},          // out of range
        {"bytes 0-18446744073709551615/*", 0, 0, true, 0},            // largest value
        {"bytes 0-18446744073709551614/18446744073709551615", 0, 0, true, 0},
        {"bytes 0-1/99999999999999999999", 0, 0, false, 1},
        {"bytes 18446744073709551615-18446744073709551615/*", 18446744073709551615ull, 1, true, 0},
        {"bytes 10-20/100", 10, 18446744073709551615ull, true, 0},    // offset + length wraps
    };
    // In the last row 10 + 18446744073709551615 wraps to 9, so comparing the last byte, 20, with
    // that sum would wrongly refuse the range. The row expects it to be accepted.
    for (const auto &c : cases) {
        // A capture made afresh for each row keeps the counts of error lines apart.
        LogCapture log;
        EXPECT_EQ(c.expected, validateContentRangeHeader(c.value, c.offset, c.length)) << c.value;
        size_t errors = 0;
        for (const auto &l : log.lines())
            if (l.level == ORVI_LOG_ERROR) ++errors;
        EXPECT_EQ(c.errorLines, errors) << c.value;
    }
}

// The total comes back as trimmed text, not as a number, because "*" is a valid value. Whoever
// needs the number has to handle the asterisk first and then parse.
TEST(HttpUtils, ParseContentRangeSplitsTheParts) {
    uint64_t first = 1, last = 1;
    std::string total;
    ASSERT_TRUE(parseContentRangeHeader("bytes 20-29/ 300 ", first, last, total));
    EXPECT_EQ(20u, first);
    EXPECT_EQ(29u, last);
    EXPECT_EQ("300", total);
    ASSERT_TRUE(parseContentRangeHeader("bytes 0-0/*", first, last, total));
    EXPECT_EQ("*", total);
    // Texts shorter than the unit never reach past their ends.
    EXPECT_FALSE(parseContentRangeHeader("0-9/10", first, last, total));
    EXPECT_FALSE(parseContentRangeHeader("-/", first, last, total));
    EXPECT_FALSE(parseContentRangeHeader("/", first, last, total));
}

// Blanks, signs and trailing letters are refused, not skipped. The largest 64-bit value passes,
// and one more is refused instead of wrapping to 0.
TEST(HttpUtils, ParseDecimalTakesOnlyAWholeNumber) {
    const struct {
        const char *text;
        bool ok;
        uint64_t value;
    } cases[] = {{"0", true, 0},
                 {"1048576", true, 1048576},
                 {"18446744073709551615", true, UINT64_MAX},
                 {"18446744073709551616", false, 0},
                 {"", false, 0},
                 {" 12", false, 0},
                 {"12 ", false, 0},
                 {"+12", false, 0},
                 {"-1", false, 0},
                 {"12abc", false, 0}};
    for (const auto &c : cases) {
        uint64_t value = 0;
        EXPECT_EQ(c.ok, OrviHttpUtils::parseDecimal(c.text, value)) << '"' << c.text << '"';
        // The value is compared only on success; nothing is promised here about what a failed call
        // leaves in it.
        if (c.ok) {
            EXPECT_EQ(c.value, value) << c.text;
        }
    }
}

// Cuts run from the empty text to the whole value, so each separator is missing at some length.
// The last value has a second dash and a second slash, which puts more than one candidate for each
// separator in the text.
TEST(HttpUtils, EveryCutOfAValueIsHandledWithoutThrowing) {
    const std::string values[] = {"bytes 100-199/300", "  bytes 0-18446744073709551615/*  ", "bytes -/",
                                  "bytes 1-2/3-4/5"};
    for (const std::string &v : values) {
        for (size_t n = 0; n <= v.size(); ++n) {
            std::string cut = v.substr(0, n);
            // Only the absence of an exception matters here. A cut may still look well formed:
            // "bytes 100-199/3" has all its parts, but a total below its last byte.
            EXPECT_NO_THROW(validateContentRangeHeader(cut, 100, 100)) << cut;
            uint64_t first, last;
            std::string total;
            EXPECT_NO_THROW(parseContentRangeHeader(cut, first, last, total)) << cut;
        }
    }
    // The uncut value is accepted with the same arguments, so the loop does not work on refused
    // input alone.
    EXPECT_TRUE(validateContentRangeHeader("bytes 100-199/300", 100, 100));
}

}  // namespace
