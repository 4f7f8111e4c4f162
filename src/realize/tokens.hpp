#pragma once
// Tokens: how realization compares a class with a pattern, a preserve or a lesson. A text's tokens
// are the stems of its ASCII letter and digit runs, lower-cased, with stop words and one-character
// runs dropped; a class key is a class's tokens in order, so that different wordings of one class
// share a key. Coverage (the share of one text's tokens that another holds) decides mappings,
// lesson matches and conflicts, under the thresholds below.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "realize/catalog.hpp"

namespace quarn {

// Least coverage for a mapping or a lesson match; least overlap for a conflict.
inline constexpr double SIMILARITY_THRESHOLD = 0.5;
// Least number of shared tokens before coverage counts at all.
inline constexpr std::size_t MIN_SHARED_TOKENS = 3;
// Least number of tokens a class (or a lesson's short form) needs to be compared by coverage.
inline constexpr std::size_t MIN_CLASS_TOKENS = 2;

using TokenSet = std::set<std::string>;

// True for the 111 stop words that never count as tokens.
bool is_stop_word(std::string_view word);
// One run of [a-z0-9] with at most one suffix cut ("running" -> "runn", "fixes" -> "fixe").
std::string stem(std::string_view run);
// The stems of a text: lower-cased, split into ASCII letter/digit runs, stop words and
// one-character runs dropped, each run stemmed.
TokenSet tokens(std::string_view text);
// The tokens in text order joined by blanks; the class trimmed and lower-cased when it has none.
std::string class_key(std::string_view class_);
// Tokens of a pattern's name, trigger, behavior and aliases; of a preserve's text and aliases.
TokenSet pattern_tokens(const Pattern& pattern);
TokenSet preserve_tokens(const Preserve& preserve);
// A text with white space runs made one blank, trimmed and lower-cased.
std::string normalized_text(std::string_view text);

}  // namespace quarn
