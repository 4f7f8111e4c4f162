#include "cli/cli.hpp"

#include <exception>
#include <iostream>
#include <map>

#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/parser.hpp"
#include "dispose/paint.hpp"
#include "dispose/reflection.hpp"
#include "util/error.hpp"

namespace quarn::cli {

namespace {

using Handler = int (*)(const Args&);

const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table = {
        {"", cmd_start},
        {"capture", cmd_capture},
        {"elicit", cmd_elicit},
        {"dispose", cmd_dispose},
        {"run", cmd_run},
        {"show", cmd_show},
        {"turn", cmd_turn},
        {"sessions", cmd_sessions},
        {"realize", cmd_realize},
        {"queue", cmd_queue},
        {"promote", cmd_promote},
        {"check", cmd_check},
        {"compile", cmd_compile},
        {"measure", cmd_measure},
        {"serve", cmd_serve},
        {"progress", cmd_progress},
        {"mcp", cmd_mcp},
        {"hook", cmd_hook},
        {"install", cmd_install},
        {"merge", cmd_merge},
        {"launcher", cmd_launcher},
        {"delivery", cmd_delivery},
        {"doctor", cmd_doctor},
        {"telemetry", cmd_telemetry},
        {"version", cmd_version},
    };
    return table;
}

}  // namespace

int run_handler(Handler handler, const Args& a) {
    try {
        return handler(a);
    } catch (const loop::SessionNotFound& e) {
        std::cout.flush();
        std::cerr << e.sentence() << "\n";
        return 1;
    } catch (const MalformedReflection& e) {
        // A handler left the refusal to the frame: the honest line for a malformed reflection.
        std::cout << honest_line(nullptr, STATE_MALFORMED, e.message()) << "\n";
        return 4;
    } catch (const QuarnError& e) {
        std::cout.flush();
        std::cerr << "quarn: " << e.sentence() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "quarn: " << e.what() << "\n";
        return 1;
    } catch (...) {
        std::cout.flush();
        std::cerr << "quarn: an unknown failure ended the command\n";
        return 1;
    }
}

namespace {

// The hook answers its host whatever happens: a failure that escapes the handler goes to the
// store's hooks.log, never to the host, and the status is 0.
int run_hook(const Args& a) {
    try {
        cmd_hook(a);
    } catch (const std::exception& e) {
        try {
            store_of(a).log_hook(std::string("hook failed: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            store_of(a).log_hook("hook failed: an unknown failure");
        } catch (...) {
        }
    }
    return 0;
}

}  // namespace

int main(const std::vector<std::string>& args, const std::string& program) {
    Args a;
    a.program = program;
    a.settings = Settings::from_environment();
    if (std::optional<int> status = parse_args(args, a, std::cout, std::cerr)) return *status;
    if (a.command == "hook") return run_hook(a);
    // Commands that write the store first clear what killed writers left behind.
    static const char* const WRITERS[] = {"capture", "elicit", "dispose", "run", "realize", "promote", "compile", "mcp"};
    for (const char* w : WRITERS) {
        if (a.command == w) {
            try {
                store_of(a).sweep_temporaries();
            } catch (const std::exception&) {
                // A store that cannot be listed is the command's own failure to report.
            }
            break;
        }
    }
    auto it = handlers().find(a.command);
    if (it == handlers().end()) {
        std::cerr << "quarn: no handler for '" << a.command << "'\n";
        return 1;
    }
    return run_handler(it->second, a);
}

}  // namespace quarn::cli
