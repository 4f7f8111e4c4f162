// Fuzz target: the JSON reader (parse_json, try_parse_json) and the store's written forms.
// Both readers take and refuse the same texts, parse_json refusing with JsonError and a sentence;
// a value they take, written in any of the store's forms, reads back as an equal value (keys in
// the same order); the one-line forms are one line, the ASCII forms hold no other byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"

namespace {

using quarn::Json;
using quarn::fuzz::broken;

bool ascii_only(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Written in a form, the value reads back as itself.
void reads_back(const Json& value, const std::string& written, const char* property) {
    const Json again = quarn::fuzz::parsed_or_broken(written, property);
    if (again != value) broken(property, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);

    std::optional<Json> tried;
    try {
        tried = quarn::try_parse_json(text);
    } catch (const std::exception& e) {
        broken("try_parse_json never throws", e.what());
    }
    std::optional<Json> strict;
    try {
        strict = quarn::parse_json(text, "the fuzz input");
    } catch (const quarn::JsonError& e) {
        FUZZ_CHECK(*e.sentence() != '\0', "a refused text is refused with a sentence");
    } catch (const std::exception& e) {
        broken("parse_json throws nothing but JsonError", e.what());
    }
    FUZZ_CHECK(tried.has_value() == strict.has_value(), "parse_json and try_parse_json take the same texts");
    if (!tried) return 0;
    FUZZ_CHECK(*tried == *strict, "parse_json and try_parse_json read the same value");
    const Json& value = *tried;

    try {
        const std::string compact = quarn::json_compact_line(value);
        FUZZ_CHECK(compact.find('\n') == std::string::npos, "json_compact_line writes one line");
        reads_back(value, compact, "a value written by json_compact_line reads back as itself");

        const std::string line = quarn::json_line(value);
        FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
                   "json_line writes one line and its line feed");
        reads_back(value, line, "a value written by json_line reads back as itself");

        reads_back(value, quarn::json_indented(value), "a value written by json_indented reads back as itself");

        const std::string ascii = quarn::json_ascii_indented(value);
        FUZZ_CHECK(ascii_only(ascii), "json_ascii_indented writes ASCII only");
        reads_back(value, ascii, "a value written by json_ascii_indented reads back as itself");

        // Sorted keys change the order, so only the text itself is checked here.
        const std::string sorted = quarn::json_sorted_ascii(value);
        FUZZ_CHECK(ascii_only(sorted), "json_sorted_ascii writes ASCII only");
        const Json resorted = quarn::fuzz::parsed_or_broken(sorted, "a value written by json_sorted_ascii is JSON");
        FUZZ_CHECK(quarn::json_sorted_ascii(resorted) == sorted, "json_sorted_ascii is the same for a value read back");
    } catch (const std::exception& e) {
        broken("a value the reader took can be written in every form", e.what());
    }
    return 0;
}
