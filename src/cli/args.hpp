#pragma once
// What the parser hands to a subcommand's handler.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "model/settings.hpp"

namespace quarn::cli {

struct Args {
    std::string command;  // the subcommand; empty for the default command
    std::string store;    // the program's --store (empty when not given)
    Settings settings;    // the environment, read once when the program starts
    std::string program;  // the path the program was invoked by (its first argument)
    // Every option and positional argument of the subcommand (and the program options the
    // default command uses), by its name without dashes ("reflection", "authored-by", "file"),
    // as text. Options with a default carry it; options without one are absent when not given.
    std::map<std::string, std::string> values;
    std::set<std::string> flags;  // flags that were given

    bool has(const std::string& name) const { return values.count(name) > 0; }
    std::string get(const std::string& name, const std::string& fallback = "") const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second;
    }
    std::optional<std::int64_t> integer(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        try {
            return std::stoll(it->second);
        } catch (...) {
            return std::nullopt;
        }
    }
    bool flag(const std::string& name) const { return flags.count(name) > 0; }

    // The subcommand's handler from the command table; nothing while the command is not built.
    int (*handler)(const Args&) = nullptr;
};

using Handler = int (*)(const Args&);

}  // namespace quarn::cli
