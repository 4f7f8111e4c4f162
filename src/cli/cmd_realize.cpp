#include <iostream>

#include "cli/catalog_view.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "loop/catalog.hpp"
#include "realize/catalog.hpp"
#include "realize/realize.hpp"

namespace quarn::cli {

// Folds every stored finding row into the catalogue, then shows the catalogue and the queue.
int cmd_realize(const Args& a) {
    Store store = store_of(a);
    const Catalog catalog = loop::realize_all(store).catalog;

    std::string out = "catalog " + catalog.version_stamp() + ": " + std::to_string(catalog.patterns.size()) +
                      " patterns, " + std::to_string(catalog.candidates.size()) + " candidate(s)\n";
    for (const Pattern* p : catalog.observed_patterns()) {
        out += "  " + pad_right(p->id, 8) + " " + std::to_string(p->n_sessions) + " session(s)  " + p->name + "\n";
    }
    std::cout << out;
    std::cout.flush();
    return cmd_queue(a);
}

}  // namespace quarn::cli
