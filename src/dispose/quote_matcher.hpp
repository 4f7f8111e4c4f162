#pragma once
// Fuzzy matching of a quote against a body: the similarity of two texts (Ratcliff/Obershelp,
// 2M / (|a| + |b|) over code points), the starts worth comparing (where the quote's anchor words
// occur), and the bounded fuzzy search that compares the passages at those starts and refines the
// best one. The engine behind them indexes the body once, so that a comparison costs about the
// number of matching pairs rather than the passage's length. Pure: depends on inputs alone.
// Lengths and positions count code points of the texts as given (quote verification passes them
// normalised).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Occurrences of one anchor word in the text that are used, counted from the left.
inline constexpr std::size_t ANCHOR_LIMIT = 400;
// A text shorter than max(4, floor(WINDOW_FLOOR * quote length)) cannot hold the quote.
inline constexpr double WINDOW_FLOOR = 0.8;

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

// The same search's best passage as a span of the body, without copying it: similarity 0 and
// start -1 when nothing was compared.
struct FuzzySpan {
    double similarity = 0.0;
    std::int64_t start = -1;
    std::size_t length = 0;
};
FuzzySpan fuzzy_best(std::u32string_view quote, std::u32string_view body);

}  // namespace quarn
