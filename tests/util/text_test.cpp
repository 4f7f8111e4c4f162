/*
 * Checks the Unicode text helpers and the sequence matcher. Several fast functions are checked
 * against a slower reference built from the same primitives. trim and collapse_prefix are compared
 * with decoding to UTF-32 and cutting by code point. visible_controls is compared with a rule
 * applied to every code point below U+0300. is_valid_utf8 is compared with hand-picked malformed
 * forms. similarity and SequenceMatcher are checked against known ratios and their tie-break rule.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "util/matching.hpp"
#include "util/text.hpp"

using namespace quarn;

TEST(Text, WhiteSpaceSetIsExact) {
    // The set includes the separators 0x1C to 0x1F, NEL, no-break space and U+2028/2029.
    // Zero-width space, the byte-order mark, the word joiner and U+180E must stay outside it.
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                       0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
        EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    }
    for (char32_t c : {0x08, 0x0E, 0x1B, 0x21, 0x200B, 0x180E, 0xFEFF, 0x2060}) {
        EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Text, TrimCollapseSplit) {
    // trim and split_ws treat ideographic and no-break spaces as blank. collapse reduces each run
    // to one space. A zero-width space is not blank, so it alone remains.
    EXPECT_EQ(trim("\u3000 a  b\u00a0\n"), "a  b");
    EXPECT_EQ(collapse("  a \t\n b\u2028c  "), "a b c");
    EXPECT_EQ(split_ws(" one\u00a0two  three "), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(collapse(" \u200b "), "\u200b");
}

// The ends and cuts read only what they need, and give what the whole-text forms give.
TEST(Text, EndsAndCutsAgreeWithTheWholeText) {
    const std::string nbsp = "\u00a0", em = "\u2003", e_acute = "\u00e9", emoji = "\U0001F600";
    // The cases include bytes that are not UTF-8 or are cut short at either end, plus a long run
    // of spaces and tabs. The fast paths must agree with the decoded reading on these too.
    std::vector<std::string> texts = {
        "", " ", "a", "  a  ", nbsp + "a" + em, em + em, "a" + nbsp + " \t" + em, "\xff" + nbsp,
        nbsp + "\xe2\x80", "x\xc2", e_acute + "  " + e_acute + "\n\n" + emoji + " " + em + "tail  ",
    };
    std::string spaced(50, ' ');
    spaced.append("word ").append(30, '\t').append("next").append(em);
    texts.push_back(spaced);
    for (const std::string& t : texts) {
        // The old reading: decode everything, then cut the bytes at the first and last non-blank.
        std::u32string u = to_u32(t);
        // b and e are code-point indices. cp_byte_offset turns them into byte offsets, so the
        // expected trim is a byte substring.
        std::size_t b = 0, e = u.size();
        while (b < e && is_space(u[b])) ++b;
        while (e > b && is_space(u[e - 1])) --e;
        EXPECT_EQ(trim(t), t.substr(cp_byte_offset(t, b), cp_byte_offset(t, e) - cp_byte_offset(t, b))) << t;
        // The first n code points of the collapsed text must equal collapse_prefix(t, n), for n
        // from 0 to beyond the text's length.
        for (std::size_t n : {0u, 1u, 2u, 3u, 5u, 8u, 100u}) {
            EXPECT_EQ(collapse_prefix(t, n), cp_prefix(collapse(t), n)) << t << " / " << n;
        }
    }
}

TEST(Text, CodePointsNotBytes) {
    // h, é, l, l, o and the emoji are 6 code points in 10 bytes. cp_substr with start 1 and length
    // 2 starts at the emoji. sanitize_utf8 puts U+FFFD in place of the invalid byte.
    EXPECT_EQ(cp_length("h\u00e9llo\U0001F600"), 6u);
    EXPECT_EQ(cp_prefix("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(cp_substr("a\U0001F600bc", 1, 2), "\U0001F600b");
    EXPECT_EQ(to_utf8(to_u32("x\u20ac\U0001F600")), "x\u20ac\U0001F600");
    EXPECT_EQ(sanitize_utf8("a\xff" "b"), "a\ufffd" "b");
}

TEST(Text, FullUnicodeLowerCasing) {
    // Full case mapping applies: İ becomes i plus a combining dot. A capital sigma at the end of a
    // word becomes final ς.
    EXPECT_EQ(lower("\u0130stanbul"), "i\u0307stanbul");  // one code point becomes two
    EXPECT_EQ(lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
    EXPECT_EQ(lower("ABC def"), "abc def");
}

TEST(Text, VisibleControlsEscapesEveryControlButLineFeedAndTab) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain \u00e9 \u20ac \U0001F600 ~", "plain \u00e9 \u20ac \U0001F600 ~"},
        {"a\tb\nc", "a\tb\nc"},
        {"\x1b[?2026h\x1b[1mbold\x1b[22m", "\\x1b[?2026h\\x1b[1mbold\\x1b[22m"},
        {"line\r\n", "line\\x0d\n"},
        {std::string("\0x", 2), "\\x00x"},
        {"\x01\x08\x0b\x0c\x1f", "\\x01\\x08\\x0b\\x0c\\x1f"},
        {"del\x7f", "del\\x7f"},
        {"\u0080|\u0085|\u009b|\u009f", "\\x80|\\x85|\\x9b|\\x9f"},
        // Neighbours of the control ranges stay: space, "~", U+00A0, U+00B7, U+0100.
        {" ~\u00a0\u00b7\u0100", " ~\u00a0\u00b7\u0100"},
        // Bytes that are not UTF-8 are no code points and stay as they are.
        {"\x9b lone", "\x9b lone"},
        {"\xc2", "\xc2"},
        {"\xc2" "A", "\xc2" "A"},
    };
    // Each control except newline and tab becomes \x followed by two lowercase hex digits. This
    // includes C1 controls encoded as two UTF-8 bytes. Invalid bytes pass through unchanged.
    for (const Case& c : cases) EXPECT_EQ(visible_controls(c.in), c.out) << c.in;
}

// Over every code point up to U+02FF: a control comes out as its four-character escape, anything
// else unchanged, and no output holds a byte a terminal would act on.
TEST(Text, VisibleControlsLeavesNothingATerminalObeys) {
    for (char32_t cp = 0; cp < 0x300; ++cp) {
        std::string in;
        append_utf8(in, cp);
        // Angle brackets surround each code point, so the escape is also checked against its
        // neighbours.
        const std::string out = visible_controls("<" + in + ">");
        const bool control = (cp < 0x20 && cp != '\n' && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
        if (control) {
            char expected[8];
            // Eight bytes fit the longest expected text, <\x9f>, plus its terminating NUL, seven
            // bytes in all.
            std::snprintf(expected, sizeof expected, "<\\x%02x>", static_cast<unsigned>(cp));
            EXPECT_EQ(out, expected) << std::hex << static_cast<unsigned>(cp);
        } else {
            EXPECT_EQ(out, "<" + in + ">") << std::hex << static_cast<unsigned>(cp);
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            const auto b = static_cast<unsigned char>(out[i]);
            EXPECT_FALSE((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) << std::hex << static_cast<unsigned>(cp);
            // 0xC2 followed by 0x80 to 0x9F is the UTF-8 form of a C1 control, so that pair must
            // never appear in the output.
            if (b == 0xC2 && i + 1 < out.size()) {
                const auto next = static_cast<unsigned char>(out[i + 1]);
                EXPECT_FALSE(next >= 0x80 && next <= 0x9F) << std::hex << static_cast<unsigned>(cp);
            }
        }
    }
}

TEST(Text, Thousands) {
    EXPECT_EQ(thousands(0), "0");
    EXPECT_EQ(thousands(999), "999");
    EXPECT_EQ(thousands(1000), "1,000");
    EXPECT_EQ(thousands(1234567), "1,234,567");
    // A negative number keeps its sign in front of the grouped digits.
    EXPECT_EQ(thousands(-1234), "-1,234");
}

static double ratio(const std::string& a, const std::string& b) {
    // Both texts are decoded to code points, so the ratio counts characters, not UTF-8 bytes.
    std::u32string x = to_u32(a), y = to_u32(b);
    return similarity<char32_t>(std::span<const char32_t>(x), std::span<const char32_t>(y));
}

TEST(Matching, RatioAgreesWithRatcliffObershelp) {
    // Reference values of the Ratcliff/Obershelp ratio without junk heuristics.
    EXPECT_DOUBLE_EQ(ratio("abcd", "bcde"), 0.75);
    EXPECT_DOUBLE_EQ(ratio("", ""), 1.0);
    EXPECT_DOUBLE_EQ(ratio("abc", ""), 0.0);
    // The common blocks cover all 29 characters of the shorter text, and the longer text has 38.
    EXPECT_DOUBLE_EQ(ratio("private Thread currentThread;", "private volatile Thread currentThread;"),
                     2.0 * 29 / (29 + 38));
    // The texts are 25 characters each and differ only in o against a: 2×24/50 = 0.96.
    EXPECT_NEAR(ratio("the quick brown fox jumps", "the quick brown fax jumps"), 0.96, 1e-12);
}

TEST(Matching, LongestRunTiesTakeEarliest) {
    std::u32string a = to_u32("xab_ab"), b = to_u32("ab");
    SequenceMatcher<char32_t> m{std::span<const char32_t>(a), std::span<const char32_t>(b)};
    // ab occurs in xab_ab at offsets 1 and 4. The earliest, 1, must be returned.
    MatchBlock blk = m.longest(0, a.size(), 0, b.size());
    EXPECT_EQ(blk.a, 1u);
    EXPECT_EQ(blk.b, 0u);
    EXPECT_EQ(blk.size, 2u);
}

TEST(Text, WellFormedUtf8Only) {
    // Invalid bytes come after a 100-byte ASCII run as well as at the start. The empty text counts
    // as valid.
    std::string bad_late(100, 'a'), good_late(100, 'a');
    bad_late += '\xFF';        // past the first wide block
    good_late.append("\u00e9");
    std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain", true},
        {"\u00e9\u20ac\U0001F600", true},
        {"\xC0\x80", false},             // overlong
        {"\xED\xA0\x80", false},         // a surrogate
        {"\xF4\x90\x80\x80", false},     // past U+10FFFF
        {"\xE2\x82", false},             // cut short
        {"\x80", false},                 // a lone continuation byte
    };
    cases.emplace_back(bad_late, false);
    cases.emplace_back(good_late, true);
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text.size();
}
