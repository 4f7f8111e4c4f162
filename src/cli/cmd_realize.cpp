#include <iostream>

#include "cli/catalog_view.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "realize/catalog.hpp"
#include "realize/realize.hpp"

namespace quarn::cli {

// Folds every stored finding row into the catalogue, then shows the catalogue and the queue.
int cmd_realize(const Args& a) {
    Store store = store_of(a);
    Catalog catalog = load_catalog(store);
    RealizeResult result = realize(store.all_findings(), catalog, store);
    if (result.changed) {
        save_catalog(store, catalog);
        Json fields = Json::object();
        fields["session_id"] = "*";
        const Json lists = result.event_fields(false);
        for (const auto& [key, value] : lists.items()) fields[key] = value;
        fields["catalog_version"] = catalog.version_stamp();
        store.append_event("realized", fields);
    }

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
