#pragma once
// Small text forms shared by the catalogue commands: quoted literals, lists of them, and padded
// fields. Widths count code points.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn::cli {

// A text as a quoted literal: between single quotes, or double quotes when it holds a single quote
// and no double quote.
std::string literal(std::string_view text);
// "[" + each text quoted + "]", joined by ", "; "[]" when empty.
std::string quoted_list(const std::vector<std::string>& texts);
// "[4, 9]"; "[]" when empty.
std::string number_list(const std::vector<std::int64_t>& numbers);
// The text followed by blanks up to the width (never cut).
std::string pad_right(std::string_view text, std::size_t width);
// Blanks up to the width followed by the text (never cut).
std::string pad_left(std::string_view text, std::size_t width);

}  // namespace quarn::cli
