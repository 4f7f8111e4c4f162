#pragma once
// The loop after elicitation, shared by every front end (command line, MCP tools, web API): a
// reflection is disposed against its session, the rows are recorded, the conversation's window
// progress moves on, the bound findings are realized into the catalogue and the rules files are
// rewritten; and the person's text and the page's payload of what that did.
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

// Bound finding index -> pattern id, each bound finding's class (with its axiom) mapped onto the
// catalogue as it stands. Writes nothing but the seeding of a missing catalogue.
PatternMap mapped_patterns(const DisposalReport& report, const Catalog& catalog);
PatternMap mapped_patterns(const DisposalReport& report, const Store& store);

// Which window a disposal covers.
struct Covered {
    // The window the reflection was elicited for, when the caller knows it. Without it, the next
    // window after the stored progress is taken, the remainder included.
    std::optional<Window> answered;
    // Without `answered`: the window size in force for the front end (its settings, or the
    // person's choice), so that the window taken is the one a prompt of that front end offered.
    std::optional<std::int64_t> window_size;
    // The reflection may have been written on more than the next window (a whole-session prompt):
    // when it cites any turn after the last turn of the window that would be taken, it covers no
    // window, its rows carry none and the progress stays where it is. Without this, first
    // occurrences beyond the window would later read as recurrences, and exchanges nobody
    // reflected on would be marked reflected.
    bool citations_decide = false;
};

// What one pass of the loop did.
struct LoopOutcome {
    DisposalReport report;
    std::optional<Window> window;  // the window the rows were stamped with
    std::size_t claims_carried = 0;         // claims put on the ledger (before its own de-duplication)
    std::size_t lessons_carried = 0;        // bound lessons put on the ledger
    RealizeResult realized;
    Catalog catalog;  // as it stands after this realization
    std::string catalog_version;
    CompileReport compiled;
    PatternMap mapped;  // bound finding index -> pattern id from this realization
};

// Dispose, then under the store's lock: load the catalogue (a catalogue that cannot be used, being
// unreadable or written by a newer engine, fails here and nothing is written), stamp the window,
// append the rows, advance and save the progress, log `disposed`, realize into the catalogue
// (saved when changed), log `realized`, compile the rules files, map bound findings to patterns;
// in that order.
LoopOutcome dispose_and_record(const Store& store, const Session& session, const Reflection& reflection,
                               const Covered& covered = {});

// The person's text of an outcome: the painted session with the pattern map, then one line each
// for queued classes, promotable candidates, lessons, broken lessons and the compile, as applies.
// No final line feed.
std::string report_text(const Session& session, const LoopOutcome& outcome);

// The payload of the session, the report and the pattern map.
Json report_payload(const Session& session, const LoopOutcome& outcome);

// The session's stored findings rows, read under the store's lock.
std::vector<Json> findings_as_they_stand(const Store& store, const std::string& session_id);

// After a whole-session run the session's findings are this run's rows and whatever another
// process appended while it ran; the rows stored before it began (`before`) are replaced. A file
// that no longer starts with those rows was rewritten meanwhile and is left as it is.
void replace_earlier_rows(const Store& store, const std::string& session_id, const std::vector<Json>& before);

}  // namespace quarn::loop
