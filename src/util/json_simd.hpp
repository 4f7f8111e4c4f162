#pragma once
// Readers that walk simdjson's parsed document directly and fall back to the editable tree for
// the rare value they do not read themselves; both give what parse_json gives for the same text.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/simd.hpp"

namespace quarn {

// The editable tree of an element (duplicate keys: the last one wins, in the first one's place).
Json json_of_element(simdjson::dom::element e);

// json_as_text of the element's value, without building the tree for strings and null.
std::string text_of_element(simdjson::dom::element e);

// A member of a parsed object; of a repeated name, the last (as in the editable tree). Nothing
// when the element is not an object or has no such member.
std::optional<simdjson::dom::element> last_member(simdjson::dom::element object, std::string_view key);

// The member's string, or nothing when it is absent or not a string.
std::optional<std::string_view> string_member(simdjson::dom::element object, std::string_view key);

// Parses a text in place, growing its capacity by the padding the parser needs when it lacks it.
// Throws JsonError naming `what` when the text is not valid JSON. The element lives as long as
// the parser and the text.
simdjson::dom::element parse_in_place(simdjson::dom::parser& parser, std::string& text, std::string_view what);

}  // namespace quarn
