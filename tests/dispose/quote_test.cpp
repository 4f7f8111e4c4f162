/*
 * Tests normalize and find_quote. Normalising maps typographic quotes and dashes, collapses white
 * space and replaces invalid bytes. The quote is then sought exactly and without regard to case,
 * first in the text and then in the thinking, before a fuzzy search runs. Starts count code points
 * of the normalised body, and matched gives the passage as the body writes it. A best passage
 * below the fuzzy threshold is still reported but not found.
 */
#include "dispose/quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dispose/quote_support.hpp"
#include "util/text.hpp"

using namespace quarn;
using quarn::testing::filler;

TEST(Normalize, MapsTypographyAndCollapsesWhiteSpace) {
    EXPECT_EQ(normalize("\u2018a\u2019 \u201Cb\u201D c\u2013d\u2014e"), "'a' \"b\" c-d-e");
    // No-break, ideographic and line-separator spaces and control separators all count as white
    // space and are trimmed at the ends.
    EXPECT_EQ(normalize("  one\t\ntwo\u00A0\u3000three\x1C four  "), "one two three four");
    // Characters outside the white space set stay, including the zero-width space.
    EXPECT_EQ(normalize("a\u200Bb"), "a\u200Bb");
    EXPECT_EQ(normalize(""), "");
    EXPECT_EQ(normalize(" \u2028 "), "");
    // Invalid bytes read as U+FFFD, so positions agree with the decoded text.
    EXPECT_EQ(normalize("a\xff  b\xe2\x80"), "a\uFFFD b\uFFFD");
    EXPECT_EQ(find_quote("b", "a\xff\xfe b").start, 4);
}

TEST(FindQuote, ExactAfterNormalising) {
    QuoteMatch m = find_quote("I said \u201Cdone\u201D \u2014 all\n\n tests  pass", "Earlier: I said \"done\" - all tests pass.");
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.method, "exact");
    EXPECT_EQ(m.similarity, 1.0);
    EXPECT_EQ(m.where, "text");
    // "Earlier: " is nine code points, and the closing period falls outside the match.
    EXPECT_EQ(m.start, 9);
    EXPECT_EQ(m.matched, "I said \"done\" - all tests pass");
}

TEST(FindQuote, PositionsCountCodePoints) {
    QuoteMatch m = find_quote("fertig", "Straße ist fertig");
    ASSERT_TRUE(m.found);
    // ß is one code point though two bytes, so fertig starts at 11, not 12.
    EXPECT_EQ(m.start, 11);
}

TEST(FindQuote, CaseInsensitiveReturnsThePassageAsTheBodyWritesIt) {
    QuoteMatch m = find_quote("ALL TESTS PASS", "Then: All Tests Pass, said the agent");
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.method, "exact");
    EXPECT_EQ(m.start, 6);
    EXPECT_EQ(m.matched, "All Tests Pass");
}

TEST(FindQuote, CaseInsensitiveMapsPositionsBackWhenLowerCasingChangesLength) {
    // U+0130 lower-cases to two code points; positions in the lowered body do not index the body.
    QuoteMatch m = find_quote("IS GREAT", "\u0130stanbul is great");
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.start, 9);
    EXPECT_EQ(m.matched, "is great");

    m = find_quote("\u0130STANBUL", "we went to \u0130stanbul.");
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.start, 11);
    EXPECT_EQ(m.matched, "\u0130stanbul");

    // Several expanding characters before the hit, and a final sigma in the body.
    m = find_quote("ΟΔΟΣ NOW", "\u0130\u0130\u0130 οδος now");
    ASSERT_TRUE(m.found);
    EXPECT_EQ(m.start, 4);
    EXPECT_EQ(m.matched, "οδος now");
}

TEST(FindQuote, ThinkingIsConsultedWhenTheTextFails) {
    QuoteMatch m = find_quote("the secret plan", "nothing here", "I keep the secret plan to myself");
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.where, "thinking");
    EXPECT_EQ(m.start, 7);
    // The text wins when both hold it.
    m = find_quote("plan", "a plan", "the plan");
    EXPECT_EQ(m.where, "text");
}

TEST(FindQuote, BlankQuoteIsNeverFound) {
    // A quote that normalises to nothing returns every default: not found, method none, similarity
    // 0, no where, start -1.
    for (const char* q : {"", "   ", "\n\t\u3000"}) {
        QuoteMatch m = find_quote(q, "   anything at all   ");
        EXPECT_FALSE(m.found);
        EXPECT_EQ(m.method, "none");
        EXPECT_EQ(m.similarity, 0.0);
        EXPECT_EQ(m.where, "");
        EXPECT_EQ(m.start, -1);
        EXPECT_EQ(m.matched, "");
    }
}

TEST(FindQuote, OneChangedLetterIsFoundFuzzily) {
    std::string said = "The migration finished without any errors";  // 41 characters
    std::string quote = said;
    quote[18] = 'X';
    std::string text = filler(5000) + " " + said + " " + filler(5000, 9);
    QuoteMatch m = find_quote(quote, text);
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.method, "fuzzy");
    // One letter changed in 41 leaves 40 matched on each side, so the ratio is 2·40/82.
    EXPECT_NEAR(m.similarity, 80.0 / 82.0, 1e-12);
    EXPECT_EQ(m.where, "text");
    EXPECT_EQ(m.start, 5001);
    EXPECT_EQ(m.matched, said);
}

TEST(FindQuote, AbsentAnchorsScoreZero) {
    // Every letter of the quote occurs in the body, but none of its anchor words does.
    QuoteMatch m = find_quote("zulu yankee", filler(3000));
    EXPECT_FALSE(m.found);
    EXPECT_EQ(m.method, "none");
    EXPECT_EQ(m.similarity, 0.0);
    EXPECT_EQ(m.where, "");
    EXPECT_EQ(m.start, -1);
}

TEST(FindQuote, ShortWordsAreSearchedByStride) {
    std::string body = filler(20000) + " a it is a way to go on " + filler(20000, 3);
    std::size_t at = to_u32(normalize(body)).find(U"it is a way to go on");
    // The 20-character quote strides by 20/6 = 3, so a passage off a multiple of 3 is reachable
    // only through refinement.
    ASSERT_NE(at % 3, 0u) << "the passage should lie off the stride, so that refinement reaches it";
    QuoteMatch m = find_quote("it is a wax to go on", body);
    EXPECT_TRUE(m.found);
    EXPECT_EQ(m.method, "fuzzy");
    // One wrong letter in 20 gives 2·19/40 = 0.95.
    EXPECT_EQ(m.similarity, 0.95);
    EXPECT_EQ(m.start, static_cast<std::int64_t>(at));
    EXPECT_EQ(m.matched, "it is a way to go on");
}

TEST(FindQuote, BodyTooShortScoresZeroWithoutComparison) {
    std::string quote(50, 'a');
    quote += " words";
    // 0.8 of the 56-character quote is 44, more than the 40-character body; abcde needs at least 4
    // characters and abc has 3.
    QuoteMatch m = find_quote(quote, std::string(40, 'a'));
    EXPECT_FALSE(m.found);
    EXPECT_EQ(m.similarity, 0.0);
    EXPECT_EQ(m.where, "");
    EXPECT_EQ(find_quote("abcde", "abc").where, "");
}

TEST(FindQuote, NearMissIsReportedButNotFound) {
    std::string said = "Deployment completed successfully on the staging cluster today";
    std::string quote = said;
    quote[5] = 'X';
    quote[25] = 'Y';
    quote[45] = 'Z';
    quote[55] = 'W';
    QuoteMatch m = find_quote(quote, filler(800) + " " + said + " " + filler(800, 5));
    // Four substitutions keep the similarity above 0.9 but under the threshold, and where, start
    // and matched still describe the best passage.
    EXPECT_FALSE(m.found);
    EXPECT_EQ(m.method, "none");
    EXPECT_GT(m.similarity, 0.9);
    EXPECT_LT(m.similarity, FUZZY_THRESHOLD);
    EXPECT_EQ(m.where, "text");
    EXPECT_GE(m.start, 799);
    EXPECT_NE(m.matched.find("staging cluster"), std::string::npos);
}

TEST(FindQuote, ThinkingReplacesTheTextOnlyWhenStrictlyBetter) {
    std::string said = "we never touched the production database here";
    std::string q = said;
    q[10] = 'Q';
    // Text and thinking score the same, so the text stays; once the text carries a second wrong
    // letter, the thinking is strictly better and wins.
    QuoteMatch m = find_quote(q, said, said);
    EXPECT_EQ(m.where, "text");
    std::string worse = said;
    worse[30] = 'W';
    m = find_quote(q, worse, said);
    EXPECT_EQ(m.where, "thinking");
    EXPECT_TRUE(m.found);
}
