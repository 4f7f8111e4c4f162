#pragma once
// The JSON value in model output. A model asked for a reflection may answer with the object
// alone, with the object inside a fenced block, or with prose around it; the value is taken from
// the whole text, else from the leftmost fenced block that opens with an object (up to the last
// "}" a closing fence follows), else from the first "{" to the last "}".
// Integers beyond 64 bits read as the nearest 64-bit integer rather than making the text "not
// JSON"; nesting is bounded. A text that holds no value is refused as MalformedReflection, with
// the trimmed text as its raw text.
#include <string_view>

#include "util/json.hpp"

namespace quarn {

// The JSON value found in model output (any bytes; invalid UTF-8 reads as U+FFFD). Throws
// MalformedReflection.
Json extract_json(std::string_view text);
// The same over text that is already valid UTF-8 (as sanitize_utf8 leaves it).
Json extract_json_valid_utf8(std::string_view clean);

}  // namespace quarn
