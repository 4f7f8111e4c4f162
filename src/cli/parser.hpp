#pragma once
// The parser of the command line: every subcommand and option, their defaults and choices.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/args.hpp"

namespace quarn::cli {

// Exchanges per reflection window in effect for the help of `elicit --window`: QUARN_WINDOW,
// trimmed, when it is ASCII decimal digits with a value above 0, else 5. The same rule as the
// elicitation stage's window size; read here on its own so the parser needs nothing above the
// platform layer.
std::int64_t window_in_effect();

// Parses the arguments (without the program's own name) into `parsed`. Returns the status to end
// with at once: 0 after printing help to `out` for -h/--help at either level, 2 after printing the
// usage and the error to `err` when the arguments do not parse. Returns nothing when the
// handler of parsed.command should run.
std::optional<int> parse_args(const std::vector<std::string>& args, Args& parsed, std::ostream& out,
                              std::ostream& err);

}  // namespace quarn::cli
