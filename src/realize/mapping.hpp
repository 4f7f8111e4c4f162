#pragma once
// Mapping: a bound miss's class onto one of the catalogue's patterns, a bound keep's class onto one
// of its preserved behaviours. Mapping never guesses: an alias contained in the class (or, for a
// class of six characters or more, the class contained in an alias) maps at once, the longest
// alias first; otherwise the entry whose tokens cover the class best maps, when it covers at least
// SIMILARITY_THRESHOLD of it and leads clearly, the axiom (or the reason) breaking a tie. A tie
// that remains is refused and the class stays unmapped; realization then queues it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "realize/catalog.hpp"
#include "util/json.hpp"

namespace quarn {

// The result of mapping one class onto a pattern (or a preserve).
struct Mapping {
    std::string class_;
    std::optional<std::string> pattern_id;  // nothing when unmapped
    std::string method = "none";            // "alias", "similarity" or "none"
    double score = 0.0;
    std::string matched_alias;

    bool mapped() const { return pattern_id.has_value(); }
    Json to_json() const;
};

// Maps a miss onto a pattern: alias containment first, then token coverage with the axiom as the
// tie-breaker.
Mapping map_class(std::string_view class_, const Catalog& catalog, std::string_view axiom = "");
// Maps many misses onto one catalogue's patterns: the catalogue's index is built once, and each
// mapping is what map_class gives. The catalogue must outlive the mapper and stay unchanged.
class PatternMapper {
public:
    explicit PatternMapper(const Catalog& catalog);
    ~PatternMapper();
    PatternMapper(const PatternMapper&) = delete;
    PatternMapper& operator=(const PatternMapper&) = delete;
    Mapping map(std::string_view class_, std::string_view axiom = "") const;

private:
    struct Index;
    std::unique_ptr<Index> index_;
};

// Maps a keep onto a preserve: alias containment first, then token coverage with the reason as the
// tie-breaker.
Mapping map_kept(std::string_view class_, const Catalog& catalog, std::string_view reason = "");

}  // namespace quarn
