#include "cli/cli.hpp"

#include <iostream>

namespace quarn::cli {

int main(const std::vector<std::string>&) {
    std::cerr << "quarn: the command line is not built yet\n";
    return 1;
}

}  // namespace quarn::cli
