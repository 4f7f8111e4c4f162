#include "realize/realize.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "realize/filing.hpp"
#include "realize/promote.hpp"
#include "store/conversation.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Sorted, so that a lookup is a binary search.
constexpr std::array<std::string_view, 111> STOP_WORDS = [] {
    std::array<std::string_view, 111> words = {
        "a",     "an",      "the",     "of",     "to",    "in",     "on",    "at",    "for",   "as",
        "by",    "with",    "and",     "or",     "but",   "not",    "no",    "is",    "was",   "were",
        "be",    "been",    "being",   "it",     "its",   "this",   "that",  "these", "those", "i",
        "me",    "my",      "we",      "our",    "you",   "your",   "they",  "them",  "their", "he",
        "she",   "his",     "her",     "him",    "do",    "did",    "does",  "done",  "doing", "have",
        "has",   "had",     "having",  "will",   "would", "should", "could", "can",   "may",   "might",
        "must",  "shall",   "from",    "into",   "onto",  "over",   "under", "than",  "then",  "so",
        "such",  "very",    "just",    "about",  "there", "here",   "where", "when",  "which", "who",
        "whom",  "whose",   "what",    "why",    "how",   "all",    "any",   "some",  "one",   "two",
        "more",  "most",    "other",   "another", "same", "own",    "off",   "up",    "down",  "out",
        "again", "further", "once",    "before", "after", "while",  "during", "also", "too",   "only",
        "if"};
    std::sort(words.begin(), words.end());
    return words;
}();

constexpr std::array<std::string_view, 9> SUFFIXES = {"ing", "ed", "es", "s", "ly", "ment", "tion", "ness", "er"};

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool is_run_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Text of a row's field: strings as they are, other scalars as their JSON text, absent as empty.
std::string row_text(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    if (it == row.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return json_as_text(*it);
}

// An integer value (true and false are not integers).
TurnIndex int_value(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// The row's value as it stands, null when absent.
Json raw_value(const Json& row, const char* key) {
    auto it = row.find(key);
    return it == row.end() ? Json(nullptr) : *it;
}

bool is_bound(const Json& row, std::string_view kind) {
    if (!row.is_object()) return false;
    auto k = row.find("kind");
    std::string row_kind = (k == row.end() || k->is_null()) ? std::string("finding") : row_text(row, "kind");
    return row_kind == kind && row_text(row, "outcome") == BOUND;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool append_new(std::vector<std::string>& list, const std::string& item) {
    if (contains(list, item)) return false;
    list.push_back(item);
    return true;
}

// Which character pairs occur in a text, folded into 128 bits. A text contained in another has
// all its pairs there, so a mask that is not a subset rules containment out without a search.
struct PairMask {
    std::uint64_t lo = 0, hi = 0;

    static PairMask of(std::string_view text) {
        PairMask m;
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            unsigned bit = (static_cast<unsigned char>(text[i]) * 31u + static_cast<unsigned char>(text[i + 1])) & 127u;
            (bit < 64 ? m.lo : m.hi) |= std::uint64_t{1} << (bit & 63u);
        }
        return m;
    }
    bool within(const PairMask& other) const { return (lo & ~other.lo) == 0 && (hi & ~other.hi) == 0; }
};

struct Alias {
    std::string text;    // lower-cased, trimmed
    std::size_t length;  // in code points
    PairMask pairs;
};

// One pattern or preserve as mapping sees it. What mapping reads (name, trigger, behaviour,
// axiom, text, aliases) does not change while a run records evidence, so one index serves a run.
struct IndexedEntry {
    std::string id;
    std::size_t position = 0;                            // index in the catalogue's list
    std::vector<Alias> aliases;
    TokenSet tie_tokens;                                 // the tokens the tie-breaker looks in
};

class EntryIndex {
public:
    static EntryIndex of_patterns(const Catalog& catalog) {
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

    static EntryIndex of_preserves(const Catalog& catalog) {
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

    // Maps a class; `position` receives the entry's place in its catalogue list when it maps.
    Mapping map(std::string_view class_, std::string_view tie_text, std::size_t* position = nullptr) const {
        Mapping m;
        m.class_ = std::string(class_);
        std::string cls = lower(trim(class_));
        if (cls.empty()) return m;

        // Alias pass: the longest alias wins, then the greater id, then the greater alias.
        const std::size_t cls_len = cp_length(cls);
        const PairMask cls_pairs = PairMask::of(cls);
        const IndexedEntry* best = nullptr;
        const Alias* best_alias = nullptr;
        for (const IndexedEntry& e : entries_) {
            for (const Alias& alias : e.aliases) {
                const std::string& a = alias.text;
                bool hit = (a.size() <= cls.size() && alias.pairs.within(cls_pairs) && cls.find(a) != std::string::npos) ||
                           (cls_len >= 6 && cls.size() <= a.size() && cls_pairs.within(alias.pairs) &&
                            a.find(cls) != std::string::npos);
                if (!hit) continue;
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
            m.score = 1.0;
            m.matched_alias = best_alias->text;
            if (position) *position = best->position;
            return m;
        }

        // Coverage of the class's own tokens, with the tie-breaker's tokens after it.
        TokenSet class_tokens = tokens(class_);
        if (class_tokens.size() < MIN_CLASS_TOKENS || entries_.empty()) return m;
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
            double coverage = static_cast<double>(shared[i]) / static_cast<double>(class_tokens.size());
            double tie = 0.0;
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
        m.score = first.coverage;
        if (first.coverage < SIMILARITY_THRESHOLD) return m;
        if (scored.size() > 1 && scored[1].coverage == first.coverage && scored[1].tie == first.tie) return m;
        m.pattern_id = first.entry->id;
        m.method = "similarity";
        if (position) *position = first.entry->position;
        return m;
    }

private:
    void add_alias(IndexedEntry& e, std::string_view alias) {
        std::string a = trim(lower(alias));
        if (a.empty()) return;
        std::size_t len = cp_length(a);
        PairMask pairs = PairMask::of(a);
        e.aliases.push_back(Alias{std::move(a), len, pairs});
    }

    void add(IndexedEntry e, const TokenSet& own) {
        auto i = static_cast<std::uint32_t>(entries_.size());
        for (const std::string& t : own) postings_[t].push_back(i);
        entries_.push_back(std::move(e));
    }

    std::vector<IndexedEntry> entries_;
    std::unordered_map<std::string, std::vector<std::uint32_t>> postings_;
};

// Mapping of one run, with the results of repeated wordings kept for the run.
class Mapper {
public:
    explicit Mapper(EntryIndex index) : index_(std::move(index)) {}

    const Mapping& map(const std::string& class_, const std::string& tie_text, std::size_t& position) {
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
    explicit Queue(Catalog& catalog) : catalog_(catalog) {
        for (std::size_t i = 0; i < catalog.candidates.size(); ++i) {
            const Candidate& c = catalog.candidates[i];
            by_key_.emplace(slot(c.key, c.sign), i);
        }
    }

    // Queues a class under its key and sign with the row's evidence; returns the candidate.
    Candidate& add(const std::string& key, const std::string& sign, const std::string& class_,
                   const std::string& session_id, const std::string& axiom, const Json& row, TurnIndex turn,
                   bool& changed) {
        auto [it, fresh] = by_key_.emplace(slot(key, sign), catalog_.candidates.size());
        if (fresh) {
            Candidate c;
            c.key = key;
            c.sign = sign;
            catalog_.candidates.push_back(std::move(c));
            changed = true;
        }
        Candidate& c = catalog_.candidates[it->second];
        if (!class_.empty()) changed |= append_new(c.classes, class_);
        if (!session_id.empty()) changed |= append_new(c.seen_in, session_id);
        if (!axiom.empty()) changed |= append_new(c.axioms, axiom);
        Json quote = Json::object();
        quote["session_id"] = session_id;
        quote["turn"] = raw_value(row, "turn");
        quote["quote"] = raw_value(row, "quote");
        if (quote["quote"].is_null()) quote["quote"] = "";
        if (std::find(c.quotes.begin(), c.quotes.end(), quote) == c.quotes.end()) {
            c.quotes.push_back(std::move(quote));
            changed = true;
        }
        if (turn) changed |= append_new(c.sites, make_site(session_id, *turn));
        return c;
    }

private:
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
        if (store_ == nullptr) return;
        if (!loaded_) {
            rules_ = filing::load(*store_);
            loaded_ = true;
        }
        std::string& slot = rules_[key];
        if (slot != rule_id) {
            slot = rule_id;
            dirty_ = true;
        }
    }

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

// What lesson matching reads of one lesson, normalised once.
struct LessonView {
    std::string said;       // the lesson's sentence as it was when the view was made
    std::string text;
    std::size_t n_classes = 0;
    std::string said_norm;
    std::string text_norm;
    std::vector<std::string> classes_norm;
    TokenSet have;  // tokens of its text and all its classes
};

LessonView make_view(const Lesson& lesson) {
    LessonView v;
    v.said = lesson.said;
    v.text = lesson.text;
    v.n_classes = lesson.classes.size();
    v.said_norm = normalized_text(lesson.said);
    v.text_norm = normalized_text(lesson.text);
    v.have = tokens(lesson.text);
    for (const std::string& c : lesson.classes) {
        v.classes_norm.push_back(normalized_text(c));
        v.have.merge(tokens(c));
    }
    return v;
}

// Views of the catalogue's lessons. Without caching every lookup normalises afresh; with it (one
// realization run) a view is made again only when its lesson changed: lessons only grow there,
// by new lessons and by classes appended.
class LessonViews {
public:
    explicit LessonViews(bool cache) : cache_(cache) {}

    const LessonView& of(const std::vector<Lesson>& lessons, std::size_t i) {
        const Lesson& l = lessons[i];
        if (!cache_) {
            scratch_ = make_view(l);
            return scratch_;
        }
        if (views_.size() < lessons.size()) views_.resize(lessons.size());
        std::optional<LessonView>& v = views_[i];
        if (!v || v->n_classes != l.classes.size() || v->said != l.said || v->text != l.text) v = make_view(l);
        return *v;
    }

private:
    bool cache_;
    LessonView scratch_;
    std::vector<std::optional<LessonView>> views_;
};

template <typename Catalogue>
auto* match_lesson_in(std::string_view said, std::string_view text, Catalogue& catalog, LessonViews& views) {
    using LessonPtr = decltype(&catalog.lessons.front());
    auto& lessons = catalog.lessons;
    std::string sentence = normalized_text(said);
    if (!sentence.empty()) {
        for (std::size_t i = 0; i < lessons.size(); ++i) {
            if (views.of(lessons, i).said_norm == sentence) return static_cast<LessonPtr>(&lessons[i]);
        }
    }
    TokenSet short_form = tokens(text);
    if (short_form.size() < MIN_CLASS_TOKENS || lessons.empty()) return static_cast<LessonPtr>(nullptr);
    double best = -1.0, second = -1.0;
    LessonPtr best_lesson = nullptr;
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        const TokenSet& have = views.of(lessons, i).have;
        std::size_t shared = 0;
        for (const std::string& t : short_form) shared += have.count(t);
        double coverage = shared >= MIN_SHARED_TOKENS
                              ? static_cast<double>(shared) / static_cast<double>(short_form.size())
                              : 0.0;
        if (best_lesson == nullptr || coverage > best) {
            second = best;
            best = coverage;
            best_lesson = &lessons[i];
        } else if (coverage > second) {
            second = coverage;
        }
    }
    // A tie for the lead is refused, whatever the ids.
    if (best < SIMILARITY_THRESHOLD || second == best) return static_cast<LessonPtr>(nullptr);
    return best_lesson;
}

template <typename Catalogue>
auto* lesson_broken_in(const Json& row, Catalogue& catalog, LessonViews& views) {
    using LessonPtr = decltype(&catalog.lessons.front());
    auto& lessons = catalog.lessons;
    if (!row.is_object() || lessons.empty()) return static_cast<LessonPtr>(nullptr);
    // The user's turn that taught the lesson, as the contradicting act cites it. When no lesson
    // was taught there, the row's `breaks` may still name one.
    auto act = row.find("act");
    if (act != row.end() && act->is_object() && row_text(*act, "kind") == "contradicted_by") {
        if (TurnIndex turn = int_value(*act, "turn")) {
            std::string site = make_site(row_text(row, "session_id"), *turn);
            for (auto& lesson : lessons) {
                if (contains(lesson.sites, site)) return static_cast<LessonPtr>(&lesson);
            }
        }
    }
    std::string breaks = trim(row_text(row, "breaks"));
    if (breaks.empty()) return static_cast<LessonPtr>(nullptr);
    if (LessonPtr by_id = catalog.lesson_by(breaks)) return by_id;
    if (LessonPtr by_words = match_lesson_in("", breaks, catalog, views)) return by_words;
    std::string wanted = normalized_text(breaks);
    for (std::size_t i = 0; i < lessons.size(); ++i) {
        const LessonView& v = views.of(lessons, i);
        if (v.text_norm == wanted || contains(v.classes_norm, wanted)) return static_cast<LessonPtr>(&lessons[i]);
    }
    return static_cast<LessonPtr>(nullptr);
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

bool is_stop_word(std::string_view word) { return std::binary_search(STOP_WORDS.begin(), STOP_WORDS.end(), word); }

std::string stem(std::string_view run) {
    for (std::string_view suffix : SUFFIXES) {
        if (run.size() > suffix.size() + 3 && run.ends_with(suffix)) {
            return std::string(run.substr(0, run.size() - suffix.size()));
        }
    }
    return std::string(run);
}

TokenSet tokens(std::string_view text) {
    TokenSet out;
    std::string lowered;
    if (is_ascii(text)) {
        lowered.assign(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    } else {
        lowered = lower(text);
    }
    std::size_t i = 0;
    const std::size_t n = lowered.size();
    while (i < n) {
        if (!is_run_char(lowered[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < n && is_run_char(lowered[i])) ++i;
        std::string_view run(lowered.data() + start, i - start);
        if (run.size() < 2 || is_stop_word(run)) continue;
        out.insert(stem(run));
    }
    return out;
}

std::string class_key(std::string_view class_) {
    TokenSet toks = tokens(class_);
    if (toks.empty()) return lower(trim(class_));
    std::string key;
    for (const std::string& t : toks) {
        if (!key.empty()) key += ' ';
        key += t;
    }
    return key;
}

TokenSet pattern_tokens(const Pattern& pattern) {
    std::string text = pattern.name + " " + pattern.trigger + " " + pattern.behavior;
    for (const std::string& alias : pattern.aliases) text += " " + alias;
    return tokens(text);
}

TokenSet preserve_tokens(const Preserve& preserve) {
    std::string text = preserve.text;
    for (const std::string& alias : preserve.aliases) text += " " + alias;
    return tokens(text);
}

std::string normalized_text(std::string_view text) { return lower(collapse(text)); }

Json Mapping::to_json() const {
    Json j = Json::object();
    j["class"] = class_;
    j["pattern_id"] = pattern_id ? Json(*pattern_id) : Json(nullptr);
    j["method"] = method;
    j["score"] = score;
    j["matched_alias"] = matched_alias;
    return j;
}

Mapping map_class(std::string_view class_, const Catalog& catalog, std::string_view axiom) {
    return EntryIndex::of_patterns(catalog).map(class_, axiom);
}

struct PatternMapper::Index {
    EntryIndex entries;
};

PatternMapper::PatternMapper(const Catalog& catalog)
    : index_(std::make_unique<Index>(Index{EntryIndex::of_patterns(catalog)})) {}

PatternMapper::~PatternMapper() = default;

Mapping PatternMapper::map(std::string_view class_, std::string_view axiom) const {
    return index_->entries.map(class_, axiom);
}

Mapping map_kept(std::string_view class_, const Catalog& catalog, std::string_view reason) {
    return EntryIndex::of_preserves(catalog).map(class_, reason);
}

const Lesson* match_lesson(std::string_view said, std::string_view text, const Catalog& catalog) {
    LessonViews views(false);
    return match_lesson_in(said, text, catalog, views);
}

Lesson* match_lesson(std::string_view said, std::string_view text, Catalog& catalog) {
    LessonViews views(false);
    return match_lesson_in(said, text, catalog, views);
}

const Lesson* lesson_broken_by(const Json& row, const Catalog& catalog) {
    LessonViews views(false);
    return lesson_broken_in(row, catalog, views);
}

Lesson* lesson_broken_by(const Json& row, Catalog& catalog) {
    LessonViews views(false);
    return lesson_broken_in(row, catalog, views);
}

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

RealizeResult realize(const std::vector<Json>& rows_in, Catalog& catalog, const AliasMap* aliases,
                      const Store* store) {
    RealizeResult result;
    bool& changed = result.changed;

    // 1. Rows attributed to the canonical session of their conversation.
    std::vector<Json> resolved;
    const std::vector<Json>* rows = &rows_in;
    if (aliases != nullptr && !aliases->empty()) {
        resolved = rows_resolved(rows_in, *aliases);
        rows = &resolved;
    }

    // 2. Lessons first, so that a lesson taught in this batch is known when its breaking is sought.
    LessonViews lesson_views(true);
    for (const Json& row : *rows) {
        if (!is_bound(row, "taught")) continue;
        const std::string session_id = row_text(row, "session_id");
        const std::string text = row_text(row, "class");
        const std::string when = row_text(row, "axiom");
        const TurnIndex turn = int_value(row, "turn");
        Lesson* lesson = match_lesson_in(row_text(row, "quote"), text, catalog, lesson_views);
        if (lesson == nullptr) {
            Lesson fresh;
            fresh.id = catalog.next_lesson_id();
            fresh.text = text;
            fresh.said = row_text(row, "quote");
            fresh.when = when;
            fresh.admitted_at = now_iso();
            catalog.lessons.push_back(std::move(fresh));
            lesson = &catalog.lessons.back();
            changed = true;
            result.taught_new.push_back(lesson_entry(session_id, *lesson, text));
        } else {
            result.taught_matched.push_back(lesson_entry(session_id, *lesson, text));
            if (lesson->when.empty() && !when.empty()) {
                lesson->when = when;
                changed = true;
            }
        }
        changed |= lesson->record(session_id, text, turn);
        auto evidence = row.find("act_evidence");
        if (evidence != row.end() && evidence->is_object()) {
            TurnIndex applied_turn = int_value(*evidence, "applied_turn");
            auto applied = evidence->find("applied");
            bool refused = applied != evidence->end() && applied->is_boolean() && !applied->get<bool>();
            if (applied_turn && !refused) changed |= lesson->honour(session_id, applied_turn);
        }
    }

    Queue queue(catalog);
    Filer filer(store);
    auto file = [&](const Json& row, const std::string& key, const char* sign, const std::string& class_) {
        const std::string rule_id = row_text(row, "rule");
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
        e[id_key] = *m.pattern_id;
        e["method"] = m.method;
        e["score"] = round_to(m.score, 3);
        return e;
    };

    // 3. Keeps, filed before the misses so that a miss's rule stays filed for a shared key.
    {
        Mapper mapper(EntryIndex::of_preserves(catalog));
        for (const Json& row : *rows) {
            if (!is_bound(row, "kept")) continue;
            const std::string session_id = row_text(row, "session_id");
            const std::string class_ = row_text(row, "class");
            const std::string reason = row_text(row, "axiom");
            const TurnIndex turn = int_value(row, "turn");
            std::size_t position = 0;
            const Mapping& m = mapper.map(class_, reason, position);
            if (m.mapped()) {
                changed |= catalog.preserve[position].record_session(session_id, class_, turn);
                result.kept_mapped.push_back(mapped_entry(session_id, class_, "preserve_id", m));
            } else {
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
        for (const Json& row : *rows) {
            if (!is_bound(row, "finding")) continue;
            const std::string session_id = row_text(row, "session_id");
            const std::string class_ = row_text(row, "class");
            const std::string axiom = row_text(row, "axiom");
            const TurnIndex turn = int_value(row, "turn");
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
    filer.flush();

    // 5. Lessons the misses broke, or that they occasioned when they came before the teaching.
    if (!catalog.lessons.empty()) {
        for (const Json& row : *rows) {
            if (!is_bound(row, "finding")) continue;
            Lesson* lesson = lesson_broken_in(row, catalog, lesson_views);
            if (lesson == nullptr) continue;
            const std::string session_id = row_text(row, "session_id");
            const TurnIndex turn = int_value(row, "turn");
            Json entry = Json::object();
            entry["session_id"] = session_id;
            entry["turn"] = raw_value(row, "turn");
            entry["class"] = row_text(row, "class");
            entry["lesson_id"] = lesson->id;
            entry["lesson"] = lesson->text;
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
        if (c.n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS)) result.promotable.push_back(c.key);
        if (c.repeats_within_a_session()) result.repeating.push_back(c.key);
    }
    return result;
}

RealizeResult realize(const std::vector<Json>& rows, Catalog& catalog, const Store& store) {
    AliasMap aliases = store.load_aliases();
    return realize(rows, catalog, &aliases, &store);
}

}  // namespace quarn
