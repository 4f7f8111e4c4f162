// Fuzz target: the applied-trait marker parser (has_marker, parse_marker) over a reply's text.
// A reply without the marker line names no trait; every trait read is non-empty, trimmed, and
// named once (by its key); the key of a key is the key itself.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "store/markers.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply = quarn::fuzz::as_text(data, size);
    bool marked = false;
    std::vector<quarn::AppliedTrait> traits;
    try {
        marked = quarn::has_marker(reply);
        traits = quarn::parse_marker(reply);
    } catch (const std::exception& e) {
        quarn::fuzz::broken("the marker parser reads any text", e.what());
    }
    FUZZ_CHECK(marked || traits.empty(), "a reply without the marker line names no trait");

    std::set<std::string> keys;
    for (const quarn::AppliedTrait& t : traits) {
        FUZZ_CHECK(!t.trait.empty(), "every trait read is named");
        FUZZ_CHECK(quarn::trim(t.trait) == t.trait, "a trait is read without white space around it");
        FUZZ_CHECK(quarn::trim(t.changed) == t.changed, "what a trait changed is read without white space around it");
        const std::string key = quarn::trait_key(t.trait);
        FUZZ_CHECK(quarn::trait_key(key) == key, "the key of a trait key is the key itself");
        FUZZ_CHECK(keys.insert(key).second, "each trait of a reply is read once");
    }
    return 0;
}
