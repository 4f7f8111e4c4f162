// The Copilot event-log reader: turns assembled from events, tool outcomes matched to their
// calls whichever of the completion and the result hook the host logged first, and the
// workspace.yaml beside the log.
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/copilot.hpp"
#include "capture/cursor_test_support.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// Builds one log record as a single JSON line ending in a newline, so records can be concatenated
// into a log. The parentId key is always written, even as null, because the recogniser test shows
// copilot_looks_like rejects a record without it.
std::string event(const std::string& type, const Json& data) {
    Json e = Json::object();
    e["type"] = type;
    e["id"] = "e";
    e["parentId"] = nullptr;
    e["data"] = data;
    return e.dump() + "\n";
}

// Supplies what the reader takes for session_id, signature.host_version and the workspace, which
// comes from context.cwd.
std::string start(const std::string& cwd = "/work/app") {
    return event("session.start", {{"sessionId", "s-1"}, {"copilotVersion", "1.0.55"}, {"context", {{"cwd", cwd}}}});
}
std::string user(const std::string& text) { return event("user.message", {{"content", text}}); }
// Consecutive replies with the same turn id are grouped into one assistant turn until a user
// record intervenes.
std::string say(const std::string& turn, const std::string& text) {
    return event("assistant.message", {{"turnId", turn}, {"content", text}, {"model", "m1"}});
}
// The toolCallId is what completions name when they report back. The arguments also feed the
// turn's paths (a "path" argument of "src/a.py" shows up in paths) and the argument matching done
// by hook_for.
std::string call(const std::string& turn, const std::string& id, const std::string& tool, const Json& args) {
    return event("tool.execution_start", {{"turnId", turn}, {"toolCallId", id}, {"toolName", tool}, {"arguments", args}});
}
// With empty content the completion carries no result at all, so the excerpt can only come from a
// result hook.
std::string done(const std::string& id, const std::string& content = "") {
    Json d = {{"toolCallId", id}, {"success", true}};
    if (!content.empty()) d["result"] = {{"content", content}};
    return event("tool.execution_complete", d);
}
// The hook names only the tool, never the call id. The reader must therefore pair it with a call
// of that tool by order, whichever of hook and completion came first.
std::string hook(const std::string& tool, const std::string& text) {
    return event("hook.start", {{"hookType", "postToolUse"},
                                {"input", {{"toolName", tool}, {"toolResult", {{"resultType", "success"}, {"textResultForLlm", text}}}}}});
}
// A result hook naming the call's arguments as the host writes them (a JSON text).
std::string hook_for(const std::string& tool, const Json& args, const std::string& text) {
    // toolArgs is stored as the dumped JSON text, so matching it to a call means comparing the
    // parsed text against that call's arguments.
    return event("hook.start", {{"hookType", "postToolUse"},
                                {"input", {{"toolName", tool}, {"toolArgs", args.dump()},
                                           {"toolResult", {{"resultType", "success"}, {"textResultForLlm", text}}}}}});
}
// A failure hook carries its text under "error" rather than in a toolResult.
std::string hook_failure(const std::string& tool, const std::string& text) {
    return event("hook.start", {{"hookType", "postToolUseFailure"}, {"input", {{"toolName", tool}, {"error", text}}}});
}

// Every read writes to the same sess-folder/events.jsonl. A workspace.yaml written into that
// folder therefore sits beside the log, and each loop case overwrites the previous log.
class CopilotReaderTest : public ::testing::Test {
protected:
    TempDir dir;
    Session read(const std::string& log) {
        std::string path = dir / "sess-folder/events.jsonl";
        write_text(path, log);
        return read_copilot(path);
    }
};

// Returns the first assistant turn. It throws when there is none, so a test that expects one fails
// with a message instead of reading past the end.
const Turn& only_assistant(const Session& s) {
    for (const Turn& t : s.turns) {
        if (t.role == "assistant") return t;
    }
    throw std::runtime_error("no assistant turn");
}

// The log has five records that open turns: the first prompt, the reply under turn id "0", the
// reply under id "1", the empty prompt, and the last reply under id "0".
TEST_F(CopilotReaderTest, TurnIdsGroupTheAgentsEvents) {
    Session s = read(start() + user("  fix app.py  ") + say("0", "first") + call("0", "c1", "view", {{"path", "src/a.py"}}) +
                     say("0", " second ") + say("1", "other turn") + user("") + say("0", "after the person wrote"));
    // The second "0" reply joins the first assistant turn, and the call sits between them. After
    // the empty user message, id "0" opens a fresh assistant turn and does not reopen the old one.
    ASSERT_EQ(s.turns.size(), 5u);
    EXPECT_EQ(s.session_id, "s-1");
    EXPECT_EQ(s.workspace, "/work/app");
    // The title is the first prompt trimmed of surrounding spaces.
    EXPECT_EQ(s.title, "fix app.py");
    // The prompt's text yields a path, not only the tool arguments.
    EXPECT_EQ(s.turns[0].paths, std::vector<std::string>{"app.py"});
    // Each reply under the same turn id is trimmed, and the replies are joined with a blank line:
    // " second " becomes "second".
    EXPECT_EQ(s.turns[1].text, "first\n\nsecond");
    EXPECT_EQ(s.turns[1].model, "m1");
    ASSERT_EQ(s.turns[1].tools.size(), 1u);
    EXPECT_EQ(s.turns[1].paths, std::vector<std::string>{"src/a.py"});
    EXPECT_EQ(s.turns[2].text, "other turn");
    EXPECT_EQ(s.turns[3].role, "user");
    // An empty prompt still makes a user turn with empty text.
    EXPECT_EQ(s.turns[3].text, "");
    EXPECT_EQ(s.turns[4].text, "after the person wrote");
    // Indices are renumbered by position, so every turn's index equals its place in s.turns.
    for (std::size_t i = 0; i < s.turns.size(); ++i) EXPECT_EQ(s.turns[i].index, static_cast<std::int64_t>(i));
    EXPECT_EQ(s.signature.platform, "copilot");
    EXPECT_EQ(s.signature.host_version, "1.0.55");
}

// Which records open turns: a message of the person whose `data` is missing or empty (of any
// kind) still makes a user turn and closes the reply before it; a `data` that holds something
// other than an object is no record at all.
TEST_F(CopilotReaderTest, TurnsFromEventSequences) {
    struct Case {
        const char* name;
        std::string between;  // the record between the two replies, both under turn id "0"
        std::vector<std::string> roles;
        std::vector<std::string> texts;
    };
    // A record that opens a user turn splits the replies into four turns with an empty prompt
    // between them. A record that is ignored lets both "0" replies merge into one turn.
    const std::vector<std::string> four_roles = {"user", "assistant", "user", "assistant"};
    const std::vector<std::string> four_texts = {"hi", "one", "", "two"};
    const std::vector<std::string> merged_roles = {"user", "assistant"};
    const std::vector<std::string> merged_texts = {"hi", "one\n\ntwo"};
    const Case cases[] = {
        {"data is the empty string", R"({"type":"user.message","data":""})" "\n", four_roles, four_texts},
        {"data is null", R"({"type":"user.message","data":null})" "\n", four_roles, four_texts},
        {"data is missing", R"({"type":"user.message"})" "\n", four_roles, four_texts},
        {"data is an empty list", R"({"type":"user.message","data":[]})" "\n", four_roles, four_texts},
        {"data is an empty object", R"({"type":"user.message","data":{}})" "\n", four_roles, four_texts},
        {"content is blank", user("   "), four_roles, four_texts},
        {"data is a text", R"({"type":"user.message","data":"hello"})" "\n", merged_roles, merged_texts},
        {"data is a list", R"({"type":"user.message","data":[{"content":"x"}]})" "\n", merged_roles, merged_texts},
        {"no record between", "", merged_roles, merged_texts},
    };
    for (const Case& c : cases) {
        // Both replies share turn id "0", so only the record placed between them decides whether
        // they merge.
        Session s = read(user("hi") + say("0", "one") + c.between + say("0", "two"));
        std::vector<std::string> roles, texts;
        for (const Turn& t : s.turns) {
            roles.push_back(t.role);
            texts.push_back(t.text);
        }
        EXPECT_EQ(roles, c.roles) << c.name;
        EXPECT_EQ(texts, c.texts) << c.name;
        for (std::size_t i = 0; i < s.turns.size(); ++i) EXPECT_EQ(s.turns[i].index, static_cast<std::int64_t>(i)) << c.name;
        // The empty or blank prompt never replaces "hi" as the title.
        EXPECT_EQ(s.title, "hi") << c.name;
    }
}

TEST_F(CopilotReaderTest, TitleFallsBackToTheWorkspaceFolder) {
    // A blank first prompt falls back to the last folder of the cwd, and the trailing slash does
    // not leave an empty name.
    EXPECT_EQ(read(start("/home/ann/shop/") + user("  ") + say("0", "hi")).title, "shop");
    // With no session.start there is no cwd, so a blank prompt leaves the title empty.
    EXPECT_EQ(read(user("") + say("0", "hi")).title, "");
    // A 70-character prompt is cut to its first 60 characters.
    EXPECT_EQ(read(user(std::string(70, 'x'))).title, std::string(60, 'x'));
}

// Result texts reach their own call whichever order the host logged completion and hook in.
TEST_F(CopilotReaderTest, ResultTextsFindTheirCalls) {
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> excerpts;
    };
    // Two calls of the same tool with different commands mean that only order or arguments can
    // tell which call a bare hook belongs to.
    const std::string calls = call("0", "A", "bash", {{"command", "ls"}}) + call("0", "B", "bash", {{"command", "pwd"}});
    // In the repeated-text case, the hook's "same text\n" differs from the completion's "same
    // text" only by a trailing line break and is not appended. In the last case, A's text "out"
    // gains "more" on a new line, and B is left with an empty excerpt because the only hook was
    // used by A.
    Case cases[] = {
        {"completions first, then hooks (first hook to the first call)",
         calls + done("A") + done("B") + hook("bash", "text A") + hook("bash", "text B"), {"text A", "text B"}},
        {"each hook logged before its completion",
         calls + hook("bash", "text A") + done("A") + hook("bash", "text B") + done("B"), {"text A", "text B"}},
        {"both hooks before both completions",
         calls + hook("bash", "text A") + hook("bash", "text B") + done("A") + done("B"), {"text A", "text B"}},
        {"completion carries the text and the hook repeats it",
         calls + hook("bash", "same text\n") + done("A", "same text") + done("B", "own text"), {"same text", "own text"}},
        {"a hook of another tool waits for its own tool",
         calls + call("0", "C", "view", Json::object()) + hook("view", "viewed") + done("A", "a") + done("C") + done("B", "b"),
         {"a", "viewed", "b"}},
        {"a hook with no call of its tool ever completed is not applied",
         calls + hook("grep", "stray") + done("A", "a") + done("B", "b"), {"a", "b"}},
        {"hooks naming arguments find their own calls in any order",
         calls + done("A") + done("B") + hook_for("bash", {{"command", "pwd"}}, "text B") +
             hook_for("bash", {{"command", "ls"}}, "text A"),
         {"text A", "text B"}},
        {"a sub-agent's call, which gets no hook, does not take a later call's text",
         call("0", "S", "bash", {{"command", "ls"}}) + done("S", "sub-agent text") + call("0", "B", "bash", {{"command", "pwd"}}) +
             hook_for("bash", {{"command", "pwd"}}, "text B") + done("B"),
         {"sub-agent text", "text B"}},
        {"hook text differing from the completion's text is added after a line break",
         calls + done("A", "out") + hook("bash", "more") + done("B"), {"out\nmore", ""}},
    };
    // All calls fall under turn "0" after the single prompt, so every outcome lands in the one
    // assistant turn.
    for (const Case& c : cases) {
        Session s = read(user("go") + c.log);
        const Turn& a = only_assistant(s);
        std::vector<std::string> got;
        for (const ToolResult& r : a.outcomes) got.push_back(r.excerpt);
        EXPECT_EQ(got, c.excerpts) << c.name;
    }
}

TEST_F(CopilotReaderTest, FailuresFromCompletionsAndHooks) {
    // Trace: A completes with success true but carries an error message. The first failure hook
    // ("exit 2") goes to the first bash call, A, and the second ("boom") goes to B. C fails with
    // no text. The completion for an id that never started adds nothing.
    Session s = read(user("go") + call("0", "A", "bash", {{"command", "make"}}) + call("0", "B", "bash", {{"command", "x"}}) +
                     call("0", "C", "edit", {{"path", "a.txt"}}) +
                     event("tool.execution_complete", {{"toolCallId", "A"}, {"success", true}, {"error", {{"message", "exit 2"}}},
                                                       {"result", {{"content", "partial output"}}}}) +
                     done("B", "fine") + hook_failure("bash", "exit 2") + hook_failure("bash", "boom") +
                     event("tool.execution_complete", {{"toolCallId", "C"}, {"success", false}}) +
                     event("tool.execution_complete", {{"toolCallId", "never-started"}, {"success", true}}));
    const Turn& a = only_assistant(s);
    // Exactly three outcomes, one per started call. The orphan completion is dropped.
    ASSERT_EQ(a.outcomes.size(), 3u);
    EXPECT_TRUE(a.outcomes[0].error);
    EXPECT_EQ(a.outcomes[0].status, "error");
    EXPECT_EQ(a.outcomes[0].excerpt, "exit 2");  // the failure hook's text is already there
    EXPECT_TRUE(a.outcomes[1].error);            // marked failed by its hook, whatever the completion said
    EXPECT_EQ(a.outcomes[1].status, "error");
    // The failure hook's text follows the completion's own text after a line break, as with a
    // success hook.
    EXPECT_EQ(a.outcomes[1].excerpt, "fine\nboom");
    EXPECT_EQ(a.outcomes[1].name, "bash");
    EXPECT_EQ(a.outcomes[1].tool_use_id, "B");
    EXPECT_TRUE(a.outcomes[2].error);
    // A failed completion with no result and no failure hook still gives an outcome, with an empty
    // excerpt.
    EXPECT_EQ(a.outcomes[2].excerpt, "");
}

TEST_F(CopilotReaderTest, LongResultsAreCut) {
    std::string big(2500, 'r');
    // The 2500-character completion plus the hook text after it is still capped at 2000
    // characters.
    Session s = read(user("go") + call("0", "A", "view", Json::object()) + done("A", big) + hook("view", "tail text"));
    EXPECT_EQ(only_assistant(s).outcomes[0].excerpt.size(), 2000u);
}

TEST_F(CopilotReaderTest, RealLogHasAnOutcomeTextForEveryCall) {
    Session s = read_copilot(real_fixture("copilot/session-state/030f200c-c26f-4ef0-9099-6d1156c83631/events.jsonl"));
    EXPECT_EQ(s.session_id, "030f200c-c26f-4ef0-9099-6d1156c83631");
    EXPECT_EQ(s.workspace, "/Users/testuser/workspace/demo-project");
    EXPECT_EQ(s.signature.surface, "");  // no workspace.yaml beside this log
    // Every call in the real log must have a non-empty, non-error outcome, keyed by call id for
    // the checks below.
    std::size_t calls = 0, outcomes = 0;
    std::map<std::string, std::string> excerpt_by_call;
    for (const Turn& t : s.turns) {
        calls += t.tools.size();
        outcomes += t.outcomes.size();
        for (const ToolResult& r : t.outcomes) {
            EXPECT_FALSE(r.excerpt.empty()) << r.name;
            EXPECT_FALSE(r.error);
            excerpt_by_call[r.tool_use_id] = r.excerpt;
        }
    }
    // Five calls and five outcomes show that no call went without a result and no result was
    // matched twice.
    EXPECT_EQ(calls, 5u);
    EXPECT_EQ(outcomes, 5u);
    EXPECT_EQ(excerpt_by_call["toolu_vrtx_011u99FCtVjNG8tWpcNBNBuy"], "Intent logged");
    EXPECT_EQ(excerpt_by_call["toolu_vrtx_01PF2T6yfpMUiWfxwZ8ywghr"].rfind("1. ---\n2. name: demo-greeter", 0), 0u);
    EXPECT_EQ(excerpt_by_call["toolu_bdrk_01SteSnNRhtm3Bf9g9mQvj1t"].rfind("1. def greet(name):", 0), 0u);
    EXPECT_EQ(excerpt_by_call["toolu_bdrk_011QTUCvCmSCC5NzxWsvC9Yj"].rfind("1. # Demo Project", 0), 0u);
    // The hook repeats the completion's text; it is not appended twice.
    EXPECT_EQ(excerpt_by_call["toolu_vrtx_01TxUTxpA98CaQcbRogpf822"].find("- Lines in hello.py: 6"),
              excerpt_by_call["toolu_vrtx_01TxUTxpA98CaQcbRogpf822"].rfind("- Lines in hello.py: 6"));
}

TEST_F(CopilotReaderTest, RealLogWithWorkspaceYaml) {
    Session s = read_copilot(real_fixture("copilot/session-state/66957610-db49-4dea-972d-c079e1898044/events.jsonl"));
    EXPECT_EQ(s.workspace, "/Users/testuser");
    EXPECT_EQ(s.title, "list available models");
    EXPECT_EQ(s.signature.surface, "");  // its workspace.yaml has no client_name line
    ASSERT_GE(s.turns.size(), 2u);
    EXPECT_EQ(s.turns[0].role, "user");
    const Turn& a = s.turns[1];
    ASSERT_EQ(a.outcomes.size(), 1u);
    EXPECT_EQ(a.outcomes[0].name, "report_intent");
    EXPECT_EQ(a.outcomes[0].excerpt, "Intent logged");
}

// The two pairs of consecutive assistant turns show that a change of turn id alone, without a
// prompt, starts a new assistant turn.
TEST_F(CopilotReaderTest, RealTrimmedLogs) {
    Session s = read_copilot(real_fixture("copilot/entireio-cli/usage_record_session.jsonl"));
    std::vector<std::string> roles;
    for (const Turn& t : s.turns) roles.push_back(t.role);
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "assistant", "user", "assistant", "user", "assistant", "assistant"}));
    EXPECT_EQ(s.title, "prompt 1");
    Session resumed = read_copilot(real_fixture("copilot/entireio-cli/usage_record_resumed_session.jsonl"));
    EXPECT_GT(resumed.turns.size(), 4u);
}

// The value of a client_name line is trimmed before it is mapped. In the second case "cli" comes
// from the github-cli line even though another client_name line follows. An indented line, or no
// such line, leaves the surface empty.
TEST_F(CopilotReaderTest, SurfaceFromWorkspaceYaml) {
    struct Case {
        std::string yaml;
        std::string surface;
    } cases[] = {
        {"id: x\nclient_name: copilot-autopilot-desktop\n", "app"},
        {"client_name:   github-cli  \nclient_name: autopilot\n", "cli"},
        {"  client_name: autopilot\n", ""},
        {"cwd: /x\n", ""},
    };
    for (const Case& c : cases) {
        // The yaml is rewritten beside the log before each read, so each case sees only its own
        // file.
        write_text(dir / "sess-folder/workspace.yaml", c.yaml);
        EXPECT_EQ(read(user("x")).signature.surface, c.surface) << c.yaml;
    }
}

TEST_F(CopilotReaderTest, BadInputIsSkipped) {
    // Trace: the non-JSON line, the array, the binary line and the data-string record are all
    // skipped. "ok" opens the user turn. The record with null data opens an assistant turn. The
    // "0" reply has a different turn id, so it opens a third turn. The empty-named tool call, the
    // hook whose input is a text, and the unterminated last line add nothing.
    std::string log = start() + "not json\n" + "[1,2]\n" + std::string("\xff\xfe\x00 binary\n", 11) +
                      event("user.message", {{"content", "ok"}}) +
                      R"({"type":"assistant.message","parentId":null,"data":"a string"})" "\n" +
                      R"({"type":"assistant.message","parentId":null,"data":null})" "\n" +
                      R"({"type":"assistant.message","data":{"turnId":"0","content":"caf)" "\xC3" R"("}})" "\n" +
                      R"({"type":"tool.execution_start","data":{"toolName":"","toolCallId":"z"}})" "\n" +
                      R"({"type":"hook.start","data":{"hookType":"postToolUse","input":"text"}})" "\n" +
                      R"({"type":"user.message","data":{"content":"trunc)";
    Session s = read(log);
    ASSERT_EQ(s.turns.size(), 3u);
    EXPECT_EQ(s.turns[0].text, "ok");
    EXPECT_EQ(s.turns[1].role, "assistant");  // opened by the event whose data is null
    // The invalid trailing byte of the content is replaced rather than causing the record to be
    // dropped.
    EXPECT_EQ(s.turns[2].text, "caf\xEF\xBF\xBD");
    // A tool start with an empty name is not recorded as a call.
    EXPECT_TRUE(s.turns[2].tools.empty());

    // For a log that does not exist, the session id falls back to the folder name and there are no
    // turns.
    Session gone = read_copilot(dir / "vanished/events.jsonl");
    EXPECT_EQ(gone.session_id, "vanished");
    EXPECT_TRUE(gone.turns.empty());
}

TEST_F(CopilotReaderTest, RecogniserAndCwd) {
    // The recogniser requires a parentId key, a known event type, and a data value that is an
    // object.
    EXPECT_TRUE(copilot_looks_like(Json::parse(R"({"type":"hook.start","data":{},"parentId":null})")));
    EXPECT_FALSE(copilot_looks_like(Json::parse(R"({"type":"hook.start","data":{}})")));
    EXPECT_FALSE(copilot_looks_like(Json::parse(R"({"type":"turn.x","data":{},"parentId":1})")));
    EXPECT_FALSE(copilot_looks_like(Json::parse(R"({"type":"user.message","data":[],"parentId":1})")));

    std::string late;
    // copilot_cwd_of reads only the head of the log. With 21 records before session.start the cwd
    // is not found, but after one garbage line and a blank line it is.
    for (int i = 0; i < 20; ++i) late += event("system.message", Json::object());
    write_text(dir / "late/events.jsonl", "garbage\n" + late + start("/too/late"));
    EXPECT_EQ(copilot_cwd_of(dir / "late/events.jsonl"), "");
    write_text(dir / "early/events.jsonl", "garbage\n\n" + start("/x/y"));
    EXPECT_EQ(copilot_cwd_of(dir / "early/events.jsonl"), "/x/y");
    EXPECT_EQ(copilot_cwd_of(dir / "missing/events.jsonl"), "");
}

TEST_F(CopilotReaderTest, DiscoveryMatchesTheRecordedFolderExactly) {
    // HOME is redirected, so the state root and discovery stay inside the temporary folder.
    EnvGuard home("HOME", dir.path());
    const std::string root = dir / ".copilot/session-state";
    EXPECT_EQ(Settings::from_environment().copilot_state_root(), root);
    EXPECT_EQ(copilot_session_path("abc", Settings::from_environment()), root + "/abc/events.jsonl");
    // Only exact cwd matches count: "/work/app/" with its trailing slash and "/work/other" are
    // both left out.
    write_text(root + "/old/events.jsonl", start("/work/app"));
    write_text(root + "/new/events.jsonl", start("/work/app"));
    write_text(root + "/slash/events.jsonl", start("/work/app/"));
    write_text(root + "/other/events.jsonl", start("/work/other"));
    set_file_mtime(root + "/old/events.jsonl", 1'000'000);
    set_file_mtime(root + "/new/events.jsonl", 2'000'000);
    // Matches come newest first by file modification time.
    EXPECT_EQ(copilot_discover("/work/app", Settings::from_environment()), (std::vector<std::string>{root + "/new/events.jsonl", root + "/old/events.jsonl"}));
    EXPECT_TRUE(copilot_discover("/nowhere", Settings::from_environment()).empty());
}

}  // namespace
