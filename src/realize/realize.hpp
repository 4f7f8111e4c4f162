#pragma once
// Realization: bound findings folded into the user's catalogue. A bound lesson becomes or joins a
// Lesson, a bound keep maps onto a preserved behaviour or queues as a positive candidate, a bound
// miss maps onto a pattern or queues as a negative candidate, and a bound miss that breaks a lesson
// is recorded on it. Mapping never guesses: an alias contained in the class, or a clear lead in
// token coverage; a tie is refused and the class is queued instead. The pieces live beside this
// fold: tokens and class keys in realize/tokens.hpp, mapping in realize/mapping.hpp, finding a
// lesson in realize/lessons.hpp.
#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "realize/catalog.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn {

// What one run did. Every list holds plain objects (see each field) that callers write into the
// `realized` event as they stand.
struct RealizeResult {
    std::vector<Json> mapped;          // session_id, class, pattern_id, method, score
    std::vector<Json> queued;          // session_id, class, key, n_sessions
    std::vector<Json> kept_mapped;     // session_id, class, preserve_id, method, score
    std::vector<Json> kept_queued;     // session_id, class, key, n_sessions
    std::vector<Json> filed;           // key, rule, sign, class
    std::vector<Json> taught_new;      // session_id, lesson_id, text
    std::vector<Json> taught_matched;  // session_id, lesson_id, text
    std::vector<Json> broken;          // session_id, turn, class, lesson_id, lesson
    std::vector<Json> occasioned;      // the same keys
    std::vector<std::string> promotable;  // candidate keys with PROMOTION_SESSIONS sessions or more
    std::vector<std::string> repeating;   // candidate keys that repeat within a session
    std::vector<Json> promoted;             // rule, sign, action, n_sessions, n_occurrences
    std::vector<Json> promotion_conflicts;  // rule, sign, conflicts
    bool changed = false;

    // Every field, in the order above.
    Json to_json() const;
    // The fields of a `realized` event, without session_id and catalog_version: mapped, queued,
    // kept_mapped, kept_queued, filed, and with `lessons` also taught_new, taught_matched, broken.
    Json event_fields(bool lessons = true) const;
};

// Folds finding rows into the catalogue. Only rows with outcome BOUND count. With an alias map the
// rows are first attributed to the canonical session of their conversation. With a store, every
// queued class whose row names a rule is filed under it (filing.json) and rule promotion runs at
// the end. Changes only the catalogue object (and the filing); the caller saves the catalogue
// when `changed` says so. Never fails on the rows' content.
RealizeResult realize(const std::vector<Disposal>& rows, Catalog& catalog, const AliasMap* aliases = nullptr,
                      const Store* store = nullptr);
// The same over a store, with the store's own alias map.
RealizeResult realize(const std::vector<Disposal>& rows, Catalog& catalog, const Store& store);

}  // namespace quarn
