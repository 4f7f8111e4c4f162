#pragma once
// The store's event log (memory.jsonl): one JSON object a line, appended whole, never rewritten
// in place (a merge replaces it whole). Every reader of the log reads it through this header, by
// one rule: a line that holds anything but white space is an event, and its position counts from
// 0, oldest first; a line that is not a JSON object is an event that reads as {}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace quarn {

class Store;

// The kinds of event the engine writes.
namespace event_kind {
inline constexpr const char* captured = "captured";
inline constexpr const char* elicited = "elicited";
inline constexpr const char* elicit_failed = "elicit_failed";
inline constexpr const char* disposed = "disposed";
inline constexpr const char* realized = "realized";
inline constexpr const char* compiled = "compiled";
inline constexpr const char* applied = "applied";
inline constexpr const char* promoted = "promoted";
inline constexpr const char* merged = "merged";
inline constexpr const char* catalog_seeded = "catalog_seeded";
}  // namespace event_kind

// True when a line of the log is an event: it holds something other than blanks, tabs and
// carriage returns.
bool is_event_line(std::string_view line);

// The whole log in memory, its events by position; each is parsed when first asked for.
class EventLog {
public:
    // An unreadable or missing log reads as an empty one.
    static EventLog read(const Store& store);
    static EventLog of(const std::vector<Json>& events);

    std::size_t size() const { return lines_.size(); }
    std::string_view line(std::size_t i) const;
    // The event at position i; a line that is not a JSON object reads as {}.
    const Json& at(std::size_t i) const;
    // True when the event at i is of that kind (looked for in the raw line first, then checked on
    // the parsed event).
    bool is(std::size_t i, std::string_view kind) const;
    // The position of the newest event of the kind.
    std::optional<std::size_t> newest(std::string_view kind) const;

private:
    void index_lines();

    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> lines_;  // offset and length of each event's line
    mutable std::vector<std::optional<Json>> parsed_;
};

// The log counted without parsing it: how many events, the position of the newest `compiled`
// (or -1), and the time ("at") of the newest event that parses (a torn last line is passed over).
struct EventCount {
    std::int64_t events = 0;
    std::int64_t last_compile = -1;
    std::string last_at;
};

// Counts the log from its start.
EventCount count_events(const Store& store);

// The same count, from a cache of what an earlier call counted (kept beside the hook states,
// keyed by the log's size and its last bytes): only what was appended since is read. The newest
// time is not part of it. Never throws.
EventCount count_events_cached(const Store& store);

}  // namespace quarn
