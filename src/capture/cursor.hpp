#pragma once
// Cursor agent transcripts: where a workspace's chats live, the person's prompt inside Cursor's
// wrapper text, one assistant turn per reply, and the project folder a transcript belongs to.
// Thinking and tool outcomes, which the transcript usually lacks, come from Cursor's state
// store (capture/cursor_state.hpp) when it is readable.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/session.hpp"
#include "model/settings.hpp"
#include "util/json.hpp"

namespace quarn {

// The workspace path with its leading "/" removed and every "/" replaced by "-" (links resolved).
std::string cursor_encoded_workspace(const std::string& workspace);

// Cursor's own folder name for a path: leading and trailing "/" removed, then every character
// that is not an ASCII letter or digit replaced by "-".
std::string flatten_path(std::string_view path);

// The folders that may hold a workspace's chats, in the order they are tried: the
// QUARN_CURSOR_TRANSCRIPTS setting alone when set; else ~/.cursor/projects/{name}/agent-transcripts
// for the encoded name and, when it differs, the flattened name.
std::vector<std::string> cursor_transcripts_roots(const std::string& workspace, const Settings& settings);

// The first of cursor_transcripts_roots that exists as a folder, else the first of them.
std::string cursor_transcripts_root(const std::string& workspace, const Settings& settings);

// A record of Cursor's transcript format: a non-blank string `role`, and an object `message`
// or a `content` key.
bool cursor_looks_like(const Json& record);

// Every "*.jsonl" file directly inside each chat folder of the workspace's transcripts root
// ("subagents" excluded), in folder order.
std::vector<std::string> cursor_discover(const std::string& workspace, const Settings& settings);

// The chat id of a transcript: the file's stem when it is a UUID, else the parent folder's name
// when that is one, else the file's stem.
std::string composer_id_for(const std::string& path);

// The person's prompt: the content of the first <user_query> pair, trimmed, else the whole text
// trimmed.
std::string spoken_user_text(std::string_view text);

// True when the text carries no prompt of the person: empty, Cursor's own chrome, or only
// time stamps.
bool is_chrome(std::string_view text);

// The project folder a transcript belongs to, decoded from its workspace folder's name by
// asking the file system; empty when it cannot be decoded exactly.
std::string cursor_workspace_of(const std::string& transcript_path);
// The same, with the transcript's bytes already read (nothing when it could not be read).
std::string cursor_workspace_of(const std::string& transcript_path, const std::optional<std::string>& bytes);

// Reads a Cursor transcript. With a state store (the path of Cursor's state.vscdb; empty: none),
// the title, thinking, tool outcomes and model come from it when it knows the chat.
Session read_cursor(const std::string& path, const std::string& state_db = "");

}  // namespace quarn
