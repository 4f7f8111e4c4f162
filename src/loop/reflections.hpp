#pragma once
// A reflection arriving at the store: parsed against the schema, then stored with its version
// stamps and logged as `elicited`; or refused, stored raw with the schema's complaint, and (except
// for an imported file) logged as a refused `elicited`. Whatever the road it came by (a file given
// to `dispose`, the host assistant run headless, the MCP submission tool, the page), this is the
// one place that stores it. Also the current reflection of a session as it is read back.
#include <optional>
#include <string>
#include <vector>

#include "dispose/paint.hpp"
#include "dispose/reflection.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn::loop {

// The road a reflection came by; it decides the keys its record and event carry.
enum class ReflectionRoad {
    imported,   // a file given by the person
    assistant,  // the host's assistant, run headless
    mcp,        // the agent in the editor, through the submission tool
};

struct ReflectionInput {
    std::string text;                // the raw text as it arrived
    std::optional<Json> structured;  // the assistant's structured answer, when it gave one
    std::string author;
    std::string authored_at;
    ReflectionRoad road = ReflectionRoad::imported;
    std::string assistant_host;      // with `assistant`: the host whose assistant wrote it
    std::vector<std::string> assistant_command;  // with `assistant`: the command line that ran it
    // The reflection is disposed as soon as it is stored: the catalogue must be usable first, so
    // that a disposal refused for it has written nothing (and a retry stores nothing twice).
    bool for_disposal = false;
};

struct Acceptance {
    std::optional<Reflection> reflection;  // the stored reflection, when it met the schema
    std::string problems;                  // the schema's complaint, when it did not
    bool accepted() const { return reflection.has_value(); }
};

// Parses and stores the reflection of `session_id` as described above. Never throws for a
// reflection that does not meet the schema: that is an Acceptance without a reflection. With
// `for_disposal`, a catalogue that cannot be used throws its error before anything is written.
Acceptance accept_reflection(const Store& store, const std::string& session_id, const ReflectionInput& input);

// The reflection's stored form: its own document with the version stamps added (the existing
// `schema_version` keeps its place; engine_version, predicate_set_version and
// catalog_schema_version follow at the end).
Json stamped_document(const Reflection& reflection);

// The document stored for a reflection that did not meet the schema: session_id, then
// authored_by and authored_at when given (not empty), then the four version stamps.
Json refused_document(const std::string& session_id, const std::string& authored_by = "",
                      const std::string& authored_at = "");

// The session's current reflection as read back from the store.
struct StoredReflection {
    std::optional<Reflection> reflection;  // only in state "ok"
    std::string state = STATE_NONE;        // "ok", "none" or "malformed"
    std::string detail;                    // the schema complaint when malformed
};
StoredReflection load_stored_reflection(const Store& store, const std::string& session_id);

}  // namespace quarn::loop
