#pragma once
#include <string>
#include <vector>

namespace quarn::cli {

// The command line: arguments without the program's own name in, exit status out.
int main(const std::vector<std::string>& args);

}  // namespace quarn::cli
