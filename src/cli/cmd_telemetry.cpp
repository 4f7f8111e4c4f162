/*
 * Sets the store's telemetry mode when one is given, then prints the mode in force and its meaning
 * as one ASCII-escaped JSON object; --show adds the report built from the catalogue's usage counts
 * and where it would go.
 */
#include <iostream>

#include "cli/cmd_upkeep.hpp"
#include "cli/common.hpp"
#include "realize/catalog.hpp"
#include "upkeep/telemetry.hpp"
#include "util/text.hpp"

namespace quarn::cli {

int cmd_telemetry(const Args& a) {
    Store store = store_of(a);
    store.ensure();
    const std::string given = a.get("mode");
    // The parser's default for this positional is empty, so a blank or missing mode leaves the
    // stored one alone.
    if (!trim(given).empty()) upkeep::set_telemetry_mode(store, given);
    const std::string mode = upkeep::telemetry_mode(store, a.settings);
    Json out = Json::object();
    out["telemetry"] = mode;
    out["means"] = upkeep::mode_means(mode);
    if (a.flag("show")) {
        // Whatever the mode: the person sees exactly what would leave the machine.
        Catalog catalog = load_catalog(store);
        upkeep::UsageCounts counts = upkeep::usage_counts(store, catalog);
        out["would_send"] = upkeep::build_report(store, catalog, counts, a.settings);
        const std::string url = trim(a.settings.telemetry_url);
        out["endpoint"] = url.empty() ? std::string("(no address is set: QUARN_TELEMETRY_URL is empty, so nothing is sent)")
                                      : url;
    }
    std::cout << json_ascii_indented(out) << "\n";
    return EXIT_DONE;
}

}  // namespace quarn::cli
