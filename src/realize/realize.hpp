#pragma once
// Realization: bound findings folded into the user's catalogue. A bound lesson becomes or joins a
// Lesson, a bound keep maps onto a preserved behaviour or queues as a positive candidate, a bound
// miss maps onto a pattern or queues as a negative candidate, and a bound miss that breaks a lesson
// is recorded on it. Mapping never guesses: an alias contained in the class, or a clear lead in
// token coverage; a tie is refused and the class is queued instead.
#include <cstddef>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "realize/catalog.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn {

// Least coverage for a mapping or a lesson match; least overlap for a conflict.
inline constexpr double SIMILARITY_THRESHOLD = 0.5;
// Least number of shared tokens before coverage counts at all.
inline constexpr std::size_t MIN_SHARED_TOKENS = 3;
// Least number of tokens a class (or a lesson's short form) needs to be compared by coverage.
inline constexpr std::size_t MIN_CLASS_TOKENS = 2;

using TokenSet = std::set<std::string>;

// True for the 111 stop words that never count as tokens.
bool is_stop_word(std::string_view word);
// One run of [a-z0-9] with at most one suffix cut ("running" -> "runn", "fixes" -> "fixe").
std::string stem(std::string_view run);
// The stems of a text: lower-cased, split into ASCII letter/digit runs, stop words and
// one-character runs dropped, each run stemmed.
TokenSet tokens(std::string_view text);
// The tokens in text order joined by blanks; the class trimmed and lower-cased when it has none.
std::string class_key(std::string_view class_);
// Tokens of a pattern's name, trigger, behavior and aliases; of a preserve's text and aliases.
TokenSet pattern_tokens(const Pattern& pattern);
TokenSet preserve_tokens(const Preserve& preserve);
// A text with white space runs made one blank, trimmed and lower-cased.
std::string normalized_text(std::string_view text);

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

// The lesson a taught row is: by the user's sentence (white space and case aside), else by the
// coverage of the short form. Nothing on a tie or too little coverage. The pointer stays valid
// until the lesson list grows.
const Lesson* match_lesson(std::string_view said, std::string_view text, const Catalog& catalog);
Lesson* match_lesson(std::string_view said, std::string_view text, Catalog& catalog);

// The lesson a bound miss broke: the lesson taught at the user turn its contradicted_by act cites,
// else the lesson its `breaks` names (by id, by coverage, or by its text or one of its classes).
const Lesson* lesson_broken_by(const Json& row, const Catalog& catalog);
Lesson* lesson_broken_by(const Json& row, Catalog& catalog);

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
RealizeResult realize(const std::vector<Json>& rows, Catalog& catalog, const AliasMap* aliases = nullptr,
                      const Store* store = nullptr);
// The same over a store, with the store's own alias map.
RealizeResult realize(const std::vector<Json>& rows, Catalog& catalog, const Store& store);

}  // namespace quarn
