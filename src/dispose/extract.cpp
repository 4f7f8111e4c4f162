#include "dispose/extract.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "dispose/reflection.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

// ---------------------------------------------------------------------------------------------
// Lenient JSON reading.
//
// The fast reader refuses integers beyond 64 bits; a second reader takes such an integer as the
// nearest 64-bit integer (a turn index that large is beyond any session either way), so that a
// reflection is never refused as "not JSON" for an absurd number. Nesting is bounded as in the
// fast reader, so nothing deeper than it reaches the records.

constexpr int MAX_DEPTH = 1024;

class LenientSax {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit LenientSax(Json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) {
        bool integral = s.find_first_of(".eE") == string_t::npos;
        if (integral) {
            if (!s.empty() && s[0] == '-') return dom_.number_integer(std::numeric_limits<std::int64_t>::min());
            return dom_.number_unsigned(std::numeric_limits<std::uint64_t>::max());
        }
        return dom_.number_float(v, s);
    }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return ++depth_ <= MAX_DEPTH && dom_.start_object(n); }
    bool key(string_t& k) { return dom_.key(k); }
    bool end_object() { --depth_; return dom_.end_object(); }
    bool start_array(std::size_t n) { return ++depth_ <= MAX_DEPTH && dom_.start_array(n); }
    bool end_array() { --depth_; return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t pos, const std::string& tok, const Exception& ex) {
        return dom_.parse_error(pos, tok, ex);
    }

private:
    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    int depth_ = 0;
};

std::optional<Json> parse_lenient(std::string_view text) {
    if (std::optional<Json> v = try_parse_json(text)) return v;
    Json out;
    LenientSax sax(out);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    } catch (const Json::exception&) {
        // The reader's own failure means only that the text is not JSON.
        ok = false;
    }
    if (!ok || out.is_discarded()) return std::nullopt;
    return out;
}

// Trims white space at both ends of valid UTF-8, decoding only the ends (model output can be
// megabytes long; the inside is never touched).
std::string trim_ends(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e) {
        const unsigned char c0 = static_cast<unsigned char>(s[b]);
        std::size_t len = c0 < 0x80 ? 1 : c0 < 0xE0 ? 2 : c0 < 0xF0 ? 3 : 4;
        if (b + len > e) break;
        char32_t cp = to_u32(s.substr(b, len))[0];
        if (!is_space(cp)) break;
        b += len;
    }
    while (e > b) {
        std::size_t i = e - 1;
        while (i > b && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        char32_t cp = to_u32(s.substr(i, e - i))[0];
        if (!is_space(cp)) break;
        e = i;
    }
    return std::string(s.substr(b, e - b));
}

}  // namespace

Json extract_json_valid_utf8(std::string_view clean) {
    const std::string text = trim_ends(clean);
    if (text.empty()) throw MalformedReflection("empty reflection text", text, {"empty reflection text"});
    if (std::optional<Json> v = parse_lenient(text)) return *v;

    // A fenced block: "```", optionally "json", optional white space, then an object that runs
    // from its brace to the last "}" in the text followed by optional white space and "```".
    std::u32string u = to_u32(text);
    const std::size_t n = u.size();
    auto fence_at = [&](std::size_t p) { return p + 3 <= n && u[p] == U'`' && u[p + 1] == U'`' && u[p + 2] == U'`'; };
    // The last closing brace that a fence follows (greedy: the same for every opening).
    std::optional<std::size_t> close;
    for (std::size_t t = n >= 3 ? n - 3 + 1 : 0; t-- > 0;) {
        if (!fence_at(t)) continue;
        std::size_t e = t;
        while (e > 0 && is_space(u[e - 1])) --e;
        if (e > 0 && u[e - 1] == U'}') {
            close = e - 1;
            break;
        }
    }
    if (close) {
        for (std::size_t p = 0; p + 3 <= n; ++p) {
            if (!fence_at(p)) continue;
            std::size_t q = p + 3;
            if (q + 4 <= n && u.compare(q, 4, U"json") == 0) q += 4;
            while (q < n && is_space(u[q])) ++q;
            if (q >= n || u[q] != U'{') continue;
            if (*close <= q) break;  // later openings lie further right still
            std::string inner = to_utf8(std::u32string_view(u).substr(q, *close - q + 1));
            if (std::optional<Json> v = parse_lenient(inner)) return *v;
            break;  // only the leftmost match is tried
        }
    }

    // From the first "{" to the last "}".
    std::size_t first = text.find('{'), last = text.rfind('}');
    if (first != std::string::npos && last != std::string::npos && last > first) {
        if (std::optional<Json> v = parse_lenient(std::string_view(text).substr(first, last - first + 1))) return *v;
    }
    throw MalformedReflection("reflection is not a JSON object", text, {"reflection is not a JSON object"});
}

Json extract_json(std::string_view text) { return extract_json_valid_utf8(sanitize_utf8(text)); }

}  // namespace quarn
