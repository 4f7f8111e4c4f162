#pragma once
// Capture dispatch: one host transcript file in, the turn model out. Every front end that accepts
// a session file goes through read_session; none calls a host reader directly.
#include <optional>
#include <string>
#include <vector>

#include "capture/claude_code.hpp"
#include "model/session.hpp"
#include "model/settings.hpp"
#include "util/error.hpp"

namespace quarn {

// The file is no supported transcript; the sentence says why.
class UnsupportedSessionFile : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// Lines examined when the host of a file is sniffed.
inline constexpr int SNIFF_WINDOW = 64;

// The host ("claude_code", "cursor" or "copilot") of the first recognised record among the first
// SNIFF_WINDOW lines (blank and unparsable lines count). Nothing when the file cannot be opened,
// is not UTF-8 within the window, or holds no recognised record there.
std::optional<std::string> sniff_host(const std::string& path);

// Reads one transcript file. `host` is "auto" (sniff) or a host identifier. Sets source_path
// (links resolved) and captured_at. Throws UnsupportedSessionFile, whose sentence names the
// cause: no regular file, no ".jsonl" name, a file that cannot be read ("could not read <path>:
// <reason>."), a format no host's recogniser knows, or a Claude Code sub-agent transcript (no
// turn read, and every record that carries the sidechain flag sets it). A Cursor transcript is
// enriched from the state store at `cursor_state_db` (cursor_state_db(settings); empty: none).
Session read_session(const std::string& path, const std::string& host = "auto",
                     const std::string& cursor_state_db = "");

// A read that a later read of the grown file may go on from. Claude Code transcripts only: the
// other hosts' files are read whole and give no point to go on from.
struct Resumption {
    const ClaudeReadPoint* from = nullptr;  // where an earlier read of the file stopped
    std::vector<Turn> turns;                // the turns of the session that read gave
    ClaudeReadPoint after;                  // where this read stopped (offset 0: no point)
    bool resumed = false;                   // this read went on from `from`
    bool wanted = true;                     // false: a plain read, no point made
};

// read_session, going on from the resumption's point when it still fits the file.
Session read_session(const std::string& path, const std::string& host, const std::string& cursor_state_db,
                     Resumption& resumption);

// The session files the named hosts ("all", "cursor", "copilot" or "claude_code") keep for a
// workspace folder, newest first (stable: Cursor, then Copilot, then Claude Code on equal times).
// Any other host word gives nothing.
std::vector<std::string> discover_sessions(const std::string& workspace, const Settings& settings,
                                           const std::string& host = "all");

}  // namespace quarn
