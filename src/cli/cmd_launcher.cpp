#include <iostream>

#include "cli/exit.hpp"
#include "cli/handlers.hpp"
#include "hosts/launcher.hpp"
#include "util/json.hpp"

namespace quarn::cli {

// launcher: writes the launcher for --engine (else for this engine) and prints where, and what
// its last line runs.
int cmd_launcher(const Args& a) {
    std::optional<std::vector<std::string>> engine;
    if (a.has("engine")) engine = std::vector<std::string>{a.get("engine")};
    const LauncherWritten written = write_launcher(a.settings, a.program, engine);
    Json out = Json::object();
    out["launcher"] = written.path;
    out["runs"] = written.runs;
    out["default"] = launcher_path(a.settings);
    std::cout << json_ascii_indented(out) << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
