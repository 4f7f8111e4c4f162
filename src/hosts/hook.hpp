#pragma once
// The hook runtime: `quarn hook` answers one event of an agent host (Claude Code, Cursor, GitHub
// Copilot), with the event's JSON on standard input and the answer on standard output. Every
// prompt captures the transcript into the store, so that the store and the page follow a live
// session with nobody running a command; a due reflection is asked for; a rules block compiled
// after the session loaded its rules file is handed to the running session once; and a stop is
// held once when the reply lacks the marker line or a reflection is due.
//
// A hook never gets in the way of the person's prompt: nothing it meets reaches the host as a
// failure. It answers one line of valid JSON or nothing, and writes what went wrong to the
// store's hooks.log (where and what failed, never the person's words).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loop/capture.hpp"
#include "model/hosts.hpp"
#include "model/session.hpp"
#include "model/settings.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn {

inline constexpr const char* HOOK_EVENTS[] = {"SessionStart", "UserPromptSubmit", "Stop"};
inline constexpr const char* CURSOR_EVENTS[] = {"sessionStart", "beforeSubmitPrompt", "stop"};
inline constexpr const char* COPILOT_EVENTS[] = {"sessionStart", "userPromptSubmitted", "agentStop", "sessionEnd"};
inline constexpr const char* PROVENANCE = HOOK_PROVENANCE;
inline constexpr const char* DELIVERY_MODES[] = {"structural", "full", "rules_only"};
inline constexpr const char* HOOK_MARK = "\\bquarn\\b.*\\bhook\\s*$";
inline constexpr int CURSOR_LOOP_LIMIT = 2;
inline constexpr int COPILOT_SETTLE_TRIES = 6;
inline constexpr double COPILOT_SETTLE_PAUSE = 0.25;
// How long Copilot's agentStop waits for the host to write the stop into its event log.
inline constexpr double COPILOT_LOG_WAIT = 0.8;
// Hosts cap what a hook may add to the context; a longer rules block is cut at a line.
inline constexpr std::size_t MAX_CONTEXT_CHARS = 10000;
// Standard input read at most; a longer payload is no payload of a host.
inline constexpr std::size_t MAX_HOOK_INPUT = 16u << 20;
// A hook's time budget, well inside the host's time-out (quarn install writes 20 s): it waits for
// the store's lock at most HOOK_LOCK_SECONDS of it, then answers what it can without writing; it
// reads at most HOOK_MAX_UNREAD bytes of a transcript (a larger one is left for `quarn capture`).
inline constexpr double HOOK_BUDGET_SECONDS = 2.0;
inline constexpr double HOOK_LOCK_SECONDS = 1.0;
inline constexpr std::uint64_t HOOK_MAX_UNREAD = 128ull << 20;

// What one hook process knows besides its payload.
struct HookContext {
    const Store& store;
    const Settings& settings;
    std::string argv0;          // the path the engine was invoked by (plugin detection)
    std::string working_folder; // the process's folder (a payload without "cwd")
};

// The whole body of `quarn hook`: the answer line (without its line feed), or empty. Never throws.
std::string run_stdin(const HookContext& context, std::string_view input, const std::string& event_hint);

// Answers one parsed payload; an empty object means nothing is written. Throws on failures that
// run_stdin turns into a logged nothing (or the stale-engine context).
Json handle(const HookContext& context, const Json& payload);

// The delivery mode in force: the QUARN_DELIVERY setting when it names a mode, else the store's
// "delivery" file when it names one, else "structural".
std::string delivery_mode(const Store& store, const Settings& settings);

// Exchanges since the last reflection of the conversation (never below 0), and the window size.
std::pair<std::int64_t, std::int64_t> due(const Store& store, const Settings& settings, const std::string& session_id,
                                          std::int64_t total_exchanges);

// The instruction to reflect now, in the host's status form ("plain" or "collapsed").
std::string reflect_instruction(const std::string& session_id, std::int64_t since, std::int64_t size,
                                std::string_view host);

// Why Claude Code will not let the agent use the project's quarn server, when it will not: the
// person disabled it (`disabledMcpjsonServers`) or denied its tools (`permissions.deny`), in the
// project's .claude/settings.local.json or .claude/settings.json or in ~/.claude/settings.json.
std::optional<std::string> quarn_server_refused(const std::string& project, const std::string& home);
// True when Claude Code approves the project's quarn server without asking: it is named in
// `enabledMcpjsonServers` or `enableAllProjectMcpServers` is true, in one of the same files.
bool quarn_server_approved(const std::string& project, const std::string& home);

// True when the text has something to say, a trait reaches the rules block, and the text does not
// carry the marker line. Throws CatalogTooNew; any other failure reads as false.
bool marker_missing(const Store& store, std::string_view text);

// The project folder of a payload: the host's project-folder setting when set, else the nearest
// folder from `cwd` upwards that holds ".claude/" or ".mcp.json", else `cwd` itself.
std::string project_folder(const Settings& settings, const std::string& cwd);

// True when the command runs the engine's hook: the word "quarn" somewhere, and the command ends
// with the word "hook".
bool is_quarn_hook(std::string_view command);
// True when the folder's .claude/settings.json has a hook entry for which is_quarn_hook holds.
bool project_wires_quarn(const std::string& folder);
// A plugin's hook in a project that wires its own answers nothing.
bool stand_down(const HookContext& context, const Json& payload);

// Per-session hook state (hooks/<safe id>.json); a missing or unreadable file reads as {}.
Json load_state(const Store& store, const std::string& session_id);
void save_state(const Store& store, const std::string& session_id, const Json& state);

// The host handlers the dispatcher calls.
Json handle_cursor(const HookContext& context, const Json& payload);
Json handle_copilot(const HookContext& context, const Json& payload, const std::string& event);

// Shared by the handlers.
namespace hook_detail {
// Reads a transcript path of the payload into the store (no `captured` event). Nothing when the
// path names no file of at least one byte; a refused transcript is logged as "{what}: transcript
// refused: {reason}" and gives nothing.
// With `summary`, only the capture's exchange count and reply are sure to be there (a transcript
// that gained nothing since the last read leaves the session's turns unread).
std::optional<loop::Captured> capture_payload_transcript(const HookContext& context, const std::string& path,
                                                         const std::string& what, const std::string& host = "auto",
                                                         bool summary = false);
bool is_one_of(std::string_view value, const char* const* list, std::size_t n);
std::string member_text(const Json& payload, const char* key);
}  // namespace hook_detail

}  // namespace quarn
