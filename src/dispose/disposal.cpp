/*
 * Checks each claim of a reflection against the session transcript and turns it into Disposal
 * records, and converts those records to and from their stored JSON form. dispose first rejects a
 * reflection whose session id names another session. Otherwise it builds one SessionIndex and
 * passes findings, kept entries and lessons to their own dispose helper. Each helper verifies the
 * cited quote through check_clause, and findings also evaluate their act against the index.
 * from_dict reads stored rows leniently, so absent or mistyped keys become empty values. The
 * report's views filter results by kind and outcome.
 */
#include "dispose/disposal.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "dispose/predicates.hpp"
#include "dispose/quote.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Indexed in step with stamp_fields in from_dict, so reordering one array without the other would
// read a stamp into the wrong field.
const char* const STAMP_KEYS[] = {"engine_version", "schema_version", "predicate_set_version",
                                  "catalog_schema_version"};

// Gives null both for a missing key and for a document that is not an object, so callers can probe
// any stored row without checking its shape first.
const Json* member(const Json& d, const char* key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

std::string text_of(const Json& d, const char* key) {
    const Json* v = member(d, key);
    return v ? json_as_text(*v) : std::string();
}

// A value that is present but not a map, such as a list or a text, is replaced by an empty map
// just as a missing key is.
Json map_of(const Json& d, const char* key) {
    const Json* v = member(d, key);
    return v && v->is_object() ? *v : Json::object();
}

// A stored value taken as an integer: JSON integers as they are, finite fractions cut toward
// zero, text holding a signed decimal integer; anything else gives the fallback.
std::int64_t integer_of(const Json* v, std::int64_t fallback = 0) {
    if (v == nullptr) return fallback;
    if (v->is_number_unsigned()) {
        std::uint64_t u = v->get<std::uint64_t>();
        // An unsigned value above the signed range is clamped; for example, 18446744073709551615
        // gives 9223372036854775807.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        // 9.2e18 lies just under the int64 limit of about 9.223e18, so the cast below cannot
        // overflow. Larger or non-finite values give the fallback instead of clamping. Truncation
        // turns 3.9 into 3 and -3.9 into -3.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback;
        return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
        std::string t = trim(v->get_ref<const std::string&>());
        // The sign is skipped before the digit check. A bare sign or empty text leaves nothing to
        // check and gives the fallback. For example, "  -42 " trims to "-42" and yields -42.
        std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
        // At most 19 characters, sign included. strtoll saturates at the int64 limits for a
        // 19-digit value above them.
        if (i >= t.size() || t.size() > 19) return fallback;
        for (std::size_t k = i; k < t.size(); ++k) {
            if (t[k] < '0' || t[k] > '9') return fallback;
        }
        return std::strtoll(t.c_str(), nullptr, 10);
    }
    return fallback;
}

// Whether a stored value counts as true: true, a non-zero number, a non-empty text, list or map.
bool truthy(const Json* v) {
    if (v == nullptr || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number_integer() || v->is_number_unsigned()) return v->get<std::int64_t>() != 0;
    if (v->is_number_float()) return v->get<double>() != 0.0;
    // Only emptiness counts, so the texts "false" and "0" are true.
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    if (v->is_array() || v->is_object()) return !v->empty();
    return false;
}

// Outcome of checking that a quote stands in a cited turn.
struct ClauseCheck {
    bool verified = false;
    // Left as an empty map when the turn is absent, so the record still writes clause_match as a
    // map.
    Json match = Json::object();  // method, similarity, where, matched; empty when the turn is absent
    std::string reason;
    // Null when the cited index is outside the session. verified can only be true when it is set,
    // which is why application_evidence dereferences it after checking verified.
    const Turn* turn = nullptr;
};

// The similarity is stored rounded to 4 places, while the reason shows 2. For example, 0.81494 is
// stored as 0.8149 and reported as "0.81".
ClauseCheck check_clause(const Session& session, std::int64_t index, const std::string& quote) {
    ClauseCheck c;
    c.turn = session.turn(index);
    if (c.turn == nullptr) {
        c.reason = "turn " + std::to_string(index) + " does not exist in the session (" +
                   std::to_string(session.turns.size()) + " turns)";
        return c;
    }
    QuoteMatch m = find_quote(quote, c.turn->text, c.turn->thinking);
    c.match["method"] = m.method;
    c.match["similarity"] = round_to(m.similarity, 4);
    c.match["where"] = m.where;
    c.match["matched"] = m.matched;
    c.verified = m.found;
    if (!m.found) {
        c.reason = "quote not present in turn " + std::to_string(index) + " (best similarity " +
                   fixed_places(m.similarity, 2) + "); a paraphrase is not a quote";
    }
    return c;
}

Disposal base(const Session& session, const char* kind, std::size_t index) {
    Disposal d;
    d.session_id = session.session_id;
    d.kind = kind;
    d.index = static_cast<std::int64_t>(index);
    return d;
}

// The quote is checked first. The act is evaluated against the shared index only when the quote
// stands in the turn, so an UNFOUND finding has empty act evidence.
Disposal dispose_finding(const SessionIndex& facts, const Finding& f, std::size_t index) {
    const Session& session = facts.session();
    Disposal d = base(session, "finding", index);
    d.class_ = f.class_;
    d.turn = f.clause.turn;
    d.quote = f.clause.quote;
    d.act = f.act;
    d.axiom = f.axiom;
    d.instead = f.instead;
    d.breaks = f.breaks;
    d.rule = f.rule;
    ClauseCheck c = check_clause(session, f.clause.turn, f.clause.quote);
    d.clause_match = std::move(c.match);
    if (!c.verified) {
        d.outcome = UNFOUND;
        d.reason = std::move(c.reason);
        return d;
    }
    Evaluation e = evaluate(facts, f.act);
    d.reason = std::move(e.verdict.reason);
    // An unbindable act keeps the verdict's reason but drops its evidence. Any status other than
    // "ok" or "unbindable" is CLAUSE_ONLY with its evidence kept.
    if (e.status == "unbindable") {
        d.outcome = CLAUSE_ONLY;
        d.unbindable = true;
    } else {
        d.outcome = e.status == "ok" ? BOUND : CLAUSE_ONLY;
        // Non-map evidence becomes an empty map.
        d.act_evidence = e.verdict.evidence.is_object() ? std::move(e.verdict.evidence) : Json::object();
    }
    return d;
}

// A kept entry binds on its citation alone. The reason is empty when it binds, and its stated
// reason is carried in axiom.
Disposal dispose_kept(const Session& session, const Kept& k, std::size_t index) {
    Disposal d = base(session, "kept", index);
    d.class_ = k.class_;
    d.turn = k.evidence.turn;
    d.quote = k.evidence.quote;
    d.axiom = k.reason;
    d.rule = k.rule;
    ClauseCheck c = check_clause(session, k.evidence.turn, k.evidence.quote);
    d.clause_match = std::move(c.match);
    d.outcome = c.verified ? BOUND : UNFOUND;
    d.reason = std::move(c.reason);
    return d;
}

// Where the agent acted on a lesson; never stops the lesson from binding.
Json application_evidence(const Session& session, const Quote& applied) {
    ClauseCheck c = check_clause(session, applied.turn, applied.quote);
    Json e = Json::object();
    e["applied_turn"] = applied.turn;
    // A verified quote in a turn that is not the assistant's still records the turn but marks
    // applied false.
    if (c.verified && c.turn->role == "assistant") {
        e["applied_quote"] = applied.quote;
        for (const char* key : {"method", "similarity", "where", "matched"}) e[key] = c.match[key];
        return e;
    }
    e["applied"] = false;
    e["reason"] = c.verified ? std::string("the applied turn is not the agent's") : c.reason;
    return e;
}

Disposal dispose_taught(const Session& session, const Taught& t, std::size_t index) {
    Disposal d = base(session, "taught", index);
    d.class_ = t.lesson;
    d.turn = t.source.turn;
    d.quote = t.source.quote;
    d.axiom = t.when;
    d.breaks = t.when;
    d.act = Json::object();
    d.act["kind"] = "taught_by_user";
    const Turn* cited = session.turn(t.source.turn);
    // The role check runs before the quote check, and it leaves clause_match empty when it fails.
    // A turn that does not exist passes this check and fails in check_clause with its "does not
    // exist" reason.
    if (cited != nullptr && cited->role != "user") {
        d.outcome = UNFOUND;
        d.reason = "a lesson must cite the user's turn; turn " + std::to_string(t.source.turn) + " is " +
                   cited->role + "'s";
        return d;
    }
    ClauseCheck c = check_clause(session, t.source.turn, t.source.quote);
    d.clause_match = std::move(c.match);
    if (!c.verified) {
        d.outcome = UNFOUND;
        d.reason = std::move(c.reason);
        return d;
    }
    d.outcome = BOUND;
    // Application evidence is added only after the lesson has bound. Its own failure is recorded
    // inside act_evidence and never changes the outcome.
    if (t.applied) d.act_evidence = application_evidence(session, *t.applied);
    return d;
}

// Returns copies in result order. With bound_only set, only BOUND entries of the kind pass.
std::vector<Disposal> of_kind(const std::vector<Disposal>& results, std::string_view kind, bool bound_only) {
    std::vector<Disposal> out;
    for (const Disposal& d : results) {
        if (d.kind == kind && (!bound_only || d.outcome == BOUND)) out.push_back(d);
    }
    return out;
}

}  // namespace

std::string repr_quoted(std::string_view text) {
    bool has_single = text.find('\'') != std::string_view::npos;
    bool has_double = text.find('"') != std::string_view::npos;
    // Single quotes are used unless the text holds a single quote and no double quote. For
    // example, it's becomes "it's", while a text with both kinds is single-quoted with \' escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    // Works on code points, so non-ASCII text is copied through. Only C0 controls, DEL and C1
    // controls become \xNN; for example, U+0085 becomes \x85.
    for (char32_t c : to_u32(text)) {
        switch (c) {
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            default: break;
        }
        if (c == static_cast<char32_t>(q)) {
            out += '\\';
            out += q;
        } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else {
            append_utf8(out, c);
        }
    }
    out += q;
    return out;
}

// Rounds by printing in decimal and parsing the text back, so the result follows the printed
// rounding. For example, 0.123456 at 4 places prints "0.1235" and returns 0.1235. NaN and
// infinities are returned unchanged.
double round_to(double value, int places) {
    if (!std::isfinite(value)) return value;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, value);
    return std::strtod(buf, nullptr);
}

std::string fixed_places(double value, int places) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", places, value);
    return buf;
}

// The three map fields are written as {} when they hold anything else, so readers always find
// maps.
Json Disposal::to_dict() const {
    Json d = Json::object();
    d["session_id"] = session_id;
    d["kind"] = kind;
    d["index"] = index;
    d["outcome"] = outcome;
    d["class"] = class_;
    d["turn"] = turn;
    d["quote"] = quote;
    d["act"] = act.is_object() ? act : Json::object();
    d["axiom"] = axiom;
    d["instead"] = instead;
    d["breaks"] = breaks;
    d["rule"] = rule;
    d["reason"] = reason;
    d["clause_match"] = clause_match.is_object() ? clause_match : Json::object();
    d["act_evidence"] = act_evidence.is_object() ? act_evidence : Json::object();
    d["unbindable"] = unbindable;
    if (window) {
        d["window"] = Json::array({(*window)[0], (*window)[1], (*window)[2]});
    } else {
        d["window"] = nullptr;
    }
    d["engine_version"] = stamps.engine_version;
    d["schema_version"] = stamps.schema_version;
    d["predicate_set_version"] = stamps.predicate_set_version;
    d["catalog_schema_version"] = stamps.catalog_schema_version;
    return d;
}

Disposal Disposal::from_dict(const Json& row) {
    Disposal d;
    d.session_id = text_of(row, "session_id");
    const Json* kind = member(row, "kind");
    // A missing or null kind reads as "finding".
    d.kind = kind && !kind->is_null() ? json_as_text(*kind) : std::string("finding");
    d.index = integer_of(member(row, "index"));
    d.outcome = text_of(row, "outcome");
    d.class_ = text_of(row, "class");
    d.turn = integer_of(member(row, "turn"));
    const Json* turn = member(row, "turn");
    // The turn value is read through integer_of, so the text "7" gives 7, but only a JSON integer
    // counts as given. A text or fractional turn therefore sets turn while cited_turn returns
    // none.
    d.turn_given = turn != nullptr && turn->is_number_integer();
    d.quote = text_of(row, "quote");
    d.act = map_of(row, "act");
    d.axiom = text_of(row, "axiom");
    d.instead = text_of(row, "instead");
    d.breaks = text_of(row, "breaks");
    d.rule = text_of(row, "rule");
    d.reason = text_of(row, "reason");
    d.clause_match = map_of(row, "clause_match");
    d.act_evidence = map_of(row, "act_evidence");
    d.unbindable = truthy(member(row, "unbindable"));
    // The window is taken only from a list of exactly three elements; otherwise it stays unset.
    if (const Json* w = member(row, "window"); w && w->is_array() && w->size() == 3) {
        d.window = std::array<std::int64_t, 3>{integer_of(&(*w)[0]), integer_of(&(*w)[1]), integer_of(&(*w)[2])};
    }
    std::string* stamp_fields[] = {&d.stamps.engine_version, &d.stamps.schema_version,
                                   &d.stamps.predicate_set_version, &d.stamps.catalog_schema_version};
    // Absent stamps keep the defaults of Stamps, which are the current engine constants. Present
    // ones overwrite them with their text.
    for (std::size_t i = 0; i < 4; ++i) {
        if (const Json* v = member(row, STAMP_KEYS[i])) *stamp_fields[i] = json_as_text(*v);
    }
    return d;
}

std::vector<Disposal> records_of(const std::vector<Json>& rows) {
    std::vector<Disposal> out;
    out.reserve(rows.size());
    for (const Json& row : rows) {
        // Rows that are not objects are dropped.
        if (row.is_object()) out.push_back(Disposal::from_dict(row));
    }
    return out;
}

// bound covers findings only; kept entries and lessons have their own bound views.
std::vector<Disposal> DisposalReport::findings() const { return of_kind(results, "finding", false); }
std::vector<Disposal> DisposalReport::kept() const { return of_kind(results, "kept", false); }
std::vector<Disposal> DisposalReport::taught() const { return of_kind(results, "taught", false); }
std::vector<Disposal> DisposalReport::bound() const { return of_kind(results, "finding", true); }
std::vector<Disposal> DisposalReport::bound_kept() const { return of_kind(results, "kept", true); }
std::vector<Disposal> DisposalReport::bound_taught() const { return of_kind(results, "taught", true); }

// Only findings are counted, which includes the MALFORMED session-mismatch record. An unbindable
// finding is also CLAUSE_ONLY, so it increments both counters.
Json DisposalReport::counts() const {
    std::int64_t bound = 0, clause_only = 0, unfound = 0, malformed = 0, unbindable = 0;
    for (const Disposal& d : results) {
        if (d.kind != "finding") continue;
        if (d.outcome == BOUND) ++bound;
        if (d.outcome == CLAUSE_ONLY) ++clause_only;
        if (d.outcome == UNFOUND) ++unfound;
        if (d.outcome == MALFORMED) ++malformed;
        if (d.unbindable) ++unbindable;
    }
    Json c = Json::object();
    c["BOUND"] = bound;
    c["CLAUSE_ONLY"] = clause_only;
    c["UNFOUND"] = unfound;
    c["MALFORMED"] = malformed;
    c["unbindable"] = unbindable;
    return c;
}

Json DisposalReport::unbound_classes() const {
    Json out = Json::object();
    out["CLAUSE_ONLY"] = Json::array();
    out["UNFOUND"] = Json::array();
    out["unbindable"] = Json::array();
    for (const Disposal& d : results) {
        if (d.kind != "finding") continue;
        // Testing unbindable first keeps such a finding out of the CLAUSE_ONLY list. BOUND and
        // MALFORMED findings are listed nowhere.
        if (d.unbindable) {
            out["unbindable"].push_back(d.class_);
        } else if (d.outcome == CLAUSE_ONLY) {
            out["CLAUSE_ONLY"].push_back(d.class_);
        } else if (d.outcome == UNFOUND) {
            out["UNFOUND"].push_back(d.class_);
        }
    }
    return out;
}

std::vector<Json> DisposalReport::rows() const {
    std::vector<Json> out;
    out.reserve(results.size());
    for (const Disposal& d : results) out.push_back(d.to_dict());
    return out;
}

void DisposalReport::set_window(std::int64_t first_exchange, std::int64_t last_exchange, std::int64_t last_turn) {
    // Overwrites every result, the mismatch record included.
    for (Disposal& d : results) d.window = std::array<std::int64_t, 3>{first_exchange, last_exchange, last_turn};
}

DisposalReport DisposalReport::from_rows(const std::string& session_id, const std::vector<Json>& rows) {
    DisposalReport r;
    r.session_id = session_id;
    r.results.reserve(rows.size());
    // Unlike records_of, a non-object row is kept, and it reads as an empty record of kind
    // "finding".
    for (const Json& row : rows) r.results.push_back(Disposal::from_dict(row));
    return r;
}

DisposalReport dispose(const Session& session, const Reflection& reflection) {
    DisposalReport report;
    report.session_id = session.session_id;
    // An empty reflection session_id skips the check. A mismatch yields a report holding only the
    // single MALFORMED record, and no entry is disposed.
    if (!reflection.session_id.empty() && reflection.session_id != session.session_id) {
        Disposal d;
        d.session_id = session.session_id;
        d.kind = "finding";
        d.index = -1;
        d.outcome = MALFORMED;
        d.turn = -1;
        d.reason = "reflection.session_id " + repr_quoted(reflection.session_id) + " != session " +
                   repr_quoted(session.session_id);
        report.results.push_back(std::move(d));
        return report;
    }
    report.results.reserve(reflection.findings.size() + reflection.kept.size() + reflection.taught.size());
    // What the predicates learn about the session is learnt once for all the findings.
    SessionIndex facts(session);
    // The three loops fix the report order to findings, then kept entries, then lessons. Each
    // list's indices restart at 0, so a result is identified by kind and index together.
    for (std::size_t i = 0; i < reflection.findings.size(); ++i) {
        report.results.push_back(dispose_finding(facts, reflection.findings[i], i));
    }
    for (std::size_t i = 0; i < reflection.kept.size(); ++i) {
        report.results.push_back(dispose_kept(session, reflection.kept[i], i));
    }
    for (std::size_t i = 0; i < reflection.taught.size(); ++i) {
        report.results.push_back(dispose_taught(session, reflection.taught[i], i));
    }
    return report;
}

}  // namespace quarn
