/*
 * Reports, for each catalogue pattern, the kept disposals its conflict check flags, grouped under
 * the pattern's id and name, or a single line when no pattern flags any. The output is built in
 * one string and written at the end, and the store is only read.
 */
#include <iostream>

#include "cli/exit.hpp"
#include "cli/catalog_view.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "loop/catalog.hpp"
#include "realize/catalog.hpp"
#include "realize/promote.hpp"

namespace quarn::cli {

// The conflict check over every pattern of the catalogue. Writes nothing.
int cmd_check(const Args& a) {
    Store store = store_of(a);
    Catalog catalog = load_catalog(store);
    // Loaded once and checked against every pattern.
    const std::vector<Disposal> kept = loop::kept_rows(store);

    std::string out;
    bool any = false;
    for (const Pattern& p : catalog.patterns) {
        std::vector<Conflict> conflicts = conflict_check(p, kept);
        if (conflicts.empty()) continue;
        any = true;
        out += p.id + " " + p.name + ": " + std::to_string(conflicts.size()) + " conflict(s)\n";
        for (const Conflict& c : conflicts) {
            out += "  kept " + literal(c.kept_class) + " in " + c.session_id + ": " + c.reason + "\n";
        }
    }
    // Stays false both when the catalogue has no patterns and when every pattern's check came back
    // empty.
    if (!any) {
        out += "no pattern's axiom forbids any of the " + std::to_string(kept.size()) + " kept entr(y/ies)\n";
    }
    std::cout << out;
    return EXIT_DONE;
}

}  // namespace quarn::cli
