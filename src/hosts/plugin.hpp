#pragma once
// One project can reach the engine twice: through its own install (the project's MCP entry and
// hooks) and through a user-scope plugin that a host starts in every project. The plugin's
// copies stand down where the project declares its own server, so the agent is not handed two
// sets of identical tools, possibly on two stores. The MCP server and the hooks ask the same two
// questions.
#include <string>

#include "model/settings.hpp"

namespace quarn {

// Path fragments of a plugin's installed copy.
inline constexpr const char* PLUGIN_MARKERS[] = {"/plugins/cache/", "/installed-plugins/"};

// True when this process was started by a plugin: the host's plugin variable is set; else false
// when the launcher started it; else whether the path it was invoked by (`argv0`, backslashes
// read as slashes) holds a plugin marker.
bool from_a_plugin(const Settings& settings, const std::string& argv0);

// True when ".mcp.json" or ".cursor/mcp.json" under the folder has an "mcpServers" object with
// a "quarn" member. A file that is not readable UTF-8 JSON with an object at the top is skipped.
bool project_declares_mcp(const std::string& folder);

// Both of the above, for a working folder.
bool deferring_to_the_project(const Settings& settings, const std::string& argv0, const std::string& folder);

}  // namespace quarn
