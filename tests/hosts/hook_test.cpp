// The hook runtime as the hosts run it: `quarn hook` with a payload on standard input, in a
// temporary HOME, project and store. Whatever comes in, the hook exits 0 and prints nothing or
// one line of valid JSON, and the store stays whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "hosts/hook.hpp"
#include "store/store.hpp"
#include "support/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::run_quarn;
using quarn::testing::RunResult;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// The line a reply is expected to open with, followed by a trait name; the Stop tests put it at
// the start of replies and hold a reply that lacks it.
const std::string MARKER = "\xF0\x9F\x9F\xA1 `Thinking with QUARN Optimized Behavioral Traits` \xC2\xB7 a trait";

// A Claude Code transcript of `n` exchanges; each reply is the given text (or "reply k").
std::string claude_transcript(const std::string& id, int n, const std::string& cwd,
                              const std::vector<std::string>& replies = {}) {
    // Each exchange adds two JSON lines: a user line, then an assistant line whose parentUuid is
    // that user line's uuid. The next user line's parent is the previous assistant line, so the
    // lines form one chain.
    std::string out;
    // The text "null" marks the first user line, which gets a JSON null parent rather than a
    // string.
    std::string parent = "null";
    for (int k = 0; k < n; ++k) {
        const std::string u = "u-" + std::to_string(k);
        const std::string a = "a-" + std::to_string(k);
        // The timestamp's seconds digit is k % 10, so k = 12 gives "09:12:02". Timestamps repeat
        // after ten exchanges but always keep two digits.
        Json user = {{"parentUuid", parent == "null" ? Json() : Json(parent)}, {"isSidechain", false},
                     {"cwd", cwd}, {"sessionId", id}, {"type", "user"},
                     {"message", {{"role", "user"}, {"content", "ask number " + std::to_string(k)}}},
                     {"uuid", u}, {"timestamp", "2025-10-14T09:12:0" + std::to_string(k % 10) + ".000Z"}};
        // When fewer replies are given than exchanges, the rest fall back to "reply k". A
        // transcript of 6 built from a vector of 7 uses only the first 6.
        const std::string text = k < static_cast<int>(replies.size()) ? replies[k] : "reply " + std::to_string(k);
        Json assistant = {{"parentUuid", u}, {"isSidechain", false}, {"cwd", cwd}, {"sessionId", id},
                          {"type", "assistant"},
                          {"message",
                           {{"id", "msg-" + std::to_string(k)}, {"role", "assistant"}, {"model", "test-model"},
                            {"content", Json::array({{{"type", "text"}, {"text", text}}})}}},
                          {"uuid", a}, {"timestamp", "2025-10-14T09:13:0" + std::to_string(k % 10) + ".000Z"}};
        out += json_compact_line(user) + "\n" + json_compact_line(assistant) + "\n";
        parent = a;
    }
    return out;
}

// A temporary HOME, project folder and store for running the real binary. Each test builds its
// own, so no state from one hook run leaks into another test.
struct HookWorld {
    // Declared first because the paths below are built from it, and members are initialised in
    // declaration order.
    TempDir dir;
    std::string home = dir / "home";
    std::string project = dir / "project";
    // Not created here: the hook or the store creates it, and tests rely on it possibly not
    // existing.
    std::string store = dir / "store";
    std::map<std::string, std::string> env() const {
        // HOME points into the temporary folder. The other variables, which would otherwise come
        // from the environment the tests run in, are each given the same sentinel value that
        // run_quarn receives.
        return {{"HOME", home},
                {"QUARN_HOME", "\x01unset"},
                {"QUARN_DELIVERY", "\x01unset"},
                {"QUARN_WINDOW", "\x01unset"},
                {"CLAUDE_PLUGIN_ROOT", "\x01unset"},
                {"CLAUDE_PROJECT_DIR", "\x01unset"},
                {"QUARN_VIA_LAUNCHER", "\x01unset"}};
    }
    // Only home and project are created. The store folder is left to whatever the test runs first.
    HookWorld() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(project);
    }
    // Entries in extra replace those from env(), and args come after "hook", for example "--event
    // sessionStart". An empty Json payload sends empty standard input rather than a JSON line.
    RunResult hook(const Json& payload, std::map<std::string, std::string> extra = {},
                   const std::vector<std::string>& args = {}) const {
        auto e = env();
        for (auto& [k, v] : extra) e[k] = v;
        std::vector<std::string> argv = {"--store", store, "hook"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_quarn(argv, project, e, payload.empty() ? "" : json_compact_line(payload));
    }
    // Sends the input bytes exactly as given, so malformed or huge input can reach the hook. No
    // extra environment is added.
    RunResult raw(const std::string& input, const std::vector<std::string>& args = {}) const {
        std::vector<std::string> argv = {"--store", store, "hook"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_quarn(argv, project, env(), input);
    }
    // The transcript's cwd is the project folder, which lets the hook find the project from the
    // transcript. The file sits in the temporary folder, named after the id.
    std::string transcript(const std::string& id, int n, const std::vector<std::string>& replies = {}) const {
        const std::string path = dir / (id + ".jsonl");
        write_text(path, claude_transcript(id, n, project, replies));
        return path;
    }
    // Declares a quarn MCP server for the project. The reflection Stop test shows a due reflection
    // is asked for only once this file exists.
    void wire_mcp() const { write_text(project + "/.mcp.json", R"({"mcpServers": {"quarn": {"command": "quarn"}}})"); }
    // Traits in the catalogue and a compile in the event log: the bundled session disposed, then
    // the block written by hand.
    void compile_traits() const {
        // Builds a catalogue in three steps, each of which must exit 0: capture the bundled
        // example session, dispose of it with its reflection, then compile.
        const std::string src = std::string(QUARN_SOURCE_DIR) + "/examples/";
        ASSERT_EQ(run_quarn({"--store", store, "capture", src + "tally-session.jsonl"}, project, env()).status, 0);
        // The id must be the session id inside the example transcript captured just above.
        ASSERT_EQ(run_quarn({"--store", store, "dispose", "6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84", "--reflection",
                             src + "tally-reflection.json"},
                            project, env())
                      .status,
                  0);
        compile_again();
    }
    // Compiles again for the claude_code host into the project. The compile tests use it to make a
    // rewrite the session has not yet seen.
    void compile_again() const {
        ASSERT_EQ(run_quarn({"--store", store, "compile", "--workspace", project, "--host", "claude_code"}, project, env())
                      .status,
                  0);
    }
};

// The answer of a hook: nothing, or one line of JSON.
Json answer_of(const RunResult& r) {
    // Every hook run must exit 0, whatever it was given; stderr is printed only to explain a
    // failure.
    EXPECT_EQ(r.status, 0) << r.err;
    // No output maps to an empty object, so callers test "answered nothing" with empty().
    if (r.out.empty()) return Json::object();
    EXPECT_EQ(r.out.back(), '\n');
    // Exactly one newline, at the very end: the answer is a single line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    std::optional<Json> j = try_parse_json(r.out);
    EXPECT_TRUE(j && j->is_object()) << r.out;
    // A failed parse has already recorded a failure above. The empty object lets the caller's own
    // checks carry on.
    return j.value_or(Json::object());
}

// Returns "" when there is no hookSpecificOutput. If that object exists without additionalContext,
// the get throws and fails the test.
std::string context_of(const Json& answer) {
    if (!answer.is_object() || !answer.contains("hookSpecificOutput")) return "";
    return answer["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

// The store counts as whole when no temporary file is left behind and every .json file in it
// parses. A store that was never created passes.
void expect_store_whole(const std::string& root) {
    if (!std::filesystem::exists(root)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string p = entry.path().string();
        EXPECT_FALSE(p.ends_with(".tmp")) << p;
        if (entry.is_regular_file() && p.ends_with(".json")) {
            EXPECT_NO_THROW(read_json_file(p)) << p;
        }
    }
}

}  // namespace

// Each input is run through raw() and must exit 0 with empty stderr and at most one JSON line. The
// inputs include non-objects, invalid UTF-8, fields of the wrong type, and paths that are a
// folder, a FIFO, missing, or a Copilot log sent as a Claude Code transcript.
TEST(Hook, BadInputAnswersNothingOrJsonAndExitsZero) {
    HookWorld w;
    const std::string folder = w.dir / "a-folder.jsonl";
    std::filesystem::create_directories(folder);
    const std::string fifo = w.dir / "fifo.jsonl";
    // A named pipe given a .jsonl name, so only its file type, not its name, tells it apart from a
    // transcript.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string copilot = w.dir / "copilot.jsonl";
    write_text(copilot, read_text(quarn::testing::real_fixture("copilot/entireio-cli/usage_record_session.jsonl")));
    // The large input is 20u << 20 = 20,971,520 bytes of 'x'. The log check below uses it to show
    // that payload text never reaches the log.
    std::vector<std::string> inputs = {
        "", "{", "[1, 2]", "42", "\"text\"", std::string("{\"a\": \"\xff\xfe\"}"), std::string(20u << 20, 'x'),
        R"({"hook_event_name": 5, "session_id": [1], "transcript_path": {"a": 1}, "cwd": false})",
        R"({"hook_event_name": "UserPromptSubmit", "session_id": "s", "transcript_path": ")" + folder + "\"}",
        R"({"hook_event_name": "UserPromptSubmit", "session_id": "s", "transcript_path": ")" + fifo + "\"}",
        R"({"hook_event_name": "UserPromptSubmit", "session_id": "s", "transcript_path": "/nowhere/x.jsonl"})",
        R"({"hook_event_name": "UserPromptSubmit", "session_id": "s", "transcript_path": ")" + copilot + "\"}",
        R"({"hook_event_name": "Stop", "session_id": "s", "stop_hook_active": "yes", "last_assistant_message": 7})",
        R"({"hook_event_name": "stop", "conversation_id": 3, "loop_count": "many"})",
    };
    for (const std::string& input : inputs) {
        const RunResult r = w.raw(input);
        answer_of(r);
        // Only the first 60 characters are printed, so the 20 MB input does not flood the failure
        // message.
        EXPECT_EQ(r.err, "") << input.substr(0, 60);
    }
    // A state file that is not JSON starts the session afresh.
    write_text(w.store + "/hooks/s.json", "{ not json");
    answer_of(w.hook(Json{{"hook_event_name", "SessionStart"}, {"session_id", "s"}}));
    EXPECT_NO_THROW(read_json_file(w.store + "/hooks/s.json"));
    // Arguments a hook does not know are no reason to block the host.
    const RunResult bad = w.raw("{}", {"--no-such-option", "x"});
    EXPECT_EQ(bad.status, 0);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "");
    expect_store_whole(w.store);
    // The log says where and what failed, never what the person wrote.
    const std::string log = read_text(w.store + "/hooks.log");
    // The log names the failure; the 'x' run's payload must not appear in it.
    EXPECT_NE(log.find("not JSON"), std::string::npos);
    EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
    // Every log byte except newlines is at or above 0x20, so no control character from the inputs
    // gets in. The final character, the closing newline, is dropped before the loop. Bytes of 0x80
    // and above pass because of the unsigned cast.
    for (char c : log.substr(0, log.size() - 1)) {
        if (c == '\n') continue;
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    }
}

TEST(Hook, ReadOnlyStoreStillAnswersZero) {
    HookWorld w;
    const Json payload = {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s"},
                          {"transcript_path", w.transcript("s", 2)}};
    // A store nothing can be written into whoever runs the hook (root too): its folder would stand
    // under a file.
    write_text(w.dir / "a-file", "");
    // The store path lies under a regular file, so its folder cannot be created even by root.
    const RunResult blocked = run_quarn({"--store", w.dir / "a-file/store", "hook"}, w.project, w.env(),
                                        json_compact_line(payload));
    answer_of(blocked);
    // A folder of mode 0500 stops only a user who is not root.
    if (::geteuid() != 0) {
        std::filesystem::create_directories(w.store);
        ::chmod(w.store.c_str(), 0500);
        const RunResult r = w.hook(payload);
        ::chmod(w.store.c_str(), 0700);
        answer_of(r);
    }
}

TEST(Hook, SessionStartTellsTheWindowAndTheMarker) {
    HookWorld w;
    const Json a = answer_of(w.hook(Json{{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"source", "startup"}},
                                    {{"QUARN_WINDOW", "3"}}));
    EXPECT_EQ(a["hookSpecificOutput"]["hookEventName"], "SessionStart");
    const std::string text = context_of(a);
    EXPECT_TRUE(text.starts_with(PROVENANCE)) << text;
    EXPECT_NE(text.find("QUARN is on for this session (s-1). Every 3 exchanges"), std::string::npos) << text;
}

TEST(Hook, DeliveryModeSettingWinsOverTheFile) {
    HookWorld w;
    write_text(w.store + "/delivery", "rules_only\n");
    const Json start = {{"hook_event_name", "SessionStart"}, {"session_id", "s"}};
    // With the file set to rules_only, SessionStart answers nothing.
    EXPECT_TRUE(answer_of(w.hook(start)).empty());
    // The variable beats the file, and a capitalised mode name is still taken.
    EXPECT_FALSE(answer_of(w.hook(start, {{"QUARN_DELIVERY", "Structural"}})).empty());
    // The command writes the file with "-" made "_" and shows the mode in force.
    auto r = run_quarn({"--store", w.store, "delivery", "full"}, w.project, w.env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_text(w.store + "/delivery"), "full\n");
    EXPECT_EQ(parse_json(r.out)["delivery"], "full");
    // The variable here is not a mode name, so the command reports the file's mode.
    r = run_quarn({"--store", w.store, "delivery"}, w.project, [&] {
        auto e = w.env();
        e["QUARN_DELIVERY"] = "rules-only";
        return e;
    }());
    EXPECT_EQ(parse_json(r.out)["delivery"], "full");  // "rules-only" names no mode; the file stands
}

TEST(Hook, PromptAsksForADueReflection) {
    HookWorld w;
    struct Case {
        int exchanges;
        bool asked;
    };
    // The window is 5: six and five exchanges are asked about, four are not. Each case uses its
    // own session id, so no count carries over.
    for (const Case& c : {Case{6, true}, Case{4, false}, Case{5, true}}) {
        const std::string id = "s" + std::to_string(c.exchanges);
        const Json a = answer_of(w.hook(
            Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", id}, {"transcript_path", w.transcript(id, c.exchanges)}}));
        EXPECT_EQ(!a.empty(), c.asked) << c.exchanges;
        if (c.asked) {
            EXPECT_NE(context_of(a).find(std::to_string(c.exchanges) + " exchange(s) since your last reflection; a window is 5."),
                      std::string::npos);
        }
        // The transcript is captured, without a `captured` event.
        EXPECT_TRUE(Store(w.store).load_session(id).has_value());
    }
    // Captures made by the prompt hook log no `captured` event in any of the three cases.
    for (const Json& e : Store(w.store).events()) EXPECT_NE(e["event"], "captured");
}

TEST(Hook, ACompileReachesTheSessionOncePerLoad) {
    HookWorld w;
    const std::string t = w.transcript("s", 1);
    const Json prompt = {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s"}, {"transcript_path", t}};
    // The first prompt of a session records the compile state it loaded with, so there is nothing
    // to report yet.
    EXPECT_TRUE(answer_of(w.hook(prompt)).empty());  // first event: the session loads its copy
    w.compile_traits();
    const std::string delivered = context_of(answer_of(w.hook(prompt)));
    EXPECT_NE(delivered.find("rules block was rewritten after your copy of CLAUDE.md loaded"), std::string::npos);
    EXPECT_NE(delivered.find("<!-- quarn:begin -->"), std::string::npos);
    // The same compile is reported only once.
    EXPECT_TRUE(answer_of(w.hook(prompt)).empty());  // once
    // After a compaction the session read the file again: that compile is not news, a later one is.
    answer_of(w.hook(Json{{"hook_event_name", "SessionStart"}, {"session_id", "s"}, {"source", "compact"}}));
    EXPECT_TRUE(answer_of(w.hook(prompt)).empty());
    w.compile_again();
    EXPECT_FALSE(context_of(answer_of(w.hook(prompt))).empty());
}

TEST(Hook, StopIsHeldForAMissingMarkerReadFromTheTranscript) {
    HookWorld w;
    w.compile_traits();
    struct Case {
        const char* name;
        std::vector<std::string> replies;  // the one exchange's reply
        std::string last_message;
        bool active;
        bool held;
    };
    const Case cases[] = {
        {"no marker", {"I fixed it."}, "I fixed it.", false, true},
        {"marker in lower case", {"\xF0\x9F\x9F\xA1 `thinking with quarn optimized behavioral traits` fine"}, "", false,
         false},
        {"held once in a row", {"I fixed it."}, "I fixed it.", true, false},
        // The marker opens the reply; the host's last message is only the reply's end.
        {"marker in the reply's first message", {MARKER + "\nLet me look."}, "Done.", false, false},
    };
    int k = 0;
    for (const Case& c : cases) {
        // Distinct session ids m0, m1 and so on keep one case's state out of the next.
        const std::string id = "m" + std::to_string(k++);
        const Json a = answer_of(w.hook(Json{{"hook_event_name", "Stop"}, {"session_id", id},
                                             {"transcript_path", w.transcript(id, 1, c.replies)},
                                             {"last_assistant_message", c.last_message},
                                             {"stop_hook_active", c.active}}));
        // Held means an answer with decision "block"; any other answer has no decision.
        EXPECT_EQ(a.value("decision", ""), c.held ? "block" : "") << c.name;
        if (c.held) {
            EXPECT_NE(a["reason"].get<std::string>().find("does not open with the line"), std::string::npos);
        }
    }
    // Without a transcript the host's last message is judged; an empty one never is.
    EXPECT_EQ(answer_of(w.hook(Json{{"hook_event_name", "Stop"}, {"session_id", "x"}, {"last_assistant_message", "done"}}))
                  .value("decision", ""),
              "block");
    // A last message of only spaces is not judged, so nothing is answered.
    EXPECT_TRUE(answer_of(w.hook(Json{{"hook_event_name", "Stop"}, {"session_id", "y"}, {"last_assistant_message", "  "}}))
                    .empty());
}

TEST(Hook, StopIsHeldForADueReflectionOncePerExchangeCount) {
    HookWorld w;
    // Seven marked replies, so the six-exchange transcript and the seven-exchange one both open
    // every reply with the marker and only the reflection can hold them.
    const std::vector<std::string> marked(7, MARKER);
    // The cwd is a subfolder, so the hook has to find .mcp.json in the project above it.
    const Json stop = {{"hook_event_name", "Stop"}, {"session_id", "s"}, {"transcript_path", w.transcript("s", 6, marked)},
                       {"cwd", w.project + "/src"}};
    std::filesystem::create_directories(w.project + "/src");
    EXPECT_TRUE(answer_of(w.hook(stop)).empty());  // no quarn server in the project: it could not reflect
    w.wire_mcp();
    const Json held = answer_of(w.hook(stop));
    ASSERT_EQ(held.value("decision", ""), "block");
    EXPECT_NE(held["reason"].get<std::string>().find("a reflection is due (6 exchange(s) since the last one; a window is 5)"),
              std::string::npos);
    EXPECT_NE(held["reason"].get<std::string>().find("quarn_reflection_prompt(session_id=\"s\")"), std::string::npos);
    // The agent could not comply: the next stop at the same count goes through; a new exchange asks again.
    EXPECT_TRUE(answer_of(w.hook(stop)).empty());
    Json later = stop;
    later["transcript_path"] = w.transcript("s", 7, std::vector<std::string>(7, MARKER));
    // A seventh exchange makes the reflection due anew.
    EXPECT_EQ(answer_of(w.hook(later)).value("decision", ""), "block");
}

TEST(Hook, PluginHooksStandDownWhereTheProjectWiresItsOwn) {
    HookWorld w;
    // The project's own settings already run a quarn hook command, with a quoted store path
    // holding a space.
    write_text(w.project + "/.claude/settings.json",
               R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "/opt/x/quarn --store '/a b' hook"}]}]}})");
    const Json prompt = {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s"},
                         {"transcript_path", w.transcript("s", 6)}, {"cwd", w.project}};
    // When run as a plugin (CLAUDE_PLUGIN_ROOT set) in such a project, the hook answers nothing
    // and captures nothing.
    EXPECT_TRUE(answer_of(w.hook(prompt, {{"CLAUDE_PLUGIN_ROOT", "/home/x/.claude/plugins/cache/quarn"}})).empty());
    EXPECT_FALSE(Store(w.store).load_session("s").has_value());
    EXPECT_FALSE(answer_of(w.hook(prompt)).empty());  // the project's own hook answers
}

TEST(Hook, RecognisesTheEnginesOwnHookCommands) {
    // Only whole words count: "quarnish" and "hooks" do not match. A command ending in "--event
    // agentStop" is expected not to be recognised.
    const std::pair<const char*, bool> cases[] = {
        {"quarn hook", true},
        {"/home/a/.quarn/bin/quarn --store '/x y' hook  ", true},
        {"QUARN_HOME=/s quarn hook --event agentStop", false},
        {"quarnish hook", false},
        {"quarn hooks", false},
        {"echo quarn; run-hook", true},  // whatever runner stands around them
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(is_quarn_hook(command), expected) << command;
}

TEST(Hook, NewerCatalogueIsToldEvenInRulesOnly) {
    HookWorld w;
    // Schema version 99 and a writer version the engine does not know.
    write_text(w.store + "/catalog.json", R"({"schema_version": "99", "written_by": "9.9.9", "patterns": []})");
    write_text(w.store + "/delivery", "rules_only\n");
    const Json a = answer_of(w.hook(Json{{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s"},
                                         {"transcript_path", w.transcript("s", 1)}}));
    // Even with delivery set to rules_only, the prompt's context starts with "QUARN: ", and the
    // log records the stale engine.
    EXPECT_TRUE(context_of(a).starts_with("QUARN: ")) << a;
    EXPECT_NE(read_text(w.store + "/hooks.log").find("stale engine: "), std::string::npos);
    // Stop answers nothing here, even for a last message without the marker.
    EXPECT_TRUE(answer_of(w.hook(Json{{"hook_event_name", "Stop"}, {"session_id", "s"}, {"last_assistant_message", "x"}}))
                    .empty());
}

TEST(Hook, CursorCapturesAndAsksOnlyInFull) {
    HookWorld w;
    const std::string chat = w.dir / "chat.jsonl";
    std::string lines;
    // Six exchanges in the Cursor format, the user's text wrapped in user_query tags.
    for (int k = 0; k < 6; ++k) {
        lines += R"({"role":"user","message":{"content":[{"type":"text","text":"<user_query>ask )" + std::to_string(k) +
                 R"(</user_query>"}]}})" "\n";
        lines += R"({"role":"assistant","message":{"content":[{"type":"text","text":"answer )" + std::to_string(k) +
                 R"("}]}})" "\n";
    }
    write_text(chat, lines);
    const Json prompt = {{"hook_event_name", "beforeSubmitPrompt"}, {"conversation_id", "c1"}, {"transcript_path", chat}};
    Json stop = {{"hook_event_name", "stop"}, {"conversation_id", "c1"}, {"transcript_path", chat}, {"status", "completed"}};
    for (const char* mode : {"structural", "full", "rules_only"}) {
        // In every delivery mode the Cursor prompt hook answers nothing.
        EXPECT_TRUE(answer_of(w.hook(prompt, {{"QUARN_DELIVERY", mode}})).empty()) << mode;
    }
    // Three prompts of one conversation leave exactly one stored session.
    EXPECT_EQ(Store(w.store).list_sessions().size(), 1u);
    EXPECT_TRUE(answer_of(w.hook(stop)).empty());  // structural: nothing in the person's name
    Json aborted = stop;
    aborted["status"] = "aborted";
    // An aborted run is not followed up, even in full.
    EXPECT_TRUE(answer_of(w.hook(aborted, {{"QUARN_DELIVERY", "full"}})).empty());
    Json looped = stop;
    looped["loop_count"] = 2;
    // A stop with a loop_count is not followed up either.
    EXPECT_TRUE(answer_of(w.hook(looped, {{"QUARN_DELIVERY", "full"}})).empty());
    const Json follow = answer_of(w.hook(stop, {{"QUARN_DELIVERY", "full"}}));
    EXPECT_NE(follow.value("followup_message", "").find("Write a collapsed block with"), std::string::npos) << follow;
    // A second completed stop over the same exchanges asks nothing.
    EXPECT_TRUE(answer_of(w.hook(stop, {{"QUARN_DELIVERY", "full"}})).empty());  // asked once for these exchanges
    // Without a conversation id nothing is read.
    HookWorld other;
    // A payload without conversation_id leaves the store with no sessions folder.
    answer_of(other.hook(Json{{"hook_event_name", "beforeSubmitPrompt"}, {"transcript_path", chat}}));
    EXPECT_FALSE(std::filesystem::exists(other.store + "/sessions"));
}

TEST(Hook, CopilotEventsByTheirOption) {
    HookWorld w;
    const std::string id = "66957610-db49-4dea-972d-c079e1898044";
    // The log is placed where the hook looks it up from the session id alone, under the temporary
    // HOME.
    const std::string folder = w.home + "/.copilot/session-state/" + id;
    write_text(folder + "/events.jsonl",
               read_text(quarn::testing::real_fixture("copilot/session-state/" + id + "/events.jsonl")));
    // For Copilot, the event comes from --event rather than the payload. QUARN_WINDOW=4 appears in
    // the start message.
    const Json start = answer_of(w.hook(Json{{"sessionId", id}}, {{"QUARN_WINDOW", "4"}}, {"--event", "sessionStart"}));
    EXPECT_NE(start.value("additionalContext", "").find("QUARN is on for this session. Every 4 exchanges"),
              std::string::npos);
    EXPECT_TRUE(answer_of(w.hook(Json{{"sessionId", id}}, {{"QUARN_DELIVERY", "rules_only"}}, {"--event", "sessionStart"}))
                    .empty());
    // No transcript path: the log is found by the session id, and captured.
    EXPECT_TRUE(answer_of(w.hook(Json{{"sessionId", id}}, {}, {"--event", "userPromptSubmitted"})).empty());
    EXPECT_EQ(Store(w.store).list_sessions().size(), 1u);
    // With stop_hook_active true the stop is not held.
    EXPECT_TRUE(answer_of(w.hook(Json{{"sessionId", id}, {"stop_hook_active", true}}, {}, {"--event", "agentStop"})).empty());
    // A window of 1 makes a reflection due at once, so agentStop is held.
    const Json held = answer_of(w.hook(Json{{"sessionId", id}}, {{"QUARN_WINDOW", "1"}}, {"--event", "agentStop"}));
    EXPECT_EQ(held.value("decision", ""), "block");
    EXPECT_NE(held.value("reason", "").find("exchange(s) since your last reflection"), std::string::npos);
    // A session id is never a path.
    HookWorld other;
    // A log is placed at .copilot/x, where "../x" would lead if it were joined as a path. Nothing
    // may be captured from it.
    write_text(other.home + "/.copilot/x/events.jsonl", read_text(folder + "/events.jsonl"));
    EXPECT_TRUE(answer_of(other.hook(Json{{"sessionId", "../x"}}, {}, {"--event", "agentStop"})).empty());
    EXPECT_FALSE(std::filesystem::exists(other.store + "/sessions"));
}

TEST(Hook, AProjectWiredForTwoHostsAnswersEachHostOnce) {
    // Copilot also runs the hooks of Claude Code's settings file, with its own payload: the Claude
    // Code entry (no --event) says nothing to it, and the Copilot entry answers.
    HookWorld w;
    const Json copilot = {{"sessionId", "abc"}, {"cwd", w.project}};
    // A Copilot payload reaching the entry without --event gets no answer.
    EXPECT_TRUE(answer_of(w.hook(copilot)).empty());
    EXPECT_FALSE(answer_of(w.hook(copilot, {}, {"--event", "sessionStart"})).empty());
    const Json claude = {{"hook_event_name", "SessionStart"}, {"session_id", "s"}};
    // A Claude Code payload without --event gets its SessionStart answer.
    EXPECT_FALSE(answer_of(w.hook(claude)).empty());
}

TEST(HookProjectFolder, TheHostsSettingThenTheNearestFolderThatLooksLikeAProject) {
    TempDir dir;
    const std::string project = dir / "p";
    std::filesystem::create_directories(project + "/.claude");
    std::filesystem::create_directories(project + "/src/deep");
    Settings s;
    s.home = dir.path();
    // The nearest folder above that holds a .claude folder is taken.
    EXPECT_EQ(project_folder(s, project + "/src/deep"), project);
    // With no such folder above, the given folder itself is returned.
    EXPECT_EQ(project_folder(s, dir / "elsewhere"), dir / "elsewhere");
    s.claude_project_dir = "/given";
    // A claude_project_dir setting wins over the folder search.
    EXPECT_EQ(project_folder(s, project + "/src"), "/given");
}

// A hook never holds the person's prompt past its budget: not while another process holds the
// store's lock (one suspended with Ctrl-Z, say), not for a transcript far larger than it can read
// in its time. Measured as the whole process's time; the hook answers 0 and says why in its log.
TEST(Hook, StaysWithinItsBudgetWhenTheStoreIsLockedOrTheTranscriptHuge) {
    HookWorld w;
    const std::string transcript = w.transcript("s", 3);
    // The store is created first so the lock file below can be opened in it.
    Store(w.store).ensure();
    const std::string huge = w.dir / "huge.jsonl";
    {
        std::ofstream f(huge, std::ios::binary);
        f << std::ifstream(transcript, std::ios::binary).rdbuf();
    }
    // The copied transcript is extended with zeros to 1 << 30 = 1,073,741,824 bytes.
    std::filesystem::resize_file(huge, std::uint64_t{1} << 30);  // a 1 GB sparse tail
    struct Case {
        std::string name;
        Json payload;
        bool locked;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"SessionStart, store locked", {{"hook_event_name", "SessionStart"}, {"session_id", "s"}, {"source", "startup"}}, true,
         "stayed locked"},
        {"UserPromptSubmit, store locked",
         {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "s"}, {"transcript_path", transcript}, {"prompt", "go"}},
         true, "stayed locked"},
        {"Stop, store locked", {{"hook_event_name", "Stop"}, {"session_id", "s"}, {"transcript_path", transcript}}, true,
         "stayed locked"},
        {"UserPromptSubmit, 1 GB transcript",
         {{"hook_event_name", "UserPromptSubmit"}, {"session_id", "h"}, {"transcript_path", huge}, {"prompt", "go"}},
         false, "left for `quarn capture`"},
        {"Stop, 1 GB transcript", {{"hook_event_name", "Stop"}, {"session_id", "h"}, {"transcript_path", huge}}, false,
         "left for `quarn capture`"},
    };
    for (const Case& c : cases) {
        // The log is removed before each case, so the text checked afterwards comes from that case
        // alone.
        std::filesystem::remove(w.store + "/hooks.log");
        int fd = -1;
        if (c.locked) {
            // An exclusive flock on the store's .lock file is held by the test process while the
            // hook runs as a child, so the hook cannot take it.
            fd = ::open((w.store + "/.lock").c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        }
        const auto start = std::chrono::steady_clock::now();
        const RunResult r = w.hook(c.payload);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Closing the descriptor releases the lock before the next case.
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(r.status, 0) << c.name;
        // The budget, with room for a loaded machine; without it these took 20 to 60 s.
        EXPECT_LT(took, HOOK_BUDGET_SECONDS + 2.5) << c.name;
        // Each case must log its own reason: the lock that stayed held, or the transcript left for
        // a later capture.
        EXPECT_NE(read_text(w.store + "/hooks.log").find(c.logged), std::string::npos)
            << c.name << ": " << read_text(w.store + "/hooks.log");
    }
}
