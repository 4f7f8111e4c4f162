#pragma once
// The loop after elicitation, shared by every front end (command line, MCP tools, web API): a
// reflection is disposed against its session, the rows are recorded, the conversation's window
// progress moves on, the bound findings are realized into the catalogue and the rules files are
// rewritten. Also the stored reflection as the front ends read it back, and the choice of the
// window to elicit next.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "dispose/paint.hpp"
#include "dispose/reflection.hpp"
#include "elicit/windows.hpp"
#include "model/session.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "realize/realize.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn::loop {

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

// Bound finding index -> pattern id, each bound finding's class (with its axiom) mapped onto the
// catalogue as it stands. Writes nothing but the seeding of a missing catalogue.
PatternMap mapped_patterns(const DisposalReport& report, const Catalog& catalog);
PatternMap mapped_patterns(const DisposalReport& report, const Store& store);

// Which window a disposal covers.
struct Covered {
    // The window the reflection was elicited for, when the caller knows it. Without it, the next
    // window after the stored progress is taken, the remainder included.
    std::optional<windows::Window> answered;
};

// What one pass of the loop did.
struct LoopOutcome {
    DisposalReport report;
    std::optional<windows::Window> window;  // the window the rows were stamped with
    std::size_t claims_carried = 0;         // claims put on the ledger (before its own de-duplication)
    std::size_t lessons_carried = 0;        // bound lessons put on the ledger
    RealizeResult realized;
    std::string catalog_version;
    CompileReport compiled;
    PatternMap mapped;  // bound finding index -> pattern id from this realization
};

// Dispose, stamp the window, append the rows, advance and save the progress, log `disposed`,
// realize into the catalogue (saved when changed), log `realized`, compile the rules files, map
// bound findings to patterns; in that order. A failure after a step leaves that step's writes in
// place (the rows and the progress are kept even when the catalogue cannot be loaded).
LoopOutcome dispose_and_record(const Store& store, const Session& session, const Reflection& reflection,
                               const Covered& covered = {});

// The person's text of an outcome: the painted session with the pattern map, then one line each
// for queued classes, promotable candidates, lessons, broken lessons and the compile, as applies.
// No final line feed.
std::string report_text(const Session& session, const LoopOutcome& outcome);

// The payload of the session, the report and the pattern map.
Json report_payload(const Session& session, const LoopOutcome& outcome);

// The next thing to reflect on.
struct WindowChoice {
    std::optional<std::int64_t> size;  // exchanges per window; nothing: the size in effect
    bool whole = false;                // the entire session at once, no window
    bool flush = false;                // release a shorter final window
};
struct WindowPrompt {
    std::optional<windows::Window> window;  // nothing with `whole` or when nothing is due
    std::string prompt;                     // empty when nothing is due
};
// Throws SessionTooLarge when the session (or the window) cannot be shown in one pass.
WindowPrompt window_for(const Store& store, const Session& session, const WindowChoice& choice);

}  // namespace quarn::loop
