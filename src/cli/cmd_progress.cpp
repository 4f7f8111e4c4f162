/*
 * Prints how far one session has been reflected on: exchange and turn totals, the exchange reached
 * and windows used, the window size and carried claims, then what can happen next.
 */
#include <iostream>

#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "elicit/windows.hpp"

namespace quarn::cli {

// progress SESSION [--window N]: how far the session's conversation has been reflected on.
int cmd_progress(const Args& a) {
    Store store = store_of(a);
    Session session = load_session_ref(store, a, a.get("session"), "auto");
    const Progress progress = load_progress(store, session.session_id);
    const auto total = static_cast<std::int64_t>(exchanges(session).size());
    // The window size comes from the arguments through window_of, the same source elicit uses.
    const std::int64_t size = window_of(a);

    std::string out = session.session_id + ": " + std::to_string(total) + " exchange(s), " +
                      std::to_string(session.turns.size()) + " turns\n";
    out += "  reflected through exchange " + std::to_string(progress.reflected_through) + " across " +
           std::to_string(progress.windows) + " window(s)\n";
    out += "  window size " + std::to_string(size) + ", " +
           std::to_string(progress.ledger.claims.size()) + " claim(s) carried forward\n";
    // Three endings: everything reflected; a remainder shorter than one window, where next_window
    // with flush off finds nothing and the missing count is shown; or a full window ready.
    if (progress.reflected_through >= total) {
        out += "  nothing new to reflect on\n";
    } else if (!next_window(session, progress.reflected_through, size, false)) {
        out += "  waiting for " + std::to_string(waiting_for(session, progress.reflected_through, size)) +
               " more exchange(s); --flush takes the remainder now\n";
    } else {
        out += "  a full window is ready\n";
    }
    std::cout << out;
    return EXIT_DONE;
}

}  // namespace quarn::cli
