#pragma once
// Every session the three hosts keep on this machine, newest first, whatever its workspace.
// Listing parses no transcript whole: it reads each file's name, size and time, and a title
// from a bounded window of the file or from the host's own records.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings.hpp"
#include "util/json.hpp"

namespace quarn {

// Claude Code title windows: the last 256 KiB and the first 64 KiB of a transcript.
inline constexpr std::size_t TITLE_TAIL_BYTES = 262144;
inline constexpr std::size_t TITLE_HEAD_BYTES = 65536;
// The end of the tail window looked at first, where a session named as it runs keeps its name.
inline constexpr std::size_t TITLE_QUICK_BYTES = 32768;
inline constexpr std::size_t LAST_PROMPT_TITLE_CHARS = 80;
// Threads at most that read Claude Code titles during one listing.
inline constexpr std::size_t TITLE_THREADS = 4;

struct SessionRow {
    std::string path;
    std::string filename;
    std::string session_id;
    std::string host;
    std::string title;
    std::string project;
    std::string folder;
    double mtime = 0.0;
    std::uint64_t size_bytes = 0;

    // {"path", "filename", "session_id", "host", "title", "project", "folder", "mtime", "size_bytes"}
    Json to_json() const;
};

// Rows of the hosts asked for ("all", "cursor", "claude_code" or "copilot"), newest first
// (stable: Cursor, then Claude Code, then Copilot at equal times); the first `limit` rows when
// limit is not 0. Any other host word gives no rows.
std::vector<SessionRow> all_sessions(const Settings& settings, const std::string& host = "all", std::size_t limit = 0);

// One host's rows; Cursor's titles come from the state store at `state_db` (empty: none). Claude Code's rows leave
// sub-agent transcripts out: they belong to the session that started them.
std::vector<SessionRow> cursor_rows(const Settings& settings, const std::string& state_db);
std::vector<SessionRow> claude_code_rows(const Settings& settings);
std::vector<SessionRow> copilot_rows(const Settings& settings);

// The name Claude Code shows for a transcript, from its head and tail windows only.
std::string claude_code_title(const std::string& path);

// A readable name of the folder a host's encoded folder name stands for, found by asking the
// file system which split of the name exists: the last two components of the deepest folder
// reached, or the encoded name itself when none is.
std::string project_label(std::string_view encoded);

}  // namespace quarn
