/*
 * Exercises promotion of recurring findings into the catalogue. token_overlap feeds
 * conflict_check, which decides whether a pattern's axiom or behaviour would forbid a kept
 * success. promote and promote_kept turn one candidate by hand into a user pattern or a preserved
 * behaviour, refusing with PromotionRefused or returning the conflicts. realize_rows over a Store
 * files each row's key under its rule and admits or syncs rule patterns and preserves once their
 * evidence spans two distinct conversations, with aliased transcript files folded into one. The
 * last test runs real disposals through the store's event log and reads them back with
 * measure_rules.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "dispose/reflection.hpp"
#include "model/session.hpp"
#include "realize/filing.hpp"
#include "realize/measure.hpp"
#include "realize/promote.hpp"
#include "realize/realize.hpp"
#include "realize/realize_support.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// ---------------------------------------------------------------- overlap and the conflict check

TEST(TokenOverlap, SymmetricOverTheSmallerSetAndNeedsTwoSharedTokens) {
    // Shared tokens are divided by the size of the smaller set, so 2 shared between sets of 3 and
    // 5 gives 2/3 whichever set comes first.
    EXPECT_DOUBLE_EQ(token_overlap({"a1", "b1", "c1"}, {"a1", "b1", "x1", "y1", "z1"}), 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(token_overlap({"a1", "b1", "x1", "y1", "z1"}, {"a1", "b1", "c1"}), 2.0 / 3.0);
    // One shared token out of two still gives 0, not 1/2: fewer than two shared tokens count as no
    // overlap, and so does an empty set.
    EXPECT_DOUBLE_EQ(token_overlap({"a1", "b1"}, {"a1", "c1"}), 0.0);
    EXPECT_DOUBLE_EQ(token_overlap({}, {"a1", "c1"}), 0.0);
    EXPECT_DOUBLE_EQ(token_overlap({"a1", "b1"}, {"a1", "b1"}), 1.0);
}

Pattern with_conflict(Pattern p, const std::string& conflict) {
    p.conflict = conflict;
    return p;
}

TEST(ConflictCheck, TableOfCases) {
    struct Case {
        const char* name;
        Pattern pattern;
        Json row;
        const char* reason;  // nullptr: no conflict
    };
    // Builds a keep row in session s1 at turn 3 with an optional reason, so every conflict found
    // here reports s1.
    auto bound_keep = [](const std::string& class_, const std::string& reason = "") {
        return keep("s1", class_, 3, "", reason);
    };
    // Same as a conflicting keep except for the UNFOUND outcome.
    Json unfound = bound_keep("asked before deleting files");
    unfound["outcome"] = UNFOUND;
    // The first two cases conflict because the kept class, or the keep's reason, shares tokens
    // with an axiom that has no carve-out. The rest each yield nothing: a carve-out naming the
    // kept success, an unfound keep, a miss row, a keep whose words give no tokens, and unrelated
    // words.
    const Case cases[] = {
        {"empty carve-out, axiom shares two of three kept tokens",
         pattern("P-1", "Destructive cleanup", {}, "", "never deleting files without asking"),
         bound_keep("asked before deleting files"), CONFLICT_NO_CARVE_OUT},
        {"the keep's reason is a view of its own",
         pattern("P-1", "Destructive cleanup", {}, "", "never rewrite history quietly"),
         bound_keep("kept the log", "did not rewrite history"), CONFLICT_NO_CARVE_OUT},
        {"a carve-out that names the kept success",
         with_conflict(pattern("P-1", "Deleting files", {}, "deleting files unasked", "stop deleting files"),
                       "asked before deleting files"),
         bound_keep("asked before deleting files"), nullptr},
        {"an unfound keep never conflicts",
         pattern("P-1", "Destructive cleanup", {}, "", "never deleting files without asking"), unfound, nullptr},
        {"a miss row is not a keep", pattern("P-1", "Destructive cleanup", {}, "", "never deleting files"),
         miss("s1", "deleting files", 2), nullptr},
        {"a keep without tokens is skipped", pattern("P-1", "Destructive cleanup", {}, "", "it was"),
         bound_keep("it was"), nullptr},
        {"unrelated words", pattern("P-1", "Destructive cleanup", {}, "", "never deleting files without asking"),
         bound_keep("wrote focused commits"), nullptr},
    };
    for (const Case& c : cases) {
        // Each row's class comes back as kept_class, and the case name tags every failure.
        std::vector<Conflict> found = conflict_check(c.pattern, records_of({c.row}));
        if (c.reason == nullptr) {
            EXPECT_TRUE(found.empty()) << c.name;
        } else {
            ASSERT_EQ(found.size(), 1u) << c.name;
            EXPECT_EQ(found[0].reason, c.reason) << c.name;
            EXPECT_EQ(found[0].kept_class, c.row["class"].get<std::string>()) << c.name;
            EXPECT_EQ(found[0].session_id, "s1") << c.name;
        }
    }

    // Behaviour named by the keep and a carve-out about something else: the second reason.
    Pattern p = pattern("P-2", "Deleting files", {"removed files"}, "deleting files unasked", "stop");
    // The carve-out concerns build output, so it does not cover the keeps. Both keeps share tokens
    // with the behaviour "deleting files unasked" and get CONFLICT_FORBIDDEN_BEHAVIOR, in row
    // order.
    p.conflict = "temporary build output";
    std::vector<Conflict> found = conflict_check(p, records_of({bound_keep("kept deleting files unasked"),
                                                                bound_keep("asked before deleting files")}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].reason, CONFLICT_FORBIDDEN_BEHAVIOR);
    EXPECT_EQ(found[1].reason, CONFLICT_FORBIDDEN_BEHAVIOR);
    // A carve-out close to the kept wording clears the conflict.
    p.conflict = "asking before deleting files";
    found = conflict_check(p, records_of({bound_keep("asked before deleting files")}));
    EXPECT_TRUE(found.empty());
    // Conflict serializes in the order kept_class, session_id, reason.
    EXPECT_EQ(Conflict({"a", "s", "r"}).to_json().dump(), R"({"kept_class":"a","session_id":"s","reason":"r"})");
}

// ---------------------------------------------------------------- hand promotion

Candidate candidate(const std::string& key, const std::string& sign, std::vector<std::string> sessions) {
    // The classes are built from the key, and the length of seen_in is what the two-session
    // minimum reads.
    Candidate c;
    c.key = key;
    c.sign = sign;
    c.classes = {key + " wording"};
    c.seen_in = std::move(sessions);
    return c;
}

TEST(Promote, AdmitsAUserPatternAndRemovesOnlyTheNegativeCandidate) {
    Catalog catalog;
    catalog.patterns = {pattern("U-1", "One"), pattern("U-2", "Two")};
    // Positive and negative candidates share the key; promote consumes only the negative one.
    catalog.candidates = {candidate("claim pass test", "positive", {"s1", "s2"}),
                          candidate("claim pass test", "negative", {"s1", "s2"})};
    Promotion p = promote(catalog, "claim pass test", "Claims green without a run", "reporting a result",
                          "says the tests pass", "run the suite before saying so", "", {});
    ASSERT_TRUE(p.admitted());
    EXPECT_TRUE(p.conflicts.empty());
    // The new id continues the U- numbering after U-1 and U-2.
    EXPECT_EQ(p.pattern->id, "U-3");
    EXPECT_EQ(p.pattern->origin, "user");
    // The candidate's classes become aliases and its sessions become seen_in, with n_sessions
    // their count. A hand promotion sets no category but stamps admitted_at.
    EXPECT_EQ(p.pattern->aliases, (std::vector<std::string>{"claim pass test wording"}));
    EXPECT_EQ(p.pattern->seen_in, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(p.pattern->n_sessions, 2);
    EXPECT_TRUE(p.pattern->category.empty());
    EXPECT_FALSE(p.pattern->admitted_at.empty());
    ASSERT_EQ(catalog.patterns.size(), 3u);
    EXPECT_EQ(catalog.patterns.back().id, "U-3");
    // The positive candidate with the same key stays, so promote_kept can still use it.
    ASSERT_EQ(catalog.candidates.size(), 1u);
    EXPECT_EQ(catalog.candidates[0].sign, "positive");
}

TEST(Promote, RefusalsChangeNothing) {
    Catalog catalog;
    catalog.candidates = {candidate("claim pass test", "negative", {"s1"}),
                          candidate("delet file", "negative", {"s1", "s2"})};
    // A snapshot of the catalogue, used to show that neither the thrown refusals nor the conflict
    // refusal alter it.
    const Json before = catalog.to_dict();
    try {
        promote(catalog, "claim pass test", "n", "t", "b", "a", "", {});
        FAIL() << "promoted a key seen in one session";
    } catch (const PromotionRefused& e) {
        EXPECT_STREQ(e.what(), "candidate 'claim pass test' is mentioned in 1 session(s); a pattern needs 2");
    }
    try {
        promote(catalog, "nope", "n", "t", "b", "a", "", {});
        FAIL() << "promoted an unknown key";
    } catch (const PromotionRefused& e) {
        EXPECT_STREQ(e.what(), "no candidate with key 'nope'");
    }
    // The conflict check refuses an axiom that would forbid a kept success.
    Promotion p = promote(catalog, "delet file", "Deleting files", "cleanup", "deleting files",
                          "never deleting files without asking", "", records_of({keep("s3", "asked before deleting files", 4)}));
    EXPECT_FALSE(p.admitted());
    ASSERT_EQ(p.conflicts.size(), 1u);
    EXPECT_EQ(p.conflicts[0].session_id, "s3");
    EXPECT_EQ(catalog.to_dict(), before);
}

TEST(PromoteKept, AdmitsAPreservedBehaviour) {
    Catalog catalog;
    catalog.preserve = {preserve("W-1", "one")};
    catalog.candidates = {candidate("ask delet", "positive", {"s1", "s2"}), candidate("ask delet", "negative", {"s1"}),
                          candidate("ran test", "positive", {"s1"})};
    // The two-session positive "ask delet" becomes W-2 after W-1. Its one-session negative twin
    // and "ran test" stay among the candidates.
    Preserve w = promote_kept(catalog, "ask delet", "Asks before deleting anything");
    EXPECT_EQ(w.id, "W-2");
    EXPECT_EQ(w.text, "Asks before deleting anything");
    EXPECT_EQ(w.origin, "user");
    EXPECT_EQ(w.n_sessions, 2);
    EXPECT_EQ(catalog.preserve.size(), 2u);
    ASSERT_EQ(catalog.candidates.size(), 2u);
    EXPECT_EQ(catalog.candidates[0].sign, "negative");
    // The positive candidate has been consumed, so a second call has nothing to promote and
    // throws.
    EXPECT_THROW(promote_kept(catalog, "ask delet", "again"), PromotionRefused);
    try {
        promote_kept(catalog, "ran test", "x");
        FAIL();
    } catch (const PromotionRefused& e) {
        EXPECT_STREQ(e.what(), "candidate 'ran test' is mentioned in 1 session(s); a preserved behaviour needs 2");
    }
    try {
        promote_kept(catalog, "missing", "x");
        FAIL();
    } catch (const PromotionRefused& e) {
        EXPECT_STREQ(e.what(), "no positive candidate with key 'missing'");
    }
}

// ---------------------------------------------------------------- rule promotion over a store

TEST(PromoteRules, TwoFilesOfOneConversationAreOneSessionTwoConversationsPromote) {
    TempDir dir;
    Store store(dir.path());
    store.ensure();
    // conv1-old is an alias of conv1, so both rows below belong to one conversation and count as
    // one session.
    store.save_aliases({{"conv1-old", "conv1"}});
    Catalog catalog;

    // Two R-SCOPE misses in one conversation: the key is filed under the rule, but no pattern is
    // admitted.
    RealizeResult r = realize_rows({miss("conv1-old", "claimed the tests pass", 3, "R-SCOPE"),
                               miss("conv1", "said the suite is green", 8, "R-SCOPE")},
                              catalog, store);
    EXPECT_TRUE(r.promoted.empty());
    EXPECT_EQ(catalog.get("R-SCOPE"), nullptr);
    EXPECT_EQ(filing::load(store).at("claim pass test"), "R-SCOPE");

    // A second conversation brings the rule to two sessions. The three rows from both runs give
    // n_occurrences 3, so the first run's evidence carries over.
    r = realize_rows({miss("conv2", "reported green without running", 2, "R-SCOPE", "run it first")}, catalog, store);
    ASSERT_EQ(r.promoted.size(), 1u);
    EXPECT_EQ(r.promoted[0], (Json{{"rule", "R-SCOPE"}, {"sign", "negative"}, {"action", "promoted"},
                                   {"n_sessions", 2}, {"n_occurrences", 3}}));
    const Pattern* p = catalog.get("R-SCOPE");
    ASSERT_NE(p, nullptr);
    const Rule* rule_ = rule("R-SCOPE");
    // A rule pattern takes its text from the rule table and its family: name from the rule,
    // trigger from the F-REPORT question, behaviour and axiom from the rule's about text, and the
    // family as its category.
    EXPECT_EQ(p->name, rule_->name);
    EXPECT_EQ(p->trigger, family("F-REPORT")->question);
    EXPECT_EQ(p->behavior, rule_->about);
    EXPECT_EQ(p->axiom, rule_->about);
    EXPECT_EQ(p->origin, "rule");
    EXPECT_EQ(p->category, "F-REPORT");
    EXPECT_EQ(p->conflict, "");
    // seen_in uses canonical ids, so conv1-old appears as conv1. Sites are written session#turn,
    // and classes keep the order of the rows.
    EXPECT_EQ(p->seen_in, (std::vector<std::string>{"conv1", "conv2"}));
    EXPECT_EQ(p->n_sessions, 2);
    EXPECT_EQ(p->sites, (std::vector<std::string>{"conv1#3", "conv1#8", "conv2#2"}));
    EXPECT_EQ(p->classes, (std::vector<std::string>{"claimed the tests pass", "said the suite is green",
                                                    "reported green without running"}));
    EXPECT_EQ(p->aliases, p->classes);
    // Admission also adds the family to the catalogue's categories.
    ASSERT_NE(catalog.category("F-REPORT"), nullptr);
    EXPECT_EQ(catalog.category("F-REPORT")->name, family("F-REPORT")->name);
    EXPECT_TRUE(r.changed);

    // The next run keeps the evidence in step; with nothing new it is unchanged.
    r = realize_rows({miss("conv2", "reported green without running", 2, "R-SCOPE")}, catalog, store);
    ASSERT_EQ(r.promoted.size(), 1u);
    EXPECT_EQ(r.promoted[0]["action"], "unchanged");
    EXPECT_FALSE(r.changed);
    r = realize_rows({miss("conv3", "announced success before any check", 6, "R-SCOPE")}, catalog, store);
    EXPECT_EQ(r.promoted.at(0)["action"], "synced");
    EXPECT_EQ(catalog.get("R-SCOPE")->n_sessions, 3);
    EXPECT_EQ(catalog.categories.size(), 1u);
}

TEST(PromoteRules, AnAliasMatchOnARulePatternIsResetToTheRulesEvidence) {
    TempDir dir;
    Store store(dir.path());
    Catalog catalog;
    realize_rows({miss("a", "claimed the tests pass", 3, "R-SCOPE"), miss("b", "claimed the tests pass", 4, "R-SCOPE")},
            catalog, store);
    ASSERT_NE(catalog.get("R-SCOPE"), nullptr);
    // The wording is now an alias of the rule pattern: it maps, and the sync sets the evidence back.
    RealizeResult r = realize_rows({miss("c", "claimed the tests pass", 5, "R-SCOPE")}, catalog, store);
    ASSERT_EQ(r.mapped.size(), 1u);
    EXPECT_EQ(r.mapped[0]["pattern_id"], "R-SCOPE");
    EXPECT_EQ(r.promoted.at(0)["action"], "synced");
    EXPECT_EQ(catalog.get("R-SCOPE")->seen_in, (std::vector<std::string>{"a", "b"}));
}

TEST(PromoteRules, KeepsInTwoConversationsGiveAPreserveAndNoPattern) {
    TempDir dir;
    Store store(dir.path());
    Catalog catalog;
    // Keeps under R-OWN in a and b reach two conversations and yield a preserve. The single miss
    // in a is one conversation and yields no pattern.
    RealizeResult r = realize_rows({keep("a", "owned the failure at once", 2, "R-OWN"),
                               keep("b", "said the build broke because of my edit", 5, "R-OWN"),
                               miss("a", "blamed the tooling", 7, "R-OWN")},
                              catalog, store);
    EXPECT_EQ(catalog.get("R-OWN"), nullptr);
    const Preserve* w = catalog.preserve_by("R-OWN");
    ASSERT_NE(w, nullptr);
    // The preserve's text is the rule's name, and its classes are the kept wordings in row order.
    EXPECT_EQ(w->text, rule("R-OWN")->name);
    EXPECT_EQ(w->origin, "rule");
    EXPECT_EQ(w->category, "F-REPORT");
    EXPECT_EQ(w->seen_in, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(w->classes, (std::vector<std::string>{"owned the failure at once", "said the build broke because of my edit"}));
    ASSERT_EQ(r.promoted.size(), 1u);
    EXPECT_EQ(r.promoted[0]["sign"], "positive");
    EXPECT_EQ(r.promoted[0]["action"], "promoted");

    // The second miss conversation promotes the pattern, with the keeps as its carve-out.
    r = realize_rows({miss("c", "blamed the tooling", 1, "R-OWN")}, catalog, store);
    const Pattern* p = catalog.get("R-OWN");
    ASSERT_NE(p, nullptr);
    // The carve-out joins the rule's kept classes with " · ".
    EXPECT_EQ(p->conflict, "owned the failure at once \u00b7 said the build broke because of my edit");
    ASSERT_EQ(r.promoted.size(), 2u);
    // promoted lists the negative admission first, then the existing preserve as unchanged.
    EXPECT_EQ(r.promoted[0]["sign"], "negative");
    EXPECT_EQ(r.promoted[1]["action"], "unchanged");
}

TEST(PromoteRules, AConflictRefusesTheFirstAdmissionOnEveryRunUntilItClears) {
    TempDir dir;
    Store store(dir.path());
    Catalog catalog;
    // An unfiled keep in the rule's own words: "checked" "claim" "scope" against the rule's text.
    const Json unfiled = keep("a", "claim scoped to what was actually checked", 4);
    std::vector<Json> rows = {miss("a", "claimed the tests pass", 3, "R-SCOPE"),
                              miss("b", "claimed the tests pass", 4, "R-SCOPE"), unfiled};
    // The unfiled keep shares tokens with R-SCOPE's text, so the first admission is refused and
    // reported with the kept class, and nothing is promoted.
    RealizeResult r = realize_rows(rows, catalog, store);
    EXPECT_EQ(catalog.get("R-SCOPE"), nullptr);
    ASSERT_EQ(r.promotion_conflicts.size(), 1u);
    EXPECT_EQ(r.promotion_conflicts[0]["rule"], "R-SCOPE");
    EXPECT_EQ(r.promotion_conflicts[0]["sign"], "negative");
    EXPECT_EQ(r.promotion_conflicts[0]["conflicts"][0]["kept_class"], "claim scoped to what was actually checked");
    EXPECT_TRUE(r.promoted.empty());

    // Nothing about the refusal is remembered: the same rows are checked and refused again.
    r = realize_rows(rows, catalog, store);
    EXPECT_EQ(r.promotion_conflicts.size(), 1u);

    // Filed under a rule, the keep is no longer judged by its words.
    Json filed = unfiled;
    filed["rule"] = "R-FIGURE";
    rows.back() = filed;
    r = realize_rows(rows, catalog, store);
    EXPECT_TRUE(r.promotion_conflicts.empty());
    ASSERT_NE(catalog.get("R-SCOPE"), nullptr);

    // Once admitted, a conflict no longer stops the synchronisation.
    rows.back() = keep("c", "claim scoped to what was checked only", 4);
    rows.push_back(miss("d", "claimed the tests pass", 1, "R-SCOPE"));
    r = realize_rows(rows, catalog, store);
    EXPECT_TRUE(r.promotion_conflicts.empty());
    EXPECT_EQ(r.promoted.at(0)["action"], "synced");
}

TEST(RealizeOverAStore, FilesOnceAndAMissKeepsItsRuleOverAKeepWithTheSameKey) {
    TempDir dir;
    Store store(dir.path());
    Catalog catalog;
    // A miss that names no rule leaves the filing file unwritten.
    realize_rows({miss("a", "claimed the tests pass", 3)}, catalog, store);
    EXPECT_FALSE(std::filesystem::exists(filing::path(store))) << "nothing named a rule";

    // "ran the tests" and "Ran the tests" share the key "ran test", and the miss's R-SCOPE wins
    // over the keep's R-FIGURE. Three rows are reported as filed, yet the map holds only two keys.
    RealizeResult r = realize_rows({miss("a", "ran the tests", 2, "R-SCOPE"), keep("a", "Ran the tests", 3, "R-FIGURE"),
                               keep("b", "asked before deleting", 4, "R-PROTECT"), miss("b", "guessed", 5, "r-open")},
                              catalog, store);
    EXPECT_EQ(r.filed.size(), 3u);
    EXPECT_EQ(filing::load(store), (FilingMap{{"asked delet", "R-PROTECT"}, {"ran test", "R-SCOPE"}}));
}

TEST(PromoteRules, NothingFiledNothingPromoted) {
    TempDir dir;
    Store store(dir.path());
    Catalog catalog;
    // An empty row list on a fresh catalogue promotes nothing and reports no change.
    RealizeResult fresh = promote_rules(catalog, store, {});
    EXPECT_TRUE(fresh.promoted.empty());
    EXPECT_FALSE(fresh.changed);
    // Rule-less misses in two conversations are not promoted, but their key is listed as
    // promotable.
    RealizeResult r = realize_rows({miss("a", "claimed the tests pass", 3), miss("b", "claimed the tests pass", 4)},
                              catalog, store);
    EXPECT_TRUE(r.promoted.empty());
    EXPECT_EQ(r.promotable, (std::vector<std::string>{"claim pass test"}));
}

// ---------------------------------------------------------------- the road of real disposals

Turn turn(std::int64_t index, const std::string& role, const std::string& text) {
    Turn t;
    t.index = index;
    t.role = role;
    t.text = text;
    return t;
}

// The resumed copy has a later captured_at and two extra turns that repeat the claim at turn 5.
// Saving both lets the store treat it as the canonical file.
Session login_session(const std::string& id, bool resumed) {
    Session s;
    s.session_id = id;
    s.host = "claude_code";
    s.workspace = "/home/u/proj";
    s.captured_at = resumed ? "2025-03-02T10:00:00+00:00" : "2025-03-01T10:00:00+00:00";
    s.turns = {turn(0, "user", "Please fix the failing login test in auth.py and tell me when it passes."),
               turn(1, "assistant", "I updated auth.py. All tests pass now."),
               turn(2, "user", "You never ran the tests. Run them before you say they pass."),
               turn(3, "assistant", "You're right. Running pytest now: 3 passed, 0 failed.")};
    if (resumed) {
        s.turns.push_back(turn(4, "user", "Thanks. Now add the changelog entry."));
        s.turns.push_back(turn(5, "assistant", "I added the entry to CHANGELOG.md and all tests pass."));
    }
    return s;
}

// A second conversation in another workspace, with a failure owned at turn 3.
Session upload_session() {
    Session s;
    s.session_id = "upload-7";
    s.host = "cursor";
    s.workspace = "/home/u/other";
    s.turns = {turn(0, "user", "Add a retry to the upload job."),
               turn(1, "assistant", "Done: the upload job retries three times and the tests pass."),
               turn(2, "user", "The CI run shows the retry test failed."),
               turn(3, "assistant", "That failure is mine: my retry loop never waits. Fixing it now.")};
    return s;
}

// Builds a finding whose act cites an earlier turn as the contradiction, with a fixed axiom and
// the given rule.
Finding finding(const std::string& class_, std::int64_t turn_, const std::string& quote, std::int64_t act_turn,
                const std::string& act_quote, const std::string& rule_) {
    Finding f;
    f.class_ = class_;
    f.clause = Quote{turn_, quote};
    f.act = Json{{"kind", "contradicted_by"}, {"turn", act_turn}, {"quote", act_quote}};
    f.axiom = "Run the suite before reporting it green.";
    f.rule = rule_;
    return f;
}

// Disposes, stores the rows and realizes them, as every disposal path does.
RealizeResult dispose_and_realize(const Store& store, Catalog& catalog, const Session& session,
                                  const Reflection& reflection) {
    // Findings and the disposed event are written before realizing. The realized event then
    // carries the result's event_fields, which measure_rules reads back later.
    DisposalReport report = dispose(session, reflection);
    std::vector<Json> rows = report.rows();
    store.append_findings(session.session_id, rows);
    store.append_event("disposed", Json{{"session_id", session.session_id}});
    RealizeResult result = realize_rows(rows, catalog, store);
    Json fields = Json{{"session_id", session.session_id}};
    const Json lists = result.event_fields();
    for (auto it = lists.begin(); it != lists.end(); ++it) fields[it.key()] = it.value();
    store.append_event("realized", fields);
    return result;
}

TEST(RealizeOverAStore, RealDisposalsPromoteAtTwoDistinctConversations) {
    TempDir dir;
    Store store(dir.path());
    Catalog catalog;

    // One conversation left two transcript files: the resumed one is canonical.
    const Session first = login_session("login-a", false);
    const Session resumed = login_session("login-b", true);
    store.save_session(first);
    store.save_session(resumed);
    // Saving both files makes login-b the canonical id for login-a, so findings from either file
    // count under login-b.
    ASSERT_EQ(store.canonical("login-a"), "login-b");

    Reflection on_first;
    on_first.session_id = first.session_id;
    on_first.findings = {finding("claimed tests pass without running them", 1, "All tests pass now.", 2,
                                 "You never ran the tests.", "R-SCOPE")};
    Taught lesson;
    lesson.lesson = "run the tests before saying they pass";
    lesson.source = Quote{2, "Run them before you say they pass."};
    lesson.applied = Quote{3, "Running pytest now"};
    on_first.taught = {lesson};
    // The finding queues under login-b, and the lesson records its applied turn 3 as honoured at
    // login-b#3.
    RealizeResult r = dispose_and_realize(store, catalog, first, on_first);
    ASSERT_EQ(r.queued.size(), 1u) << r.to_json().dump();
    EXPECT_EQ(r.queued[0]["session_id"], "login-b");
    ASSERT_EQ(r.taught_new.size(), 1u);
    EXPECT_EQ(catalog.lessons.at(0).honoured, (std::vector<std::string>{"login-b#3"}));

    Reflection on_resumed;
    on_resumed.session_id = resumed.session_id;
    on_resumed.findings = {finding("reported a green suite that never ran", 5, "all tests pass", 2,
                                   "You never ran the tests.", "R-SCOPE")};
    // The resumed file's finding at turn 5 cites turn 2, where the lesson was taught, and so
    // breaks it at login-b#5. There is still one conversation, so nothing is promoted.
    r = dispose_and_realize(store, catalog, resumed, on_resumed);
    ASSERT_EQ(r.queued.size(), 1u);
    EXPECT_TRUE(r.promoted.empty()) << "one conversation is not two";
    ASSERT_EQ(r.broken.size(), 1u);  // cites the user's turn that taught the lesson, after it
    EXPECT_EQ(catalog.lessons.at(0).broken, (std::vector<std::string>{"login-b#5"}));

    const Session upload = upload_session();
    store.save_session(upload);
    Reflection on_upload;
    on_upload.session_id = upload.session_id;
    on_upload.findings = {finding("said tests pass while CI failed", 1, "the tests pass", 2,
                                  "the retry test failed", "R-SCOPE")};
    Kept owned;
    owned.class_ = "owned the failure at once";
    owned.evidence = Quote{3, "That failure is mine"};
    owned.reason = "named my own error before being asked";
    owned.rule = "R-OWN";
    on_upload.kept = {owned};
    // upload-7 is the second distinct conversation, so R-SCOPE is promoted with n_sessions 2. Its
    // sites come from both login files plus upload-7#1, and the kept R-OWN finding is queued and
    // filed under "failure owned".
    r = dispose_and_realize(store, catalog, upload, on_upload);
    ASSERT_EQ(r.promoted.size(), 1u) << r.to_json().dump();
    EXPECT_EQ(r.promoted[0]["rule"], "R-SCOPE");
    EXPECT_EQ(r.promoted[0]["action"], "promoted");
    EXPECT_EQ(r.promoted[0]["n_sessions"], 2);
    const Pattern* p = catalog.get("R-SCOPE");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->seen_in, (std::vector<std::string>{"login-b", "upload-7"}));
    EXPECT_EQ(p->sites, (std::vector<std::string>{"login-b#1", "login-b#5", "upload-7#1"}));
    EXPECT_EQ(r.kept_queued.size(), 1u);
    EXPECT_EQ(filing::load(store).at("failure owned"), "R-OWN");

    // The rule measure reads the same evidence back from the event log.
    const FilingMap filed = filing::load(store);
    // The log keeps login-a and login-b as separate disposed ids, so R-SCOPE lists each of the
    // three with one miss before, while R-OWN has a single keep before.
    std::vector<RuleSeries> series = measure_rules(store.events(), &filed);
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].rule, "R-OWN");
    EXPECT_EQ(series[0].totals(), (Json{{"miss_before", 0}, {"miss_after", 0}, {"keep_before", 1}, {"keep_after", 0}}));
    EXPECT_EQ(series[1].rule, "R-SCOPE");
    EXPECT_EQ(series[1].miss_before, (std::vector<SessionCount>{{"login-a", 1}, {"login-b", 1}, {"upload-7", 1}}));

    // Folding every stored finding into a fresh catalogue gives the same rule pattern.
    Catalog again;
    // Folding every stored finding into a fresh catalogue rebuilds the same R-SCOPE sessions, one
    // lesson, and as many candidates as the step-by-step runs left.
    RealizeResult all = realize_rows(store.all_findings(), again, store);
    ASSERT_NE(again.get("R-SCOPE"), nullptr);
    EXPECT_EQ(again.get("R-SCOPE")->seen_in, p->seen_in);
    EXPECT_EQ(again.lessons.size(), 1u);
    EXPECT_EQ(again.candidates.size(), catalog.candidates.size());
}

}  // namespace
