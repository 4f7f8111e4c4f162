/*
 * UTF-8 text helpers: encoding and decoding code points, validation and repair, white-space
 * trimming, collapsing and splitting, code-point counting and slicing, lower-casing, number
 * formatting and making control characters visible. Decoding goes through decode_at, which uses
 * ICU's validating macro and yields U+FFFD for bad input, so every helper that walks code points
 * turns broken bytes into U+FFFD and keeps going. ASCII bytes are handled inline before decode_at
 * is reached, and lower() uses ICU only for non-ASCII text.
 */
#include "util/text.hpp"

#include "util/simd.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace quarn {

bool is_space(char32_t c) noexcept {
    // Below 0x21 the white space is tab, line feed, vertical tab, form feed, carriage return, the
    // separators 0x1C..0x1F and the space.
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    // Nothing from 0x21 to 0x84 is white space, so most ASCII returns here.
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Decodes the code point at byte i (ICU's validating decoder); invalid input gives U+FFFD.
inline char32_t decode_at(std::string_view s, std::size_t& i) {
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    // The macro moves pos past what it decoded, a bad sequence included, so callers always
    // advance.
    U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    return static_cast<char32_t>(c);
}

}  // namespace

// Surrogate values are encoded like any other value. Example: U+00E9 gives 0xC0|0x03 = C3, then
// 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string to_u32(std::string_view text) {
    std::u32string out;
    // The byte count is an upper bound on the number of code points.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char32_t>(c);
            ++i;
        } else {
            out += decode_at(text, i);
        }
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

bool is_valid_utf8(std::string_view text) noexcept {
    // Well-formed UTF-8 as the standard defines it (no overlong forms, surrogates or code points
    // past U+10FFFF), checked many bytes at a time.
    return simdjson::validate_utf8(text.data(), text.size());
}

std::string sanitize_utf8(std::string_view text) {
    // Valid text is copied as it is. Otherwise every code point is re-encoded, and bad bytes
    // become U+FFFD (EF BF BD).
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) append_utf8(out, decode_at(text, i));
    return out;
}

std::string_view trim_view(std::string_view text) noexcept {
    // Code points are decoded from each end only as far as the white space reaches, so a long
    // text costs no more than its blank ends.
    std::size_t b = 0, e = text.size();
    while (b < e) {
        std::size_t i = b;
        // ASCII bytes are taken directly; anything else goes through decode_at, which advances i.
        const char32_t c = static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<char32_t>(text[i++])
                                                                      : decode_at(text, i);
        if (!is_space(c)) break;
        b = i;
    }
    while (e > b) {
        const unsigned char last = static_cast<unsigned char>(text[e - 1]);
        if (last < 0x80) {
            if (!is_space(last)) break;
            --e;
            continue;
        }
        // Step back to the start of the last code point (at most four bytes); a sequence that
        // does not end exactly here is no white space.
        std::size_t s = e - 1;
        while (s > b && e - s < 4 && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
        std::size_t i = s;
        // Decoding within text[0, e) keeps the decoder from reading past the end being tested, and
        // i must land exactly on e. Example: "a" followed by E3 80 80 (U+3000): s steps back to
        // the E3 at 1, decodes U+3000 with i == 4, so e becomes 1.
        const char32_t c = decode_at(text.substr(0, e), i);
        if (i != e || !is_space(c)) break;
        e = s;
    }
    return text.substr(b, e - b);
}

std::string trim(std::string_view text) { return std::string(trim_view(text)); }

std::string collapse(std::string_view text) { return collapse_prefix(text, std::string::npos); }

std::string collapse_prefix(std::string_view text, std::size_t n) {
    // Collapsing only appends, so the first n code points are known once a few more stand in
    // the output (the cut decodes at most four bytes ahead).
    const std::size_t enough = n == std::string::npos ? n : n + 4;
    std::string out;
    out.reserve(n == std::string::npos ? text.size() : std::min(text.size(), 4 * enough));
    bool pending = false;
    std::size_t i = 0, units = 0;
    while (i < text.size() && units < enough) {
        std::size_t start = i;
        char32_t c = static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<char32_t>(text[i++])
                                                                 : decode_at(text, i);
        if (is_space(c)) {
            // A space is only remembered once some output exists, and it is written only before
            // the next character. So "  a \t b  " becomes "a b", with no space at either end.
            pending = !out.empty();
            continue;
        }
        if (pending) {
            out += ' ';
            ++units;
        }
        pending = false;
        out.append(text.data() + start, i - start);
        ++units;
    }
    // With no limit, the whole collapsed text is returned.
    return n == std::string::npos ? out : cp_prefix(out, n);
}

// Runs of white space separate the words, and words keep their original bytes, invalid ones
// included. Blank text gives an empty vector.
std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = static_cast<unsigned char>(text[i]) < 0x80 ? static_cast<char32_t>(text[i++])
                                                                 : decode_at(text, i);
        if (is_space(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.append(text.data() + start, i - start);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Each invalid sequence counts as one code point, as far as decode_at consumes it.
std::size_t cp_length(std::string_view text) noexcept {
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) { ++i; ++n; continue; }
        decode_at(text, i);
        ++n;
    }
    return n;
}

// Gives the byte offset of code point pos, or text.size() when pos lies past the end. Example: in
// "é1", pos 1 gives 2.
std::size_t cp_byte_offset(std::string_view text, std::size_t pos) noexcept {
    std::size_t n = 0, i = 0;
    while (i < text.size() && n < pos) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) ++i;
        else decode_at(text, i);
        ++n;
    }
    return i;
}

std::string cp_prefix(std::string_view text, std::size_t n) {
    // A text of n bytes or fewer has n code points or fewer.
    if (text.size() <= n) return std::string(text);
    return std::string(text.substr(0, cp_byte_offset(text, n)));
}

// A start past the end gives an empty string, and n = npos takes the rest of the text.
std::string cp_substr(std::string_view text, std::size_t start, std::size_t n) {
    std::size_t b = cp_byte_offset(text, start);
    std::string_view rest = text.substr(b);
    if (n == std::string::npos) return std::string(rest);
    return std::string(rest.substr(0, cp_byte_offset(rest, n)));
}

std::string lower(std::string_view text) {
    // Pure ASCII text is lowered byte by byte, without ICU.
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) { ascii = false; break; }
    }
    std::string out;
    if (ascii) {
        out.assign(text);
        for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale gives language-neutral rules, so the result does not depend on the process's
    // locale.
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

// Round-trips through UTF-8 so that both overloads share the same path.
std::u32string lower(std::u32string_view text) { return to_u32(lower(to_utf8(text))); }

bool starts_with(std::string_view text, std::string_view prefix) noexcept { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) noexcept { return text.ends_with(suffix); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string thousands(long long n) {
    // Negating in unsigned arithmetic keeps LLONG_MIN representable. Example: -1234567 gives the
    // digits "1234567", commas before indexes 1 and 4, and so "-1,234,567".
    unsigned long long m = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    std::string d = std::to_string(m);
    std::string out = n < 0 ? "-" : "";
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i && (d.size() - i) % 3 == 0) out += ',';
        out += d[i];
    }
    return out;
}

// Escapes C0 controls other than newline and tab, DEL, and the two-byte C1 controls as \xNN; all
// other bytes, invalid ones included, pass through. Example: byte 0x07 becomes the four characters
// \x07.
std::string visible_controls(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    std::size_t copied = 0;  // text before this byte is already in out
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned code = 0;
        std::size_t width = 0;
        if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
            code = c;
            width = 1;
        } else if (c == 0xC2 && i + 1 < text.size()) {
            // U+0080..U+009F are encoded as C2 80..C2 9F: the second byte is the code point.
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                code = next;
                width = 2;
            }
        }
        if (width == 0) {
            ++i;
            continue;
        }
        // out stays empty until the first escape, so text without controls costs a single copy at
        // the end.
        if (out.empty()) out.reserve(text.size() + 16);
        out.append(text.substr(copied, i - copied));
        out += "\\x";
        out += HEX[code >> 4];
        out += HEX[code & 0xF];
        i += width;
        copied = i;
    }
    // copied is still 0 only when nothing was escaped, because each escape moves it past at least
    // one byte.
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    // Texts of different lengths cannot be equal here, so the byte loop only runs on equal sizes.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

}  // namespace quarn
