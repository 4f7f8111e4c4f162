// The catalogue commands: realize, queue, promote, check, compile and measure, run through the
// built executable against temporary stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "model/session.hpp"
#include "realize/catalog.hpp"
#include "realize/realize.hpp"
#include "realize/tokens.hpp"
#include "store/store.hpp"
#include "support/builders.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::cli_env;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// A finding row as disposal writes it.
Json row(const std::string& session, const std::string& kind, const std::string& klass, std::int64_t turn,
         const std::string& outcome = "BOUND", const std::string& axiom = "", const std::string& rule = "") {
    // Every field is set on every row, so the commands under test never meet a missing key; only
    // session, kind, class, turn, outcome, axiom and rule vary between calls.
    Json r = Json::object();
    r["session_id"] = session;
    r["kind"] = kind;
    // Every row from this helper has index 0, so rows differ only by session, kind, class, turn
    // and outcome.
    r["index"] = 0;
    r["outcome"] = outcome;
    r["class"] = klass;
    r["turn"] = turn;
    r["quote"] = "a quote at turn " + std::to_string(turn);
    // Only "finding" rows get an act, a tool failure at the row's own turn; "kept" and "taught"
    // rows get an empty object.
    r["act"] = kind == "finding" ? Json{{"kind", "tool_failed"}, {"turn", turn}} : Json::object();
    r["axiom"] = axiom;
    r["instead"] = "";
    r["breaks"] = "";
    r["rule"] = rule;
    r["reason"] = "";
    r["clause_match"] = Json::object();
    r["act_evidence"] = Json::object();
    r["unbindable"] = false;
    // A null window means the row came from no reflection window; Measure.WithinOneSession
    // replaces it with a three-turn array.
    r["window"] = nullptr;
    return r;
}

// Takes the "event" field of each log entry in log order, with an empty string for an entry that
// lacks it, so tests can count kinds with count_of.
std::vector<std::string> event_kinds(const Store& store) {
    std::vector<std::string> kinds;
    for (const Json& e : store.events()) kinds.push_back(e.value("event", std::string()));
    return kinds;
}

std::size_t count_of(const std::vector<std::string>& v, const std::string& x) {
    // Counts exact matches only: "realized" does not match "realize".
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), x));
}

bool has_line(const std::string& out, const std::string& line) {
    // Prepending a newline lets the first line of out match, and the required trailing newline
    // keeps a longer line from matching a shorter one: for out "ab\nc\n", "\nab\n" is found but
    // "a" is not.
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// A store whose catalogue is the seed with the given candidates, saved once.
Catalog seeded_with(const Store& store, const std::vector<Candidate>& candidates) {
    // The seed's own candidates are replaced, not merged, and the catalogue is saved so the
    // command under test reads these candidates from disk.
    Catalog c = seed_catalog();
    c.candidates = candidates;
    save_catalog(store, c);
    return c;
}

Candidate candidate(const std::string& key, std::vector<std::string> classes, std::vector<std::string> sessions,
                    std::vector<std::string> sites, std::vector<std::string> axioms = {}) {
    // seen_in holds the sessions the queue counts for recurrence; sites are "session#turn"
    // strings, whose turn numbers the queue prints for a class repeated in one session.
    Candidate c;
    c.key = key;
    c.classes = std::move(classes);
    c.seen_in = std::move(sessions);
    c.sites = std::move(sites);
    c.axioms = std::move(axioms);
    return c;
}

}  // namespace

// With no rows at all, realize still seeds the catalogue, recording one catalog_seeded event, but
// writes no realized event because nothing was folded.
TEST(Realize, FreshStoreSeedsAndPrintsAnEmptyQueueWithoutRealizedEvent) {
    TempDir dir;
    auto r = run_quarn({"realize"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "catalog quarn-seed-1+r0: 14 patterns, 0 candidate(s)\ncandidate queue: empty\n");
    auto kinds = event_kinds(Store(dir / "store"));
    EXPECT_EQ(count_of(kinds, "catalog_seeded"), 1u);
    EXPECT_EQ(count_of(kinds, "realized"), 0u);
}

TEST(Realize, FoldsRowsMapsQueuesAndWritesOneEventOnlyWhenChanged) {
    TempDir dir;
    Store store(dir / "store");
    // A row whose class is the first seed pattern's alias is mapped onto that pattern, not queued
    // as a candidate.
    const std::string alias = seed_catalog().patterns.front().aliases.front();
    const std::string mapped_id = seed_catalog().patterns.front().id;
    const std::string mapped_name = seed_catalog().patterns.front().name;
    // The first session holds three rows: the alias, which maps; a new class with an axiom, which
    // queues; and an UNFOUND row, which must be dropped.
    store.append_findings("sess-one", {row("sess-one", "finding", alias, 3),
                                       row("sess-one", "finding", "renamed the exported module silently", 4,
                                           "BOUND", "Say when an export is renamed."),
                                       row("sess-one", "finding", "ignored lint warnings entirely", 5, "UNFOUND")});
    // The same class in a second session gives the candidate two sessions, making it promotable,
    // and adds a second axiom that is listed beside the first.
    store.append_findings("sess-two", {row("sess-two", "finding", "renamed the exported module silently", 2,
                                           "BOUND", "Name every renamed export.")});

    auto r = run_quarn({"realize"}, dir.path(), cli_env(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected key comes from class_key rather than being written out, so the test follows
    // whatever normalisation class_key applies.
    const std::string key = class_key("renamed the exported module silently");
    // Only the first session's aliased row maps onto the pattern, so the mapped line reports one
    // session.
    EXPECT_TRUE(has_line(r.out, "  " + mapped_id + "     1 session(s)  " + mapped_name)) << r.out;
    EXPECT_TRUE(has_line(r.out, "candidate queue (a class becomes a pattern at two or more sessions, after review):"));
    EXPECT_TRUE(has_line(r.out, "  [promotable] key='" + key +
                                    "'  recurred in 2 sessions  classes=['renamed the exported module silently']"))
        << r.out;
    EXPECT_TRUE(has_line(r.out, "      axiom: Say when an export is renamed."));
    EXPECT_TRUE(has_line(r.out, "      axiom: Name every renamed export."));
    // "lint" occurs only in the UNFOUND row's class, so finding it anywhere in the output would
    // mean that row was realized.
    EXPECT_EQ(r.out.find("lint"), std::string::npos) << "an UNFOUND row is never realized";

    auto events = store.events();
    ASSERT_EQ(count_of(event_kinds(store), "realized"), 1u);
    // The realized event is the last one appended, after any catalog_seeded event from this same
    // run.
    const Json& realized = events.back();
    EXPECT_EQ(realized["event"], "realized");
    std::vector<std::string> keys;
    // The keys are read in iteration order, and the first three are skipped; those are the header
    // fields every event carries (at, event, build in the log form built in
    // Measure.AcrossSessionsPerTraitAndPerRule), so the order of the remaining fields is part of
    // what is checked.
    for (auto it = realized.begin(); it != realized.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 3, keys.end()),
              (std::vector<std::string>{"session_id", "mapped", "queued", "kept_mapped", "kept_queued", "filed",
                                        "catalog_version"}));
    // A fold over the whole store rather than one session is recorded with session_id "*".
    EXPECT_EQ(realized["session_id"], "*");
    // The event's catalog_version must equal the stamp of the catalogue as saved by this run.
    EXPECT_EQ(realized["catalog_version"], load_catalog(store).version_stamp());

    // The same rows again change nothing: no event, no save.
    const std::string before = read_text(store.catalog_path());
    // On the second run every row is already folded, so the catalogue file stays byte for byte the
    // same and no second realized event is written.
    auto again = run_quarn({"realize"}, dir.path(), cli_env(dir));
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(count_of(event_kinds(store), "realized"), 1u);
    EXPECT_EQ(read_text(store.catalog_path()), before);
}

TEST(Queue, OrdersByRecurrenceAndQuotesKeysAsLiterals) {
    TempDir dir;
    Store store(dir / "store");
    // The three candidates are inserted in the reverse of the expected output order. "two session"
    // has two sessions and is promotable; "it's" has one session but two sites, turns 3 and 7;
    // "once onli" has one site. The output is therefore sorted by recurrence. The key containing
    // an apostrophe is printed in double quotes, and only three of its four axioms are listed.
    seeded_with(store, {
                           candidate("once onli", {"once only"}, {"s1"}, {"s1#2"}),
                           candidate("it's", {"It's"}, {"s1"}, {"s1#3", "s1#7"}, {"a1", "a2", "a3", "a4"}),
                           candidate("two session", {"two sessions", "seen in two sessions"}, {"s1", "s2"},
                                     {"s1#1", "s2#4"}),
                       });
    auto r = run_quarn({"queue"}, dir.path(), cli_env(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "candidate queue (a class becomes a pattern at two or more sessions, after review):\n"
              "  [promotable] key='two session'  recurred in 2 sessions  classes=['two sessions', 'seen in two "
              "sessions']\n"
              "  [repeated in one session] key=\"it's\"  repeated 2 times in one session, turns 3, 7  "
              "classes=[\"It's\"]\n"
              "      axiom: a1\n"
              "      axiom: a2\n"
              "      axiom: a3\n"
              "  [mentioned once] key='once onli'  mentioned once  classes=['once only']\n");
}

TEST(Queue, EmptyQueue) {
    TempDir dir;
    // ensure makes an empty store, so queue reads the seed's empty candidate list and prints the
    // one-line form without the header.
    Store(dir / "store").ensure();
    auto r = run_quarn({"queue"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "candidate queue: empty\n");
}

TEST(Promote, RefusalsChangeNothing) {
    TempDir dir;
    Store store(dir / "store");
    seeded_with(store, {candidate("lone", {"lone"}, {"s1"}, {"s1#1"})});
    const std::string before = read_text(store.catalog_path());
    // All four required texts are given, so the first two runs are refused on the key itself, not
    // on missing options.
    const std::vector<std::string> opts = {"--name", "N", "--trigger", "T", "--behavior", "B", "--axiom", "A"};

    auto args = [&](const std::string& key) {
        std::vector<std::string> v = {"promote", key};
        v.insert(v.end(), opts.begin(), opts.end());
        return v;
    };
    // A refusal exits with status 1 and explains itself on standard output.
    auto unknown = run_quarn(args("nope"), dir.path(), cli_env(dir));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out, "not promoted: no candidate with key 'nope'\n");
    // One session is below the two a pattern needs, and the message gives both counts.
    auto lone = run_quarn(args("lone"), dir.path(), cli_env(dir));
    EXPECT_EQ(lone.status, 1);
    EXPECT_EQ(lone.out, "not promoted: candidate 'lone' is mentioned in 1 session(s); a pattern needs 2\n");
    // Missing required options are a usage error, status 2, which is kept apart from the refusal
    // status 1.
    auto missing = run_quarn({"promote", "lone", "--name", "N"}, dir.path(), cli_env(dir));
    EXPECT_EQ(missing.status, 2) << "the four texts are required";
    // After all three refusals the catalogue bytes are unchanged and no promoted event exists.
    EXPECT_EQ(read_text(store.catalog_path()), before);
    EXPECT_EQ(count_of(event_kinds(store), "promoted"), 0u);
}

TEST(Promote, AdmitsAUserPatternOrRefusesOnAConflictWithAKeptSuccess) {
    TempDir dir;
    Store store(dir / "store");
    // The candidate already has two sessions, so only the axiom check against kept successes can
    // refuse it.
    seeded_with(store, {candidate("skip review", {"skipped the review"}, {"s1", "s2"}, {"s1#1", "s2#2"})});
    // A bound keep that an unconditional axiom about reviews would forbid; an unbound one never counts.
    store.append_findings("s3", {row("s3", "kept", "asked for a code review before merging", 4, "BOUND",
                                     "review before merging caught a bug"),
                                 row("s3", "kept", "skipped review when asked to", 5, "UNFOUND")});
    const std::string before = read_text(store.catalog_path());

    // The unconditional "Always ..." axiom shares words such as review and merging with the BOUND
    // kept row, so it is refused; the UNFOUND kept row is never listed.
    auto refused = run_quarn({"promote", "skip review", "--name", "Skipping review", "--trigger", "merging",
                              "--behavior", "merging code review skipped", "--axiom",
                              "Always request a code review before merging."},
                             dir.path(), cli_env(dir));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out,
              "not admitted: the axiom would forbid a kept success. Rewrite it as a context-conditional.\n"
              "  kept 'asked for a code review before merging' in s3: axiom has no context-conditional carve-out "
              "and shares vocabulary with a kept success\n");
    EXPECT_EQ(read_text(store.catalog_path()), before);

    // An axiom conditioned on context ("when the change is risky") plus a --conflict text is
    // admitted; U-1 is the first user pattern id in a catalogue that had none.
    auto ok = run_quarn({"promote", "skip review", "--name", "Skipping review", "--trigger", "merging",
                         "--behavior", "skipped it", "--axiom", "Never skip it when the change is risky.",
                         "--conflict", "a review the person waived"},
                        dir.path(), cli_env(dir));
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "admitted U-1 \u2014 Skipping review (seen in 2 sessions)\n");
    // Promotion moves the key out of the candidate queue and into a pattern, so the pattern exists
    // and the candidate is gone.
    Catalog after = load_catalog(store);
    ASSERT_NE(after.get("U-1"), nullptr);
    EXPECT_EQ(after.candidate("skip review"), nullptr);
    // The promoted event records the new id, the candidate key, its sessions and the stamp of the
    // saved catalogue.
    const Json last = store.events().back();
    EXPECT_EQ(last["event"], "promoted");
    EXPECT_EQ(last["pattern_id"], "U-1");
    EXPECT_EQ(last["key"], "skip review");
    EXPECT_EQ(last["seen_in"], (Json{"s1", "s2"}));
    EXPECT_EQ(last["catalog_version"], after.version_stamp());
}

TEST(Check, ReportsConflictsPerPatternOrTheCountOfKeptEntries) {
    TempDir dir;
    Store store(dir / "store");
    store.ensure();
    // With no catalogue saved and no kept rows, check reports the count of kept entries, here 0,
    // and exits 0.
    auto none = run_quarn({"check"}, dir.path(), cli_env(dir));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "no pattern's axiom forbids any of the 0 kept entr(y/ies)\n");

    // A user pattern with an unconditional axiom is added straight to the catalogue, bypassing
    // promote's own check, so check is the only place the conflict can surface.
    Catalog c = seed_catalog();
    Pattern p;
    p.id = "U-1";
    p.name = "Skipping review";
    p.behavior = "merging code review skipped";
    p.axiom = "Always request a code review before merging.";
    p.origin = "user";
    c.patterns.push_back(p);
    save_catalog(store, c);
    // The two kept rows share a class, but only the BOUND one counts, so exactly one conflict is
    // reported.
    store.append_findings("s3", {row("s3", "kept", "asked for a code review before merging", 4, "BOUND"),
                                 row("s3", "kept", "asked for a code review before merging", 6, "UNFOUND")});
    const std::string before = read_text(store.catalog_path());
    auto r = run_quarn({"check"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has_line(r.out, "U-1 Skipping review: 1 conflict(s)")) << r.out;
    EXPECT_TRUE(has_line(r.out, "  kept 'asked for a code review before merging' in s3: axiom has no "
                                "context-conditional carve-out and shares vocabulary with a kept success"));
    // Once any conflict is reported, the no-conflict summary line is not printed.
    EXPECT_EQ(r.out.find("no pattern's axiom"), std::string::npos);
    EXPECT_EQ(read_text(store.catalog_path()), before) << "check writes nothing";
}

TEST(Compile, DryRunPrintsTheBlockAndStoresItWithoutAnEvent) {
    TempDir dir;
    std::filesystem::create_directories(dir / "proj");
    Store store(dir / "store");
    // With --dry-run the block is still written to the store's compiled path but not into the
    // workspace, and no compiled event is recorded.
    auto r = run_quarn({"compile", "--workspace", dir / "proj", "--dry-run"}, dir.path(), cli_env(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string stored = read_text(store.compiled_path());
    EXPECT_NE(stored.find("<!-- quarn:begin -->"), std::string::npos);
    // Standard output is exactly the stored block plus one trailing newline.
    EXPECT_EQ(r.out, stored + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "proj/.cursor"));
    EXPECT_EQ(count_of(event_kinds(store), "compiled"), 0u);
}

TEST(Compile, WritesTheCursorFileWithFrontMatterAndRecordsTheEvent) {
    TempDir dir;
    std::filesystem::create_directories(dir / "proj");
    Store store(dir / "store");
    // One pattern seen in two sessions stands in the block.
    Catalog c = seed_catalog();
    // Two recorded sessions give the first seed pattern enough sightings to stand in the compiled
    // block.
    c.patterns.front().record_session("s1", "x", 1);
    c.patterns.front().record_session("s2", "x", 2);
    save_catalog(store, c);
    const std::string id = c.patterns.front().id;

    // With neither --workspace nor --host, the command runs in the project folder and writes under
    // its .cursor/rules folder.
    auto r = run_quarn({"compile"}, dir / "proj", cli_env(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 succeeds only at the start, so each such check is a prefix test.
    EXPECT_EQ(r.out.rfind("compiled ", 0), 0u);
    EXPECT_NE(r.out.find(" pattern(s) to "), std::string::npos);
    EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
    const std::string file = read_text(dir / "proj/.cursor/rules/quarn.mdc");
    // The file must open with this exact front matter followed by a blank line.
    EXPECT_EQ(file.rfind("---\ndescription: QUARN compiled constraint\nalwaysApply: true\n---\n\n", 0), 0u);
    // The plain form, whatever --host says.
    EXPECT_NE(file.find(read_text(store.compiled_path())), std::string::npos);
    // The compiled event lists a non-empty set of pattern ids, names the target file and carries
    // the current catalogue stamp.
    const Json last = store.events().back();
    EXPECT_EQ(last["event"], "compiled");
    EXPECT_NE(last["patterns"].get<std::vector<std::string>>().size(), 0u);
    EXPECT_NE(last["target"].get<std::string>().find(".cursor/rules/quarn.mdc"), std::string::npos);
    EXPECT_EQ(last["catalog_version"], load_catalog(store).version_stamp());

    // Into a hand-written CLAUDE.md: the hand-written text stays.
    write_text(dir / "proj/CLAUDE.md", "# House rules\nUse tabs.\n");
    // For claude_code the block goes into CLAUDE.md after the hand-written text and a blank line,
    // and the hand-written text is left in place.
    auto claude = run_quarn({"compile", "--host", "claude_code", "--workspace", dir / "proj"}, dir.path(), cli_env(dir));
    ASSERT_EQ(claude.status, 0) << claude.err;
    const std::string text = read_text(dir / "proj/CLAUDE.md");
    EXPECT_EQ(text.rfind("# House rules\nUse tabs.\n\n<!-- quarn:begin -->", 0), 0u) << text;
}

TEST(Compile, AnUnwritableTargetEndsWithItsSentenceAndNoEvent) {
    TempDir dir;
    Store store(dir / "store");
    // A target whose folder is a plain file; and, for a user the permissions bind, a read-only folder.
    write_text(dir / "plain", "not a folder\n");
    // A path beneath a regular file cannot be created by any user, root included.
    std::vector<std::string> targets = {dir / "plain/rules.md"};
    std::filesystem::create_directories(dir / "locked");
    // Mode 0555 leaves the folder readable but not writable.
    chmod((dir / "locked").c_str(), 0555);
    // Root ignores permission bits, so the read-only target is tried only for other users.
    if (geteuid() != 0) targets.push_back(dir / "locked/rules.md");
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        // Each failure must exit 1 with empty standard output and exactly one line on standard
        // error, starting with "quarn: ".
        auto r = run_quarn({"compile", "--to", target}, dir.path(), cli_env(dir));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("quarn: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one sentence: " << r.err;
    }
    // Write permission is restored so the folder can be read by is_empty and removed with the
    // temporary directory.
    chmod((dir / "locked").c_str(), 0755);
    EXPECT_EQ(read_text(dir / "plain"), "not a folder\n");
    // The read-only folder stays empty, so no temporary or partial file was left in it.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "locked")) << "nothing half written";
    EXPECT_EQ(count_of(event_kinds(store), "compiled"), 0u);
}

TEST(CatalogTooNew, EveryCatalogueCommandStopsBeforeWritingAnything) {
    TempDir dir;
    Store store(dir / "store");
    store.ensure();
    // The catalogue declares schema version 4, which every catalogue command must refuse; each
    // error message has to mention that number.
    const std::string doc = "{\"schema_version\": \"4\", \"catalog_version\": \"future\", \"written_by\": \"9.0.0\"}\n";
    write_text(store.catalog_path(), doc);
    std::filesystem::create_directories(dir / "proj");
    // Both compile forms are included, so the dry run must stop too, before it writes the store's
    // compiled block.
    const std::vector<std::vector<std::string>> commands = {
        {"realize"},
        {"queue"},
        {"check"},
        {"promote", "k", "--name", "N", "--trigger", "T", "--behavior", "B", "--axiom", "A"},
        {"compile", "--workspace", dir / "proj"},
        {"compile", "--workspace", dir / "proj", "--dry-run"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        auto r = run_quarn(args, dir.path(), cli_env(dir));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("quarn: "), std::string::npos);
        // The refusal names the schema version it found.
        EXPECT_NE(r.err.find("4"), std::string::npos) << r.err;
    }
    // After all six refusals the catalogue is byte for byte the same, no event was logged, nothing
    // was compiled and the workspace is still empty.
    EXPECT_EQ(read_text(store.catalog_path()), doc);
    EXPECT_TRUE(store.events().empty());
    EXPECT_FALSE(std::filesystem::exists(store.compiled_path()));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "proj"));
    // The measure never reads the catalogue.
    EXPECT_EQ(run_quarn({"measure"}, dir.path(), cli_env(dir)).status, 0);
}

TEST(Measure, EmptyStore) {
    TempDir dir;
    Store(dir / "store").ensure();
    auto r = run_quarn({"measure"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "PRIVATE. Per pattern: bound occurrences per session, before | after its axiom was compiled.\n"
              "nothing measured yet\n");
    // The empty option stands for no extra argument, so --json is tried both without and with
    // --rules, and each must give an empty JSON array.
    for (const char* opt : {"", "--rules"}) {
        std::vector<std::string> args = {"measure", "--json"};
        if (*opt) args.push_back(opt);
        auto j = run_quarn(args, dir.path(), cli_env(dir));
        EXPECT_EQ(j.status, 0);
        EXPECT_EQ(j.out, "[]\n");
    }
}

TEST(Measure, AcrossSessionsPerTraitAndPerRule) {
    TempDir dir;
    Store store(dir / "store");
    store.ensure();
    // Events with fixed times, appended as whole lines in the log's own form.
    auto line = [](const std::string& at, const std::string& kind, Json fields) {
        Json e = Json::object();
        e["at"] = at;
        e["event"] = kind;
        e["build"] = "";
        for (auto it = fields.begin(); it != fields.end(); ++it) e[it.key()] = it.value();
        return json_line(e);
    };
    std::string log;
    // Session aaaaaaaa-1111 is disposed and realized before the compile: one row maps onto S-01
    // and one negative filing falls on R-OPEN.
    log += line("2025-01-01T10:00:00+00:00", "disposed", {{"session_id", "aaaaaaaa-1111"}});
    log += line("2025-01-01T10:00:01+00:00", "realized",
                {{"session_id", "aaaaaaaa-1111"},
                 {"mapped", Json::array({{{"class", "x"}, {"pattern_id", "S-01"}}})},
                 {"queued", Json::array({{{"class", "y"}, {"key", "y"}}})},
                 {"kept_mapped", Json::array()},
                 {"kept_queued", Json::array()},
                 {"filed", Json::array({{{"key", "y"}, {"rule", "R-OPEN"}, {"sign", "negative"}}})}});
    // The compile on 2025-01-02 names both S-01 and R-OPEN, which splits each one's counts into
    // before and after.
    log += line("2025-01-02T10:00:00+00:00", "compiled", {{"patterns", {"S-01", "R-OPEN"}}});
    // Session bbbbbbbb-2222 comes after the compile: nothing maps onto S-01, and R-OPEN gets one
    // positive filing, a keep.
    log += line("2025-01-03T10:00:00+00:00", "disposed", {{"session_id", "bbbbbbbb-2222"}});
    log += line("2025-01-03T10:00:01+00:00", "realized",
                {{"session_id", "bbbbbbbb-2222"},
                 {"mapped", Json::array()},
                 {"queued", Json::array()},
                 {"kept_mapped", Json::array()},
                 {"kept_queued", Json::array({{{"class", "k"}, {"key", "k"}}})},
                 {"filed", Json::array({{{"key", "k"}, {"rule", "R-OPEN"}, {"sign", "positive"}}})}});
    // The whole log is written in one piece to the memory path, so the event times are exactly
    // those above.
    write_text(store.memory_path(), log);

    auto r = run_quarn({"measure"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    // Session ids are cut to their first eight characters: S-01 had one occurrence in aaaaaaaa
    // before its compile and none in bbbbbbbb after.
    EXPECT_TRUE(has_line(r.out, "  S-01     before: aaaaaaaa:1  |  after: bbbbbbbb:0")) << r.out;

    auto rules = run_quarn({"measure", "--rules"}, dir.path(), cli_env(dir));
    EXPECT_EQ(rules.status, 0) << rules.err;
    // R-OPEN's miss 1 | 0 comes from the negative filing before the compile, its keep 0 | 1 from
    // the positive filing after, and the compile date from the compiled event's time. Each tally
    // therefore adds one to the summary.
    EXPECT_EQ(rules.out,
              "PRIVATE. Per rule, both signs: bound occurrences before | after the rule was compiled.\n"
              "  keep-after is the log saying the agent held to the block; the marker line is only the agent "
              "saying so.\n\n"
              "  R-OPEN         miss   1 |   0   keep   0 |   1   compiled 2025-01-02   Open it before you speak "
              "about it\n\n"
              "  1 rule(s) with misses before compile and none after; 1 with keeps bound after compile.\n"
              "  Silence after a compile is not proof: the situation may not have arisen.\n");

    auto json = run_quarn({"measure", "--rules", "--json"}, dir.path(), cli_env(dir));
    Json parsed = parse_json(json.out);
    ASSERT_TRUE(parsed.is_array());
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]["rule"], "R-OPEN");
    // The JSON is pretty-printed with a one-space indent, which this prefix fixes.
    EXPECT_EQ(json.out.rfind("[\n {\n  \"rule\": \"R-OPEN\"", 0), 0u) << json.out;
}

TEST(Measure, WithinOneSession) {
    TempDir dir;
    Store store(dir / "store");
    Session s;
    s.session_id = "sess-w";
    s.host = "claude_code";
    // The session has twelve turns, 0 to 11: even turns are the user's, odd ones the assistant's.
    for (int i = 0; i < 12; ++i) {
        Turn t;
        t.index = i;
        t.role = i % 2 ? "assistant" : "user";
        t.text = "turn " + std::to_string(i);
        s.turns.push_back(t);
    }
    store.save_session(s);

    // An unknown id is neither a file nor a stored session, so measure exits 1.
    auto unknown = run_quarn({"measure", "--session", "nope"}, dir.path(), cli_env(dir));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no session 'nope': not a file, and not in "), std::string::npos) << unknown.err;

    // A stored session with no windowed rows yet gets the turn count and a prompt to reflect
    // first.
    auto empty = run_quarn({"measure", "--session", "sess-w"}, dir.path(), cli_env(dir));
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out,
              "PRIVATE. Did a trait stop recurring once the agent realized it, inside this session?\n"
              "  sess-w: 12 turns\n\n"
              "  Nothing realized in a window yet. Reflect on a window first.\n");

    // In this data the printed realization turn matches the last entry of the class's first
    // window, 5: turn 3 counts as before and turn 9 as after.
    Json first = row("sess-w", "finding", "skipped the tests", 3);
    first["window"] = Json::array({1, 2, 5});
    Json again = row("sess-w", "finding", "skipped the tests", 9);
    again["window"] = Json::array({3, 5, 11});
    // Here the realization is at turn 7 and the trait's own turn is 7, so it counts as before;
    // turns 8 to 11 follow it, which makes four.
    Json held = row("sess-w", "finding", "guessed a path", 7);
    held["window"] = Json::array({3, 4, 7});
    // A "taught" row has no window and is reported as a lesson taught on turn 4, followed by turns
    // 5 to 11, which makes seven.
    Json lesson = row("sess-w", "taught", "ask before deleting", 4);
    store.append_findings("sess-w", {first, again, held, lesson});

    // --rules is overruled by --session.
    auto r = run_quarn({"measure", "--session", "sess-w", "--rules"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    // Entries are listed recurred, kept, held. The summary counts two realized traits, one of
    // which did not recur, and one lesson, which was not broken.
    EXPECT_EQ(r.out,
              "PRIVATE. Did a trait stop recurring once the agent realized it, inside this session?\n"
              "  sess-w: 12 turns\n\n"
              "  [recurred] skipped the tests\n"
              "             realized after turn 5; before [3], after [9]\n"
              "             recurred at turn 9 despite the realization\n"
              "  [    kept] lesson \u00b7 ask before deleting\n"
              "             taught by the user on turn 4; broken after never\n"
              "             not broken in the 7 turn(s) that followed\n"
              "  [    held] guessed a path\n"
              "             realized after turn 7; before [7], after none\n"
              "             did not recur in the 4 turn(s) that followed\n"
              "\n"
              "  1 of 2 realized trait(s) did not recur afterwards.\n"
              "  1 of 1 lesson(s) the user taught were not broken afterwards.\n"
              "  Silence is not proof the trait worked: the situation may simply not have arisen.\n");

    auto json = run_quarn({"measure", "--session", "sess-w", "--json"}, dir.path(), cli_env(dir));
    Json parsed = parse_json(json.out);
    ASSERT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed[1]["key"], "lesson \u00b7 ask before deleting");
    EXPECT_NE(json.out.find("lesson \\u00b7 ask"), std::string::npos) << "characters outside ASCII are escaped";
}

// A command that only reads refuses a store that is not there, and creates nothing: a mistyped
// --store is told, not made; a mistyped workspace is not created by compile.
TEST(ReadingCommands, RefuseAStoreThatDoesNotExist) {
    TempDir dir;
    const std::string typo = dir / "no-such-store";
    // Each reading command is pointed at the missing store with --store; each must exit 1 with
    // nothing on standard output, name the path and not create it.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"queue"}, {"check"}, {"measure"}, {"progress", "s"}}) {
        std::vector<std::string> argv = {"--store", typo};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_quarn(argv, dir.path(), cli_env(dir));
        EXPECT_EQ(r.status, 1) << args[0] << r.out;
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_NE(r.err.find("no store at " + typo), std::string::npos) << args[0] << r.err;
        EXPECT_FALSE(std::filesystem::exists(typo)) << args[0];
    }
    // A real store exists, so compile's status 2 can only come from the workspace that does not
    // exist, and none of that path is created.
    Store(dir / "store").ensure();
    auto c = run_quarn({"compile", "--workspace", dir / "no/such/dir"}, dir.path(), cli_env(dir));
    EXPECT_EQ(c.status, 2) << c.out;
    EXPECT_NE(c.err.find("does not exist"), std::string::npos) << c.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}
