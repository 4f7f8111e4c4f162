#pragma once
// Text in UTF-8: white space, trimming, collapsing, code-point lengths and cuts, lower-casing.
// White space is exactly: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

bool is_space(char32_t c) noexcept;

// ASCII letters lowered, every other byte as it is: for names of protocols and formats (header
// names, hosts, markers), not for the person's text (see lower()).
constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
// Equal but for the case of ASCII letters.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;
// JSON's own white space (blank, tab, line feed, carriage return), which is not the text's.
constexpr bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes UTF-8 into code points; invalid bytes become U+FFFD.
std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Replaces invalid UTF-8 sequences by U+FFFD; valid text comes back unchanged.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text) noexcept;

std::string trim(std::string_view text);
// The same without a copy: the view of the text between its white-space ends.
std::string_view trim_view(std::string_view text) noexcept;
// Every run of white space becomes one blank; ends are trimmed.
std::string collapse(std::string_view text);
// The first n code points of collapse(text), reading only as much of the text as they need.
std::string collapse_prefix(std::string_view text, std::size_t n);
// Splits on runs of white space, dropping empty pieces.
std::vector<std::string> split_ws(std::string_view text);

// Lengths and cuts in code points.
std::size_t cp_length(std::string_view text) noexcept;
// The first n code points.
std::string cp_prefix(std::string_view text, std::size_t n);
// n code points from code point position start.
std::string cp_substr(std::string_view text, std::size_t start, std::size_t n = std::string::npos);
// Byte offset of code point position pos (text size when past the end).
std::size_t cp_byte_offset(std::string_view text, std::size_t pos) noexcept;

// Full Unicode lower-casing (special casing and final sigma included).
std::string lower(std::string_view text);
std::u32string lower(std::u32string_view text);

bool starts_with(std::string_view text, std::string_view prefix) noexcept;
bool ends_with(std::string_view text, std::string_view suffix) noexcept;
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Decimal with thousands separators: 12345 -> "12,345".
std::string thousands(long long n);

// The text as it may be printed on a terminal: every control character other than line feed and
// tab, that is C0 (U+0000..U+001F), DEL (U+007F) and C1 (U+0080..U+009F), is shown as "\x" and
// the two lower-case hexadecimal digits of its code point: "\x1b", "\x0d", "\x7f", "\x85",
// "\x9b". ("\xHH" always names the code point U+00HH, never a byte.) Everything else, bytes
// that are not UTF-8 included, is kept as it is. Painted text goes through it; JSON does not.
std::string visible_controls(std::string_view text);

}  // namespace quarn
