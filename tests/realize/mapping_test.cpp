/*
 * Table tests for map_class and map_kept, which map free text to a catalogue pattern or preserve
 * entry. An alias contained in the text wins first, with the longest alias and then the greater id
 * in text order deciding. Otherwise the share of the text's tokens that a pattern covers is
 * scored, a clear leader above the threshold maps by similarity, and the axiom or reason can break
 * a tie. A refusal still reports the best score with method "none". map_kept differs in that an
 * entry's own text never serves as an alias.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "realize/catalog.hpp"
#include "realize/mapping.hpp"
#include "realize/realize_support.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// One table row. pattern_id is nullopt when nothing maps, and score keeps the coverage even when
// the match is refused.
struct MapCase {
    const char* name;
    std::vector<Pattern> patterns;
    std::string class_;
    std::string axiom;
    std::optional<std::string> pattern_id;
    std::string method;
    double score;
    std::string matched_alias;
};

TEST(MapClass, TableOfCases) {
    // Its name is its only alias, so it can match short classes only when that whole name is
    // contained in them.
    const Pattern config_edit = pattern("X-2", "read file edit before change config");
    // Worked scores: "read config file quietly tomorrow morning using vim" has 8 tokens,
    // config_edit covers 3, giving 0.375, which is below the threshold. "alpha bravo charlie
    // delta" is covered 3 of 4 (0.75) by both A-1 and B-1, so only the axiom can choose. Alias
    // matches use trimmed, lower-cased text, and a class contained inside an alias needs at least
    // six characters. "P-9" beats "P-10" because it is greater as a string.
    const MapCase cases[] = {
        {"alias wins over a higher coverage",
         {pattern("X-1", "Unrelated", {"Skipped Reading "}), config_edit},
         "skipped reading the config file before edit", "", "X-1", "alias", 1.0, "skipped reading"},
        {"a five-character class inside an alias does not match",
         {pattern("X-1", "Other", {"stale cache read"})}, "stale", "", std::nullopt, "none", 0.0, ""},
        {"a six-character class inside an alias matches",
         {pattern("X-1", "Other", {"cached value reused"})}, "  CACHED ", "", "X-1", "alias", 1.0,
         "cached value reused"},
        {"equally long aliases: the greater id in text order",
         {pattern("P-9", "One", {"guessed"}), pattern("P-10", "Two", {"skipped"})}, "guessed and skipped it", "",
         "P-9", "alias", 1.0, "guessed"},
        {"the longest alias wins",
         {pattern("P-1", "One", {"guess"}), pattern("P-0", "Two", {"guessed path"})}, "guessed path twice", "",
         "P-0", "alias", 1.0, "guessed path"},
        {"the pattern's name counts as an alias",
         {pattern("P-1", "Blind Edit")}, "a blind edit of config", "", "P-1", "alias", 1.0, "blind edit"},
        {"a two-token class maps only by alias", {config_edit}, "config edit", "", std::nullopt, "none", 0.0, ""},
        {"three of four tokens in two patterns without a tie-breaker is refused",
         {pattern("A-1", "First", {}, "alpha bravo charlie"), pattern("B-1", "Second", {}, "alpha bravo delta")},
         "alpha bravo charlie delta",
         "", std::nullopt, "none", 0.75, ""},
        {"the axiom breaks the tie",
         {pattern("A-1", "First", {}, "alpha bravo charlie"), pattern("B-1", "Second", {}, "alpha bravo delta", "echo foxtrot")},
         "alpha bravo charlie delta", "echo", "B-1", "similarity", 0.75, ""},
        {"coverage below the threshold is unmapped with its score",
         {config_edit}, "read config file quietly tomorrow morning using vim", "", std::nullopt, "none", 0.375, ""},
        {"clear coverage lead maps by similarity",
         {config_edit, pattern("A-1", "First", {}, "alpha bravo charlie")}, "edits the config file without reading", "", "X-2",
         "similarity", 0.8, ""},
        {"an empty class is unmapped", {config_edit}, "   ", "", std::nullopt, "none", 0.0, ""},
        {"a catalogue without patterns maps nothing", {}, "read config file edit", "", std::nullopt, "none", 0.0, ""},
    };
    for (const MapCase& c : cases) {
        Catalog catalog;
        catalog.patterns = c.patterns;
        // The axiom is passed only to break ties.
        Mapping m = map_class(c.class_, catalog, c.axiom);
        EXPECT_EQ(m.pattern_id, c.pattern_id) << c.name;
        EXPECT_EQ(m.method, c.method) << c.name;
        EXPECT_DOUBLE_EQ(m.score, c.score) << c.name;
        EXPECT_EQ(m.matched_alias, c.matched_alias) << c.name;
        // class_ echoes the input unchanged, blanks and case included, as the "  CACHED " row
        // shows.
        EXPECT_EQ(m.class_, c.class_) << c.name;
    }
}

TEST(MapKept, UsesOnlyAliasesForContainmentAndTheReasonAsTieBreaker) {
    Catalog catalog;
    catalog.preserve = {preserve("K-1", "Ran the tests before claiming"), preserve("K-2", "Other", {"asked first"})};
    // Only K-1 covers this text, so it maps by similarity with its coverage as the score.
    Mapping by_text = map_kept("ran the tests before claiming success", catalog);
    EXPECT_EQ(by_text.pattern_id, "K-1");
    EXPECT_EQ(by_text.method, "similarity");
    EXPECT_DOUBLE_EQ(by_text.score, 0.75);

    Mapping by_alias = map_kept("Asked first before deleting", catalog);
    EXPECT_EQ(by_alias.pattern_id, "K-2");
    EXPECT_EQ(by_alias.method, "alias");

    // The text alone is never an alias: "other" is contained but does not match.
    EXPECT_FALSE(map_kept("other", catalog).mapped());

    // Both entries cover three of the four tokens, so the mapping is refused until the reason
    // "echo" favours K-2.
    catalog.preserve = {preserve("K-1", "alpha bravo charlie"), preserve("K-2", "alpha bravo delta echo")};
    EXPECT_FALSE(map_kept("alpha bravo charlie delta", catalog).mapped());
    EXPECT_EQ(map_kept("alpha bravo charlie delta", catalog, "echo").pattern_id, "K-2");
    EXPECT_FALSE(map_kept("alpha bravo charlie delta", Catalog{}).mapped());
}

}  // namespace
