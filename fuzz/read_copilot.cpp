// Fuzz target: the Copilot event-log reader (read_session under "copilot").
#include <cstddef>
#include <cstdint>

#include "read_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quarn::fuzz::read_transcript(data, size, "copilot");
}
