#include <iostream>

#include "cli/catalog_view.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "realize/catalog.hpp"
#include "realize/promote.hpp"

namespace quarn::cli {

namespace {

std::string conflict_line(const Conflict& c) {
    return "  kept " + literal(c.kept_class) + " in " + c.session_id + ": " + c.reason + "\n";
}

}  // namespace

// Hand promotion: a queued negative candidate becomes the user pattern U-<n>.
int cmd_promote(const Args& a) {
    Store store = store_of(a);
    Catalog catalog = load_catalog(store);
    const std::vector<Json> kept = kept_rows(store);
    const std::string key = a.get("key");
    const std::string name = a.get("name");

    Promotion promotion;
    try {
        promotion = promote(catalog, key, name, a.get("trigger"), a.get("behavior"), a.get("axiom"),
                            a.get("conflict"), kept);
    } catch (const PromotionRefused& e) {
        std::cout << "not promoted: " << e.sentence() << "\n";
        return 1;
    }
    if (!promotion.admitted()) {
        std::string out = "not admitted: the axiom would forbid a kept success. Rewrite it as a context-conditional.\n";
        for (const Conflict& c : promotion.conflicts) out += conflict_line(c);
        std::cout << out;
        return 1;
    }

    const Pattern& p = *promotion.pattern;
    save_catalog(store, catalog);
    Json fields = Json::object();
    fields["pattern_id"] = p.id;
    fields["key"] = key;
    fields["seen_in"] = p.seen_in;
    fields["catalog_version"] = catalog.version_stamp();
    store.append_event("promoted", fields);
    std::cout << "admitted " << p.id << " \u2014 " << p.name << " (seen in " << p.seen_in.size() << " sessions)\n";
    return 0;
}

}  // namespace quarn::cli
