// ORVIUtils and Base64: encodings (RFC 4648), HTTP dates, the millisecond clock and the two-second
// comparison.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

#include "ORVIUtils.h"
#include "TestSeams.h"

namespace {

// The inputs of zero to six letters cover each remainder of the length divided by three, so no
// padding, one "=" and two "=" are all checked, in both directions.
TEST(Base64, KnownAnswers) {
    const struct {
        const char *in, *out;
    } cases[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto &c : cases) {
        std::string in = c.in;
        EXPECT_EQ(c.out, base64Encode(reinterpret_cast<const unsigned char *>(in.data()), in.size())) << c.in;
        std::string back;
        ASSERT_TRUE(base64Decode(c.out, back)) << c.out;
        EXPECT_EQ(in, back);
    }
    // The 24 bits of these bytes split into the six-bit values 62, 63, 62, 63, which gives the two
    // alphabet characters that the text cases above don't reach.
    const unsigned char high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ("+/+/", base64Encode(high, sizeof(high)));
}

TEST(Base64, LargeInputHasNoLineBreaks) {
    // 5 MiB + 1 is 5242881 bytes, an exact multiple of three, so the output is 1747627 * 4 =
    // 6990508 characters with no padding.
    std::string in(5 * 1024 * 1024 + 1, 'a');
    std::string out = base64Encode(reinterpret_cast<const unsigned char *>(in.data()), in.size());
    EXPECT_EQ((in.size() + 2) / 3 * 4, out.size());
    EXPECT_EQ(std::string::npos, out.find('\n'));
    std::string back;
    ASSERT_TRUE(base64Decode(out, back));
    EXPECT_EQ(in, back);
}

TEST(Base64, DecodeRejectsMalformedText) {
    // In order: length not a multiple of four, data after padding, too much padding, a trailing
    // newline, a space, a character outside the alphabet, and leading padding.
    for (const char *bad : {"Zg=", "Zg=a", "Z===", "Zm9v\n", "Zm 9", "Zm9*", "=Zm9"}) {
        std::string out = "unchanged";
        EXPECT_FALSE(base64Decode(bad, out)) << bad;
    }
}

TEST(ORVIUtilsTest, HttpDateFormat) {
    EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", ORVIUtils::httpDate(784111777));
    EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", ORVIUtils::httpDate(0));
    // The current time can't be predicted, so only its form is matched; the seconds pattern also
    // admits a leap second, 60.
    std::regex form("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT");
    EXPECT_TRUE(std::regex_match(ORVIUtils::currentHttpDate(), form)) << ORVIUtils::currentHttpDate();
}

TEST(ORVIUtilsTest, CurrentTimeMillisFollowsTheSystemClock) {
    // The bounds are truncated to milliseconds and inclusive, since all three readings may fall in
    // the same millisecond. The check relies on the system clock not being set back in between.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    uint64_t now = ORVIUtils::currentTimeMillis();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    EXPECT_GE(now, static_cast<uint64_t>(before));
    EXPECT_LE(now, static_cast<uint64_t>(after));
}

TEST(ORVIUtilsTest, DatesWithinTwoSeconds) {
    const int64_t t = 1700000000;
    const struct {
        int64_t a, b;
        bool expected;
        bool warns;
    } cases[] = {
        {t, t, true, false},
        {t, t + 1, true, false},
        {t, t - 1, true, false},
        {t, t + 2, false, false},
        {t, t - 2, false, false},
        {2147483647, 0, false, false},
        {2147483648LL, 0, false, true},          // difference does not fit 32 bits
        {0, 2147483648LL, false, false},  // -2147483648 fits 32 bits
        {0, 2147483649LL, false, true},
        {INT64_MAX, INT64_MIN, false, true},
    };
    // The limit is strict: one second apart is true, two is false. A difference that doesn't fit
    // 32 bits must give false and one warning; in the last case it overflows 64 bits too.
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(c.expected, ORVIUtils::datesAreWithinTwoSeconds(c.a, c.b)) << c.a << " " << c.b;
        EXPECT_EQ(c.warns ? 1u : 0u, log.count("not computable")) << c.a << " " << c.b;
    }
}

}  // namespace
