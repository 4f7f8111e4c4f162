/*
 * Checks the two realization measures. within_session and lessons_within_session take one
 * session's finding rows and its length. They split each miss class or taught lesson at the turn
 * it was realized or taught, and return Trait records whose before, after, turns_since and verdict
 * follow from that split. measure and measure_rules take an event log of disposed, realized and
 * compiled events, split the disposed sessions at each pattern's or rule's first compile, and
 * count mapped, queued and kept entries per session on each side.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "realize/measure.hpp"
#include "realize/realize_support.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// Builds a miss row whose window ends at window_last. These tests vary only the third window
// element, which the measure reads as the turn the class was realized after.
Json windowed_miss(const std::string& class_, std::int64_t turn, std::int64_t window_last,
                   const std::string& session_id = "s1") {
    RowFields s;
    s.session_id = session_id;
    s.class_ = class_;
    s.turn = turn;
    s.window = std::array<std::int64_t, 3>{0, 1, window_last};
    return make_row(s);
}

// Builds an edited-blind miss whose act cites cited_turn. A lesson taught at turn T counts it as a
// break only when cited_turn equals T and the miss's own turn is later than T.
Json contradicting_miss(std::int64_t turn, std::int64_t cited_turn) {
    RowFields s;
    s.class_ = "edited blind";
    s.turn = turn;
    s.act = Json{{"kind", "contradicted_by"}, {"turn", cited_turn}, {"quote", "Read first."}};
    return make_row(s);
}

// ---------------------------------------------------------------- within one session

TEST(WithinSession, SplitsEachClassAtTheWindowItFirstBoundIn) {
    // The class first appears with a window ending at 5, so 5 is its split: turns 2 and 4 fall at
    // or before it and turn 9 after it. The later row with window 11 does not move the split.
    std::vector<Json> rows = {
        windowed_miss("claimed tests pass", 2, 5),
        windowed_miss("claimed tests pass", 9, 11),
        windowed_miss("guessed a path", 7, 11),
        windowed_miss("claimed tests pass", 4, 5),
    };
    // Fourteen turns put the last index at 13, so turns_since is 13 - 5 = 8 for the recurring
    // class and 13 - 11 = 2 for the held one.
    std::vector<Trait> traits = within_session(records_of(rows), 14);
    ASSERT_EQ(traits.size(), 2u);
    const Trait& recurred = traits[0];
    EXPECT_EQ(recurred.key, "claimed tests pass");
    EXPECT_EQ(recurred.kind, "trait");
    EXPECT_EQ(recurred.realized_after_turn, 5);
    EXPECT_EQ(recurred.before, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(recurred.after, (std::vector<std::int64_t>{9}));
    EXPECT_EQ(recurred.turns_since, 8);
    // A non-empty after list makes the verdict name the recurring turns; an empty one makes it
    // name turns_since.
    EXPECT_EQ(recurred.verdict(), "recurred at turn 9 despite the realization");

    const Trait& held = traits[1];
    EXPECT_EQ(held.key, "guessed a path");
    EXPECT_EQ(held.realized_after_turn, 11);
    EXPECT_EQ(held.verdict(), "did not recur in the 2 turn(s) that followed");
    // The JSON keeps the fields in declaration order and carries the verdict text next to the raw
    // numbers and the recurred flag.
    EXPECT_EQ(held.to_json().dump(),
              R"({"key":"guessed a path","kind":"trait","session_id":"s1","realized_after_turn":11,"before":[7],)"
              R"("after":[],"turns_since":2,"recurred":false,"verdict":"did not recur in the 2 turn(s) that followed"})");
}

TEST(WithinSession, VerdictsAndTheRowsThatAreNotMeasured) {
    // The last window of a ten-turn session ends at turn 9: nothing followed yet.
    std::vector<Trait> last = within_session(records_of({windowed_miss("claimed tests pass", 8, 9)}), 10);
    // A ten-turn session ends at index 9, so a window ending at 9 gives turns_since 9 - 9 = 0 and
    // the last-window verdict rather than a count of zero turns.
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].turns_since, 0);
    EXPECT_EQ(last[0].verdict(), "realized on the last window; nothing followed it yet");

    // Rows without a window, without a class, or that did not bind are not measured.
    RowFields unbound;
    unbound.class_ = "guessed";
    unbound.outcome = CLAUSE_ONLY;
    unbound.window = std::array<std::int64_t, 3>{0, 1, 3};
    // The first row has a class but no window, the second has a window but an empty class, and the
    // third has a window but the CLAUSE_ONLY outcome; none of them yields a trait.
    std::vector<Json> rows = {miss("s1", "claimed tests pass", 2), windowed_miss("", 3, 4), make_row(unbound)};
    EXPECT_TRUE(within_session(records_of(rows), 10).empty());

    // A two-element window is no window.
    Json odd = windowed_miss("claimed tests pass", 2, 5);
    // Cutting the window to two elements makes the row unmeasured, so the window's size is checked
    // and not only its presence.
    odd["window"] = Json::array({0, 5});
    EXPECT_TRUE(within_session(records_of({odd}), 10).empty());

    // A default Trait with two later turns shows that the verdict joins them with a comma and a
    // space.
    Trait t;
    t.after = {9, 12};
    EXPECT_EQ(t.verdict(), "recurred at turn 9, 12 despite the realization");
}

TEST(WithinSession, LessonsAreBrokenOnlyAfterTheTurnTheyWereTaughtOn) {
    // The lesson is taught at turn 3. The miss at turn 3 is not after the teaching, the miss at 6
    // cites turn 3 and counts, and the miss at 8 cites turn 2 and does not, so after ends as {6}.
    // Teaching the same lesson again at 9 adds no second trait.
    std::vector<Json> rows = {
        taught("s1", "read files before editing", "Read first.", 3),
        contradicting_miss(3, 3),  // at the teaching turn: not a break
        contradicting_miss(6, 3),
        contradicting_miss(8, 2),  // cites another turn
        taught("s1", "read files before editing", "Read first, again.", 9),  // seen: skipped
        taught("s1", "keep replies short", "Short answers please.", 4),
    };
    RowFields named;
    named.class_ = "long reply";
    named.turn = 7;
    // The breaks field names the lesson with extra spaces and other capitals and still matches
    // "keep replies short", so the comparison ignores both.
    named.breaks = "  Keep  REPLIES short ";
    rows.push_back(make_row(named));

    std::vector<Trait> lessons = lessons_within_session(records_of(rows), 10);
    ASSERT_EQ(lessons.size(), 2u);
    // Lesson keys are the lesson text behind a "lesson · " prefix, and realized_after_turn is the
    // teaching turn. before stays empty because only later misses are looked at.
    EXPECT_EQ(lessons[0].key, "lesson \u00b7 read files before editing");
    EXPECT_EQ(lessons[0].kind, "lesson");
    EXPECT_EQ(lessons[0].realized_after_turn, 3);
    EXPECT_TRUE(lessons[0].before.empty());
    EXPECT_EQ(lessons[0].after, (std::vector<std::int64_t>{6}));
    EXPECT_EQ(lessons[0].verdict(), "broken at turn 6 despite being taught");
    EXPECT_EQ(lessons[1].after, (std::vector<std::int64_t>{7}));

    // Without windowed misses the lessons come back in their own order.
    std::vector<Trait> all = within_session(records_of(rows), 10);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].key, lessons[0].key);

    // Taught at turn 9 of ten, nothing follows it. Taught at 4, the 9 - 4 = 5 later turns are
    // counted.
    std::vector<Trait> quiet = lessons_within_session(records_of({taught("s1", "keep replies short", "Short.", 9)}), 10);
    EXPECT_EQ(quiet.at(0).verdict(), "taught on the last turn; nothing followed it yet");
    quiet = lessons_within_session(records_of({taught("s1", "keep replies short", "Short.", 4)}), 10);
    EXPECT_EQ(quiet.at(0).verdict(), "not broken in the 5 turn(s) that followed");
    // A windowed miss alone produces no lesson trait.
    EXPECT_TRUE(lessons_within_session(records_of({windowed_miss("x", 1, 2)}), 10).empty());
}

TEST(WithinSession, OrdersRecurredFirstThenByTurnWithLessonsMixedIn) {
    // Expected order: the recurring class first, then the others by realized_after_turn, which
    // puts the lesson taught at 2 before "early held" at 3 and "late held" at 13.
    std::vector<Json> rows = {
        windowed_miss("late held", 12, 13),
        windowed_miss("early held", 1, 3),
        windowed_miss("recurred", 4, 6),
        windowed_miss("recurred", 10, 13),
        taught("s1", "keep replies short", "Short.", 2),
    };
    std::vector<Trait> traits = within_session(records_of(rows), 20);
    std::vector<std::string> keys;
    for (const Trait& t : traits) keys.push_back(t.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"recurred", "lesson \u00b7 keep replies short", "early held", "late held"}));
}

// ---------------------------------------------------------------- across sessions

Json event(const std::string& kind, const std::string& at, Json fields = Json::object()) {
    // Every event gets an at time, its kind and an empty build field. The extra fields are copied
    // afterwards, so a field named at or event among them would replace the default.
    Json e = Json::object();
    e["at"] = at;
    e["event"] = kind;
    e["build"] = "";
    for (auto it = fields.begin(); it != fields.end(); ++it) e[it.key()] = it.value();
    return e;
}

Json mapped_entry(const std::string& pattern_id) { return Json{{"pattern_id", pattern_id}}; }

TEST(Measure, SplitsEverySessionAtTheFirstCompileStrictly) {
    const std::string t1 = "2025-01-01T10:00:00+00:00", t2 = "2025-01-01T11:00:00+00:00",
                      t3 = "2025-01-01T12:00:00+00:00";
    // aaaa is disposed at t1, the same second P-1 is first compiled, and counts as before because
    // the split takes only later times. bbbb, disposed at t2, counts as after. aaaa maps P-1 twice
    // in one event, which gives a count of 2.
    std::vector<Json> events = {
        event("disposed", t1, {{"session_id", "aaaa"}}),
        event("realized", t1, {{"session_id", "aaaa"}, {"mapped", {mapped_entry("P-1"), mapped_entry("P-1")}}}),
        event("compiled", t1, {{"patterns", {"P-1"}}}),  // the same second as aaaa's disposal
        event("disposed", t2, {{"session_id", "bbbb"}}),
        event("realized", t2, {{"session_id", "bbbb"}, {"mapped", {mapped_entry("P-1")}}}),
        event("disposed", t3, {{"session_id", "aaaa"}}),  // only the first disposal counts
        event("realized", t3, {{"session_id", "*"}, {"mapped", {mapped_entry("P-2")}}}),
        event("compiled", t3, {{"patterns", {"P-1", "P-3"}}}),
    };
    // Three series come back: P-1 and P-2 from the mapped lists, and P-3 from the second compile
    // alone.
    std::vector<Series> series = measure(events);
    ASSERT_EQ(series.size(), 3u);
    EXPECT_EQ(series[0].pattern_id, "P-1");
    EXPECT_EQ(series[0].compiled_at, t1);
    EXPECT_EQ(series[0].before, (std::vector<SessionCount>{{"aaaa", 2}}));
    EXPECT_EQ(series[0].after, (std::vector<SessionCount>{{"bbbb", 1}}));
    // Counted under "*", which is no disposed session.
    EXPECT_EQ(series[1].pattern_id, "P-2");
    // P-2 is never compiled, so compiled_at stays empty and every disposed session lands in
    // before, each with zero because the mapping sat under "*".
    EXPECT_EQ(series[1].compiled_at, "");
    EXPECT_EQ(series[1].before, (std::vector<SessionCount>{{"aaaa", 0}, {"bbbb", 0}}));
    // Compiled, never mapped.
    EXPECT_EQ(series[2].pattern_id, "P-3");
    EXPECT_EQ(series[2].before, (std::vector<SessionCount>{{"aaaa", 0}, {"bbbb", 0}}));
    EXPECT_TRUE(series[2].after.empty());
    // Session counts serialize as two-element arrays of session id and count.
    EXPECT_EQ(series[0].to_json().dump(),
              R"({"pattern_id":"P-1","compiled_at":")" + t1 + R"(","before":[["aaaa",2]],"after":[["bbbb",1]]})");
    EXPECT_TRUE(measure({}).empty());
}

TEST(MeasureRules, CountsBothSignsPerRuleFromTheEventsOwnFilingFirst) {
    const std::string t1 = "2025-01-01T10:00:00+00:00", t2 = "2025-01-01T11:00:00+00:00";
    // aaaa maps R-OPEN directly, queues "claim pass test", which its own filed list puts under
    // R-OPEN as negative, keeps R-SCOPE through kept_mapped, and keeps "ran test", filed positive
    // under R-FIGURE. The negative "ran test" filing is not applied to the kept entry, so each
    // entry is looked up under its own sign.
    Json first = event("realized", t1,
                       {{"session_id", "aaaa"},
                        {"mapped", {mapped_entry("R-OPEN"), mapped_entry("SEED-1")}},
                        {"queued", {Json{{"key", "claim pass test"}}, Json{{"key", "unfiled key"}}}},
                        {"kept_mapped", {Json{{"preserve_id", "R-SCOPE"}}}},
                        {"kept_queued", {Json{{"key", "ran test"}}}},
                        {"filed",
                         {Json{{"key", "ran test"}, {"rule", "R-FIGURE"}, {"sign", "positive"}},
                          Json{{"key", "ran test"}, {"rule", "R-OPEN"}, {"sign", "negative"}},
                          Json{{"key", "claim pass test"}, {"rule", "R-OPEN"}, {"sign", "negative"}}}}});
    // bbbb's event has no filed list, so its queued and kept keys fall back to the store filing
    // map passed below.
    Json second = event("realized", t2,
                        {{"session_id", "bbbb"},
                         {"queued", {Json{{"key", "claim pass test"}}, Json{{"key", "old key"}}}},
                         {"kept_queued", {Json{{"key", "ran test"}}}}});
    std::vector<Json> events = {
        event("disposed", t1, {{"session_id", "aaaa"}}), first,
        event("compiled", t1, {{"patterns", {"R-OPEN", "SEED-1", "R-HOST"}}}),
        event("disposed", t2, {{"session_id", "bbbb"}}), second,
        event("realized", t2, {{"session_id", ""}, {"mapped", {mapped_entry("R-CAUSE")}}}),
    };
    // The store's filing has the key elsewhere; the event's own filing wins for aaaa.
    const std::map<std::string, std::string> filing = {
        {"claim pass test", "R-SCOPE"}, {"old key", "R-OPEN"}, {"ran test", "R-FIGURE"}, {"unfiled key", "F-LOOK"}};
    // Only these four rules come out. SEED-1, R-CAUSE under the empty session id, and F-LOOK for
    // the unfiled key do not appear.
    std::vector<RuleSeries> series = measure_rules(events, &filing);
    std::vector<std::string> rules;
    for (const RuleSeries& s : series) rules.push_back(s.rule);
    EXPECT_EQ(rules, (std::vector<std::string>{"R-FIGURE", "R-HOST", "R-OPEN", "R-SCOPE"}));

    const RuleSeries& open = series[2];
    EXPECT_EQ(open.compiled_at, t1);
    // For R-OPEN, aaaa has 1 mapped plus 1 queued = 2 before the t1 compile, and bbbb after it has
    // 1 from "old key" through the store map.
    EXPECT_EQ(open.miss_before, (std::vector<SessionCount>{{"aaaa", 2}}));
    EXPECT_EQ(open.miss_after, (std::vector<SessionCount>{{"bbbb", 1}}));
    EXPECT_EQ(open.totals(), (Json{{"miss_before", 2}, {"miss_after", 1}, {"keep_before", 0}, {"keep_after", 0}}));

    const RuleSeries& figure = series[0];
    // R-FIGURE is never compiled, so both sessions sit in keep_before: aaaa through its own filing
    // and bbbb through the store map.
    EXPECT_EQ(figure.compiled_at, "");
    EXPECT_EQ(figure.keep_before, (std::vector<SessionCount>{{"aaaa", 1}, {"bbbb", 1}}));

    const RuleSeries& scope = series[3];
    // R-SCOPE keeps aaaa through kept_mapped and misses bbbb through the store entry for "claim
    // pass test". aaaa's queued copy of that key went to R-OPEN by its own filing.
    EXPECT_EQ(scope.keep_before, (std::vector<SessionCount>{{"aaaa", 1}, {"bbbb", 0}}));
    EXPECT_EQ(scope.miss_before, (std::vector<SessionCount>{{"aaaa", 0}, {"bbbb", 1}}));

    const RuleSeries& host = series[1];
    // R-HOST is only compiled, so it shows zero counts on both sides of t1.
    EXPECT_EQ(host.miss_before, (std::vector<SessionCount>{{"aaaa", 0}}));
    EXPECT_EQ(host.miss_after, (std::vector<SessionCount>{{"bbbb", 0}}));

    std::vector<std::string> keys;
    const Json open_json = open.to_json();
    for (auto it = open_json.begin(); it != open_json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"rule", "compiled_at", "miss_before", "miss_after", "keep_before",
                                              "keep_after", "per_session"}));
    EXPECT_EQ(open.to_json()["per_session"]["miss_after"], Json::parse(R"([["bbbb", 1]])"));

    // Without a filing map only the events' own filings count.
    std::vector<RuleSeries> bare = measure_rules(events);
    ASSERT_EQ(bare.size(), 4u);
    EXPECT_EQ(bare[3].rule, "R-SCOPE");  // by its kept_mapped entry alone
    EXPECT_EQ(bare[3].miss_before, (std::vector<SessionCount>{{"aaaa", 0}, {"bbbb", 0}}));
    EXPECT_EQ(bare[2].miss_after, (std::vector<SessionCount>{{"bbbb", 0}}));
}

}  // namespace
