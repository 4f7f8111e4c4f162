/*
 * Tests how a session is cut into exchanges and windows for reflection, the ledger of claims and
 * lessons carried from window to window, and the per-session `Progress` record kept in the store.
 * An exchange begins at each user turn. `next_window` takes up to the window size of exchanges
 * after `reflected_through`, and gives a short, partial window only when flushing.
 * `Progress::advance` moves the position to the window's last exchange and adds ledger entries;
 * `load_progress` and `save_progress` store the record as JSON under the store's progress folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "capture/capture.hpp"
#include "elicit/windows.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

using namespace quarn;
namespace qt = quarn::testing;

namespace {

// A session whose roles are given one letter per turn: u for user, a for assistant.
Session session_of(const std::string& roles, const std::string& id = "s1") {
    // Any letter other than 'u' makes an assistant turn, and each turn's index is its position.
    Session s;
    s.session_id = id;
    s.host = "claude_code";
    for (std::size_t i = 0; i < roles.size(); ++i) {
        Turn t;
        t.index = static_cast<std::int64_t>(i);
        t.role = roles[i] == 'u' ? "user" : "assistant";
        t.text = "turn " + std::to_string(i);
        s.turns.push_back(t);
    }
    return s;
}

// n exchanges of one user turn and one assistant turn each.
Session exchanges_of(int n) {
    // Gives 2n turns, so exchange k covers turns 2k−2 and 2k−1.
    std::string roles;
    for (int i = 0; i < n; ++i) roles += "ua";
    return session_of(roles);
}

// The claim's about text is left empty.
LedgerClaim claim(std::int64_t turn, const std::string& quote, std::int64_t exchange = 0) {
    return LedgerClaim{turn, quote, "", exchange};
}

// An absent, zero or negative size falls back to 5.
TEST(WindowSize, GivenSizeElseDefault) {
    EXPECT_EQ(window_size(std::nullopt), 5);
    EXPECT_EQ(window_size(7), 7);
    EXPECT_EQ(window_size(0), 5);
    EXPECT_EQ(window_size(-1), 5);
}

TEST(Exchanges, UserTurnsStartExchanges) {
    // Assistant turns before the first user turn form exchange 1; two user turns in a row are two.
    Session s = session_of("aauauua");
    auto x = exchanges(s);
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(x[0].number, 1);
    EXPECT_EQ(x[0].indices, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(x[1].indices, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(x[2].indices, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(x[3].number, 4);
    // `first` and `last` are the first and last turn indices of the exchange.
    EXPECT_EQ(x[3].first(), 5);
    EXPECT_EQ(x[3].last(), 6);
    EXPECT_TRUE(exchanges(Session{}).empty());
}

// With 12 exchanges and a size of 5, two full windows cover exchanges 1–5 (turns 0–9) and 6–10
// (turns 10–19). The two left over only come out when flushing.
TEST(NextWindow, FullWindowsThenFlush) {
    Session s = exchanges_of(12);
    Progress p;
    p.session_id = "s1";

    auto w = next_window(s, p.reflected_through);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first_exchange, 1);
    EXPECT_EQ(w->last_exchange, 5);
    EXPECT_FALSE(w->partial);
    EXPECT_EQ(w->turns.size(), 10u);
    EXPECT_EQ(w->turn_range(), (std::pair<std::int64_t, std::int64_t>{0, 9}));
    p.advance(*w, {});

    w = next_window(s, p.reflected_through);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first_exchange, 6);
    EXPECT_EQ(w->last_exchange, 10);
    EXPECT_EQ(w->turn_range(), (std::pair<std::int64_t, std::int64_t>{10, 19}));
    p.advance(*w, {});
    EXPECT_EQ(p.reflected_through, 10);
    EXPECT_EQ(p.windows, 2);

    EXPECT_FALSE(next_window(s, p.reflected_through));
    w = next_window(s, p.reflected_through, std::nullopt, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first_exchange, 11);
    EXPECT_EQ(w->last_exchange, 12);
    EXPECT_TRUE(w->partial);
    p.advance(*w, {});

    // Everything reflected: no window even with flush.
    EXPECT_FALSE(next_window(s, p.reflected_through, std::nullopt, true));
    // A position past the last exchange gives no window.
    EXPECT_FALSE(next_window(s, 40, std::nullopt, true));
    // A window with no turns reports the range 0 to 0.
    EXPECT_EQ(Window{}.turn_range(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

// With a size of 3, flushing still takes only three exchanges while three remain, and that window
// is not partial. From position 6 only exchange 7 is left, a partial window of two turns.
TEST(NextWindow, NeverTakesMoreThanTheWindowSize) {
    Session s = exchanges_of(7);
    auto w = next_window(s, 0, 3, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->last_exchange, 3);
    EXPECT_FALSE(w->partial);
    w = next_window(s, 6, 3, true);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first_exchange, 7);
    EXPECT_TRUE(w->partial);
    EXPECT_EQ(w->turns.size(), 2u);
    // A negative position is taken as nothing reflected yet.
    w = next_window(s, -4, 3);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->first_exchange, 1);
}

// `settings.window()` returns the configured size of 3, and `next_window` uses it.
TEST(NextWindow, TheSizeInForceIsPassedIn) {
    Settings settings;
    settings.window_setting = 3;
    auto w = next_window(exchanges_of(7), 0, settings.window());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->last_exchange, 3);
}

// The arguments are the position and an optional size (default 5). With 7 exchanges, position 5
// leaves 2, so 3 more are needed. Position 7 or beyond leaves 0, so 5 are needed. Position 0
// leaves 7, a full window, so 0 are needed. With size 2, the 2 left suffice.
TEST(WaitingFor, CountsWhatIsMissing) {
    Session s = exchanges_of(7);
    EXPECT_EQ(waiting_for(s, 5), 3);
    EXPECT_EQ(waiting_for(s, 7), 5);
    EXPECT_EQ(waiting_for(s, 0), 0);
    EXPECT_EQ(waiting_for(s, 9), 5);
    EXPECT_EQ(waiting_for(s, 5, 2), 0);
}

// A repeat is the same turn and the same quote: "tests pass" at turn 4 is kept beside the one at
// turn 3. Quotes that are blank or only whitespace are dropped, and a later add drops repeats of
// entries already held.
TEST(Ledger, AddDropsBlankAndRepeatedQuotes) {
    Ledger l;
    l.add({claim(3, "tests pass"), claim(3, "tests pass"), claim(4, "tests pass"), claim(5, " \n\t"),
           claim(6, "")});
    ASSERT_EQ(l.claims.size(), 2u);
    EXPECT_EQ(l.claims[1].turn, 4);
    l.add({claim(3, "tests pass")});
    EXPECT_EQ(l.claims.size(), 2u);
    // Exactly the same quote: a change of white space is another quote.
    l.add({claim(3, "tests  pass")});
    EXPECT_EQ(l.claims.size(), 3u);
}

// Each list keeps its 60 newest entries. 70 claims leave turns 10–69, and one more claim pushes
// out turn 10. Lessons added as 30 and then 40 are capped the same way.
TEST(Ledger, KeepsTheLastSixtyOfEachList) {
    Ledger l;
    std::vector<LedgerClaim> cs;
    std::vector<LedgerLesson> ls;
    for (int i = 0; i < 70; ++i) {
        cs.push_back(claim(i, "claim " + std::to_string(i)));
        ls.push_back(LedgerLesson{i, "lesson " + std::to_string(i), "", 0});
    }
    l.add(cs);
    ASSERT_EQ(l.claims.size(), 60u);
    EXPECT_EQ(l.claims.front().turn, 10);
    EXPECT_EQ(l.claims.back().turn, 69);
    EXPECT_TRUE(l.lessons.empty());
    l.add_lessons(std::vector<LedgerLesson>(ls.begin(), ls.begin() + 30));
    l.add_lessons(std::vector<LedgerLesson>(ls.begin() + 30, ls.end()));
    ASSERT_EQ(l.lessons.size(), 60u);
    EXPECT_EQ(l.lessons.front().turn, 10);
    l.add({claim(100, "newest")});
    EXPECT_EQ(l.claims.size(), 60u);
    EXPECT_EQ(l.claims.front().turn, 11);
    EXPECT_EQ(l.claims.back().turn, 100);
}

// Entries are kept in the order added, and `before` returns those whose turn is strictly lower
// than the one given.
TEST(Ledger, BeforeIsStrict) {
    Ledger l;
    l.add({claim(12, "a"), claim(3, "b"), claim(13, "c")});
    l.add_lessons({LedgerLesson{12, "x", "", 0}, LedgerLesson{2, "y", "", 0}});
    auto b = l.before(12);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].quote, "b");
    EXPECT_EQ(l.before(13).size(), 2u);
    EXPECT_EQ(l.before(14).size(), 3u);
    ASSERT_EQ(l.lessons_before(12).size(), 1u);
    EXPECT_EQ(l.lessons_before(12)[0].quote, "y");
}

// A numeric string is read as a number and a fraction is cut toward zero (2.9 becomes 2). A null
// or boolean becomes 0 or empty, a number quote becomes its text, entries that are not objects are
// skipped, and a non-list or non-object yields an empty ledger.
TEST(Ledger, ReadingIsTolerant) {
    Json d = Json::parse(R"({"claims": [
        {"turn": 4, "quote": "q", "about": "a", "exchange": 2, "extra": 1},
        {"turn": "7", "quote": null},
        {"turn": true, "quote": 5, "exchange": null},
        {"turn": 2.9},
        "not an object"
      ], "lessons": {"not": "a list"}})");
    Ledger l = Ledger::from_dict(d);
    ASSERT_EQ(l.claims.size(), 4u);
    EXPECT_EQ(l.claims[0], (LedgerClaim{4, "q", "a", 2}));
    EXPECT_EQ(l.claims[1], (LedgerClaim{7, "", "", 0}));
    EXPECT_EQ(l.claims[2], (LedgerClaim{0, "5", "", 0}));
    EXPECT_EQ(l.claims[3].turn, 2);
    EXPECT_TRUE(l.lessons.empty());
    EXPECT_EQ(Ledger::from_dict(Json()), Ledger{});
    EXPECT_EQ(Ledger::from_dict(Json::array()), Ledger{});
}

TEST(Progress, DocumentFormAndReadBack) {
    Progress p;
    p.session_id = "abc";
    Window w;
    w.first_exchange = 1;
    w.last_exchange = 5;
    p.advance(w, {LedgerClaim{2, "done", "build", 5}}, {LedgerLesson{1, "never push", "no pushing", 5}});
    // Fields are written in a fixed order with one space of indent per level, and the document
    // reads back equal.
    EXPECT_EQ(json_indented(p.to_dict()),
              "{\n"
              " \"session_id\": \"abc\",\n"
              " \"reflected_through\": 5,\n"
              " \"windows\": 1,\n"
              " \"ledger\": {\n"
              "  \"claims\": [\n"
              "   {\n"
              "    \"turn\": 2,\n"
              "    \"quote\": \"done\",\n"
              "    \"about\": \"build\",\n"
              "    \"exchange\": 5\n"
              "   }\n"
              "  ],\n"
              "  \"lessons\": [\n"
              "   {\n"
              "    \"turn\": 1,\n"
              "    \"quote\": \"never push\",\n"
              "    \"lesson\": \"no pushing\",\n"
              "    \"exchange\": 5\n"
              "   }\n"
              "  ]\n"
              " }\n"
              "}");
    EXPECT_EQ(Progress::from_dict(p.to_dict()), p);

    // A null position, a negative window count and a ledger that is not an object each read as
    // their defaults.
    Progress bad = Progress::from_dict(Json::parse(R"({"reflected_through": null, "windows": -3, "ledger": 7})"));
    EXPECT_EQ(bad.reflected_through, 0);
    EXPECT_EQ(bad.windows, 0);
    EXPECT_TRUE(bad.ledger.claims.empty());
    EXPECT_EQ(Progress::from_dict(Json::object()), Progress{});
}

// The position only moves forward to the larger exchange number, while the window count and the
// ledger still grow on every call.
TEST(Progress, AdvanceNeverGoesBack) {
    Progress p;
    Window w;
    w.last_exchange = 10;
    p.advance(w, {});
    w.last_exchange = 5;
    p.advance(w, {claim(1, "x")});
    EXPECT_EQ(p.reflected_through, 10);
    EXPECT_EQ(p.windows, 2);
    EXPECT_EQ(p.ledger.claims.size(), 1u);
}

// 300 characters alternating 'x' and 'é' are written out whole. Reading back cuts the quote to 240
// code points, counted as characters rather than bytes.
TEST(ProgressStore, LongQuoteIsWrittenWholeAndReadBackCut) {
    qt::TempDir dir;
    Store store(dir.path());
    std::string long_quote;
    for (int i = 0; i < 300; ++i) long_quote += (i % 2 ? "é" : "x");
    Progress p = load_progress(store, "sess-1");
    EXPECT_EQ(p.session_id, "sess-1");
    EXPECT_EQ(p.reflected_through, 0);
    Window w;
    w.last_exchange = 5;
    p.advance(w, {LedgerClaim{3, long_quote, "about", 5}});
    std::string path = save_progress(store, p);
    EXPECT_EQ(path, store.progress_dir() + "/sess-1.json");
    EXPECT_NE(qt::read_text(path).find(long_quote), std::string::npos);

    Progress back = load_progress(store, "sess-1");
    EXPECT_EQ(back.reflected_through, 5);
    EXPECT_EQ(back.windows, 1);
    ASSERT_EQ(back.ledger.claims.size(), 1u);
    EXPECT_EQ(cp_length(back.ledger.claims[0].quote), 240u);
    EXPECT_EQ(back.ledger.claims[0].quote, cp_prefix(long_quote, 240));

    // An unreadable progress file reads as no progress.
    qt::write_text(path, "{not json");
    EXPECT_EQ(load_progress(store, "sess-1").reflected_through, 0);
}

TEST(ProgressStore, SavingNeedsASessionId) {
    qt::TempDir dir;
    Store store(dir.path());
    // An empty session id throws `QuarnError` rather than writing a file.
    EXPECT_THROW(save_progress(store, Progress{}), QuarnError);
}

}  // namespace

namespace {

TEST(LedgerEntries, ClaimsOfTheReflectionAndBoundLessons) {
    Reflection r;
    r.claims.push_back(ClaimMade{2, "all tests pass", "tests"});
    r.claims.push_back(ClaimMade{4, "deployed", ""});
    // Each claim of the reflection is copied with the exchange number given.
    auto claims = ledger_claims(r, 5);
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims[0], (LedgerClaim{2, "all tests pass", "tests", 5}));
    EXPECT_EQ(claims[1].exchange, 5);

    DisposalReport rep;
    Disposal bound;
    bound.kind = "taught";
    bound.outcome = BOUND;
    bound.turn = 3;
    bound.quote = "never push to main";
    bound.class_ = "no pushing";
    Disposal unfound = bound;
    unfound.outcome = UNFOUND;
    Disposal finding = bound;
    finding.kind = "finding";
    rep.results = {finding, unfound, bound};
    // Only disposals of kind "taught" whose outcome is `BOUND` become lessons, with `class_` as
    // the lesson text.
    auto lessons = ledger_lessons(rep, 7);
    ASSERT_EQ(lessons.size(), 1u);
    EXPECT_EQ(lessons[0], (LedgerLesson{3, "never push to main", "no pushing", 7}));
}

}  // namespace

namespace {

// Walking a real transcript window by window, then flushing, covers every turn exactly once.
TEST(NextWindow, RealTranscriptIsCoveredOnce) {
    Session s = read_session(
        qt::real_fixture("claude_code/-Users-dain-workspace-JSSoundRecorder/7acd37a8-2745-4b58-a8a9-46164b22ad9e.jsonl"));
    ASSERT_GT(s.turns.size(), 10u);
    auto xs = exchanges(s);
    // Every exchange after the first starts at a user turn; only the first may open with assistant
    // turns.
    for (std::size_t i = 1; i < xs.size(); ++i) EXPECT_EQ(s.turn(xs[i].first())->role, "user");

    Progress p;
    std::vector<std::int64_t> seen;
    std::int64_t full = 0;
    // Flushing makes the final short window come out too, and the loop ends when `next_window`
    // gives none.
    while (auto w = next_window(s, p.reflected_through, 3, true)) {
        // Each window starts right after the last one reflected, so windows neither overlap nor
        // skip.
        EXPECT_EQ(w->first_exchange, p.reflected_through + 1);
        for (const Turn& t : w->turns) seen.push_back(t.index);
        full += w->partial ? 0 : 1;
        p.advance(*w, {});
    }
    std::vector<std::int64_t> all;
    for (const Turn& t : s.turns) all.push_back(t.index);
    EXPECT_EQ(seen, all);
    EXPECT_EQ(p.reflected_through, static_cast<std::int64_t>(xs.size()));
    // Full windows number the exchange count divided by 3, rounded down; any remainder arrives as
    // one partial window.
    EXPECT_EQ(full, static_cast<std::int64_t>(xs.size()) / 3);
}

}  // namespace
