/*
 * Computes recurrence counts: within a session from finding rows, across sessions from the event
 * log. lessons_within_session pairs each taught row with later bound misses that contradict its
 * turn or name it in `breaks`. within_session groups windowed misses by class and splits their
 * turns at the first window's last turn. Across sessions, DisposalOrder fixes the session order
 * and each session's first disposal time, and compile_times gives each id's first compile time.
 * measure and measure_rules then split per-session counts from realized events into before and
 * after that time.
 */
#include "realize/measure.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "store/event_log.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// A non-object or a missing key gives an empty string. Non-string values are rendered through
// json_as_text.
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return json_as_text(*it);
}

// Only integer values count; a float or a string turn yields nothing.
std::optional<std::int64_t> int_of(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// The last turn of the row's reflection window, when the row carries a window.
std::optional<std::int64_t> window_last_turn(const Disposal& row) {
    if (!row.window) return std::nullopt;
    return (*row.window)[2];
}

// Turns 3 and 7 give "3, 7"; no turns give an empty string.
std::string join_turns(const std::vector<std::int64_t>& turns) {
    std::string out;
    for (std::int64_t t : turns) {
        if (!out.empty()) out += ", ";
        out += std::to_string(t);
    }
    return out;
}

// Turns are taken as zero-based: with 10 total turns, turn 7 is followed by 10 - 1 - 7 = 2 turns.
// A turn at or past the end gives 0.
std::int64_t turns_following(std::int64_t total_turns, std::int64_t turn) {
    return std::max<std::int64_t>(0, total_turns - 1 - turn);
}

// Collapsing white space and lowercasing lets short forms compare regardless of spacing and case.
std::string normal_form(std::string_view text) { return lower(collapse(text)); }

Json pairs_json(const std::vector<SessionCount>& pairs) {
    Json list = Json::array();
    // Each pair becomes a two-element array of session id and count.
    for (const auto& [session_id, count] : pairs) list.push_back(Json::array({session_id, count}));
    return list;
}

std::int64_t total(const std::vector<SessionCount>& pairs) {
    std::int64_t sum = 0;
    for (const auto& pair : pairs) sum += pair.second;
    return sum;
}

// The sessions in the order they were first disposed, with the time of that first disposal.
struct DisposalOrder {
    std::vector<std::string> sessions;
    std::unordered_map<std::string, std::string> disposed_at;

    // Only a session's first disposed event counts. Later ones add neither a time nor a second
    // place in the order. A missing session_id is grouped under the empty string.
    explicit DisposalOrder(const std::vector<Json>& events) {
        for (const Json& e : events) {
            if (text_of(e, "event") != event_kind::disposed) continue;
            std::string session_id = text_of(e, "session_id");
            if (disposed_at.emplace(session_id, text_of(e, "at")).second) sessions.push_back(session_id);
        }
    }

    // Strictly later than the compile: a disposal in the very second of the compile produced the
    // block and never ran under it.
    bool after(const std::string& session_id, const std::string& compiled_at) const {
        // Times compare as text, so the split relies on the time strings ordering lexically. An
        // empty compile time puts every session before. at() throws for a session never disposed;
        // the callers here pass only ids taken from `sessions`.
        return !compiled_at.empty() && disposed_at.at(session_id) > compiled_at;
    }
};

// First compile time of every id a `compiled` event listed (only rule ids when asked).
std::map<std::string, std::string> compile_times(const std::vector<Json>& events, bool rules_only) {
    // emplace keeps the first time per id, so a later compile never moves the split.
    std::map<std::string, std::string> times;
    for (const Json& e : events) {
        if (text_of(e, "event") != event_kind::compiled) continue;
        // A compiled event without a patterns array contributes nothing. All ids in one event
        // share that event's `at` time.
        auto ids = e.find("patterns");
        if (ids == e.end() || !ids->is_array()) continue;
        const std::string at = text_of(e, "at");
        for (const Json& id : *ids) {
            // Non-string ids are rendered as text before the rule test.
            std::string text = id.is_string() ? id.get<std::string>() : json_as_text(id);
            if (rules_only && !is_rule(text)) continue;
            times.emplace(text, at);
        }
    }
    return times;
}

const Json& list_of(const Json& event, const char* key) {
    // The static empty array lets callers loop over a missing or non-array key, returning by
    // reference without a copy.
    static const Json empty = Json::array();
    auto it = event.find(key);
    return (it != event.end() && it->is_array()) ? *it : empty;
}

}  // namespace

std::string Trait::verdict() const {
    // Both kinds test recurrence first, then the zero-turn case; only the wording differs. E.g. a
    // lesson with after [5, 9] reads "broken at turn 5, 9 despite being taught".
    if (kind == "lesson") {
        if (recurred()) return "broken at turn " + join_turns(after) + " despite being taught";
        if (turns_since == 0) return "taught on the last turn; nothing followed it yet";
        return "not broken in the " + std::to_string(turns_since) + " turn(s) that followed";
    }
    if (recurred()) return "recurred at turn " + join_turns(after) + " despite the realization";
    if (turns_since == 0) return "realized on the last window; nothing followed it yet";
    return "did not recur in the " + std::to_string(turns_since) + " turn(s) that followed";
}

Json Trait::to_json() const {
    // recurred and verdict are derived at serialization time, not stored.
    Json j = Json::object();
    j["key"] = key;
    j["kind"] = kind;
    j["session_id"] = session_id;
    j["realized_after_turn"] = realized_after_turn;
    j["before"] = before;
    j["after"] = after;
    j["turns_since"] = turns_since;
    j["recurred"] = recurred();
    j["verdict"] = verdict();
    return j;
}

std::vector<Trait> lessons_within_session(const std::vector<Disposal>& findings, std::int64_t total_turns) {
    std::vector<Trait> out;
    // All bound findings are gathered first, so a miss listed before the taught row can still
    // break it.
    std::vector<const Disposal*> misses;
    for (const Disposal& row : findings) {
        if (row.bound_as("finding")) misses.push_back(&row);
    }
    std::set<std::string> seen;
    for (const Disposal& row : findings) {
        if (!row.bound_as("taught")) continue;
        const std::string& short_form = row.class_;
        // Only the first taught row of each short form becomes a lesson. Duplicates are skipped
        // even when they come from another session.
        if (!seen.insert(short_form).second) continue;
        Trait t;
        t.key = "lesson \u00b7 " + short_form;
        t.kind = "lesson";
        t.session_id = row.session_id;
        // A taught row without a cited turn counts as taught at turn 0.
        t.realized_after_turn = row.cited_turn().value_or(0);
        const std::string wanted = normal_form(short_form);
        for (const Disposal* miss : misses) {
            const std::int64_t turn = miss->cited_turn().value_or(0);
            // Only misses cited strictly after the teaching turn can break the lesson. A miss
            // without a cited turn counts as turn 0.
            if (turn <= t.realized_after_turn) continue;
            bool breaks = false;
            const Json& act = miss->act;
            if (act.is_object() && text_of(act, "kind") == "contradicted_by") {
                // A contradicted_by act breaks the lesson only when its integer turn equals the
                // teaching turn. A miss citing another turn can still break the lesson by name
                // below.
                breaks = int_of(act, "turn") == t.realized_after_turn;
            }
            if (!breaks) {
                const std::string named = normal_form(miss->breaks);
                // An empty `breaks` never matches, even against an empty short form.
                breaks = !named.empty() && named == wanted;
            }
            if (breaks) t.after.push_back(turn);
        }
        std::sort(t.after.begin(), t.after.end());
        t.turns_since = turns_following(total_turns, t.realized_after_turn);
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<Trait> within_session(const std::vector<Disposal>& findings, std::int64_t total_turns) {
    std::vector<Trait> lessons = lessons_within_session(findings, total_turns);

    struct Occurrence {
        std::int64_t window_last;
        std::int64_t turn;
        std::string session_id;
    };
    std::vector<std::pair<std::string, std::vector<Occurrence>>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    // `any` records whether some finding carried a window, even one with an empty class. When none
    // did, only the lessons come back, unsorted.
    bool any = false;
    for (const Disposal& row : findings) {
        if (!row.bound_as("finding")) continue;
        std::optional<std::int64_t> last = window_last_turn(row);
        if (!last) continue;
        any = true;
        const std::string& class_ = row.class_;
        if (class_.empty()) continue;
        // group_of maps each class to its index in groups, so groups stay in the order their
        // classes first appear.
        auto [it, fresh] = group_of.emplace(class_, groups.size());
        if (fresh) groups.emplace_back(class_, std::vector<Occurrence>{});
        groups[it->second].second.push_back({*last, row.cited_turn().value_or(0), row.session_id});
    }
    if (!any) return lessons;

    std::vector<Trait> out;
    for (auto& [class_, rows] : groups) {
        // The sort is stable, by window end and then cited turn. The first occurrence supplies the
        // trait's session and its realization turn.
        std::stable_sort(rows.begin(), rows.end(), [](const Occurrence& a, const Occurrence& b) {
            if (a.window_last != b.window_last) return a.window_last < b.window_last;
            return a.turn < b.turn;
        });
        Trait t;
        t.key = class_;
        t.session_id = rows.front().session_id;
        t.realized_after_turn = rows.front().window_last;
        // A turn equal to the realization turn counts as before. E.g. windows ending at 4 and 9
        // with cited turns 3 and 8 give realized_after_turn 4, before [3] and after [8].
        for (const Occurrence& o : rows) (o.turn > t.realized_after_turn ? t.after : t.before).push_back(o.turn);
        std::sort(t.before.begin(), t.before.end());
        std::sort(t.after.begin(), t.after.end());
        t.turns_since = turns_following(total_turns, t.realized_after_turn);
        out.push_back(std::move(t));
    }
    for (Trait& t : lessons) out.push_back(std::move(t));
    // Recurred traits come first, then ascending realization turn. The sort is stable, so among
    // equals the class traits stay ahead of the lessons.
    std::stable_sort(out.begin(), out.end(), [](const Trait& a, const Trait& b) {
        if (a.recurred() != b.recurred()) return a.recurred();
        return a.realized_after_turn < b.realized_after_turn;
    });
    return out;
}

Json Series::to_json() const {
    Json j = Json::object();
    j["pattern_id"] = pattern_id;
    j["compiled_at"] = compiled_at;
    j["before"] = pairs_json(before);
    j["after"] = pairs_json(after);
    return j;
}

Json RuleSeries::totals() const {
    Json j = Json::object();
    j["miss_before"] = total(miss_before);
    j["miss_after"] = total(miss_after);
    j["keep_before"] = total(keep_before);
    j["keep_after"] = total(keep_after);
    return j;
}

Json RuleSeries::to_json() const {
    Json j = Json::object();
    j["rule"] = rule;
    j["compiled_at"] = compiled_at;
    const Json sums = totals();
    // The four totals are copied flat into the top level, beside the per_session lists.
    for (auto it = sums.begin(); it != sums.end(); ++it) j[it.key()] = it.value();
    Json per = Json::object();
    per["miss_before"] = pairs_json(miss_before);
    per["miss_after"] = pairs_json(miss_after);
    per["keep_before"] = pairs_json(keep_before);
    per["keep_after"] = pairs_json(keep_after);
    j["per_session"] = std::move(per);
    return j;
}

std::vector<Series> measure(const std::vector<Json>& events) {
    const DisposalOrder order(events);
    // counts maps each pattern id to per-session counts of mapped entries in realized events. An
    // entry without a pattern_id counts under the empty id.
    std::map<std::string, std::unordered_map<std::string, std::int64_t>> counts;
    for (const Json& e : events) {
        if (text_of(e, "event") != event_kind::realized) continue;
        const std::string session_id = text_of(e, "session_id");
        // Each mapped entry adds one, so the same pattern mapped twice in one event counts 2.
        for (const Json& m : list_of(e, "mapped")) counts[text_of(m, "pattern_id")][session_id] += 1;
    }
    const std::map<std::string, std::string> compiled = compile_times(events, false);

    // An id that was only realized or only compiled still gets a series. A never-compiled id keeps
    // an empty compiled_at, and all its sessions land in before.
    std::set<std::string> ids;
    for (const auto& entry : counts) ids.insert(entry.first);
    for (const auto& entry : compiled) ids.insert(entry.first);

    std::vector<Series> out;
    for (const std::string& id : ids) {
        Series s;
        s.pattern_id = id;
        if (auto c = compiled.find(id); c != compiled.end()) s.compiled_at = c->second;
        const auto found = counts.find(id);
        // Every disposed session appears on one side, with 0 where the id never mapped. Sessions
        // that realized but were never disposed are left out.
        for (const std::string& session_id : order.sessions) {
            std::int64_t n = 0;
            if (found != counts.end()) {
                auto it = found->second.find(session_id);
                if (it != found->second.end()) n = it->second;
            }
            (order.after(session_id, s.compiled_at) ? s.after : s.before).emplace_back(session_id, n);
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<RuleSeries> measure_rules(const std::vector<Json>& events, const std::map<std::string, std::string>* filing) {
    const DisposalOrder order(events);
    using Counts = std::unordered_map<std::string, std::int64_t>;
    std::map<std::string, Counts> misses, keeps;

    for (const Json& e : events) {
        if (text_of(e, "event") != event_kind::realized) continue;
        const std::string session_id = text_of(e, "session_id");
        // Unlike measure, realized events without a session id are skipped here.
        if (session_id.empty()) continue;
        // The rule a queued key was filed under: this event's own filing (of the same sign when it
        // filed the key for both), else the store's filing.
        auto rule_of = [&](const std::string& key, std::string_view sign) -> std::string {
            // Every filed entry for the key is scanned, and the last match wins for both `any` and
            // `same`.
            std::string any, same;
            for (const Json& f : list_of(e, "filed")) {
                if (text_of(f, "key") != key) continue;
                any = text_of(f, "rule");
                if (text_of(f, "sign") == sign) same = any;
            }
            if (!same.empty()) return same;
            if (!any.empty()) return any;
            if (filing != nullptr) {
                auto it = filing->find(key);
                if (it != filing->end()) return it->second;
            }
            return {};
        };
        auto count = [&](std::map<std::string, Counts>& side, const std::string& rule_id) {
            // Ids failing is_rule are not counted, whichever list they come from.
            if (is_rule(rule_id)) side[rule_id][session_id] += 1;
        };
        for (const Json& m : list_of(e, "mapped")) count(misses, text_of(m, "pattern_id"));
        for (const Json& m : list_of(e, "kept_mapped")) count(keeps, text_of(m, "preserve_id"));
        // Queued misses prefer a negative filing and queued keeps a positive one, each falling
        // back to any filing, then to the store's.
        for (const Json& q : list_of(e, "queued")) count(misses, rule_of(text_of(q, "key"), "negative"));
        for (const Json& q : list_of(e, "kept_queued")) count(keeps, rule_of(text_of(q, "key"), "positive"));
    }
    // Only rule ids enter the compile times here.
    const std::map<std::string, std::string> compiled = compile_times(events, true);

    std::set<std::string> rules;
    for (const auto& entry : misses) rules.insert(entry.first);
    for (const auto& entry : keeps) rules.insert(entry.first);
    for (const auto& entry : compiled) rules.insert(entry.first);

    auto count_in = [](const std::map<std::string, Counts>& side, const std::string& rule_id,
                       const std::string& session_id) -> std::int64_t {
        auto r = side.find(rule_id);
        if (r == side.end()) return 0;
        auto s = r->second.find(session_id);
        return s == r->second.end() ? 0 : s->second;
    };

    std::vector<RuleSeries> out;
    for (const std::string& rule_id : rules) {
        RuleSeries s;
        s.rule = rule_id;
        if (auto c = compiled.find(rule_id); c != compiled.end()) s.compiled_at = c->second;
        for (const std::string& session_id : order.sessions) {
            // One split per session governs both the miss and keep lists.
            const bool after = order.after(session_id, s.compiled_at);
            (after ? s.miss_after : s.miss_before).emplace_back(session_id, count_in(misses, rule_id, session_id));
            (after ? s.keep_after : s.keep_before).emplace_back(session_id, count_in(keeps, rule_id, session_id));
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace quarn
