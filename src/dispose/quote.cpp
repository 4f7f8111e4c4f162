#include "dispose/quote.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <functional>

#include "dispose/lowered.hpp"
#include "dispose/quote_matcher.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

char32_t map_typographic(char32_t c) {
    switch (c) {
        case U'\u2018':
        case U'\u2019': return U'\'';
        case U'\u201C':
        case U'\u201D': return U'"';
        case U'\u2013':
        case U'\u2014': return U'-';
        default: return c;
    }
}

}  // namespace

Json QuoteMatch::to_dict() const {
    Json d = Json::object();
    d["found"] = found;
    d["method"] = method;
    d["similarity"] = similarity;
    d["where"] = where;
    d["start"] = start;
    d["matched"] = matched;
    return d;
}

std::u32string normalize(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    bool pending = false;
    for (char32_t c : text) {
        if (is_space(c)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += U' ';
        pending = false;
        out += map_typographic(c);
    }
    return out;
}

std::string normalize(std::string_view text) {
    // Straight over the bytes: ASCII is copied or collapsed as it is; other characters are
    // decoded (invalid bytes become U+FFFD, as everywhere else), mapped or copied.
    std::string out;
    out.reserve(text.size());
    bool pending = false;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t size = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < size;) {
        const uint8_t b = bytes[i];
        if (b < 0x80) {
            if ((b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20)) {
                ++i;
                pending = !out.empty();
                continue;
            }
            // A run of visible ASCII is copied at once.
            int32_t j = i + 1;
            while (j < size && bytes[j] < 0x80 && bytes[j] > 0x20) ++j;
            if (pending) out += ' ';
            pending = false;
            out.append(text.data() + i, static_cast<std::size_t>(j - i));
            i = j;
            continue;
        }
        const int32_t from = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, size, c);
        const char32_t cp = static_cast<char32_t>(c);
        if (is_space(cp)) {
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        const char32_t mapped = map_typographic(cp);
        if (mapped != cp || c == 0xFFFD) append_utf8(out, mapped);
        else out.append(text.data() + from, static_cast<std::size_t>(i - from));
    }
    return out;
}

namespace {

bool is_ascii(std::string_view s) {
    for (char c : s) if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// First byte offset of a needle in a haystack (both valid UTF-8, so a byte match is a match of
// whole characters), or npos.
std::size_t find_bytes(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return std::string_view::npos;
    auto it = std::search(hay.begin(), hay.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return it == hay.end() ? std::string_view::npos : static_cast<std::size_t>(it - hay.begin());
}

// Code points in a valid UTF-8 prefix.
std::size_t chars_in(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

QuoteMatch find_quote(std::string_view quote, std::string_view text, std::string_view thinking) {
    QuoteMatch result;
    result.method = "none";
    const std::string q8 = normalize(quote);
    if (q8.empty()) return result;

    struct Body {
        const char* name;
        std::string utf8;      // normalised
        std::u32string text;   // the same, decoded, when a stage needs characters
    };
    std::vector<Body> bodies;
    for (auto [name, raw] : {std::pair<const char*, std::string_view>{"text", text}, {"thinking", thinking}}) {
        std::string norm = normalize(raw);
        if (!norm.empty()) bodies.push_back({name, std::move(norm), {}});
    }
    auto hit = [&](const Body& body, std::size_t start, std::string matched) {
        result.found = true;
        result.method = "exact";
        result.similarity = 1.0;
        result.where = body.name;
        result.start = static_cast<std::int64_t>(start);
        result.matched = std::move(matched);
        return result;
    };

    // Exact stage: verbatim, then case-insensitively, in the text before the thinking.
    const bool q_ascii = is_ascii(q8);
    std::u32string q, lq;
    for (Body& body : bodies) {
        std::size_t p = find_bytes(body.utf8, q8);
        if (p != std::string::npos) return hit(body, chars_in(std::string_view(body.utf8).substr(0, p)), q8);
        if (q_ascii && is_ascii(body.utf8)) {
            // Both ASCII: lower-casing keeps every length, so positions carry over as they are.
            p = find_bytes(ascii_lower(body.utf8), ascii_lower(q8));
            if (p != std::string::npos) return hit(body, p, body.utf8.substr(p, q8.size()));
            continue;
        }
        if (q.empty()) {
            q = to_u32(q8);
            lq = lowered(q);
        }
        body.text = to_u32(body.utf8);
        Lowered lb = lower_with_origin(body.text);
        p = lq.empty() ? std::u32string::npos : lb.text.find(lq);
        if (p != std::u32string::npos) {
            // Report the body as it is written: map the lowered span back to body positions.
            std::size_t bs = lb.source_of(p);
            std::size_t be = lb.source_of(p + lq.size() - 1) + 1;
            return hit(body, bs, to_utf8(std::u32string_view(body.text).substr(bs, be - bs)));
        }
    }
    if (q.empty()) q = to_u32(q8);
    for (Body& body : bodies) {
        if (body.text.empty()) body.text = to_u32(body.utf8);
    }

    // Fuzzy stage.
    for (const Body& body : bodies) {
        FuzzySpan b = fuzzy_best(q, body.text);
        if (b.similarity > result.similarity) {
            bool hit = b.similarity >= FUZZY_THRESHOLD;
            result.found = hit;
            result.method = hit ? "fuzzy" : "none";
            result.similarity = b.similarity;
            result.where = body.name;
            result.start = b.start;
            result.matched = to_utf8(std::u32string_view(body.text).substr(static_cast<std::size_t>(b.start), b.length));
        }
    }
    return result;
}

}  // namespace quarn
