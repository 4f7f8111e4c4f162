/*
 * Holds the catalogue of categories, patterns, preserves, lessons and candidates and reads and
 * writes it as one JSON document. Each entry records where it was seen as "session#turn" site
 * strings, and the record, honour and break methods add to these lists without duplicates. They
 * report whether anything changed, so a caller knows whether to save. Reading is tolerant: missing
 * fields take defaults and wrong-typed scalars become text. A list written as a non-empty non-list
 * is refused, so a later save cannot drop it. load_catalog reads the store's document, seeds it
 * when absent and refuses a newer schema. save_catalog bumps the revision and stamps the document
 * before writing.
 */
#include "realize/catalog.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <unordered_map>

#include "dispose/families.hpp"
#include "model/versions.hpp"
#include "realize/embedded.hpp"
#include "store/build_stamp.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace quarn {

// ---------------------------------------------------------------------------------------------
// Sites

std::string make_site(std::string_view session_id, std::int64_t turn) {
    // A session id may itself contain '#', so parse_site splits on the last one: ("a#b", 7) gives
    // "a#b#7", which parses back to "a#b" and 7.
    std::string out(session_id);
    out += '#';
    out += std::to_string(turn);
    return out;
}

std::optional<Site> parse_site(std::string_view site) {
    // With rfind, "a#b#12" gives session "a#b" and turn 12, while "a#" and "a" give nothing.
    std::size_t hash = site.rfind('#');
    if (hash == std::string_view::npos) return std::nullopt;
    std::string_view digits = site.substr(hash + 1);
    if (digits.empty()) return std::nullopt;
    // Only plain digits pass, which keeps "-3" and "+3" out even though from_chars would read a
    // minus sign.
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t turn = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), turn);
    // A digit run too long for std::int64_t fails here with result_out_of_range, and the site
    // counts as malformed.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return Site{std::string(site.substr(0, hash)), turn};
}

// Sorts the turns ascending and keeps duplicates. Sites of other sessions and malformed sites are
// skipped. For sites {"a#9", "b#2", "a#3"} and session "a", the result is {3, 9}.
std::vector<std::int64_t> turns_in_sites(const std::vector<std::string>& sites, std::string_view session_id) {
    std::vector<std::int64_t> turns;
    for (const std::string& s : sites) {
        std::size_t hash = s.rfind('#');
        if (hash == std::string::npos || std::string_view(s).substr(0, hash) != session_id) continue;
        if (auto parsed = parse_site(s)) turns.push_back(parsed->turn);
    }
    std::sort(turns.begin(), turns.end());
    return turns;
}

// True only when some session listed in seen_in holds two or more well-formed sites. For seen_in
// {"a"} and sites {"a#3", "a#9"} it is true; for sites {"a#3", "b#9"} it is false. Sites of
// sessions missing from seen_in never count.
bool repeats_in_sites(const std::vector<std::string>& seen_in, const std::vector<std::string>& sites) {
    if (sites.size() < 2 || seen_in.empty()) return false;
    // The keys are views into the strings of `sites`, which outlive this map because it is local
    // to the call.
    std::unordered_map<std::string_view, int> per_session;
    for (const std::string& s : sites) {
        std::size_t hash = s.rfind('#');
        if (hash == std::string::npos || !parse_site(s)) continue;
        ++per_session[std::string_view(s).substr(0, hash)];
    }
    for (const std::string& sid : seen_in) {
        auto it = per_session.find(sid);
        if (it != per_session.end() && it->second >= 2) return true;
    }
    return false;
}

namespace {

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A linear search keeps each list free of duplicates in first-added order. The return value feeds
// the change flags of the record methods.
bool add_new(std::vector<std::string>& list, const std::string& value) {
    if (contains(list, value)) return false;
    list.push_back(value);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Tolerant reading: unknown keys ignored, missing ones take their defaults.

[[noreturn]] void lacks(std::string_view field) {
    // Throws only the fragment about the missing field. read_entries catches it and prefixes the
    // entry's kind, position and id.
    throw CatalogInvalid("has no \"" + std::string(field) + "\"");
}

// A value of the wrong type is kept as text rather than refused: a number becomes its printed
// form, and an array or object becomes one compact JSON line.
std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_primitive()) return json_as_text(v);
    return json_compact_line(v);
}

// Only a missing key or null takes the fallback. A present empty string stays "", so an origin
// written as "" is not replaced by the default.
std::string read_text(const Json& d, const char* key, std::string fallback = "") {
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return fallback;
    return text_of(*it);
}

// An array's entries are each turned to text. A single non-empty string becomes a one-entry list.
// Numbers, booleans, objects and "" give an empty list.
std::vector<std::string> read_list(const Json& d, const char* key) {
    std::vector<std::string> out;
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return out;
    if (it->is_array()) {
        out.reserve(it->size());
        for (const Json& e : *it) out.push_back(text_of(e));
    } else if (it->is_string()) {
        // A single wording written where a list belongs is kept as a one-entry list.
        if (!it->get_ref<const std::string&>().empty()) out.push_back(it->get<std::string>());
    }
    return out;
}

// Integers come through as they are, and floats are truncated toward zero, so 3.9 gives 3.
// Booleans give 1 or 0. A string counts only if all of its trimmed text is a decimal number, so "
// 12 " gives 12 and "12x" gives 0. Every other case gives 0, a missing key and null included.
std::int64_t read_int(const Json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return 0;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_string()) {
        std::string t = trim(it->get<std::string>());
        std::int64_t n = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && ptr == t.data() + t.size()) return n;
    }
    return 0;
}

// A null field counts as absent, so a required field written as null is reported missing. An empty
// string still counts as present.
bool has(const Json& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && !it->is_null();
}

Json list_json(const std::vector<std::string>& list) {
    Json a = Json::array();
    for (const std::string& s : list) a.push_back(s);
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Category

Json Category::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["about"] = about;
    return d;
}

// id and name must be present and not null; about may be missing and then reads as "".
Category Category::from_dict(const Json& d) {
    if (!has(d, "id")) lacks("id");
    if (!has(d, "name")) lacks("name");
    Category c;
    c.id = read_text(d, "id");
    c.name = read_text(d, "name");
    c.about = read_text(d, "about");
    return c;
}

// ---------------------------------------------------------------------------------------------
// Pattern

bool Pattern::record_session(const std::string& session_id, const std::string& class_, TurnIndex turn) {
    bool changed = add_new(seen_in, session_id);
    auto n = static_cast<std::int64_t>(seen_in.size());
    // n_sessions is set to the size of seen_in on every call, even when the session was already
    // listed. A stored count that disagreed with seen_in is corrected here and reported as a
    // change.
    if (n_sessions != n) {
        n_sessions = n;
        changed = true;
    }
    if (!class_.empty()) changed |= add_new(classes, class_);
    // A site is recorded only when a turn is given, so seen_in can name a session that has no
    // site.
    if (turn) changed |= add_new(sites, make_site(session_id, *turn));
    return changed;
}

std::vector<std::int64_t> Pattern::turns_in(std::string_view session_id) const {
    return turns_in_sites(sites, session_id);
}

bool Pattern::repeats_within_a_session() const { return repeats_in_sites(seen_in, sites); }

Json Pattern::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["trigger"] = trigger;
    d["behavior"] = behavior;
    d["axiom"] = axiom;
    d["conflict"] = conflict;
    d["origin"] = origin;
    d["category"] = category;
    d["aliases"] = list_json(aliases);
    d["n_sessions"] = n_sessions;
    d["seen_in"] = list_json(seen_in);
    d["tendency"] = tendency;
    d["seed_sessions"] = list_json(seed_sessions);
    d["classes"] = list_json(classes);
    d["admitted_at"] = admitted_at;
    d["sites"] = list_json(sites);
    return d;
}

// n_sessions is taken as stored and not checked against seen_in; the next record_session brings it
// in line. origin defaults to "seed" only when missing or null.
Pattern Pattern::from_dict(const Json& d) {
    if (!has(d, "id")) lacks("id");
    if (!has(d, "name")) lacks("name");
    Pattern p;
    p.id = read_text(d, "id");
    p.name = read_text(d, "name");
    p.trigger = read_text(d, "trigger");
    p.behavior = read_text(d, "behavior");
    p.axiom = read_text(d, "axiom");
    p.conflict = read_text(d, "conflict");
    p.origin = read_text(d, "origin", "seed");
    p.category = read_text(d, "category");
    p.aliases = read_list(d, "aliases");
    p.n_sessions = read_int(d, "n_sessions");
    p.seen_in = read_list(d, "seen_in");
    p.tendency = read_text(d, "tendency");
    p.seed_sessions = read_list(d, "seed_sessions");
    p.classes = read_list(d, "classes");
    p.admitted_at = read_text(d, "admitted_at");
    p.sites = read_list(d, "sites");
    return p;
}

// ---------------------------------------------------------------------------------------------
// Preserve

bool Preserve::record_session(const std::string& session_id, const std::string& class_, TurnIndex turn) {
    bool changed = false;
    // An empty session id adds nothing to seen_in, but the class and a site built from it are
    // still recorded.
    if (!session_id.empty()) changed |= add_new(seen_in, session_id);
    auto n = static_cast<std::int64_t>(seen_in.size());
    if (n_sessions != n) {
        n_sessions = n;
        changed = true;
    }
    if (!class_.empty()) changed |= add_new(classes, class_);
    if (turn) changed |= add_new(sites, make_site(session_id, *turn));
    return changed;
}

std::vector<std::int64_t> Preserve::turns_in(std::string_view session_id) const {
    return turns_in_sites(sites, session_id);
}

bool Preserve::repeats_within_a_session() const { return repeats_in_sites(seen_in, sites); }

Json Preserve::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["text"] = text;
    d["origin"] = origin;
    d["category"] = category;
    d["aliases"] = list_json(aliases);
    d["n_sessions"] = n_sessions;
    d["seen_in"] = list_json(seen_in);
    d["classes"] = list_json(classes);
    d["seed_sessions"] = list_json(seed_sessions);
    d["admitted_at"] = admitted_at;
    d["sites"] = list_json(sites);
    return d;
}

Preserve Preserve::from_dict(const Json& d) {
    if (!has(d, "id")) lacks("id");
    if (!has(d, "text")) lacks("text");
    Preserve p;
    p.id = read_text(d, "id");
    p.text = read_text(d, "text");
    p.origin = read_text(d, "origin", "seed");
    p.category = read_text(d, "category");
    p.aliases = read_list(d, "aliases");
    p.n_sessions = read_int(d, "n_sessions");
    p.seen_in = read_list(d, "seen_in");
    p.classes = read_list(d, "classes");
    p.seed_sessions = read_list(d, "seed_sessions");
    p.admitted_at = read_text(d, "admitted_at");
    p.sites = read_list(d, "sites");
    return p;
}

// ---------------------------------------------------------------------------------------------
// Lesson

bool Lesson::record(const std::string& session_id, const std::string& class_, TurnIndex turn) {
    bool changed = false;
    if (!session_id.empty()) changed |= add_new(seen_in, session_id);
    if (!class_.empty()) changed |= add_new(classes, class_);
    if (turn) changed |= add_new(sites, make_site(session_id, *turn));
    return changed;
}

// Without a turn nothing is recorded and the result is false. Otherwise it is true only the first
// time this site is honoured. break_at and occasioned_by follow the same rule for their own lists.
bool Lesson::honour(const std::string& session_id, TurnIndex turn) {
    return turn && add_new(honoured, make_site(session_id, *turn));
}

bool Lesson::break_at(const std::string& session_id, TurnIndex turn) {
    return turn && add_new(broken, make_site(session_id, *turn));
}

bool Lesson::occasioned_by(const std::string& session_id, TurnIndex turn) {
    return turn && add_new(occasioned, make_site(session_id, *turn));
}

// Inside a session where the lesson was taught, a turn counts only if it comes after the earliest
// teaching turn there. Taught at turns 4 and 10, turn 6 gives true and turn 4 gives false. In any
// other session, any teaching anywhere counts. Without a turn the answer is false.
bool Lesson::taught_before(std::string_view session_id, TurnIndex turn) const {
    if (!turn) return false;
    std::vector<std::int64_t> here = turns_in_sites(sites, session_id);
    if (!here.empty()) return *turn > here.front();
    return !sites.empty();
}

std::vector<std::int64_t> Lesson::turns_in(std::string_view session_id, Sites which) const {
    // Sites::taught, and any value outside the listed cases, fall through to the teaching sites.
    switch (which) {
        case Sites::honoured: return turns_in_sites(honoured, session_id);
        case Sites::broken: return turns_in_sites(broken, session_id);
        case Sites::occasioned: return turns_in_sites(occasioned, session_id);
        case Sites::taught: break;
    }
    return turns_in_sites(sites, session_id);
}

// The counts after the first are sizes of whole site lists across all sessions. For example it can
// read "taught in 2 session(s), after 1 miss(es), honoured 3×". An empty list leaves its clause
// out.
std::string Lesson::standing() const {
    std::string out = "taught in " + std::to_string(n_sessions()) + " session(s)";
    if (!occasioned.empty()) out += ", after " + std::to_string(occasioned.size()) + " miss(es)";
    if (!honoured.empty()) out += ", honoured " + std::to_string(honoured.size()) + "\u00d7";
    if (!broken.empty()) out += ", broken " + std::to_string(broken.size()) + "\u00d7";
    return out;
}

Json Lesson::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["text"] = text;
    d["said"] = said;
    d["when"] = when;
    d["origin"] = origin;
    d["seen_in"] = list_json(seen_in);
    d["classes"] = list_json(classes);
    d["sites"] = list_json(sites);
    d["honoured"] = list_json(honoured);
    d["broken"] = list_json(broken);
    d["occasioned"] = list_json(occasioned);
    d["admitted_at"] = admitted_at;
    return d;
}

// id, text and said must be present; origin defaults to "user".
Lesson Lesson::from_dict(const Json& d) {
    for (const char* field : {"id", "text", "said"}) {
        if (!has(d, field)) lacks(field);
    }
    Lesson l;
    l.id = read_text(d, "id");
    l.text = read_text(d, "text");
    l.said = read_text(d, "said");
    l.when = read_text(d, "when");
    l.origin = read_text(d, "origin", "user");
    l.seen_in = read_list(d, "seen_in");
    l.classes = read_list(d, "classes");
    l.sites = read_list(d, "sites");
    l.honoured = read_list(d, "honoured");
    l.broken = read_list(d, "broken");
    l.occasioned = read_list(d, "occasioned");
    l.admitted_at = read_text(d, "admitted_at");
    return l;
}

// ---------------------------------------------------------------------------------------------
// Candidate

std::vector<std::int64_t> Candidate::turns_in(std::string_view session_id) const {
    return turns_in_sites(sites, session_id);
}

bool Candidate::repeats_within_a_session() const { return repeats_in_sites(seen_in, sites); }

// Chooses among three wordings. With seen_in {"a"} and sites {"a#9", "a#3"}, it reads "repeated 2
// times in one session, turns 3, 9".
std::string Candidate::standing() const {
    if (n_sessions() >= 2) return "recurred in " + std::to_string(n_sessions()) + " sessions";
    if (repeats_within_a_session()) {
        // seen_in cannot be empty here, because repeats_in_sites returns false for an empty
        // seen_in.
        std::vector<std::int64_t> turns = turns_in(seen_in.front());
        std::string list;
        for (std::size_t i = 0; i < turns.size(); ++i) {
            if (i) list += ", ";
            list += std::to_string(turns[i]);
        }
        return "repeated " + std::to_string(turns.size()) + " times in one session, turns " + list;
    }
    return "mentioned once";
}

// Quotes are written back exactly as they were read, as JSON values of any shape.
Json Candidate::to_dict() const {
    Json d = Json::object();
    d["key"] = key;
    d["sign"] = sign;
    d["classes"] = list_json(classes);
    d["seen_in"] = list_json(seen_in);
    d["axioms"] = list_json(axioms);
    Json q = Json::array();
    for (const Json& o : quotes) q.push_back(o);
    d["quotes"] = std::move(q);
    d["sites"] = list_json(sites);
    return d;
}

// A candidate is known by its key and sign together, and sign defaults to "negative". Quotes are
// kept only when written as an array, and each element is kept whatever its type.
Candidate Candidate::from_dict(const Json& d) {
    if (!has(d, "key")) lacks("key");
    Candidate c;
    c.key = read_text(d, "key");
    c.sign = read_text(d, "sign", "negative");
    c.classes = read_list(d, "classes");
    c.seen_in = read_list(d, "seen_in");
    c.axioms = read_list(d, "axioms");
    auto it = d.find("quotes");
    if (it != d.end() && it->is_array()) {
        for (const Json& o : *it) c.quotes.push_back(o);
    }
    c.sites = read_list(d, "sites");
    return c;
}

// ---------------------------------------------------------------------------------------------
// Catalog lookups

namespace {

// A linear scan that returns the first entry with that id. The pointer points into the vector, so
// it is invalidated when that vector grows or shrinks.
template <class T, class V>
T* first_with(V& list, std::string_view id) {
    for (auto& e : list) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

}  // namespace

const Pattern* Catalog::get(std::string_view id) const { return first_with<const Pattern>(patterns, id); }
Pattern* Catalog::get(std::string_view id) { return first_with<Pattern>(patterns, id); }
const Preserve* Catalog::preserve_by(std::string_view id) const { return first_with<const Preserve>(preserve, id); }
Preserve* Catalog::preserve_by(std::string_view id) { return first_with<Preserve>(preserve, id); }
const Lesson* Catalog::lesson_by(std::string_view id) const { return first_with<const Lesson>(lessons, id); }
Lesson* Catalog::lesson_by(std::string_view id) { return first_with<Lesson>(lessons, id); }
const Category* Catalog::category(std::string_view id) const { return first_with<const Category>(categories, id); }
Category* Catalog::category(std::string_view id) { return first_with<Category>(categories, id); }

// A key may appear once per sign, so the same key with another sign is a different candidate.
const Candidate* Catalog::candidate(std::string_view key, std::string_view sign) const {
    for (const Candidate& c : candidates) {
        if (c.key == key && c.sign == sign) return &c;
    }
    return nullptr;
}

Candidate* Catalog::candidate(std::string_view key, std::string_view sign) {
    // The object is non-const here, so casting away the const of the shared lookup's result is
    // allowed.
    return const_cast<Candidate*>(static_cast<const Catalog*>(this)->candidate(key, sign));
}

namespace {

// The count starts one past the number of entries that match, then advances past any id already
// taken. With patterns U-1 and U-3, n starts at 3, "U-3" is taken, and the result is "U-4". Gaps
// below the count, such as U-2 here, are never reused. With count_all every entry is counted,
// whatever its prefix.
template <class V>
std::string next_id(const V& list, std::string_view prefix, bool count_all) {
    std::size_t n = 1;
    for (const auto& e : list) {
        if (count_all || starts_with(e.id, prefix)) ++n;
    }
    auto taken = [&](const std::string& id) {
        for (const auto& e : list) {
            if (e.id == id) return true;
        }
        return false;
    };
    std::string id = std::string(prefix) + std::to_string(n);
    while (taken(id)) id = std::string(prefix) + std::to_string(++n);
    return id;
}

template <class T>
std::vector<const T*> observed(const std::vector<T>& list) {
    std::vector<const T*> out;
    for (const T& e : list) {
        if (e.n_sessions > 0) out.push_back(&e);
    }
    std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) {
        if (a->n_sessions != b->n_sessions) return a->n_sessions > b->n_sessions;
        return a->id < b->id;
    });
    return out;
}

}  // namespace

std::string Catalog::next_user_id() const { return next_id(patterns, "U-", false); }
std::string Catalog::next_preserve_id() const { return next_id(preserve, "W-", false); }
std::string Catalog::next_lesson_id() const { return next_id(lessons, "L-", true); }

std::vector<const Pattern*> Catalog::observed_patterns() const { return observed(patterns); }
std::vector<const Preserve*> Catalog::observed_preserves() const { return observed(preserve); }

// Unlike observed, every lesson is listed, even one never taught. Ties go by earlier admitted_at
// as text, then by id.
std::vector<const Lesson*> Catalog::observed_lessons() const {
    std::vector<const Lesson*> out;
    out.reserve(lessons.size());
    for (const Lesson& l : lessons) out.push_back(&l);
    std::stable_sort(out.begin(), out.end(), [](const Lesson* a, const Lesson* b) {
        if (a->n_sessions() != b->n_sessions()) return a->n_sessions() > b->n_sessions();
        if (a->admitted_at != b->admitted_at) return a->admitted_at < b->admitted_at;
        return a->id < b->id;
    });
    return out;
}

std::vector<CategoryRow> Catalog::by_category() const {
    // Categories that are not families get this position, one past the last family, so they sort
    // after every family and keep their relative order.
    const std::size_t others = FAMILIES().size();
    auto place = [&](const std::string& id) {
        const auto& fams = FAMILIES();
        for (std::size_t i = 0; i < fams.size(); ++i) {
            if (fams[i].id == id) return i;
        }
        return others;
    };
    std::vector<std::pair<std::size_t, const Category*>> order;
    order.reserve(categories.size());
    for (const Category& c : categories) order.emplace_back(place(c.id), &c);
    // The sort is stable, so categories at the same position, among them all non-family ones, keep
    // their catalogue order.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<const Pattern*> obs_p = observed_patterns();
    std::vector<const Preserve*> obs_w = observed_preserves();
    // Observed entries by category id, each list in observed order.
    std::unordered_map<std::string_view, std::vector<const Pattern*>> pats;
    std::unordered_map<std::string_view, std::vector<const Preserve*>> keeps;
    // The map keys are views into the entries' category strings and stay valid only while the
    // catalogue is unchanged during this call. An observed entry whose category id matches no
    // category ends up in no row.
    for (const Pattern* p : obs_p) pats[p->category].push_back(p);
    for (const Preserve* w : obs_w) keeps[w->category].push_back(w);

    struct Ranked {
        CategoryRow row;
        bool family = false;
        std::int64_t weight = 0;
    };
    std::vector<Ranked> rows;
    for (const auto& [pl, cat] : order) {
        Ranked r;
        r.row.category = cat;
        if (auto it = pats.find(cat->id); it != pats.end()) r.row.patterns = it->second;
        if (auto it = keeps.find(cat->id); it != keeps.end()) r.row.preserves = it->second;
        // A category with no observed pattern or preserve gets no row at all.
        if (r.row.patterns.empty() && r.row.preserves.empty()) continue;
        r.family = pl < others;
        // The weight is the sum of n_sessions over the row's entries. For example, patterns seen
        // in 3 and 1 sessions plus a preserve seen in 2 give a weight of 6.
        for (const Pattern* p : r.row.patterns) r.weight += p->n_sessions;
        for (const Preserve* w : r.row.preserves) r.weight += w->n_sessions;
        rows.push_back(std::move(r));
    }
    // Family rows come before other rows, and heavier rows come first within each group. A stable
    // sort keeps the family order between rows of equal weight.
    std::stable_sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
        if (a.family != b.family) return a.family;
        return a.weight > b.weight;
    });
    std::vector<CategoryRow> out;
    out.reserve(rows.size());
    for (Ranked& r : rows) out.push_back(std::move(r.row));
    return out;
}

std::string Catalog::version_stamp() const {
    // A catalogue version of "c7" at revision 4 gives "c7+r4", and an empty version gives
    // "unknown+r4".
    return (catalog_version.empty() ? std::string("unknown") : catalog_version) + "+r" + std::to_string(revision);
}

// ---------------------------------------------------------------------------------------------
// The catalog.json document

Json Catalog::to_dict() const {
    Json d = Json::object();
    d["schema_version"] = schema_version;
    d["catalog_version"] = catalog_version;
    d["revision"] = revision;
    Json cats = Json::array();
    for (const Category& c : categories) cats.push_back(c.to_dict());
    d["categories"] = std::move(cats);
    Json pats = Json::array();
    for (const Pattern& p : patterns) pats.push_back(p.to_dict());
    d["patterns"] = std::move(pats);
    Json keeps = Json::array();
    for (const Preserve& w : preserve) keeps.push_back(w.to_dict());
    d["preserve"] = std::move(keeps);
    Json cands = Json::array();
    for (const Candidate& c : candidates) cands.push_back(c.to_dict());
    d["candidates"] = std::move(cands);
    Json less = Json::array();
    for (const Lesson& l : lessons) less.push_back(l.to_dict());
    d["lessons"] = std::move(less);
    return d;
}

namespace {

// Reads one list of entries. A list written as something else than a list (and not empty) is
// refused rather than read as empty, so that a later save cannot drop what it held.
template <class T>
void read_entries(const Json& d, const char* key, std::string_view kind, std::vector<T>& out) {
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return;
    if (!it->is_array()) {
        bool empty = (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                     (it->is_object() && it->empty()) || (it->is_boolean() && !it->get<bool>());
        if (empty) return;
        throw CatalogInvalid("\"" + std::string(key) + "\" is not a list");
    }
    out.reserve(it->size());
    std::size_t i = 0;
    for (const Json& e : *it) {
        // A non-object element is refused before from_dict is called, so its message carries no
        // id.
        if (!e.is_object()) throw CatalogInvalid(std::string(kind) + " " + std::to_string(i + 1) + " is not an object");
        try {
            out.push_back(T::from_dict(e));
        } catch (const CatalogInvalid& err) {
            std::string where = std::string(kind) + " " + std::to_string(i + 1);
            auto id = e.find("id");
            if (id == e.end()) id = e.find("key");
            if (id != e.end() && id->is_string()) where += " (" + id->get<std::string>() + ")";
            throw CatalogInvalid(where + " " + err.what());
        }
        ++i;
    }
}

// A numeric schema_version such as 3 comes back as "3". Both null and a missing key give "".
std::string schema_text(const Json& d) {
    auto it = d.find("schema_version");
    if (it == d.end()) return "";
    return text_of(*it);
}

}  // namespace

// A missing or empty catalog_version reads as "unknown", and a missing schema_version as this
// engine's own. Lists are read in a fixed order, so the first bad list in that order is the one
// reported.
Catalog Catalog::from_dict(const Json& d) {
    if (!d.is_object()) throw CatalogInvalid("the document is not a JSON object");
    Catalog c;
    c.catalog_version = read_text(d, "catalog_version");
    if (c.catalog_version.empty()) c.catalog_version = "unknown";
    c.schema_version = schema_text(d);
    if (c.schema_version.empty()) c.schema_version = CATALOG_SCHEMA_VERSION;
    c.revision = read_int(d, "revision");
    read_entries(d, "categories", "category", c.categories);
    read_entries(d, "patterns", "pattern", c.patterns);
    read_entries(d, "preserve", "preserve", c.preserve);
    read_entries(d, "candidates", "candidate", c.candidates);
    read_entries(d, "lessons", "lesson", c.lessons);
    return c;
}

// ---------------------------------------------------------------------------------------------
// Schema guard, seeding, loading and saving

namespace {

std::string too_new_sentence(const std::string& store_version, const std::string& engine_version,
                             const std::string& written_by) {
    // The "last written by" clause appears only when the document names its writer.
    std::string who = written_by.empty() ? "" : " (last written by engine " + written_by + ")";
    return "this store's catalogue is schema " + store_version + who + ", and this engine only knows schema " +
           engine_version + ". Run the newer engine on it; this one will not write to it.";
}

// The schema number of a document: trimmed text read as a decimal integer; anything else is 0.
// A number too large to hold still counts as newer than any schema this engine knows.
long long schema_number(const std::string& text) {
    // Blank text counts as schema 3. "+4" gives 4, "-2" gives -2, and "3.0" or "abc" give 0.
    std::string t = trim(text);
    if (t.empty()) return 3;
    std::size_t i = 0;
    bool negative = false;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        i = 1;
    }
    if (i == t.size()) return 0;
    for (std::size_t j = i; j < t.size(); ++j) {
        if (t[j] < '0' || t[j] > '9') return 0;
    }
    long long n = 0;
    auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + t.size(), n);
    // A positive number too large to hold becomes the largest value, so the guard still sees it as
    // newer. A negative one becomes 0.
    if (ec == std::errc::result_out_of_range) return negative ? 0 : std::numeric_limits<long long>::max();
    if (ec != std::errc()) return 0;
    return negative ? -n : n;
}

}  // namespace

// The base class is built first from the still-intact arguments, and only then are they moved into
// the members, so the message always holds all three values.
CatalogTooNew::CatalogTooNew(std::string store_version, std::string engine_version, std::string written_by)
    : QuarnError(too_new_sentence(store_version, engine_version, written_by)),
      store_version_(std::move(store_version)),
      engine_version_(std::move(engine_version)),
      written_by_(std::move(written_by)) {}

// Both unparsable seed text and seed content from_dict refuses surface as CatalogInvalid naming
// the shipped seed.
Catalog seed_catalog() {
    std::string_view text = data::catalog_seed();
    std::optional<Json> doc = try_parse_json(text);
    if (!doc) throw CatalogInvalid("the seed catalogue shipped with this engine is not valid JSON");
    try {
        return Catalog::from_dict(*doc);
    } catch (const CatalogInvalid& e) {
        throw CatalogInvalid(std::string("the seed catalogue shipped with this engine cannot be used: ") + e.what());
    }
}

// A store with no catalogue document gets the seed, which is written, logged as an event with its
// version and pattern count, and returned. The seed is written through save_catalog_doc directly,
// so its revision is not bumped and no written_by is added. A document that cannot be parsed is
// left on disk and the error is passed on with advice.
Catalog load_catalog(const Store& store) {
    std::optional<Json> doc;
    try {
        doc = store.load_catalog_doc();
    } catch (const JsonError& e) {
        throw JsonError(std::string(e.what()) + " The catalogue was left as it is; mend or remove it.");
    }
    if (!doc) {
        Catalog seed = seed_catalog();
        store.save_catalog_doc(seed.to_dict());
        Json fields = Json::object();
        fields["catalog_version"] = seed.catalog_version;
        fields["patterns"] = seed.patterns.size();
        store.append_event(event_kind::catalog_seeded, fields);
        return seed;
    }
    // The schema check runs before from_dict so that a newer document is refused instead of being
    // read with its unknown fields dropped. A non-object document skips the check and is refused
    // by from_dict.
    if (doc->is_object()) {
        std::string version = schema_text(*doc);
        if (version.empty()) version = CATALOG_SCHEMA_VERSION;
        // Schema "4" throws CatalogTooNew, while "3", "2" and unreadable text such as "x" (which
        // reads as 0) go on to be read.
        if (schema_number(version) > 3) {
            throw CatalogTooNew(version, CATALOG_SCHEMA_VERSION, read_text(*doc, "written_by"));
        }
    }
    try {
        return Catalog::from_dict(*doc);
    } catch (const CatalogInvalid& e) {
        throw CatalogInvalid("the catalogue " + store.catalog_path() + " cannot be used: " + e.what() +
                             ". Mend or remove the file; it has been left as it is.");
    }
}

void save_catalog(const Store& store, Catalog& catalog) {
    // The caller's catalogue is changed before the write, so its revision matches the stored one.
    // If the write throws, the increment stays in memory. Setting the schema to this engine's own
    // is what upgrades an older document on its next save.
    catalog.revision += 1;
    catalog.schema_version = CATALOG_SCHEMA_VERSION;
    Json doc = catalog.to_dict();
    doc["written_by"] = source_fingerprint();
    store.save_catalog_doc(doc);
}

}  // namespace quarn
