/*
 * Reports on stderr that the command (or the page) is not built; returns 1.
 */
#include <iostream>

#include "cli/exit.hpp"
#include "cli/handlers.hpp"

namespace quarn::cli {

int not_built(const Args& a) {
    std::cerr << "quarn: " << (a.command.empty() ? std::string("the page") : a.command) << " is not built yet\n";
    return EXIT_FAILED;
}

}  // namespace quarn::cli
