#pragma once
// Claude Code transcripts: one JSON Lines file per session under the projects folder, in a folder
// named after the working directory. All assistant records between two prompts of the person form
// one assistant turn, with every tool call and tool result of the tool loops in between; a user
// turn exists only for text that the person wrote.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/session.hpp"
#include "model/settings.hpp"
#include "util/json.hpp"

namespace quarn {

// Record types that never become turns ("summary" is read for the title only).
inline constexpr std::array<std::string_view, 7> CLAUDE_SKIP_TYPES = {
    "result", "system", "progress", "attachment", "last-prompt", "queue-operation", "summary"};

// A user text that begins with one of these is the host's echo of a command it ran itself.
inline constexpr std::array<std::string_view, 3> CLAUDE_HOST_ECHOES = {
    "<local-command-stdout>", "<local-command-stderr>", "<local-command-caveat>"};
// The built-in commands the host runs itself, whose echo is no request to the agent.
inline constexpr std::array<std::string_view, 40> CLAUDE_LOCAL_COMMANDS = {
    "compact", "clear", "cost", "model", "help", "config", "context", "status", "resume", "mcp",
    "permissions", "hooks", "agents", "doctor", "login", "logout", "exit", "quit", "memory", "ide",
    "vim", "terminal-setup", "upgrade", "release-notes", "bug", "export", "add-dir", "statusline",
    "output-style", "privacy-settings", "rewind", "todos", "usage", "plugin", "sandbox", "theme",
    "keybindings", "feedback", "rename", "tasks"};

// A user text that begins with either is an interruption note, not a prompt.
inline constexpr std::array<std::string_view, 2> INTERRUPT_MARKERS = {"[Request interrupted by user",
                                                                      "[Request interrupted"};


// Claude Code's folder name for a workspace: the absolute path (links resolved) with every "/",
// "\" and ":" replaced by "-".
std::string claude_encoded_cwd(const std::string& workspace);

// A sub-agent's transcript by its file name: Claude Code keeps the thread of each sub-agent a
// session starts beside the session, as "agent-<agent id>.jsonl" (in the project folder, or in
// "<session id>/subagents/"). Session transcripts are named by the session id, which never
// begins so.
bool claude_is_subagent_name(std::string_view file_name) noexcept;

// Every regular "*.jsonl" file directly inside the workspace's folder under the projects root,
// sub-agent transcripts left out, in no particular order; nothing when the folder does not exist.
std::vector<std::string> claude_discover(const std::string& workspace, const Settings& settings);

// A record of Claude Code's format (see the capture dispatch for the rule).
bool claude_looks_like(const Json& record);

// What a read saw of the records' `isSidechain` flags: how many records said they belong to a
// sidechain (a sub-agent's thread, never read into turns) and how many said they belong to the
// main thread. Records without the flag count in neither.
struct SidechainCounts {
    std::size_t sidechain = 0;
    std::size_t main = 0;
};

// Reads a transcript file. Lines that are not JSON objects, unknown record types and wrongly
// typed fields are skipped. Throws FileError when the file cannot be read at all. When `counts`
// is given it receives the sidechain flags seen (records repeated by uuid counted once).
Session read_claude_code(const std::string& path, SidechainCounts* counts = nullptr);

// Where a read of a transcript stopped, for a later read of the grown file to go on from: the
// bytes read (the last of them a line feed), the file's identity, digests of its first bytes and of
// the bytes before the stop (so that a file rewritten or replaced is never taken for the same file
// grown), and the reader's state there without its turns (the session that read gave holds them).
struct ClaudeReadPoint {
    std::uint64_t offset = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string head;
    std::string tail;
    std::string state;  // one line of JSON
    // The first turns that no later record can change (the ones before the last reply, which a
    // late tool result may still join).
    std::uint64_t frozen = 0;
    // A JSON object the caller keeps beside the point (what the read's session was saved as), as
    // it stands; empty: none.
    std::string note;

    // One line of JSON, the state and the note as objects in it.
    std::string to_text() const;
    // Nothing when the text is not a read point of this engine.
    static std::optional<ClaudeReadPoint> from_text(std::string_view text);
};

// Reads a transcript file, going on from `from` when it is given and the file is still the one
// that read saw, grown or not: only the bytes after it are read, on top of `turns`, the turns of
// the session that read gave. Otherwise the whole file is read. `after` receives the point at the
// end of this read, with offset 0 when there is none to go on from (the file does not end with a
// line feed). `resumed` tells which way it went. Throws FileError as read_claude_code does.
Session read_claude_code_resuming(const std::string& path, const ClaudeReadPoint* from, std::vector<Turn> turns,
                                  ClaudeReadPoint& after, SidechainCounts* counts, bool* resumed);

// True when the file is the one the point was made on and nothing has been added since: the same
// file, ending at the point, with the same first bytes and the same bytes before it. Reads only the
// windows the point's digests cover; false when the file cannot be read.
bool claude_point_is_current(const std::string& path, const ClaudeReadPoint& point);

// Reads transcript bytes already in memory; `fallback_id` is the session id when no record
// names one (the file's name without its extension).
Session read_claude_code_text(std::string_view bytes, const std::string& fallback_id);

}  // namespace quarn
