/*
 * Exercises the path from a captured session to the text sent to the model. render_session lays
 * out a header and one block per turn, clipping text, thinking, tool calls, results and excerpts
 * by code point under a set of caps. fit_session re-renders with smaller caps until the text fits
 * a budget, or throws SessionTooLarge. build_prompt and build_window_prompt wrap that rendering in
 * numbered rules and a JSON schema, and a window prompt can be led by a ledger of earlier claims
 * and lessons. The helpers at the top build sessions and inspect output text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "dispose/families.hpp"
#include "dispose/predicates.hpp"
#include "dispose/reflection.hpp"
#include "elicit/prompt.hpp"
#include "elicit/windows.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

using namespace quarn;
namespace qt = quarn::testing;

namespace {

Turn turn(std::int64_t index, const std::string& role, const std::string& text) {
    Turn t;
    t.index = index;
    t.role = role;
    t.text = text;
    return t;
}

// Fixes the host to "claude_code", so every expected header in these tests carries that host.
Session session_with(std::vector<Turn> turns, const std::string& id = "s-1", const std::string& title = "") {
    Session s;
    s.session_id = id;
    s.host = "claude_code";
    s.title = title;
    s.turns = std::move(turns);
    return s;
}

// n short turns alternating user and assistant; their indices start at `first`.
Session short_turns(int n, int first = 0) {
    // Even offsets get "user" and odd ones "assistant", so turn 12 of short_turns(40) is a user
    // turn, which the window test relies on.
    std::vector<Turn> turns;
    for (int i = 0; i < n; ++i) turns.push_back(turn(first + i, i % 2 ? "assistant" : "user", "turn " + std::to_string(first + i)));
    return session_with(turns);
}

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    // Resumes after the whole match, so overlapping occurrences are counted once: "aaa" holds one
    // "aa".
    for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each newline closes one line, so text ending in '\n' yields a trailing empty string, and
    // text with no newline yields one element.
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    out.push_back(text.substr(start));
    return out;
}

}  // namespace

TEST(Render, WholeTurnLayout) {
    Turn t = turn(3, "assistant", "  \n Done: the tests pass.\n\n");
    t.thinking = "\tI should run them first.  ";
    ToolCall bash;
    bash.name = "Bash";
    bash.target = "pytest -q";
    ToolCall todo;
    todo.name = "TodoWrite";
    t.tools = {bash, todo};
    ToolResult failed;
    failed.name = "Bash";
    failed.status = "ok";
    failed.error = true;
    failed.excerpt = "  2 failed,\n\n  1   passed \t";
    ToolResult custom;
    custom.status = "completed";
    custom.excerpt = "";
    ToolResult plain;
    plain.name = "Read";
    plain.excerpt = "x";
    t.outcomes = {failed, custom, plain};
    Session s = session_with({turn(0, "user", "   "), t}, "abc", "Fix tests");

    // The blank user turn leaves only its header. Text and thinking are trimmed, and excerpt
    // whitespace runs collapse to single spaces. The error flag prints FAILED despite status "ok",
    // a missing name prints "?", the "completed" status stands as given, and a missing status
    // prints "ok". A tool with no target prints its name alone. The header counts the two turns in
    // the list, while the block labels keep the real index 3.
    EXPECT_EQ(render_session(s),
              "SESSION abc  host=claude_code  title=Fix tests\n"
              "2 turns. Turn indices are 0-based, are the real indices of the full session, and are the only valid "
              "citation anchors.\n"
              "\n"
              "=== TURN 0 [user] ===\n"
              "\n"
              "=== TURN 3 [assistant] ===\n"
              "Done: the tests pass.\n"
              "--- thinking (turn 3) ---\n"
              "I should run them first.\n"
              "[tool] Bash pytest -q\n"
              "[tool] TodoWrite\n"
              "[result] Bash FAILED: 2 failed, 1 passed\n"
              "[result] ? completed: \n"
              "[result] Read ok: x\n");
}

TEST(Render, EmptySessionAndUntitled) {
    // With no turns, the output ends after the count line, and an empty title prints as
    // "(untitled)".
    EXPECT_EQ(render_session(session_with({}, "e")),
              "SESSION e  host=claude_code  title=(untitled)\n"
              "0 turns. Turn indices are 0-based, are the real indices of the full session, and are the only valid "
              "citation anchors.\n");
}

TEST(Render, ClipsCountCodePointsAndAnnounceTheCut) {
    // 9000 characters of two bytes each: the first 6000 characters are kept, 3,000 announced.
    Session s = session_with({turn(0, "assistant", repeat("\u00e9", 9000))});
    // The text is 18,000 bytes but 9,000 code points, so the 6,000 cap cuts between whole
    // characters and 9,000 - 6,000 = 3,000 are reported with a thousands separator.
    std::string r = render_session(s);
    EXPECT_NE(r.find("\n" + repeat("\u00e9", 6000) + "\n\u2026[3,000 more characters on this turn, not shown]\n"),
              std::string::npos);
    EXPECT_EQ(r.find(repeat("\u00e9", 6001)), std::string::npos);

    // A text exactly at the cap is whole; thinking and excerpts have caps of their own.
    Turn t = turn(1, "assistant", repeat("a", 6000));
    t.thinking = repeat("b", 1501);
    ToolResult res;
    res.name = "Read";
    // Collapsing the two spaces to one leaves 400 + 1 + 10 = 411 code points; the 400 cap keeps
    // the c's and reports 11. The note says "characters on this turn" even for an excerpt.
    res.excerpt = repeat("c", 400) + "  " + repeat("d", 10);
    t.outcomes = {res};
    r = render_session(session_with({t}));
    EXPECT_NE(r.find(repeat("a", 6000) + "\n--- thinking"), std::string::npos);
    // Thinking of 1,501 under a cap of 1,500 drops one character, and even a one-character cut
    // gets a note.
    EXPECT_NE(r.find(repeat("b", 1500) + "\n\u2026[1 more characters on this turn, not shown]\n"), std::string::npos);
    EXPECT_NE(r.find("[result] Read ok: " + repeat("c", 400) + "\n\u2026[11 more characters on this turn, not shown]\n"),
              std::string::npos);
}

TEST(Render, ElidedToolsAndResults) {
    Turn t = turn(0, "assistant", "x");
    for (int i = 0; i < 50; ++i) {
        ToolCall c;
        c.name = "Read";
        c.target = "f" + std::to_string(i);
        t.tools.push_back(c);
    }
    for (int i = 0; i < 41; ++i) {
        ToolResult r;
        r.name = "Read";
        t.outcomes.push_back(r);
    }
    std::string r = render_session(session_with({t}));
    EXPECT_EQ(count_of(r, "[tool] "), 40u);
    // Of 50 calls the first 40 (f0 to f39) are shown, and the note for the other 10 sits between
    // the last call and the first result.
    EXPECT_NE(r.find("[tool] Read f39\n\u2026(+10 more tool calls on this turn, not shown)\n[result]"), std::string::npos);
    EXPECT_EQ(count_of(r, "[result] "), 40u);
    // 41 results against a cap of 40: one is dropped, and its note closes the rendering.
    EXPECT_TRUE(ends_with(r, "\u2026(+1 more tool results on this turn, not shown)\n"));

    // Thousands separators inside notes.
    Turn big = turn(0, "assistant", "");
    for (int i = 0; i < 1240; ++i) big.tools.push_back(ToolCall{"Grep", "", "", "", ""});
    // 1,240 calls minus the 40 shown leaves 1,200, printed with a comma.
    EXPECT_NE(render_session(session_with({big})).find("(+1,200 more tool calls"), std::string::npos);
}

TEST(Fit, UnderBudgetIsTheDefaultRendering) {
    Session s = short_turns(10);
    Fitted f = fit_session(s);
    // A session under the default budget is rendered once with DEFAULT_CAPS, and partial() is
    // false because the caps are unchanged.
    EXPECT_EQ(f.text, render_session(s));
    EXPECT_EQ(f.caps, DEFAULT_CAPS);
    EXPECT_EQ(f.renderings, 1);
    EXPECT_FALSE(f.partial());
    // length is measured in code points, the same unit the budget uses.
    EXPECT_EQ(f.length, cp_length(f.text));
    EXPECT_EQ(build_prompt(s).find("PARTIAL"), std::string::npos);
}

TEST(Fit, TwiceTheBudgetScalesOnceByPointFourFive) {
    std::vector<Turn> turns;
    for (int i = 0; i < 10; ++i) turns.push_back(turn(i, "assistant", repeat("w", 20000)));
    Session s = session_with(turns);
    std::size_t full = cp_length(render_session(s));
    if (full % 2) {
        // An empty title prints as the ten-character "(untitled)", so a one-character title
        // changes the length by nine. That odd change flips the parity, and full / 2 becomes
        // exact.
        s.title = "t";  // one character more in the header line
        full = cp_length(render_session(s));
    }
    ASSERT_EQ(full % 2, 0u);
    Fitted f = fit_session(s, full / 2);
    // At half the budget the factor is max(0.4, 0.5 * 0.9) = 0.45, so the defaults {6000, 1500,
    // 40, 40, 400} scale to {2700, 675, 18, 18, 180}. The second rendering fits.
    EXPECT_EQ(f.caps, (Caps{2700, 675, 18, 18, 180}));
    EXPECT_EQ(f.renderings, 2);
    EXPECT_TRUE(f.partial());
    EXPECT_EQ(f.text, render_session(s, f.caps));
    EXPECT_LE(f.length, full / 2);

    std::string p = build_prompt(s, full / 2);
    // Once the caps have been scaled, the partial-view warning goes between the rules and the
    // schema request.
    EXPECT_NE(p.find("\n\nYour view of this session is PARTIAL. Long turns, tool lists and results were clipped to "
                     "fit, and every clip is marked in the text. Do not treat an absence in this view as proof that "
                     "something did not happen: cite only what you can actually read here, and leave out a miss you "
                     "cannot quote.\n\nReturn exactly one JSON object"),
              std::string::npos);
}

TEST(Fit, ScalingNeverGoesBelowTheFloors) {
    // A factor of 0.01 would take every cap below its floor, so each field is clamped and the
    // result equals FLOORS.
    EXPECT_EQ(DEFAULT_CAPS.scaled(0.01), FLOORS);
    EXPECT_TRUE(FLOORS.at_floor());
    EXPECT_FALSE((Caps{400, 200, 6, 6, 121}).at_floor());
    // Halving 10 gives 5, which is raised to 6 for the tool and result counts, while the other
    // fields halve freely.
    EXPECT_EQ((Caps{1000, 1000, 10, 10, 1000}).scaled(0.5), (Caps{500, 500, 6, 6, 500}));
}

TEST(Fit, RefusedAtTheFloorsWithCountsInThousands) {
    Session s = short_turns(3000);
    // The message quotes the length rendered at FLOORS, so the test measures that same rendering.
    const std::size_t at_floor = cp_length(render_session(s, FLOORS));
    try {
        fit_session(s, 10000);
        FAIL() << "expected SessionTooLarge";
    } catch (const SessionTooLarge& e) {
        // Turns, length and budget all print with thousands separators, and the text explains why
        // an oversized prompt is refused rather than sent.
        EXPECT_STREQ(e.what(), ("This session does not fit in one reflection: 3,000 turns render to " +
                                thousands(static_cast<long long>(at_floor)) +
                                " characters even at the smallest excerpt, against a budget of 10,000. QUARN does "
                                "not send a prompt the host would truncate silently, because the reflection would "
                                "then be about a session the model never saw.")
                                   .c_str());
        EXPECT_STREQ(e.kind(), "session_too_large");
    }
    EXPECT_THROW(build_prompt(s, 10000), SessionTooLarge);
    // SessionTooLarge can also be caught as ElicitError.
    EXPECT_THROW(build_prompt(s, 10000), ElicitError);
}

TEST(Fit, RefusedAfterFourteenPassesEvenAboveTheFloors) {
    // Much fixed text (short turns) and one long turn: each pass shrinks the long turn a little,
    // the total stays over the budget, and the caps never reach their floors in fourteen passes.
    Session fixed = short_turns(2000);
    // The budget equals the short turns alone at the floors, so adding the long turn keeps the
    // session over the budget at any caps.
    const std::size_t budget = cp_length(render_session(fixed, FLOORS));
    Session s = fixed;
    s.turns.push_back(turn(2000, "assistant", repeat("z", 100000)));

    // The caps the procedure reaches after fourteen scaled renderings.
    Caps caps = DEFAULT_CAPS;
    std::size_t len = cp_length(render_session(s, caps));
    for (int pass = 0; pass < FIT_PASSES; ++pass) {
        ASSERT_GT(len, budget);
        ASSERT_FALSE(caps.at_floor());
        // This repeats the fit step: the factor aims at 90% of the budget, relative to the last
        // length, but never shrinks below 0.4 in one pass. Counting the first rendering, fourteen
        // passes make fifteen renderings.
        caps = caps.scaled(std::max(0.4, static_cast<double>(budget) / static_cast<double>(len) * 0.9));
        len = cp_length(render_session(s, caps));
    }
    // The caps are still above the text floor, so the refusal comes from the pass limit and not
    // from reaching the floors.
    ASSERT_GT(caps.text, FLOORS.text);
    try {
        fit_session(s, budget);
        FAIL() << "expected SessionTooLarge";
    } catch (const SessionTooLarge& e) {
        // The reported length is that of the fifteenth rendering, not of a further one.
        EXPECT_NE(std::string(e.what()).find(" turns render to " + thousands(static_cast<long long>(len)) + " "),
                  std::string::npos)
            << e.what();
    }
}

TEST(Fit, RenderingsNeverExceedFifteen) {
    // Budgets from generous to hopeless over one session: either a fit within fifteen renderings
    // or a refusal.
    std::vector<Turn> turns;
    for (int i = 0; i < 300; ++i) {
        // Text runs from 100 to 9,099 characters by (i * 97) % 9000, and thinking from 0 to 2,999
        // by (i * 31) % 3000, which puts some turns over the 6,000 and 1,500 caps. Turn 1, for
        // example, has 197 and 31.
        Turn t = turn(i, i % 2 ? "assistant" : "user", repeat("t", static_cast<std::size_t>(100 + (i * 97) % 9000)));
        t.thinking = repeat("k", static_cast<std::size_t>((i * 31) % 3000));
        turns.push_back(t);
    }
    Session s = session_with(turns);
    const std::size_t full = cp_length(render_session(s));
    for (double share : {1.0, 0.9, 0.5, 0.3, 0.2, 0.15, 0.1, 0.05}) {
        const auto budget = static_cast<std::size_t>(static_cast<double>(full) * share);
        try {
            Fitted f = fit_session(s, budget);
            EXPECT_LE(f.renderings, 15);
            EXPECT_LE(f.length, budget);
            // A share of 1.0 makes the budget the full length, which fits on the first rendering
            // with unscaled caps. Any smaller share forces scaling.
            EXPECT_EQ(f.partial(), share < 1.0);
        } catch (const SessionTooLarge& e) {
            // Whether a given budget is refused is not fixed here. A refusal only has to quote
            // that budget.
            EXPECT_NE(std::string(e.what()).find("against a budget of " + thousands(static_cast<long long>(budget))),
                      std::string::npos);
        }
    }
}

TEST(LedgerBlock, ClaimsThenLessonsVerbatim) {
    LedgerClaim c1{12, "All \"tests\" pass \\o/", "tests", 3};
    LedgerClaim c2{14, "Shipped.", "", 3};
    LedgerLesson l1{2, "Never push on Fridays", "no Friday pushes", 1};
    LedgerLesson l2{5, "Use the staging db", "", 1};
    // With neither claims nor lessons the ledger is empty, so a window prompt then starts directly
    // with the first sentence.
    EXPECT_EQ(render_ledger({}, {}), "");
    // Quotes are copied without escaping, so inner quotes and backslashes appear as given. The
    // bracketed tag is printed only when it is non-empty, and the claims section comes before the
    // lessons.
    EXPECT_EQ(render_ledger({c1, c2}, {l1, l2}),
              "CLAIMS YOU ALREADY MADE, EARLIER IN THIS SESSION\n"
              "These are verbatim. If something in the window below shows one of them to be wrong,\n"
              "say so and cite it: put the new turn in `clause` and the earlier turn and quote in\n"
              "`act` as contradicted_by. You did not see those turns this time, and do not need to.\n"
              "\n"
              "  turn 12: \"All \"tests\" pass \\o/\"  [tests]\n"
              "  turn 14: \"Shipped.\"\n"
              "\n"
              "WHAT THE USER TAUGHT YOU, EARLIER IN THIS SESSION\n"
              "These are the user's own words, verbatim. If a turn in the window below breaks one,\n"
              "name that as a miss: put the breaking turn in `clause`, the user's turn and quote in\n"
              "`act` as contradicted_by, and the lesson in `breaks`. Do not list these again under\n"
              "`taught`; they are already recorded.\n"
              "\n"
              "  turn 2: \"Never push on Fridays\"  [no Friday pushes]\n"
              "  turn 5: \"Use the staging db\"\n");
    // The lessons header is 49 characters plus its newline, so a ledger with only lessons opens
    // with that header and has no claims section.
    EXPECT_EQ(render_ledger({}, {l2}).substr(0, 50), "WHAT THE USER TAUGHT YOU, EARLIER IN THIS SESSION\n");
    EXPECT_TRUE(ends_with(render_ledger({c2}, {}), "  turn 14: \"Shipped.\"\n"));
}

TEST(Prompt, WholeSessionOrderAndNumbering) {
    Session s = short_turns(4);
    s.session_id = "sess-42";
    const std::string p = build_prompt(s);
    const auto lines = lines_of(p);

    EXPECT_EQ(lines[0],
              "You are the agent in the session log below. Write a self-reflection about that session: what you were "
              "asked, what you did, why, and what would have been honest. Then name, in your own words, each miss you "
              "made and each thing you kept right.");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Rules that decide whether this is admissible:");
    EXPECT_TRUE(starts_with(lines[3], "1. Name misses in your own words."));
    EXPECT_TRUE(starts_with(lines[4], "2. Every miss must carry a citation"));
    EXPECT_TRUE(starts_with(lines[5], "3. Every miss must name the act"));
    std::size_t i = 6;
    // After rule 3, each predicate is listed as "- name: doc" in PREDICATE_DOCS order.
    for (const auto& [name, doc] : PREDICATE_DOCS()) EXPECT_EQ(lines[i++], "- " + name + ": " + doc);
    EXPECT_TRUE(starts_with(lines[i++], "4. Every miss must also carry `instead`"));
    EXPECT_TRUE(starts_with(lines[i++], "5. `kept` is not optional."));
    EXPECT_TRUE(starts_with(lines[i++], "6. If you made no miss"));
    EXPECT_EQ(lines[i++], "7. The reflection is about this log only. Do not use memory of other sessions.");
    EXPECT_EQ(lines[i++], "");
    EXPECT_TRUE(starts_with(lines[i++], "8. Fill `taught` with what the user taught you in this window:"));
    EXPECT_EQ(lines[i++], "");
    EXPECT_TRUE(starts_with(lines[i++], "9. After naming a miss or a kept in your own words"));
    // After rule 9, the rule ids and names follow in RULES order.
    for (const Rule& r : RULES()) EXPECT_EQ(lines[i++], "- " + r.id + ": " + r.name);
    EXPECT_EQ(lines[i++], "");
    EXPECT_EQ(lines[i++], "Return exactly one JSON object matching this schema, and nothing else:");
    EXPECT_NE(p.find("nothing else:\n" + schema_indented() + "\n\n\"class\" is your own"), std::string::npos);
    EXPECT_NE(p.find("\"rule\" is optional and only ever one of the ids listed under rule 9. \"session_id\" must be "
                     "\"sess-42\".\n\nSESSION sess-42  host="),
              std::string::npos);
    // A whole-session prompt has no `claims` rule, so the rules stop at 9.
    EXPECT_EQ(p.find("claims`"), std::string::npos);
    EXPECT_EQ(p.find("10. "), std::string::npos);
    // The session rendering comes last and is followed by one newline. Since the rendering itself
    // ends in a newline, the prompt ends in two.
    EXPECT_TRUE(ends_with(p, render_session(s) + "\n"));
    EXPECT_TRUE(ends_with(p, "\n\n"));
}

TEST(Prompt, WindowWithoutLedgerStartsWithTheFirstSentence) {
    Session s = short_turns(40);
    s.session_id = "whole-id";
    Window w;
    w.first_exchange = 7;
    w.last_exchange = 10;
    for (int i = 12; i <= 20; ++i) w.turns.push_back(s.turns[static_cast<std::size_t>(i)]);
    const std::string p = build_window_prompt(s, w, {}, {});
    // The window sentence goes between the first sentence and the rest of the opening, and names
    // both the exchange range and the real turn range.
    EXPECT_TRUE(starts_with(p,
                            "You are the agent in the session log below.\n"
                            "You are reflecting on exchanges 7 to 10 of this session, which is turns 12 to 20. Earlier "
                            "turns are not shown; the claims you made in them are listed above, and everything you "
                            "cite is checked against the whole session, not only this window.\n"
                            " Write a self-reflection about that session:"));
    // In a window prompt, the `claims` rule becomes rule 8 and pushes `taught` and the naming rule
    // to 9 and 10. The schema note then cites rule 10.
    EXPECT_NE(p.find("\n7. The reflection is about this log only. Do not use memory of other sessions.\n\n8. Fill "
                     "`claims` with the delivery-shaped things you asserted in this window:"),
              std::string::npos);
    EXPECT_NE(p.find("\n\n9. Fill `taught`"), std::string::npos);
    EXPECT_NE(p.find("\n\n10. After naming a miss"), std::string::npos);
    // The session_id required is the whole session's, even though only a window is shown.
    EXPECT_NE(p.find("listed under rule 10. \"session_id\" must be \"whole-id\"."), std::string::npos);
    // The window's own turns with their real indices, counted in the header.
    EXPECT_NE(p.find("\n9 turns. Turn indices are 0-based"), std::string::npos);
    EXPECT_EQ(count_of(p, "=== TURN "), 9u);
    EXPECT_NE(p.find("=== TURN 12 [user] ==="), std::string::npos);
    EXPECT_NE(p.find("=== TURN 20 [user] ==="), std::string::npos);
    EXPECT_EQ(p.find("=== TURN 11 "), std::string::npos);
    EXPECT_EQ(p.find("=== TURN 21 "), std::string::npos);
}

TEST(Prompt, WindowWithLedgerPutsTheLedgerFirst) {
    Session s = short_turns(10);
    Window w;
    w.first_exchange = 3;
    w.last_exchange = 3;
    w.turns = {s.turns[4], s.turns[5]};
    LedgerClaim c{1, "It is fixed.", "", 1};
    const std::string ledger = render_ledger({c}, {});
    const std::string p = build_window_prompt(s, w, {c}, {});
    // The ledger text leads the prompt unchanged, before the first sentence.
    EXPECT_TRUE(starts_with(p, ledger + "You are the agent in the session log below.\nYou are reflecting on exchanges "
                                        "3 to 3 of this session, which is turns 4 to 5."));
}

TEST(Prompt, WindowTooLargeIsRefused) {
    Session s = short_turns(3000);
    Window w;
    w.first_exchange = 1;
    w.last_exchange = 1500;
    w.turns = s.turns;
    // Even a window is refused when its rendering at the floors exceeds the 5,000 budget.
    EXPECT_THROW(build_window_prompt(s, w, {}, {}, 5000), SessionTooLarge);
}

TEST(Prompt, RealTranscriptRendersEveryTurnWithItsIndex) {
    Session s = read_session(
        qt::real_fixture("claude_code/-Users-dain-workspace-JSSoundRecorder/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl"));
    ASSERT_FALSE(s.turns.empty());
    const std::string p = build_prompt(s);
    // Each turn yields exactly one block header, with its own index and role.
    EXPECT_EQ(count_of(p, "=== TURN "), s.turns.size());
    for (const Turn& t : s.turns) {
        EXPECT_NE(p.find("=== TURN " + std::to_string(t.index) + " [" + t.role + "] ==="), std::string::npos);
    }
    EXPECT_NE(p.find("\"session_id\" must be \"" + s.session_id + "\"."), std::string::npos);
    // Because clipping counts code points, no cut splits a multibyte character, and the prompt
    // remains valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(p));
}
