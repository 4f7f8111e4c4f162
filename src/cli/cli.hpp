#pragma once
#include <string>
#include <vector>

#include "cli/args.hpp"

namespace quarn::cli {

// The command line: arguments without the program's own name in, exit status out.
int main(const std::vector<std::string>& args, const std::string& program = "");

// Runs one handler and turns what escapes it into a status: a session reference that names
// nothing, its sentence on stderr and 1; a malformed reflection, the honest line on stdout and 4;
// any other failure, "quarn: " and its sentence on stderr and 1.
int run_handler(int (*handler)(const Args&), const Args& a);

}  // namespace quarn::cli
