#pragma once
// The shared block readers over simdjson's parsed elements, for readers that parse large files
// with simdjson and never build an editable tree. Same results as the Json overloads.
#include "capture/blocks.hpp"
#include "util/simd.hpp"

namespace quarn {

std::optional<BlockCall> tool_call_of(simdjson::dom::element block);
std::optional<ToolResult> tool_result_of(simdjson::dom::element block);
std::string excerpt_of(simdjson::dom::element content);

}  // namespace quarn
