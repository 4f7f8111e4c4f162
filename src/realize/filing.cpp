/*
 * Keeps the map from class key to rule id in a JSON file in the store and folds the catalogue's
 * candidates into one Magnitude per rule. load reads the file and treats a missing, unreadable or
 * malformed one as empty. file_class loads, changes and saves the map, and skips the write when
 * nothing changes. magnitudes pairs each candidate with its filed rule.
 */
#include "realize/filing.hpp"

#include "dispose/families.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/files.hpp"

namespace quarn {

std::string Magnitude::standing() const {
    // Sessions outrank sites: one conversation with three distinct sites reads "repeated 3 times
    // in one conversation", and two conversations read as standing whatever the site count.
    if (n_sessions() >= 2) return "standing \u00b7 seen in " + std::to_string(n_sessions()) + " conversations";
    if (n_occurrences() >= 2) return "repeated " + std::to_string(n_occurrences()) + " times in one conversation";
    return "observed once";
}

namespace filing {

std::string path(const Store& store) { return store.filing_path(); }

FilingMap load(const Store& store) {
    FilingMap out;
    std::optional<Json> doc;
    try {
        std::optional<std::string> text = read_file(path(store));
        if (!text) return out;
        doc = try_parse_json(*text);
    } catch (const FileError&) {
        // An unreadable filing reads as empty, like a missing one; filing never stops a realization.
        return out;
    }
    if (!doc || !doc->is_object()) return out;
    auto it = doc->find("rules");
    if (it == doc->end() || !it->is_object()) return out;
    for (const auto& [key, value] : it->items()) {
        std::string rule_id = json_as_text(value);
        // A value that is not a rule id is dropped here, so callers only ever see rule ids.
        if (is_rule(rule_id)) out[key] = std::move(rule_id);
    }
    return out;
}

void save(const Store& store, const FilingMap& rules) {
    Json kept = Json::object();
    for (const auto& [key, rule_id] : rules) {
        // Filtering again means a map built by a caller cannot write non-rule values to disk.
        if (is_rule(rule_id)) json_append_member(kept, key, rule_id);
    }
    Json doc = Json::object();
    doc["rules"] = std::move(kept);
    doc["schema"] = FILING_SCHEMA;
    atomic_write(path(store), json_sorted_ascii(doc));
}

bool file_class(const Store& store, const std::string& key, const std::string& rule_id) {
    if (!is_rule(rule_id)) return false;
    FilingMap rules = load(store);
    auto it = rules.find(key);
    // Filing a key under a different rule replaces the old entry.
    if (it != rules.end() && it->second == rule_id) return true;
    rules[key] = rule_id;
    save(store, rules);
    return true;
}

std::map<std::string, Magnitude> magnitudes(const Catalog& catalog, const FilingMap& rules,
                                            const Canonical& canonical) {
    std::map<std::string, Magnitude> out;
    if (rules.empty()) return out;
    for (const Candidate& c : catalog.candidates) {
        auto filed = rules.find(c.key);
        if (filed == rules.end() || !is_rule(filed->second)) continue;
        // Every candidate filed under the same rule adds to one entry. A miss and a keep that
        // share a key both land here because the map is keyed by key alone.
        Magnitude& m = out[filed->second];
        m.rule = filed->second;
        m.classes += 1;
        std::vector<std::string> conversations;
        for (const std::string& sid : c.seen_in) {
            if (sid.empty()) continue;
            // Two sessions of one conversation collapse into one entry once mapped, so they count
            // once.
            conversations.push_back(canonical ? canonical(sid) : sid);
        }
        m.sessions.insert(conversations.begin(), conversations.end());
        m.sites.insert(c.sites.begin(), c.sites.end());
        const std::string& wording = c.first_class();
        // Any sign other than "positive" counts as a miss.
        if (c.sign == "positive") {
            m.keep += 1;
            m.keep_sessions.insert(conversations.begin(), conversations.end());
            m.keep_sites.insert(c.sites.begin(), c.sites.end());
            m.keep_classes.push_back(wording);
        } else {
            m.miss += 1;
            m.miss_sessions.insert(conversations.begin(), conversations.end());
            m.miss_sites.insert(c.sites.begin(), c.sites.end());
            m.miss_classes.push_back(wording);
        }
    }
    return out;
}

}  // namespace filing
}  // namespace quarn
