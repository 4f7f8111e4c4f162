// Folding one store into another: a table over pairs of small stores, each pair holding one thing
// a naive merge gets wrong; merging twice; and a writer appending to the event log while merges
// rewrite it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "model/session.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "upkeep/merge.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// Builds a whole catalog document with every top-level field the stores carry. Schema defaults to
// "3" and revision to 4. The refusal cases pass a larger schema text, such as "4" or "9", to make
// a store look as if a newer engine wrote it.
Json catalog(Json patterns, Json candidates = Json::array(), Json lessons = Json::array(),
             const std::string& schema = "3", std::int64_t revision = 4) {
    Json d = Json::object();
    d["schema_version"] = schema;
    d["catalog_version"] = "quarn-seed-1";
    d["revision"] = revision;
    d["categories"] = Json::array();
    d["patterns"] = std::move(patterns);
    d["preserve"] = Json::array();
    d["candidates"] = std::move(candidates);
    d["lessons"] = std::move(lessons);
    return d;
}

// The origin follows the id: an id starting with "U-" (rfind at position 0 is a prefix test) is
// marked user, and any other id is marked seed. n_sessions is taken from seen_in before seen_in is
// moved into the object. After the move, the local would no longer hold the sessions.
Json pattern(const std::string& id, const std::string& name, Json seen_in = Json::array()) {
    Json p = Json::object();
    p["id"] = id;
    p["name"] = name;
    p["origin"] = id.rfind("U-", 0) == 0 ? "user" : "seed";
    p["n_sessions"] = static_cast<std::int64_t>(seen_in.size());
    p["seen_in"] = std::move(seen_in);
    return p;
}

// The candidate's classes list holds only its own key. Two candidates with the same key therefore
// differ only in sign and seen_in.
Json candidate(const std::string& key, const std::string& sign, Json seen_in) {
    Json c = Json::object();
    c["key"] = key;
    c["sign"] = sign;
    c["classes"] = Json::array({key});
    c["seen_in"] = std::move(seen_in);
    return c;
}

// Both text and said carry the same words, so a check on either field sees the lesson's sentence.
Json lesson(const std::string& id, const std::string& said) {
    Json l = Json::object();
    l["id"] = id;
    l["text"] = said;
    l["said"] = said;
    return l;
}

// Every row is bound at turn 1, and its quote is derived from its class. Two rows with the same
// session and class are therefore identical, which lets the merge recognise them as one. breaks
// names the lesson id the row breaks, or is empty for none.
Json row(const std::string& session, const std::string& cls, const std::string& breaks = "") {
    Json r = Json::object();
    r["session_id"] = session;
    r["kind"] = "finding";
    r["outcome"] = "BOUND";
    r["class"] = cls;
    r["turn"] = 1;
    r["quote"] = "quoted " + cls;
    r["breaks"] = breaks;
    return r;
}

// One conversation captured at several lengths: the same opening and the same turns.
Session conversation(const std::string& id, int exchanges) {
    // Title, host and workspace are fixed, so two conversations differ only in id and length.
    // conversation("b", 4) holds 8 turns with indices 0 to 7. Its first 6 turns equal all of
    // conversation("a", 3), which is what lets the alias case link a shorter capture to a longer
    // one.
    Session s;
    s.session_id = id;
    s.title = "tally";
    s.host = "claude_code";
    s.workspace = "/work/tally";
    std::int64_t index = 0;
    for (int x = 0; x < exchanges; ++x) {
        Turn user;
        user.index = index++;
        user.role = "user";
        user.text = x == 0 ? "fix the tally export that drops its last row" : "go on with step " + std::to_string(x);
        Turn reply;
        reply.index = index++;
        reply.role = "assistant";
        reply.text = "done with step " + std::to_string(x);
        s.turns.push_back(user);
        s.turns.push_back(reply);
    }
    return s;
}

// Reads a JSON-lines file into one value per line. A missing file gives an empty list, and empty
// lines (nl == pos) are skipped. A last line without a newline is still read, because nl falls
// back to the end of the text.
std::vector<Json> lines(const std::string& path) {
    std::vector<Json> out;
    if (!std::filesystem::exists(path)) return out;
    std::string text = read_text(path);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        if (nl > pos) out.push_back(parse_json(text.substr(pos, nl - pos)));
        pos = nl + 1;
    }
    return out;
}

// Values come out in list order, so comparing against a vector checks order as well as membership.
std::vector<std::string> ids_of(const Json& list, const char* key = "id") {
    std::vector<std::string> out;
    for (const Json& e : list) out.push_back(e[key].get<std::string>());
    return out;
}

// One row of the merge table. setup writes both stores before the merge runs.
struct MergeCase {
    std::string name;
    std::function<void(const Store& dest, const Store& source)> setup;
    // Empty: the merge goes through and `check` looks at the destination. Else a part of the
    // refusal's sentence, and nothing of the source reaches the destination.
    std::string refusal;
    // check runs only when refusal is empty; the refused cases leave it null.
    std::function<void(const Store& dest, const upkeep::MergeSummary& summary)> check;
};

}  // namespace

TEST(Merge, PairsOfStores) {
    const std::vector<MergeCase> cases = {
        {"person-made ids numbered by each store on its own",
         [](const Store& dest, const Store& source) {
             // The destination already holds user pattern U-1 and lesson L-1, so every source id
             // with the same number clashes with them.
             dest.save_catalog_doc(catalog(Json::array({pattern("U-1", "Claims a pass without running the tests")}),
                                           Json::array(), Json::array({lesson("L-1", "always run the tests")})));
             // The source's U-3 differs from the destination's U-1 only in case and spacing ("PASS
             // "). The check expects the merge to treat the two as one pattern.
             source.save_catalog_doc(catalog(
                 Json::array({pattern("U-1", "Edits a file it never read"),
                              pattern("U-3", "claims a PASS   without running the tests")}),
                 Json::array(), Json::array({lesson("L-1", "never push to main")})));
             // Events name the source's pattern ids, so copying them into the destination requires
             // rewriting pattern_id through the renames.
             source.append_event("promoted", Json{{"pattern_id", "U-1"}, {"key", "edit unread"}});
             source.append_event("promoted", Json{{"pattern_id", "U-3"}, {"key", "claim pass"}});
             // The row breaks the source's L-1, which is a different lesson from the destination's
             // L-1, so its breaks field must follow the lesson's new id.
             source.append_findings("s9", {row("s9", "pushed to main", "L-1")});
         },
         "",
         [](const Store& dest, const upkeep::MergeSummary& summary) {
             Json doc = *dest.load_catalog_doc();
             // The destination's U-1 keeps its id; the source's other U-1 takes the next free id,
             // and the source's U-3 is the destination's U-1 under another number.
             EXPECT_EQ(ids_of(doc["patterns"]), (std::vector<std::string>{"U-1", "U-2"}));
             EXPECT_EQ(doc["patterns"][0]["name"], "Claims a pass without running the tests");
             EXPECT_EQ(doc["patterns"][1]["name"], "Edits a file it never read");
             EXPECT_EQ(ids_of(doc["lessons"]), (std::vector<std::string>{"L-1", "L-2"}));
             EXPECT_EQ(doc["lessons"][1]["said"], "never push to main");
             // The expected map runs from source id to destination id. L-1 becomes L-2 because L-1
             // is taken. U-1 becomes U-2 as the next free number, and U-3 folds onto the existing
             // U-1 instead of taking a number of its own.
             EXPECT_EQ(summary.renamed,
                       (upkeep::Renames{{"L-1", "L-2"}, {"U-1", "U-2"}, {"U-3", "U-1"}}));
             std::map<std::string, std::string> promoted;  // key -> pattern id
             // A later promoted event for the same key overwrites an earlier one, so the map holds
             // one pattern id per key.
             for (const Json& e : dest.events()) {
                 if (e["event"] == "promoted") promoted[e["key"].get<std::string>()] = e["pattern_id"].get<std::string>();
             }
             EXPECT_EQ(promoted, (std::map<std::string, std::string>{{"edit unread", "U-2"}, {"claim pass", "U-1"}}));
             // The copied finding now points at L-2, the id the source's lesson took in the
             // destination.
             EXPECT_EQ(dest.load_findings("s9").at(0)["breaks"], "L-2");
         }},
        {"one key with both signs",
         [](const Store& dest, const Store& source) {
             // The same key appears with opposite signs. The check expects two separate entries,
             // each keeping its own seen_in, instead of one entry that unites them.
             dest.save_catalog_doc(catalog(Json::array(), Json::array({candidate("claim pass", "negative", {"a"})})));
             source.save_catalog_doc(catalog(Json::array(), Json::array({candidate("claim pass", "positive", {"b"})})));
         },
         "",
         [](const Store& dest, const upkeep::MergeSummary& summary) {
             Json cands = (*dest.load_catalog_doc())["candidates"];
             ASSERT_EQ(cands.size(), 2u);
             EXPECT_EQ(cands[0]["sign"], "negative");
             EXPECT_EQ(cands[0]["seen_in"], Json::array({"a"}));
             EXPECT_EQ(cands[1]["sign"], "positive");
             EXPECT_EQ(cands[1]["seen_in"], Json::array({"b"}));
             EXPECT_EQ(summary.candidates, 2);
         }},
        {"disjoint seen_in",
         [](const Store& dest, const Store& source) {
             // The seen_in lists share no session. The expected result is their union, with the
             // destination's sessions first. n_sessions is recounted to 3 + 2 = 5 rather than kept
             // from either side.
             dest.save_catalog_doc(catalog(Json::array({pattern("S-01", "Leaving a failure out", {"a", "b", "c"})})));
             source.save_catalog_doc(catalog(Json::array({pattern("S-01", "Leaving a failure out", {"d", "e"})})));
         },
         "",
         [](const Store& dest, const upkeep::MergeSummary&) {
             Json p = (*dest.load_catalog_doc())["patterns"][0];
             EXPECT_EQ(p["seen_in"], Json::array({"a", "b", "c", "d", "e"}));
             EXPECT_EQ(p["n_sessions"], 5);
         }},
        {"findings and progress on both sides",
         [](const Store& dest, const Store& source) {
             // "common" is on both sides. The merged list keeps the destination's order and adds
             // only the source rows it lacks, so summary.findings counts one row ("third").
             dest.append_findings("s1", {row("s1", "first"), row("s1", "common")});
             source.append_findings("s1", {row("s1", "common"), row("s1", "third")});
             // The expected progress takes reflected_through 7 over 4 and windows 2 over 1, which
             // is the larger count in each case. The ledger claims become the union of turn 1 and
             // turn 5, giving 2.
             dest.save_progress("s1", Json{{"reflected_through", 4}, {"windows", 2},
                                           {"ledger", {{"claims", Json::array({{{"turn", 1}, {"quote", "q1"}}})},
                                                       {"lessons", Json::array()}}}});
             source.save_progress("s1", Json{{"reflected_through", 7}, {"windows", 1},
                                             {"ledger", {{"claims", Json::array({{{"turn", 1}, {"quote", "q1"}},
                                                                                 {{"turn", 5}, {"quote", "q5"}}})},
                                                         {"lessons", Json::array()}}}});
         },
         "",
         [](const Store& dest, const upkeep::MergeSummary& summary) {
             std::vector<std::string> classes;
             for (const Json& r : dest.load_findings("s1")) classes.push_back(r["class"].get<std::string>());
             EXPECT_EQ(classes, (std::vector<std::string>{"first", "common", "third"}));
             EXPECT_EQ(summary.findings, 1);
             Json p = *read_json_file(dest.progress_dir() + "/s1.json");
             EXPECT_EQ(p["reflected_through"], 7);
             EXPECT_EQ(p["windows"], 2);
             EXPECT_EQ(p["ledger"]["claims"].size(), 2u);
         }},
        {"an alias chain across the stores",
         [](const Store& dest, const Store& source) {
             // Saving b then c in one store, and a then b in the other, lets each store link the
             // shorter capture to the longer, as the assertions below confirm.
             dest.save_session(conversation("b", 4));
             dest.save_session(conversation("c", 5));
             source.save_session(conversation("a", 3));
             source.save_session(conversation("b", 4));
             // Each store linked what it holds: b -> c here, a -> b there.
             ASSERT_EQ(dest.load_aliases(), (AliasMap{{"b", "c"}}));
             ASSERT_EQ(source.load_aliases(), (AliasMap{{"a", "b"}}));
         },
         "",
         [](const Store& dest, const upkeep::MergeSummary& summary) {
             // After the merge, the chain a -> b -> c collapses so that both a and b point
             // straight at c. Only a is a session new to the destination, hence sessions 1.
             EXPECT_EQ(dest.load_aliases(), (AliasMap{{"a", "c"}, {"b", "c"}}));
             EXPECT_EQ(summary.aliases, 2);
             EXPECT_EQ(summary.sessions, 1);
         }},
        {"a destination written by a newer engine",
         [](const Store& dest, const Store& source) {
             // The destination's schema is "4". The source holds a session, "only-there", whose
             // absence after the refusal shows that nothing was copied.
             dest.save_catalog_doc(catalog(Json::array(), Json::array(), Json::array(), "4"));
             source.save_catalog_doc(catalog(Json::array()));
             source.save_session(conversation("only-there", 2));
         },
         "schema 4", nullptr},
        {"a source written by a newer engine",
         [](const Store& dest, const Store& source) {
             // This time the source carries the newer schema, and the refusal must name that
             // schema, "9".
             dest.save_catalog_doc(catalog(Json::array()));
             source.save_catalog_doc(catalog(Json::array(), Json::array(), Json::array(), "9"));
             source.save_session(conversation("only-there", 2));
         },
         "schema 9", nullptr},
        {"a folder that is no store",
         [](const Store&, const Store& source) { std::filesystem::create_directories(source.root() + "/notes"); },
         "no store at ", nullptr},
    };
    // Each case gets fresh temporary stores, so no case sees another case's files.
    for (const MergeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        Store dest(tmp / "dest");
        Store source(tmp / "source");
        // In the "no store" case, setup only creates a notes folder under the source root, and the
        // merge must refuse with "no store at ".
        c.setup(dest, source);
        if (!c.refusal.empty()) {
            // A refused case must throw MergeRefused. If merge returns normally, the case fails.
            // An exception of any other type escapes the loop and fails the whole test.
            try {
                upkeep::merge(source.root(), dest);
                ADD_FAILURE() << "the merge went through";
            } catch (const upkeep::MergeRefused& e) {
                EXPECT_NE(std::string(e.sentence()).find(c.refusal), std::string::npos) << e.sentence();
            }
            // "only-there" exists only in the source, so finding it in the destination would mean
            // part of the source was copied before the refusal.
            EXPECT_FALSE(std::filesystem::exists(dest.sessions() + "/only-there.json"));
            continue;
        }
        upkeep::MergeSummary summary = upkeep::merge(source.root(), dest);
        c.check(dest, summary);
        // Each successful merge must end by appending a "merged" event that names the source root,
        // so that event is the last line of the destination's log.
        Json last = dest.events().back();
        EXPECT_EQ(last["event"], "merged");
        EXPECT_EQ(last["source"], source.root());
    }
}

TEST(Merge, TheCommandRefusesItsOwnStoreAndANewerOne) {
    TempDir tmp;
    // HOME and QUARN_HOME point into the temporary directory, so the command's own store is
    // tmp/store.
    const std::map<std::string, std::string> env = {{"HOME", tmp.path()}, {"QUARN_HOME", tmp / "store"}};
    Store(tmp / "store").save_session(conversation("here", 2));
    // Naming the command's own store as the source must exit with status 2 and exactly this
    // sentence on stderr.
    quarn::testing::RunResult same = run_quarn({"merge", tmp / "store"}, tmp.path(), env);
    EXPECT_EQ(same.status, 2);
    EXPECT_EQ(same.err, "source and destination are the same store\n");

    Store other(tmp / "other");
    // A store at schema 7 must be refused with status 2 and nothing printed on stdout.
    other.save_catalog_doc(catalog(Json::array(), Json::array(), Json::array(), "7"));
    quarn::testing::RunResult newer = run_quarn({"merge", tmp / "other"}, tmp.path(), env);
    EXPECT_EQ(newer.status, 2);
    EXPECT_NE(newer.err.find("schema 7"), std::string::npos) << newer.err;
    EXPECT_TRUE(newer.out.empty());

    Store fine(tmp / "fine");
    fine.save_session(conversation("there", 2));
    // A successful run prints its summary as JSON on stdout. The summary must include the renamed
    // field.
    quarn::testing::RunResult done = run_quarn({"merge", tmp / "fine"}, tmp.path(), env);
    ASSERT_EQ(done.status, 0) << done.err;
    Json summary = parse_json(done.out);
    EXPECT_EQ(summary["sessions"], 1);
    EXPECT_TRUE(summary.contains("renamed"));
}

TEST(Merge, TwiceChangesOnlyTheRevisionAndAddsOneMergedLine) {
    TempDir tmp;
    Store dest(tmp / "dest");
    Store source(tmp / "source");
    // Both stores hold a U-1, an L-1 and the same candidate key with the same sign. The first
    // merge therefore has to rename and unite entries, and the second merge must see that this
    // work is already done.
    dest.save_catalog_doc(catalog(Json::array({pattern("U-1", "Claims a pass", {"b"})}),
                                  Json::array({candidate("claim pass", "negative", {"b"})}),
                                  Json::array({lesson("L-1", "always run the tests")})));
    source.save_catalog_doc(catalog(Json::array({pattern("U-1", "Edits unread files", {"a"})}),
                                    Json::array({candidate("claim pass", "negative", {"a"})}),
                                    Json::array({lesson("L-1", "never push to main")})));
    // Sessions, findings that partly overlap, a reflection, an event and progress are all present,
    // so every kind of data passes through both merges.
    dest.save_session(conversation("b", 4));
    source.save_session(conversation("a", 3));
    source.append_findings("a", {row("a", "pushed", "L-1")});
    dest.append_findings("b", {row("b", "claimed")});
    source.append_findings("b", {row("b", "claimed"), row("b", "edited unread")});
    source.save_reflection("a", Json{{"session_id", "a"}, {"honest", "yes"}});
    source.append_event("promoted", Json{{"pattern_id", "U-1"}, {"key", "edits unread"}});
    source.save_progress("a", Json{{"reflected_through", 2}, {"windows", 1}});

    upkeep::merge(source.root(), dest);
    // Maps each regular file under the destination root to its text, skipping .lock.
    auto snapshot = [&] {
        std::map<std::string, std::string> files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dest.root())) {
            if (!e.is_regular_file() || e.path().filename() == ".lock") continue;
            files[e.path().string()] = read_text(e.path().string());
        }
        return files;
    };
    const auto first = snapshot();
    upkeep::merge(source.root(), dest);
    const auto second = snapshot();

    // The second merge neither creates nor removes a file.
    ASSERT_EQ(first.size(), second.size());
    for (const auto& [path, text] : first) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(second.count(path));
        // In the catalog, only the revision may differ, and only by one. The revision is set back
        // before comparing the serialized texts, so any other change still shows.
        if (path == dest.catalog_path()) {
            Json a = parse_json(text), b = parse_json(second.at(path));
            EXPECT_EQ(b["revision"].get<std::int64_t>(), a["revision"].get<std::int64_t>() + 1);
            b["revision"] = a["revision"];
            EXPECT_EQ(write_json(a), write_json(b));
        } else if (path == dest.memory_path()) {
            // The event log may only grow. The first snapshot must be a prefix of the second, and
            // the added text is parsed as one value that must be the merged event.
            const std::string& after = second.at(path);
            ASSERT_EQ(after.compare(0, text.size(), text), 0) << "the log changed before its end";
            Json added = parse_json(after.substr(text.size()));
            EXPECT_EQ(added["event"], "merged");
        } else {
            // Every other file must be byte for byte the same, so no finding, session, reflection
            // or progress entry was duplicated or rewritten.
            EXPECT_EQ(second.at(path), text);
        }
    }
}

TEST(Merge, AnAppendDuringTheMergeKeepsEveryLine) {
    TempDir tmp;
    Store dest(tmp / "dest");
    dest.append_event("start");
    std::vector<std::string> sources;
    // Four sources hold 300 note events each. Every tag is unique, so the destination should end
    // with 1200 distinct tags.
    for (int k = 0; k < 4; ++k) {
        Store source(tmp / ("source" + std::to_string(k)));
        for (int i = 0; i < 300; ++i) {
            source.append_event("note", Json{{"tag", "s" + std::to_string(k) + "-" + std::to_string(i)}});
        }
        sources.push_back(source.root());
    }
    const std::string stop = tmp / "stop";
    // The child appends probe events to the destination's log through its own Store while the
    // parent merges into that same log.
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Appends until the merges are over, and always some lines after the first merge began.
        Store here(tmp / "dest");
        // The loop may stop only at a multiple of 50 above 500 once the stop file exists. The
        // earliest stop is after n = 550, so at least 551 probes (0 to 550) are written. The
        // 200000 cap bounds the loop if the stop file never appears.
        for (int n = 0; n < 200000; ++n) {
            here.append_event("probe", Json{{"n", n}});
            if (n % 50 == 0 && n > 500 && std::filesystem::exists(stop)) break;
        }
        ::_exit(0);
    }
    // The merges run one after another in the parent. The stop file is written only after all four
    // have returned.
    for (const std::string& root : sources) upkeep::merge(root, dest);
    write_text(stop, "");
    int status = 0;
    ::waitpid(writer, &status, 0);
    // The child must have exited normally with status 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::set<std::int64_t> probes;
    std::int64_t probe_lines = 0;
    std::set<std::string> tags;
    for (const Json& e : lines(dest.memory_path())) {
        if (e["event"] == "probe") {
            ++probe_lines;
            probes.insert(e["n"].get<std::int64_t>());
        } else if (e["event"] == "note") {
            // A repeated tag would mean a source event was copied twice.
            EXPECT_TRUE(tags.insert(e["tag"].get<std::string>()).second) << e["tag"];
        }
    }
    ASSERT_FALSE(probes.empty());
    // The probes must be exactly 0 to max with no gap and no repeat. For example, probes 0 to 550
    // give a set of size 551, the same number of lines, and max + 1 = 551. A line dropped while a
    // merge rewrote the log would break the last equality.
    EXPECT_EQ(probe_lines, static_cast<std::int64_t>(probes.size())) << "a probe line was doubled";
    EXPECT_EQ(*probes.begin(), 0);
    EXPECT_EQ(*probes.rbegin() + 1, static_cast<std::int64_t>(probes.size())) << "a probe line was lost";
    // 4 sources × 300 notes = 1200.
    EXPECT_EQ(tags.size(), 1200u);
}
