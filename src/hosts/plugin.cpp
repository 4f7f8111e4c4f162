/*
 * Decides whether this process came from a plugin and whether the working project declares its own
 * "quarn" server. deferring_to_the_project requires both to be true.
 */
#include "hosts/plugin.hpp"

#include <algorithm>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quarn {

bool from_a_plugin(const Settings& settings, const std::string& argv0) {
    // The plugin variable wins even when the launcher started the process. Otherwise a launcher
    // start is never a plugin, because the newest engine it runs may sit in a plugin's folder.
    if (!settings.claude_plugin_root.empty()) return true;
    if (settings.via_launcher) return false;
    std::string path = argv0;
    // Backslashes become slashes so the markers match paths written with either separator.
    std::replace(path.begin(), path.end(), '\\', '/');
    for (const char* marker : PLUGIN_MARKERS) {
        if (path.find(marker) != std::string::npos) return true;
    }
    return false;
}

bool project_declares_mcp(const std::string& folder) {
    if (folder.empty()) return false;
    for (const char* rel : {".mcp.json", ".cursor/mcp.json"}) {
        std::optional<std::string> text;
        try {
            text = read_file(path_join(folder, rel));
        } catch (const FileError&) {
            continue;
        }
        if (!text || !is_valid_utf8(*text)) continue;
        std::optional<Json> doc = try_parse_json(*text);
        if (!doc || !doc->is_object()) continue;
        auto servers = doc->find("mcpServers");
        if (servers != doc->end() && servers->is_object() && servers->contains("quarn")) return true;
    }
    return false;
}

bool deferring_to_the_project(const Settings& settings, const std::string& argv0, const std::string& folder) {
    return from_a_plugin(settings, argv0) && project_declares_mcp(folder);
}

}  // namespace quarn
