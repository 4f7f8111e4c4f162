// Fuzz target: the Claude Code transcript reader (read_session under "claude_code").
#include <cstddef>
#include <cstdint>

#include "read_transcript.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return quarn::fuzz::read_transcript(data, size, "claude_code");
}
