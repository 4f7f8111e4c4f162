#pragma once
// Lower-casing with a map back to the source. Full Unicode lower-casing can change a character's
// length (U+0130 becomes two code points), so a position found in lowered text is carried back to
// the text as it was written through the origin of every lowered character. Quote verification
// uses it for its case-insensitive try, and reports the passage as the body writes it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Lowered text with its origins: text[k] came from source[origin[k]].
struct Lowered {
    std::u32string text;
    std::vector<std::size_t> origin;  // empty: lowered[k] came from source[k]

    std::size_t source_of(std::size_t k) const { return origin.empty() ? k : origin[k]; }
};

// Full Unicode lower-casing with the origin of every resulting code point; ASCII text is
// lower-cased in place and carries no origins.
Lowered lower_with_origin(std::u32string_view src);
// The lowered text alone.
std::u32string lowered(std::u32string_view s);

}  // namespace quarn
