#pragma once
// Inside realization: what mapping, lesson matching and the fold share, for the files of
// src/realize only. A finding row's fields are read one way everywhere. The mapping index turns a
// catalogue's patterns (or preserves) into aliases and token postings once, so that a run maps
// every class against one index. The lesson views hold each lesson's sentence, text and classes
// normalised, so that finding a lesson does not normalise the whole list again; one realization
// run keeps them across its rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispose/disposal.hpp"
#include "realize/catalog.hpp"
#include "realize/mapping.hpp"
#include "realize/tokens.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quarn::realize_internal {

// ---------------------------------------------------------------------------------------------
// Finding rows

// Text of an object's field: strings as they are, other scalars as their JSON text, absent as empty.
inline std::string row_text(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    auto it = row.find(key);
    if (it == row.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return json_as_text(*it);
}

// An integer value (true and false are not integers).
inline TurnIndex int_value(const Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

inline bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// ---------------------------------------------------------------------------------------------
// The mapping index (its members are defined in mapping.cpp)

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

// The patterns (or the preserves) of one catalogue, indexed for mapping.
class EntryIndex {
public:
    static EntryIndex of_patterns(const Catalog& catalog);
    static EntryIndex of_preserves(const Catalog& catalog);

    // Maps a class; `position` receives the entry's place in its catalogue list when it maps.
    Mapping map(std::string_view class_, std::string_view tie_text, std::size_t* position = nullptr) const;

private:
    void add_alias(IndexedEntry& e, std::string_view alias);
    void add(IndexedEntry e, const TokenSet& own);

    std::vector<IndexedEntry> entries_;
    std::unordered_map<std::string, std::vector<std::uint32_t>> postings_;
};

// ---------------------------------------------------------------------------------------------
// Lesson views (make_view is defined in lessons.cpp)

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

LessonView make_view(const Lesson& lesson);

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

// match_lesson over the given views; a pointer into the catalogue's lessons, const as the catalogue is.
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

// lesson_broken_by over the given views.
template <typename Catalogue>
auto* lesson_broken_in(const Disposal& row, Catalogue& catalog, LessonViews& views) {
    using LessonPtr = decltype(&catalog.lessons.front());
    auto& lessons = catalog.lessons;
    if (lessons.empty()) return static_cast<LessonPtr>(nullptr);
    // The user's turn that taught the lesson, as the contradicting act cites it. When no lesson
    // was taught there, the row's `breaks` may still name one.
    const Json& act = row.act;
    if (act.is_object() && row_text(act, "kind") == "contradicted_by") {
        if (TurnIndex turn = int_value(act, "turn")) {
            std::string site = make_site(row.session_id, *turn);
            for (auto& lesson : lessons) {
                if (contains(lesson.sites, site)) return static_cast<LessonPtr>(&lesson);
            }
        }
    }
    std::string breaks = trim(row.breaks);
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

}  // namespace quarn::realize_internal
