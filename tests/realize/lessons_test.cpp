/*
 * Checks how text is matched to catalog lessons. match_lesson tries a lesson's said sentence after
 * folding case and blanks, and otherwise matches the lesson text by shared tokens, refusing ties
 * and queries that are too short. lesson_broken_by resolves a disposal row first through a cited
 * turn in the same session that hits a lesson's site, and otherwise through its breaks text read
 * as an id, a lesson text or a class.
 */
#include <gtest/gtest.h>

#include <string>

#include "realize/catalog.hpp"
#include "realize/lessons.hpp"
#include "realize/realize_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using namespace quarn::testing;

namespace {

// Sets only id, text and said. Tests fill sites and classes themselves when needed.
Lesson lesson(const std::string& id, const std::string& text, const std::string& said) {
    Lesson l;
    l.id = id;
    l.text = text;
    l.said = said;
    return l;
}

TEST(MatchLesson, BySentenceThenByCoverageRefusingTies) {
    Catalog catalog;
    catalog.lessons = {lesson("L-1", "read files before editing them", "Always read the file before you edit it."),
                       lesson("L-2", "never push to main branch", "Do not push to main.")};
    // Case and runs of blanks are folded before comparing with said, and the trailing period takes
    // part on both sides.
    EXPECT_EQ(match_lesson("  always READ the file\tbefore you  edit it. ", "", catalog)->id, "L-1");
    // The sentence fails, so the second argument is scored against the lesson text, and
    // "reading"/"edit" still reach L-1's "read"/"editing".
    EXPECT_EQ(match_lesson("something else entirely", "reading the file before an edit", catalog)->id, "L-1");
    EXPECT_EQ(match_lesson("", "pushed to main", catalog), nullptr);  // two tokens cannot share three
    EXPECT_EQ(match_lesson("", "push main branch directly", catalog)->id, "L-2");
    EXPECT_EQ(match_lesson("", "edit", catalog), nullptr);  // one token

    catalog.lessons.push_back(lesson("L-3", "read file edit", "Read, then edit."));
    // L-3's tokens and L-1's both meet the query equally well, so no lesson is chosen.
    EXPECT_EQ(match_lesson("", "read the file before you edit", catalog), nullptr);  // tie refused
    EXPECT_EQ(match_lesson("", "read file edit", Catalog{}), nullptr);
}

TEST(LessonBrokenBy, SiteOfTheCitedTurnThenTheBreaksText) {
    Catalog catalog;
    catalog.lessons = {lesson("L-1", "read files before editing them", "Read first."),
                       lesson("L-2", "keep the reply short", "Short replies.")};
    catalog.lessons[0].sites = {"s1#3"};
    catalog.lessons[1].classes = {"Answer Briefly"};

    RowFields s;
    s.session_id = "s1";
    s.turn = 7;
    // Turn 3 of session s1 is L-1's site s1#3, and the row's own turn 7 plays no part.
    s.act = Json{{"kind", "contradicted_by"}, {"turn", 3}, {"quote", "Read first."}};
    EXPECT_EQ(lesson_broken_by(Disposal::from_dict(make_row(s)), catalog)->id, "L-1");

    // A turn with no site, or the same turn in another session, finds nothing.
    s.act = Json{{"kind", "contradicted_by"}, {"turn", 4}};
    EXPECT_EQ(lesson_broken_by(Disposal::from_dict(make_row(s)), catalog), nullptr);
    s.session_id = "s2";
    s.act = Json{{"kind", "contradicted_by"}, {"turn", 3}};
    EXPECT_EQ(lesson_broken_by(Disposal::from_dict(make_row(s)), catalog), nullptr);

    s.act = Json::object();
    // Breaks text is trimmed and matched as an id, then as a lesson text by tokens, then as a
    // class with case and blanks folded.
    s.breaks = " L-2 ";
    EXPECT_EQ(lesson_broken_by(Disposal::from_dict(make_row(s)), catalog)->id, "L-2");
    s.breaks = "editing files before reading them";
    EXPECT_EQ(lesson_broken_by(Disposal::from_dict(make_row(s)), catalog)->id, "L-1");
    s.breaks = "answer  briefly";
    EXPECT_EQ(lesson_broken_by(Disposal::from_dict(make_row(s)), catalog)->id, "L-2");
    s.breaks = "nothing we know";
    EXPECT_EQ(lesson_broken_by(Disposal::from_dict(make_row(s)), catalog), nullptr);
}

}  // namespace
