// Fuzz target: the reflection parser, as model output reaches it (any bytes).
// extract_json answers a value or MalformedReflection; parse_reflection answers a Reflection or
// MalformedReflection, nothing else. A refusal names at least one problem and keeps the raw text
// as valid UTF-8 (it is stored). An accepted reflection carries the caller's session id, author and
// time, and its stored form, written and read back as the store reads it, is the same reflection.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dispose/extract.hpp"
#include "dispose/reflection.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

namespace {

using quarn::Json;
using quarn::MalformedReflection;
using quarn::fuzz::broken;

constexpr const char* SESSION = "6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84";
constexpr const char* AUTHOR = "fuzz";
constexpr const char* AT = "2025-10-14T09:30:00+00:00";

void check_refusal(const MalformedReflection& e) {
    FUZZ_CHECK(!e.problems().empty(), "a refused reflection names at least one problem");
    FUZZ_CHECK(!e.message().empty(), "a refused reflection carries a message");
    FUZZ_CHECK(quarn::is_valid_utf8(e.raw()), "the raw text kept with a refusal is valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quarn::fuzz::as_text(data, size);

    try {
        const Json value = quarn::extract_json(text);
        const Json again = quarn::fuzz::parsed_or_broken(quarn::json_compact_line(value),
                                                         "the value found in model output can be written as JSON");
        FUZZ_CHECK(again == value, "the value found in model output reads back as itself");
    } catch (const MalformedReflection& e) {
        check_refusal(e);
    } catch (const std::exception& e) {
        broken("extract_json answers a value or MalformedReflection, nothing else", e.what());
    }

    quarn::Reflection reflection;
    try {
        reflection = quarn::parse_reflection(text, SESSION, AUTHOR, AT);
    } catch (const MalformedReflection& e) {
        check_refusal(e);
        return 0;
    } catch (const std::exception& e) {
        broken("parse_reflection answers a Reflection or MalformedReflection, nothing else", e.what());
    }

    FUZZ_CHECK(reflection.session_id == SESSION, "an accepted reflection carries the caller's session id");
    FUZZ_CHECK(reflection.authored_by == AUTHOR && reflection.authored_at == AT,
               "an accepted reflection carries the caller's author and time");
    FUZZ_CHECK(quarn::is_valid_utf8(reflection.raw), "the raw text of an accepted reflection is valid UTF-8");

    try {
        const Json stored = reflection.to_dict();
        const std::string written = quarn::json_indented(stored);
        const Json reread = quarn::fuzz::parsed_or_broken(written, "a stored reflection is valid JSON");
        FUZZ_CHECK(reread == stored, "a stored reflection reads back as the same document");
        quarn::Reflection back;
        try {
            back = quarn::reflection_from_dict(reread);
        } catch (const MalformedReflection& e) {
            broken("a stored reflection meets the schema it was accepted under", e.message());
        }
        FUZZ_CHECK(back.to_dict() == stored, "a stored reflection reads back as the same reflection");
    } catch (const std::exception& e) {
        broken("an accepted reflection can be stored and read back", e.what());
    }
    return 0;
}
