#pragma once
// Filing and magnitudes: under which rule each queued class falls (as the agent itself named it),
// and everything filed under one rule folded into one count. The filing lives in filing.json
// beside the catalogue, keyed by class key alone (a miss and a keep with the same key share it).
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "realize/catalog.hpp"

namespace quarn {

class Store;

// Class key -> rule id; only rule ids are ever kept.
using FilingMap = std::map<std::string, std::string>;

// What one rule has accumulated in a store.
struct Magnitude {
    std::string rule;
    std::set<std::string> sessions;  // conversations any filed class was seen in
    std::set<std::string> sites;     // sites of all filed classes, as stored
    std::int64_t classes = 0;        // filed candidates (by key and sign)
    std::int64_t keep = 0;           // of which keeps ("positive")
    std::int64_t miss = 0;           // of which misses (any other sign)
    std::set<std::string> keep_sessions, miss_sessions;
    std::set<std::string> keep_sites, miss_sites;
    std::vector<std::string> keep_classes, miss_classes;  // one wording per filed candidate, catalogue order

    std::size_t n_sessions() const { return sessions.size(); }
    std::size_t n_occurrences() const { return sites.size(); }
    // "standing · seen in {n} conversations" / "repeated {n} times in one conversation" / "observed once"
    std::string standing() const;
};

namespace filing {

inline constexpr const char* FILENAME = "filing.json";
inline constexpr int FILING_SCHEMA = 1;

// Session id -> conversation id.
using Canonical = std::function<std::string(const std::string&)>;

std::string path(const Store& store);
// Never fails: a missing, unreadable or malformed file is an empty filing. Entries whose value is
// not a rule id are dropped.
FilingMap load(const Store& store);
// Writes filing.json (sorted keys, ASCII escapes) with the entries whose value is a rule id.
void save(const Store& store, const FilingMap& rules);
// Files the key under the rule; false (nothing written) when rule_id is no rule id.
bool file_class(const Store& store, const std::string& key, const std::string& rule_id);
// Per rule with at least one filed candidate. Without `canonical` every session id stands for itself.
std::map<std::string, Magnitude> magnitudes(const Catalog& catalog, const FilingMap& rules,
                                            const Canonical& canonical = nullptr);

}  // namespace filing
}  // namespace quarn
