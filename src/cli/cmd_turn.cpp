/*
 * Prints one turn of a resolved session: a header with index and role, the text, any thinking,
 * then one line per tool call and per tool result, all passed through visible_controls. An index
 * no turn has prints a "no turn" line and, on standard error, the session's index span, ending
 * with status 1.
 */
#include <iostream>

#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "util/text.hpp"

namespace quarn::cli {

// One turn in full, for a person checking a citation.
int cmd_turn(const Args& a) {
    Store store = store_of(a);
    Session session = load_session_ref(store, a, a.get("session"), "auto");
    std::int64_t index = a.integer("index").value_or(0);
    const Turn* turn = session.turn(index);
    if (!turn) {
        std::cout << "no turn " << index << "\n";
        // Flushed first so this line comes before the standard error lines on a shared terminal.
        std::cout.flush();
        if (session.turns.empty()) {
            std::cerr << "quarn: session " << session.session_id << " holds no turn\n";
        } else {
            std::cerr << "quarn: session " << session.session_id << " has turns " << session.turns.front().index
                      << " to " << session.turns.back().index << "\n";
        }
        return EXIT_NOT_FOUND;
    }
    std::string out = "=== TURN " + std::to_string(turn->index) + " [" + turn->role + "] ===\n";
    out += turn->text + "\n";
    if (!turn->thinking.empty()) out += "--- thinking ---\n" + turn->thinking + "\n";
    for (const ToolCall& call : turn->tools) out += "[tool] " + call.name + " " + call.target + "\n";
    for (const ToolResult& result : turn->outcomes) {
        // A failed result shows FAILED in place of its status.
        out += "[result] " + result.name + " " + (result.error ? std::string("FAILED") : result.status) + ": " +
               cp_prefix(collapse(result.excerpt), 300) + "\n";
    }
    // The turn as the host recorded it, with its control characters shown rather than obeyed.
    std::cout << visible_controls(out);
    return EXIT_DONE;
}

}  // namespace quarn::cli
