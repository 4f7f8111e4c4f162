#pragma once
// Applied-trait markers: the store records, on every save of a session, the markers its
// assistant turns carry, as `applied` events. A marker is the status line the rules block asks
// the agent to open each reply with, followed by the traits that bore on the turn, each written
// as "trait → what it changed". What is recorded is the agent's own statement, unverified.
// The rules compiler (realize/compile.hpp) writes the status line defined here into the block.
#include <string>
#include <string_view>
#include <vector>

#include "model/session.hpp"
#include "util/json.hpp"

namespace quarn {

class Store;

// The status line of the marker (the rules compiler writes it; replies are searched for it).
inline constexpr const char* MARKER = "Thinking with QUARN Optimized Behavioral Traits";

// One trait as the agent named it: an id, a name or its own wording, and what it says it changed.
struct AppliedTrait {
    std::string trait;
    std::string changed;

    bool operator==(const AppliedTrait&) const = default;
};

// True when the text contains MARKER, compared without regard to (ASCII) case.
bool has_marker(std::string_view text);

// The traits a reply names in its markers, each once (by lower-cased, collapsed text), in reading
// order; empty when the reply carries no marker. Two shapes are read: the plain one, traits on
// the marker line itself separated by "·"; and the collapsed one (or a marker standing alone on
// its line), where each following line holds one trait with its arrow. Following lines are read
// only when the marker line carries no trait of its own, so the answer that follows a plain
// marker line is never taken for traits.
std::vector<AppliedTrait> parse_marker(std::string_view reply);

// The key two trait texts are compared by: lower-cased, white space runs made one blank, trimmed.
std::string trait_key(std::string_view trait);

// Appends one `applied` event per assistant turn carrying at least one trait that the log does
// not hold yet for this session; returns how many were appended. May throw; save_session
// ignores its failures.
int record_from_session(const Store& store, const Session& session);
// The same over a stored session document (turn objects with role, index and text; a missing
// index counts as -1, a missing text as empty).
int record_from_session(const Store& store, const Json& session_document);

}  // namespace quarn
