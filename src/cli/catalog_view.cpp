/*
 * Builds the quoted literals, bracketed lists and padded fields the catalogue commands print, each
 * by appending to one local string and returning it.
 */
#include "cli/catalog_view.hpp"

#include "dispose/disposal.hpp"
#include "util/text.hpp"

namespace quarn::cli {

std::string literal(std::string_view text) { return repr_quoted(text); }

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The separator goes before every element but the first, so one element gives "['a']" with
        // no trailing comma and an empty vector gives "[]".
        if (i) out += ", ";
        out += literal(texts[i]);
    }
    return out + "]";
}

std::string number_list(const std::vector<std::int64_t>& numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(numbers[i]);
    }
    return out + "]";
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    // Width is measured with cp_length, not bytes, so a two-byte "é" padded to 3 gets two blanks,
    // not one.
    std::size_t n = cp_length(text);
    if (n < width) out.append(width - n, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
    std::size_t n = cp_length(text);
    // A text already at or past the width gets no blanks and is returned whole.
    std::string out = n < width ? std::string(width - n, ' ') : std::string();
    out += text;
    return out;
}

}  // namespace quarn::cli
