/*
 * Promotes a queued negative candidate by key into a user pattern, using the name, trigger,
 * behavior, axiom and conflict given on the command line. A refused promotion and an axiom that
 * conflicts with kept successes both end with the not-found status; only an admitted pattern ends
 * with success.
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

namespace {

// One line per conflict: the kept class, the session it was kept in and why the axiom clashes with
// it.
std::string conflict_line(const Conflict& c) {
    return "  kept " + literal(c.kept_class) + " in " + c.session_id + ": " + c.reason + "\n";
}

}  // namespace

// Hand promotion: a queued negative candidate becomes the user pattern U-<n>.
int cmd_promote(const Args& a) {
    Store store = store_of(a);
    // Fields follow PromoteRequest's declaration order; an absent option arrives as an empty
    // string.
    loop::PromoteRequest request{a.get("key"), a.get("name"), a.get("trigger"), a.get("behavior"), a.get("axiom"),
                                 a.get("conflict")};
    Promotion promotion;
    try {
        promotion = loop::promote_candidate(store, request).promotion;
    } catch (const PromotionRefused& e) {
        std::cout << "not promoted: " << e.sentence() << "\n";
        return EXIT_NOT_FOUND;
    }
    // Not admitted lists every conflict so the axiom can be rewritten to spare those kept classes.
    if (!promotion.admitted()) {
        std::string out = "not admitted: the axiom would forbid a kept success. Rewrite it as a context-conditional.\n";
        for (const Conflict& c : promotion.conflicts) out += conflict_line(c);
        std::cout << out;
        return EXIT_NOT_FOUND;
    }

    const Pattern& p = *promotion.pattern;
    // The pattern's session count is the size of its seen_in list.
    std::cout << "admitted " << p.id << " \u2014 " << p.name << " (seen in " << p.seen_in.size() << " sessions)\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
