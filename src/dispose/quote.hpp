#pragma once
// Quote verification: does a quoted passage stand in a text? Exact search after normalising
// white space and typographic punctuation, a case-insensitive second try (dispose/lowered.hpp),
// then a bounded fuzzy match (dispose/quote_matcher.hpp) whose similarity must reach
// FUZZY_THRESHOLD. Pure: depends on inputs alone. Lengths and positions count code points of
// normalised text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quarn {

inline constexpr double FUZZY_THRESHOLD = 0.95;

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

// Verifies a quote in a text and, when the text fails, in the thinking.
QuoteMatch find_quote(std::string_view quote, std::string_view text, std::string_view thinking = "");

}  // namespace quarn
