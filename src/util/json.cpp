/*
 * Writes Json values as text, with string escaping (characters as themselves or ASCII escapes), a
 * fixed float layout, optional indentation and sorted keys, and parses text through simdjson's DOM
 * into Json. put_value recurses over a value and hands strings to put_string, which copies long
 * runs of plain bytes found by plain_run in one step. JsonStreamWriter produces the same layout
 * piece by piece, keeping a stack of open containers. Parsing goes through parse_padded with one
 * parser per thread, and from_element then copies the whole DOM into Json. The element helpers
 * near the end read simdjson elements directly.
 */
#include "util/json.hpp"

#include "util/simd.hpp"
#include "util/json_simd.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/error.hpp"
#include "util/files.hpp"

namespace quarn {
namespace {

const char HEX[] = "0123456789abcdef";

void put_u4(std::string& out, unsigned v) {
    out += "\\u";
    out += HEX[(v >> 12) & 0xF];
    out += HEX[(v >> 8) & 0xF];
    out += HEX[(v >> 4) & 0xF];
    out += HEX[v & 0xF];
}

// Decodes one UTF-8 sequence starting at s[i]; advances i. Invalid bytes give U+FFFD.
char32_t next_cp(std::string_view s, std::size_t& i) {
    // A lead byte gives the count of continuation bytes: 0xC2..0xDF one, 0xE0..0xEF two,
    // 0xF0..0xF7 three. 0x80..0xC1 and 0xF8 and up are rejected, and so is a sequence cut off by
    // the end of the text.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; return c; }
    int n = c >= 0xF8 ? -1 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    // 0x3F >> n keeps the lead byte's payload bits: five for n=1, four for n=2, three for n=3.
    char32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        // On a bad continuation byte only the lead byte is consumed, so the next byte is looked at
        // afresh.
        if ((cc & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        cp = (cp << 6) | (cc & 0x3F);
    }
    i += n + 1;
    return cp;
}

// Bytes copied as they are: printable ASCII other than the quote and the backslash; with
// characters as themselves, also every byte of a multi-byte sequence.
struct PlainTable {
    // Row 0 is for characters as themselves, row 1 for ASCII escapes. DEL and bytes 0x80 and up
    // are plain only in row 0.
    bool as_is[2][256];
    constexpr PlainTable() : as_is{} {
        for (int c = 0; c < 256; ++c) {
            bool printable = c >= 0x20 && c != '"' && c != '\\';
            as_is[0][c] = printable;                   // characters as themselves
            as_is[1][c] = printable && c < 0x7F;       // ASCII escapes
        }
    }
};
constexpr PlainTable PLAIN{};

// The length of the run of plain bytes at the start of the text, sixteen bytes at a time where
// the machine can: long texts (tool output, whole files) are mostly plain.
std::size_t plain_run(const char* data, std::size_t n, bool ascii) {
    std::size_t j = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // Signed compares: bytes 0x80..0xFF read as negative, so "below 0x20" also catches them;
    // they are plain when characters stand as themselves, and told apart below.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; j + 16 <= n; j += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j));
        __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        // Byte 0xC3 reads as -61 here, so it lands in low; the & ~high_bits below takes it out
        // again unless ascii puts the high bits back.
        const __m128i low = _mm_cmpgt_epi8(space, v);  // below 0x20, signed
        const int high_bits = _mm_movemask_epi8(v);  // bytes 0x80..0xFF
        int mask = _mm_movemask_epi8(special) | (_mm_movemask_epi8(low) & ~high_bits);
        if (ascii) mask |= high_bits | _mm_movemask_epi8(_mm_cmpeq_epi8(v, del));
        // The lowest set bit is the first byte that is not plain within these sixteen.
        if (mask != 0) return j + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    // The tail shorter than sixteen bytes, or the whole text without SSE2, goes byte by byte
    // through the same rules.
    const bool* plain = PLAIN.as_is[ascii ? 1 : 0];
    while (j < n && plain[static_cast<unsigned char>(data[j])]) ++j;
    return j;
}

void put_string(std::string& out, std::string_view s, bool ascii) {
    out += '"';
    const char* data = s.data();
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Each pass copies one plain run and then escapes exactly one character, so an unbroken
        // text of plain bytes is appended in a single call.
        const std::size_t j = i + plain_run(data + i, n - i, ascii);
        if (j > i) {
            out.append(data + i, j - i);
            i = j;
            if (i == n) break;
        }
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x80) {  // only reached with ASCII escapes
            char32_t cp = next_cp(s, i);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                put_u4(out, 0xD800 + (cp >> 10));
                put_u4(out, 0xDC00 + (cp & 0x3FF));
            } else {
                put_u4(out, cp);
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: put_u4(out, c);  // other control characters, and DEL with ASCII escapes
        }
        ++i;
    }
    out += '"';
}

// indent times level spaces: indent 1 at level 3 gives a newline and three spaces.
void newline(std::string& out, int indent, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

// A negative indent writes everything on one line with ", " between items; otherwise each item
// starts a new line at its depth, and "," ends the line. Key and value are always split by ": ".
// Empty containers stay as [] or {} in both forms.
void put_value(std::string& out, const Json& v, const JsonWriteOptions& o, int level) {
    switch (v.type()) {
        case Json::value_t::null: out += "null"; return;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += format_double(v.get<double>()); return;
        case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), o.ascii); return;
        case Json::value_t::array: {
            if (v.empty()) { out += "[]"; return; }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += o.indent >= 0 ? "," : ", ";
                first = false;
                if (o.indent >= 0) newline(out, o.indent, level + 1);
                put_value(out, e, o, level + 1);
            }
            if (o.indent >= 0) newline(out, o.indent, level);
            out += ']';
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) { out += "{}"; return; }
            out += '{';
            auto put_member = [&](const std::string& key, const Json& val, bool first) {
                if (!first) out += o.indent >= 0 ? "," : ", ";
                if (o.indent >= 0) newline(out, o.indent, level + 1);
                put_string(out, key, o.ascii);
                out += ": ";
                put_value(out, val, o, level + 1);
            };
            if (o.sort_keys) {
                std::vector<const std::pair<const std::string, Json>*> items;
                items.reserve(v.size());
                for (const auto& kv : v.get_ref<const Json::object_t&>()) items.push_back(&kv);
                // UTF-8 byte order is code point order.
                std::stable_sort(items.begin(), items.end(),
                                 [](auto* x, auto* y) { return x->first < y->first; });
                bool first = true;
                for (auto* kv : items) { put_member(kv->first, kv->second, first); first = false; }
            } else {
                bool first = true;
                for (const auto& kv : v.get_ref<const Json::object_t&>()) {
                    put_member(kv.first, kv.second, first);
                    first = false;
                }
            }
            if (o.indent >= 0) newline(out, o.indent, level);
            out += '}';
            return;
        }
        default: out += "null"; return;  // binary and discarded values never occur in our documents
    }
}

Json from_element(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::OBJECT: {
            Json obj = Json::object();
            simdjson::dom::object o = e.get_object().value_unsafe();
            auto& members = obj.get_ref<Json::object_t&>();
            // The order-keeping object looks keys up linearly; large objects (key caches, alias
            // maps) are built by appending, with duplicates found through a hash index.
            std::unordered_map<std::string_view, std::size_t> index;
            const bool large = o.size() > 16;
            for (auto field : o) {
                if (large) {
                    // A repeated key keeps its first position and takes the later value:
                    // {"a":1,"b":2,"a":3} becomes a:3, b:2. The small-object branch below gives
                    // the same result through operator[].
                    auto [it, fresh] = index.try_emplace(field.key, members.size());
                    if (fresh) members.emplace_back(std::string(field.key), from_element(field.value));
                    else (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = from_element(field.value);
                } else {
                    obj[std::string(field.key)] = from_element(field.value);
                }
            }
            return obj;
        }
        case element_type::ARRAY: {
            Json arr = Json::array();
            simdjson::dom::array a = e.get_array().value_unsafe();
            for (auto item : a) arr.push_back(from_element(item));
            return arr;
        }
        case element_type::STRING: return Json(std::string(e.get_string().value_unsafe()));
        case element_type::INT64: return Json(e.get_int64().value_unsafe());
        case element_type::UINT64: return Json(e.get_uint64().value_unsafe());
        case element_type::DOUBLE: return Json(e.get_double().value_unsafe());
        case element_type::BOOL: return Json(e.get_bool().value_unsafe());
        case element_type::NULL_VALUE: return Json(nullptr);
    }
    return Json(nullptr);
}

// Parses bytes followed by at least SIMDJSON_PADDING readable bytes.
bool parse_padded(const char* data, std::size_t size, Json& out, std::string& error) {
    // One parser per thread, reused across calls. The element refers to its buffers, so
    // from_element copies everything out before this function returns.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    // false tells simdjson not to copy the input: the caller guarantees the padding after it.
    auto err = parser.parse(data, size, false).get(root);
    if (err) {
        error = simdjson::error_message(err);
        return false;
    }
    out = from_element(root);
    return true;
}

bool parse_into(std::string_view text, Json& out, std::string& error) {
    // padded_string copies the text and adds the padding the parser needs.
    simdjson::padded_string padded(text.data(), text.size());
    return parse_padded(padded.data(), padded.size(), out, error);
}

}  // namespace

std::string format_double(double value) {
    // NaN and the infinities are written as these bare words; a zero keeps its sign.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits and exponent, then laid out as a float repr would be:
    // positional for exponents -4..15, otherwise d.ddde+XX.
    char buf[64];
    // Scientific form gives the shortest digits that read back as the same double. Example: 123.5
    // becomes "1.235e+02", so digits "1235" and exp 2.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant) if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        int point = exp + 1;  // digits before the decimal point
        // Example: 0.0001 has exp -4, so point -3 and "0.0001"; 1e15 has point 16, so "1" with
        // fifteen zeros and ".0"; 123.5 has point 3, so "123.5".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, point);
            out += '.';
            out += digits.substr(point);
        }
    } else {
        // Example: 1.5e-05 has exp -5 and stays as "1.5e-05"; 1e16 becomes "1e+16". The exponent
        // has at least two digits.
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

// Appends to whatever out already holds.
void write_json_to(std::string& out, const Json& value, const JsonWriteOptions& options) {
    put_value(out, value, options, 0);
}

std::string write_json(const Json& value, const JsonWriteOptions& options) {
    std::string out;
    put_value(out, value, options, 0);
    return out;
}

std::string json_indented(const Json& value) { return write_json(value, {1, false, false}); }
std::string json_line(const Json& value) {
    // The same one-line text as json_compact_line, with a trailing newline.
    std::string out = write_json(value, {-1, false, false});
    out += '\n';
    return out;
}
std::string json_compact_line(const Json& value) { return write_json(value, {-1, false, false}); }
std::string json_sorted_ascii(const Json& value) { return write_json(value, {1, true, true}); }
std::string json_ascii_indented(const Json& value) { return write_json(value, {1, true, false}); }

std::string json_quote(std::string_view text, bool ascii) {
    std::string out;
    put_string(out, text, ascii);
    return out;
}

JsonStreamWriter::JsonStreamWriter(std::string& out, int indent, bool ascii)
    : out_(out), indent_(indent), ascii_(ascii) {}

// A value right after key() follows the ": " directly. At top level (no open container) nothing is
// put before it. Inside a container every value after the first gets a separator, then with
// indentation a newline at the container's depth.
void JsonStreamWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++ > 0) out_ += indent_ >= 0 ? "," : ", ";
    if (indent_ >= 0) newline(out_, indent_, static_cast<int>(counts_.size()));
}

void JsonStreamWriter::key(std::string_view name) {
    before_value();
    put_string(out_, name, ascii_);
    out_ += ": ";
    after_key_ = true;
}

void JsonStreamWriter::begin_object() {
    before_value();
    out_ += '{';
    counts_.push_back(0);
}

void JsonStreamWriter::begin_array() {
    before_value();
    out_ += '[';
    counts_.push_back(0);
}

// Must match an open begin_object or begin_array. The closing bracket goes on its own line only
// when something was written, so an empty container stays "{}" or "[]".
void JsonStreamWriter::close(char bracket) {
    const std::size_t written = counts_.back();
    counts_.pop_back();
    if (written > 0 && indent_ >= 0) newline(out_, indent_, static_cast<int>(counts_.size()));
    out_ += bracket;
}

// text must hold count elements already separated and laid out as this writer would. One separator
// is put before it, and the count grows by count in all, so the next value gets its comma.
void JsonStreamWriter::elements_as_written(std::string_view text, std::size_t count) {
    if (count == 0) return;
    before_value();
    out_.append(text);
    counts_.back() += count - 1;
}

// Writes nothing: it remembers the offset (hole_) and length of text that is placed there
// separately, and counts its elements as elements_as_written does.
void JsonStreamWriter::elements_elsewhere(std::size_t length, std::size_t count) {
    if (count == 0) return;
    before_value();
    hole_ = out_.size();
    hole_length_ = length;
    counts_.back() += count - 1;
}

void JsonStreamWriter::end_object() { close('}'); }
void JsonStreamWriter::end_array() { close(']'); }

void JsonStreamWriter::value(std::string_view text) {
    before_value();
    put_string(out_, text, ascii_);
}

void JsonStreamWriter::value(std::int64_t number) {
    before_value();
    // Twenty-four bytes hold any 64-bit value with its sign.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, number);
    out_.append(buf, r.ptr);
}

void JsonStreamWriter::value(bool flag) {
    before_value();
    out_ += flag ? "true" : "false";
}

void JsonStreamWriter::null() {
    before_value();
    out_ += "null";
}

Json json_of_element(simdjson::dom::element e) { return from_element(e); }

// Strings come out unquoted, null as empty text, and anything else as its JSON text through
// json_as_text.
std::string text_of_element(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    if (e.type() == element_type::STRING) return std::string(e.get_string().value_unsafe());
    if (e.type() == element_type::NULL_VALUE) return "";
    return json_as_text(from_element(e));
}

// Scans every field so that the last one with the key wins, as in from_element. A non-object gives
// nothing.
std::optional<simdjson::dom::element> last_member(simdjson::dom::element object, std::string_view key) {
    std::optional<simdjson::dom::element> found;
    if (object.type() != simdjson::dom::element_type::OBJECT) return found;
    const simdjson::dom::object fields = object.get_object().value_unsafe();
    for (auto field : fields) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// The view points into the parser's buffers and lives only as long as they do.
std::optional<std::string_view> string_member(simdjson::dom::element object, std::string_view key) {
    std::optional<simdjson::dom::element> v = last_member(object, key);
    if (!v || v->type() != simdjson::dom::element_type::STRING) return std::nullopt;
    return v->get_string().value_unsafe();
}

simdjson::dom::element parse_in_place(simdjson::dom::parser& parser, std::string& text, std::string_view what) {
    // The parser reads past the end of the text, so the string's own capacity must cover the
    // padding; reserve may move the text, which is why it comes before the parse.
    if (text.capacity() - text.size() < simdjson::SIMDJSON_PADDING) text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    auto err = parser.parse(text.data(), text.size(), false).get(root);
    if (err) throw JsonError(std::string(what) + " is not valid JSON (" + simdjson::error_message(err) + ").");
    return root;
}

Json parse_json(std::string_view text, std::string_view what) {
    Json out;
    std::string error;
    if (!parse_into(text, out, error)) {
        throw JsonError(std::string(what) + " is not valid JSON (" + error + ").");
    }
    return out;
}

std::optional<Json> try_parse_json(std::string_view text) {
    Json out;
    std::string error;
    if (!parse_into(text, out, error)) return std::nullopt;
    return out;
}

std::optional<Json> read_json_file(const std::string& path) {
    std::optional<std::string> text = read_file(path);
    if (!text) return std::nullopt;
    // The file's text is parsed where it stands (read_file leaves room after it).
    if (text->capacity() - text->size() < simdjson::SIMDJSON_PADDING) text->reserve(text->size() + simdjson::SIMDJSON_PADDING);
    Json out;
    std::string error;
    if (!parse_padded(text->data(), text->size(), out, error)) {
        throw JsonError(path + " is not valid JSON (" + error + ").");
    }
    return out;
}

// Appends without looking for an existing member, so a key can end up twice; value must already be
// an object.
void json_append_member(Json& object, std::string key, Json value) {
    object.get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
}

// Like text_of_element for a Json value: null is empty text, a string is its own text, anything
// else is written with write_json's default options.
std::string json_as_text(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return write_json(value);
}

}  // namespace quarn
