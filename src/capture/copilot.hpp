#pragma once
// GitHub Copilot event logs (desktop app and command-line agent share the format): a stream of
// typed events assembled into turns. The person's messages are user turns; everything the agent
// did under one turn id since the person last wrote is one assistant turn; tool completions
// become outcomes of the calls they complete, and the result texts that hooks carry are matched
// to them per tool name.
#include <string>
#include <vector>

#include "model/session.hpp"
#include "model/settings.hpp"
#include "util/json.hpp"

namespace quarn {

// Copilot keeps one folder per session under ~/.copilot/session-state (Settings::copilot_state_root)
// holding "events.jsonl" and "workspace.yaml". The log of a session id:
std::string copilot_session_path(const std::string& session_id, const Settings& settings);

// A record of the event-log format: a `type` beginning with a known event family, an object
// `data`, and a `parentId` key.
bool copilot_looks_like(const Json& record);

// The working folder of a log's session: `data.context.cwd` of the first "session.start" among
// the first 20 parsed records; empty when none or unreadable.
std::string copilot_cwd_of(const std::string& log_path);

// Every "events.jsonl" one folder below the state root whose cwd equals the workspace exactly,
// newest first.
std::vector<std::string> copilot_discover(const std::string& workspace, const Settings& settings);

// The surface from a "workspace.yaml": "app" when its first client_name names an autopilot
// client, "cli" for any other client name, empty without one.
std::string copilot_surface_of(const std::string& yaml_path);

Session read_copilot(const std::string& path);

}  // namespace quarn
