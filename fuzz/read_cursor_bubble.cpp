// Fuzz target: one message ("bubble") of Cursor's state store, as the store holds it. The reader
// never fails on it: a value that is no JSON object is nothing, anything else gives facts in valid
// UTF-8, and the text is read only for the person's messages.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/cursor_state.hpp"
#include "fuzz_support.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    for (bool person : {false, true}) {
        std::optional<quarn::BubbleFacts> facts;
        try {
            facts = quarn::read_bubble(value, person);
        } catch (...) {
            quarn::fuzz::broken("a stored message is read without an exception");
        }
        if (!facts) continue;
        FUZZ_CHECK(quarn::is_valid_utf8(facts->text), "a message's text is valid UTF-8");
        FUZZ_CHECK(quarn::is_valid_utf8(facts->thinking), "a message's thinking is valid UTF-8");
        FUZZ_CHECK(person || facts->type_one || facts->text.empty(), "only the person's messages give their text");
        if (facts->outcome) {
            FUZZ_CHECK(quarn::is_valid_utf8(facts->outcome->excerpt), "an outcome's excerpt is valid UTF-8");
        }
    }
    return 0;
}
