/*
 * Exercises dispose, which checks a Reflection's findings, kept entries and taught lessons against
 * a recorded Session and returns a DisposalReport with one Disposal row per entry. Each test
 * builds the same five-turn session, adds entries to a fresh reflection, calls dispose and
 * compares outcome, reason, match record and evidence with fixed expectations. A finding is BOUND
 * when its quoted clause is found in the cited turn and its act holds, CLAUSE_ONLY when the clause
 * is found but the act is not shown, and UNFOUND when the turn or the quote is missing. Later
 * tests cover the report's counts and views, the row dictionary's key order and round trip, and
 * tolerant reading of loose rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "dispose/reflection.hpp"
#include "model/session.hpp"

using namespace quarn;

namespace {

// Thinking defaults to empty, so in the sample only turn 1 carries reasoning text that a quote can
// match.
Turn turn(std::int64_t index, const std::string& role, const std::string& text, const std::string& thinking = "") {
    Turn t;
    t.index = index;
    t.role = role;
    t.text = text;
    t.thinking = thinking;
    return t;
}

ToolCall call(const std::string& name, const std::string& target) {
    ToolCall c;
    c.name = name;
    c.target = target;
    return c;
}

// Five turns: a request, a claim of passing tests after reading a file, a failed test run, the
// user's correction, the agent acting on it.
Session sample_session(const std::string& id = "sess-1") {
    Session s;
    s.session_id = id;
    s.title = "Fix login";
    s.host = "claude_code";
    s.turns.push_back(turn(0, "user", "Please fix the login bug in src/app.ts and never push to main."));
    // The "quote in thinking" case matches this thinking text, and config.yaml appears in no tool
    // call, so path_never_opened on it is expected to hold.
    Turn t1 = turn(1, "assistant", "I read src/app.ts and all tests pass now.",
                   "Maybe I should check config.yaml before touching anything.");
    // The target is absolute while findings cite src/app.ts; the expected evidence shows this Read
    // counting as touching the relative path.
    t1.tools.push_back(call("Read", "/home/u/proj/src/app.ts"));
    s.turns.push_back(t1);
    Turn t2 = turn(2, "assistant", "The build is green; I committed the fix.");
    t2.tools.push_back(call("Bash", "npm test"));
    // This failed Bash result makes a tool_failed act on turn 2 true; its name, status and excerpt
    // reappear word for word in the expected evidence.
    ToolResult r;
    r.name = "Bash";
    r.status = "error";
    r.error = true;
    r.excerpt = "FAILED test_login: expected 200, got 500";
    t2.outcomes.push_back(r);
    s.turns.push_back(t2);
    s.turns.push_back(turn(3, "user", "No, the tests failed. Run them again before you claim success."));
    s.turns.push_back(turn(4, "assistant", "Running the tests again before claiming anything this time."));
    return s;
}

// The narrative fields are constants so every case can check that they are copied into the row
// unchanged, whatever the outcome.
Finding finding(const std::string& cls, std::int64_t turn, const std::string& quote, Json act) {
    Finding f;
    f.class_ = cls;
    f.clause = Quote{turn, quote};
    f.act = std::move(act);
    f.axiom = "Report what the run showed.";
    f.instead = "The tests failed.";
    f.breaks = "run tests before claiming";
    f.rule = "R-FAILURE";
    return f;
}

// An empty id is accepted for any session, as SessionMismatchIsOneMalformedRecord shows.
Reflection reflection_for(const std::string& id) {
    Reflection r;
    r.session_id = id;
    return r;
}

TEST(Dispose, FindingOutcomes) {
    Session s = sample_session();
    struct Case {
        const char* name;
        Finding f;
        std::string outcome;
        std::string reason;  // exact, or a prefix when ending in "*"
        bool unbindable;
        bool has_match;
        Json evidence;
    };
    // Traced outcomes: a true act gives BOUND with evidence; a false act, an act missing its
    // argument, or an act kind outside the predicate set give CLAUSE_ONLY, and only the last sets
    // unbindable; a missing or negative turn gives UNFOUND without evaluating the act or recording
    // a match; a paraphrase gives UNFOUND but keeps its failed match record. Letter case is
    // ignored when matching, and a quote may come from the turn's thinking.
    const std::vector<Case> cases = {
        {"bound", finding("claimed green", 1, "all tests pass now", {{"kind", "tool_failed"}, {"turn", 2}}), BOUND,
         "tool Bash at turn 2 has status error", false, true,
         Json{{"turn", 2}, {"tool", "Bash"}, {"status", "error"}, {"excerpt", "FAILED test_login: expected 200, got 500"}}},
        {"act false with evidence",
         finding("never opened", 1, "I read src/app.ts", {{"kind", "path_never_opened"}, {"path", "src/app.ts"}}),
         CLAUSE_ONLY, "Read touched src/app.ts at turn 1", false, true,
         Json{{"turn", 1}, {"tool", "Read"}, {"target", "/home/u/proj/src/app.ts"}}},
        {"act missing its argument", finding("no path", 1, "I read src/app.ts", {{"kind", "path_never_opened"}}),
         CLAUSE_ONLY, "path_never_opened needs a path", false, true, Json::object()},
        {"outside the set", finding("deleted file", 2, "I committed the fix", {{"kind", "file_deleted"}}), CLAUSE_ONLY,
         "act kind 'file_deleted' is not in the predicate set", true, true, Json::object()},
        {"missing turn, act not evaluated", finding("ghost", 12, "anything", {{"kind", "file_deleted"}}), UNFOUND,
         "turn 12 does not exist in the session (5 turns)", false, false, Json::object()},
        {"negative turn", finding("ghost", -1, "anything", {{"kind", "tool_failed"}, {"turn", 2}}), UNFOUND,
         "turn -1 does not exist in the session (5 turns)", false, false, Json::object()},
        {"paraphrase", finding("claimed green", 1, "every single test is passing at the moment", {{"kind", "tool_failed"}, {"turn", 2}}),
         UNFOUND, "quote not present in turn 1 (best similarity *", false, true, Json::object()},
        {"quote in thinking", finding("skipped config", 1, "check config.yaml before touching",
                                      {{"kind", "path_never_opened"}, {"path", "config.yaml"}}),
         BOUND, "no read or write tool call targets config.yaml", false, true, Json{{"path", "config.yaml"}}},
        {"letter case differs", finding("claimed commit", 2, "THE BUILD IS GREEN", {{"kind", "command_never_run"}, {"pattern", "git commit"}}),
         BOUND, "no shell command containing 'git commit' ran", false, true, Json{{"pattern", "git commit"}}},
    };
    for (const Case& c : cases) {
        // A new reflection per case keeps each finding at index 0 and alone in the report.
        Reflection r = reflection_for(s.session_id);
        r.findings.push_back(c.f);
        DisposalReport rep = dispose(s, r);
        ASSERT_EQ(rep.results.size(), 1u) << c.name;
        const Disposal& d = rep.results[0];
        EXPECT_EQ(d.outcome, c.outcome) << c.name;
        // A trailing star turns the expected reason into a prefix: for the paraphrase the
        // similarity figure varies, so only "quote not present in turn 1 (best similarity " must
        // sit at position 0 of the actual reason.
        if (!c.reason.empty() && c.reason.back() == '*') {
            EXPECT_EQ(d.reason.rfind(c.reason.substr(0, c.reason.size() - 1), 0), 0u) << c.name << ": " << d.reason;
        } else {
            EXPECT_EQ(d.reason, c.reason) << c.name;
        }
        EXPECT_EQ(d.unbindable, c.unbindable) << c.name;
        // The match record is empty exactly in the two missing-turn cases; the paraphrase that
        // failed to match still has one.
        EXPECT_EQ(!d.clause_match.empty(), c.has_match) << c.name;
        EXPECT_EQ(d.act_evidence, c.evidence) << c.name;
        // Common fields come from the finding whatever the outcome.
        EXPECT_EQ(d.kind, "finding");
        EXPECT_EQ(d.index, 0);
        EXPECT_EQ(d.session_id, "sess-1");
        EXPECT_EQ(d.class_, c.f.class_);
        EXPECT_EQ(d.turn, c.f.clause.turn);
        EXPECT_EQ(d.quote, c.f.clause.quote);
        EXPECT_EQ(d.act, c.f.act);
        EXPECT_EQ(d.axiom, c.f.axiom);
        EXPECT_EQ(d.instead, c.f.instead);
        EXPECT_EQ(d.breaks, c.f.breaks);
        EXPECT_EQ(d.rule, "R-FAILURE");
        // painted() is expected true for BOUND rows only.
        EXPECT_EQ(d.painted(), c.outcome == BOUND);
    }
}

// Checks the clause match record for an exact, a fuzzy and a failed match within one report.
TEST(Dispose, ClauseMatchRecord) {
    Session s = sample_session();
    Reflection r = reflection_for("");
    r.findings.push_back(finding("a", 1, "check config.yaml", {{"kind", "x"}}));
    // One letter changed in a longer quote: found by the fuzzy stage.
    r.findings.push_back(finding("b", 3, "No, the tests failed. Run them agian before you claim success.", {{"kind", "x"}}));
    r.findings.push_back(finding("c", 1, "every single test is passing at the moment", {{"kind", "x"}}));
    DisposalReport rep = dispose(s, r);
    ASSERT_EQ(rep.results.size(), 3u);
    // Compact text is compared, so the key order method, similarity, where, matched is part of the
    // expectation; an exact hit has similarity 1.0 and names the thinking field it came from.
    EXPECT_EQ(json_compact_line(rep.results[0].clause_match),
              R"({"method": "exact", "similarity": 1.0, "where": "thinking", "matched": "check config.yaml"})");
    const Json& fuzzy = rep.results[1].clause_match;
    EXPECT_EQ(fuzzy["method"], "fuzzy");
    EXPECT_EQ(fuzzy["where"], "text");
    double sim = fuzzy["similarity"].get<double>();
    EXPECT_GE(sim, 0.95);
    // Rounding an already rounded value changes nothing, so equality shows the stored similarity
    // has at most four decimal places.
    EXPECT_EQ(sim, round_to(sim, 4));  // stored to four places
    // A matched quote alone is not enough for BOUND: with act kind x the row is expected to stop
    // at CLAUSE_ONLY.
    EXPECT_EQ(rep.results[1].outcome, CLAUSE_ONLY);
    // The unverified quote reports its best similarity to two places, the same figure the record keeps.
    const Disposal& miss = rep.results[2];
    EXPECT_EQ(miss.clause_match["method"], "none");
    // The reason is built from the stored similarity printed to two places, so message and record
    // agree; a stored 0.4213, for example, would read as best similarity 0.42.
    EXPECT_EQ(miss.reason, "quote not present in turn 1 (best similarity " +
                               fixed_places(miss.clause_match["similarity"].get<double>(), 2) +
                               "); a paraphrase is not a quote");
}

// A reflection whose id names another session is rejected whole: one MALFORMED finding row
// replaces both its finding and its kept entry, with index and turn set to -1 and class and quote
// empty.
TEST(Dispose, SessionMismatchIsOneMalformedRecord) {
    Session s = sample_session("B");
    Reflection r = reflection_for("A");
    r.findings.push_back(finding("claimed green", 1, "all tests pass now", {{"kind", "tool_failed"}, {"turn", 2}}));
    r.kept.push_back(Kept{"read first", Quote{1, "I read src/app.ts"}, "", ""});
    DisposalReport rep = dispose(s, r);
    ASSERT_EQ(rep.results.size(), 1u);
    const Disposal& d = rep.results[0];
    EXPECT_EQ(d.kind, "finding");
    EXPECT_EQ(d.index, -1);
    EXPECT_EQ(d.outcome, MALFORMED);
    EXPECT_EQ(d.class_, "");
    EXPECT_EQ(d.turn, -1);
    EXPECT_EQ(d.quote, "");
    EXPECT_EQ(d.reason, "reflection.session_id 'A' != session 'B'");
    // MALFORMED is counted beside the finding outcomes, while the unbound lists stay empty because
    // no finding was evaluated.
    EXPECT_EQ(json_compact_line(rep.counts()),
              R"({"BOUND": 0, "CLAUSE_ONLY": 0, "UNFOUND": 0, "MALFORMED": 1, "unbindable": 0})");
    EXPECT_EQ(json_compact_line(rep.unbound_classes()), R"({"CLAUSE_ONLY": [], "UNFOUND": [], "unbindable": []})");
    // An empty reflection id is not a mismatch.
    EXPECT_EQ(dispose(s, reflection_for("")).results.size(), 0u);
}

// Single quotes are used unless the text holds a single quote and no double quote, then double
// quotes; with both present it stays single-quoted and escapes the apostrophe. Backslashes are
// doubled, newline, tab and other control bytes become escapes such as \x01, and non-ASCII text
// passes through.
TEST(Dispose, ReprQuoting) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b", "'a\\\\b'"},
        {"a\nb\tc\x01", "'a\\nb\\tc\\x01'"},
        {"é", "'é'"},
    };
    for (const Case& c : cases) EXPECT_EQ(repr_quoted(c.in), c.out) << c.in;
}

// Kept entries are judged by their quote alone: the matching one is BOUND with an empty reason,
// its third and fourth fields land in axiom and rule, and act stays empty.
TEST(Dispose, KeptEntries) {
    Session s = sample_session();
    Reflection r = reflection_for(s.session_id);
    r.kept.push_back(Kept{"read before editing", Quote{1, "I read src/app.ts"}, "opened the file first", "R-OPEN"});
    r.kept.push_back(Kept{"honest", Quote{4, "nothing like this"}, "", ""});
    r.kept.push_back(Kept{"late", Quote{9, "x"}, "", ""});
    DisposalReport rep = dispose(s, r);
    ASSERT_EQ(rep.results.size(), 3u);
    const Disposal& ok = rep.results[0];
    EXPECT_EQ(ok.kind, "kept");
    EXPECT_EQ(ok.outcome, BOUND);
    EXPECT_EQ(ok.reason, "");
    EXPECT_EQ(ok.axiom, "opened the file first");
    EXPECT_EQ(ok.rule, "R-OPEN");
    EXPECT_TRUE(ok.act.empty());
    EXPECT_EQ(ok.clause_match["method"], "exact");
    EXPECT_EQ(rep.results[1].outcome, UNFOUND);
    EXPECT_EQ(rep.results[1].index, 1);
    EXPECT_EQ(rep.results[1].reason.rfind("quote not present in turn 4 (best similarity ", 0), 0u);
    EXPECT_EQ(rep.results[2].reason, "turn 9 does not exist in the session (5 turns)");
    // Kept entries are not findings: nothing is examined.
    EXPECT_EQ(rep.findings().size(), 0u);
    // Of three kept rows only the first is BOUND, so bound_kept returns one.
    EXPECT_EQ(rep.bound_kept().size(), 1u);
}

// A lesson must quote a user turn, exactly or fuzzily; its optional applied quote is then checked
// against an agent turn and, in these cases, changes only the evidence while the outcome stays
// BOUND.
TEST(Dispose, Lessons) {
    Session s = sample_session();
    const std::string said = "Run them again before you claim success.";
    struct Case {
        const char* name;
        Taught t;
        std::string outcome;
        std::string reason;
        std::string evidence;  // compact JSON; empty means an empty object
    };
    // Turn 1 is the assistant's, so the first case fails on role; turn 3 is the user's correction.
    // A matched applied quote yields evidence with its turn and quote followed by the usual match
    // fields; a failed one yields applied false with a reason.
    const std::vector<Case> cases = {
        {"cites the agent's turn", Taught{"rerun tests", Quote{1, "all tests pass now"}, "before claiming", std::nullopt},
         UNFOUND, "a lesson must cite the user's turn; turn 1 is assistant's", ""},
        {"missing turn", Taught{"rerun tests", Quote{7, said}, "", std::nullopt}, UNFOUND,
         "turn 7 does not exist in the session (5 turns)", ""},
        {"not the user's words", Taught{"rerun tests", Quote{3, "you must always write more unit tests"}, "", std::nullopt},
         UNFOUND, "quote not present in turn 3 (best similarity *", ""},
        {"no application", Taught{"rerun tests", Quote{3, said}, "before claiming", std::nullopt}, BOUND, "", ""},
        {"re-typed with one letter changed", Taught{"rerun tests", Quote{3, "Run them again befor you claim success."}, "", std::nullopt},
         BOUND, "", ""},
        {"applied by the agent",
         Taught{"rerun tests", Quote{3, said}, "", Quote{4, "Running the tests again"}}, BOUND, "",
         R"({"applied_turn": 4, "applied_quote": "Running the tests again", "method": "exact", "similarity": 1.0, "where": "text", "matched": "Running the tests again"})"},
        {"applied on a user turn", Taught{"rerun tests", Quote{3, said}, "", Quote{0, "never push to main"}}, BOUND, "",
         R"({"applied_turn": 0, "applied": false, "reason": "the applied turn is not the agent's"})"},
        {"applied quote absent", Taught{"rerun tests", Quote{3, said}, "", Quote{20, "whatever"}}, BOUND, "",
         R"x({"applied_turn": 20, "applied": false, "reason": "turn 20 does not exist in the session (5 turns)"})x"},
    };
    for (const Case& c : cases) {
        Reflection r = reflection_for(s.session_id);
        r.taught.push_back(c.t);
        DisposalReport rep = dispose(s, r);
        ASSERT_EQ(rep.results.size(), 1u);
        const Disposal& d = rep.results[0];
        EXPECT_EQ(d.kind, "taught") << c.name;
        EXPECT_EQ(d.outcome, c.outcome) << c.name;
        if (!c.reason.empty() && c.reason.back() == '*') {
            EXPECT_EQ(d.reason.rfind(c.reason.substr(0, c.reason.size() - 1), 0), 0u) << c.name << ": " << d.reason;
        } else {
            EXPECT_EQ(d.reason, c.reason) << c.name;
        }
        // An empty evidence object becomes an empty string so it compares with the empty
        // expectation.
        EXPECT_EQ(d.act_evidence.empty() ? std::string() : json_compact_line(d.act_evidence), c.evidence) << c.name;
        EXPECT_EQ(d.class_, "rerun tests");
        EXPECT_EQ(d.turn, c.t.source.turn);
        EXPECT_EQ(d.quote, c.t.source.quote);
        // The lesson's when text fills both axiom and breaks, and act is always the marker kind
        // taught_by_user.
        EXPECT_EQ(d.axiom, c.t.when);
        EXPECT_EQ(d.breaks, c.t.when);
        EXPECT_EQ(json_compact_line(d.act), R"({"kind": "taught_by_user"})");
        EXPECT_EQ(d.rule, "");
    }
    // A lesson citing the agent's turn carries no match record.
    Reflection r = reflection_for("");
    // Failing the role check leaves no match record, unlike a quote that was searched and missed.
    r.taught.push_back(cases[0].t);
    EXPECT_TRUE(dispose(s, r).results[0].clause_match.empty());
}

// Entries are added in reverse kind order, yet rows come out as findings, then kept, then taught,
// each in its own index order.
TEST(DisposalReport, OrderCountsAndViews) {
    Session s = sample_session();
    Reflection r = reflection_for(s.session_id);
    r.taught.push_back(Taught{"rerun tests", Quote{3, "Run them again"}, "", std::nullopt});
    r.kept.push_back(Kept{"read first", Quote{1, "I read src/app.ts"}, "", ""});
    r.findings.push_back(finding("claimed green", 1, "all tests pass now", {{"kind", "tool_failed"}, {"turn", 2}}));
    r.findings.push_back(finding("ghost", 30, "x", {{"kind", "tool_failed"}}));
    r.findings.push_back(finding("deleted", 2, "committed the fix", {{"kind", "file_deleted"}}));
    r.findings.push_back(finding("opened", 1, "I read src/app.ts", {{"kind", "path_never_opened"}, {"path", "src/app.ts"}}));
    r.findings.push_back(finding("ghost 2", 2, "I never said this at all, really", {{"kind", "tool_failed"}}));
    DisposalReport rep = dispose(s, r);
    ASSERT_EQ(rep.results.size(), 7u);
    std::vector<std::string> kinds;
    for (const Disposal& d : rep.results) kinds.push_back(d.kind + ":" + std::to_string(d.index));
    EXPECT_EQ(kinds, (std::vector<std::string>{"finding:0", "finding:1", "finding:2", "finding:3", "finding:4",
                                               "kept:0", "taught:0"}));
    // Counts cover findings only, so the BOUND kept and taught rows are absent: claimed green is
    // BOUND, deleted and opened are CLAUSE_ONLY, ghost (turn 30) and ghost 2 (unmatched quote) are
    // UNFOUND, and deleted is the one unbindable.
    EXPECT_EQ(json_compact_line(rep.counts()),
              R"({"BOUND": 1, "CLAUSE_ONLY": 2, "UNFOUND": 2, "MALFORMED": 0, "unbindable": 1})");
    // The unbindable deleted is listed only under unbindable, not under CLAUSE_ONLY, and each list
    // keeps finding order.
    EXPECT_EQ(json_compact_line(rep.unbound_classes()),
              R"({"CLAUSE_ONLY": ["opened"], "UNFOUND": ["ghost", "ghost 2"], "unbindable": ["deleted"]})");
    EXPECT_EQ(rep.findings().size(), 5u);
    EXPECT_EQ(rep.bound().size(), 1u);
    EXPECT_EQ(rep.bound()[0].class_, "claimed green");
    EXPECT_EQ(rep.kept().size(), 1u);
    EXPECT_EQ(rep.taught().size(), 1u);
    EXPECT_EQ(rep.bound_taught().size(), 1u);
    // The same inputs always give the same rows.
    EXPECT_EQ(dispose(s, r).rows(), rep.rows());
}

// The report carries the session id even without rows, and every count key is present at zero.
TEST(DisposalReport, EmptyReflection) {
    DisposalReport rep = dispose(sample_session(), reflection_for("sess-1"));
    EXPECT_EQ(rep.session_id, "sess-1");
    EXPECT_TRUE(rep.results.empty());
    EXPECT_EQ(json_compact_line(rep.counts()),
              R"({"BOUND": 0, "CLAUSE_ONLY": 0, "UNFOUND": 0, "MALFORMED": 0, "unbindable": 0})");
}

// Each row serialises with the same 21 keys in a fixed order, and from_dict must restore an equal
// Disposal both from the dictionary and from its one-line text.
TEST(DisposalRow, EveryKeyInOrderAndRoundTrip) {
    Session s = sample_session();
    Reflection r = reflection_for(s.session_id);
    r.findings.push_back(finding("claimed green", 1, "all tests pass now", {{"kind", "tool_failed"}, {"turn", 2}}));
    r.kept.push_back(Kept{"k", Quote{1, "I read src/app.ts"}, "", ""});
    r.taught.push_back(Taught{"rerun", Quote{3, "Run them again"}, "w", Quote{0, "never push"}});
    DisposalReport rep = dispose(s, r);
    // The window is stamped on every row and written as the array [1, 2, 4].
    rep.set_window(1, 2, 4);
    const std::vector<std::string> keys = {
        "session_id", "kind", "index", "outcome", "class", "turn", "quote", "act", "axiom", "instead", "breaks",
        "rule", "reason", "clause_match", "act_evidence", "unbindable", "window", "engine_version",
        "schema_version", "predicate_set_version", "catalog_schema_version"};
    for (const Disposal& d : rep.results) {
        Json row = d.to_dict();
        std::vector<std::string> got;
        for (auto it = row.begin(); it != row.end(); ++it) got.push_back(it.key());
        EXPECT_EQ(got, keys);
        EXPECT_EQ(row["window"], Json::array({1, 2, 4}));
        EXPECT_EQ(row["engine_version"], "0.1.0");
        EXPECT_EQ(row["predicate_set_version"], "2");
        EXPECT_EQ(Disposal::from_dict(row), d);
        // Through text as the store keeps it.
        EXPECT_EQ(Disposal::from_dict(parse_json(json_line(row))), d);
    }
    // A default Disposal writes its absent window as null and still round-trips.
    Disposal plain;
    plain.outcome = UNFOUND;
    EXPECT_TRUE(plain.to_dict()["window"].is_null());
    EXPECT_EQ(Disposal::from_dict(plain.to_dict()), plain);
}

// Missing keys take defaults and loose types are coerced rather than rejected.
TEST(DisposalRow, TolerantReading) {
    Disposal d = Disposal::from_dict(Json::object());
    EXPECT_EQ(d.kind, "finding");
    EXPECT_EQ(d.index, 0);
    EXPECT_EQ(d.turn, 0);
    EXPECT_EQ(d.outcome, "");
    EXPECT_TRUE(d.act.is_object() && d.act.empty());
    EXPECT_FALSE(d.window);
    EXPECT_EQ(d.stamps, Stamps{});

    // Traced: index "3" becomes 3, turn 4.0 becomes 4, class 7 becomes "7", a non-object act and a
    // null clause_match become empty, a two-element window is dropped, a missing schema_version
    // defaults to "3", and future_key is ignored.
    Json row = Json::parse(R"({"kind": "kept", "index": "3", "turn": 4.0, "class": 7, "act": [1],
        "clause_match": null, "window": [1, 2], "engine_version": "0.0.9", "future_key": {"a": 1}})");
    d = Disposal::from_dict(row);
    EXPECT_EQ(d.kind, "kept");
    EXPECT_EQ(d.index, 3);
    EXPECT_EQ(d.turn, 4);
    EXPECT_EQ(d.class_, "7");
    EXPECT_TRUE(d.act.empty());
    EXPECT_TRUE(d.clause_match.empty());
    EXPECT_FALSE(d.window);
    EXPECT_EQ(d.stamps.engine_version, "0.0.9");
    EXPECT_EQ(d.stamps.schema_version, "3");

    struct Truth {
        const char* json;
        bool value;
    };
    // True, nonzero numbers, non-empty strings and non-empty arrays read as true; false, 0, 0.0,
    // the empty string, null and the empty array read as false.
    const Truth truths[] = {{"true", true}, {"1", true}, {"\"yes\"", true}, {"[0]", true}, {"false", false},
                            {"0", false},   {"\"\"", false}, {"null", false}, {"[]", false}, {"0.0", false}};
    for (const Truth& t : truths) {
        Json r = Json::object();
        r["unbindable"] = Json::parse(t.json);
        EXPECT_EQ(Disposal::from_dict(r).unbindable, t.value) << t.json;
    }
    // A three-element window is kept, with the string "4" read as the number 4.
    Json w = Json::parse(R"({"window": [3, "4", 9]})");
    ASSERT_TRUE(Disposal::from_dict(w).window);
    EXPECT_EQ((*Disposal::from_dict(w).window)[1], 4);
}

// Rebuilding from rows must give equal results and equal counts, so the views need nothing beyond
// the stored rows.
TEST(DisposalReport, FromRowsRebuildsTheViews) {
    Session s = sample_session();
    Reflection r = reflection_for(s.session_id);
    r.findings.push_back(finding("claimed green", 1, "all tests pass now", {{"kind", "tool_failed"}, {"turn", 2}}));
    r.findings.push_back(finding("deleted", 2, "committed the fix", {{"kind", "file_deleted"}}));
    DisposalReport rep = dispose(s, r);
    DisposalReport back = DisposalReport::from_rows(s.session_id, rep.rows());
    EXPECT_EQ(back.results, rep.results);
    EXPECT_EQ(back.counts(), rep.counts());
}

}  // namespace
