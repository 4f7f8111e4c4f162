#pragma once
// The three agent hosts and what the engine relies on of each, in one table: where a host keeps
// its transcripts, which rules file it reads, whether its chat renders HTML (and so gets the
// collapsed status form), whether it offers a command-line assistant that can be run headless,
// and which file of the project holds its hook entries.
#include <string_view>
#include <vector>

namespace quarn {

struct HostInfo {
    std::string_view id;               // "claude_code", "cursor", "copilot"
    std::string_view name;             // as the person knows it
    std::string_view transcripts;      // under the home folder
    std::string_view rules_file;       // in the project folder
    bool collapsing = false;           // the chat renders HTML: status lines as collapsed blocks
    bool headless_assistant = false;   // a command-line assistant can write a reflection
    std::string_view hook_settings;    // in the project folder
    std::string_view project_mcp;      // the project's MCP file it reads
};

// Claude Code, Cursor, Copilot, in that order.
const std::vector<HostInfo>& HOSTS();
// The host of that id, or nullptr.
const HostInfo* host_info(std::string_view id);
// The rules file of a project that no host names: read by several agents.
inline constexpr std::string_view SHARED_RULES_FILE = "AGENTS.md";

// The opening of every text the engine's hooks hand a host (context, a held stop's reason). A host
// that sends such a text back as a message of the person (Copilot sends a held stop's reason as a
// user message) is recognised by it.
inline constexpr const char* HOOK_PROVENANCE =
    "QUARN (your own hook, installed in this project by you, running locally):";

}  // namespace quarn
