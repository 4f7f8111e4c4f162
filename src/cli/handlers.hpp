#pragma once
// One handler per built subcommand; each returns the exit status (exit.hpp names them). Each lives
// in cmd_<name>.cpp; the command table of the parser (parser.cpp) names each subcommand's handler.
#include "cli/args.hpp"

namespace quarn::cli {

int cmd_capture(const Args& a);
int cmd_elicit(const Args& a);
int cmd_dispose(const Args& a);
int cmd_run(const Args& a);
int cmd_show(const Args& a);
int cmd_turn(const Args& a);
int cmd_sessions(const Args& a);
int cmd_realize(const Args& a);
int cmd_queue(const Args& a);
int cmd_promote(const Args& a);
int cmd_check(const Args& a);
int cmd_compile(const Args& a);
int cmd_measure(const Args& a);
int cmd_progress(const Args& a);
int cmd_mcp(const Args& a);
int cmd_hook(const Args& a);
int cmd_install(const Args& a);
int cmd_launcher(const Args& a);
int cmd_delivery(const Args& a);
int cmd_version(const Args& a);

// The answer of a subcommand whose handler is not built yet: a sentence on stderr, status 1.
int not_built(const Args& a);

}  // namespace quarn::cli
