// Fuzz target: the Cursor transcript reader (read_session under "cursor", no state store).
#include <cstddef>
#include <cstdint>

#include "read_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quarn::fuzz::read_transcript(data, size, "cursor");
}
