#include "cli/exit.hpp"
#include "cli/cli.hpp"

#include <algorithm>
#include <exception>
#include <sstream>
#include <iostream>

#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/parser.hpp"
#include "dispose/paint.hpp"
#include "dispose/reflection.hpp"
#include "util/files.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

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
            host_store_of(a).log_hook(std::string("hook failed: ") + e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            host_store_of(a).log_hook("hook failed: an unknown failure");
        } catch (...) {
        }
    }
    return EXIT_DONE;
}

// The subcommand word of the arguments: the first that is neither a program option nor its value.
std::string subcommand_of(const std::vector<std::string>& args) {
    static const char* const WITH_VALUE[] = {"--store", "--host", "--port", "--timeout", "--workspace"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (std::find_if(std::begin(WITH_VALUE), std::end(WITH_VALUE), [&](const char* o) { return w == o; }) !=
            std::end(WITH_VALUE)) {
            ++i;
            continue;
        }
        if (!w.empty() && w[0] == '-') continue;
        return w;
    }
    return "";
}

}  // namespace

int main(const std::vector<std::string>& args, const std::string& program) {
    Args a;
    a.program = program;
    a.settings = Settings::from_environment();
    if (subcommand_of(args) == "hook") {
        // A host reads a hook's status 2 as "block" (the person's prompt is dropped, a stop is
        // refused), so a hook whose arguments do not parse prints nothing and ends with 0; the
        // complaint goes to the store's hook log.
        std::ostringstream out, err;
        if (std::optional<int> status = parse_args(args, a, out, err)) {
            // Help asked for by a person is shown; no host asks for it.
            std::cout << out.str();
            if (*status != EXIT_DONE) {
                try {
                    std::string store;
                    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
                        if (args[i] == "--store") store = args[i + 1];
                    }
                    // The parser's last line names what it refused.
                    std::string said = trim(err.str());
                    if (std::size_t nl = said.rfind('\n'); nl != std::string::npos) said = said.substr(nl + 1);
                    host_store(store, a.settings).log_hook("hook: arguments refused: " + said);
                } catch (const std::exception&) {
                    // No store to write to: the hook says nothing at all.
                }
            }
            return EXIT_DONE;
        }
        return run_hook(a);
    }
    if (std::optional<int> status = parse_args(args, a, std::cout, std::cerr)) return *status;
    if (a.command == "hook") return run_hook(a);
    // A command that only reads never creates a store: a mistyped --store is told, not made.
    static const char* const READERS[] = {"queue", "check", "measure", "progress"};
    for (const char* r : READERS) {
        if (a.command == r && !Store::is_store(store_of(a).root())) {
            std::cerr << "quarn: no store at " << resolve_path(store_of(a).root())
                      << "; capture a session first, or name the store with --store or $QUARN_HOME\n";
            return EXIT_FAILED;
        }
    }
    // Commands that write the store first clear what killed writers left behind.
    static const char* const WRITERS[] = {"capture", "elicit", "dispose", "run", "realize", "promote", "compile", "mcp", "merge", "serve", ""};
    for (const char* w : WRITERS) {
        if (a.command == w) {
            try {
                (a.command == "mcp" ? host_store_of(a) : store_of(a)).sweep_temporaries();
            } catch (const std::exception&) {
                // A store that cannot be listed is the command's own failure to report.
            }
            break;
        }
    }
    return run_handler(a.handler ? a.handler : not_built, a);
}

}  // namespace quarn::cli
