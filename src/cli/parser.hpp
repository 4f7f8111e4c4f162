#pragma once
// The parser of the command line: every subcommand and option, their defaults and choices.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/args.hpp"

namespace quarn::cli {

// Parses the arguments (without the program's own name) into `parsed`; the help of
// `elicit --window` names the window size of parsed.settings. Returns the status to end
// with at once: 0 after printing help to `out` for -h/--help at either level, 2 after printing the
// usage and the error to `err` when the arguments do not parse. Returns nothing when the
// handler of parsed.command should run.
std::optional<int> parse_args(const std::vector<std::string>& args, Args& parsed, std::ostream& out,
                              std::ostream& err);

}  // namespace quarn::cli
