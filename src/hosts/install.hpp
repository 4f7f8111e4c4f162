#pragma once
// Installation: one command wires a project for the agent hosts. For Claude Code it sets the
// "quarn" server in the project's .mcp.json and the engine's hooks in .claude/settings.json; for
// Cursor the user-level server, the project's hook wrapper and .cursor/hooks.json; for Copilot the
// project's and the user's server entries, the VS Code entry and the engine's own hooks file. Then
// the store is made ready and the rules block is compiled into the project's rules files.
//
// These are the hosts' own settings files, which hold the person's other servers, hooks, tokens
// and preferences. Installation owns a few members in them and changes nothing else: every byte
// that is not ours stays as it was (host_files.hpp), links stay links and modes stay modes. A
// hook entry is replaced only when it is recognisably the engine's (its first word is the
// launcher or a file named "quarn"); a person's own look-alike is left alone and listed. Every
// command is written with POSIX shell quoting, so it runs exactly the engine with exactly its
// arguments whatever the paths contain.
//
// The whole install is planned in memory first: a settings file that is not valid JSON or not of
// the expected shape refuses the install (UnusableSettings, naming the file and why) before any
// file is written. After writing, every written command is run once, with empty standard input,
// and each record says whether it ran cleanly ("verified").
#include <optional>
#include <string>
#include <vector>

#include "model/settings.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn {

// A settings file that installation cannot change without losing its content: not UTF-8, not
// JSON, or not of the shape the host reads. The sentence names the file and why.
class UnusableSettings : public QuarnError {
public:
    using QuarnError::QuarnError;
};

inline constexpr int DEFAULT_HOOK_TIMEOUT = 20;
// Seconds a written command may take when it is checked after the install.
inline constexpr double VERIFY_SECONDS = 5.0;
// The host choices: one host, "both" (Claude Code and Cursor) or "all" (the three).
inline constexpr const char* INSTALL_HOSTS[] = {"claude_code", "cursor", "copilot", "both", "all"};
// Cursor names one executable file per hook entry: the project's wrapper script.
inline constexpr const char* CURSOR_WRAPPER = ".cursor/quarn-hook.sh";
inline constexpr const char* CURSOR_HOOK_COMMAND = "./.cursor/quarn-hook.sh";

inline constexpr const char* CLAUDE_HOOKS_NOTE = "Claude Code reads hooks at startup: restart the session for these to fire.";
inline constexpr const char* CLAUDE_NEXT =
    "Send one prompt in this project; if no hook fires, restart the Claude Code session there.";
inline constexpr const char* CURSOR_NOTE =
    "Built on Cursor's documented hook contract; not yet exercised in a live Cursor session.";
inline constexpr const char* COPILOT_NOTE =
    "Documented for the Copilot CLI and cloud agent; not yet exercised in a live Copilot session.";

struct InstallRequest {
    std::string project = ".";          // the project folder as given
    std::optional<std::string> store;   // --install-store as given; nothing: <project>/.quarn
    int timeout = DEFAULT_HOOK_TIMEOUT; // seconds a host waits for a hook
    std::string host = "claude_code";   // one of INSTALL_HOSTS
    bool verify = true;                 // run every written command once afterwards
};

struct InstallResult {
    // {project, host, [mcp, hooks, next], [cursor], [copilot], rules}
    Json record;
    // Sentences for the person beside the record: a written command that did not run cleanly,
    // an entry to add by hand.
    std::vector<std::string> notices;
};

// Wires the project for the chosen hosts, opens the store, compiles the rules block and checks
// the written commands. Throws UnusableSettings before writing anything when a settings file
// cannot be used, FileError when a file cannot be read or written, QuarnError for a project
// folder that does not exist.
InstallResult install(const InstallRequest& request, const Settings& settings, const std::string& argv0);

// The arguments that name the install's store in every entry: "--store" and its absolute path
// ("~" expanded) when one was named, else none.
std::vector<std::string> store_arguments(const std::optional<std::string>& store, const Settings& settings);

// The words of the Claude Code hook command, read from the project's .mcp.json so that the
// hooks and the server run one and the same command: the "quarn" entry's command and args with
// a last "mcp" made "hook". ["quarn", "hook"] when that entry cannot be read.
std::vector<std::string> hook_command(const std::string& project);

}  // namespace quarn
