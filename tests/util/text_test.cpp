#include <gtest/gtest.h>

#include "util/matching.hpp"
#include "util/text.hpp"

using namespace quarn;

TEST(Text, WhiteSpaceSetIsExact) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                       0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : {0x08, 0x0E, 0x1B, 0x21, 0x200B, 0x180E, 0xFEFF, 0x2060}) {
        EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Text, TrimCollapseSplit) {
    EXPECT_EQ(trim("\u3000 a  b\u00a0\n"), "a  b");
    EXPECT_EQ(collapse("  a \t\n b\u2028c  "), "a b c");
    EXPECT_EQ(split_ws(" one\u00a0two  three "), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(collapse(" \u200b "), "\u200b");
}

TEST(Text, CodePointsNotBytes) {
    EXPECT_EQ(cp_length("h\u00e9llo\U0001F600"), 6u);
    EXPECT_EQ(cp_prefix("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(cp_substr("a\U0001F600bc", 1, 2), "\U0001F600b");
    EXPECT_EQ(to_utf8(to_u32("x\u20ac\U0001F600")), "x\u20ac\U0001F600");
    EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\ufffd" "b");
}

TEST(Text, FullUnicodeLowerCasing) {
    EXPECT_EQ(lower("\u0130stanbul"), "i\u0307stanbul");  // one code point becomes two
    EXPECT_EQ(lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
    EXPECT_EQ(lower("ABC def"), "abc def");
}

TEST(Text, Thousands) {
    EXPECT_EQ(thousands(0), "0");
    EXPECT_EQ(thousands(999), "999");
    EXPECT_EQ(thousands(1000), "1,000");
    EXPECT_EQ(thousands(1234567), "1,234,567");
    EXPECT_EQ(thousands(-1234), "-1,234");
}

static double ratio(const std::string& a, const std::string& b) {
    std::u32string x = to_u32(a), y = to_u32(b);
    return similarity<char32_t>(std::span<const char32_t>(x), std::span<const char32_t>(y));
}

TEST(Matching, RatioAgreesWithRatcliffObershelp) {
    // Reference values of the Ratcliff/Obershelp ratio without junk heuristics.
    EXPECT_DOUBLE_EQ(ratio("abcd", "bcde"), 0.75);
    EXPECT_DOUBLE_EQ(ratio("", ""), 1.0);
    EXPECT_DOUBLE_EQ(ratio("abc", ""), 0.0);
    EXPECT_DOUBLE_EQ(ratio("private Thread currentThread;", "private volatile Thread currentThread;"),
                     2.0 * 29 / (29 + 38));
    EXPECT_NEAR(ratio("the quick brown fox jumps", "the quick brown fax jumps"), 0.96, 1e-12);
}

TEST(Matching, LongestRunTiesTakeEarliest) {
    std::u32string a = to_u32("xab_ab"), b = to_u32("ab");
    SequenceMatcher<char32_t> m{std::span<const char32_t>(a), std::span<const char32_t>(b)};
    MatchBlock blk = m.longest(0, a.size(), 0, b.size());
    EXPECT_EQ(blk.a, 1u);
    EXPECT_EQ(blk.b, 0u);
    EXPECT_EQ(blk.size, 2u);
}
