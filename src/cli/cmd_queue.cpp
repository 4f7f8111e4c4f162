/*
 * Lists the catalogue's candidate classes with the most recurrent first, each with a state label,
 * its key, standing, classes and up to three axioms. cmd_realize also ends by printing this queue.
 */
#include <algorithm>
#include <iostream>

#include "cli/exit.hpp"
#include "cli/catalog_view.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "realize/catalog.hpp"

namespace quarn::cli {

// The candidate queue: classes that mapped to nothing yet, the most recurrent first.
int cmd_queue(const Args& a) {
    Store store = store_of(a);
    Catalog catalog = load_catalog(store);
    // An empty queue prints one line and still succeeds.
    if (catalog.candidates.empty()) {
        std::cout << "candidate queue: empty\n";
        return EXIT_DONE;
    }
    // Pointers are sorted, so the catalogue's own order is left untouched.
    std::vector<const Candidate*> order;
    order.reserve(catalog.candidates.size());
    for (const Candidate& c : catalog.candidates) order.push_back(&c);
    // More sessions first, then more occurrences; stable_sort keeps catalogue order for candidates
    // equal on both counts.
    std::stable_sort(order.begin(), order.end(), [](const Candidate* x, const Candidate* y) {
        if (x->n_sessions() != y->n_sessions()) return x->n_sessions() > y->n_sessions();
        return x->n_occurrences() > y->n_occurrences();
    });

    std::string out = "candidate queue (a class becomes a pattern at two or more sessions, after review):\n";
    for (const Candidate* c : order) {
        // Seen in at least PROMOTION_SESSIONS sessions reads promotable; otherwise a repeat within
        // one session, otherwise mentioned once.
        const char* state = c->n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS) ? "promotable"
                            : c->repeats_within_a_session()                               ? "repeated in one session"
                                                                                          : "mentioned once";
        out += std::string("  [") + state + "] key=" + literal(c->key) + "  " + c->standing() +
               "  classes=" + quoted_list(c->classes) + "\n";
        // At most the first three axioms are shown per candidate.
        for (std::size_t i = 0; i < c->axioms.size() && i < 3; ++i) out += "      axiom: " + c->axioms[i] + "\n";
    }
    std::cout << out;
    return EXIT_DONE;
}

}  // namespace quarn::cli
