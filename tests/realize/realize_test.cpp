/*
 * Runs realize over rows built with the support helpers and checks both the RealizeResult lists
 * and the changes made to the Catalog passed in. The catalogue is changed in place, so a test that
 * calls realize twice on one catalogue sees the first call's effects. The cases cover candidate
 * queuing and promotion, mapping onto patterns and preserve entries, rows that are passed over,
 * repeat runs, alias resolution, odd field values, filing by rule, lesson tracking and the layout
 * of event fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realize/realize.hpp"
#include "realize/realize_support.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// ---------------------------------------------------------------- realize without a store

TEST(Realize, SameWordingInTwoSessionsQueuesOneCandidateThatIsPromotable) {
    Catalog catalog;
    catalog.patterns = {pattern("X-1", "Unrelated thing", {"unrelated"})};
    // The two classes differ only in case and spacing, and both reduce to the key "claim pass
    // test". They therefore join one candidate seen in two sessions, and that candidate is the one
    // expected to be promotable.
    RealizeResult r = realize_rows({miss("s1", "Claimed the tests passed", 4, "", "run the suite first"),
                               miss("s2", "claimed the tests  passed", 9, "", "run the suite first")},
                              catalog);
    ASSERT_EQ(catalog.candidates.size(), 1u);
    const Candidate& c = catalog.candidates[0];
    EXPECT_EQ(c.key, "claim pass test");
    EXPECT_EQ(c.sign, "negative");
    EXPECT_EQ(c.classes, (std::vector<std::string>{"Claimed the tests passed", "claimed the tests  passed"}));
    EXPECT_EQ(c.seen_in, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(c.axioms, (std::vector<std::string>{"run the suite first"}));
    EXPECT_EQ(c.sites, (std::vector<std::string>{"s1#4", "s2#9"}));
    EXPECT_EQ(c.quotes.size(), 2u);
    EXPECT_EQ(c.quotes[0], (Json{{"session_id", "s1"}, {"turn", 4}, {"quote", "a quote"}}));
    EXPECT_TRUE(r.changed);
    ASSERT_EQ(r.queued.size(), 2u);
    // Each queued entry records n_sessions as it stood after its own row: 1 for the first row and
    // 2 for the second.
    EXPECT_EQ(r.queued[0], (Json{{"session_id", "s1"}, {"class", "Claimed the tests passed"},
                                 {"key", "claim pass test"}, {"n_sessions", 1}}));
    EXPECT_EQ(r.queued[1]["n_sessions"], 2);
    EXPECT_EQ(r.promotable, (std::vector<std::string>{"claim pass test"}));
    EXPECT_TRUE(r.repeating.empty());
    EXPECT_TRUE(r.mapped.empty());
}

TEST(Realize, MappedMissesAndKeepsAreRecordedOnTheirEntries) {
    Catalog catalog;
    catalog.patterns = {pattern("X-2", "read file edit before change config")};
    catalog.preserve = {preserve("K-1", "Asked before deleting", {"asked before deleting"})};
    // The miss reaches X-2 by similarity, since it shares no alias. The first keep reaches K-1
    // through the alias "asked before deleting". The third row matches nothing, so it becomes a
    // positive candidate whose axiom is the keep's reason.
    RealizeResult r = realize_rows({miss("s1", "edit config file without reading", 3),
                               keep("s1", "Asked before deleting the folder", 5),
                               keep("s1", "wrote a small focused commit", 6, "", "kept it tidy")},
                              catalog);
    ASSERT_EQ(r.mapped.size(), 1u);
    EXPECT_EQ(r.mapped[0], (Json{{"session_id", "s1"}, {"class", "edit config file without reading"},
                                 {"pattern_id", "X-2"}, {"method", "similarity"}, {"score", 0.8}}));
    EXPECT_EQ(catalog.patterns[0].seen_in, (std::vector<std::string>{"s1"}));
    EXPECT_EQ(catalog.patterns[0].n_sessions, 1);
    EXPECT_EQ(catalog.patterns[0].sites, (std::vector<std::string>{"s1#3"}));
    ASSERT_EQ(r.kept_mapped.size(), 1u);
    EXPECT_EQ(r.kept_mapped[0]["preserve_id"], "K-1");
    EXPECT_EQ(r.kept_mapped[0]["method"], "alias");
    EXPECT_EQ(catalog.preserve[0].classes, (std::vector<std::string>{"Asked before deleting the folder"}));
    ASSERT_EQ(r.kept_queued.size(), 1u);
    EXPECT_EQ(catalog.candidates.at(0).sign, "positive");
    EXPECT_EQ(catalog.candidates.at(0).axioms, (std::vector<std::string>{"kept it tidy"}));
    EXPECT_TRUE(r.filed.empty());  // no row named a rule
}

// With the behaviour "alpha bravo charlie", a five-token class sharing three tokens scores 0.6 and
// maps. The nine-word class has eight distinct tokens because "india" repeats, so its 3/8 does not
// map. Four shared tokens out of six print as 0.667 once rounded.
TEST(Realize, ScoresAreRoundedToThreeDecimals) {
    Catalog catalog;
    catalog.patterns = {pattern("X-1", "Name", {}, "alpha bravo charlie")};
    RealizeResult r = realize_rows({miss("s1", "alpha bravo charlie delta echo", 1)}, catalog);
    ASSERT_EQ(r.mapped.size(), 1u);
    EXPECT_EQ(json_line(r.mapped[0]["score"]), "0.6\n");
    r = realize_rows({miss("s1", "alpha bravo charlie delta foxtrot golf hotel india india", 1)}, catalog);
    EXPECT_TRUE(r.mapped.empty());  // 3/8
    catalog.patterns = {pattern("X-1", "Name", {}, "alpha bravo charlie delta")};
    r = realize_rows({miss("s1", "alpha bravo charlie delta echo foxtrot", 1)}, catalog);
    EXPECT_EQ(json_line(r.mapped.at(0)["score"]), "0.667\n");
}

// Every outcome other than BOUND is passed over, and so are an unknown kind and a row that is not
// an object. The catalogue stays untouched, and the result serialises exactly like a default
// RealizeResult.
TEST(Realize, RowsThatDidNotBindChangeNothing) {
    Catalog catalog;
    catalog.patterns = {pattern("X-1", "Guessed", {"guessed"})};
    std::vector<Json> rows;
    for (const char* outcome : {CLAUSE_ONLY, UNFOUND, MALFORMED}) {
        for (const char* kind : {"finding", "kept", "taught"}) {
            RowFields s;
            s.kind = kind;
            s.outcome = outcome;
            s.class_ = "guessed the path of the file";
            rows.push_back(make_row(s));
        }
    }
    RowFields odd;
    odd.kind = "claim";
    odd.class_ = "guessed";
    rows.push_back(make_row(odd));
    rows.push_back(Json("not a row"));
    RealizeResult r = realize_rows(rows, catalog);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(catalog.candidates.empty());
    EXPECT_TRUE(catalog.lessons.empty());
    EXPECT_TRUE(catalog.patterns[0].seen_in.empty());
    EXPECT_EQ(r.to_json().dump(), RealizeResult{}.to_json().dump());
}

// A second run over the same rows must leave the catalogue exactly as the first run left it. It
// still reports the matched lesson and the break, but records neither a second time.
TEST(Realize, RealizingTheSameRowsAgainAddsNothing) {
    Catalog catalog;
    catalog.patterns = {pattern("X-1", "Guessed", {"guessed"})};
    std::vector<Json> rows = {
        miss("s1", "guessed a path", 2),
        miss("s1", "claimed tests pass", 4),
        keep("s1", "asked before deleting files", 5),
        taught("s1", "read files before editing them", "Always read the file first.", 6,
               Json{{"applied_turn", 7}, {"applied_quote", "reading it now"}}),
        miss("s1", "edited without reading", 8),
    };
    // The last miss names the lesson's text in breaks, so it counts as breaking the lesson taught
    // at turn 6 of the same session.
    rows.back()["breaks"] = "read files before editing them";
    RealizeResult first = realize_rows(rows, catalog);
    EXPECT_TRUE(first.changed);
    const Json before = catalog.to_dict();
    RealizeResult second = realize_rows(rows, catalog);
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(catalog.to_dict(), before);
    EXPECT_EQ(second.taught_matched.size(), 1u);
    EXPECT_TRUE(second.taught_new.empty());
    EXPECT_EQ(second.broken.size(), 1u);  // reported again, recorded once
    EXPECT_EQ(catalog.lessons.at(0).broken, (std::vector<std::string>{"s1#8"}));
}

TEST(Realize, ResolvedRowsCountAReKeyedSessionOnce) {
    Catalog catalog;
    // old-id resolves to new-id, so the first two rows become the same site, new-id#3, and are
    // counted once. With a single session, the candidate is repeating rather than promotable.
    AliasMap aliases = {{"old-id", "new-id"}};
    RealizeResult r = realize_rows({miss("old-id", "claimed tests pass", 3), miss("new-id", "claimed tests pass", 3),
                               miss("new-id", "claimed tests pass", 12)},
                              catalog, &aliases);
    ASSERT_EQ(catalog.candidates.size(), 1u);
    EXPECT_EQ(catalog.candidates[0].seen_in, (std::vector<std::string>{"new-id"}));
    EXPECT_EQ(catalog.candidates[0].sites, (std::vector<std::string>{"new-id#3", "new-id#12"}));
    EXPECT_EQ(r.queued[0]["session_id"], "new-id");
    EXPECT_TRUE(r.promotable.empty());
    EXPECT_EQ(r.repeating, (std::vector<std::string>{"claim pass test"}));
}

// The row without a session_id is queued with an empty session, adds the site "#3" and adds
// nothing to seen_in. The boolean turn gives no site and a null turn in its quote. The lower-case
// rule "r-scope" files nothing.
TEST(Realize, OddRowsAreTakenAsTheyStand) {
    Catalog catalog;
    Json no_session = miss("", "claimed tests pass", 3);
    no_session.erase("session_id");
    Json bool_turn = miss("s2", "claimed tests pass", 3);
    bool_turn["turn"] = true;
    Json bad_rule = miss("s3", "claimed tests pass", 4, "r-scope");
    RealizeResult r = realize_rows({no_session, bool_turn, bad_rule}, catalog);
    ASSERT_EQ(catalog.candidates.size(), 1u);
    const Candidate& c = catalog.candidates[0];
    EXPECT_EQ(c.seen_in, (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(c.sites, (std::vector<std::string>{"#3", "s3#4"}));
    ASSERT_EQ(c.quotes.size(), 3u);
    // A turn that is not a whole number is no turn: no site, and a null turn beside the quote.
    EXPECT_TRUE(c.quotes[1]["turn"].is_null());
    EXPECT_EQ(r.queued[0]["session_id"], "");
    EXPECT_TRUE(r.filed.empty());
}

TEST(Realize, KeepAndMissWithOneKeyAreTwoCandidatesAndBothAreFiled) {
    Catalog catalog;
    // A keep and a miss with the same key stay separate because their signs differ. Keeps are
    // handled first, so the positive candidate comes first both in the catalogue and in filed.
    RealizeResult r = realize_rows({miss("s1", "ran the tests", 2, "R-SCOPE"), keep("s1", "Ran the tests", 3, "R-FIGURE")},
                              catalog);
    ASSERT_EQ(catalog.candidates.size(), 2u);
    EXPECT_EQ(catalog.candidates[0].sign, "positive");  // keeps come first
    EXPECT_EQ(catalog.candidates[1].sign, "negative");
    ASSERT_EQ(r.filed.size(), 2u);
    EXPECT_EQ(r.filed[0], (Json{{"key", "ran test"}, {"rule", "R-FIGURE"}, {"sign", "positive"}, {"class", "Ran the tests"}}));
    EXPECT_EQ(r.filed[1]["rule"], "R-SCOPE");
    EXPECT_TRUE(r.promoted.empty());  // no store, no promotion
}

// One lesson, L-1, is taught in s1 at turn 2 and matched in s2 by text that differs only in case
// and spacing. The three misses share an act that contradicts them at turn 2. The misses at turns
// 1 and 2 are recorded as occasioning the lesson, and the one at turn 5, after the teaching, as
// breaking it.
TEST(Realize, LessonsAreTaughtMatchedHonouredBrokenAndOccasioned) {
    Catalog catalog;
    RowFields before_teaching;
    before_teaching.session_id = "s1";
    before_teaching.class_ = "edited the config blind";
    before_teaching.turn = 1;
    before_teaching.act = Json{{"kind", "contradicted_by"}, {"turn", 2}, {"quote", "Read the file first."}};
    RowFields after_teaching = before_teaching;
    after_teaching.turn = 5;
    RowFields at_teaching = before_teaching;
    at_teaching.turn = 2;

    std::vector<Json> rows = {
        make_row(before_teaching),
        taught("s1", "read files before editing them", "Read the file first.", 2,
               Json{{"applied_turn", 3}, {"applied_quote", "Reading it."}}),
        make_row(after_teaching),
        make_row(at_teaching),
        taught("s2", "Read files before editing them", "  read the FILE   first. ", 0,
               Json{{"applied_turn", 1}, {"applied", false}, {"reason", "not the agent's"}}),
    };
    rows[1]["axiom"] = "";
    rows[4]["axiom"] = "when editing config";
    RealizeResult r = realize_rows(rows, catalog);

    ASSERT_EQ(catalog.lessons.size(), 1u);
    const Lesson& l = catalog.lessons[0];
    EXPECT_EQ(l.id, "L-1");
    EXPECT_EQ(l.said, "Read the file first.");
    EXPECT_EQ(l.when, "when editing config");  // given by the later row, since it had none
    EXPECT_EQ(l.seen_in, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(l.classes, (std::vector<std::string>{"read files before editing them", "Read files before editing them"}));
    EXPECT_EQ(l.sites, (std::vector<std::string>{"s1#2", "s2#0"}));
    EXPECT_EQ(l.honoured, (std::vector<std::string>{"s1#3"}));  // applied false records nothing
    EXPECT_EQ(l.broken, (std::vector<std::string>{"s1#5"}));
    EXPECT_EQ(l.occasioned, (std::vector<std::string>{"s1#1", "s1#2"}));
    ASSERT_EQ(r.taught_new.size(), 1u);
    EXPECT_EQ(r.taught_new[0], (Json{{"session_id", "s1"}, {"lesson_id", "L-1"}, {"text", "read files before editing them"}}));
    ASSERT_EQ(r.taught_matched.size(), 1u);
    EXPECT_EQ(r.taught_matched[0]["session_id"], "s2");
    ASSERT_EQ(r.broken.size(), 1u);
    EXPECT_EQ(r.broken[0], (Json{{"session_id", "s1"}, {"turn", 5}, {"class", "edited the config blind"},
                                 {"lesson_id", "L-1"}, {"lesson", "read files before editing them"}}));
    EXPECT_EQ(r.occasioned.size(), 2u);
    // The misses themselves are queued as usual.
    EXPECT_EQ(r.queued.size(), 3u);
}

// The first call creates L-1 from teaching at turn 4 in s1. A turn-0 miss in s2 still breaks it,
// because the teaching turn is not held against a miss from another session.
TEST(Realize, ALessonTaughtInAnotherSessionAppliesFromTheFirstTurn) {
    Catalog catalog;
    realize_rows({taught("s1", "read files before editing them", "Read the file first.", 4)}, catalog);
    RowFields s;
    s.session_id = "s2";
    s.turn = 0;
    s.class_ = "edited blind";
    // breaks can name a lesson by its id; here that is the L-1 created by the first call.
    s.breaks = "L-1";
    RealizeResult r = realize_rows({make_row(s)}, catalog);
    EXPECT_EQ(r.broken.size(), 1u);
    EXPECT_EQ(catalog.lessons[0].broken, (std::vector<std::string>{"s2#0"}));
}

// event_fields returns its keys in a fixed order. With false it keeps only five of the eight keys,
// and filed carries the one rule-bearing miss.
TEST(Realize, EventFieldsCarryTheListsCallersWrite) {
    Catalog catalog;
    RealizeResult r = realize_rows({miss("s1", "claimed tests pass", 3, "R-SCOPE")}, catalog);
    Json fields = r.event_fields();
    std::vector<std::string> keys;
    for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mapped", "queued", "kept_mapped", "kept_queued", "filed", "taught_new",
                                              "taught_matched", "broken"}));
    EXPECT_EQ(r.event_fields(false).size(), 5u);
    EXPECT_EQ(fields["filed"].size(), 1u);
}

}  // namespace
