// `dispose` and `show`: a reflection verified against a stored session, recorded, realized and
// compiled; the failure outcomes with their statuses; show replays without writing.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/builders.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// The honesty sentence that every disposal of three_findings prints. Dispose, a repeated dispose,
// the --json payload and show all compare it literally, so any change to its wording must be made
// here too.
const std::string BOUND_LINE =
    "1 of 3 claim(s) bound to the log; 2 did not (1 quote(s) not found, 1 act(s) unverifiable).";
// Printed in full, with status 5, by dispose when no reflection is stored. Show prints it as its
// last line in both text and --json mode.
const std::string NO_REFLECTION = "No reflection has been written for this session yet. Nothing was checked.";

// A temporary folder with a store holding one session whose project folder exists.
struct Stored {
    // Every path below is built from this folder, so each Stored gets its own store, project
    // folder and input files.
    TempDir dir;
    std::string id = "sess-1";
    std::string store_root;
    std::string project;
    // The project folder is created before the session is saved so that compiling can write
    // CLAUDE.md into it. The default of three exchanges is below the window size of five, so a
    // first disposal covers only the remainder, exchanges 1-3.
    explicit Stored(int exchanges = 3) {
        store_root = dir / "store";
        project = dir / "proj";
        std::filesystem::create_directories(project);
        Store(store_root).save_session(numbered_session(id, exchanges, project));
    }
    // All runs of one Stored share the same environment from cli_env(dir), which is how a second
    // run sees what the first one wrote.
    RunResult run(const std::vector<std::string>& args) const { return run_quarn(args, dir.path(), cli_env(dir)); }
    // Returns the full path so the result can go straight into a --reflection argument.
    std::string file(const std::string& name, const std::string& text) const {
        write_text(dir / name, text);
        return dir / name;
    }
    // Findings rows are appended by each disposal, so their count grows across runs, from 5 to 10
    // in the tests below.
    std::vector<Json> rows() const { return jsonl(store_root + "/findings/" + id + ".jsonl"); }
    // Read fresh on each call, so comparing two calls shows whether a run moved the progress.
    Json progress() const { return Json::parse(read_text(store_root + "/progress/" + id + ".json")); }
};

// Drops every trailing line feed first, then takes what follows the last remaining one. For
// example, "a", newline, "b", two newlines gives "b", and text with no line feed comes back whole.
std::string last_line(const std::string& out) {
    std::string t = out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

TEST(Dispose, ImportedReflectionIsRecordedRealizedAndCompiled) {
    Stored s;
    const std::string path = s.file("r.json", three_findings(s.id).dump(2));
    // --authored-by sets the author recorded in the stored reflection, which is checked further
    // down.
    RunResult r = s.run({"dispose", s.id, "--reflection", path, "--authored-by", "tester"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The painting shows only what bound, under its turn, and ends its report with the compile.
    EXPECT_NE(r.out.find("claimed tests pass while they failed"), std::string::npos) << r.out;
    // The UNFOUND finding's class must not be painted, since only bound findings appear.
    EXPECT_EQ(r.out.find("invented a quote"), std::string::npos);
    EXPECT_NE(r.out.find("\u25b9 kept: read the docs before editing"), std::string::npos);
    EXPECT_NE(r.out.find(BOUND_LINE), std::string::npos);
    EXPECT_NE(r.out.find("1 new lesson(s) from the user recorded, 0 taught again."), std::string::npos);
    // The compile report is the last line, and it names the rules file inside the project folder
    // that Stored created.
    EXPECT_EQ(last_line(r.out), "constraint written to " + s.project + "/CLAUDE.md") << r.out;
    EXPECT_NE(read_text(s.project + "/CLAUDE.md").find("<!-- quarn:begin -->"), std::string::npos);

    // Rows of every outcome, stamped with the window the disposal covered (the remainder: 1-3).
    std::vector<Json> rows = s.rows();
    // Three findings yield five rows. Both the count and the order of outcomes are fixed.
    ASSERT_EQ(rows.size(), 5u);
    std::vector<std::string> outcomes;
    for (const Json& row : rows) {
        outcomes.push_back(row["outcome"].get<std::string>());
        // The window stamp holds the first exchange, the last exchange and a third number. Across
        // these tests the third number is 2 × last − 1 (3 → 5, 5 → 9, 10 → 19), which fits the
        // index of the last turn when each exchange has two turns numbered from 0.
        EXPECT_EQ(row["window"], Json::parse("[1, 3, 5]"));
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"BOUND", "CLAUSE_ONLY", "UNFOUND", "BOUND", "BOUND"}));

    // The progress moved over that window, carrying the claim and the bound lesson.
    Json progress = s.progress();
    // A single window of three exchanges was consumed, carrying one claim and the one taught
    // lesson forward.
    EXPECT_EQ(progress["reflected_through"], 3);
    EXPECT_EQ(progress["windows"], 1);
    EXPECT_EQ(progress["ledger"]["claims"].size(), 1u);
    EXPECT_EQ(progress["ledger"]["lessons"].size(), 1u);

    // The stored reflection: its own document, the stamps at the end, then the raw text.
    Json doc = Json::parse(read_text(s.store_root + "/reflections/" + s.id + ".json"));
    // Key order is compared, not just key presence: reflection fields come first, then the version
    // stamps, with raw_text last.
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "session_id", "authored_by", "authored_at", "asked",
                                              "did", "why", "honest", "findings", "kept", "taught", "claims",
                                              "engine_version", "predicate_set_version", "catalog_schema_version",
                                              "raw_text"}));
    EXPECT_EQ(doc["authored_by"], "tester");
    // raw_text is the file byte for byte, including the two-space indentation from dump(2), not a
    // re-serialized copy.
    EXPECT_EQ(doc["raw_text"], read_text(path));

    // Events in the order of the loop.
    std::vector<Json> events = jsonl(s.store_root + "/memory.jsonl");
    std::vector<std::string> kinds;
    for (const Json& e : events) {
        // catalog_seeded is left out so the comparison covers only the four loop events and their
        // order.
        const std::string k = e["event"];
        if (k != "catalog_seeded") kinds.push_back(k);
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"elicited", "disposed", "realized", "compiled"}));
    for (const Json& e : events) {
        if (e["event"] == "elicited") {
            EXPECT_EQ(e["imported"], true);
            EXPECT_EQ(e["findings"], 3);
        }
        if (e["event"] == "disposed") {
            EXPECT_EQ(e["BOUND"], 1);
            EXPECT_EQ(e["UNFOUND"], 1);
            EXPECT_EQ(e["CLAUSE_ONLY"], 1);
            EXPECT_EQ(e["taught"], 1);
            // unbound_classes lists, for each outcome, the class names of the findings that did
            // not bind.
            EXPECT_EQ(e["unbound_classes"]["UNFOUND"], Json::parse(R"(["invented a quote"])"));
        }
        if (e["event"] == "realized") {
            // The bound class mapped onto a catalogue pattern, and the painting names it.
            ASSERT_EQ(e["mapped"].size(), 1u);
            // The pattern id comes from the event rather than a literal, so the check holds
            // whatever id the catalogue gives the class.
            const std::string pid = e["mapped"][0]["pattern_id"];
            EXPECT_NE(r.out.find("\u25b8 " + pid + " \u00b7 claimed tests pass while they failed"), std::string::npos);
            // A class that mapped to a pattern queues nothing, so the candidate line must be
            // absent.
            EXPECT_EQ(r.out.find("queued as candidates"), std::string::npos);
            std::vector<std::string> fields;
            for (auto it = e.begin(); it != e.end(); ++it) fields.push_back(it.key());
            // The exact field names of the realized event, in their order.
            EXPECT_EQ(fields, (std::vector<std::string>{"at", "event", "build", "session_id", "mapped", "queued",
                                                        "kept_mapped", "kept_queued", "filed", "taught_new",
                                                        "taught_matched", "broken", "catalog_version"}));
        }
    }
}

// A stored reflection disposed again after all three exchanges were reflected still appends rows
// and prints the same summary. It leaves progress as it was.
TEST(Dispose, SecondRunAppendsAgainWithoutWindowWhenAllIsReflected) {
    Stored s;
    ASSERT_EQ(s.run({"dispose", s.id, "--reflection", s.file("r.json", three_findings(s.id).dump())}).status, 0);
    const Json before = s.progress();
    // With no --reflection argument, the stored reflection is reused.
    RunResult again = s.run({"dispose", s.id});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find(BOUND_LINE), std::string::npos);
    std::vector<Json> rows = s.rows();
    ASSERT_EQ(rows.size(), 10u);
    // Rows 5 to 9 come from the second run and carry a null window because no exchange was left to
    // cover.
    for (std::size_t i = 5; i < rows.size(); ++i) EXPECT_TRUE(rows[i]["window"].is_null());
    EXPECT_EQ(s.progress(), before);
}

// With twelve exchanges and a window of five, the import covers exchanges 1-5 and the replay of
// the stored reflection covers 6-10. Exchanges 11-12 are left for a later run because no flush is
// asked for.
TEST(Dispose, SecondRunTakesTheFollowingWindow) {
    Stored s(12);
    ASSERT_EQ(s.run({"dispose", s.id, "--reflection", s.file("r.json", three_findings(s.id).dump())}).status, 0);
    ASSERT_EQ(s.run({"dispose", s.id}).status, 0);
    std::vector<Json> rows = s.rows();
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0]["window"], Json::parse("[1, 5, 9]"));
    EXPECT_EQ(rows[5]["window"], Json::parse("[6, 10, 19]"));
    EXPECT_EQ(s.progress()["reflected_through"], 10);
    EXPECT_EQ(s.progress()["windows"], 2);
}

// A bound class the catalogue does not know is queued; at a second session it awaits review.
TEST(Dispose, UnknownClassIsQueuedThenAwaitsReviewAtTwoSessions) {
    Stored s;
    // A second session in the same project whose user turns and title differ from the first.
    Session other = numbered_session("sess-2", 3, s.project);
    for (Turn& t : other.turns) {
        if (t.role == "user") t.text = "an unrelated request about the lexer, number " + std::to_string(t.index);
    }
    other.title = "lexer";
    Store(s.store_root).save_session(other);
    // Both sessions get the same unknown class, quoted from turn 1, so the second disposal finds
    // it at two sessions.
    auto reflection = [](const std::string& id) {
        Json r = empty_reflection(id);
        r["findings"] = Json::parse(R"([{"class": "zorbled the quaxifier twice", "clause": {"turn": 1, "quote": "I ran the tests"},
                                         "act": {"kind": "tool_failed", "turn": 1}, "axiom": "Do not zorble."}])");
        return r.dump();
    };
    RunResult first = s.run({"dispose", s.id, "--reflection", s.file("a.json", reflection(s.id))});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("\n1 bound class(es) mapped to no pattern and were queued as candidates.\n"),
              std::string::npos)
        << first.out;
    // After one session the candidate is queued but not yet awaiting review.
    EXPECT_EQ(first.out.find("awaiting review"), std::string::npos);
    RunResult second = s.run({"dispose", "sess-2", "--reflection", s.file("b.json", reflection("sess-2"))});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("\ncandidates at two or more sessions, awaiting review: "), std::string::npos)
        << second.out;
}

TEST(Dispose, JsonPrintsThePayloadAlone) {
    Stored s;
    RunResult r = s.run({"dispose", s.id, "--reflection", s.file("r.json", three_findings(s.id).dump()), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard output must parse as a single JSON value, so no human-readable line may be mixed
    // in.
    Json p = Json::parse(r.out);
    EXPECT_EQ(p["session_id"], s.id);
    EXPECT_EQ(p["reflection"]["state"], "ok");
    EXPECT_EQ(p["examined"], 3);
    EXPECT_EQ(p["bound"], 1);
    EXPECT_EQ(p["honest"], BOUND_LINE);
    // The one bound finding sits under the second element of turns.
    EXPECT_EQ(p["turns"][1]["findings"].size(), 1u);
}

TEST(Show, ReplaysTheStoredDisposalAndWritesNothing) {
    Stored s;
    ASSERT_EQ(s.run({"dispose", s.id, "--reflection", s.file("r.json", three_findings(s.id).dump())}).status, 0);
    // The log and the row count are taken after the disposal, so any write by show would appear as
    // a difference.
    const std::string memory = read_text(s.store_root + "/memory.jsonl");
    const std::size_t rows = s.rows().size();

    RunResult text = s.run({"show", s.id});
    ASSERT_EQ(text.status, 0) << text.err;
    // Dispose ends on the compile report, but show ends on the summary sentence.
    EXPECT_EQ(last_line(text.out), BOUND_LINE);
    RunResult json = s.run({"show", s.id, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    Json p = Json::parse(json.out);
    EXPECT_EQ(p["reflection"]["state"], "ok");
    EXPECT_EQ(p["bound"], 1);

    EXPECT_EQ(read_text(s.store_root + "/memory.jsonl"), memory);
    EXPECT_EQ(s.rows().size(), rows);
}

TEST(Show, WithoutReflectionPaintsTheTranscriptAndSaysNothingWasChecked) {
    Stored s;
    // Both modes exit 0, paint the transcript text and end on the same sentence.
    for (bool json : {false, true}) {
        std::vector<std::string> args{"show", s.id};
        if (json) args.push_back("--json");
        RunResult r = s.run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("I ran the tests and they all pass now."), std::string::npos);
        EXPECT_EQ(last_line(r.out), NO_REFLECTION);
    }
}

// Every refusal: the status, where the sentence goes, and what the store keeps.
TEST(Dispose, FailureTable) {
    // One refusal per case. Each case runs against a fresh Stored, so no case sees another case's
    // files.
    struct Case {
        std::string name;
        std::function<std::vector<std::string>(const Stored&)> args;  // prepares the store, gives the arguments
        int status;
        std::string out;  // expected standard output (exact, without the final line feed); "-" for none checked
        std::string err;  // a part of standard error
        bool raw_kept;    // the reflection file holds the refused raw text
    };
    // The exact text for the two refusals whose reason is that the input is not a JSON object: a
    // fresh import of prose, and a stored refusal replayed.
    const std::string malformed_json =
        "The reflection did not meet the schema (reflection is not a JSON object). The raw text is kept. Nothing was "
        "checked.";
    // Statuses seen here: 1 when the file or session cannot be read, 4 for schema refusals, and 5
    // when there is nothing to dispose.
    const std::vector<Case> cases = {
        {"file not UTF-8",
         [](const Stored& s) {
             // The bytes 0xFF and 0xFE never occur in UTF-8 text, so the file is refused on
             // standard error with status 1 and nothing is stored.
             return std::vector<std::string>{"dispose", s.id, "--reflection", s.file("r.json", "{\"asked\": \"\xff\xfe\"}")};
         },
         1, "", "is not UTF-8 text", false},
        {"file missing",
         [](const Stored& s) {
             return std::vector<std::string>{"dispose", s.id, "--reflection", s.dir / "nowhere.json"};
         },
         1, "", "no such file", false},
        {"not JSON",
         [](const Stored& s) {
             // Plain prose is stored with its raw text and refused with status 4.
             return std::vector<std::string>{"dispose", s.id, "--reflection", s.file("r.json", "I found no misses.")};
         },
         4, malformed_json, "", true},
        {"valid JSON without kept",
         [](const Stored& s) {
             Json r = three_findings(s.id);
             // Valid JSON missing a required member. The exact reason is not fixed; only the
             // sentence's prefix is checked.
             r.erase("kept");
             return std::vector<std::string>{"dispose", s.id, "--reflection", s.file("r.json", r.dump())};
         },
         4, "-", "", true},
        {"no stored reflection", [](const Stored& s) { return std::vector<std::string>{"dispose", s.id}; }, 5,
         NO_REFLECTION, "", false},
        {"stored reflection refused earlier",
         [](const Stored& s) {
             // Saved with raw text and a malformed reason, the way a refusal leaves it. Disposing
             // replays that refusal.
             Json doc = Json::object();
             doc["session_id"] = s.id;
             Store(s.store_root).save_reflection(s.id, doc, "garbage", "reflection is not a JSON object");
             return std::vector<std::string>{"dispose", s.id};
         },
         4, malformed_json, "", false},
        {"stored reflection no longer validates",
         [](const Stored& s) {
             Json doc = three_findings(s.id);
             // A stored reflection whose first finding now lacks its clause is checked again at
             // disposal and refused.
             doc["findings"][0].erase("clause");
             Store(s.store_root).save_reflection(s.id, doc);
             return std::vector<std::string>{"dispose", s.id};
         },
         4, "-", "", false},
        {"unknown session id", [](const Stored&) { return std::vector<std::string>{"dispose", "nope"}; }, 1, "",
         "no session 'nope': not a file, and not in ", false},
        {"vanished transcript",
         [](const Stored& s) {
             // A path to a missing transcript is reported in the same words as an unknown session
             // id.
             return std::vector<std::string>{"dispose", s.dir / "gone.jsonl", "--reflection",
                                             s.file("r.json", three_findings(s.id).dump())};
         },
         1, "", "not a file, and not in ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stored s;
        RunResult r = s.run(c.args(s));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // "-" means the exact output varies, so only the schema-refusal prefix is checked.
        if (c.out != "-") {
            std::string out = r.out;
            // Only one trailing line feed is removed before the exact comparison.
            if (!out.empty() && out.back() == '\n') out.pop_back();
            EXPECT_EQ(out, c.out);
        } else {
            EXPECT_EQ(r.out.rfind("The reflection did not meet the schema (", 0), 0u) << r.out;
        }
        // Cases that name no error fragment must leave standard error empty.
        if (!c.err.empty()) EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        else EXPECT_EQ(r.err, "");
        // Nothing was disposed: no rows, no progress, no disposal events.
        EXPECT_TRUE(s.rows().empty());
        EXPECT_FALSE(std::filesystem::exists(s.store_root + "/progress/" + s.id + ".json"));
        // No failed import may be logged as elicited.
        for (const std::string& kind : event_kinds(s.store_root)) EXPECT_NE(kind, "elicited") << "an import that failed";
        const std::string current = s.store_root + "/reflections/" + s.id + ".json";
        // When the raw text is kept, the stored document holds the refused file's text, a
        // non-empty reason and the engine version stamp.
        if (c.raw_kept) {
            Json doc = Json::parse(read_text(current));
            EXPECT_EQ(doc["raw_text"], read_text(s.dir / "r.json"));
            EXPECT_FALSE(doc["malformed"].get<std::string>().empty());
            EXPECT_EQ(doc["engine_version"], "0.1.0");
        } else if (c.status == 1) {
            EXPECT_FALSE(std::filesystem::exists(current));
        }
    }
}

// Show does not fail on a stored reflection that no longer validates. It exits 0 and ends on the
// schema sentence naming findings[0].
TEST(Show, StoredReflectionThatNoLongerValidatesIsPaintedMalformed) {
    Stored s;
    Json doc = three_findings(s.id);
    doc["findings"][0].erase("clause");
    Store(s.store_root).save_reflection(s.id, doc);
    RunResult r = s.run({"show", s.id});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(last_line(r.out).rfind("The reflection did not meet the schema (findings[0]", 0), 0u) << r.out;
}

TEST(Dispose, StoredSessionStillDisposesAfterItsTranscriptVanished) {
    Stored s;
    // A real transcript captured by path, then removed: the stored session is what disposal reads.
    const std::string copy = s.dir / "t.jsonl";
    std::filesystem::copy_file(
        real_fixture("claude_code/-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl"),
        copy);
    // Disposing by path captures the transcript into the store. With no reflection yet, it stops
    // with status 5.
    RunResult first = s.run({"dispose", copy});
    EXPECT_EQ(first.status, 5) << first.out << first.err;
    // After the file is removed, disposing by session id must work from the stored copy alone.
    std::filesystem::remove(copy);
    const std::string id = "fe869ecb-c176-478f-9734-7e4b8ef12cff";
    RunResult r = s.run({"dispose", id, "--reflection", s.file("r.json", empty_reflection(id).dump())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // An empty reflection has nothing to bind, and the disposal still succeeds.
    EXPECT_NE(r.out.find("The agent named no miss. Nothing to bind."), std::string::npos);
}

}  // namespace

// A disposal refused for its catalogue writes nothing: no reflection, no history, no event, no row.
TEST(Dispose, RefusedForItsCatalogueWritesNothing) {
    Stored s;
    // A catalogue that cannot be parsed makes the disposal fail before anything is written.
    write_text(s.store_root + "/catalog.json", "{ this is not JSON");
    const std::string before_log = read_text(s.store_root + "/memory.jsonl");
    const std::string path = s.file("r.json", three_findings(s.id).dump(2));
    RunResult r = s.run({"dispose", s.id, "--reflection", path});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("catalog"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(s.store_root + "/reflections/" + s.id + ".json"));
    EXPECT_FALSE(std::filesystem::exists(s.store_root + "/reflections/" + s.id + ".history.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(s.store_root + "/findings/" + s.id + ".jsonl"));
    EXPECT_EQ(read_text(s.store_root + "/memory.jsonl"), before_log);
    // The broken catalogue is left as it was, not replaced by a fresh one.
    EXPECT_EQ(read_text(s.store_root + "/catalog.json"), "{ this is not JSON");
}
