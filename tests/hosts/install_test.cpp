// quarn install, end to end: the built engine wires a temporary project under a temporary home,
// in a host's minimal environment (PATH=/usr/bin:/bin), and the commands it wrote are then run
// the way the hosts run them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hosts/hook.hpp"
#include "hosts/install_support.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quarn::testing {
namespace {

namespace fs = std::filesystem;

// The hook events written to .claude/settings.json, in the order the install record lists them as
// added.
const char* const CLAUDE_EVENTS[] = {"SessionStart", "UserPromptSubmit", "Stop"};
// The hook events of .github/hooks/quarn.json. Each one is also passed to the engine after
// "--event".
const char* const COPILOT_HOOK_EVENTS[] = {"sessionStart", "userPromptSubmitted", "agentStop"};

// A nonzero status fails the test and prints the engine's stderr, but the output is parsed either
// way.
Json parse_record(const ProcessResult& r) {
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out);
}

// Copies a JSON list of strings into a vector, so EXPECT_EQ can compare whole lists, order
// included.
std::vector<std::string> strings_of(const Json& list) {
    std::vector<std::string> out;
    for (const Json& x : list) out.push_back(x.get<std::string>());
    return out;
}

// A Claude Code transcript of `exchanges` exchanges, one user and one assistant record each.
void write_transcript(const std::string& path, const std::string& session_id, const std::string& cwd, int exchanges) {
    // Exchange i adds two JSONL lines: a user record "step i" with uuid "u"+i, and an assistant
    // reply with uuid "a"+i. With exchanges = 6 that is twelve lines, u1, a1 … u6, a6, all with
    // the same session id and cwd.
    std::string text;
    for (int i = 1; i <= exchanges; ++i) {
        Json user = Json::object();
        user["sessionId"] = session_id;
        user["cwd"] = cwd;
        user["version"] = "2.0.1";
        user["type"] = "user";
        user["uuid"] = "u" + std::to_string(i);
        user["message"] = Json{{"role", "user"}, {"content", "step " + std::to_string(i)}};
        Json reply = Json::object();
        reply["sessionId"] = session_id;
        reply["cwd"] = cwd;
        reply["version"] = "2.0.1";
        reply["type"] = "assistant";
        reply["uuid"] = "a" + std::to_string(i);
        Json block = Json::object();
        block["type"] = "text";
        block["text"] = "done with step " + std::to_string(i);
        Json content = Json::array();
        content.push_back(block);
        // The reply keeps its content as a list of typed blocks, while the user message holds a
        // plain string.
        reply["message"] = Json{{"role", "assistant"}, {"content", content}, {"model", "m-1"}};
        text += json_line(user);
        text += json_line(reply);
    }
    write_text(path, text);
}

// ---------------------------------------------------------------------------------------------

TEST(InstallClaudeCode, WiresTheProjectOnceAndTheHookCommandAnswersTheHost) {
    // Installs into a new project twice and compares the project between runs. It then feeds the
    // written hook command one payload for each of the three events.
    TempDir root;
    const std::string home = root / "home";
    const std::string project = root / "project";
    fs::create_directories(home);
    fs::create_directories(project);
    // The project already has a .gitignore, so the test can check further down that it is left as
    // it was.
    write_text(project + "/.gitignore", "node_modules\n");
    // host_env removes the engine's variables and narrows PATH, so the install cannot take
    // settings or tools from the test runner's environment.
    const Environment env = host_env(home);

    // No --host is given. The record must name the project and "claude_code", report the server
    // entry and all three events as added and verified with nothing updated, and carry no cursor
    // or copilot section.
    Json first = parse_record(run_engine({"install", project}, project, env));
    EXPECT_EQ(first["project"], project);
    EXPECT_EQ(first["host"], "claude_code");
    EXPECT_TRUE(first["mcp"]["added"].get<bool>());
    EXPECT_FALSE(first["mcp"]["updated"].get<bool>());
    EXPECT_TRUE(first["mcp"]["verified"].get<bool>());
    EXPECT_EQ(strings_of(first["hooks"]["added"]), (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "Stop"}));
    EXPECT_TRUE(first["hooks"]["updated"].empty());
    EXPECT_TRUE(first["hooks"]["verified"].get<bool>());
    EXPECT_TRUE(first.contains("next"));
    EXPECT_FALSE(first.contains("cursor"));
    EXPECT_FALSE(first.contains("copilot"));

    // Without a launcher the entries run the engine by its real absolute path.
    const std::string engine = fs::canonical(QUARN_BIN).string();
    Json mcp = Json::parse(read_text(project + "/.mcp.json"));
    // The expected command is the canonical form of QUARN_BIN, with links resolved, so it matches
    // only the engine's real path.
    EXPECT_EQ(mcp["mcpServers"]["quarn"]["command"], engine);
    EXPECT_EQ(mcp["mcpServers"]["quarn"]["args"], Json::array({"mcp"}));

    // One group per event, all running the record's command, which the recognition rule knows.
    const std::string command = first["hooks"]["command"].get<std::string>();
    // The command written must pass the same recognition rule that later tells the engine's
    // entries from the person's.
    EXPECT_TRUE(is_quarn_hook(command)) << command;
    Json settings = Json::parse(read_text(project + "/.claude/settings.json"));
    for (const char* event : CLAUDE_EVENTS) {
        // ASSERT stops this case, because the [0] lookups below assume exactly one group per
        // event.
        ASSERT_EQ(settings["hooks"][event].size(), 1u) << event;
        Json hook = settings["hooks"][event][0]["hooks"][0];
        EXPECT_EQ(hook["command"], command);
        EXPECT_EQ(hook["type"], "command");
        EXPECT_EQ(hook["timeout"], 20);
    }

    // The store is born ignored by git; the person's own .gitignore is not touched.
    EXPECT_EQ(read_text(project + "/.quarn/.gitignore"), "*\n");
    EXPECT_EQ(read_text(project + "/.gitignore"), "node_modules\n");
    // The install creates CLAUDE.md in a project that had none.
    EXPECT_TRUE(fs::exists(project + "/CLAUDE.md"));

    // Installing again changes nothing and says so.
    const auto before = snapshot(project, {".quarn"});
    // The snapshot leaves out .quarn, because the store may change between runs. Everything else
    // must match in mode and bytes, and the record must list nothing added or updated.
    Json second = parse_record(run_engine({"install", project}, project, env));
    EXPECT_FALSE(second["mcp"]["added"].get<bool>());
    EXPECT_FALSE(second["mcp"]["updated"].get<bool>());
    EXPECT_TRUE(second["hooks"]["added"].empty());
    EXPECT_TRUE(second["hooks"]["updated"].empty());
    EXPECT_EQ(snapshot(project, {".quarn"}), before);

    // What installation promises of the hook command: an empty standard input is answered with
    // nothing, and status 0.
    const ProcessResult empty = run_sh(command, project, env);
    // Empty standard input must give status 0 and no output at all.
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");

    // From here on the assertions depend on the hook runtime (`quarn hook`), not on installation:
    // the answers of Claude Code's three events, with a window of 5 and six unreflected exchanges.
    const std::string transcript = root / "transcript.jsonl";
    // Six exchanges in the transcript, with a window of 5, is what makes the prompt hook report a
    // count and the Stop hook block below.
    write_transcript(transcript, "s-1", project, 6);
    // Sends one JSON line on stdin. Empty output becomes a null Json, so the
    // ASSERT_FALSE(is_null()) checks fail when a hook says nothing.
    auto answer = [&](const Json& payload) {
        const ProcessResult r = run_sh(command, project, env, json_line(payload));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.empty() ? Json() : Json::parse(r.out);
    };
    // The session-start answer must echo its event name and mention the session id "s-1" in its
    // added context.
    Json start = answer({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", project}});
    ASSERT_FALSE(start.is_null());
    EXPECT_EQ(start["hookSpecificOutput"]["hookEventName"], "SessionStart");
    EXPECT_NE(start["hookSpecificOutput"]["additionalContext"].get<std::string>().find("QUARN is on for this session (s-1)"),
              std::string::npos);

    // Given the transcript path, the prompt hook counts 6 exchanges and compares them with the
    // window of 5.
    Json prompt = answer({{"hook_event_name", "UserPromptSubmit"},
                                {"session_id", "s-1"},
                                {"cwd", project},
                                {"transcript_path", transcript}});
    ASSERT_FALSE(prompt.is_null());
    EXPECT_EQ(prompt["hookSpecificOutput"]["hookEventName"], "UserPromptSubmit");
    EXPECT_NE(prompt["hookSpecificOutput"]["additionalContext"].get<std::string>().find(
                  "6 exchange(s) since your last reflection; a window is 5."),
              std::string::npos);

    // With stop_hook_active false and the same transcript, the Stop answer must be "block", with a
    // reason citing the 6 exchanges and the window.
    Json stop = answer({{"hook_event_name", "Stop"},
                              {"session_id", "s-1"},
                              {"cwd", project},
                              {"stop_hook_active", false},
                              {"last_assistant_message", ""},
                              {"transcript_path", transcript}});
    ASSERT_FALSE(stop.is_null());
    EXPECT_EQ(stop["decision"], "block");
    EXPECT_NE(stop["reason"].get<std::string>().find("a reflection is due (6 exchange(s) since the last one; a window is 5)"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Hostile paths: every written command runs exactly the engine with exactly its arguments.

struct Hostile {
    // Each part is appended after a blank to the names of the home, project, store and engine
    // folders, so it appears in every path the install writes.
    const char* label;
    const char* part;
};

// The parts hold characters a shell treats specially: blanks, parentheses, $( ), backticks and
// both quote kinds, plus a non-ASCII name.
const Hostile HOSTILE[] = {
    {"a blank", "my notes"},
    {"a parenthesis", "notes (old)"},
    {"a command substitution", "$(touch CANARY)"},
    {"a backtick", "`touch CANARY`"},
    {"a single quote", "it's"},
    {"a double quote", "say \"hi\""},
    {"a non-ASCII letter", "jos\xc3\xa9"},
};

// Each part gets a fresh TempDir, so files and records from one case never reach the next.
TEST(InstallHostilePaths, EveryWrittenCommandRunsTheEngineWithItsArgumentsIntact) {
    for (const Hostile& h : HOSTILE) {
        SCOPED_TRACE(h.label);
        TempDir root;
        const std::string part = h.part;
        const std::string home = root.path() + "/home " + part;
        const std::string project = root.path() + "/project " + part;
        const std::string store = root.path() + "/store " + part;
        const std::string engine = root.path() + "/engine " + part + "/quarn";
        // The record file is at the root with a plain name, so reading it back does not depend on
        // the path handling under test.
        const std::string record = root / "calls";
        fs::create_directories(home);
        fs::create_directories(project);
        // The recorder stands in for the engine. Each command it runs leaves one line holding
        // "engine" and its exact arguments, and prints nothing.
        write_recorder(engine, "engine");
        // RECORD_VARIABLE goes in through host_env's extra map, so every command the test starts
        // passes it to the recorder.
        const Environment env = host_env(home, {{RECORD_VARIABLE, record}});

        // The launcher, in the hostile home, for the stand-in engine in a hostile folder.
        const ProcessResult written = run_engine({"launcher", "--engine", engine}, project, env);
        // The launcher must be written into the home at .quarn/bin/quarn, and must run the engine
        // as "$ENGINE" "$@", which passes every argument through unchanged.
        ASSERT_EQ(written.status, 0) << written.err;
        Json launcher = Json::parse(written.out);
        EXPECT_EQ(launcher["launcher"], home + "/.quarn/bin/quarn");
        EXPECT_EQ(launcher["runs"], "\"$ENGINE\" \"$@\"");

        // "--host all" wires every host and "--install-store" names the store. Each of the four
        // record sections must say verified.
        Json rec =
            parse_record(run_engine({"install", project, "--host", "all", "--install-store", store}, project, env));
        for (const char* key : {"mcp", "hooks", "cursor", "copilot"}) {
            EXPECT_TRUE(rec[key]["verified"].get<bool>()) << key;
        }

        const std::vector<std::string> hook_args = {"engine", "--store", store, "hook"};
        const std::vector<std::string> mcp_args = {"engine", "--store", store, "mcp"};
        // A command passes only if it exits 0, prints nothing, and leaves exactly one recorded
        // call equal to `want`. The record file is then deleted, so the next command starts
        // counting from zero.
        auto expect_one_call = [&](const ProcessResult& r, const std::vector<std::string>& want, const std::string& what) {
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(r.out, "") << what;
            const auto calls = recorded_calls(record);
            ASSERT_EQ(calls.size(), 1u) << what;
            EXPECT_EQ(calls[0], want) << what;
            fs::remove(record);
        };
        // Drops anything recorded while installing, so each check below counts only the calls of
        // its own command.
        fs::remove(record);

        // Shell command lines: the Claude Code hooks, the Cursor wrapper, the Copilot "bash".
        Json settings = Json::parse(read_text(project + "/.claude/settings.json"));
        // Each of the three Claude Code hook commands must pass is_quarn_hook and, run through sh,
        // record exactly ["engine", "--store", store, "hook"].
        for (const char* event : CLAUDE_EVENTS) {
            const std::string command = settings["hooks"][event][0]["hooks"][0]["command"].get<std::string>();
            EXPECT_TRUE(is_quarn_hook(command)) << command;
            expect_one_call(run_sh(command, project, env), hook_args, command);
        }
        // The wrapper is run by the same relative path that .cursor/hooks.json names, from the
        // project folder.
        expect_one_call(run_sh("./.cursor/quarn-hook.sh", project, env), hook_args, "the Cursor wrapper");
        Json copilot = Json::parse(read_text(project + "/.github/hooks/quarn.json"));
        for (const char* event : COPILOT_HOOK_EVENTS) {
            const std::string bash = copilot["hooks"][event][0]["bash"].get<std::string>();
            // Each Copilot command adds the event, for example ["engine", "--store", store,
            // "hook", "--event", "sessionStart"].
            std::vector<std::string> want = hook_args;
            want.push_back("--event");
            want.push_back(event);
            expect_one_call(run_sh(bash, project, env), want, bash);
        }

        // Server entries, started without a shell from "command" and "args".
        const std::vector<std::pair<std::string, const char*>> servers = {
            {project + "/.mcp.json", "mcpServers"},
            {home + "/.cursor/mcp.json", "mcpServers"},
            {home + "/.copilot/mcp-config.json", "mcpServers"},
            {project + "/.vscode/mcp.json", "servers"},
        };
        // No shell is involved here: argv is taken as written from "command" and "args", so any
        // quoting stored in them would show up as wrong arguments.
        for (const auto& [file, member] : servers) {
            Json entry = Json::parse(read_text(file))[member]["quarn"];
            std::vector<std::string> argv = {entry["command"].get<std::string>()};
            for (const Json& a : entry["args"]) argv.push_back(a.get<std::string>());
            expect_one_call(run_argv(argv, project, env), mcp_args, file);
        }

        // The store named for the install is created, ignored by git.
        EXPECT_EQ(read_text(store + "/.gitignore"), "*\n");
        // A file named CANARY would exist only if a $( ) or backtick part had been run as a
        // command and not passed as text.
        EXPECT_FALSE(any_named(root.path(), "CANARY"));
    }
}

// ---------------------------------------------------------------------------------------------
// The person's files: everything that is not the engine's stays byte for byte.

const char* const PERSON_SETTINGS =
    "{\n"
    "    \"permissions\": {\"allow\": [\"Bash(make test)\"], \"deny\": []},\n"
    "    \"env\": {\"GREETING\": \"gr\xc3\xbc\xc3\x9f dich\", \"API_TOKEN\": \"tok-\\u00e9-123\"},\n"
    "    \"hooks\": {\n"
    "        \"PreToolUse\": [\n"
    "            {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"~/bin/guard.sh\"}]}\n"
    "        ],\n"
    "        \"UserPromptSubmit\": [\n"
    "            {\n"
    "                \"matcher\": \"\",\n"
    "                \"hooks\": [\n"
    "                    {\"type\": \"command\", \"command\": \"/opt/old/quarn hook\", \"timeout\": 99}\n"
    "                ]\n"
    "            }\n"
    "        ],\n"
    "        \"Stop\": [\n"
    "            {\"matcher\": \"\", \"hooks\": [\n"
    "                {\"type\": \"command\", \"command\": \"~/tools/quarn/post-hook\"},\n"
    "                {\"type\": \"command\", \"command\": \"quarn-backup.sh --hook\"}\n"
    "            ]},\n"
    "            \"not a group\"\n"
    "        ]\n"
    "    },\n"
    "    \"model\": \"opus\"\n"
    "}\n";

// A one-line file with another server and a top-level member that is not a server. Both must keep
// their bytes.
const char* const PERSON_MCP =
    "{\"mcpServers\": {\"db\": {\"command\": \"db-mcp\", \"env\": {\"DB_PASSWORD\": \"s3cr\\u00eat\"}}}, "
    "\"x-note\": \"na\xc3\xafve\"}\n";

// The user-level Cursor file. The test reaches it through a symlink in the home.
const char* const PERSON_CURSOR_MCP =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"github\": {\n"
    "      \"command\": \"gh-mcp\",\n"
    "      \"env\": {\"GITHUB_TOKEN\": \"ghp_secret\"}\n"
    "    }\n"
    "  }\n"
    "}\n";

// The user-level file already holds a quarn entry with extra members. The install may change only
// its command and args.
const char* const PERSON_COPILOT_MCP =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"quarn\": {\n"
    "      \"type\": \"local\",\n"
    "      \"command\": \"/old/quarn\",\n"
    "      \"args\": [\"mcp\"],\n"
    "      \"tools\": [\"*\"],\n"
    "      \"env\": {\"QUARN_WINDOW\": \"7\"},\n"
    "      \"disabled\": false\n"
    "    }\n"
    "  }\n"
    "}\n";

// Holds a // comment, so the install must leave it byte for byte and hand over the entry instead.
const char* const PERSON_VSCODE_MCP =
    "{\n"
    "  // my servers\n"
    "  \"servers\": {\"pg\": {\"type\": \"stdio\", \"command\": \"pg-mcp\"}}\n"
    "}\n";

// One stop command has "quarn-hook" in its name without being the engine's. It must stay, and be
// listed as left alone.
const char* const PERSON_CURSOR_HOOKS =
    "{\"version\": 1, \"hooks\": {\"stop\": [{\"command\": \"./scripts/notify.sh\"}, "
    "{\"command\": \"./scripts/my-quarn-hook-helper.sh\"}]}}\n";

// A project-level server file. Its quarn entry is to be removed and its "docs" entry kept.
const char* const PERSON_PROJECT_CURSOR_MCP =
    "{\n"
    "  \"mcpServers\": {\n"
    "    \"quarn\": {\"command\": \"/old/quarn\", \"args\": [\"mcp\"]},\n"
    "    \"docs\": {\"command\": \"docs-mcp\"}\n"
    "  }\n"
    "}\n";

// Substring check, used to show that whole lines of the person's files survive.
bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Seeds every host file with the person's content, installs for all hosts, and checks what changed
// and what did not. A second install must then leave the project and the home as they were.
TEST(InstallKeepsThePersonsFiles, OnlyTheEnginesMembersChangeAndASecondRunChangesNothing) {
    TempDir root;
    const std::string home = root / "home";
    const std::string project = root / "project";
    fs::create_directories(project);
    write_text(project + "/.claude/settings.json", PERSON_SETTINGS);
    write_text(project + "/.mcp.json", PERSON_MCP);
    write_text(project + "/.vscode/mcp.json", PERSON_VSCODE_MCP);
    write_text(project + "/.cursor/hooks.json", PERSON_CURSOR_HOOKS);
    write_text(project + "/.cursor/mcp.json", PERSON_PROJECT_CURSOR_MCP);
    write_text(home + "/.copilot/mcp-config.json", PERSON_COPILOT_MCP);
    // ~/.cursor/mcp.json is a link into a dotfiles folder, readable by its owner only.
    const std::string dotfile = home + "/dotfiles/cursor-mcp.json";
    write_text(dotfile, PERSON_CURSOR_MCP);
    fs::permissions(dotfile, fs::perms(0600));
    fs::create_directories(home + "/.cursor");
    // The home path is a link to a 0600 file, so the install has to write through the link and
    // keep that mode.
    fs::create_symlink(dotfile, home + "/.cursor/mcp.json");
    const Environment env = host_env(home);
    const std::string engine = fs::canonical(QUARN_BIN).string();

    // The result is kept whole, because its stderr is checked later for the .vscode file name.
    const ProcessResult run = run_engine({"install", project, "--host", "all"}, project, env);
    Json rec = parse_record(run);

    // Claude Code settings: the person's members byte for byte; the old engine entry rewritten
    // with its timeout kept; look-alikes left alone and listed.
    const std::string settings = read_text(project + "/.claude/settings.json");
    // Each piece is a full line from PERSON_SETTINGS, leading spaces and line feed included, so
    // any reformatting of the person's members fails.
    for (const char* piece :
         {"    \"permissions\": {\"allow\": [\"Bash(make test)\"], \"deny\": []},\n",
          "    \"env\": {\"GREETING\": \"gr\xc3\xbc\xc3\x9f dich\", \"API_TOKEN\": \"tok-\\u00e9-123\"},\n",
          "            {\"matcher\": \"Bash\", \"hooks\": [{\"type\": \"command\", \"command\": \"~/bin/guard.sh\"}]}\n",
          "                {\"type\": \"command\", \"command\": \"~/tools/quarn/post-hook\"},\n",
          "                {\"type\": \"command\", \"command\": \"quarn-backup.sh --hook\"}\n", "\"not a group\"",
          "    \"model\": \"opus\"\n"}) {
        EXPECT_TRUE(holds(settings, piece)) << piece;
    }
    const std::string command = rec["hooks"]["command"].get<std::string>();
    Json s = Json::parse(settings);
    EXPECT_EQ(s["hooks"]["UserPromptSubmit"].size(), 1u);
    EXPECT_EQ(s["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"], command);
    // "/opt/old/quarn hook" is recognised as the engine's entry, so its command is replaced but
    // its timeout stays 99 and is not reset to 20.
    EXPECT_EQ(s["hooks"]["UserPromptSubmit"][0]["hooks"][0]["timeout"], 99);
    // Stop keeps its group at index 0 and the string "not a group" at index 1. The engine's new
    // group is appended at index 2.
    EXPECT_EQ(s["hooks"]["Stop"].size(), 3u);  // the person's group, their string, and ours
    EXPECT_EQ(s["hooks"]["Stop"][2]["hooks"][0]["command"], command);
    EXPECT_EQ(s["hooks"]["SessionStart"].size(), 1u);
    // SessionStart and Stop had no engine entry, so they are added. UserPromptSubmit had the old
    // one, so it is updated.
    EXPECT_EQ(strings_of(rec["hooks"]["added"]), (std::vector<std::string>{"SessionStart", "Stop"}));
    EXPECT_EQ(strings_of(rec["hooks"]["updated"]), (std::vector<std::string>{"UserPromptSubmit"}));
    // The two Stop commands mention quarn but are not taken as the engine's. They are reported in
    // the order they appear in the file.
    ASSERT_EQ(rec["hooks"]["left_alone"].size(), 2u);
    EXPECT_EQ(rec["hooks"]["left_alone"][0]["command"], "~/tools/quarn/post-hook");
    EXPECT_EQ(rec["hooks"]["left_alone"][1]["command"], "quarn-backup.sh --hook");

    // The shared .mcp.json: the other server and its secret as they were; the entry is "stdio".
    const std::string mcp_text = read_text(project + "/.mcp.json");
    // The text up to and including the "db" server, and the closing x-note member, must be
    // unchanged. The new entry goes between them.
    EXPECT_TRUE(holds(mcp_text, "{\"mcpServers\": {\"db\": {\"command\": \"db-mcp\", \"env\": {\"DB_PASSWORD\": \"s3cr\\u00eat\"}}, "));
    EXPECT_TRUE(holds(mcp_text, "\"x-note\": \"na\xc3\xafve\"}\n"));
    Json quarn_entry = Json::parse(mcp_text)["mcpServers"]["quarn"];
    // The entry written to .mcp.json also carries "type" "stdio" and "tools" ["*"], besides the
    // real engine path.
    EXPECT_EQ(quarn_entry["type"], "stdio");
    EXPECT_EQ(quarn_entry["command"], engine);
    EXPECT_EQ(quarn_entry["tools"], Json::array({"*"}));

    // The linked Cursor file: still a link, still 0600, the other server untouched.
    EXPECT_TRUE(fs::is_symlink(home + "/.cursor/mcp.json"));
    // The mode is read on the target. That the home path is still a link is checked just above.
    EXPECT_EQ(mode_of(dotfile), 0600u);
    const std::string cursor_text = read_text(dotfile);
    EXPECT_TRUE(holds(cursor_text, "    \"github\": {\n      \"command\": \"gh-mcp\",\n      \"env\": {\"GITHUB_TOKEN\": \"ghp_secret\"}\n    }"));
    EXPECT_EQ(Json::parse(cursor_text)["mcpServers"]["quarn"]["command"], engine);
    EXPECT_TRUE(rec["cursor"]["mcp_added"].get<bool>());

    // The project's Cursor entry is removed, nothing else of the file changes.
    EXPECT_TRUE(rec["cursor"]["project_mcp_removed"].get<bool>());
    // The whole file is compared: the quarn member and its line are gone, and every other byte is
    // as before.
    EXPECT_EQ(read_text(project + "/.cursor/mcp.json"),
              "{\n  \"mcpServers\": {\n    \"docs\": {\"command\": \"docs-mcp\"}\n  }\n}\n");

    // Cursor hooks: the person's entries stay, the look-alike is listed, ours is added once.
    EXPECT_EQ(read_text(project + "/.cursor/hooks.json"),
              "{\"version\": 1, \"hooks\": {\"stop\": [{\"command\": \"./scripts/notify.sh\"}, "
              "{\"command\": \"./scripts/my-quarn-hook-helper.sh\"}, {\"command\": \"./.cursor/quarn-hook.sh\"}], "
              "\"beforeSubmitPrompt\": [{\"command\": \"./.cursor/quarn-hook.sh\"}]}}\n");
    // Only the helper with "quarn" in its name counts as left alone, not the notify script.
    ASSERT_EQ(rec["cursor"]["left_alone"].size(), 1u);
    // The wrapper script the hooks run is written executable, 0755.
    EXPECT_EQ(mode_of(project + "/.cursor/quarn-hook.sh"), 0755u);

    // The user's Copilot entry: only command and args change; env and disabled stay.
    Json copilot_user = Json::parse(read_text(home + "/.copilot/mcp-config.json"))["mcpServers"]["quarn"];
    EXPECT_EQ(copilot_user["command"], engine);
    EXPECT_EQ(copilot_user["type"], "local");
    EXPECT_EQ(copilot_user["env"], (Json{{"QUARN_WINDOW", "7"}}));
    EXPECT_EQ(copilot_user["disabled"], false);
    // user_mcp_added is false because the file already had a quarn entry.
    EXPECT_FALSE(rec["copilot"]["user_mcp_added"].get<bool>());

    // VS Code's file with comments is left as it is and the entry to add is handed over.
    EXPECT_EQ(read_text(project + "/.vscode/mcp.json"), PERSON_VSCODE_MCP);
    // The record carries the entry to add under vscode_mcp_entry, and stderr names the file for
    // the person to edit.
    EXPECT_FALSE(rec["copilot"]["vscode_mcp_added"].get<bool>());
    EXPECT_EQ(rec["copilot"]["vscode_mcp_entry"]["quarn"]["command"], engine);
    EXPECT_TRUE(holds(run.err, project + "/.vscode/mcp.json"));

    // A second install: nothing added or updated, and no file of the project or the home folder
    // changes (the store's own log grows, as every compile logs).
    const auto project_before = snapshot(project, {".quarn"});
    // The home snapshot includes the dotfile and the link, so a rewrite through the link would
    // also count as a change.
    const auto home_before = snapshot(home);
    Json again = parse_record(run_engine({"install", project, "--host", "all"}, project, env));
    EXPECT_FALSE(again["mcp"]["added"].get<bool>());
    EXPECT_FALSE(again["mcp"]["updated"].get<bool>());
    EXPECT_TRUE(again["hooks"]["added"].empty());
    EXPECT_TRUE(again["hooks"]["updated"].empty());
    EXPECT_FALSE(again["cursor"]["mcp_added"].get<bool>());
    EXPECT_FALSE(again["cursor"]["mcp_updated"].get<bool>());
    EXPECT_FALSE(again["cursor"]["project_mcp_removed"].get<bool>());
    EXPECT_TRUE(again["cursor"]["added"].empty());
    EXPECT_FALSE(again["copilot"]["mcp_added"].get<bool>());
    // On a second run the copilot section has no "user_mcp" member at all.
    EXPECT_FALSE(again["copilot"].contains("user_mcp"));
    EXPECT_EQ(snapshot(project, {".quarn"}), project_before);
    EXPECT_EQ(snapshot(home), home_before);
}

// Neither user-level file exists before the install, so both are created new and must come out
// 0600.
TEST(InstallKeepsThePersonsFiles, NewUserLevelFilesAreReadableByTheirOwnerOnly) {
    TempDir root;
    const std::string home = root / "home";
    const std::string project = root / "project";
    fs::create_directories(home);
    fs::create_directories(project);
    // parse_record is called only for its status check; the record itself is not used.
    parse_record(run_engine({"install", project, "--host", "all"}, project, host_env(home)));
    EXPECT_EQ(mode_of(home + "/.cursor/mcp.json"), 0600u);
    EXPECT_EQ(mode_of(home + "/.copilot/mcp-config.json"), 0600u);
}

// ---------------------------------------------------------------------------------------------
// The installed engine: `make install` lays it out with its stamp and writes the launcher.

bool is_stamp(const std::string& text) {
    // "<version>-<14 digits>" and a line feed.
    if (text.size() < 17 || text.back() != '\n') return false;
    // "<version>-<14 digits>\n" needs at least 17 bytes. For "0.1-12345678901234\n" (19 bytes),
    // the digits are the 14 bytes before the line feed, and index size-16 must be the '-'.
    const std::string time = text.substr(text.size() - 15, 14);
    return text[text.size() - 16] == '-' &&
           std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(InstalledEngine, ANewerBuildOverItChangesNoProjectFile) {
    TempDir root;
    const std::string home = root / "home";
    const std::string project = root / "project";
    fs::create_directories(home);
    fs::create_directories(project);
    const Environment env = host_env(home);
    // The install script comes from the source tree and is given the built binary. It runs in the
    // root, not the project.
    const std::string script = std::string(QUARN_SOURCE_DIR) + "/cmake/install.sh";
    auto install_engine = [&] { return run_argv({"/bin/sh", script, QUARN_BIN}, root.path(), env, 120); };

    const ProcessResult first = install_engine();
    ASSERT_EQ(first.status, 0) << first.err;
    // The engine goes under lib and the launcher under bin, both 0755, and the build stamp goes
    // under the engine's data folder.
    const std::string engine = home + "/.quarn/lib/quarn/quarn";
    const std::string launcher = home + "/.quarn/bin/quarn";
    EXPECT_EQ(mode_of(engine), 0755u);
    EXPECT_EQ(mode_of(launcher), 0755u);
    const std::string stamp = read_text(home + "/.quarn/lib/quarn/_internal/quarn/data/build.txt");
    EXPECT_TRUE(is_stamp(stamp)) << stamp;

    // Wired through the launcher, every entry runs the launcher.
    const ProcessResult wired = run_argv({launcher, "install", project}, project, env, 120);
    // Installing through the launcher writes the launcher's path, not the engine's, into the
    // server entry.
    ASSERT_EQ(wired.status, 0) << wired.err;
    Json rec = Json::parse(wired.out);
    EXPECT_EQ(Json::parse(read_text(project + "/.mcp.json"))["mcpServers"]["quarn"]["command"], launcher);
    EXPECT_TRUE(rec["hooks"]["verified"].get<bool>());

    const auto before = snapshot(project, {".quarn"});
    // Installing the engine a second time must leave the project files as they were, because they
    // name the launcher.
    const ProcessResult second = install_engine();
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(snapshot(project, {".quarn"}), before);

    // The launcher runs the installed engine, which knows its stamp.
    const ProcessResult version = run_argv({launcher, "version"}, project, env, 30);
    ASSERT_EQ(version.status, 0) << version.err;
    // "version" reports its build as "frozen-" plus the stamp file without its line feed.
    EXPECT_EQ(Json::parse(version.out)["build"], "frozen-" + trim(read_text(home + "/.quarn/lib/quarn/_internal/quarn/data/build.txt")));
    // After the second install, the hook command recorded earlier still exits 0 and prints nothing
    // for empty input.
    const ProcessResult hook = run_sh(rec["hooks"]["command"].get<std::string>(), project, env);
    EXPECT_EQ(hook.status, 0) << hook.err;
    EXPECT_EQ(hook.out, "");
}

// ---------------------------------------------------------------------------------------------
// Files that cannot be used refuse the whole install before anything is written.

struct Unusable {
    // in_home puts the file under the home instead of the project. The text is what makes each
    // file unusable.
    const char* label;
    bool in_home;
    const char* file;
    const char* text;
};

// The .vscode case holds comments as well, but is refused because its servers are a list. Comments
// alone in that file are accepted, as the earlier test shows.
const Unusable UNUSABLE[] = {
    {"comments in the Claude Code settings", false, ".claude/settings.json", "{\n  // my hooks\n  \"hooks\": {}\n}\n"},
    {"a top-level array", false, ".mcp.json", "[{\"mcpServers\": {}}]\n"},
    {"hooks that are a string", false, ".claude/settings.json", "{\"hooks\": \"x\"}\n"},
    {"servers that are a list", true, ".cursor/mcp.json", "{\"mcpServers\": []}\n"},
    {"an event that is not a list", false, ".cursor/hooks.json", "{\"hooks\": {\"stop\": {\"command\": \"x\"}}}\n"},
    {"JSON cut short", true, ".copilot/mcp-config.json", "{\"mcpServers\": {\"a\": 1}"},
    {"VS Code servers that are a list", false, ".vscode/mcp.json", "{\n  // mine\n  \"servers\": [],\n}\n"},
    {"bytes that are not UTF-8", false, ".claude/settings.json", "{\"model\": \"\xff\"}\n"},
};

// The whole root, home included, must be byte for byte unchanged after a refusal. The exit status
// must be 1, stderr must name the bad file, and stdout must be empty.
TEST(InstallRefusesUnusableFiles, ExitsOneNamingTheFileAndWritesNothing) {
    for (const Unusable& u : UNUSABLE) {
        SCOPED_TRACE(u.label);
        TempDir root;
        const std::string home = root / "home";
        const std::string project = root / "project";
        // Usable files beside the unusable one, which the install would otherwise change.
        write_text(project + "/CLAUDE.md", "# mine\n");
        // These usable files would be changed by a successful install. So an unchanged snapshot
        // shows the refusal came before any write.
        write_text(project + "/.mcp.json", "{\"mcpServers\": {}}\n");
        write_text(home + "/.cursor/mcp.json", "{}\n");
        const std::string bad = (u.in_home ? home : project) + "/" + u.file;
        write_text(bad, u.text);
        const auto before = snapshot(root.path());

        // Every host is installed, so each bad file, wherever it lies, is one the install has to
        // read.
        const ProcessResult r = run_engine({"install", project, "--host", "all"}, project, host_env(home));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.err, bad)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(root.path()), before);
    }
}

// A file the person keeps from being written: a settings file they made read-only, and a settings
// file that is a symbolic link to nothing. The install refuses naming it, and writes nothing (no
// folder is made for the link's target).
TEST(InstallRefusesUnusableFiles, ReadOnlyAndDanglingLinkedSettings) {
    // `file` is relative to the project. `dangling` picks a link to nothing instead of a read-only
    // file, and `says` is the text stderr must contain.
    struct Case {
        const char* label;
        const char* file;  // in the project
        bool dangling;
        const char* says;
    };
    const Case cases[] = {
        {"a read-only .mcp.json", ".mcp.json", false, "it is read-only, as you made it"},
        {"a read-only .claude/settings.json", ".claude/settings.json", false, "it is read-only, as you made it"},
        {"a link to nothing", ".claude/settings.json", true, "which does not exist; quarn does not create it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir root;
        const std::string home = root / "home";
        const std::string project = root / "project";
        write_text(project + "/CLAUDE.md", "# mine\n");
        const std::string bad = project + "/" + c.file;
        if (c.dangling) {
            std::filesystem::create_directories(std::filesystem::path(bad).parent_path());
            // The link's target lies under folders that do not exist, so making them would show up
            // as a new "elsewhere" folder.
            std::filesystem::create_symlink(root / "elsewhere/deep/settings.json", bad);
        } else {
            write_text(bad, "{}\n");
            // 0444 makes the file readable by all and writable by none.
            std::filesystem::permissions(bad, std::filesystem::perms(0444));
        }
        const auto before = snapshot(root.path());
        // Only claude_code is installed, so the install reads .mcp.json and .claude/settings.json,
        // where the cases put their files.
        const ProcessResult r = run_engine({"install", project, "--host", "claude_code"}, project, host_env(home));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(holds(r.err, bad)) << r.err;
        EXPECT_TRUE(holds(r.err, c.says)) << r.err;
        EXPECT_EQ(snapshot(root.path()), before);
        EXPECT_FALSE(std::filesystem::exists(root / "elsewhere"));
    }
}

}  // namespace
}  // namespace quarn::testing
