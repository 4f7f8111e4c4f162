#pragma once
// Quote verification: does a quoted passage stand in a text? Exact search after normalising
// white space and typographic punctuation, a case-insensitive second try, then a bounded fuzzy
// match (Ratcliff/Obershelp similarity at least FUZZY_THRESHOLD). Pure: depends on inputs alone.
// Lengths and positions count code points of normalised text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quarn {

inline constexpr double FUZZY_THRESHOLD = 0.95;
// Occurrences of one anchor word in the text that are used, counted from the left.
inline constexpr std::size_t ANCHOR_LIMIT = 400;
// A text shorter than max(4, floor(WINDOW_FLOOR * quote length)) cannot hold the quote.
inline constexpr double WINDOW_FLOOR = 0.8;

struct QuoteMatch {
    bool found = false;
    std::string method;       // "exact", "fuzzy" or "none"
    double similarity = 0.0;  // 1.0 for an exact hit, else the best similarity found
    std::string where;        // "text" or "thinking"; empty when nothing was compared
    std::int64_t start = -1;  // position of the hit or near miss in the normalised body
    std::string matched;      // the passage of the normalised body that matched or came nearest

    // {"found", "method", "similarity", "where", "start", "matched"}
    Json to_dict() const;
};

// Maps curly quotes and en/em dashes to ASCII, collapses white space runs to one blank, trims.
std::string normalize(std::string_view text);
std::u32string normalize(std::u32string_view text);

// 2M / (|a| + |b|) over code points (1.0 when both are empty).
double similarity(std::u32string_view a, std::u32string_view b);

// Candidate window starts for a quote in a text, ascending. Nothing (as opposed to an empty list)
// when the quote has no anchor words (runs of 4+ ASCII letters, digits or "_").
std::optional<std::vector<std::size_t>> candidate_starts(std::u32string_view quote, std::u32string_view text);

struct FuzzyHit {
    double similarity = 0.0;
    std::int64_t start = -1;
    std::u32string passage;
};

// The bounded fuzzy search of a normalised quote in a normalised body.
FuzzyHit fuzzy_search(std::u32string_view quote, std::u32string_view body);

// Verifies a quote in a text and, when the text fails, in the thinking.
QuoteMatch find_quote(std::string_view quote, std::string_view text, std::string_view thinking = "");

}  // namespace quarn
