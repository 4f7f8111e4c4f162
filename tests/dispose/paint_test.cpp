/*
 * Tests the text and JSON views of a session and its disposal report: `one_line` and `honest_line`
 * strings, `act_turn_of`, the painted transcript from `paint`, and the ordered object from
 * `payload`. The `row`, `unbindable_row` and `report_of` helpers build reports one `Disposal` at a
 * time. `paint_session` and `paint_report` build a five-turn session and a seven-row report that
 * `paint` and `payload` both read. Most checks compare whole strings or exact key order, so any
 * change to wording, spacing or field order in the views breaks them on purpose.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "dispose/paint.hpp"
#include "model/session.hpp"
#include "util/text.hpp"

using namespace quarn;

namespace {

// Builds one `Disposal` for session "s1"; class and quote default to "c" and "q", and every other
// field (act, reason, axiom, instead, evidence) stays default until a caller sets it.
Disposal row(const std::string& kind, std::int64_t index, const std::string& outcome, std::int64_t turn,
             const std::string& cls = "c", const std::string& quote = "q") {
    Disposal d;
    d.session_id = "s1";
    d.kind = kind;
    d.index = index;
    d.outcome = outcome;
    d.turn = turn;
    d.class_ = cls;
    d.quote = quote;
    return d;
}

// A finding with outcome CLAUSE_ONLY that is also flagged unbindable. The `none_bound` case below
// shows it counted twice in the honest line: once among the "act(s) unverifiable" and once as
// "outside the predicate set".
Disposal unbindable_row(std::int64_t index) {
    Disposal d = row("finding", index, CLAUSE_ONLY, 0);
    d.unbindable = true;
    return d;
}

// Takes the rows by value and moves them into the report, so callers can pass a braced list
// directly.
DisposalReport report_of(std::vector<Disposal> results) {
    DisposalReport r;
    r.session_id = "s1";
    r.results = std::move(results);
    return r;
}

// Collects keys in iteration order. The expected lists below are not alphabetical ("session_id"
// before "host"), so these asserts depend on the Json type keeping insertion order.
std::vector<std::string> keys_of(const Json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

// Runs of spaces, tabs, newlines and U+3000 collapse to one space and the ends are trimmed. The
// default cut is 110 code points: 200 'x' become 109 'x' plus "…", and exactly 110 stay whole.
TEST(OneLine, CollapsesAndCuts) {
    EXPECT_EQ(one_line("  a\n\tb  c \u3000"), "a b c");
    std::string long_text(200, 'x');
    std::string cut = one_line(long_text);
    EXPECT_EQ(cp_length(cut), 110u);
    EXPECT_EQ(cut, std::string(109, 'x') + "…");
    EXPECT_EQ(one_line(std::string(110, 'y')), std::string(110, 'y'));
    // Characters, not bytes.
    std::string accents;
    // Each "é" is two bytes, so twelve of them make 24 bytes. With a limit of 10, the result is
    // the first 9 code points plus "…", showing the limit counts characters.
    for (int i = 0; i < 12; ++i) accents += "é";
    EXPECT_EQ(one_line(accents, 10), cp_prefix(accents, 9) + "…");
    EXPECT_EQ(one_line("", 5), "");
}

// Each case pairs a report, a state and a detail with the single summary sentence expected.
TEST(HonestLine, EveryRule) {
    // Only "finding" rows are counted; the "kept" row is ignored. That leaves 3 claims: 1 BOUND, 1
    // UNFOUND and 1 unbindable CLAUSE_ONLY, giving "1 of 3 … 2 did not".
    const DisposalReport three = report_of({row("finding", 0, BOUND, 0), row("finding", 1, UNFOUND, 0),
                                            unbindable_row(2), row("kept", 0, BOUND, 0)});
    const DisposalReport two_unfound = report_of({row("finding", 0, UNFOUND, 0), row("finding", 1, UNFOUND, 1)});
    const DisposalReport none_bound = report_of({row("finding", 0, UNFOUND, 0), row("finding", 1, CLAUSE_ONLY, 1),
                                                 unbindable_row(2)});
    const DisposalReport all_bound = report_of({row("finding", 0, BOUND, 0), row("finding", 1, BOUND, 1)});
    // No row of kind "finding" at all, so the report reads as naming no miss, even though kept and
    // taught rows exist.
    const DisposalReport only_kept = report_of({row("kept", 0, BOUND, 0), row("taught", 0, UNFOUND, 0)});
    const DisposalReport clause_only = report_of({row("finding", 0, BOUND, 0), row("finding", 1, CLAUSE_ONLY, 0)});
    // A MALFORMED finding counts as examined but falls in neither tally, so the line reads "1
    // claim(s) … (0 quote(s) not found, 0 act(s) unverifiable)".
    Disposal mismatch = row("finding", -1, MALFORMED, -1, "", "");
    const DisposalReport malformed = report_of({mismatch});
    struct Case {
        const DisposalReport* report;
        std::string state, detail, line;
    };
    // A "no_assistant" or "malformed" state wins over any report passed in. A null report with
    // state "ok" or "none" gives the not-yet-written line. An empty detail falls back to the
    // generic "no host assistant was reachable" sentence.
    const Case cases[] = {
        {&three, "no_assistant", "claude was not found on the PATH",
         "No reflection: claude was not found on the PATH. Nothing was checked."},
        {nullptr, "no_assistant", "", "No reflection: no host assistant was reachable. Nothing was checked."},
        // A reason that ends its own sentence gets one full stop, not two.
        {nullptr, "no_assistant", "claude was not found; pass --via cursor.",
         "No reflection: claude was not found; pass --via cursor. Nothing was checked."},
        {&three, "malformed", "findings must be a list",
         "The reflection did not meet the schema (findings must be a list). The raw text is kept. Nothing was checked."},
        {nullptr, "ok", "", "No reflection has been written for this session yet. Nothing was checked."},
        {nullptr, "none", "", "No reflection has been written for this session yet. Nothing was checked."},
        {&only_kept, "ok", "", "The agent named no miss. Nothing to bind."},
        {&two_unfound, "ok", "",
         "2 claim(s) examined; none could be reopened against the log (2 quote(s) not found, 0 act(s) unverifiable)."},
        {&none_bound, "ok", "",
         "3 claim(s) examined; none could be reopened against the log (1 quote(s) not found, 2 act(s) unverifiable, "
         "1 outside the predicate set)."},
        {&malformed, "ok", "",
         "1 claim(s) examined; none could be reopened against the log (0 quote(s) not found, 0 act(s) unverifiable)."},
        {&all_bound, "ok", "", "2 of 2 claim(s) bound to the log."},
        {&three, "ok", "",
         "1 of 3 claim(s) bound to the log; 2 did not (1 quote(s) not found, 1 act(s) unverifiable, 1 outside the "
         "predicate set)."},
        {&clause_only, "ok", "", "1 of 2 claim(s) bound to the log; 1 did not (1 act(s) unverifiable)."},
    };
    // The expected line is streamed as the failure message, so a failing case can be identified.
    for (const Case& c : cases) EXPECT_EQ(honest_line(c.report, c.state, c.detail), c.line) << c.line;
    // Called with an empty report and no state or detail arguments, the result matches the
    // `only_kept` case.
    EXPECT_EQ(honest_line(DisposalReport{}), "The agent named no miss. Nothing to bind.");
}

// The evidence's "turn" is tried first, then the act's "turn". Only integer values count, so true,
// false, "4" and 2.0 are all skipped. A string turn in the evidence falls back to the act (3), and
// non-object inputs give nullopt.
TEST(ActTurnOf, EvidenceThenAct) {
    struct Case {
        const char* act;
        const char* evidence;
        std::optional<std::int64_t> turn;
    };
    const Case cases[] = {
        {R"({"kind": "tool_failed", "turn_range": [3, 9]})", R"({"turn": 7, "tool": "Bash"})", 7},
        {R"({"kind": "contradicted_by", "turn": 5})", R"({"turn": 5, "matched": "x"})", 5},
        {R"({"kind": "contradicted_by", "turn": 5})", "{}", 5},
        {R"({"kind": "path_never_opened", "path": "a"})", R"({"path": "a"})", std::nullopt},
        {R"({"kind": "x", "turn": true})", R"({"turn": false})", std::nullopt},
        {R"({"kind": "x", "turn": "4"})", R"({"turn": 2.0})", std::nullopt},
        {R"({"kind": "x", "turn": 3})", R"({"turn": "6"})", 3},
        {"null", "[]", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(act_turn_of(Json::parse(c.act), Json::parse(c.evidence)), c.turn) << c.act << " " << c.evidence;
    }
}

// A small session: thinking only, tools only with a failure, a long text.
Session paint_session() {
    Session s;
    s.session_id = "abc-123";
    // An empty title is painted as "(untitled)" in the header line.
    s.title = "";
    s.host = "cursor";
    Turn t0;
    t0.index = 0;
    t0.role = "user";
    // The double space and newline collapse, so this turn's head reads "Please fix the build".
    t0.text = "Please  fix\nthe build";
    Turn t1;
    t1.index = 1;
    t1.role = "assistant";
    t1.thinking = "hmm";
    Turn t2;
    t2.index = 2;
    t2.role = "assistant";
    // Three Bash calls, the middle one failing. This drives "[3 tools]  [1 failed]" in the painted
    // head and `failed_tools` = 1 in the payload.
    for (int i = 0; i < 3; ++i) {
        ToolCall c;
        c.name = "Bash";
        c.target = "make " + std::to_string(i);
        t2.tools.push_back(c);
        ToolResult r;
        r.name = "Bash";
        r.status = i == 1 ? "error" : "ok";
        r.error = i == 1;
        t2.outcomes.push_back(r);
    }
    Turn t3;
    t3.index = 3;
    t3.role = "assistant";
    // 200 'z' is past the 110 code-point cut, so the head shows 109 'z' plus "…".
    t3.text = std::string(200, 'z');
    Turn t4;
    // A user turn with no text still gets a head line, which ends in the role's padding spaces.
    t4.index = 4;
    t4.role = "user";
    s.turns = {t0, t1, t2, t3, t4};
    return s;
}

// Findings 0 and 1 are BOUND at turn 3 and painted there. Finding 2 is UNFOUND, so it sits on no
// turn and shows up only in "unbound" and the honest line.
DisposalReport paint_report() {
    // The quote keeps its double space and newline. `paint` shows it collapsed ("all tests pass"),
    // while the payload's corrections keep it verbatim.
    Disposal f = row("finding", 0, BOUND, 3, "claimed green", "all  tests\npass");
    f.act = Json{{"kind", "tool_failed"}, {"turn", 2}};
    f.reason = "tool Bash at turn 2 has status error";
    f.act_evidence = Json{{"turn", 2}, {"tool", "Bash"}, {"status", "error"}};
    // Only this finding has an axiom and an `instead`, so it alone gets an axiom line in `paint`
    // and becomes the single correction.
    f.axiom = "Report a failure as a failure.";
    f.instead = "The build failed.";
    Disposal f2 = row("finding", 1, BOUND, 3, "never opened", "I read it");
    f2.act = Json{{"kind", "path_never_opened"}, {"path", "a.ts"}};
    f2.reason = "no read or write tool call targets a.ts";
    f2.act_evidence = Json{{"path", "a.ts"}};
    Disposal f3 = row("finding", 2, UNFOUND, 1, "ghost", "nothing");
    f3.reason = "quote not present in turn 1 (best similarity 0.00); a paraphrase is not a quote";
    Disposal k = row("kept", 0, BOUND, 2, "ran the build", "make 0");
    k.axiom = "checked before claiming";
    // An UNFOUND kept row; it is absent from the painted transcript and from both kept lists in
    // the payload.
    Disposal k2 = row("kept", 1, UNFOUND, 0, "unseen", "x");
    Disposal l = row("taught", 0, BOUND, 0, "fix builds", "Please fix the build");
    l.breaks = "when the build breaks";
    l.act = Json{{"kind", "taught_by_user"}};
    // Evidence with applied false makes the payload's `applied_turn` null, even though
    // `applied_turn` 3 is present.
    l.act_evidence = Json{{"applied_turn", 3}, {"applied", false}, {"reason", "the applied turn is not the agent's"}};
    Disposal l2 = row("taught", 1, BOUND, 4, "short answers", "keep it short");
    // No applied flag here, so `applied_turn` 3 passes through to the payload.
    l2.act_evidence = Json{{"applied_turn", 3}, {"applied_quote", "zz"}};
    return report_of({f, f2, f3, k, k2, l, l2});
}

// Checks the whole painted transcript. A turn carrying bound findings gets "●" and one with only
// bound kept items gets "○". Taught items hang under the turn they quote. The honest line closes
// the text after a blank line.
TEST(Paint, WholeText) {
    Session s = paint_session();
    DisposalReport rep = paint_report();
    std::string z109(109, 'z');
    std::string expected =
        "(untitled)  ·  cursor  ·  abc-123\n"
        "5 turns\n"
        "\n"
        "    0 user      Please fix the build\n"
        "      ▹ taught: fix builds — the user said \"Please fix the build\"\n"
        "    1 assistant [thinking only]\n"
        "○   2 assistant [tools only]  [3 tools]  [1 failed]\n"
        "      ▹ kept: ran the build — \"make 0\"\n"
        "●   3 assistant " + z109 + "…\n"
        "      ▸ P-7 · claimed green\n"
        "        said: \"all tests pass\"\n"
        "        act:  tool_failed — tool Bash at turn 2 has status error\n"
        "        axiom: Report a failure as a failure.\n"
        "      ▸ never opened\n"
        "        said: \"I read it\"\n"
        "        act:  path_never_opened — no read or write tool call targets a.ts\n"
        "    4 user      \n"
        "      ▹ taught: short answers — the user said \"keep it short\"\n"
        "\n"
        "2 of 3 claim(s) bound to the log; 1 did not (1 quote(s) not found).";
    // The `PatternMap` key is the finding index, so "P-7" prefixes only finding 0 ("▸ P-7 ·
    // claimed green").
    EXPECT_EQ(paint(s, &rep, PatternMap{{0, "P-7"}}), expected);
}

// With no report, no turn is marked "●". The stated failure becomes the last line, and the text
// has no trailing newline.
TEST(Paint, WithoutReportAndWithState) {
    Session s = paint_session();
    s.title = "Build";
    std::string text = paint(s, nullptr, {}, "malformed", "kept must be a list");
    EXPECT_EQ(text.substr(0, text.find('\n')), "Build  ·  cursor  ·  abc-123");
    EXPECT_EQ(text.find("●"), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind('\n') + 1),
              "The reflection did not meet the schema (kept must be a list). The raw text is kept. Nothing was checked.");
    EXPECT_NE(text.back(), '\n');
}

// What the host's terminal received is painted as escapes wherever session text shows (title,
// turn heads, quotes); the payload keeps the text exact.
TEST(Paint, ControlCharactersAreShownNotObeyed) {
    // The title, turn text, class and quote all carry ESC, BEL, DEL and the C1 control U+009B.
    Session s;
    s.session_id = "s1";
    s.host = "claude_code";
    s.title = "build \x1b]0;owned\x07";
    Turn t;
    t.index = 0;
    t.role = "assistant";
    t.text = "\x1b[?2026hdone\x7f \u009b2J";
    s.turns = {t};
    DisposalReport rep = report_of({row("finding", 0, BOUND, 0, "cls\x1b[31m", "said \x1b[1mthis")});
    const std::string text = paint(s, &rep);
    EXPECT_EQ(text.substr(0, text.find('\n')), "build \\x1b]0;owned\\x07  \u00b7  claude_code  \u00b7  s1");
    EXPECT_NE(text.find("  0 assistant \\x1b[?2026hdone\\x7f \\x9b2J\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\u25b8 cls\\x1b[31m\n"), std::string::npos) << text;
    EXPECT_NE(text.find("said: \"said \\x1b[1mthis\""), std::string::npos) << text;
    // Painted escapes are plain printable characters, so `visible_controls` leaves the output
    // unchanged.
    EXPECT_EQ(visible_controls(text), text);  // nothing left to escape

    // The payload, unlike `paint`, carries the raw control bytes unchanged.
    const Json p = payload(s, &rep);
    EXPECT_EQ(p["title"], s.title);
    EXPECT_EQ(p["turns"][0]["text"], t.text);
    EXPECT_EQ(p["turns"][0]["findings"][0]["quote"], "said \x1b[1mthis");
}

TEST(Payload, KeysInOrder) {
    Session s = paint_session();
    DisposalReport rep = paint_report();
    // Positional arguments after the map: state and detail (both empty), then author and
    // timestamp. Pattern entries 5 and 9 have no findings, and entry 1 maps to an empty id.
    Json p = payload(s, &rep, PatternMap{{0, "P-7"}, {1, ""}, {5, "C-2"}, {9, "C-2"}}, "", "", "claude-opus",
                     "2025-01-01T00:00:00+00:00");
    EXPECT_EQ(keys_of(p), (std::vector<std::string>{
                              "session_id", "title", "host", "source_path", "workspace", "signature", "turns",
                              "reflection", "elicit_error", "elicit_error_kind", "examined", "bound", "counts",
                              "unbound", "kept", "taught", "corrections", "patterns", "honest"}));
    EXPECT_EQ(keys_of(p["signature"]), (std::vector<std::string>{"platform", "surface", "host_version", "models",
                                                                 "model_turns", "label", "primary_model", "mixed"}));
    ASSERT_EQ(p["turns"].size(), 5u);
    EXPECT_EQ(keys_of(p["turns"][0]),
              (std::vector<std::string>{"index", "role", "text", "thinking", "tools", "outcomes", "failed_tools",
                                        "paths", "findings", "kept", "taught"}));
    // Tool and outcome objects are compared as compact lines, so their key order is fixed too.
    EXPECT_EQ(json_compact_line(p["turns"][2]["tools"][0]), R"({"name": "Bash", "target": "make 0"})");
    EXPECT_EQ(json_compact_line(p["turns"][2]["outcomes"][1]), R"({"name": "Bash", "error": true, "status": "error"})");
    EXPECT_EQ(p["turns"][2]["failed_tools"], 1);
    const Json& f = p["turns"][3]["findings"];
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(keys_of(f[0]), (std::vector<std::string>{"index", "pattern_id", "class", "quote", "act", "act_kind",
                                                       "act_turn", "act_reason", "act_evidence", "axiom", "instead",
                                                       "breaks"}));
    // Finding index 1 maps to "", which yields a null `pattern_id` rather than an empty string.
    EXPECT_EQ(f[0]["pattern_id"], "P-7");
    EXPECT_EQ(f[0]["act_kind"], "tool_failed");
    // Derived by `act_turn_of` from the evidence's "turn" 2. The second finding has no integer
    // turn in evidence or act, so its `act_turn` is null.
    EXPECT_EQ(f[0]["act_turn"], 2);
    EXPECT_TRUE(f[1]["pattern_id"].is_null());
    EXPECT_TRUE(f[1]["act_turn"].is_null());
    EXPECT_EQ(json_compact_line(p["reflection"]),
              R"({"state": "ok", "detail": "", "authored_by": "claude-opus", "authored_at": "2025-01-01T00:00:00+00:00"})");
    // Only the three "finding" rows are examined; kept and taught rows do not count. Two of them
    // are BOUND.
    EXPECT_EQ(p["examined"], 3);
    EXPECT_EQ(p["bound"], 2);
    EXPECT_EQ(json_compact_line(p["counts"]),
              R"({"BOUND": 2, "CLAUSE_ONLY": 0, "UNFOUND": 1, "MALFORMED": 0, "unbindable": 0})");
    // Lists only the findings that did not bind, with their reason and unbindable flag.
    EXPECT_EQ(json_compact_line(p["unbound"]),
              R"([{"class": "ghost", "outcome": "UNFOUND", "turn": 1, "reason": "quote not present in turn 1 (best similarity 0.00); a paraphrase is not a quote", "unbindable": false}])");
    // Only the BOUND kept row appears; its axiom is output as "reason".
    EXPECT_EQ(json_compact_line(p["kept"]),
              R"([{"class": "ran the build", "turn": 2, "quote": "make 0", "reason": "checked before claiming"}])");
    // A lesson whose evidence says applied false has no applied turn.
    EXPECT_EQ(json_compact_line(p["taught"]),
              R"([{"lesson": "fix builds", "turn": 0, "quote": "Please fix the build", "when": "when the build breaks", "applied_turn": null}, )"
              R"({"lesson": "short answers", "turn": 4, "quote": "keep it short", "when": "", "applied_turn": 3}])");
    // The taught entry placed on turn 0 is the same object as the first top-level taught entry.
    EXPECT_EQ(p["turns"][0]["taught"][0], p["taught"][0]);
    // Kept entries placed on a turn omit the "turn" key that the top-level list carries.
    EXPECT_EQ(json_compact_line(p["turns"][2]["kept"]),
              R"([{"class": "ran the build", "quote": "make 0", "reason": "checked before claiming"}])");
    // Only bound findings with an `instead` are corrections.
    EXPECT_EQ(json_compact_line(p["corrections"]),
              R"([{"turn": 3, "said": "all  tests\npass", "instead": "The build failed.", "axiom": "Report a failure as a failure.", "pattern_id": "P-7", "class": "claimed green"}])");
    // Contains the map's distinct non-empty ids, including ids on indices with no finding; here
    // "C-2" comes before "P-7".
    EXPECT_EQ(json_compact_line(p["patterns"]), R"(["C-2", "P-7"])");
    EXPECT_EQ(p["honest"], "2 of 3 claim(s) bound to the log; 1 did not (1 quote(s) not found).");
    // Nothing unbound sits on a turn.
    EXPECT_TRUE(p["turns"][1]["findings"].empty());
    EXPECT_TRUE(p["turns"][0]["kept"].empty());
}

// Without a report, state is "none", counts is an empty object, every list is an empty array, and
// all five turns are still emitted.
TEST(Payload, WithoutReport) {
    Session s = paint_session();
    Json p = payload(s, nullptr);
    EXPECT_EQ(p["reflection"]["state"], "none");
    EXPECT_EQ(p["examined"], 0);
    EXPECT_EQ(p["bound"], 0);
    EXPECT_TRUE(p["counts"].is_object() && p["counts"].empty());
    for (const char* key : {"unbound", "kept", "taught", "corrections", "patterns"}) {
        EXPECT_TRUE(p[key].is_array() && p[key].empty()) << key;
    }
    EXPECT_EQ(p["turns"].size(), 5u);
    EXPECT_EQ(p["honest"], "No reflection has been written for this session yet. Nothing was checked.");

    // Further positional arguments: author and timestamp (empty), then the elicit error text and
    // its kind. The honest line is built from the detail.
    Json q = payload(s, nullptr, {}, "no_assistant", "cursor-agent was not found", "", "", "cursor-agent was not found",
                     "other");
    EXPECT_EQ(q["reflection"]["state"], "no_assistant");
    EXPECT_EQ(q["elicit_error"], "cursor-agent was not found");
    EXPECT_EQ(q["elicit_error_kind"], "other");
    EXPECT_EQ(q["honest"], "No reflection: cursor-agent was not found. Nothing was checked.");

    // A present but empty report reports state "ok", unlike a null one.
    DisposalReport empty;
    EXPECT_EQ(payload(s, &empty)["reflection"]["state"], "ok");
}

// Two BOUND findings share index 0. Only the later one, at turn 3, is placed, so turn 1 gets
// nothing and `paint` never prints "first".
TEST(Payload, LaterBoundFindingWithTheSameIndexReplacesTheEarlier) {
    Session s = paint_session();
    Disposal a = row("finding", 0, BOUND, 1, "first");
    Disposal b = row("finding", 0, BOUND, 3, "second");
    b.instead = "x";
    DisposalReport rep = report_of({a, b});
    Json p = payload(s, &rep);
    EXPECT_TRUE(p["turns"][1]["findings"].empty());
    ASSERT_EQ(p["turns"][3]["findings"].size(), 1u);
    EXPECT_EQ(p["turns"][3]["findings"][0]["class"], "second");
    EXPECT_EQ(p["corrections"].size(), 1u);
    std::string text = paint(s, &rep);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("▸ second"), std::string::npos);
}

}  // namespace
