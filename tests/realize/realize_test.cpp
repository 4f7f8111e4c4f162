#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "realize/realize.hpp"
#include "realize/realize_support.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

std::vector<std::string> as_vector(const TokenSet& set) { return {set.begin(), set.end()}; }

// ---------------------------------------------------------------- tokens, stems, class keys

TEST(Stem, CutsAtMostOneSuffixAndKeepsMoreThanThreeCharacters) {
    struct Case {
        const char* run;
        const char* stem;
    };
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

TEST(ClassKey, SortedStemsOrTheTrimmedLowerCasedClass) {
    EXPECT_EQ(class_key("Read the file before editing it"), "edit file read");
    EXPECT_EQ(class_key("  It Was DONE "), "it was done");
    EXPECT_EQ(class_key("editing the FILE, reads"), "edit file read");
    EXPECT_EQ(class_key(""), "");
}

// ---------------------------------------------------------------- mapping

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
    const Pattern config_edit = pattern("X-2", "read file edit before change config");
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
        Mapping m = map_class(c.class_, catalog, c.axiom);
        EXPECT_EQ(m.pattern_id, c.pattern_id) << c.name;
        EXPECT_EQ(m.method, c.method) << c.name;
        EXPECT_DOUBLE_EQ(m.score, c.score) << c.name;
        EXPECT_EQ(m.matched_alias, c.matched_alias) << c.name;
        EXPECT_EQ(m.class_, c.class_) << c.name;
    }
}

TEST(MapKept, UsesOnlyAliasesForContainmentAndTheReasonAsTieBreaker) {
    Catalog catalog;
    catalog.preserve = {preserve("K-1", "Ran the tests before claiming"), preserve("K-2", "Other", {"asked first"})};
    Mapping by_text = map_kept("ran the tests before claiming success", catalog);
    EXPECT_EQ(by_text.pattern_id, "K-1");
    EXPECT_EQ(by_text.method, "similarity");
    EXPECT_DOUBLE_EQ(by_text.score, 0.75);

    Mapping by_alias = map_kept("Asked first before deleting", catalog);
    EXPECT_EQ(by_alias.pattern_id, "K-2");
    EXPECT_EQ(by_alias.method, "alias");

    // The text alone is never an alias: "other" is contained but does not match.
    EXPECT_FALSE(map_kept("other", catalog).mapped());

    catalog.preserve = {preserve("K-1", "alpha bravo charlie"), preserve("K-2", "alpha bravo delta echo")};
    EXPECT_FALSE(map_kept("alpha bravo charlie delta", catalog).mapped());
    EXPECT_EQ(map_kept("alpha bravo charlie delta", catalog, "echo").pattern_id, "K-2");
    EXPECT_FALSE(map_kept("alpha bravo charlie delta", Catalog{}).mapped());
}

// ---------------------------------------------------------------- lessons

Lesson lesson(const std::string& id, const std::string& text, const std::string& said) {
    Lesson l;
    l.id = id;
    l.text = text;
    l.said = said;
    return l;
}

TEST(MatchLesson, BySentenceThenByCoverageRefusingTies) {
    Catalog catalog;
    catalog.lessons = {lesson("L-1", "read files before editing them", "Always read the file before you edit it."),
                       lesson("L-2", "never push to main branch", "Do not push to main.")};
    EXPECT_EQ(match_lesson("  always READ the file\tbefore you  edit it. ", "", catalog)->id, "L-1");
    EXPECT_EQ(match_lesson("something else entirely", "reading the file before an edit", catalog)->id, "L-1");
    EXPECT_EQ(match_lesson("", "pushed to main", catalog), nullptr);  // two tokens cannot share three
    EXPECT_EQ(match_lesson("", "push main branch directly", catalog)->id, "L-2");
    EXPECT_EQ(match_lesson("", "edit", catalog), nullptr);  // one token

    catalog.lessons.push_back(lesson("L-3", "read file edit", "Read, then edit."));
    EXPECT_EQ(match_lesson("", "read the file before you edit", catalog), nullptr);  // tie refused
    EXPECT_EQ(match_lesson("", "read file edit", Catalog{}), nullptr);
}

TEST(LessonBrokenBy, SiteOfTheCitedTurnThenTheBreaksText) {
    Catalog catalog;
    catalog.lessons = {lesson("L-1", "read files before editing them", "Read first."),
                       lesson("L-2", "keep the reply short", "Short replies.")};
    catalog.lessons[0].sites = {"s1#3"};
    catalog.lessons[1].classes = {"Answer Briefly"};

    RowFields s;
    s.session_id = "s1";
    s.turn = 7;
    s.act = Json{{"kind", "contradicted_by"}, {"turn", 3}, {"quote", "Read first."}};
    EXPECT_EQ(lesson_broken_by(make_row(s), catalog)->id, "L-1");

    s.act = Json{{"kind", "contradicted_by"}, {"turn", 4}};
    EXPECT_EQ(lesson_broken_by(make_row(s), catalog), nullptr);
    s.session_id = "s2";
    s.act = Json{{"kind", "contradicted_by"}, {"turn", 3}};
    EXPECT_EQ(lesson_broken_by(make_row(s), catalog), nullptr);

    s.act = Json::object();
    s.breaks = " L-2 ";
    EXPECT_EQ(lesson_broken_by(make_row(s), catalog)->id, "L-2");
    s.breaks = "editing files before reading them";
    EXPECT_EQ(lesson_broken_by(make_row(s), catalog)->id, "L-1");
    s.breaks = "answer  briefly";
    EXPECT_EQ(lesson_broken_by(make_row(s), catalog)->id, "L-2");
    s.breaks = "nothing we know";
    EXPECT_EQ(lesson_broken_by(make_row(s), catalog), nullptr);
}

// ---------------------------------------------------------------- realize without a store

TEST(Realize, SameWordingInTwoSessionsQueuesOneCandidateThatIsPromotable) {
    Catalog catalog;
    catalog.patterns = {pattern("X-1", "Unrelated thing", {"unrelated"})};
    RealizeResult r = realize({miss("s1", "Claimed the tests passed", 4, "", "run the suite first"),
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
    RealizeResult r = realize({miss("s1", "edit config file without reading", 3),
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

TEST(Realize, ScoresAreRoundedToThreeDecimals) {
    Catalog catalog;
    catalog.patterns = {pattern("X-1", "Name", {}, "alpha bravo charlie")};
    RealizeResult r = realize({miss("s1", "alpha bravo charlie delta echo", 1)}, catalog);
    ASSERT_EQ(r.mapped.size(), 1u);
    EXPECT_EQ(json_line(r.mapped[0]["score"]), "0.6\n");
    r = realize({miss("s1", "alpha bravo charlie delta foxtrot golf hotel india india", 1)}, catalog);
    EXPECT_TRUE(r.mapped.empty());  // 3/8
    catalog.patterns = {pattern("X-1", "Name", {}, "alpha bravo charlie delta")};
    r = realize({miss("s1", "alpha bravo charlie delta echo foxtrot", 1)}, catalog);
    EXPECT_EQ(json_line(r.mapped.at(0)["score"]), "0.667\n");
}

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
    RealizeResult r = realize(rows, catalog);
    EXPECT_FALSE(r.changed);
    EXPECT_TRUE(catalog.candidates.empty());
    EXPECT_TRUE(catalog.lessons.empty());
    EXPECT_TRUE(catalog.patterns[0].seen_in.empty());
    EXPECT_EQ(r.to_json().dump(), RealizeResult{}.to_json().dump());
}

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
    rows.back()["breaks"] = "read files before editing them";
    RealizeResult first = realize(rows, catalog);
    EXPECT_TRUE(first.changed);
    const Json before = catalog.to_dict();
    RealizeResult second = realize(rows, catalog);
    EXPECT_FALSE(second.changed);
    EXPECT_EQ(catalog.to_dict(), before);
    EXPECT_EQ(second.taught_matched.size(), 1u);
    EXPECT_TRUE(second.taught_new.empty());
    EXPECT_EQ(second.broken.size(), 1u);  // reported again, recorded once
    EXPECT_EQ(catalog.lessons.at(0).broken, (std::vector<std::string>{"s1#8"}));
}

TEST(Realize, ResolvedRowsCountAReKeyedSessionOnce) {
    Catalog catalog;
    AliasMap aliases = {{"old-id", "new-id"}};
    RealizeResult r = realize({miss("old-id", "claimed tests pass", 3), miss("new-id", "claimed tests pass", 3),
                               miss("new-id", "claimed tests pass", 12)},
                              catalog, &aliases);
    ASSERT_EQ(catalog.candidates.size(), 1u);
    EXPECT_EQ(catalog.candidates[0].seen_in, (std::vector<std::string>{"new-id"}));
    EXPECT_EQ(catalog.candidates[0].sites, (std::vector<std::string>{"new-id#3", "new-id#12"}));
    EXPECT_EQ(r.queued[0]["session_id"], "new-id");
    EXPECT_TRUE(r.promotable.empty());
    EXPECT_EQ(r.repeating, (std::vector<std::string>{"claim pass test"}));
}

TEST(Realize, OddRowsAreTakenAsTheyStand) {
    Catalog catalog;
    Json no_session = miss("", "claimed tests pass", 3);
    no_session.erase("session_id");
    Json bool_turn = miss("s2", "claimed tests pass", 3);
    bool_turn["turn"] = true;
    Json bad_rule = miss("s3", "claimed tests pass", 4, "r-scope");
    RealizeResult r = realize({no_session, bool_turn, bad_rule}, catalog);
    ASSERT_EQ(catalog.candidates.size(), 1u);
    const Candidate& c = catalog.candidates[0];
    EXPECT_EQ(c.seen_in, (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(c.sites, (std::vector<std::string>{"#3", "s3#4"}));
    ASSERT_EQ(c.quotes.size(), 3u);
    EXPECT_EQ(c.quotes[1]["turn"], true);
    EXPECT_EQ(r.queued[0]["session_id"], "");
    EXPECT_TRUE(r.filed.empty());
}

TEST(Realize, KeepAndMissWithOneKeyAreTwoCandidatesAndBothAreFiled) {
    Catalog catalog;
    RealizeResult r = realize({miss("s1", "ran the tests", 2, "R-SCOPE"), keep("s1", "Ran the tests", 3, "R-FIGURE")},
                              catalog);
    ASSERT_EQ(catalog.candidates.size(), 2u);
    EXPECT_EQ(catalog.candidates[0].sign, "positive");  // keeps come first
    EXPECT_EQ(catalog.candidates[1].sign, "negative");
    ASSERT_EQ(r.filed.size(), 2u);
    EXPECT_EQ(r.filed[0], (Json{{"key", "ran test"}, {"rule", "R-FIGURE"}, {"sign", "positive"}, {"class", "Ran the tests"}}));
    EXPECT_EQ(r.filed[1]["rule"], "R-SCOPE");
    EXPECT_TRUE(r.promoted.empty());  // no store, no promotion
}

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
    RealizeResult r = realize(rows, catalog);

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

TEST(Realize, ALessonTaughtInAnotherSessionAppliesFromTheFirstTurn) {
    Catalog catalog;
    realize({taught("s1", "read files before editing them", "Read the file first.", 4)}, catalog);
    RowFields s;
    s.session_id = "s2";
    s.turn = 0;
    s.class_ = "edited blind";
    s.breaks = "L-1";
    RealizeResult r = realize({make_row(s)}, catalog);
    EXPECT_EQ(r.broken.size(), 1u);
    EXPECT_EQ(catalog.lessons[0].broken, (std::vector<std::string>{"s2#0"}));
}

TEST(Realize, EventFieldsCarryTheListsCallersWrite) {
    Catalog catalog;
    RealizeResult r = realize({miss("s1", "claimed tests pass", 3, "R-SCOPE")}, catalog);
    Json fields = r.event_fields();
    std::vector<std::string> keys;
    for (auto it = fields.begin(); it != fields.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mapped", "queued", "kept_mapped", "kept_queued", "filed", "taught_new",
                                              "taught_matched", "broken"}));
    EXPECT_EQ(r.event_fields(false).size(), 5u);
    EXPECT_EQ(fields["filed"].size(), 1u);
}

}  // namespace
