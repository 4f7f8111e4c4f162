// Fuzz target: host sniffing and the reader it picks (read_session under "auto").
#include <cstddef>
#include <cstdint>

#include "read_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quarn::fuzz::read_transcript(data, size, "auto");
}
