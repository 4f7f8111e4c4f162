/*
 * Turns free text into sets of comparable word stems, and derives class keys and normalized text
 * from them. tokens lower-cases the text, cuts it into runs of ASCII letters and digits, and drops
 * one-character runs and stop words. It then stems each remaining run. class_key, pattern_tokens
 * and preserve_tokens all build on tokens, so a change to stemming or to the stop list changes
 * every key and comparison at once.
 */
#include "realize/tokens.hpp"

#include <algorithm>
#include <array>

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
    // std::sort runs at compile time inside the constexpr lambda, so the table can be written in
    // any order and is_stop_word's binary search still holds.
    std::sort(words.begin(), words.end());
    return words;
}();

// Suffixes are tried in this order and only the first that fits is cut, so "es" must precede "s":
// "matches" becomes "match"; with "s" first it would become "matche".
constexpr std::array<std::string_view, 9> SUFFIXES = {"ing", "ed", "es", "s", "ly", "ment", "tion", "ness", "er"};

bool is_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

bool is_run_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool is_stop_word(std::string_view word) { return std::binary_search(STOP_WORDS.begin(), STOP_WORDS.end(), word); }

std::string stem(std::string_view run) {
    for (std::string_view suffix : SUFFIXES) {
        // The run must be more than three characters longer than the suffix. "fixes" (5) keeps
        // "es", since 5 is not above 2 + 3, then loses "s" (5 > 4) to give "fixe".
        if (run.size() > suffix.size() + 3 && run.ends_with(suffix)) {
            return std::string(run.substr(0, run.size() - suffix.size()));
        }
    }
    return std::string(run);
}

TokenSet tokens(std::string_view text) {
    TokenSet out;
    std::string lowered;
    // In the pure-ASCII case only 'A' to 'Z' are changed, in place. Any other text goes through
    // lower.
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
        // Any byte outside [a-z0-9] only separates runs, including a byte of 0x80 or above that is
        // left after lowering.
        if (!is_run_char(lowered[i])) {
            ++i;
            continue;
        }
        std::size_t start = i;
        while (i < n && is_run_char(lowered[i])) ++i;
        std::string_view run(lowered.data() + start, i - start);
        // Here i already points past the run, so continue moves on without looping. One-character
        // runs such as "x" never become tokens.
        if (run.size() < 2 || is_stop_word(run)) continue;
        out.insert(stem(run));
    }
    return out;
}

std::string class_key(std::string_view class_) {
    TokenSet toks = tokens(class_);
    // A class with no tokens, made only of stop words or symbols, falls back to its trimmed,
    // lower-cased text, so it still has a key.
    if (toks.empty()) return lower(trim(class_));
    std::string key;
    // Tokens come out of the std::set sorted and without repeats, so "tests fix" and "fix the
    // tests" both key as "fix test".
    for (const std::string& t : toks) {
        if (!key.empty()) key += ' ';
        key += t;
    }
    return key;
}

TokenSet pattern_tokens(const Pattern& pattern) {
    // The fields are joined by blanks so that the end of one field and the start of the next never
    // merge into one run.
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

}  // namespace quarn
