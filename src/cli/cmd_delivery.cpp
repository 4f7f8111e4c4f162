/*
 * Stores a new delivery mode for the hooks when one is given, then reads back the mode in force
 * through delivery_mode and prints it with a sentence on what that mode means, as indented JSON.
 */
#include <algorithm>
#include <iostream>

#include "cli/common.hpp"
#include "cli/exit.hpp"
#include "cli/handlers.hpp"
#include "hosts/hook.hpp"
#include "util/files.hpp"

namespace quarn::cli {

// delivery [MODE]: writes the hooks' delivery mode when given, then shows the mode in force.
int cmd_delivery(const Args& a) {
    const Store store = store_of(a);
    // The store must exist before its delivery file can be written.
    store.ensure();
    std::string mode = a.get("mode");
    if (!mode.empty()) {
        // Hyphens become underscores, so "rules-only" is stored as "rules_only", the spelling
        // compared below.
        std::replace(mode.begin(), mode.end(), '-', '_');
        atomic_write(store.layout().delivery_file(), mode + "\n");
    }
    // The mode printed is read back, not echoed, so it is whatever delivery_mode resolves from the
    // file and the settings.
    const std::string in_force = delivery_mode(store, a.settings);
    // Any mode other than "full" and "rules_only" gets the third meaning.
    const char* means =
        in_force == "full"
            ? "as structural, plus Cursor's stop hands the agent a follow-up message the editor submits as you"
        : in_force == "rules_only"
            ? "hooks only capture; nothing is handed to the agent; the rules file and the dashboard's manual reflect "
              "remain"
            : "the standing rule lives in the MCP server and the rules file; hooks add context or hold a stop on "
              "Claude Code and Copilot, and never place a message in a chat; Cursor hooks only capture";
    Json out = Json::object();
    out["delivery"] = in_force;
    out["means"] = means;
    JsonWriteOptions o;
    o.indent = 1;
    o.ascii = true;
    std::cout << write_json(out, o) << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
