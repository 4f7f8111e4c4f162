/*
 * Runs one pass of the loop after a reflection is written. dispose_and_record disposes it, then
 * under the store's lock loads the catalogue, picks and stamps the covered window, appends the
 * rows, advances the progress, realizes, logs and compiles, and finally maps bound findings to
 * pattern ids. report_text and report_payload render a LoopOutcome, for the person and for the
 * page. mapped_patterns maps a report's bound findings onto a catalogue without realizing them.
 * findings_as_they_stand and replace_earlier_rows let a whole-session run drop the rows stored
 * before it began, but only while the stored file still starts with them.
 */
#include "loop/record.hpp"

#include <algorithm>
#include <unordered_map>

#include "realize/mapping.hpp"
#include "store/lock.hpp"
#include "util/text.hpp"

namespace quarn::loop {

namespace {

// Event counts are written as signed 64-bit JSON numbers rather than size_t.
std::int64_t count_of(std::size_t n) { return static_cast<std::int64_t>(n); }

}  // namespace

std::vector<Json> findings_as_they_stand(const Store& store, const std::string& session_id) {
    StoreLock lock(store);
    return store.load_findings(session_id);
}

void replace_earlier_rows(const Store& store, const std::string& session_id, const std::vector<Json>& before) {
    // When nothing was stored before the run there is nothing to drop, so the lock is not even
    // taken.
    if (before.empty()) return;
    StoreLock lock(store);
    const std::vector<Json> now = store.load_findings(session_id);
    // This goes on only when the stored rows still begin with exactly the rows read before.
    // Example: before holds 3 rows and now holds those 3 plus 5 appended, so the saved file keeps
    // the 5. A shorter file, or any differing row, is left as it is.
    if (now.size() < before.size() || !std::equal(before.begin(), before.end(), now.begin())) return;
    store.save_findings(session_id, std::vector<Json>(now.begin() + static_cast<std::ptrdiff_t>(before.size()), now.end()));
}

PatternMap mapped_patterns(const DisposalReport& report, const Catalog& catalog) {
    PatternMap out;
    const PatternMapper mapper(catalog);
    for (const Disposal& d : report.results) {
        // Only findings that bound are mapped; every other kind and outcome is skipped.
        if (d.kind != "finding" || d.outcome != BOUND) continue;
        Mapping m = mapper.map(d.class_, d.axiom);
        // A class that the mapper places on no pattern gets no entry, so the map can be smaller
        // than the number of bound findings.
        if (m.pattern_id) out[d.index] = *m.pattern_id;
    }
    return out;
}

PatternMap mapped_patterns(const DisposalReport& report, const Store& store) {
    return mapped_patterns(report, load_catalog(store));
}

namespace {

// The last turn a reflection cites: its findings' clauses, kept evidence, lessons (source and
// application) and claims.
std::int64_t last_cited_turn(const Reflection& r) {
    // Starting at -1 puts a reflection that cites no turn below every turn from 0 up, so it never
    // exceeds a window's last turn.
    std::int64_t last = -1;
    for (const Finding& f : r.findings) last = std::max(last, f.clause.turn);
    for (const Kept& k : r.kept) last = std::max(last, k.evidence.turn);
    for (const Taught& t : r.taught) {
        last = std::max(last, t.source.turn);
        // The applied turn is optional and counts only when it is present.
        if (t.applied) last = std::max(last, t.applied->turn);
    }
    for (const ClaimMade& c : r.claims) last = std::max(last, c.turn);
    return last;
}

}  // namespace

LoopOutcome dispose_and_record(const Store& store, const Session& session, const Reflection& reflection,
                               const Covered& covered) {
    LoopOutcome o;
    // 1. Disposal is pure.
    o.report = dispose(session, reflection);

    // Everything after reads and writes documents other processes may change at the same moment.
    StoreLock lock(store);
    // The catalogue first: when it cannot be used, nothing of this disposal is written.
    Catalog catalog = load_catalog(store);

    // 2-3. The window the disposal covers: the one the reflection was elicited for when the caller
    // knows it, else the next one after the stored progress, remainder included.
    Progress progress = load_progress(store, session.session_id);
    // A known elicited window wins; otherwise next_window is called with flush set to true, so a
    // shorter final window is taken as well.
    if (covered.answered) {
        o.window = covered.answered;
    } else {
        o.window = next_window(session, progress.reflected_through, covered.window_size, true);
    }
    // Example: the window ends at turn 40 and the reflection cites turn 52, so the window is
    // dropped, the rows carry no window and the progress stays where it is.
    if (o.window && covered.citations_decide && last_cited_turn(reflection) > o.window->turn_range().second) {
        o.window.reset();
    }
    if (o.window) {
        o.report.set_window(o.window->first_exchange, o.window->last_exchange, o.window->turn_range().second);
    }

    // 4. Rows of every outcome, appended after the earlier ones.
    const std::vector<Json> rows = o.report.rows();
    // The rows are appended even when no window is covered, so dropping the window loses no
    // findings.
    store.append_findings(session.session_id, rows);

    // 5. The conversation's progress moves over the window, once.
    if (o.window) {
        // Claims and lessons are stamped with the window's last exchange; the lessons come from
        // the report rather than the raw reflection.
        const std::int64_t exchange = o.window->last_exchange;
        std::vector<LedgerClaim> claims = ledger_claims(reflection, exchange);
        std::vector<LedgerLesson> lessons = ledger_lessons(o.report, exchange);
        o.claims_carried = claims.size();
        o.lessons_carried = lessons.size();
        progress.session_id = session.session_id;
        progress.advance(*o.window, claims, lessons);
        save_progress(store, progress);
    }

    // 6.
    Json disposed = Json::object();
    disposed["session_id"] = session.session_id;
    const Json counts = o.report.counts();
    // Each count key is copied flat into the event, beside session_id.
    for (auto it = counts.begin(); it != counts.end(); ++it) disposed[it.key()] = it.value();
    disposed["unbound_classes"] = o.report.unbound_classes();
    disposed["taught"] = count_of(o.report.bound_taught().size());
    store.append_event(event_kind::disposed, disposed);

    // 7-8. Realization over this disposal's rows.
    o.realized = realize(o.report.results, catalog, store);
    // The catalogue is saved only when realization changed it, but the realized event is logged
    // every time, built with event_fields(true).
    if (o.realized.changed) save_catalog(store, catalog);
    o.catalog_version = catalog.version_stamp();
    o.catalog = catalog;
    Json realized = Json::object();
    realized["session_id"] = session.session_id;
    const Json fields = o.realized.event_fields(true);
    for (auto it = fields.begin(); it != fields.end(); ++it) realized[it.key()] = it.value();
    realized["catalog_version"] = o.catalog_version;
    store.append_event(event_kind::realized, realized);

    // 9.
    o.compiled = auto_compile(store, session, catalog);

    // 10. A later entry of the same class wins. The bound findings are grouped by class once, so
    // that a reflection of many findings is mapped in time proportional to its size.
    std::unordered_map<std::string, std::vector<std::int64_t>> bound_by_class;
    // The indexes of bound findings are grouped by class, in report order.
    for (const Disposal& d : o.report.results) {
        if (d.kind == "finding" && d.outcome == BOUND) bound_by_class[d.class_].push_back(d.index);
    }
    std::unordered_map<std::string, std::string> pattern_of_class;
    // A later entry for the same class overwrites an earlier one; entries with a missing or null
    // pattern_id are skipped, and a missing class is keyed by the empty string.
    for (const Json& entry : o.realized.mapped) {
        if (!entry.is_object()) continue;
        const std::string cls = entry.contains("class") ? json_as_text(entry["class"]) : std::string();
        const Json pid = entry.contains("pattern_id") ? entry["pattern_id"] : Json();
        if (pid.is_null()) continue;
        pattern_of_class[cls] = json_as_text(pid);
    }
    for (const auto& [cls, pattern_id] : pattern_of_class) {
        auto it = bound_by_class.find(cls);
        if (it == bound_by_class.end()) continue;
        // Every bound finding of a mapped class gets that class's pattern id; a mapped class with
        // no bound finding is ignored.
        for (std::int64_t index : it->second) o.mapped[index] = pattern_id;
    }
    return o;
}

std::string report_text(const Session& session, const LoopOutcome& o) {
    // Each extra line starts with a line feed and none ends with one, which is why the text has no
    // final line feed.
    std::string out = paint(session, &o.report, o.mapped);
    const RealizeResult& r = o.realized;
    if (!r.queued.empty()) {
        out += '\n';
        out += std::to_string(r.queued.size());
        out += " bound class(es) mapped to no pattern and were queued as candidates.";
    }
    if (!r.promotable.empty()) {
        out += "\ncandidates at two or more sessions, awaiting review: " + join(r.promotable, ", ");
    }
    if (!r.taught_new.empty() || !r.taught_matched.empty()) {
        out += '\n';
        out += std::to_string(r.taught_new.size());
        out += " new lesson(s) from the user recorded, ";
        out += std::to_string(r.taught_matched.size());
        out += " taught again.";
    }
    if (!r.broken.empty()) {
        out += '\n';
        out += std::to_string(r.broken.size());
        out += " bound finding(s) broke a lesson the user had taught.";
    }
    // A written compile names its target; otherwise a line appears only when a reason was given.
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

}  // namespace quarn::loop
