#include <iostream>

#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "upkeep/telemetry.hpp"
#include "hosts/install.hpp"
#include "util/json.hpp"

namespace quarn::cli {

// install: wires the project for the chosen hosts and prints the install record. The program's
// --store does not apply: the install names its own store (--install-store), which its entries carry.
int cmd_install(const Args& a) {
    InstallRequest request;
    request.project = a.get("project", ".");
    if (a.has("install-store")) request.store = a.get("install-store");
    request.timeout = static_cast<int>(a.integer("timeout").value_or(DEFAULT_HOOK_TIMEOUT));
    request.host = a.get("host", "claude_code");
    // The daily report of the command's own store, when the person allowed one; it never waits.
    upkeep::maybe_report(store_of(a), a.settings, "install");
    const InstallResult result = install(request, a.settings, a.program);
    std::cout << json_ascii_indented(result.record) << "\n";
    std::cout.flush();
    for (const std::string& notice : result.notices) std::cerr << "quarn: " << notice << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
