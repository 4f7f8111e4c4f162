/*
 * Turns the compile subcommand's options into a CompileRequest and hands it to
 * loop::compile_by_hand. With --dry-run it prints the block's text; otherwise it prints how many
 * pattern ids went into which target file.
 */
#include <iostream>

#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "loop/catalog.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn::cli {

// Writes the rules block into one chosen rules file (or, with --dry-run, only prints it).
int cmd_compile(const Args& a) {
    Store store = store_of(a);
    loop::CompileRequest request;
    request.host = a.get("host", "cursor");
    request.workspace = a.get("workspace", ".");
    // An empty target means --to was not given, and only then is the workspace checked below.
    request.target = a.has("to") ? a.get("to") : std::string();
    // integer() gives nothing for an absent or non-numeric value, so both fall back to
    // PROMOTION_SESSIONS.
    request.min_sessions = static_cast<int>(a.integer("min-sessions").value_or(PROMOTION_SESSIONS));
    request.dry_run = a.flag("dry-run");
    // A mistyped workspace is refused, not created.
    if (request.target.empty() && !dir_exists(expand_user(request.workspace))) {
        std::cerr << "quarn: the workspace " << request.workspace << " does not exist; nothing was compiled\n";
        return EXIT_BAD_ARGUMENTS;
    }
    const loop::CompiledInto compiled = loop::compile_by_hand(store, request);
    const CompiledBlock& block = compiled.block;
    const std::string& target = compiled.target;
    if (request.dry_run) {
        std::cout << block.text << "\n";
        return EXIT_DONE;
    }
    // With ids P1 and P3 and target T this reads "compiled 2 pattern(s) to T: P1, P3"; with no ids
    // the line ends at the target.
    std::string out = "compiled " + std::to_string(block.ids.size()) + " pattern(s) to " + target;
    if (!block.ids.empty()) out += ": " + join(block.ids, ", ");
    std::cout << out << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
