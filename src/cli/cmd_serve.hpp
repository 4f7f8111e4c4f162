#pragma once
// The page commands. `quarn` alone picks up the newest session on the machine, stores it and opens
// the local page in the browser, with nothing to set up first; `quarn serve` runs the page and its
// API as a long-lived server. Both serve on a loopback address until Ctrl-C or SIGTERM (or the
// page's quit), then stop accepting, let the writes under way finish, and exit 0.
#include "cli/args.hpp"

namespace quarn::cli {

// serve [--host H] [--port P] [--timeout S]
int cmd_serve(const Args& a);

// The default command (no subcommand): the program-level --host, --port, --timeout, --workspace
// and --no-open.
int cmd_page(const Args& a);

}  // namespace quarn::cli
