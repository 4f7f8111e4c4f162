// The doctor reads what installation writes and finds transcripts as `quarn sessions` does: at any
// depth below the home folder; a Cursor hooks file counts only with the engine's own entries and an
// executable wrapper; a user-scope plug-in is a named warning; and the JSON "ok" is false exactly
// when a check failed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "store/store.hpp"
#include "support/test_support.hpp"
#include "upkeep/doctor.hpp"
#include "upkeep_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;
using quarn::testing::test_fixture;
using quarn::testing::write_text;

namespace {

// A development build: no stamp, so no newer engine is ever looked for.
const upkeep::EngineFacts DEV{"1700000000", "", ""};

// Only home is set. The tests place transcripts, the user's hooks file and plug-ins below this
// home, so every check looks inside the temporary folder.
Settings settings_in(const TempDir& tmp) {
    Settings s;
    s.home = tmp.path();
    return s;
}

// Claude Code keeps a project's transcripts under its folder's path with "/" written as "-".
void give_transcript(const TempDir& tmp, const std::string& project) {
    // The path goes through resolve_path first, as the folder handed to run_doctor does, so the
    // two names match. For example, /tmp/quarn-test-ab/code/shop becomes
    // -tmp-quarn-test-ab-code-shop.
    std::string encoded = resolve_path(project);
    for (char& c : encoded) {
        if (c == '/') c = '-';
    }
    write_text(tmp / (".claude/projects/" + encoded + "/sess-1.jsonl"),
               read_text(test_fixture("capture/claude_grouping.jsonl")));
}

// As installation wires a project: the server, the hooks, and the server approved in the person's
// own settings (`local`: the text of .claude/settings.local.json; empty: none written).
void wire_claude(const std::string& project, const std::vector<std::string>& events,
                 const std::string& local = R"({"enabledMcpjsonServers": ["quarn"]})") {
    // An empty local text writes nothing, which leaves the server unapproved; the "never approved"
    // case relies on this.
    if (!local.empty()) write_text(project + "/.claude/settings.local.json", local);
    // Each listed event gets one entry with an empty matcher that runs the hook command. Leaving
    // an event out of `events` is how a case leaves it unwired.
    Json hooks = Json::object();
    for (const std::string& e : events) {
        hooks[e] = Json::array({{{"matcher", ""},
                                 {"hooks", Json::array({{{"type", "command"}, {"command", "/opt/q/quarn hook"}}})}}});
    }
    write_text(project + "/.claude/settings.json", json_indented(Json{{"hooks", hooks}}));
    // .mcp.json always names the quarn server, so the outcome of the mcp check depends only on the
    // local settings text.
    write_text(project + "/.mcp.json",
               json_indented(Json{{"mcpServers", {{"quarn", {{"command", "/opt/q/quarn"}, {"args", {"mcp"}}}}}}}));
}

// Throws instead of returning a placeholder, so a check missing from the report fails the test
// with its name.
const upkeep::DoctorCheck& check_named(const upkeep::DoctorReport& r, const std::string& name) {
    for (const upkeep::DoctorCheck& c : r.checks) {
        if (c.name == name) return c;
    }
    throw std::runtime_error("no check " + name);
}

}  // namespace

TEST(Doctor, TranscriptsAreFoundAtAnyDepthBelowHome) {
    // Three depths, one to three folders below home. Each depth gets its own TempDir, so a
    // transcript from one depth cannot satisfy another.
    for (const std::string rel : {"shop", "code/shop", "code/clients/shop"}) {
        SCOPED_TRACE(rel);
        TempDir tmp;
        const std::string project = tmp / rel;
        std::filesystem::create_directories(project);
        give_transcript(tmp, project);
        upkeep::DoctorReport r =
            upkeep::run_doctor(resolve_path(project), "claude_code", Store(tmp / "store"), settings_in(tmp), DEV);
        const upkeep::DoctorCheck& c = check_named(r, "capture");
        EXPECT_EQ(c.status, "ok") << c.detail;
        // The capture detail must name the transcript file that give_transcript wrote.
        EXPECT_NE(c.detail.find("from sess-1.jsonl"), std::string::npos) << c.detail;
    }
}

TEST(Doctor, CursorHooksNeedTheEnginesEntriesAndAnExecutableWrapper) {
    const std::string wrapper = "#!/bin/sh\nexec quarn hook\n";
    const std::string ours = R"({"command": "./.cursor/quarn-hook.sh"})";
    struct Case {
        std::string name;
        std::string hooks_file;  // empty: none
        int wrapper_mode;        // 0: no wrapper
        std::string user_file;   // ~/.cursor/hooks.json; empty: none
        std::string status;
        std::string detail;      // a part of the detail
    };
    // Each case sets the project hooks file, the wrapper's permission bits and the user's own
    // hooks file, and gives the expected status with part of the detail. The first two cases show
    // that only events carrying the ".cursor/quarn-hook.sh" command count.
    const std::vector<Case> cases = {
        {"a foreign hooks file", R"({"version": 1, "hooks": {"beforeSubmitPrompt": [{"command": "./lint.sh"}], "stop": [{"command": "./lint.sh"}]}})",
         0755, "", "FAIL", "has no QUARN entry for beforeSubmitPrompt, stop; run quarn install --host cursor"},
        {"only the stop entry", R"({"version": 1, "hooks": {"stop": [)" + ours + "]}}", 0755, "", "FAIL",
         "has no QUARN entry for beforeSubmitPrompt;"},
        {"no wrapper", R"({"version": 1, "hooks": {"beforeSubmitPrompt": [)" + ours + R"(], "stop": [)" + ours + "]}}",
         0, "", "FAIL", "quarn-hook.sh is missing or not executable"},
        {"a wrapper that cannot run", R"({"version": 1, "hooks": {"beforeSubmitPrompt": [)" + ours + R"(], "stop": [)" + ours + "]}}",
         0644, "", "FAIL", "quarn-hook.sh is missing or not executable"},
        {"installed", R"({"version": 1, "hooks": {"beforeSubmitPrompt": [)" + ours + R"(], "stop": [)" + ours + "]}}",
         0755, "", "ok", ".cursor/hooks.json"},
        {"wired for every project by the user's own file", "", 0,
         R"({"version": 1, "hooks": {"beforeSubmitPrompt": [{"command": "/home/me/.quarn/bin/quarn hook"}], "stop": [{"command": "/home/me/.quarn/bin/quarn hook"}]}})",
         "warn", "wires QUARN for every project"},
        {"nothing at all", "", 0, "", "FAIL", "is missing; run quarn install --host cursor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string project = tmp / "proj";
        std::filesystem::create_directories(project);
        if (!c.hooks_file.empty()) write_text(project + "/.cursor/hooks.json", c.hooks_file);
        // A mode of 0 writes no wrapper at all. 0644 writes one without execute bits, which must
        // fail with the same detail as a missing wrapper.
        if (c.wrapper_mode) {
            write_text(project + "/.cursor/quarn-hook.sh", wrapper);
            ::chmod((project + "/.cursor/quarn-hook.sh").c_str(), static_cast<mode_t>(c.wrapper_mode));
        }
        // tmp is the home given in settings_in, so this is the user-scope file at
        // ~/.cursor/hooks.json.
        if (!c.user_file.empty()) write_text(tmp / ".cursor/hooks.json", c.user_file);
        upkeep::DoctorReport r = upkeep::run_doctor(resolve_path(project), "cursor", Store(tmp / "store"), settings_in(tmp), DEV);
        const upkeep::DoctorCheck& hooks = check_named(r, "hooks");
        EXPECT_EQ(hooks.status, c.status) << hooks.detail;
        // Matching with find pins only a part of the detail text, not all of it.
        EXPECT_NE(hooks.detail.find(c.detail), std::string::npos) << hooks.detail;
    }
}

TEST(Doctor, AUserScopePluginIsAWarningThatNamesIt) {
    TempDir tmp;
    const std::string project = tmp / "proj";
    std::filesystem::create_directories(project);
    // A folder in the user's plug-in cache with a hooks folder inside is all that is created. The
    // warning detail must contain this full path.
    const std::string plugin = tmp / ".claude/plugins/cache/lanternwick/quarn/0.2.0";
    std::filesystem::create_directories(plugin + "/hooks");
    upkeep::DoctorReport r = upkeep::run_doctor(resolve_path(project), "claude_code", Store(tmp / "store"), settings_in(tmp), DEV);
    for (const char* name : {"hooks", "mcp"}) {
        const upkeep::DoctorCheck& c = check_named(r, name);
        EXPECT_EQ(c.status, "warn") << name << ": " << c.detail;
        EXPECT_NE(c.detail.find(plugin), std::string::npos) << c.detail;
    }
    // Without the plug-in the same project fails both.
    std::filesystem::remove_all(tmp / ".claude/plugins");
    // Same project, store and settings, with only the plug-in folder gone, so the earlier warnings
    // can be traced to the plug-in.
    upkeep::DoctorReport bare = upkeep::run_doctor(resolve_path(project), "claude_code", Store(tmp / "store"), settings_in(tmp), DEV);
    EXPECT_EQ(check_named(bare, "hooks").status, "FAIL");
    EXPECT_EQ(check_named(bare, "mcp").status, "FAIL");
}

TEST(Doctor, JsonOkIsFalseExactlyWhenACheckFails) {
    struct Case {
        std::string name;
        std::vector<std::string> events;  // wired Claude Code events; none: no settings file
        std::string local;                 // .claude/settings.local.json
        bool block;                        // CLAUDE.md carries the block
        bool transcript;
        bool ok;
        std::string line;  // a line of the text report
    };
    const std::string approved = R"({"enabledMcpjsonServers": ["quarn"]})";
    const std::vector<std::string> all = {"SessionStart", "UserPromptSubmit", "Stop"};
    // The cases vary the wired events, the local settings text, the CLAUDE.md block and the
    // transcript. `ok` is the expected JSON "ok", and `line` is a part of the text report that
    // must appear.
    const std::vector<Case> cases = {
        {"wired, with a block and a transcript", all, approved, true, true, true,
         "ok   hooks: 3 events wired in settings.json"},
        {"wired, before the first reflection", all, approved, false, false, true,
         "warn rules file: CLAUDE.md has no QUARN block yet; the first reflection writes it"},
        {"the Stop entry missing", {"SessionStart", "UserPromptSubmit"}, approved, true, true, false,
         "FAIL hooks: not wired for Stop; run quarn install"},
        {"never installed", {}, "", false, false, false, "FAIL mcp: no quarn server in .mcp.json; run quarn install"},
        {"the server never approved", all, "", true, true, false,
         "FAIL mcp: quarn server in .mcp.json, not approved: Claude Code shows it \"Pending approval\" and holds "
         "stops in vain; run quarn install, or approve it in /mcp"},
        {"all project servers approved", all, R"({"enableAllProjectMcpServers": true})", true, true, true,
         "ok   mcp: quarn server in .mcp.json"},
        {"the server disabled by the person", all, R"({"disabledMcpjsonServers": ["quarn"]})", true, true, false,
         "disables the quarn server (\"disabledMcpjsonServers\"); remove \"quarn\" from that list"},
        {"its tools denied", all, R"({"enabledMcpjsonServers": ["quarn"], "permissions": {"deny": ["mcp__quarn__quarn_show"]}})",
         true, true, false, "denies quarn's tools"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string project = tmp / "proj";
        std::filesystem::create_directories(project);
        // With no events, neither settings file nor .mcp.json is written; this is the "never
        // installed" state.
        if (!c.events.empty()) wire_claude(project, c.events, c.local);
        if (c.block) write_text(project + "/CLAUDE.md", "# notes\n\n<!-- quarn:begin -->\nrules\n<!-- quarn:end -->\n");
        if (c.transcript) give_transcript(tmp, project);
        // The binary runs as a child process, so home and store reach it through its environment.
        // QUARN_CLAUDE_PROJECTS is removed so that a value inherited from the test's own
        // environment cannot affect the child.
        const std::map<std::string, std::string> env = {
            {"HOME", tmp.path()}, {"QUARN_HOME", tmp / "store"}, {"QUARN_CLAUDE_PROJECTS", "\x01unset"}};

        quarn::testing::RunResult json = run_quarn({"doctor", "--workspace", project, "--json"}, tmp.path(), env);
        Json report = parse_json(json.out);
        bool any_fail = false;
        // "ok" is worked out again from the checks themselves, so the rule is pinned and not just
        // the expected value of each case.
        for (const Json& check : report["checks"]) any_fail = any_fail || check["status"] == "FAIL";
        EXPECT_EQ(report["ok"].get<bool>(), !any_fail);
        EXPECT_EQ(report["ok"].get<bool>(), c.ok) << json.out;
        // Exit status 0 when every check passed, 2 when any check failed.
        EXPECT_EQ(json.status, c.ok ? 0 : 2);

        quarn::testing::RunResult text = run_quarn({"doctor", "--workspace", project}, tmp.path(), env);
        EXPECT_EQ(text.status, json.status);
        // rfind starting at position 0 returns 0 only when the output begins with that headline,
        // so this is a starts-with test.
        EXPECT_EQ(text.out.rfind(c.ok ? "QUARN doctor \xe2\x80\x94 the loop will run\n"
                                      : "QUARN doctor \xe2\x80\x94 something is wrong\n",
                                 0),
                  0u)
            << text.out;
        EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
    }
}

TEST(Doctor, TheEngineIsKnownByItsRealFile) {
    // The engine is started through a link that sits beside an older stamp; the stamp that counts
    // is the one beside the real file, which no installed engine is newer than.
    TempDir tmp;
    const std::string real = tmp / "installed/quarn";
    // The real engine carries the newest stamp among the files in this test except the later one
    // installed below.
    quarn::testing::copy_engine(real, "0.1.0-20250601000000");
    const std::string link = tmp / "elsewhere/quarn";
    std::filesystem::create_directories(tmp / "elsewhere");
    std::filesystem::create_symlink(real, link);
    // The stamp beside the link is older and must be ignored in favour of the one beside the real
    // file.
    quarn::testing::write_stamp(link, "0.1.0-20240101000000");
    // A program that only exits 1, with a stamp older than the real engine's, so it must not be
    // reported as a newer engine.
    quarn::testing::write_program(tmp / ".cursor/extensions/lanternwick.quarn-0.0.9/bin/quarn/quarn",
                                  "#!/bin/sh\nexit 1\n", "0.1.0-20250101000000");

    ProcessOptions o;
    o.args = {link, "doctor", "--json", "--workspace", tmp.path()};
    // The test's own environment, with home and store redirected into the temporary folder.
    Environment env = current_environment();
    env["HOME"] = tmp.path();
    env["QUARN_HOME"] = tmp / "store";
    o.env = env;
    o.timeout = 120;
    ProcessResult r = run_process(o);
    Json report = parse_json(r.out);
    // The engine check is expected to be the first entry in checks.
    const Json& engine = report["checks"][0];
    EXPECT_EQ(engine["name"], "engine");
    EXPECT_EQ(engine["status"], "ok") << engine["detail"];
    // The detail is "frozen-" followed by the stamp beside the real file, not the older stamp
    // beside the link.
    EXPECT_EQ(engine["detail"], "frozen-0.1.0-20250601000000");

    // A later engine installed beside it is named in a warning.
    quarn::testing::copy_engine(tmp / ".vscode/extensions/lanternwick.quarn-0.2.0/bin/quarn/quarn", "0.1.0-20250701000000");
    // The same options run again after a newer stamp is installed under the .vscode extensions
    // path; the warning must name that extension's folder.
    Json later = parse_json(run_process(o).out);
    EXPECT_EQ(later["checks"][0]["status"], "warn");
    EXPECT_NE(later["checks"][0]["detail"].get<std::string>().find("lanternwick.quarn-0.2.0"), std::string::npos);
}
