/*
 * Checks the token helpers that realization matching rests on: stem, tokens, is_stop_word and
 * class_key. Each test runs a table of inputs against expected outputs and names the failing input
 * in the failure message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realize/tokens.hpp"

using namespace quarn;

namespace {

// The expected vectors are in ascending order, which is the order this copy takes from iterating
// the set.
std::vector<std::string> as_vector(const TokenSet& set) { return {set.begin(), set.end()}; }

TEST(Stem, CutsAtMostOneSuffixAndKeepsMoreThanThreeCharacters) {
    struct Case {
        const char* run;
        const char* stem;
    };
    // At most one suffix is removed, and only when the stem keeps more than three characters. So
    // "bed" and "sing" stay whole, "goes" stays whole because any cut would leave three characters
    // or fewer, and "passes" loses "es".
    const Case cases[] = {
        {"running", "runn"},         {"statements", "statement"}, {"deployment", "deploy"},
        {"fixes", "fixe"},           {"user", "user"},            {"edited", "edit"},
        {"quickly", "quick"},        {"darkness", "darknes"},        {"creation", "crea"},
        {"bed", "bed"},              {"sing", "sing"},            {"tests", "test"},
        {"reader", "read"},          {"goes", "goes"},            {"passes", "pass"},
    };
    for (const Case& c : cases) EXPECT_EQ(stem(c.run), c.stem) << c.run;
}

TEST(Tokens, LowerCasesSplitsOnNonAsciiAndDropsStopWordsAndSingleCharacters) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    // Non-ASCII letters split words, so "café" gives "caf" and "naïve" gives "na" and "ve". Single
    // characters such as "x" are dropped, while digits stay.
    const Case cases[] = {
        {"Read the file before editing it", {"edit", "file", "read"}},
        {"It was done", {}},
        {"README.md x 42 v2", {"42", "md", "readme", "v2"}},
        {"Ran tests; TESTS ran!", {"ran", "test"}},
        {"café_naïve über-cool", {"ber", "caf", "cool", "na", "ve"}},
        {"", {}},
        {"should've", {"ve"}},
    };
    for (const Case& c : cases) EXPECT_EQ(as_vector(tokens(c.text)), c.tokens) << c.text;
}

TEST(Tokens, StopWordListIsTheFixedOne) {
    for (const char* w : {"a", "the", "whom", "further", "during", "if", "another", "having"}) {
        EXPECT_TRUE(is_stop_word(w)) << w;
    }
    for (const char* w : {"file", "test", "ifs", "doings", "nor"}) EXPECT_FALSE(is_stop_word(w)) << w;
    // A stem is not checked against the stop words again: "heres" loses its "s", "wheres" its "es".
    EXPECT_EQ(as_vector(tokens("wheres heres")), (std::vector<std::string>{"here", "wher"}));
}

// When no token survives, the key falls back to the class text trimmed and lower-cased, as with
// "It Was DONE". An empty class gives an empty key.
TEST(ClassKey, SortedStemsOrTheTrimmedLowerCasedClass) {
    EXPECT_EQ(class_key("Read the file before editing it"), "edit file read");
    EXPECT_EQ(class_key("  It Was DONE "), "it was done");
    EXPECT_EQ(class_key("editing the FILE, reads"), "edit file read");
    EXPECT_EQ(class_key(""), "");
}

}  // namespace
