#pragma once
// Cursor's state store (state.vscdb, SQLite), read only: chat names, the chat's model and mode,
// and the thinking and tool outcomes that Cursor keeps per message ("bubble").
//
// Nothing here fails toward the caller: a missing, locked, corrupt or foreign database, a
// missing table, a value that is not JSON or a chat the store does not know all give the empty
// result, and the capture goes on with the transcript alone. Every reader opens its own
// read-only connection (busy time-out 2 s) and closes it on every path out.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/session.hpp"
#include "model/settings.hpp"

namespace quarn {

inline constexpr int STATE_BUSY_TIMEOUT_MS = 2000;
// Bubbles fetched per query.
inline constexpr std::size_t BUBBLE_CHUNK = 200;

// The QUARN_CURSOR_STATE_DB setting when set; else the first existing of Cursor's
// globalStorage/state.vscdb under the home folder (macOS, Linux, Windows layout); else the first
// of them; empty when the home folder is unknown.
std::string cursor_state_db(const Settings& settings);

// Every reader below takes the state store's path; an empty path, or one where no file is, reads
// as a store that knows nothing.

// Cursor's name for the chat, trimmed; empty when unknown.
std::string load_title(const std::string& composer_id, const std::string& db);

// Every chat name, by chat id, of chats that are not sub-agents.
std::map<std::string, std::string> load_titles(const std::string& db);

struct CursorModelConfig {
    std::string model;    // modelConfig.modelName, trimmed; empty when none
    std::string surface;  // unifiedMode, else forceMode, trimmed; empty when none
};

CursorModelConfig load_model_config(const std::string& composer_id, const std::string& db);

// What one stored message ("bubble", a JSON object) says: whether its type is 1 (the person's),
// its text (only when it is the person's, by type or by the chat's header), its thinking and the
// outcome of its tool call. Nothing when the value is no JSON object; bytes that are not UTF-8 are
// read with replacement.
struct BubbleFacts {
    bool type_one = false;
    std::string text;
    std::string thinking;
    std::optional<ToolResult> outcome;
};
std::optional<BubbleFacts> read_bubble(std::string_view value, bool person_by_header);

struct EnrichCounts {
    std::size_t thinking = 0;  // assistant turns that received thinking
    std::size_t outcomes = 0;  // outcomes added
};

// Copies the store's thinking and tool outcomes onto the session's assistant turns, reply by
// reply in order.
EnrichCounts enrich_from_store(Session& session, const std::string& composer_id, const std::string& db);

}  // namespace quarn
