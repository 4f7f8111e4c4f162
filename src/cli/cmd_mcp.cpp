#include <iostream>

#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "mcp/server.hpp"
#include "upkeep/telemetry.hpp"
#include "util/files.hpp"

namespace quarn::cli {

// mcp: the MCP server on standard input and output until the input ends.
int cmd_mcp(const Args& a) {
    Store store = host_store_of(a);
    store.ensure();
    mcp::ServerOptions options;
    options.settings = a.settings;
    options.working_folder = resolve_path(".");
    options.argv0 = a.program;
    // The executable's own file is the engine's code: a rebuild or an install over it changes its
    // time, and the server then says that it runs code from before.
    options.engine_path = resolve_path("/proc/self/exe");
    upkeep::maybe_report(store, a.settings, "mcp");
    mcp::Server server(store, options);
    std::ios::sync_with_stdio(false);
    server.serve(std::cin, std::cout);
    return EXIT_DONE;
}

}  // namespace quarn::cli
