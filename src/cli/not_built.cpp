#include <iostream>

#include "cli/handlers.hpp"

namespace quarn::cli {

int not_built(const Args& a) {
    std::cerr << "quarn: " << (a.command.empty() ? std::string("the page") : a.command) << " is not built yet\n";
    return 1;
}

}  // namespace quarn::cli
