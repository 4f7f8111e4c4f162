#pragma once
// Finding a lesson in the catalogue: the lesson a taught row is (by the user's own sentence, else by
// how well a lesson's text and classes cover the row's short form), and the lesson a bound miss
// broke (by the user turn its contradicting act cites, else by what its `breaks` names).
// Realization records on the lesson found; a tie finds nothing.
#include <string_view>

#include "dispose/disposal.hpp"
#include "realize/catalog.hpp"
#include "util/json.hpp"

namespace quarn {

// The lesson a taught row is: by the user's sentence (white space and case aside), else by the
// coverage of the short form. Nothing on a tie or too little coverage. The pointer stays valid
// until the lesson list grows.
const Lesson* match_lesson(std::string_view said, std::string_view text, const Catalog& catalog);
Lesson* match_lesson(std::string_view said, std::string_view text, Catalog& catalog);

// The lesson a bound miss broke: the lesson taught at the user turn its contradicted_by act cites,
// else the lesson its `breaks` names (by id, by coverage, or by its text or one of its classes).
const Lesson* lesson_broken_by(const Disposal& row, const Catalog& catalog);
Lesson* lesson_broken_by(const Disposal& row, Catalog& catalog);

}  // namespace quarn
