/*
 * Folds bound finding rows into the catalogue in a fixed order: rows are first re-attributed to
 * canonical sessions, then lessons are matched or created, keeps map onto preserves or queue as
 * positive candidates, misses map onto patterns or queue as negative candidates, and finally
 * misses are checked against lessons. Mapper memoises mapping per run, Queue indexes the candidate
 * list by key and sign, and Filer batches the rule filing into one read and one write. Every step
 * sets the shared `changed` flag in the result, and rule promotion runs only after the filing has
 * been flushed.
 */
#include "realize/realize.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <utility>

#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "realize/filing.hpp"
#include "realize/mapping.hpp"
#include "realize/promote.hpp"
#include "realize/realize_internal.hpp"
#include "realize/tokens.hpp"
#include "store/conversation.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace quarn {

using realize_internal::contains;
using realize_internal::EntryIndex;
using realize_internal::int_value;
using realize_internal::lesson_broken_in;
using realize_internal::LessonViews;
using realize_internal::match_lesson_in;

namespace {

// Adds the item only if absent and reports whether the list grew, so callers can OR the result
// into `changed`.
bool append_new(std::vector<std::string>& list, const std::string& item) {
    if (contains(list, item)) return false;
    list.push_back(item);
    return true;
}

// Mapping of one run, with the results of repeated wordings kept for the run.
class Mapper {
public:
    explicit Mapper(EntryIndex index) : index_(std::move(index)) {}

    // Returns the same Mapping for a repeated (class, tie text) pair without asking the index
    // again; the index is built once per run from text that recording evidence does not change, so
    // a cached answer stays correct for the run.
    const Mapping& map(const std::string& class_, const std::string& tie_text, std::size_t& position) {
        // The key joins class and tie text with a 0x1f separator so that, for example, ("ab", "c")
        // and ("a", "bc") get different keys.
        std::string key;
        key.reserve(class_.size() + tie_text.size() + 1);
        key += class_;
        key += '\x1f';
        key += tie_text;
        auto it = memo_.find(key);
        if (it == memo_.end()) {
            std::size_t pos = 0;
            Mapping m = index_.map(class_, tie_text, &pos);
            it = memo_.emplace(std::move(key), std::make_pair(std::move(m), pos)).first;
        }
        // `position` is the entry's place in the catalogue list and is only meaningful when the
        // returned mapping is mapped.
        position = it->second.second;
        return it->second.first;
    }

private:
    EntryIndex index_;
    std::unordered_map<std::string, std::pair<Mapping, std::size_t>> memo_;
};

// The candidate queue with a lookup by key and sign.
class Queue {
public:
    // Indexes the existing candidates by key plus sign, so a class already queued in an earlier
    // run joins its candidate instead of duplicating it.
    explicit Queue(Catalog& catalog) : catalog_(catalog) {
        for (std::size_t i = 0; i < catalog.candidates.size(); ++i) {
            const Candidate& c = catalog.candidates[i];
            by_key_.emplace(slot(c.key, c.sign), i);
        }
    }

    // Queues a class under its key and sign with the row's evidence; returns the candidate.
    Candidate& add(const std::string& key, const std::string& sign, const std::string& class_,
                   const std::string& session_id, const std::string& axiom, const Disposal& row, TurnIndex turn,
                   bool& changed) {
        // The new slot is given the index the candidate will have once pushed, so the map and the
        // vector stay aligned; an existing slot leaves the vector unchanged.
        auto [it, fresh] = by_key_.emplace(slot(key, sign), catalog_.candidates.size());
        if (fresh) {
            Candidate c;
            c.key = key;
            c.sign = sign;
            catalog_.candidates.push_back(std::move(c));
            changed = true;
        }
        // Looked up after any push_back, since that may reallocate the vector. The returned
        // reference is valid only until the next add, so callers must use it before queuing again.
        Candidate& c = catalog_.candidates[it->second];
        if (!class_.empty()) changed |= append_new(c.classes, class_);
        if (!session_id.empty()) changed |= append_new(c.seen_in, session_id);
        if (!axiom.empty()) changed |= append_new(c.axioms, axiom);
        // Quotes are deduplicated on the whole object (session, turn, quote), so the same row
        // realized twice adds no second quote and does not set `changed`.
        Json quote = Json::object();
        quote["session_id"] = session_id;
        quote["turn"] = turn ? Json(*turn) : Json(nullptr);
        quote["quote"] = row.quote;
        if (std::find(c.quotes.begin(), c.quotes.end(), quote) == c.quotes.end()) {
            c.quotes.push_back(std::move(quote));
            changed = true;
        }
        // A site is recorded only when the row cites a turn.
        if (turn) changed |= append_new(c.sites, make_site(session_id, *turn));
        return c;
    }

private:
    // Key and sign are joined with a NUL, so "a" with sign "bc" and "ab" with sign "c" stay
    // distinct.
    static std::string slot(const std::string& key, const std::string& sign) { return key + '\0' + sign; }

    Catalog& catalog_;
    std::unordered_map<std::string, std::size_t> by_key_;
};

// Filing of one run: the filing is read once, changed in memory and written once, before
// promotion reads it, and only when an entry changed.
class Filer {
public:
    explicit Filer(const Store* store) : store_(store) {}

    void file(const std::string& key, const std::string& rule_id) {
        // Without a store, filing is skipped; dirty_ then stays false, so flush never dereferences
        // the null store.
        if (store_ == nullptr) return;
        // Loaded lazily, so a run that files nothing never reads filing.json.
        if (!loaded_) {
            rules_ = filing::load(*store_);
            loaded_ = true;
        }
        // One rule per key regardless of sign; a later call for the same key overwrites the
        // earlier rule.
        std::string& slot = rules_[key];
        if (slot != rule_id) {
            slot = rule_id;
            dirty_ = true;
        }
    }

    // Writes only when some key's rule actually changed, e.g. re-filing key K under the same rule
    // leaves the file untouched.
    void flush() {
        if (dirty_) filing::save(*store_, rules_);
        dirty_ = false;
    }

private:
    const Store* store_;
    bool loaded_ = false;
    bool dirty_ = false;
    std::map<std::string, std::string> rules_;
};

Json lesson_entry(const std::string& session_id, const Lesson& lesson, const std::string& text) {
    Json e = Json::object();
    e["session_id"] = session_id;
    e["lesson_id"] = lesson.id;
    e["text"] = text;
    return e;
}

Json json_list(const std::vector<Json>& items) {
    Json list = Json::array();
    for (const Json& item : items) list.push_back(item);
    return list;
}

Json json_list(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const std::string& item : items) list.push_back(item);
    return list;
}

}  // namespace

Json RealizeResult::to_json() const {
    Json j = Json::object();
    j["mapped"] = json_list(mapped);
    j["queued"] = json_list(queued);
    j["kept_mapped"] = json_list(kept_mapped);
    j["kept_queued"] = json_list(kept_queued);
    j["filed"] = json_list(filed);
    j["taught_new"] = json_list(taught_new);
    j["taught_matched"] = json_list(taught_matched);
    j["broken"] = json_list(broken);
    j["occasioned"] = json_list(occasioned);
    j["promotable"] = json_list(promotable);
    j["repeating"] = json_list(repeating);
    j["promoted"] = json_list(promoted);
    j["promotion_conflicts"] = json_list(promotion_conflicts);
    j["changed"] = changed;
    return j;
}

// Unlike to_json, omits the lists that only describe promotion and occasioning, plus `changed`.
Json RealizeResult::event_fields(bool lessons) const {
    Json j = Json::object();
    j["mapped"] = json_list(mapped);
    j["queued"] = json_list(queued);
    j["kept_mapped"] = json_list(kept_mapped);
    j["kept_queued"] = json_list(kept_queued);
    j["filed"] = json_list(filed);
    if (lessons) {
        j["taught_new"] = json_list(taught_new);
        j["taught_matched"] = json_list(taught_matched);
        j["broken"] = json_list(broken);
    }
    return j;
}

RealizeResult realize(const std::vector<Disposal>& rows_in, Catalog& catalog, const AliasMap* aliases,
                      const Store* store) {
    RealizeResult result;
    bool& changed = result.changed;

    // 1. Rows attributed to the canonical session of their conversation.
    std::vector<Disposal> resolved;
    // Rows are copied only when there are aliases to apply; otherwise the caller's rows are read
    // in place.
    const std::vector<Disposal>* rows = &rows_in;
    if (aliases != nullptr && !aliases->empty()) {
        resolved = rows_in;
        for (Disposal& row : resolved) row.session_id = resolve(row.session_id, *aliases);
        rows = &resolved;
    }

    // 2. Lessons first, so that a lesson taught in this batch is known when its breaking is sought.
    LessonViews lesson_views(true);
    for (const Disposal& row : *rows) {
        if (!row.bound_as("taught")) continue;
        const std::string& session_id = row.session_id;
        const std::string& text = row.class_;
        const std::string& when = row.axiom;
        const TurnIndex turn = row.cited_turn();
        // The views cache is shared with step 5, so lessons created here are already known when
        // breaks are sought.
        Lesson* lesson = match_lesson_in(row.quote, text, catalog, lesson_views);
        if (lesson == nullptr) {
            Lesson fresh;
            fresh.id = catalog.next_lesson_id();
            fresh.text = text;
            fresh.said = row.quote;
            fresh.when = when;
            fresh.admitted_at = now_iso();
            catalog.lessons.push_back(std::move(fresh));
            // Points at the just-pushed lesson; it is used only within this iteration, before any
            // further push_back could move it.
            lesson = &catalog.lessons.back();
            changed = true;
            result.taught_new.push_back(lesson_entry(session_id, *lesson, text));
        } else {
            result.taught_matched.push_back(lesson_entry(session_id, *lesson, text));
            // A matched lesson gains a `when` only if it had none; an existing one is never
            // overwritten.
            if (lesson->when.empty() && !when.empty()) {
                lesson->when = when;
                changed = true;
            }
        }
        changed |= lesson->record(session_id, text, turn);
        const Json& evidence = row.act_evidence;
        // A lesson is honoured only when the evidence carries an integer applied_turn and
        // `applied` is not an explicit false: {"applied_turn": 4} honours, {"applied_turn": 4,
        // "applied": false} does not, and a non-boolean `applied` does not count as a refusal.
        if (evidence.is_object()) {
            TurnIndex applied_turn = int_value(evidence, "applied_turn");
            auto applied = evidence.find("applied");
            bool refused = applied != evidence.end() && applied->is_boolean() && !applied->get<bool>();
            if (applied_turn && !refused) changed |= lesson->honour(session_id, applied_turn);
        }
    }

    Queue queue(catalog);
    Filer filer(store);
    // Only rows whose rule passes is_rule are filed; each such row adds one `filed` entry even if
    // the key was filed before.
    auto file = [&](const Disposal& row, const std::string& key, const char* sign, const std::string& class_) {
        const std::string& rule_id = row.rule;
        if (!is_rule(rule_id)) return;
        Json entry = Json::object();
        entry["key"] = key;
        entry["rule"] = rule_id;
        entry["sign"] = sign;
        entry["class"] = class_;
        result.filed.push_back(std::move(entry));
        filer.file(key, rule_id);
    };
    auto queued_entry = [](const std::string& session_id, const std::string& class_, const std::string& key,
                           const Candidate& c) {
        Json e = Json::object();
        e["session_id"] = session_id;
        e["class"] = class_;
        e["key"] = key;
        e["n_sessions"] = c.n_sessions();
        return e;
    };
    auto mapped_entry = [](const std::string& session_id, const std::string& class_, const char* id_key,
                           const Mapping& m) {
        Json e = Json::object();
        e["session_id"] = session_id;
        e["class"] = class_;
        // Dereferenced unguarded; called only for mappings that report mapped.
        e[id_key] = *m.pattern_id;
        e["method"] = m.method;
        e["score"] = round_to(m.score, 3);
        return e;
    };

    // 3. Keeps, filed before the misses so that a miss's rule stays filed for a shared key.
    {
        // Preserves and patterns get separate indexes and memos, so a class is mapped against
        // preserves for keeps and against patterns for misses.
        Mapper mapper(EntryIndex::of_preserves(catalog));
        for (const Disposal& row : *rows) {
            if (!row.bound_as("kept")) continue;
            const std::string& session_id = row.session_id;
            const std::string& class_ = row.class_;
            const std::string& reason = row.axiom;
            const TurnIndex turn = row.cited_turn();
            std::size_t position = 0;
            const Mapping& m = mapper.map(class_, reason, position);
            if (m.mapped()) {
                changed |= catalog.preserve[position].record_session(session_id, class_, turn);
                result.kept_mapped.push_back(mapped_entry(session_id, class_, "preserve_id", m));
            } else {
                // Keeps and misses with the same class share one class key but queue under
                // different signs, so they become separate candidates.
                const std::string key = class_key(class_);
                const Candidate& c = queue.add(key, "positive", class_, session_id, reason, row, turn, changed);
                file(row, key, "positive", class_);
                result.kept_queued.push_back(queued_entry(session_id, class_, key, c));
            }
        }
    }

    // 4. Misses.
    {
        Mapper mapper(EntryIndex::of_patterns(catalog));
        for (const Disposal& row : *rows) {
            if (!row.bound_as("finding")) continue;
            const std::string& session_id = row.session_id;
            const std::string& class_ = row.class_;
            const std::string& axiom = row.axiom;
            const TurnIndex turn = row.cited_turn();
            std::size_t position = 0;
            const Mapping& m = mapper.map(class_, axiom, position);
            if (m.mapped()) {
                changed |= catalog.patterns[position].record_session(session_id, class_, turn);
                result.mapped.push_back(mapped_entry(session_id, class_, "pattern_id", m));
            } else {
                const std::string key = class_key(class_);
                const Candidate& c = queue.add(key, "negative", class_, session_id, axiom, row, turn, changed);
                file(row, key, "negative", class_);
                result.queued.push_back(queued_entry(session_id, class_, key, c));
            }
        }
    }
    // Flushed here so that promote_rules, which reads the store's filing, sees this run's entries.
    filer.flush();

    // 5. Lessons the misses broke, or that they occasioned when they came before the teaching.
    if (!catalog.lessons.empty()) {
        // Runs after mapping and queuing, so a miss is recorded on a lesson whether or not it also
        // mapped or queued.
        for (const Disposal& row : *rows) {
            if (!row.bound_as("finding")) continue;
            Lesson* lesson = lesson_broken_in(row, catalog, lesson_views);
            if (lesson == nullptr) continue;
            const std::string& session_id = row.session_id;
            const TurnIndex turn = row.cited_turn();
            Json entry = Json::object();
            entry["session_id"] = session_id;
            entry["turn"] = turn ? Json(*turn) : Json(nullptr);
            entry["class"] = row.class_;
            entry["lesson_id"] = lesson->id;
            entry["lesson"] = lesson->text;
            // A miss cited before the lesson was taught in that session is recorded as occasioning
            // it rather than breaking it.
            if (!lesson->taught_before(session_id, turn)) {
                changed |= lesson->occasioned_by(session_id, turn);
                result.occasioned.push_back(std::move(entry));
            } else {
                changed |= lesson->break_at(session_id, turn);
                result.broken.push_back(std::move(entry));
            }
        }
    }

    // 6. Rules whose evidence reached enough conversations become entries of their own.
    if (store != nullptr) promote_rules(catalog, *store, *rows, result);

    // 7. The queue's standing after the run.
    for (const Candidate& c : catalog.candidates) {
        // Evaluated over the whole queue after this run, so candidates from earlier runs are
        // reported too.
        if (c.n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS)) result.promotable.push_back(c.key);
        if (c.repeats_within_a_session()) result.repeating.push_back(c.key);
    }
    return result;
}

// Loads the store's alias map on every call; the store is also passed on, so filing and promotion
// run.
RealizeResult realize(const std::vector<Disposal>& rows, Catalog& catalog, const Store& store) {
    AliasMap aliases = store.load_aliases();
    return realize(rows, catalog, &aliases, &store);
}

}  // namespace quarn
