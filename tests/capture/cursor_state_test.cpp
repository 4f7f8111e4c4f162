// Cursor's state store: chat names, model configuration and enrichment of captured turns, read
// read-only from SQLite files that the tests build; every broken store gives the empty result.
#include <gtest/gtest.h>

#include <thread>

#include "capture/cursor.hpp"
#include "capture/cursor_state.hpp"
#include "capture/cursor_test_support.hpp"
#include "util/sqlite.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

const std::string CHAT = "0f1e2d3c-4b5a-6978-8a9b-acbdcedf0011";

// In these headers, type 1 marks a bubble of the person and type 2 one of the assistant, matching
// the bubble values written below.
Json header(const std::string& bubble, int type) { return Json{{"bubbleId", bubble}, {"type", type}}; }

// A session of `n` assistant turns, each after a user turn.
Session session_with(int n) {
    // The session alternates user and assistant turns with indices 0 to 2n-1. An n of 0 gives an
    // empty session.
    Session s;
    s.host = "cursor";
    for (int i = 0; i < n; ++i) {
        Turn u;
        u.role = "user";
        u.text = "prompt " + std::to_string(i);
        u.index = static_cast<std::int64_t>(s.turns.size());
        s.turns.push_back(u);
        Turn a;
        a.role = "assistant";
        a.text = "reply " + std::to_string(i);
        a.index = static_cast<std::int64_t>(s.turns.size());
        s.turns.push_back(a);
    }
    return s;
}

// The pointers point into s.turns and stay valid only while the vector is not resized.
std::vector<Turn*> assistants(Session& s) {
    std::vector<Turn*> out;
    for (Turn& t : s.turns) {
        if (t.role == "assistant") out.push_back(&t);
    }
    return out;
}

class CursorStateTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string db_path = dir / "globalStorage/state.vscdb";
};

TEST_F(CursorStateTest, TitlesComeFromHeadersAndSkipSubagents) {
    {
        StateDb db(db_path);
        db.header(CHAT, R"({"name": "  Fix the login page  "})");
        // The third argument sets a flag that load_titles filters on: the entry with 1 is left
        // out, while the one with 0 is kept.
        db.header("sub-1", R"({"name": "Explore helper"})", 1);
        db.header("main-0", R"({"name": "Zero flag"})", 0);
        db.header("blank", R"({"name": "   "})");
        db.header("numeric", R"({"name": 42})");
        db.header("broken", "not json");
        db.header("", R"({"name": "no id"})");
    }
    // The name is trimmed. Blank names, non-text names, unparsable values and an empty id give no
    // title.
    EXPECT_EQ(load_title(CHAT, db_path), "Fix the login page");
    EXPECT_EQ(load_title("sub-1", db_path), "Explore helper");  // a single title ignores the flag
    EXPECT_EQ(load_title("unknown", db_path), "");
    EXPECT_EQ(load_title("broken", db_path), "");
    EXPECT_EQ(load_title("", db_path), "");

    std::map<std::string, std::string> titles = load_titles(db_path);
    std::map<std::string, std::string> expected{{CHAT, "Fix the login page"}, {"main-0", "Zero flag"}};
    EXPECT_EQ(titles, expected);
}

TEST_F(CursorStateTest, ValuesStoredAsBytesAreDecodedWithReplacement) {
    {
        StateDb db(db_path);
        // The value is stored as a BLOB. The bytes that form valid text pass through, and the
        // stray byte becomes the replacement character.
        db.exec("INSERT INTO composerHeaders VALUES ('" + CHAT + "', CAST('{\"name\": \"caf' || X'C3A9' || X'FF' || '\"}' AS BLOB), NULL)");
    }
    EXPECT_EQ(load_title(CHAT, db_path), "caf\xC3\xA9\xEF\xBF\xBD");
}

TEST_F(CursorStateTest, ModelConfigTakesModelAndFirstNonBlankMode) {
    {
        StateDb db(db_path);
        db.kv("composerData:" + CHAT,
              Json{{"modelConfig", {{"modelName", " claude-4-sonnet "}}}, {"unifiedMode", "  "}, {"forceMode", "agent"}});
        db.kv("composerData:other", Json{{"modelConfig", "not an object"}, {"unifiedMode", "chat"}});
    }
    CursorModelConfig c = load_model_config(CHAT, db_path);
    EXPECT_EQ(c.model, "claude-4-sonnet");
    EXPECT_EQ(c.surface, "agent");
    // A modelConfig that is not an object yields no model, but the mode is still read.
    CursorModelConfig o = load_model_config("other", db_path);
    EXPECT_EQ(o.model, "");
    EXPECT_EQ(o.surface, "chat");
    CursorModelConfig none = load_model_config("missing", db_path);
    EXPECT_EQ(none.model, "");
    EXPECT_EQ(none.surface, "");
}

TEST_F(CursorStateTest, BubblesGroupIntoRepliesAndPairWithAssistantTurns) {
    {
        StateDb db(db_path);
        // Trace: a0 and a1 come before any prompt and are dropped. u1 opens group 1 with b1. uc is
        // chrome, so b2 also joins group 1. u2 opens an empty group 2. u3 opens group 3 with c1,
        // and "gone" has no bubble row. u4 and u5 open groups 4 and 5.
        Json headers = Json::array({header("a0", 2), header("a1", 2), header("u1", 1), header("b1", 2),
                                    header("uc", 1), header("b2", 2), header("u2", 1), header("u3", 1),
                                    header("c1", 2), header("gone", 2), header("u4", 1), header("d1", 2),
                                    header("u5", 1), header("e1", 2)});
        headers.push_back(Json{{"type", 2}});  // a header without a bubble id
        db.kv("composerData:" + CHAT, Json{{"fullConversationHeadersOnly", headers}});
        auto bubble = [&](const std::string& id, const Json& v) { db.kv("bubbleId:" + CHAT + ":" + id, v); };
        bubble("a0", Json{{"type", 2}, {"thinking", {{"text", "before any prompt"}}}});
        bubble("a1", Json{{"type", 2}, {"toolFormerData", {{"name", "early"}}}});
        bubble("u1", Json{{"type", 1}, {"text", "<timestamp>Mon</timestamp>\n<user_query>\nfix it\n</user_query>"}});
        bubble("b1", Json{{"type", 2},
                          {"thinking", {{"text", " think one "}}},
                          {"toolFormerData",
                           {{"name", "read_file"}, {"status", "completed"}, {"result", "file text"}, {"toolCallId", "call-1"}}}});
        bubble("uc", Json{{"type", 1}, {"text", "<system_reminder>stay on task</system_reminder>"}});
        bubble("b2", Json{{"type", 2},
                          {"allThinkingBlocks", Json::array({Json{{"text", "piece a"}}, "piece b", Json{{"text", ""}, {"thinking", "piece c"}}, "  "})},
                          {"toolFormerData",
                           {{"name", "run_terminal_cmd"}, {"result", {{"exit", 1}, {"out", "\xC3\xA9"}}}, {"additionalData", {{"status", "Failed"}}}}}});
        bubble("u2", Json{{"type", 1}, {"text", "second"}});
        bubble("u3", Json{{"text", "third"}});  // the header alone says it is the person's
        bubble("c1", Json{{"type", 2},
                          {"thinking", "late thought"},
                          {"toolFormerData", {{"name", "grep"}, {"result", std::string(450, 'x') + " Traceback"}}}});
        bubble("u4", Json{{"type", 1}, {"text", "fourth"}});
        bubble("d1", Json{{"type", 2}, {"thinking", "t4"}});
        bubble("u5", Json{{"type", 1}, {"text", "fifth"}});
        bubble("e1", Json{{"type", 2}, {"thinking", "t5"}});
    }
    Session s = session_with(3);
    EnrichCounts counts = enrich_from_store(s, CHAT, db_path);
    std::vector<Turn*> a = assistants(s);

    // Reply 1: b1 and b2 (the reminder bubble starts no group; bubbles before the first prompt are dropped).
    EXPECT_EQ(a[0]->thinking, "think one\n\npiece a\n\npiece b\n\npiece c");
    ASSERT_EQ(a[0]->outcomes.size(), 2u);
    EXPECT_EQ(a[0]->outcomes[0].name, "read_file");
    EXPECT_EQ(a[0]->outcomes[0].status, "completed");
    EXPECT_FALSE(a[0]->outcomes[0].error);
    EXPECT_EQ(a[0]->outcomes[0].excerpt, "file text");
    EXPECT_EQ(a[0]->outcomes[0].tool_use_id, "call-1");
    // The excerpt is the dumped JSON with spaced separators and the non-ASCII letter escaped.
    EXPECT_EQ(a[0]->outcomes[1].excerpt, R"({"exit": 1, "out": "\u00e9"})");
    EXPECT_TRUE(a[0]->outcomes[1].error);
    EXPECT_EQ(a[0]->outcomes[1].status, "error");
    // Reply 2 is the empty group of "second".
    EXPECT_EQ(a[1]->thinking, "");
    EXPECT_TRUE(a[1]->outcomes.empty());
    // Reply 3: a crash word past the first 400 characters does not mark the outcome failed.
    EXPECT_EQ(a[2]->thinking, "late thought");
    ASSERT_EQ(a[2]->outcomes.size(), 1u);
    EXPECT_FALSE(a[2]->outcomes[0].error);
    EXPECT_EQ(a[2]->outcomes[0].status, "ok");
    // Groups 4 and 5 have no assistant turn and are dropped, never piled onto the last reply.
    EXPECT_EQ(a[2]->thinking.find("t4"), std::string::npos);
    // Thinking was set on two assistant turns, and outcomes were added two to the first and one to
    // the third.
    EXPECT_EQ(counts.thinking, 2u);
    EXPECT_EQ(counts.outcomes, 3u);
}

TEST_F(CursorStateTest, TranscriptThinkingAndOutcomesAreKept) {
    {
        StateDb db(db_path);
        db.kv("composerData:" + CHAT, Json{{"fullConversationHeadersOnly",
                                            Json::array({header("u1", 1), header("b1", 2), header("u2", 1), header("b2", 2)})}});
        db.kv("bubbleId:" + CHAT + ":u1", Json{{"type", 1}, {"text", "one"}});
        db.kv("bubbleId:" + CHAT + ":b1", Json{{"thinking", "known"}, {"toolFormerData", {{"name", "edit"}, {"status", "error"}}}});
        db.kv("bubbleId:" + CHAT + ":u2", Json{{"type", 1}, {"text", "two"}});
        db.kv("bubbleId:" + CHAT + ":b2", Json{{"thinking", "new"}, {"toolFormerData", {{"name", "edit"}}}});
    }
    Session s = session_with(2);
    std::vector<Turn*> a = assistants(s);
    // Store thinking already contained in a turn's text is not added again. Where the transcript
    // already has outcomes, the store's are not added at all.
    a[0]->thinking = "I already known this";
    a[1]->thinking = "first";
    ToolResult existing;
    existing.name = "from transcript";
    a[1]->outcomes.push_back(existing);
    EnrichCounts counts = enrich_from_store(s, CHAT, db_path);
    EXPECT_EQ(a[0]->thinking, "I already known this");  // contains "known": unchanged, not counted
    ASSERT_EQ(a[0]->outcomes.size(), 1u);
    EXPECT_TRUE(a[0]->outcomes[0].error);
    // New thinking is appended after a blank line, and the existing outcome from the transcript is
    // the only one kept.
    EXPECT_EQ(a[1]->thinking, "first\n\nnew");
    ASSERT_EQ(a[1]->outcomes.size(), 1u);
    EXPECT_EQ(a[1]->outcomes[0].name, "from transcript");
    EXPECT_EQ(counts.thinking, 1u);
    EXPECT_EQ(counts.outcomes, 1u);
}

TEST_F(CursorStateTest, LongChatsAreFetchedInChunks) {
    // 450 replies make 900 bubbles, more than four chunks of 200.
    const int replies = 450;  // more bubbles than three chunks of 200
    {
        StateDb db(db_path);
        // A single transaction wraps all 900 inserts.
        db.exec("BEGIN");
        Json headers = Json::array();
        for (int i = 0; i < replies; ++i) {
            std::string u = "u" + std::to_string(i), b = "b" + std::to_string(i);
            headers.push_back(header(u, 1));
            headers.push_back(header(b, 2));
            db.kv("bubbleId:" + CHAT + ":" + u, Json{{"type", 1}, {"text", "ask " + std::to_string(i)}});
            db.kv("bubbleId:" + CHAT + ":" + b, Json{{"thinking", "thought " + std::to_string(i)}});
        }
        db.kv("composerData:" + CHAT, Json{{"fullConversationHeadersOnly", headers}});
        db.exec("COMMIT");
    }
    Session s = session_with(replies);
    EnrichCounts counts = enrich_from_store(s, CHAT, db_path);
    EXPECT_EQ(counts.thinking, static_cast<std::size_t>(replies));
    // The last reply getting the last thought shows that no chunk was lost or misaligned.
    EXPECT_EQ(assistants(s).back()->thinking, "thought " + std::to_string(replies - 1));
}

// Every broken or foreign store gives the empty result and leaves the session as it was.
void expect_empty_everywhere(const std::string& path) {
    // s.turns[1] is the only assistant turn of session_with(1).
    EXPECT_EQ(load_title(CHAT, path), "");
    EXPECT_TRUE(load_titles(path).empty());
    CursorModelConfig c = load_model_config(CHAT, path);
    EXPECT_EQ(c.model + c.surface, "");
    Session s = session_with(1);
    EnrichCounts counts = enrich_from_store(s, CHAT, path);
    EXPECT_EQ(counts.thinking + counts.outcomes, 0u);
    EXPECT_EQ(s.turns[1].thinking, "");
}

TEST_F(CursorStateTest, MissingCorruptAndForeignStoresGiveNothing) {
    expect_empty_everywhere(dir / "nothing-here.vscdb");
    // A folder path must not open as a store.
    expect_empty_everywhere(dir.path());  // a folder

    write_text(dir / "garbage.vscdb", std::string("\x00\x01garbage that is no database\xff\xfe", 31) + std::string(5000, 'z'));
    expect_empty_everywhere(dir / "garbage.vscdb");

    write_text(dir / "empty.vscdb", "");
    expect_empty_everywhere(dir / "empty.vscdb");

    {
        // The tables here are created by hand with another column layout and an empty composerData
        // value.
        StateDb other(dir / "other.vscdb", false);
        other.exec("CREATE TABLE composerHeaders (id TEXT, title TEXT)");
        other.exec("CREATE TABLE ItemTable (key TEXT, value BLOB)");
        other.exec("INSERT INTO ItemTable VALUES ('composerData:" + CHAT + "', '{}')");
    }
    expect_empty_everywhere(dir / "other.vscdb");

    {
        StateDb notjson(dir / "notjson.vscdb");
        notjson.header(CHAT, "[1, 2]");
        // The header value parses but is not an object, and the composerData value is cut off
        // mid-JSON.
        notjson.kv("composerData:" + CHAT, std::string("{\"fullConversationHeadersOnly\": "));
    }
    expect_empty_everywhere(dir / "notjson.vscdb");

    // A real store whose pages were overwritten after its header.
    {
        StateDb db(dir / "torn.vscdb");
        db.header(CHAT, R"({"name": "x"})");
        db.kv("composerData:" + CHAT, Json{{"fullConversationHeadersOnly", Json::array({header("u", 1)})}});
    }
    std::string bytes = read_text(dir / "torn.vscdb");
    // SQLite's file header is the first 100 bytes, so the file still looks like a database while
    // every page after it is ruined.
    for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
    write_text(dir / "torn.vscdb", bytes);
    expect_empty_everywhere(dir / "torn.vscdb");
}

TEST_F(CursorStateTest, ALockedStoreGivesNothingAfterTheBusyTimeOut) {
    StateDb db(db_path);
    db.header(CHAT, R"({"name": "Locked chat"})");
    ASSERT_EQ(load_title(CHAT, db_path), "Locked chat");
    // Exclusive locking mode and an open write transaction keep the lock held. The reader
    // therefore waits out its busy timeout and returns "".
    db.exec("PRAGMA locking_mode = EXCLUSIVE");
    db.exec("BEGIN EXCLUSIVE");
    db.exec("UPDATE composerHeaders SET value = '{\"name\": \"changed\"}'");
    EXPECT_EQ(load_title(CHAT, db_path), "");
    // Committing ends the write transaction.
    db.exec("COMMIT");
}

TEST_F(CursorStateTest, TheReaderNeverWritesTheStore) {
    {
        StateDb db(db_path);
        db.header(CHAT, R"({"name": "kept"})");
    }
    // The modification time must not change, and no journal or WAL file may appear next to the
    // store.
    auto before = std::filesystem::last_write_time(db_path);
    EXPECT_EQ(load_title(CHAT, db_path), "kept");
    EXPECT_EQ(std::filesystem::last_write_time(db_path), before);
    EXPECT_FALSE(std::filesystem::exists(db_path + "-journal"));
    EXPECT_FALSE(std::filesystem::exists(db_path + "-wal"));
    // Paths with URI punctuation are opened as files, not as URI parameters.
    std::string odd = dir / "odd?name#x%20y.vscdb";
    std::filesystem::copy_file(db_path, odd);
    EXPECT_EQ(load_title(CHAT, odd), "kept");
}

TEST_F(CursorStateTest, StatePathFollowsTheSettingOrTheFirstExistingLayout) {
    {
        // The "~" in the setting expands against HOME, which is the temporary folder.
        EnvGuard setting("QUARN_CURSOR_STATE_DB", "~/custom/state.vscdb");
        EnvGuard home("HOME", dir.path());
        EXPECT_EQ(cursor_state_db(Settings::from_environment()), dir / "custom/state.vscdb");
    }
    EnvGuard unset("QUARN_CURSOR_STATE_DB", std::nullopt);
    EnvGuard home("HOME", dir.path());
    // When no layout exists, the path under Library is returned.
    EXPECT_EQ(cursor_state_db(Settings::from_environment()), dir / "Library/Application Support/Cursor/User/globalStorage/state.vscdb");
    write_text(dir / "AppData/Roaming/Cursor/User/globalStorage/state.vscdb", "");
    EXPECT_EQ(cursor_state_db(Settings::from_environment()), dir / "AppData/Roaming/Cursor/User/globalStorage/state.vscdb");
    write_text(dir / ".config/Cursor/User/globalStorage/state.vscdb", "");
    // Once both exist, the .config layout is chosen over the AppData one.
    EXPECT_EQ(cursor_state_db(Settings::from_environment()), dir / ".config/Cursor/User/globalStorage/state.vscdb");
}

}  // namespace
