/*
 * Runs the steps that follow elicitation: reading back a stored reflection, mapping bound findings
 * to catalogue patterns, and carrying one reflection through disposal, recording, window progress,
 * realization and compilation. dispose_and_record is the pipeline, and each of its steps writes to
 * the store before the next begins. window_for picks the next window and its prompt from the same
 * saved progress that dispose_and_record advances. report_text and report_payload only present a
 * finished LoopOutcome.
 */
#include "hosts/loop.hpp"

#include "elicit/prompt.hpp"
#include "model/versions.hpp"
#include "util/text.hpp"

namespace quarn::loop {

namespace {

// Converts a size to the signed 64-bit count used in event fields.
std::int64_t count_of(std::size_t n) { return static_cast<std::int64_t>(n); }

}  // namespace

Json stamped_document(const Reflection& reflection) {
    Json doc = reflection.to_dict();
    const Json stamps = versions();
    for (auto it = stamps.begin(); it != stamps.end(); ++it) {
        // schema_version is already in the document and keeps its place.
        if (!doc.contains(it.key())) doc[it.key()] = it.value();
    }
    return doc;
}

Json refused_document(const std::string& session_id, const std::string& authored_by,
                      const std::string& authored_at) {
    Json doc = Json::object();
    doc["session_id"] = session_id;
    if (!authored_by.empty()) doc["authored_by"] = authored_by;
    if (!authored_at.empty()) doc["authored_at"] = authored_at;
    const Json stamps = versions();
    // Here the stamps overwrite any member of the same name, unlike in stamped_document.
    for (auto it = stamps.begin(); it != stamps.end(); ++it) doc[it.key()] = it.value();
    return doc;
}

StoredReflection load_stored_reflection(const Store& store, const std::string& session_id) {
    StoredReflection out;
    std::optional<Json> doc = store.load_reflection(session_id);
    // When no document is stored, the default state is returned with no reflection and no detail.
    if (!doc) return out;
    if (doc->is_object()) {
        auto it = doc->find("malformed");
        // A stored "malformed" member with non-empty text is reported as malformed without
        // parsing. An empty or null one falls through to the schema check.
        if (it != doc->end() && !it->is_null()) {
            std::string detail = json_as_text(*it);
            if (!detail.empty()) {
                out.state = STATE_MALFORMED;
                out.detail = std::move(detail);
                return out;
            }
        }
    }
    // A schema failure becomes state malformed with its message; any other exception propagates.
    try {
        out.reflection = reflection_from_dict(*doc);
        out.state = STATE_OK;
    } catch (const MalformedReflection& e) {
        out.state = STATE_MALFORMED;
        out.detail = e.message();
    }
    return out;
}

PatternMap mapped_patterns(const DisposalReport& report, const Catalog& catalog) {
    PatternMap out;
    const PatternMapper mapper(catalog);
    for (const Disposal& d : report.results) {
        // Only bound findings are mapped, and a mapping with no pattern id leaves that index out
        // of the map.
        if (d.kind != "finding" || d.outcome != BOUND) continue;
        Mapping m = mapper.map(d.class_, d.axiom);
        if (m.pattern_id) out[d.index] = *m.pattern_id;
    }
    return out;
}

PatternMap mapped_patterns(const DisposalReport& report, const Store& store) {
    return mapped_patterns(report, load_catalog(store));
}

LoopOutcome dispose_and_record(const Store& store, const Session& session, const Reflection& reflection,
                               const Covered& covered) {
    LoopOutcome o;
    // 1. Disposal is pure.
    o.report = dispose(session, reflection);

    // 2-3. The window the disposal covers: the one the reflection was elicited for when the caller
    // knows it, else the next one after the stored progress, remainder included.
    windows::Progress progress = windows::load_progress(store, session.session_id);
    // A known window wins. Otherwise the next due window after reflected_through is taken, with
    // flush set so a short final window counts.
    if (covered.answered) {
        o.window = covered.answered;
    } else {
        o.window = windows::next_window(session, progress.reflected_through, std::nullopt, true);
    }
    // With no window the rows are appended unstamped and the progress is left as it was.
    if (o.window) {
        // Each row carries the window's first and last exchange and its last turn.
        o.report.set_window(o.window->first_exchange, o.window->last_exchange, o.window->turn_range().second);
    }

    // 4. Rows of every outcome, appended after the earlier ones.
    const std::vector<Json> rows = o.report.rows();
    // Rows are appended before the progress is saved, so a failure while saving progress leaves
    // the rows recorded.
    store.append_findings(session.session_id, rows);

    // 5. The conversation's progress moves over the window, once.
    if (o.window) {
        const std::int64_t exchange = o.window->last_exchange;
        // Claims and lessons are tagged with the window's last exchange, so window_for can hand
        // them to the prompts of later windows.
        std::vector<windows::Claim> claims = windows::ledger_claims(reflection, exchange);
        std::vector<windows::Lesson> lessons = windows::ledger_lessons(o.report, exchange);
        o.claims_carried = claims.size();
        o.lessons_carried = lessons.size();
        // Set before saving so that the saved progress names this session.
        progress.session_id = session.session_id;
        progress.advance(*o.window, claims, lessons);
        windows::save_progress(store, progress);
    }

    // 6.
    Json disposed = Json::object();
    disposed["session_id"] = session.session_id;
    const Json counts = o.report.counts();
    // The event merges every count from the report with the unbound classes and the number of
    // taught bound findings.
    for (auto it = counts.begin(); it != counts.end(); ++it) disposed[it.key()] = it.value();
    disposed["unbound_classes"] = o.report.unbound_classes();
    disposed["taught"] = count_of(o.report.bound_taught().size());
    store.append_event("disposed", disposed);

    // 7-8. Realization over this disposal's rows.
    Catalog catalog = load_catalog(store);
    // Only this disposal's rows are realized. The catalogue is saved only when realization changed
    // it, and its version stamp is read afterwards. Compilation then uses this in-memory
    // catalogue.
    o.realized = realize(rows, catalog, store);
    if (o.realized.changed) save_catalog(store, catalog);
    o.catalog_version = catalog.version_stamp();
    Json realized = Json::object();
    realized["session_id"] = session.session_id;
    const Json fields = o.realized.event_fields(true);
    for (auto it = fields.begin(); it != fields.end(); ++it) realized[it.key()] = it.value();
    realized["catalog_version"] = o.catalog_version;
    store.append_event("realized", realized);

    // 9.
    o.compiled = auto_compile(store, session, catalog);

    // 10. A later entry of the same class wins.
    for (const Json& entry : o.realized.mapped) {
        // Each entry gives its pattern to every bound finding of its class. Entries are taken in
        // order, so the last one for a class wins. An entry without a class yields an empty class,
        // which matches only findings whose class is empty.
        if (!entry.is_object()) continue;
        const std::string cls = entry.contains("class") ? json_as_text(entry["class"]) : std::string();
        const Json pid = entry.contains("pattern_id") ? entry["pattern_id"] : Json();
        if (pid.is_null()) continue;
        const std::string pattern_id = json_as_text(pid);
        for (const Disposal& d : o.report.results) {
            if (d.kind == "finding" && d.outcome == BOUND && d.class_ == cls) o.mapped[d.index] = pattern_id;
        }
    }
    return o;
}

std::string report_text(const Session& session, const LoopOutcome& o) {
    std::string out = paint(session, &o.report, o.mapped);
    const RealizeResult& r = o.realized;
    // Each line is added with a leading line feed, so the text never ends in one.
    if (!r.queued.empty()) {
        out += "\n" + std::to_string(r.queued.size()) +
               " bound class(es) mapped to no pattern and were queued as candidates.";
    }
    if (!r.promotable.empty()) {
        out += "\ncandidates at two or more sessions, awaiting review: " + join(r.promotable, ", ");
    }
    if (!r.taught_new.empty() || !r.taught_matched.empty()) {
        out += "\n" + std::to_string(r.taught_new.size()) + " new lesson(s) from the user recorded, " +
               std::to_string(r.taught_matched.size()) + " taught again.";
    }
    if (!r.broken.empty()) {
        out += "\n" + std::to_string(r.broken.size()) + " bound finding(s) broke a lesson the user had taught.";
    }
    // A written compile names its target, and an unwritten one shows its reason. An empty reason
    // adds no line.
    if (o.compiled.written) {
        out += "\nconstraint written to " + o.compiled.target;
    } else if (!o.compiled.reason.empty()) {
        out += "\nconstraint not written: " + o.compiled.reason;
    }
    return out;
}

Json report_payload(const Session& session, const LoopOutcome& outcome) {
    return payload(session, &outcome.report, outcome.mapped);
}

WindowPrompt window_for(const Store& store, const Session& session, const WindowChoice& choice) {
    WindowPrompt out;
    // The whole session ignores the saved progress and the size, and no window is returned.
    if (choice.whole) {
        out.prompt = build_prompt(session);
        return out;
    }
    const windows::Progress progress = windows::load_progress(store, session.session_id);
    out.window = windows::next_window(session, progress.reflected_through, choice.size, choice.flush);
    // When nothing is due, the prompt stays empty and no window is returned.
    if (!out.window) return out;
    const std::int64_t first_turn = out.window->turn_range().first;
    // The ledger's claims and lessons from before the window's first turn are passed in, so the
    // prompt carries what earlier windows concluded.
    out.prompt = build_window_prompt(session, *out.window, progress.ledger.before(first_turn),
                                     progress.ledger.lessons_before(first_turn));
    return out;
}

}  // namespace quarn::loop
