/*
 * Holds the host table as a function-local static, built once on first use, and finds a host by a
 * linear scan of its ids.
 */
#include "model/hosts.hpp"

#include "model/session.hpp"

namespace quarn {

const std::vector<HostInfo>& HOSTS() {
    static const std::vector<HostInfo> table = {
        {HOST_CLAUDE_CODE, "Claude Code", ".claude/projects", "CLAUDE.md", false, true, ".claude/settings.json",
         ".mcp.json"},
        {HOST_CURSOR, "Cursor", ".cursor/projects", ".cursor/rules/quarn.mdc", true, true, ".cursor/hooks.json",
         ".cursor/mcp.json"},
        {HOST_COPILOT, "GitHub Copilot", ".copilot/session-state", ".github/copilot-instructions.md", true, false,
         ".github/hooks/quarn.json", ".vscode/mcp.json"},
    };
    return table;
}

const HostInfo* host_info(std::string_view id) {
    for (const HostInfo& h : HOSTS()) {
        if (h.id == id) return &h;
    }
    // An unknown or empty id gives nullptr; pointers it returns stay valid for the whole run.
    return nullptr;
}

}  // namespace quarn
