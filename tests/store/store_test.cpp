/*
 * Tests the Store's files on disk and the conversation linking beside it, each in its own
 * temporary directory. Sessions, findings, reflections, progress, events, aliases and key caches
 * are written through the Store, or directly with write_text, and then read back. This pins both
 * the API results and the exact bytes of the files. The conversation tests build sessions with
 * make_session and numbered and check overlap, conversation_key, canonical_map and resolve. Later
 * tests cover sweeping temporaries, torn event lines, id-to-file naming, files under the older
 * names, and how a store root is found for a host or project.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "store/conversation.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// Turns alternate user then assistant from position 0, and each turn's index equals its position.
// Sessions with the same workspace and opening user text share a conversation key, as
// KeysAndThresholds relies on.
Session make_session(const std::string& id, const std::vector<std::string>& texts, const std::string& workspace = "/w",
                     const std::string& captured_at = "2025-01-01T00:00:00+00:00") {
    Session s;
    s.session_id = id;
    s.host = "claude_code";
    s.workspace = workspace;
    s.captured_at = captured_at;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        Turn t;
        t.index = static_cast<std::int64_t>(i);
        t.role = i % 2 == 0 ? "user" : "assistant";
        t.text = texts[i];
        s.turns.push_back(t);
    }
    return s;
}

// Every list starts with "open the project", so sessions built from it share their first user
// turn. The later turns carry the tag, so a different tag gives a session that diverges after the
// opening.
std::vector<std::string> numbered(int n, const std::string& tag = "turn") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(i == 0 ? "open the project" : tag + " " + std::to_string(i));
    return out;
}

// Characters outside the kept set become underscores, and a run of them collapses to one. An empty
// id becomes "session", and a 200-character id is cut to 120.
TEST(SafeId, Table) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"a/b c", "a_b_c"},
        {"a/ /b", "a_b"},
        {"x.y-z_w", "x.y-z_w"},
        {"", "session"},
        {"\u00e9t\u00e9", "_t_"},
        {std::string(200, 'a'), std::string(120, 'a')},
    };
    for (const Case& c : cases) EXPECT_EQ(safe_id(c.in), c.out) << c.in;
}

// Every reader returns empty or nothing on a missing root, and none of them creates the root
// folder.
TEST(Store, AbsentStoreReadsEmptyAndCreatesNothing) {
    TempDir tmp;
    Store st(tmp / "missing");
    EXPECT_TRUE(st.list_sessions().empty());
    EXPECT_TRUE(st.events().empty());
    EXPECT_TRUE(st.load_findings("x").empty());
    EXPECT_TRUE(st.all_findings().empty());
    EXPECT_TRUE(st.load_aliases().empty());
    EXPECT_FALSE(st.load_session("x"));
    EXPECT_FALSE(st.load_catalog_doc());
    EXPECT_TRUE(st.load_progress("x").empty());
    EXPECT_TRUE(st.reflection_history("x").empty());
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

// An explicit root wins. Otherwise the second argument is trimmed and a leading ~ expands to the
// home folder, and a blank or empty value falls back to .quarn.
TEST(Store, RootResolution) {
    const std::string qh = "  ~/qh \n";
    EXPECT_EQ(Store::open("", qh).root(), home_dir() + "/qh");
    EXPECT_EQ(Store::open("given", qh).root(), "given");
    EXPECT_EQ(Store::open("", "  ").root(), ".quarn");
    EXPECT_EQ(Store::open("", "").root(), ".quarn");
}

// Saving the same id twice leaves one file, listed under the original id "id/1" rather than its
// file-safe form.
TEST(Store, SessionFileIsTheIndentedDocumentWithoutFinalNewline) {
    TempDir tmp;
    Store st(tmp.path());
    Session s = make_session("id/1", {"hello"});
    std::string path = st.save_session(s);
    // An id that is not safe in a file name keeps its safe form and a digest of itself.
    EXPECT_EQ(path, tmp / ("sessions/id_1~" + sha256_hex("id/1").substr(0, 16) + ".json"));
    EXPECT_EQ(read_text(path), session_document(s));
    st.save_session(s);
    EXPECT_EQ(st.list_sessions(), std::vector<std::string>{"id/1"});
    ASSERT_TRUE(st.load_session("id/1"));
    // No temporary file stays behind.
    EXPECT_EQ(list_names(tmp / "sessions").size(), 1u);
}

// A malformed session file raises JsonError with the file's path in its message. A malformed
// conversation-key cache reads as empty instead of throwing.
TEST(Store, InvalidJsonIsAnErrorNamingTheFile) {
    TempDir tmp;
    Store st(tmp.path());
    write_text(tmp / "sessions/bad.json", "{not json");
    try {
        st.load_session("bad");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_NE(std::string(e.what()).find("sessions/bad.json"), std::string::npos);
    }
    write_text(tmp / "conversation_keys.json", "[broken");
    EXPECT_TRUE(st.load_conversation_keys().empty());
}

// Keys come in the order at, event, build, then the caller's fields. The line ends with a newline,
// the event key is written with a space after its colon, and the time ends in a +00:00 offset
// right after its first 19 characters.
TEST(Store, EventsHaveTheirKeysFirstInOrder) {
    TempDir tmp;
    Store st(tmp.path());
    Json fields = Json::object();
    fields["x"] = 1;
    fields["y"] = "two";
    st.append_event("captured", fields);
    std::vector<Json> ev = st.events();
    ASSERT_EQ(ev.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ev[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "event", "build", "x", "y"}));
    std::string line = read_text(st.memory_path());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find("\"event\": \"captured\""), line.find("\"event\""));
    EXPECT_EQ(ev[0]["at"].get<std::string>().substr(19), "+00:00");
}

// The raw text goes to the history entry but not to the current reflection. History entries start
// with recorded_at, and its length matches a timestamp with six fraction digits.
TEST(Store, ReflectionsAndHistory) {
    TempDir tmp;
    Store st(tmp.path());
    Json doc = Json::parse(R"({"authored_by": "m", "findings": []})");
    st.save_reflection("s1", doc, "raw text", "");
    st.save_reflection("s1", doc);
    Json cur = *st.load_reflection("s1");
    EXPECT_FALSE(cur.contains("raw_text"));
    std::vector<Json> hist = st.reflection_history("s1");
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(hist[0].begin().key(), "recorded_at");
    EXPECT_EQ(hist[0]["raw_text"], "raw text");
    EXPECT_EQ(hist[0]["recorded_at"].get<std::string>().size(), std::string("2025-01-31T09:05:00.123456+00:00").size());
    EXPECT_EQ(st.list_reflections(), std::vector<std::string>{"s1"});

    // A current reflection without a history file is its own history.
    write_text(tmp / "reflections/s2.json", "{\"a\": 1}");
    ASSERT_EQ(st.reflection_history("s2").size(), 1u);
}

// append_findings adds one JSON line per row, while save_findings replaces the whole file. An
// empty save leaves an empty file, and all_findings reads no rows from it.
TEST(Store, FindingsAppendAndReplace) {
    TempDir tmp;
    Store st(tmp.path());
    Json r1 = Json::parse(R"({"kind": "finding", "turn": 1})");
    Json r2 = Json::parse(R"({"kind": "kept", "turn": 2})");
    st.append_findings("s", {r1});
    st.append_findings("s", {r2});
    EXPECT_EQ(st.load_findings("s").size(), 2u);
    EXPECT_EQ(read_text(tmp / "findings/s.jsonl"), json_line(r1) + json_line(r2));
    st.save_findings("s", {r2});
    EXPECT_EQ(st.load_findings("s").size(), 1u);
    st.save_findings("t", {});
    EXPECT_EQ(read_text(tmp / "findings/t.jsonl"), "");
    EXPECT_EQ(st.all_findings().size(), 1u);
}

// Progress files are merged across the conversation. reflected_through comes out as 5, the larger
// of 3 and 5; windows add up to 1 + 2 = 3; the shared turn-1 claim appears once, giving 2 claims;
// and session_id is set to the canonical id. Saving under the alias writes the canonical file and
// removes the alias's file.
TEST(Store, ProgressFoldsOverTheConversationAndSavesUnderCanonical) {
    TempDir tmp;
    Store st(tmp.path());
    st.save_aliases({{"old", "new"}});
    write_text(tmp / "progress/new.json",
               R"({"reflected_through": 3, "windows": 1, "ledger": {"claims": [{"turn": 1, "quote": "a"}], "lessons": []}})");
    write_text(tmp / "progress/old.json",
               R"({"reflected_through": 5, "windows": 2, "ledger": {"claims": [{"turn": 1, "quote": "a"}, {"turn": 2, "quote": "b"}]}})");
    Json p = st.load_progress("old");
    EXPECT_EQ(p["reflected_through"], 5);
    EXPECT_EQ(p["windows"], 3);
    EXPECT_EQ(p["session_id"], "new");
    EXPECT_EQ(p["ledger"]["claims"].size(), 2u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"reflected_through", "windows", "session_id", "ledger"}));

    st.save_progress("old", p);
    EXPECT_FALSE(file_exists(tmp / "progress/old.json"));
    Json saved = parse_json(read_text(tmp / "progress/new.json"));
    EXPECT_EQ(saved["session_id"], "new");
}

// An unparsable progress file reads as empty instead of throwing, and a line naming the file is
// written to hooks.log.
TEST(Store, UnreadableProgressLogsAndReadsEmpty) {
    TempDir tmp;
    Store st(tmp.path());
    write_text(tmp / "progress/s.json", "{oops");
    EXPECT_TRUE(st.load_progress("s").empty());
    std::string log = read_text(tmp / "hooks.log");
    EXPECT_NE(log.find(" progress file unreadable: "), std::string::npos);
    EXPECT_NE(log.find("progress/s.json"), std::string::npos);
}

// conversation_of lists the canonical id first and then its aliases; the pair x to y plays no
// part. conversation_findings gathers the rows of c and a1, and the identical turn-3 row is
// counted once, giving 2. The aliases file is written with one-space indents and no final newline.
TEST(Store, ConversationViews) {
    TempDir tmp;
    Store st(tmp.path());
    st.save_aliases({{"a1", "c"}, {"a2", "c"}, {"x", "y"}});
    EXPECT_EQ(st.conversation_of("a2"), (std::vector<std::string>{"c", "a1", "a2"}));
    Json row = Json::parse(R"({"kind": "finding", "outcome": "BOUND", "class": "k", "turn": 3, "quote": "q"})");
    st.append_findings("c", {row});
    st.append_findings("a1", {row, Json::parse(R"({"kind": "finding", "outcome": "BOUND", "class": "k", "turn": 4, "quote": "q"})")});
    EXPECT_EQ(st.conversation_findings("c").size(), 2u);
    EXPECT_EQ(read_text(st.aliases_path()), "{\n \"a1\": \"c\",\n \"a2\": \"c\",\n \"x\": \"y\"\n}");
}

// Inserting one assistant turn at position 5 still gives full overlap and maps a to the longer
// session b. Compared position by position, only the first five turn tokens still agree.
TEST(Conversation, InsertedTurnStillAligns) {
    Session a = make_session("a", numbered(10));
    Session b = a;
    b.session_id = "b";
    Turn extra;
    extra.role = "assistant";
    extra.text = "an extra reply";
    b.turns.insert(b.turns.begin() + 5, extra);
    for (std::size_t i = 0; i < b.turns.size(); ++i) b.turns[i].index = static_cast<std::int64_t>(i);
    EXPECT_DOUBLE_EQ(overlap(a, b), 1.0);
    AliasMap m = canonical_map(std::vector<Session>{a, b});
    EXPECT_EQ(m, (AliasMap{{"a", "b"}}));
    // Position by position the two disagree after the insertion (roles shift too).
    int same = 0;
    for (int i = 0; i < 10; ++i) same += turn_token(a.turns[i]) == turn_token(b.turns[i]);
    EXPECT_EQ(same, 5);
}

// Two turns against eight overlap 0.0 and link nothing. A different workspace changes the key.
// Sessions with the same opening but different later turns share a key yet are not the same
// conversation. A session with no user turn is keyed by the digest of its workspace line alone.
TEST(Conversation, KeysAndThresholds) {
    Session two = make_session("two", numbered(2));
    Session full = make_session("full", numbered(8));
    EXPECT_DOUBLE_EQ(overlap(two, full), 0.0);
    EXPECT_TRUE(canonical_map(std::vector<Session>{two, full}).empty());

    Session other_ws = make_session("o", numbered(8), "/elsewhere");
    EXPECT_NE(conversation_key(other_ws), conversation_key(full));

    Session diverging = make_session("d", numbered(8, "different"));
    EXPECT_EQ(conversation_key(diverging), conversation_key(full));
    EXPECT_FALSE(same_conversation(diverging, full));
    EXPECT_TRUE(canonical_map(std::vector<Session>{diverging, full}).empty());

    Session no_user;
    no_user.workspace = "/w";
    EXPECT_EQ(conversation_key(no_user), sha256_hex("/w\n").substr(0, 16));
}

// The canonical session is the one with the most turns, with ties going to the later capture. A
// and B both have 12 turns and B was captured later, so B wins; C, with 5 turns, maps to B as
// well.
TEST(Conversation, CanonicalIsMostTurnsThenLatestCapture) {
    Session a = make_session("A", numbered(12), "/w", "2025-01-01T00:00:00+00:00");
    Session b = make_session("B", numbered(12), "/w", "2025-02-01T00:00:00+00:00");
    Session c = make_session("C", numbered(5), "/w", "2025-03-01T00:00:00+00:00");
    AliasMap m = canonical_map(std::vector<Session>{a, b, c});
    EXPECT_EQ(m, (AliasMap{{"A", "B"}, {"C", "B"}}));
}

// resolve follows a chain to its end, so C goes through D to E. It returns the id itself when it
// meets a cycle or finds no alias. rows_resolved returns copies with session_id replaced and
// leaves the input rows untouched.
TEST(Conversation, ResolveStopsOnCycles) {
    AliasMap m{{"A", "B"}, {"B", "A"}, {"C", "D"}, {"D", "E"}};
    EXPECT_EQ(resolve("A", m), "A");
    EXPECT_EQ(resolve("B", m), "B");
    EXPECT_EQ(resolve("C", m), "E");
    EXPECT_EQ(resolve("Z", m), "Z");
    std::vector<Json> rows{Json::parse(R"({"session_id": "C", "n": 1})"), Json::parse(R"({"session_id": "Q"})")};
    std::vector<Json> out = rows_resolved(rows, m);
    EXPECT_EQ(out[0]["session_id"], "E");
    EXPECT_EQ(out[0]["n"], 1);
    EXPECT_EQ(out[1], rows[1]);
    EXPECT_EQ(rows[0]["session_id"], "C");
}

// Each save caches a conversation key and links aliases again; "second" extends "first" by one
// turn and becomes its canonical. A session file written without a cache entry is keyed on the
// next save, which gives four keys. The cache file ends with "}" and no newline.
TEST(Linking, SaveLinksTheConversationAndCachesKeys) {
    TempDir tmp;
    Store st(tmp.path());
    std::vector<std::string> ten = numbered(10);
    std::vector<std::string> eleven = ten;
    eleven.push_back("one more");
    st.save_session(make_session("first", ten));
    EXPECT_TRUE(st.load_aliases().empty());
    EXPECT_EQ(st.load_conversation_keys().size(), 1u);
    st.save_session(make_session("second", eleven));
    EXPECT_EQ(st.load_aliases(), (AliasMap{{"first", "second"}}));
    EXPECT_EQ(st.canonical("first"), "second");
    EXPECT_EQ(st.load_conversation_keys().size(), 2u);
    // A session stored by another engine without a cache entry is entered on the next save.
    Session third = make_session("third", numbered(3, "unrelated"), "/other");
    write_text(tmp / "sessions/third.json", session_document(third));
    st.save_session(make_session("fourth", numbered(4, "x"), "/again"));
    EXPECT_EQ(st.load_conversation_keys().size(), 4u);
    std::string cache = read_text(st.keys_path());
    EXPECT_EQ(cache.back(), '}');
}

TEST(Linking, RefreshAliasesWritesPaths) {
    TempDir tmp;
    Store st(tmp.path());
    Session a = make_session("a", numbered(6));
    a.source_path = "/t/\u00e9.jsonl";
    Session b = make_session("b", numbered(7));
    b.source_path = "/t/b.jsonl";
    write_text(tmp / "sessions/a.json", session_document(a));
    write_text(tmp / "sessions/b.json", session_document(b));
    AliasMap m = st.refresh_aliases();
    EXPECT_EQ(m, (AliasMap{{"a", "b"}}));
    EXPECT_EQ(read_text(st.paths_path()),
              "{\n \"/t/b.jsonl\": {\n  \"canonical\": \"b\",\n  \"id\": \"b\"\n },\n"
              " \"/t/\\u00e9.jsonl\": {\n  \"canonical\": \"b\",\n  \"id\": \"a\"\n }\n}");
}

}  // namespace

// A file is removed only if its name has the shape of a whole-file write's temporary (a dot, a
// target name, a number and .tmp) and it is old. The fresh temporary is kept because of its age,
// .notes.tmp because of its name, and the session file because it is no temporary.
TEST(Store, SweepRemovesOnlyStaleTemporariesOfWholeFileWrites) {
    TempDir tmp;
    Store st(tmp.path());
    st.ensure();
    const std::string stale = tmp / "sessions/.abc.json.4242.tmp";
    const std::string fresh = tmp / "sessions/.def.json.4243.tmp";
    const std::string other = tmp / "sessions/.notes.tmp";
    const std::string session = tmp / "sessions/abc.json";
    for (const std::string& p : {stale, fresh, other, session}) quarn::testing::write_text(p, "x");
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    for (const std::string& p : {stale, other, session}) std::filesystem::last_write_time(p, old);
    EXPECT_EQ(st.sweep_temporaries(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(fresh));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(session));
}

// The torn fragment leaves the file without a final newline. The next append starts a line of its
// own, so the second event is read whole with its field n.
TEST(Store, AnAppendAfterATornLineStartsALineOfItsOwn) {
    TempDir tmp;
    Store st(tmp.path());
    st.append_event("first");
    {
        // A writer cut short in the middle of its line.
        std::ofstream f(st.memory_path(), std::ios::app | std::ios::binary);
        f << "{\"at\": \"2025-01-31T09:";
    }
    st.append_event("second", Json{{"n", 2}});
    const std::vector<Json> events = st.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"], "second");
    EXPECT_EQ(events[1]["n"], 2);
}

// A reading with no turns from a different source path throws SessionKept and keeps the stored
// turns.
TEST(Store, AReadingWithoutTurnsKeepsTheStoredSession) {
    TempDir tmp;
    Store st(tmp.path());
    Session s;
    s.session_id = "parent";
    s.host = "claude_code";
    s.source_path = "/p/parent.jsonl";
    Turn t;
    t.role = "user";
    t.text = "hello";
    s.turns = {t};
    st.save_session(s);
    Session empty = s;
    empty.turns.clear();
    empty.source_path = "/p/agent-1.jsonl";
    EXPECT_THROW(st.save_session(empty), SessionKept);
    EXPECT_EQ(st.load_session_record("parent")->turns.size(), 1u);
    empty.source_path = s.source_path;  // the same file read again with no turn: that reading stands
    EXPECT_NO_THROW(st.save_session(empty));
}

// Ids that differ only in characters a file name cannot hold, or past the 120th character, never
// share a file: each is stored, loaded and listed as itself.
TEST(Store, DistinctIdsNeverShareAFile) {
    TempDir tmp;
    Store st(tmp / "s");
    const std::string long_a = std::string(130, 'a') + "-one";
    const std::string long_b = std::string(130, 'a') + "-two";
    // These ids collide once unsafe characters become underscores or once they are cut to 120
    // characters, and "" and "session" collide through safe_id's fallback. Each must still get its
    // own file, with a name of at most 130 characters.
    const std::vector<std::string> ids = {"x/y", "x_y", "x:y", "x y", long_a, long_b, "", "session"};
    for (const std::string& id : ids) st.save_session(make_session(id, {"open " + id, "done " + id}));
    std::set<std::string> files;
    for (const std::string& id : ids) {
        const std::string file = st.id_file(IdFile::Session, id);
        EXPECT_TRUE(files.insert(file).second) << id << " shares " << file;
        std::optional<Session> back = st.load_session_record(id);
        ASSERT_TRUE(back) << id;
        EXPECT_EQ(back->session_id, id);
        EXPECT_EQ(back->turns.at(0).text, "open " + id);
        EXPECT_LE(file_name(file).size(), 130u);
    }
    std::vector<std::string> listed = st.list_sessions();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>(ids.begin(), ids.end()));
    // A safe id is its own file name, as before.
    EXPECT_EQ(file_name(st.id_file(IdFile::Session, "x_y")), "x_y.json");
    EXPECT_EQ(file_name(st.id_file(IdFile::Findings, "x_y")), "x_y.jsonl");
    // Nor can a safe id choose the name another id's digest gives.
    const std::string digested = file_stem(st.id_file(IdFile::Session, "x/y"));
    EXPECT_NE(st.id_file(IdFile::Session, digested), st.id_file(IdFile::Session, "x/y"));
}

// A store written before ids were kept apart named "x/y"'s files "x_y": they are still found for
// "x/y" (and only for it), and the next write of the session moves every file of it.
TEST(Store, FilesUnderTheOlderNameAreReadAndMovedOnRewrite) {
    TempDir tmp;
    const std::string root = tmp / "s";
    Store st(root);
    Session old = make_session("x/y", {"open", "done"});
    write_text(root + "/sessions/x_y.json", session_document(old));
    write_text(root + "/findings/x_y.jsonl", "{\"kind\": \"finding\", \"turn\": 1}\n");
    write_text(root + "/reflections/x_y.json", "{\"session_id\": \"x/y\"}");

    ASSERT_TRUE(st.load_session_record("x/y"));
    EXPECT_EQ(st.load_findings("x/y").size(), 1u);
    EXPECT_TRUE(st.load_reflection("x/y"));
    EXPECT_FALSE(st.load_session_record("x:y")) << "another id does not read x/y's file";
    EXPECT_TRUE(st.load_findings("x:y").empty());

    // Rewriting the session moves its session, findings and reflection files from the underscore
    // name to the new name, and their contents still read back for "x/y".
    st.save_session(make_session("x/y", {"open", "done", "more"}));
    EXPECT_FALSE(file_exists(root + "/sessions/x_y.json"));
    EXPECT_FALSE(file_exists(root + "/findings/x_y.jsonl"));
    EXPECT_FALSE(file_exists(root + "/reflections/x_y.json"));
    EXPECT_EQ(st.load_session_record("x/y")->turns.size(), 3u);
    EXPECT_EQ(st.load_findings("x/y").size(), 1u);
    EXPECT_TRUE(st.load_reflection("x/y"));
    EXPECT_EQ(st.list_sessions(), std::vector<std::string>{"x/y"});
}

// The store a hook or the MCP server uses, wherever the host or the agent stands in the project.
TEST(Store, RootForHostFindsTheProjectsStoreFromAnyFolder) {
    TempDir tmp;
    const std::string project = tmp / "proj";
    const std::string sub = project + "/lib/deep";
    std::filesystem::create_directories(sub);
    Store(project + "/.quarn").ensure();
    std::filesystem::create_directories(tmp / "bare/sub");
    struct Case {
        std::string name, given, quarn_home;
        std::vector<std::string> projects;
        std::string cwd, expected;
    };
    // The expected order is: the given root, then QUARN_HOME, then a listed project folder whose
    // .quarn holds a store (empty entries are skipped), then the nearest store above the working
    // folder, then the first project folder's own .quarn, and last ./.quarn.
    const Case cases[] = {
        {"the given store first", "/x/s", "/y", {project}, sub, "/x/s"},
        {"then QUARN_HOME", "", "/y", {project}, sub, "/y"},
        {"then the host's project folder", "", "", {"", project}, tmp / "bare", project + "/.quarn"},
        {"then the nearest store above the folder", "", "", {}, sub, project + "/.quarn"},
        {"a project folder without a store: the walk still finds one", "", "", {tmp / "bare"}, sub, project + "/.quarn"},
        {"nothing found: the project folder's own", "", "", {tmp / "bare"}, tmp / "bare/sub", tmp / "bare/.quarn"},
        {"nothing at all: ./.quarn", "", "", {}, tmp / "bare/sub", ".quarn"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Store::root_for_host(c.given, c.quarn_home, c.projects, c.cwd), c.expected) << c.name;
    }
    // A folder named .quarn that holds no store's files (an engine installed there) is passed over.
    std::filesystem::create_directories(tmp / "bare/.quarn/bin");
    EXPECT_EQ(Store::root_for_host("", "", {}, tmp / "bare/sub"), ".quarn");
}

// With no store in the project, foreign_to is false for any store. Once the project has its own
// .quarn, any other store is foreign. A .mcp.json whose quarn server passes --store with a root
// makes that store the project's own, so .quarn becomes foreign.
TEST(Store, AStoreIsForeignToAProjectThatUsesAnother) {
    TempDir tmp;
    const std::string project = tmp / "proj";
    std::filesystem::create_directories(project);
    const Store scratch(tmp / "scratch");
    EXPECT_FALSE(scratch.foreign_to(project)) << "a project that names no store takes any";
    Store(project + "/.quarn").ensure();
    EXPECT_TRUE(scratch.foreign_to(project));
    EXPECT_FALSE(Store(project + "/.quarn").foreign_to(project));
    // What installation wrote into .mcp.json wins over the project's own folder.
    write_text(project + "/.mcp.json",
               "{\"mcpServers\": {\"quarn\": {\"command\": \"q\", \"args\": [\"--store\", \"" + scratch.root() +
                   "\", \"mcp\"]}}}");
    EXPECT_FALSE(scratch.foreign_to(project));
    EXPECT_TRUE(Store(project + "/.quarn").foreign_to(project));
}
