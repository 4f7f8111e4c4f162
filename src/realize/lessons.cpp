/*
 * Builds the normalized view of a lesson that matching reads, and offers the public lesson lookups
 * as thin wrappers over the shared matchers. Each wrapper builds its own LessonViews, so no view
 * outlives the call.
 */
#include "realize/lessons.hpp"

#include "realize/realize_internal.hpp"
#include "realize/tokens.hpp"

namespace quarn {

namespace realize_internal {

// `have` pools the tokens of the lesson text and of every class, so coverage can be tested against
// all of them at once. The normalized forms sit beside the raw text for comparisons that ignore
// white space and case.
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

}  // namespace realize_internal

using realize_internal::lesson_broken_in;
using realize_internal::LessonViews;
using realize_internal::match_lesson_in;

const Lesson* match_lesson(std::string_view said, std::string_view text, const Catalog& catalog) {
    // The views are local to this call and are dropped when it returns.
    LessonViews views(false);
    return match_lesson_in(said, text, catalog, views);
}

Lesson* match_lesson(std::string_view said, std::string_view text, Catalog& catalog) {
    LessonViews views(false);
    return match_lesson_in(said, text, catalog, views);
}

const Lesson* lesson_broken_by(const Disposal& row, const Catalog& catalog) {
    LessonViews views(false);
    return lesson_broken_in(row, catalog, views);
}

Lesson* lesson_broken_by(const Disposal& row, Catalog& catalog) {
    LessonViews views(false);
    return lesson_broken_in(row, catalog, views);
}

}  // namespace quarn
