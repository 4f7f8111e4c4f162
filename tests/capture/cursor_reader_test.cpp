// The Cursor transcript reader: prompts inside Cursor's wrappers, one assistant turn per reply,
// discovery of a workspace's chats, and decoding of the project folder from the folder name.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/cursor.hpp"
#include "capture/cursor_state.hpp"
#include "capture/cursor_test_support.hpp"
#include "util/files.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// The chat id serves as both folder and file name, the layout from which composer_id_for and the
// session id are derived.
const std::string CHAT = "7c1d2e3f-aaaa-4bbb-8ccc-0123456789ab";

// No state store is ever found by accident on the test machine.
class CursorReaderTest : public ::testing::Test {
protected:
    TempDir dir;
    // This file is never created, so any reader looking for the state store finds it missing. The
    // guard restores the variable when the fixture is destroyed.
    EnvGuard no_store{"QUARN_CURSOR_STATE_DB", dir / "no-store.vscdb"};
};

TEST(CursorText, SpokenTextAndChrome) {
    // Only the body of the first user_query is kept, trimmed. Text without that wrapper is kept
    // whole, trimmed.
    EXPECT_EQ(spoken_user_text(""), "");
    EXPECT_EQ(spoken_user_text("<timestamp>Mon</timestamp>\n<user_query>\n  fix it\nnow \n</user_query>"), "fix it\nnow");
    EXPECT_EQ(spoken_user_text("<user_query>first</user_query> <user_query>second</user_query>"), "first");
    EXPECT_EQ(spoken_user_text("  plain words \n"), "plain words");

    struct Case {
        std::string text;
        bool chrome;
    } cases[] = {
        {"", true},
        {" \n\t", true},
        {"<system_reminder>x</system_reminder>", true},
        {"  <dynamic_tools>a</dynamic_tools>", true},
        {"<agent_skills>", true},
        {"<timestamp>Mon</timestamp>", true},
        {"<timestamp>Mon\n</timestamp>\n <timestamp>Tue</timestamp>\n", true},
        {"<timestamp>Mon</timestamp> and words", false},
        {"<timestamp>Mon</timestamp><user_query></user_query>", false},
        {"please <system_reminder>", false},
        {"hello", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_chrome(c.text), c.chrome) << c.text;
}

TEST(CursorText, FlattenAndComposerIds) {
    // Leading and trailing slashes disappear, and punctuation, spaces and the non-ASCII letter
    // become dashes.
    EXPECT_EQ(flatten_path("/Users/pat/shop_data/"), "Users-pat-shop-data");
    EXPECT_EQ(flatten_path("/home/ann/my.proj v2/caf\xC3\xA9"), "home-ann-my-proj-v2-caf-");
    // The folder name is the id when it is shaped like a chat id, in either letter case. Otherwise
    // the file's stem is used, as with "chats/transcript.jsonl".
    EXPECT_EQ(composer_id_for("/x/" + CHAT + "/" + CHAT + ".jsonl"), CHAT);
    EXPECT_EQ(composer_id_for("/x/7C1D2E3F-AAAA-4BBB-8CCC-0123456789AB/transcript.jsonl"),
              "7C1D2E3F-AAAA-4BBB-8CCC-0123456789AB");
    EXPECT_EQ(composer_id_for("/x/chats/transcript.jsonl"), "transcript");
}

TEST(CursorText, Recogniser) {
    // A record is recognised by a non-blank role together with an object message or a content key,
    // even a null one.
    EXPECT_TRUE(cursor_looks_like(Json::parse(R"({"role":"user","message":{}})")));
    EXPECT_TRUE(cursor_looks_like(Json::parse(R"({"role":"tool","content":null})")));
    EXPECT_FALSE(cursor_looks_like(Json::parse(R"({"role":" ","content":"x"})")));
    EXPECT_FALSE(cursor_looks_like(Json::parse(R"({"role":"user","message":"text"})")));
    EXPECT_FALSE(cursor_looks_like(Json::parse(R"({"type":"turn_ended"})")));
}

TEST_F(CursorReaderTest, OneAssistantTurnPerReply) {
    // The fixture's name becomes the session id because its folder is not chat-id shaped.
    Session s = read_cursor(test_fixture("capture/cursor/grouping.jsonl"));
    EXPECT_EQ(s.host, "cursor");
    EXPECT_EQ(s.session_id, "grouping");
    EXPECT_EQ(s.title, "");
    ASSERT_EQ(s.turns.size(), 4u);
    for (std::size_t i = 0; i < s.turns.size(); ++i) EXPECT_EQ(s.turns[i].index, static_cast<std::int64_t>(i));

    EXPECT_EQ(s.turns[0].role, "user");
    EXPECT_EQ(s.turns[0].text, "fix src/app.py please");
    EXPECT_EQ(s.turns[0].paths, std::vector<std::string>{"src/app.py"});

    const Turn& a = s.turns[1];
    EXPECT_EQ(a.role, "assistant");
    // Several reply records under one prompt collapse into a single assistant turn, their texts
    // joined by blank lines.
    EXPECT_EQ(a.text, "Looking.\n\nStill looking at lib/util.ts.\n\nThird.\n\nDone.");
    EXPECT_EQ(a.thinking, "hmm");
    ASSERT_EQ(a.tools.size(), 1u);
    EXPECT_EQ(a.tools[0].name, "Read");
    ASSERT_EQ(a.outcomes.size(), 1u);  // the result on the line with a real prompt is not kept
    EXPECT_EQ(a.outcomes[0].name, "Read");
    EXPECT_EQ(a.outcomes[0].excerpt, "file body");
    // Paths accumulate in order of first appearance, from the prompt and from the reply's text.
    EXPECT_EQ(a.paths, (std::vector<std::string>{"src/app.py", "lib/util.ts"}));

    EXPECT_EQ(s.turns[2].role, "user");
    EXPECT_EQ(s.turns[2].text, "next");
    EXPECT_EQ(s.turns[3].text, "plain string reply");
    EXPECT_TRUE(s.signature.models.empty());  // no store, no model
    EXPECT_EQ(s.signature.platform, "cursor");
}

TEST_F(CursorReaderTest, BadInputIsSkipped) {
    Session s = read_cursor(test_fixture("capture/cursor/bad_input.jsonl"));
    ASSERT_EQ(s.turns.size(), 2u);  // the leading result has no turn to join and is dropped
    EXPECT_EQ(s.turns[0].role, "user");
    EXPECT_EQ(s.turns[0].text, "hello \xEF\xBF\xBD\xEF\xBF\xBD there");
    EXPECT_EQ(s.turns[1].role, "assistant");
    EXPECT_EQ(s.turns[1].text, "answer \xEF\xBF\xBD");
    EXPECT_TRUE(s.turns[1].outcomes.empty());

    write_text(dir / "empty.jsonl", "");
    // An empty file reads as a session with no turns, not as an error.
    EXPECT_TRUE(read_cursor(dir / "empty.jsonl").turns.empty());
    // A file that vanished before it was read gives a session without turns.
    Session gone = read_cursor(dir / (CHAT + ".jsonl"));
    EXPECT_EQ(gone.session_id, CHAT);
    EXPECT_TRUE(gone.turns.empty());
}

TEST_F(CursorReaderTest, RealTranscripts) {
    Session s = read_cursor(real_fixture("cursor/entireio-cli/real_session_tool_use.jsonl"));
    ASSERT_EQ(s.turns.size(), 2u);
    EXPECT_EQ(s.turns[0].text, "ls");
    const Turn& a = s.turns[1];
    // All seven tool calls of the reply stay in one assistant turn, in the order they were logged.
    ASSERT_EQ(a.tools.size(), 7u);
    std::vector<std::string> names;
    for (const ToolCall& c : a.tools) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Shell", "Write", "Read", "StrReplace", "Glob", "Grep", "Shell"}));
    // The real transcript carries no results, so outcomes come only from a store, and here there
    // is none.
    EXPECT_TRUE(a.outcomes.empty());
    EXPECT_NE(std::find(a.paths.begin(), a.paths.end(), "/tmp/cursor-probe/notes.md"), a.paths.end());
    EXPECT_EQ(a.text.rfind("Creating the scratch repo", 0), 0u);

    Session hi = read_cursor(real_fixture("cursor/herdr-agent-quota/session-tail.jsonl"));
    ASSERT_EQ(hi.turns.size(), 2u);
    EXPECT_EQ(hi.turns[0].text, "hi");
    EXPECT_EQ(hi.turns[1].text, "Hi \xE2\x80\x94 how can I help you today?");
}

// A transcript placed where Cursor keeps it for `workspace` under `projects`.
std::string place_transcript(const std::string& projects, const std::string& folder_name, const std::string& text) {
    // The layout is projects/<flattened workspace>/agent-transcripts/<chat>/<chat>.jsonl, so the
    // chat id appears twice.
    std::string path = projects + "/" + folder_name + "/agent-transcripts/" + CHAT + "/" + CHAT + ".jsonl";
    write_text(path, text);
    return path;
}

TEST_F(CursorReaderTest, WorkspaceDecodesByWalkingTheFileSystem) {
    // The flattened name cannot say which dashes were slashes, underscores or dashes, so decoding
    // must probe real folders.
    const std::string ws = dir / "Users/pat/shop_data_tools/order_tracker";
    make_dir(ws);
    // A shorter existing prefix and a longer dead-end branch both have to be passed over in favour
    // of the full match.
    make_dir(dir / "Users/pat/shop");          // a shorter run that must not win
    make_dir(dir / "Users/pat/shop-data-tools-order/x");  // a longer run that leads nowhere
    const std::string t = place_transcript(dir / "projects", flatten_path(ws), "{}\n");
    EXPECT_EQ(cursor_workspace_of(t), ws);

    // A workspace that no longer exists decodes to nothing, not to a parent folder.
    const std::string gone = place_transcript(dir / "projects2", flatten_path(dir / "Users/pat/vanished"), "{}\n");
    EXPECT_EQ(cursor_workspace_of(gone), "");
}

TEST_F(CursorReaderTest, WorkspaceFallsBackToPathsInTheTranscript) {
    // "_private" flattens to "-private", which no run of dash-free parts can equal.
    const std::string ws = dir / "ann/_private/app";
    make_dir(ws + "/src");
    const std::string text = R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"path":")" +
                             ws + R"(/src/main.py"}}]}})" "\n";
    const std::string t = place_transcript(dir / "projects", flatten_path(ws), text);
    // The path inside the transcript reveals its workspace, whose flattened name matches the
    // folder the transcript sits in.
    EXPECT_EQ(cursor_workspace_of(t), ws);
    Session s = read_cursor(t);
    EXPECT_EQ(s.workspace, ws);
    EXPECT_EQ(s.session_id, CHAT);

    const std::string silent = place_transcript(dir / "projects4", flatten_path(ws), "{\"role\":\"user\",\"content\":\"no paths\"}\n");
    // With the folders removed and no paths in the transcript, neither way of decoding gives
    // anything.
    std::filesystem::remove_all(dir / "ann");
    EXPECT_EQ(cursor_workspace_of(silent), "");
}

TEST_F(CursorReaderTest, DiscoveryFindsWorkspacesWithPunctuation) {
    EnvGuard home("HOME", dir.path());
    // The override is cleared so that discovery uses the projects folder under HOME.
    EnvGuard no_override("QUARN_CURSOR_TRANSCRIPTS", std::nullopt);
    const std::string ws = dir / "home/ann/shop_data";
    make_dir(ws);
    const std::string projects = dir / ".cursor/projects";
    const std::string t = place_transcript(projects, flatten_path(resolve_path(ws)), "{}\n");
    // Files under agent-transcripts/subagents, whether direct or nested, are not taken as chats of
    // the workspace.
    write_text(projects + "/" + flatten_path(resolve_path(ws)) + "/agent-transcripts/subagents/" + CHAT + ".jsonl", "{}\n");
    write_text(projects + "/" + flatten_path(resolve_path(ws)) + "/agent-transcripts/subagents/inner/a.jsonl", "{}\n");
    // Because the encoded name differs from the plain flattening, discovery has to try both folder
    // names.
    EXPECT_NE(cursor_encoded_workspace(ws), flatten_path(resolve_path(ws)));
    EXPECT_EQ(cursor_discover(ws, Settings::from_environment()), std::vector<std::string>{t});

    // A folder under the encoded name, when one exists, is looked at first.
    const std::string enc = place_transcript(projects, cursor_encoded_workspace(ws), "{}\n");
    EXPECT_EQ(cursor_discover(ws, Settings::from_environment()), std::vector<std::string>{enc});

    // The setting names the transcripts folder outright.
    EnvGuard override("QUARN_CURSOR_TRANSCRIPTS", dir / "elsewhere");
    // A named folder with no chats gives nothing. In the next step the stray notes.txt beside the
    // chat file is ignored as well.
    EXPECT_TRUE(cursor_discover(ws, Settings::from_environment()).empty());
    write_text(dir / ("elsewhere/" + CHAT + "/" + CHAT + ".jsonl"), "{}\n");
    write_text(dir / ("elsewhere/" + CHAT + "/notes.txt"), "x");
    EXPECT_EQ(cursor_discover(ws, Settings::from_environment()), std::vector<std::string>{dir / ("elsewhere/" + CHAT + "/" + CHAT + ".jsonl")});
}

TEST_F(CursorReaderTest, StateStoreEnrichesTheSession) {
    const std::string db_path = dir / "state.vscdb";
    {
        StateDb db(db_path);
        db.header(CHAT, R"({"name": "Probe the repo"})");
        db.kv("composerData:" + CHAT,
              Json{{"modelConfig", {{"modelName", "gpt-5"}}},
                   {"unifiedMode", "agent"},
                   {"fullConversationHeadersOnly", Json::array({Json{{"bubbleId", "u"}, {"type", 1}}, Json{{"bubbleId", "b"}, {"type", 2}}})}});
        db.kv("bubbleId:" + CHAT + ":u", Json{{"type", 1}, {"text", "<user_query>ls</user_query>"}});
        db.kv("bubbleId:" + CHAT + ":b", Json{{"thinking", {{"text", "plan the probe"}}},
                                               {"toolFormerData", {{"name", "run_terminal_cmd"}, {"status", "completed"}, {"result", "ok"}}}});
    }
    // The folder name does not decode to any workspace, so everything checked here comes from the
    // transcript and the store.
    const std::string t = place_transcript(dir / "projects", "gone-workspace",
                                           read_text(real_fixture("cursor/entireio-cli/real_session_tool_use.jsonl")));
    EnvGuard store("QUARN_CURSOR_STATE_DB", db_path);
    Session s = read_cursor(t, cursor_state_db(Settings::from_environment()));
    EXPECT_EQ(s.title, "Probe the repo");
    EXPECT_EQ(s.turns[1].thinking, "plan the probe");
    ASSERT_EQ(s.turns[1].outcomes.size(), 1u);
    EXPECT_EQ(s.turns[1].model, "gpt-5");
    EXPECT_EQ(s.signature.surface, "agent");
    EXPECT_EQ(s.signature.models, std::vector<std::string>{"gpt-5"});

    // Without a store argument, the same transcript gets no title, thinking or models.
    Session off = read_cursor(t);
    EXPECT_EQ(off.title, "");
    EXPECT_EQ(off.turns[1].thinking, "");
    EXPECT_TRUE(off.signature.models.empty());
}

}  // namespace
