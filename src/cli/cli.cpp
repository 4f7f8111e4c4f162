#include "cli/exit.hpp"
#include "cli/cli.hpp"

#include <exception>
#include <iostream>

#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/parser.hpp"
#include "dispose/paint.hpp"
#include "dispose/reflection.hpp"
#include "util/error.hpp"

namespace quarn::cli {

int run_handler(Handler handler, const Args& a) {
    try {
        return handler(a);
    } catch (const loop::SessionNotFound& e) {
        std::cout.flush();
        std::cerr << e.sentence() << "\n";
        return EXIT_NOT_FOUND;
    } catch (const MalformedReflection& e) {
        // A handler left the refusal to the frame: the honest line for a malformed reflection.
        std::cout << honest_line(nullptr, STATE_MALFORMED, e.message()) << "\n";
        return EXIT_MALFORMED;
    } catch (const QuarnError& e) {
        std::cout.flush();
        std::cerr << "quarn: " << e.sentence() << "\n";
        return EXIT_FAILED;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "quarn: " << e.what() << "\n";
        return EXIT_FAILED;
    } catch (...) {
        std::cout.flush();
        std::cerr << "quarn: an unknown failure ended the command\n";
        return EXIT_FAILED;
    }
}

namespace {

// The hook answers its host whatever happens: a failure that escapes the handler goes to the
// store's hooks.log, never to the host, and the status is 0.
int run_hook(const Args& a) {
    try {
        if (a.handler) a.handler(a);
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
    return EXIT_DONE;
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
    return run_handler(a.handler ? a.handler : not_built, a);
}

}  // namespace quarn::cli
