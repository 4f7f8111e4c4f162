#pragma once
// The recurrence measure: whether a miss stops recurring once the agent realized it. Counts that a
// person looks at, never a score. Within one session it reads finding rows; across sessions it
// reads the event log (and, for old events, the filing), split at the moment a trait or rule first
// entered the rules block. All functions are pure.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dispose/disposal.hpp"
#include "util/json.hpp"

namespace quarn {

// One trait's fate inside one session: a miss from the window it first bound in, or a lesson from
// the turn it was taught on.
struct Trait {
    std::string key;         // the miss's class; "lesson · " and the short form for a lesson
    std::string session_id;  // the session of the trait's first row
    std::int64_t realized_after_turn = 0;
    std::string kind = "trait";  // "trait" or "lesson"
    std::vector<std::int64_t> before;
    std::vector<std::int64_t> after;
    std::int64_t turns_since = 0;

    bool recurred() const { return !after.empty(); }
    std::string verdict() const;
    // key, kind, session_id, realized_after_turn, before, after, turns_since, recurred, verdict
    Json to_json() const;
};

// Bound misses that carry a window, grouped by class, and the lessons; traits that recurred first,
// then by the turn they were realized after.
std::vector<Trait> within_session(const std::vector<Disposal>& findings, std::int64_t total_turns);
// The lessons taught in the rows, each with the later bound misses that broke it.
std::vector<Trait> lessons_within_session(const std::vector<Disposal>& findings, std::int64_t total_turns);

// (session id, count)
using SessionCount = std::pair<std::string, std::int64_t>;

// One compiled trait across sessions.
struct Series {
    std::string pattern_id;
    std::string compiled_at;  // empty when never compiled
    std::vector<SessionCount> before;
    std::vector<SessionCount> after;

    // pattern_id, compiled_at, before and after as lists of two-element lists
    Json to_json() const;
};

// One rule across sessions, both signs.
struct RuleSeries {
    std::string rule;
    std::string compiled_at;
    std::vector<SessionCount> miss_before, miss_after, keep_before, keep_after;

    // The four sums: miss_before, miss_after, keep_before, keep_after.
    Json totals() const;
    // rule, compiled_at, the four totals, per_session {the four lists of two-element lists}
    Json to_json() const;
};

// Per compiled trait, by pattern id in text order.
std::vector<Series> measure(const std::vector<Json>& events);
// Per rule, by rule id in text order. `filing` answers for queued keys whose event filed nothing.
std::vector<RuleSeries> measure_rules(const std::vector<Json>& events,
                                      const std::map<std::string, std::string>* filing = nullptr);

}  // namespace quarn
