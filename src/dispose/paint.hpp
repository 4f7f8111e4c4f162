#pragma once
// Painting: what the user sees of a disposal. A turn shows only what bound; the rest appears only
// as counts and in the list of what did not bind. Every rendering ends with the honest line, which
// says how many claims were examined, how many bound and why the rest did not, or why nothing was
// checked. The payload is the one JSON shape for every client that renders a disposal itself.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dispose/disposal.hpp"
#include "model/session.hpp"
#include "util/json.hpp"

namespace quarn {

// Bound finding index -> id of the catalogue pattern its class maps to.
using PatternMap = std::map<std::int64_t, std::string>;

// Reflection states.
inline constexpr const char* STATE_OK = "ok";
inline constexpr const char* STATE_NONE = "none";
inline constexpr const char* STATE_MALFORMED = "malformed";
inline constexpr const char* STATE_NO_ASSISTANT = "no_assistant";

// White space collapsed and trimmed; past `limit` characters, the first limit - 1 and "…".
std::string one_line(std::string_view text, std::size_t limit = 110);

// One sentence summing up a disposal, or saying why nothing was checked. `report` may be null.
std::string honest_line(const DisposalReport* report, std::string_view reflection_state = STATE_OK,
                        std::string_view detail = "");
inline std::string honest_line(const DisposalReport& report, std::string_view reflection_state = STATE_OK,
                               std::string_view detail = "") {
    return honest_line(&report, reflection_state, detail);
}

// The painted transcript: lines joined by line feeds, no final line feed. `report` may be null.
// Control characters in the session's text are shown as escapes (visible_controls); the payload
// keeps the text exact.
std::string paint(const Session& session, const DisposalReport* report, const PatternMap& mapped = {},
                  std::string_view reflection_state = STATE_OK, std::string_view detail = "");

// The turn on which a contradicting act lives: the evidence's integer `turn`, else the act's.
std::optional<std::int64_t> act_turn_of(const Json& act, const Json& evidence);

// The payload object the page and the --json outputs read. An empty state becomes "ok" with a
// report and "none" without one.
Json payload(const Session& session, const DisposalReport* report, const PatternMap& mapped = {},
             std::string_view reflection_state = "", std::string_view detail = "",
             std::string_view authored_by = "", std::string_view authored_at = "",
             std::string_view elicit_error = "", std::string_view elicit_error_kind = "");

}  // namespace quarn
