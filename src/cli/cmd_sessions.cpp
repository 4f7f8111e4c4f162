#include <iostream>

#include "capture/capture.hpp"
#include "cli/exit.hpp"
#include "cli/handlers.hpp"
#include "util/files.hpp"

namespace quarn::cli {

// sessions [WORKSPACE] [--host H] [--limit N]: the host session files of a workspace, newest first.
int cmd_sessions(const Args& a) {
    const std::string given = a.get("workspace", ".");
    const std::string workspace = given.empty() ? std::string(".") : given;
    const std::vector<std::string> files = discover_sessions(workspace, a.settings, a.get("host", "all"));
    if (files.empty()) {
        std::cout << "no host sessions found for " << resolve_path(workspace) << "\n";
        return EXIT_NOT_FOUND;
    }
    std::int64_t limit = a.integer("limit").value_or(20);
    if (limit < 0) limit = 0;
    std::size_t n = std::min(files.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < n; ++i) std::cout << files[i] << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
