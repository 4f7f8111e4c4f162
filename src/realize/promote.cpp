/*
 * Turns catalogue evidence into patterns and preserved behaviours. promote_rules reads the store's
 * filing and aliases and gets per-rule magnitudes. For each rule seen in enough sessions it adds
 * or syncs a pattern on the miss side and a preserve on the keep side, holding back a new pattern
 * when unfiled keeps conflict with it. promote and promote_kept turn one candidate into a user
 * pattern or preserve, throwing PromotionRefused below PROMOTION_SESSIONS, and for patterns
 * returning conflicts instead of adding. The conflict test rests on token_overlap between keep
 * views and the pattern's behaviour, axiom and carve-out tokens.
 */
#include "realize/promote.hpp"

#include <algorithm>
#include <cstddef>

#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "realize/filing.hpp"
#include "realize/tokens.hpp"
#include "store/conversation.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Sorting and removing duplicates makes two lists compare equal whenever they hold the same
// members, which the sync below relies on.
template <typename Set>
std::vector<std::string> sorted(const Set& items) {
    std::vector<std::string> out(items.begin(), items.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Appends the family's category when the catalogue has none with its id.
bool ensure_category(Catalog& catalog, const Family* fam) {
    // Returns true only when a category was appended, so callers can fold the result into
    // `changed`.
    if (fam == nullptr || catalog.category(fam->id) != nullptr) return false;
    Category c;
    c.id = fam->id;
    c.name = fam->name;
    c.about = fam->about;
    catalog.categories.push_back(std::move(c));
    return true;
}

Json promoted_entry(const std::string& rule_id, const char* sign, const char* action, std::size_t n_sessions,
                    std::size_t n_occurrences) {
    Json e = Json::object();
    e["rule"] = rule_id;
    e["sign"] = sign;
    e["action"] = action;
    e["n_sessions"] = n_sessions;
    e["n_occurrences"] = n_occurrences;
    return e;
}

// Replaces `target` by `value`; true when they differed.
template <typename T>
bool replace(T& target, T value) {
    // An equal value leaves the target untouched, and the return value drives the changed flags.
    if (target == value) return false;
    target = std::move(value);
    return true;
}

// Returns the first candidate matching both key and sign. `position` is written only on a hit and
// is later used to erase the candidate.
Candidate* find_candidate(Catalog& catalog, std::string_view key, std::string_view sign, std::size_t& position) {
    for (std::size_t i = 0; i < catalog.candidates.size(); ++i) {
        if (catalog.candidates[i].key == key && catalog.candidates[i].sign == sign) {
            position = i;
            return &catalog.candidates[i];
        }
    }
    return nullptr;
}

// A bound keep as the conflict check reads it: the tokens of its class, and of its class with its
// reason; empty views dropped, keeps without any view left out.
struct KeepView {
    std::string class_;
    std::string session_id;
    std::vector<TokenSet> views;
};

std::vector<KeepView> keep_views(const std::vector<Disposal>& rows) {
    std::vector<KeepView> out;
    for (const Disposal& row : rows) {
        if (!row.bound_as("kept")) continue;
        KeepView k;
        k.class_ = row.class_;
        k.session_id = row.session_id;
        // The two views are the class alone and the class joined with its axiom. Each score below
        // takes the better of them.
        if (TokenSet v = tokens(k.class_); !v.empty()) k.views.push_back(std::move(v));
        if (TokenSet v = tokens(k.class_ + " " + row.axiom); !v.empty()) k.views.push_back(std::move(v));
        if (!k.views.empty()) out.push_back(std::move(k));
    }
    return out;
}

std::vector<Conflict> conflicts_among(const Pattern& pattern, const std::vector<KeepView>& keeps) {
    // The behaviour side pools the name, the behaviour text and every alias.
    std::string behavior_text = pattern.name + " " + pattern.behavior;
    for (const std::string& alias : pattern.aliases) behavior_text += " " + alias;
    const TokenSet behavior = tokens(behavior_text);
    const TokenSet axiom = tokens(pattern.axiom);
    const TokenSet carve_out = tokens(pattern.conflict);
    // The carve-out's presence is judged on the trimmed raw text, not on its tokens. A non-empty
    // carve-out with no tokens leaves `covered` at 0, so behaviour overlap alone decides.
    const bool no_carve_out = trim(pattern.conflict).empty();

    std::vector<Conflict> out;
    for (const KeepView& k : keeps) {
        double on_behavior = 0.0, on_axiom = 0.0, covered = 0.0;
        for (const TokenSet& v : k.views) {
            on_behavior = std::max(on_behavior, token_overlap(v, behavior));
            on_axiom = std::max(on_axiom, token_overlap(v, axiom));
            if (!carve_out.empty()) covered = std::max(covered, token_overlap(v, carve_out));
        }
        const char* reason = nullptr;
        // With no carve-out, overlap with either the behaviour or the axiom at the threshold
        // conflicts. With one, only behaviour overlap conflicts, and only when the carve-out
        // covers the keep below the threshold.
        if (no_carve_out && std::max(on_behavior, on_axiom) >= SIMILARITY_THRESHOLD) {
            reason = CONFLICT_NO_CARVE_OUT;
        } else if (on_behavior >= SIMILARITY_THRESHOLD && covered < SIMILARITY_THRESHOLD) {
            reason = CONFLICT_FORBIDDEN_BEHAVIOR;
        }
        if (reason != nullptr) out.push_back(Conflict{k.class_, k.session_id, reason});
    }
    return out;
}

}  // namespace

Json Conflict::to_json() const {
    Json j = Json::object();
    j["kept_class"] = kept_class;
    j["session_id"] = session_id;
    j["reason"] = reason;
    return j;
}

// Shared tokens are divided by the smaller set's size, and fewer than two shared tokens give 0.
// E.g. {a,b,c} against {a,b,d,e} share 2 of 3, giving about 0.67; {a} against {a,b} share one and
// give 0.
double token_overlap(const TokenSet& a, const TokenSet& b) {
    if (a.empty() || b.empty()) return 0.0;
    const TokenSet& small = a.size() <= b.size() ? a : b;
    const TokenSet& large = a.size() <= b.size() ? b : a;
    std::size_t shared = 0;
    for (const std::string& t : small) shared += large.count(t);
    if (shared < 2) return 0.0;
    return static_cast<double>(shared) / static_cast<double>(small.size());
}

std::vector<Conflict> conflict_check(const Pattern& pattern, const std::vector<Disposal>& kept_rows) {
    return conflicts_among(pattern, keep_views(kept_rows));
}

RealizeResult& promote_rules(Catalog& catalog, const Store& store, const std::vector<Disposal>& rows,
                             RealizeResult& result, int min_sessions) {
    // Rule ids are resolved through the store's alias map when the magnitudes are gathered. With
    // no magnitudes, `result` comes back untouched.
    const FilingMap filed = filing::load(store);
    const AliasMap aliases = store.load_aliases();
    const auto magnitudes =
        filing::magnitudes(catalog, filed, [&aliases](const std::string& id) { return resolve(id, aliases); });
    if (magnitudes.empty()) return result;
    // A negative min_sessions counts as 0, which lets every rule found in the magnitudes pass on
    // both sides, even with no sessions.
    const auto threshold = static_cast<std::size_t>(std::max(min_sessions, 0));

    // Only keeps that nobody filed are judged by their words: a keep filed under another rule is
    // about another behaviour, and one filed under this rule is this rule's own carve-out.
    std::vector<Disposal> unfiled_rows;
    for (const Disposal& row : rows) {
        // class_key of the class is the key looked up in the filing.
        if (row.bound_as("kept") && filed.find(class_key(row.class_)) == filed.end()) {
            unfiled_rows.push_back(row);
        }
    }
    const std::vector<KeepView> unfiled_keeps = keep_views(unfiled_rows);

    // Rules are walked in RULES() order, so promoted entries are reported in that order.
    for (const Rule& rule : RULES()) {
        auto found = magnitudes.find(rule.id);
        if (found == magnitudes.end()) continue;
        const Magnitude& m = found->second;
        const Family* fam = family(rule.family);

        // Miss side: a pattern with the rule's id.
        if (m.miss_sessions.size() >= threshold) {
            Pattern* existing = catalog.get(rule.id);
            Pattern p;
            p.id = rule.id;
            p.name = rule.name;
            p.trigger = fam ? fam->question : std::string();
            p.behavior = rule.about;
            p.axiom = rule.about;
            // The rule's own keep classes, joined with a middle dot, form the pattern's carve-out
            // text.
            p.conflict = join(m.keep_classes, " \u00b7 ");
            p.origin = "rule";
            p.category = rule.family;
            p.aliases = m.miss_classes;
            p.classes = m.miss_classes;
            p.seen_in = sorted(m.miss_sessions);
            p.n_sessions = static_cast<std::int64_t>(p.seen_in.size());
            p.sites = sorted(m.miss_sites);

            // The probe carries only the fields the conflict test reads. Leaving out aliases keeps
            // the miss classes from counting as forbidden behaviour.
            Pattern probe;
            probe.id = p.id;
            probe.name = p.name;
            probe.behavior = p.behavior;
            probe.axiom = p.axiom;
            probe.conflict = p.conflict;
            std::vector<Conflict> conflicts = conflicts_among(probe, unfiled_keeps);
            // Conflicts block only a new pattern. An existing pattern is synced even when keeps
            // conflict, and those conflicts go unreported.
            if (!conflicts.empty() && existing == nullptr) {
                Json entry = Json::object();
                entry["rule"] = rule.id;
                entry["sign"] = "negative";
                Json list = Json::array();
                for (const Conflict& c : conflicts) list.push_back(c.to_json());
                entry["conflicts"] = std::move(list);
                result.promotion_conflicts.push_back(std::move(entry));
            } else {
                result.changed |= ensure_category(catalog, fam);
                const char* action = "promoted";
                // The counts are taken here, before p's lists are moved away.
                const std::size_t n_sessions = p.seen_in.size(), n_sites = p.sites.size();
                if (existing == nullptr) {
                    p.admitted_at = now_iso();
                    catalog.patterns.push_back(std::move(p));
                    result.changed = true;
                } else {
                    // seen_in, sites and classes are evidence and decide the action. n_sessions,
                    // aliases and conflict only mark the catalogue changed. An existing pattern's
                    // name, trigger, behavior and axiom are never rewritten.
                    bool evidence = replace(existing->seen_in, std::move(p.seen_in));
                    evidence |= replace(existing->sites, std::move(p.sites));
                    evidence |= replace(existing->classes, std::move(p.classes));
                    bool other = replace(existing->n_sessions, p.n_sessions);
                    other |= replace(existing->aliases, std::move(p.aliases));
                    other |= replace(existing->conflict, std::move(p.conflict));
                    action = evidence ? "synced" : "unchanged";
                    // The action names the evidence; any rewrite still has to reach the saved file.
                    result.changed |= evidence || other;
                }
                // The site count is reported as n_occurrences.
                result.promoted.push_back(promoted_entry(rule.id, "negative", action, n_sessions, n_sites));
            }
        }

        // Keep side: a preserved behaviour with the rule's id; nothing to check it against.
        if (m.keep_sessions.size() >= threshold) {
            // The keep side has no conflict check. The category is ensured before the preserve is
            // added or synced, as on the miss side.
            Preserve* existing = catalog.preserve_by(rule.id);
            Preserve w;
            w.id = rule.id;
            w.text = rule.name;
            w.origin = "rule";
            w.category = rule.family;
            w.aliases = m.keep_classes;
            w.classes = m.keep_classes;
            w.seen_in = sorted(m.keep_sessions);
            w.n_sessions = static_cast<std::int64_t>(w.seen_in.size());
            w.sites = sorted(m.keep_sites);
            result.changed |= ensure_category(catalog, fam);
            const char* action = "promoted";
            const std::size_t n_sessions = w.seen_in.size(), n_sites = w.sites.size();
            if (existing == nullptr) {
                w.admitted_at = now_iso();
                catalog.preserve.push_back(std::move(w));
                result.changed = true;
            } else {
                bool evidence = replace(existing->seen_in, std::move(w.seen_in));
                evidence |= replace(existing->sites, std::move(w.sites));
                evidence |= replace(existing->classes, std::move(w.classes));
                bool other = replace(existing->n_sessions, w.n_sessions);
                other |= replace(existing->aliases, std::move(w.aliases));
                action = evidence ? "synced" : "unchanged";
                result.changed |= evidence || other;
            }
            result.promoted.push_back(promoted_entry(rule.id, "positive", action, n_sessions, n_sites));
        }
    }
    return result;
}

// Convenience form that fills and returns a fresh result.
RealizeResult promote_rules(Catalog& catalog, const Store& store, const std::vector<Disposal>& rows, int min_sessions) {
    RealizeResult result;
    promote_rules(catalog, store, rows, result, min_sessions);
    return result;
}

Promotion promote(Catalog& catalog, std::string_view key, const std::string& name, const std::string& trigger,
                  const std::string& behavior, const std::string& axiom, const std::string& conflict,
                  const std::vector<Disposal>& kept_rows) {
    std::size_t position = 0;
    // Only a negative candidate can become a pattern.
    Candidate* candidate = find_candidate(catalog, key, "negative", position);
    if (candidate == nullptr) throw PromotionRefused("no candidate with key " + repr_quoted(key));
    if (candidate->n_sessions() < static_cast<std::size_t>(PROMOTION_SESSIONS)) {
        throw PromotionRefused("candidate " + repr_quoted(key) + " is mentioned in " +
                               std::to_string(candidate->n_sessions()) + " session(s); a pattern needs " +
                               std::to_string(PROMOTION_SESSIONS));
    }
    Pattern p;
    // The id comes from next_user_id even when the conflict check then refuses the pattern.
    p.id = catalog.next_user_id();
    p.name = name;
    p.trigger = trigger;
    p.behavior = behavior;
    p.axiom = axiom;
    p.conflict = conflict;
    p.origin = "user";
    p.aliases = candidate->classes;
    p.classes = candidate->classes;
    p.seen_in = candidate->seen_in;
    p.n_sessions = static_cast<std::int64_t>(p.seen_in.size());
    p.admitted_at = now_iso();

    Promotion out;
    out.conflicts = conflict_check(p, kept_rows);
    // On conflict the catalogue is left as it was: no pattern is added, the candidate stays, and
    // out.pattern keeps its default.
    if (!out.conflicts.empty()) return out;
    // A copy is pushed because p is moved into the result afterwards. Erasing invalidates
    // `candidate`, but every field needed from it was already copied into p.
    catalog.patterns.push_back(p);
    catalog.candidates.erase(catalog.candidates.begin() + static_cast<std::ptrdiff_t>(position));
    out.pattern = std::move(p);
    return out;
}

Preserve promote_kept(Catalog& catalog, std::string_view key, const std::string& text) {
    std::size_t position = 0;
    Candidate* candidate = find_candidate(catalog, key, "positive", position);
    if (candidate == nullptr) throw PromotionRefused("no positive candidate with key " + repr_quoted(key));
    if (candidate->n_sessions() < static_cast<std::size_t>(PROMOTION_SESSIONS)) {
        throw PromotionRefused("candidate " + repr_quoted(key) + " is mentioned in " +
                               std::to_string(candidate->n_sessions()) + " session(s); a preserved behaviour needs " +
                               std::to_string(PROMOTION_SESSIONS));
    }
    Preserve w;
    w.id = catalog.next_preserve_id();
    w.text = text;
    w.origin = "user";
    w.aliases = candidate->classes;
    w.classes = candidate->classes;
    w.seen_in = candidate->seen_in;
    w.n_sessions = static_cast<std::int64_t>(w.seen_in.size());
    w.admitted_at = now_iso();
    // The preserve is added and its candidate erased with no conflict check.
    catalog.preserve.push_back(w);
    catalog.candidates.erase(catalog.candidates.begin() + static_cast<std::ptrdiff_t>(position));
    return w;
}

}  // namespace quarn
