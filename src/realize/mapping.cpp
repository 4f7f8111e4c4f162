/*
 * Indexes catalogue patterns or preserves so a class can be mapped onto one of them. Each indexed
 * entry carries its normalized aliases and its own tokens, and a postings table maps every token
 * to the positions of the entries holding it. map tries alias containment first, then token
 * coverage counted through the postings, with the tie text scored against each entry's tie_tokens.
 * map_class and map_kept build a fresh index on every call, while PatternMapper builds one and
 * reuses it.
 */
#include "realize/mapping.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "realize/realize_internal.hpp"
#include "realize/tokens.hpp"
#include "util/text.hpp"

namespace quarn {

namespace realize_internal {

// A pattern's aliases and its name all become aliases. The axiom's tokens go only into tie_tokens,
// so they can break a coverage tie but never count toward coverage itself.
EntryIndex EntryIndex::of_patterns(const Catalog& catalog) {
    EntryIndex index;
    for (std::size_t i = 0; i < catalog.patterns.size(); ++i) {
        const Pattern& p = catalog.patterns[i];
        IndexedEntry e;
        e.id = p.id;
        e.position = i;
        for (const std::string& alias : p.aliases) index.add_alias(e, alias);
        index.add_alias(e, p.name);
        TokenSet own = pattern_tokens(p);
        e.tie_tokens = own;
        for (const std::string& t : tokens(p.axiom)) e.tie_tokens.insert(t);
        index.add(std::move(e), own);
    }
    return index;
}

// Preserves add no name alias and have no axiom, so their tie tokens are exactly their own tokens.
EntryIndex EntryIndex::of_preserves(const Catalog& catalog) {
    EntryIndex index;
    for (std::size_t i = 0; i < catalog.preserve.size(); ++i) {
        const Preserve& p = catalog.preserve[i];
        IndexedEntry e;
        e.id = p.id;
        e.position = i;
        for (const std::string& alias : p.aliases) index.add_alias(e, alias);
        TokenSet own = preserve_tokens(p);
        e.tie_tokens = own;
        index.add(std::move(e), own);
    }
    return index;
}

// An empty class after trimming returns method "none" and score 0. `position` is written only when
// an entry is chosen.
Mapping EntryIndex::map(std::string_view class_, std::string_view tie_text, std::size_t* position) const {
    Mapping m;
    m.class_ = std::string(class_);
    std::string cls = lower(trim(class_));
    if (cls.empty()) return m;

    // Alias pass: the longest alias wins, then the greater id, then the greater alias.
    const std::size_t cls_len = cp_length(cls);
    // The mask test runs before each substring search, so find is called only for aliases whose
    // masks pass.
    const PairMask cls_pairs = PairMask::of(cls);
    const IndexedEntry* best = nullptr;
    const Alias* best_alias = nullptr;
    for (const IndexedEntry& e : entries_) {
        for (const Alias& alias : e.aliases) {
            const std::string& a = alias.text;
            // An alias inside the class hits. The class inside an alias hits only when the class
            // has at least six code points. E.g. alias "retry" hits class "silent retry loop", but
            // class "retry" (five code points) never hits alias "retry loop".
            bool hit = (a.size() <= cls.size() && alias.pairs.within(cls_pairs) && cls.find(a) != std::string::npos) ||
                       (cls_len >= 6 && cls.size() <= a.size() && cls_pairs.within(alias.pairs) &&
                        a.find(cls) != std::string::npos);
            if (!hit) continue;
            // Lengths are code-point counts. Further ties resolve by greater id, then greater
            // alias text, so the result does not depend on entry order.
            if (best == nullptr || alias.length > best_alias->length ||
                (alias.length == best_alias->length &&
                 (e.id > best->id || (e.id == best->id && a > best_alias->text)))) {
                best = &e;
                best_alias = &alias;
            }
        }
    }
    if (best != nullptr) {
        m.pattern_id = best->id;
        m.method = "alias";
        // An alias hit always reports score 1.0.
        m.score = 1.0;
        m.matched_alias = best_alias->text;
        if (position) *position = best->position;
        return m;
    }

    // Coverage of the class's own tokens, with the tie-breaker's tokens after it.
    TokenSet class_tokens = tokens(class_);
    // Too few class tokens, or an empty index, leaves the class unmapped with score 0.
    if (class_tokens.size() < MIN_CLASS_TOKENS || entries_.empty()) return m;
    // shared[i] counts the class tokens that entry i holds. touched records an entry the first
    // time its count leaves zero, so only entries sharing a token are scored.
    std::vector<std::uint32_t> shared(entries_.size(), 0);
    std::vector<std::uint32_t> touched;
    for (const std::string& t : class_tokens) {
        auto it = postings_.find(t);
        if (it == postings_.end()) continue;
        for (std::uint32_t i : it->second) {
            if (shared[i]++ == 0) touched.push_back(i);
        }
    }
    TokenSet tie_tokens = tokens(tie_text);
    struct Scored {
        double coverage;
        double tie;
        const IndexedEntry* entry;
    };
    std::vector<Scored> scored;
    for (std::uint32_t i : touched) {
        if (shared[i] < MIN_SHARED_TOKENS) continue;
        const IndexedEntry& e = entries_[i];
        // Coverage is the share of class tokens the entry holds: 3 of 4 class tokens gives 0.75.
        double coverage = static_cast<double>(shared[i]) / static_cast<double>(class_tokens.size());
        double tie = 0.0;
        // tie is the share of tie-text tokens found in the entry's tie_tokens. It stays 0 for
        // every entry when the tie text has no tokens.
        if (!tie_tokens.empty()) {
            std::size_t found = 0;
            for (const std::string& t : tie_tokens) found += e.tie_tokens.count(t);
            tie = static_cast<double>(found) / static_cast<double>(tie_tokens.size());
        }
        scored.push_back({coverage, tie, &e});
    }
    if (scored.empty()) return m;
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        if (a.coverage != b.coverage) return a.coverage > b.coverage;
        if (a.tie != b.tie) return a.tie > b.tie;
        return a.entry->id > b.entry->id;
    });
    const Scored& first = scored.front();
    // The best coverage is reported as the score even when the mapping is then refused.
    m.score = first.coverage;
    if (first.coverage < SIMILARITY_THRESHOLD) return m;
    // When the runner-up equals the leader on both coverage and tie, the mapping is refused. The
    // id order in the sort only fixes the ordering and never picks a winner.
    if (scored.size() > 1 && scored[1].coverage == first.coverage && scored[1].tie == first.tie) return m;
    m.pattern_id = first.entry->id;
    m.method = "similarity";
    if (position) *position = first.entry->position;
    return m;
}

// An alias that is empty after trimming is dropped.
void EntryIndex::add_alias(IndexedEntry& e, std::string_view alias) {
    std::string a = trim(lower(alias));
    if (a.empty()) return;
    std::size_t len = cp_length(a);
    PairMask pairs = PairMask::of(a);
    e.aliases.push_back(Alias{std::move(a), len, pairs});
}

// The entry's index is its future position in entries_, so postings hold indices into entries_.
void EntryIndex::add(IndexedEntry e, const TokenSet& own) {
    auto i = static_cast<std::uint32_t>(entries_.size());
    for (const std::string& t : own) postings_[t].push_back(i);
    entries_.push_back(std::move(e));
}

}  // namespace realize_internal

using realize_internal::EntryIndex;

Json Mapping::to_json() const {
    Json j = Json::object();
    j["class"] = class_;
    // An unmapped result writes pattern_id as null.
    j["pattern_id"] = pattern_id ? Json(*pattern_id) : Json(nullptr);
    j["method"] = method;
    j["score"] = score;
    j["matched_alias"] = matched_alias;
    return j;
}

Mapping map_class(std::string_view class_, const Catalog& catalog, std::string_view axiom) {
    // This rebuilds the whole pattern index on every call.
    return EntryIndex::of_patterns(catalog).map(class_, axiom);
}

// The index lives behind a pointer to a type defined only in this file.
struct PatternMapper::Index {
    EntryIndex entries;
};

PatternMapper::PatternMapper(const Catalog& catalog)
    : index_(std::make_unique<Index>(Index{EntryIndex::of_patterns(catalog)})) {}

// The destructor is defined where Index is complete, since unique_ptr must see the full type to
// delete it.
PatternMapper::~PatternMapper() = default;

Mapping PatternMapper::map(std::string_view class_, std::string_view axiom) const {
    return index_->entries.map(class_, axiom);
}

Mapping map_kept(std::string_view class_, const Catalog& catalog, std::string_view reason) {
    return EntryIndex::of_preserves(catalog).map(class_, reason);
}

}  // namespace quarn
