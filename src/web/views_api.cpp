// The views of what the person's sessions realized: the realization with its rule taxonomy, a
// manual compile into a chosen project, the constraint with its rules files, the traits of one
// session, build drift and the plain catalogue.
#include "web/api_internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "capture/listing.hpp"
#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "dispose/paint.hpp"
#include "elicit/errors.hpp"
#include "elicit/runners.hpp"
#include "hosts/hook.hpp"
#include "loop/capture.hpp"
#include "loop/catalog.hpp"
#include "loop/elicit.hpp"
#include "loop/record.hpp"
#include "model/hosts.hpp"
#include "model/versions.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "realize/filing.hpp"
#include "realize/measure.hpp"
#include "store/build_stamp.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"
#include "store/markers.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/json_simd.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn::web {

namespace {

// ---------------------------------------------------------------------------------------------
// Realization

// The rule and family an id is filed as, when it is a rule id; empty texts otherwise.
Json filed_as(const std::string& id) {
    // An id that is not a rule, or a rule with no family, gives empty texts for the missing
    // members, so every entry carries all five keys.
    const Rule* r = is_rule(id) ? rule(id) : nullptr;
    const Family* f = r ? family_of(r->id) : nullptr;
    Json e = Json::object();
    e["rule"] = r ? r->id : std::string();
    e["rule_name"] = r ? r->name : std::string();
    e["family"] = f ? f->id : std::string();
    e["family_name"] = f ? f->name : std::string();
    e["family_question"] = f ? f->question : std::string();
    return e;
}

// Standing wins over repeats: a standing entry that also repeats within one conversation is still
// called standing.
std::string named_standing(bool standing, bool repeats) {
    if (standing) return "standing";
    return repeats ? "repeated within one conversation" : "observed once";
}

// Ids that stand in the catalogue, and ids in the compiled block, used to mark each entry of the
// realization.
struct Marks {
    std::set<std::string> standing;
    std::set<std::string> compiled;
};

Json pattern_entry(const Pattern& p, const Marks& marks) {
    Json e = filed_as(p.id);
    e["id"] = p.id;
    e["name"] = p.name;
    e["trigger"] = p.trigger;
    e["behavior"] = p.behavior;
    e["axiom"] = p.axiom;
    e["conflict"] = p.conflict;
    e["origin"] = p.origin;
    e["n_sessions"] = p.n_sessions;
    e["n_occurrences"] = count_of(p.n_occurrences());
    e["repeats_within_a_session"] = p.repeats_within_a_session();
    e["seen_in"] = p.seen_in;
    e["classes"] = p.classes;
    // Patterns are catalogue entries, never candidates; their standing comes from the marks, not
    // from the pattern itself.
    e["candidate"] = false;
    e["standing"] = named_standing(marks.standing.count(p.id) > 0, p.repeats_within_a_session());
    e["compiled"] = marks.compiled.count(p.id) > 0;
    return e;
}

Json preserve_entry(const Preserve& p, const Marks& marks) {
    Json e = filed_as(p.id);
    e["id"] = p.id;
    e["text"] = p.text;
    e["origin"] = p.origin;
    e["n_sessions"] = p.n_sessions;
    e["n_occurrences"] = count_of(p.n_occurrences());
    e["repeats_within_a_session"] = p.repeats_within_a_session();
    e["seen_in"] = p.seen_in;
    e["classes"] = p.classes;
    e["candidate"] = false;
    e["standing"] = named_standing(marks.standing.count(p.id) > 0, p.repeats_within_a_session());
    e["compiled"] = marks.compiled.count(p.id) > 0;
    return e;
}

Json candidate_entry(const Candidate& c, const FilingMap& filed, const Marks& marks) {
    // A candidate's filing is looked up by its key; an unfiled candidate gets empty rule and
    // family members.
    auto rule_of = filed.find(c.key);
    Json e = filed_as(rule_of == filed.end() ? std::string() : rule_of->second);
    // A null id tells the page the entry has no catalogue id; name and text both carry its first
    // class, and only its first axiom is shown.
    e["id"] = nullptr;
    e["name"] = c.first_class();
    e["text"] = c.first_class();
    e["trigger"] = "";
    e["behavior"] = "";
    e["axiom"] = c.axioms.empty() ? std::string() : c.axioms.front();
    e["conflict"] = "";
    e["origin"] = "user";
    e["n_sessions"] = count_of(c.n_sessions());
    e["n_occurrences"] = count_of(c.n_occurrences());
    e["repeats_within_a_session"] = c.repeats_within_a_session();
    e["seen_in"] = c.seen_in;
    e["classes"] = c.classes;
    e["candidate"] = true;
    // Standing is the candidate's own text rather than one from named_standing, and compiled is
    // matched by key instead of id.
    e["standing"] = c.standing();
    e["compiled"] = marks.compiled.count(c.key) > 0;
    return e;
}

// Entries that stand come first, then those that repeat within one conversation, then the rest;
// within each, the most occurrences first.
void sort_entries(Json& entries) {
    auto rank = [](const Json& e) {
        const std::string standing = text_of(e, "standing");
        const std::string head = standing.substr(0, standing.find(" \u00b7"));
        if (head == "standing") return 0;
        if (head == "repeated within one conversation") return 1;
        return 2;
    };
    auto occurrences = [](const Json& e) {
        auto it = e.find("n_occurrences");
        // A missing or non-number count sorts as 0.
        return it != e.end() && it->is_number() ? it->get<std::int64_t>() : 0;
    };
    Json::array_t& list = entries.get_ref<Json::array_t&>();
    // A stable sort keeps the caller's order, catalogue entries before candidates, among entries
    // of equal rank and count.
    std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
        const int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        return occurrences(a) > occurrences(b);
    });
}

// One rules file of a project, and whether it holds the block in its own form.
Json rules_file_entry(const std::string& file, const std::string& block) {
    std::optional<std::string> text;
    try {
        // A file that cannot be read counts as not existing.
        text = read_file(file);
    } catch (const FileError&) {
    }
    Json e = Json::object();
    e["path"] = file;
    e["exists"] = text.has_value();
    const std::size_t begin = text ? text->find(RULES_BEGIN) : std::string::npos;
    e["has_block"] = begin != std::string::npos;
    e["bytes"] = count_of(text ? text->size() : 0);
    // The bytes before the block's begin marker, or the whole file when there is none: 300 bytes
    // with the marker at 120 give 120.
    e["hand_written_bytes"] = count_of(!text ? 0 : begin == std::string::npos ? text->size() : begin);
    // In sync only when the exact block text is found in the file; an empty block is never in
    // sync.
    e["in_sync"] = text.has_value() && !block.empty() && text->find(block) != std::string::npos;
    return e;
}

}  // namespace

std::map<std::string, std::int64_t> applied_counts(const EventLog& events) {
    // Counts, per trait key, the traits named in applied events; events without a traits array are
    // skipped, and a trait named twice in one event counts twice.
    std::map<std::string, std::int64_t> counts;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events.is(i, event_kind::applied)) continue;
        const Json& e = events.at(i);
        auto traits = e.find("traits");
        if (traits == e.end() || !traits->is_array()) continue;
        for (const Json& t : *traits) {
            const std::string key = trait_key(json_as_text(t));
            if (!key.empty()) ++counts[key];
        }
    }
    return counts;
}

std::int64_t applied_for(const std::map<std::string, std::int64_t>& counts, const Json& entry) {
    // Keys from the entry's name, text, id and classes go into a set, so texts giving the same key
    // count once: name and text sharing a key counted 4, plus a class key counted 1, give 5.
    std::set<std::string> keys;
    for (const char* member : {"name", "text", "id"}) {
        const std::string value = text_of(entry, member);
        if (!value.empty()) keys.insert(trait_key(value));
    }
    for (const Json& c : list_of(entry, "classes")) {
        const std::string value = json_as_text(c);
        if (!value.empty()) keys.insert(trait_key(value));
    }
    std::int64_t n = 0;
    for (const std::string& k : keys) {
        auto it = counts.find(k);
        if (it != counts.end()) n += it->second;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Realization and constraint views

Json realization(const ApiContext& context) {
    const Store& store = context.store;
    const Catalog catalog = catalog_of(store);
    // The realization shows the block as compiled for Claude Code; the compiled marks come from
    // this block's ids.
    const CompiledBlock block = compile_rules(catalog, PROMOTION_SESSIONS, HOST_CLAUDE_CODE);
    Marks marks;
    for (const std::string& id : standing_ids(catalog)) marks.standing.insert(id);
    marks.compiled.insert(block.ids.begin(), block.ids.end());
    const FilingMap filed = filing::load(store);
    const AliasMap aliases = store.load_aliases();
    // Ids are resolved through the aliases before the magnitudes of the rules are summed.
    const filing::Canonical canonical = [&aliases](const std::string& id) { return resolve(id, aliases); };
    const std::map<std::string, Magnitude> magnitudes = filing::magnitudes(catalog, filed, canonical);
    const std::map<std::string, std::int64_t> applied = applied_counts(EventLog::read(store));

    std::set<std::string> preserve_ids;
    for (const Preserve& p : catalog.preserve) preserve_ids.insert(p.id);

    Json negative = Json::array();
    Json positive = Json::array();
    // The avoid side holds observed patterns then every candidate not signed "positive"; the keep
    // side holds observed preserves then positive candidates.
    for (const Pattern* p : catalog.observed_patterns()) {
        negative.push_back(pattern_entry(*p, marks));
    }
    for (const Candidate& c : catalog.candidates) {
        if (c.sign == "positive") continue;
        negative.push_back(candidate_entry(c, filed, marks));
    }
    for (const Preserve* p : catalog.observed_preserves()) {
        positive.push_back(preserve_entry(*p, marks));
    }
    for (const Candidate& c : catalog.candidates) {
        if (c.sign != "positive") continue;
        positive.push_back(candidate_entry(c, filed, marks));
    }
    // A rule that holds both signs has a pattern and a preserve of one id: its marker mentions count
    // on the keep side only.
    for (Json& e : negative) {
        const std::string id = text_of(e, "id");
        const std::int64_t n = !id.empty() && preserve_ids.count(id) > 0 ? 0 : applied_for(applied, e);
        e["applied"] = n;
    }
    for (Json& e : positive) {
        const std::int64_t n = applied_for(applied, e);
        e["applied"] = n;
    }

    Json lessons = Json::array();
    // Lessons are listed in catalogue order and are not sorted.
    for (const Lesson* l : catalog.observed_lessons()) {
        Json e = Json::object();
        e["id"] = l->id;
        e["text"] = l->text;
        e["said"] = l->said;
        e["when"] = l->when;
        e["origin"] = l->origin;
        e["n_sessions"] = count_of(l->n_sessions());
        e["seen_in"] = l->seen_in;
        e["sites"] = l->sites;
        e["honoured"] = l->honoured;
        e["broken"] = l->broken;
        e["occasioned"] = l->occasioned;
        e["standing"] = l->standing();
        e["compiled"] = marks.compiled.count(l->id) > 0;
        lessons.push_back(std::move(e));
    }

    sort_entries(negative);
    sort_entries(positive);

    std::vector<const Candidate*> by_sessions;
    for (const Candidate& c : catalog.candidates) by_sessions.push_back(&c);
    // Candidates are ordered by sessions, then by occurrences, both descending; the stable sort
    // keeps catalogue order on a full tie.
    std::stable_sort(by_sessions.begin(), by_sessions.end(), [](const Candidate* a, const Candidate* b) {
        if (a->n_sessions() != b->n_sessions()) return a->n_sessions() > b->n_sessions();
        return a->n_occurrences() > b->n_occurrences();
    });
    Json candidates = Json::array();
    std::int64_t unfiled = 0;
    for (const Candidate* c : by_sessions) {
        Json e = Json::object();
        e["key"] = c->key;
        e["sign"] = c->sign;
        e["classes"] = c->classes;
        e["n_sessions"] = count_of(c->n_sessions());
        e["n_occurrences"] = count_of(c->n_occurrences());
        e["axioms"] = c->axioms;
        // Promotable once seen in at least PROMOTION_SESSIONS sessions.
        e["promotable"] = c->n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS);
        e["repeats_within_a_session"] = c->repeats_within_a_session();
        e["standing"] = c->standing();
        candidates.push_back(std::move(e));
        // Counts candidates whose key has no filing.
        if (filed.find(c->key) == filed.end()) ++unfiled;
    }

    Json families = Json::array();
    for (const Family& f : FAMILIES()) {
        Json family = Json::object();
        family["id"] = f.id;
        family["name"] = f.name;
        family["question"] = f.question;
        family["about"] = f.about;
        Json rules = Json::array();
        std::int64_t n = 0, keep = 0, standing_rules = 0;
        for (const Rule* r : rules_in(f.id)) {
            Json row = Json::object();
            row["id"] = r->id;
            row["name"] = r->name;
            row["about"] = r->about;
            // A rule with no magnitude shows zeros and "not seen yet" and adds nothing to its
            // family's totals.
            auto m = magnitudes.find(r->id);
            if (m != magnitudes.end()) {
                row["n"] = m->second.classes;
                row["keep"] = m->second.keep;
                row["miss"] = m->second.miss;
                row["n_sessions"] = count_of(m->second.n_sessions());
                row["n_occurrences"] = count_of(m->second.n_occurrences());
                row["standing"] = m->second.standing();
                n += m->second.classes;
                keep += m->second.keep;
                // A rule counts as standing here when its magnitude spans at least
                // PROMOTION_SESSIONS sessions.
                if (m->second.n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS)) ++standing_rules;
            } else {
                for (const char* key : {"n", "keep", "miss", "n_sessions", "n_occurrences"}) row[key] = 0;
                row["standing"] = "not seen yet";
            }
            rules.push_back(std::move(row));
        }
        family["rules"] = std::move(rules);
        family["n"] = n;
        family["keep"] = keep;
        // The family's miss is derived as n minus keep, while each rule row carries its own miss.
        family["miss"] = n - keep;
        family["standing_rules"] = standing_rules;
        families.push_back(std::move(family));
    }

    Json out = Json::object();
    out["ok"] = true;
    out["catalog_version"] = catalog.version_stamp();
    out["families"] = std::move(families);
    out["unfiled"] = unfiled;
    out["conversations"] = count_of(loop::realized_conversations(store, catalog));
    out["positive"] = std::move(positive);
    out["negative"] = std::move(negative);
    out["candidates"] = std::move(candidates);
    out["lessons"] = std::move(lessons);
    out["compiled_ids"] = block.ids;
    out["constraint"] = block.text;
    return out;
}

Json compile_constraint(const ApiContext& context, const std::string& workspace, const std::string& host_word) {
    // A relative folder would be taken from wherever the server was started, and a missing one
    // would be created: the project must be named by its absolute path and exist.
    const std::string folder = expand_user(trim(workspace));
    if (folder.empty()) return refuse("Name the project folder to compile into.");
    if (folder.front() != '/' || !dir_exists(folder)) {
        return refuse("No folder at " + folder + ".");
    }
    std::string host = trim(host_word);
    // No host word means Claude Code; a word host_info does not know falls back to "agents" rather
    // than being refused.
    if (host.empty()) host = HOST_CLAUDE_CODE;
    if (host_info(host) == nullptr) host = "agents";
    // The compile writes a project file, so it needs a pass of the write gate; a stopping server
    // refuses it.
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return refuse(STOPPING);
    loop::CompileRequest request;
    request.host = host;
    request.workspace = folder;
    // The block goes into the file in that file's own host form, as every automatic compile writes
    // it; otherwise the constraint view would report the file out of sync.
    request.own_form = true;
    // The target is named before the write so that the refusal can name it when the compile
    // throws.
    const std::string target = rules_path(folder, host);
    loop::CompiledInto done;
    try {
        done = loop::compile_by_hand(context.store, request);
    } catch (const FileError& e) {
        std::string reason = e.sentence();
        while (!reason.empty() && reason.back() == '.') reason.pop_back();
        return refuse("Could not write " + target + ": " + reason);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["target"] = done.target;
    out["ids"] = done.block.ids;
    out["constraint"] = done.block.text;
    return out;
}

std::string compile_cause(const EventLog& events, std::size_t position) {
    // A position past the log, or a compile with no cause of its own and no recognised events
    // before it, counts as manual.
    if (position >= events.size()) return "manual";
    const Json& compile = events.at(position);
    // An event that says why it was written (a compile at installation) is taken at its word.
    const std::string own = text_of(compile, "cause");
    if (!own.empty()) return own;
    std::set<std::string> kinds;
    if (const std::optional<double> at = parse_iso(text_of(compile, "at"))) {
        // Walks back from just before the compile, gathering event kinds until an earlier compile,
        // an event whose time does not parse, or one more than COMPILE_CHAIN_SECONDS older; a
        // compile whose own time does not parse gathers nothing.
        for (std::size_t i = position; i-- > 0;) {
            const Json& e = events.at(i);
            const std::string kind = text_of(e, "event");
            if (kind == "compiled") break;
            const std::optional<double> when = parse_iso(text_of(e, "at"));
            if (!when || *at - *when > COMPILE_CHAIN_SECONDS) break;
            kinds.insert(kind);
        }
    }
    // Reflection outranks purge, which outranks rebuild: a chain holding both "purged" and
    // "disposed" gives "reflection".
    if (kinds.count("elicited") > 0 || kinds.count("disposed") > 0) return "reflection";
    if (kinds.count("purged") > 0) return "purge";
    if (kinds.count("catalog_seeded") > 0) return "rebuild";
    return "manual";
}

Json build_drift(const EventLog& events, const std::string& current) {
    Json d = Json::object();
    d["drifted"] = false;
    d["current"] = current;
    d["last_write_build"] = "";
    d["at"] = "";
    // With no current build nothing can drift, and the log is not read.
    if (current.empty()) return d;
    // Only the newest event carrying a build decides; with none, last_write_build stays empty and
    // nothing drifted.
    for (std::size_t i = events.size(); i-- > 0;) {
        const Json& e = events.at(i);
        const std::string build = text_of(e, "build");
        if (build.empty()) continue;
        d["last_write_build"] = build;
        d["at"] = text_of(e, "at");
        // The note is sent only when it is true.
        if (build != current) {
            d["drifted"] = true;
            d["note"] = DRIFT_NOTE;
        }
        break;
    }
    return d;
}

Json constraint_view(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    const Catalog catalog = catalog_of(store);
    const CompiledBlock block = compile_rules(catalog, PROMOTION_SESSIONS, HOST_CLAUDE_CODE);
    std::string folder;
    std::string host = HOST_CLAUDE_CODE;
    // The project folder and host come from the stored session; an unknown session or one without
    // a workspace lists no files.
    if (is_stored(store, session_id)) {
        if (std::optional<Session> s = store.load_session_record(session_id)) {
            folder = s->workspace;
            if (!s->host.empty()) host = s->host;
        }
    }
    Json files = Json::array();
    if (!folder.empty() && dir_exists(folder)) {
        std::map<std::string, std::string> by_form;
        for (const std::string& file : rules_targets(folder, host)) {
            const std::string form = host_of_target(file, host);
            auto it = by_form.find(form);
            if (it == by_form.end()) {
                // The block is compiled once per host form and kept trimmed, so in_sync compares
                // it without surrounding whitespace.
                it = by_form.emplace(form, trim(compile_rules(catalog, PROMOTION_SESSIONS, form).text)).first;
            }
            files.push_back(rules_file_entry(file, it->second));
        }
    }

    const EventLog events = EventLog::read(store);
    std::set<std::string> files_of;
    if (!session_id.empty()) {
        for (const std::string& id : store.conversation_of(session_id)) files_of.insert(id);
    }
    std::optional<std::size_t> last;
    for (std::size_t i = events.size(); i-- > 0;) {
        if (!events.is(i, event_kind::compiled)) continue;
        if (session_id.empty()) {
            last = i;
            break;
        }
        const std::string sid = text_of(events.at(i), "session_id");
        // With a session, the newest compile counts when it names no session, names "*", or names
        // a file of this conversation; without one, the newest compile counts.
        if (sid.empty() || sid == "*" || files_of.count(sid) > 0) {
            last = i;
            break;
        }
    }

    Json traits = Json::array();
    for (const TraitLabel& l : trait_labels(catalog, block.ids)) traits.push_back(l.to_json());
    Json out = Json::object();
    out["ok"] = true;
    out["build"] = build_drift(events, source_fingerprint());
    out["block"] = block.text;
    out["ids"] = block.ids;
    out["traits"] = std::move(traits);
    out["workspace"] = folder;
    out["files"] = std::move(files);
    out["last_written"] = last ? text_of(events.at(*last), "at") : std::string();
    out["last_written_cause"] = last ? compile_cause(events, *last) : std::string();
    out["empty"] = block.ids.empty();
    out["catalog_version"] = catalog.version_stamp();
    return out;
}

Json within_session_view(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    if (!is_stored(store, session_id)) return refuse(no_session(session_id));
    // Turns are counted from the canonical record, falling back to the asked one, and 0 when
    // neither loads; findings are looked up by the asked id.
    std::optional<Session> session = store.load_session_record(store.canonical(session_id));
    if (!session) session = store.load_session_record(session_id);
    const std::int64_t turns = session ? count_of(session->turns.size()) : 0;
    const std::vector<Trait> traits = within_session(records_of(store.conversation_findings(session_id)), turns);
    Json list = Json::array();
    std::int64_t held = 0, recurred = 0;
    for (const Trait& t : traits) {
        list.push_back(t.to_json());
        (t.recurred() ? recurred : held) += 1;
    }
    Json out = Json::object();
    out["ok"] = true;
    out["session_id"] = session_id;
    out["turns"] = turns;
    out["traits"] = std::move(list);
    out["held"] = held;
    out["recurred"] = recurred;
    out["caveat"] = CAVEAT;
    return out;
}

Json catalog_view(const ApiContext& context) {
    const Catalog catalog = catalog_of(context.store);
    std::vector<const Pattern*> patterns;
    // Every catalogue pattern is listed, ordered by sessions descending and then by id, so the
    // order is the same on every call.
    for (const Pattern& p : catalog.patterns) patterns.push_back(&p);
    std::stable_sort(patterns.begin(), patterns.end(), [](const Pattern* a, const Pattern* b) {
        if (a->n_sessions != b->n_sessions) return a->n_sessions > b->n_sessions;
        return a->id < b->id;
    });
    Json pattern_list = Json::array();
    for (const Pattern* p : patterns) {
        Json e = Json::object();
        e["id"] = p->id;
        e["name"] = p->name;
        e["trigger"] = p->trigger;
        e["axiom"] = p->axiom;
        e["conflict"] = p->conflict;
        e["origin"] = p->origin;
        e["n_sessions"] = p->n_sessions;
        e["seen_in"] = p->seen_in;
        pattern_list.push_back(std::move(e));
    }
    std::vector<const Candidate*> candidates;
    for (const Candidate& c : catalog.candidates) candidates.push_back(&c);
    // Candidates are ordered by sessions only; ties keep catalogue order through the stable sort.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate* a, const Candidate* b) { return a->n_sessions() > b->n_sessions(); });
    Json candidate_list = Json::array();
    for (const Candidate* c : candidates) {
        Json e = Json::object();
        e["key"] = c->key;
        e["classes"] = c->classes;
        e["n_sessions"] = count_of(c->n_sessions());
        e["promotable"] = c->n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS);
        candidate_list.push_back(std::move(e));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["catalog_version"] = catalog.version_stamp();
    out["patterns"] = std::move(pattern_list);
    out["candidates"] = std::move(candidate_list);
    return out;
}

// The delivery mode comes from the store and the settings together; health sends it too.
std::string delivery_view(const ApiContext& context) { return delivery_mode(context.store, context.settings); }

}  // namespace quarn::web
