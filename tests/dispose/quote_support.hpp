#pragma once
// Text for the quote tests: deterministic filler prose, so that a quoted passage can be buried in
// a long body whose words never match it.
#include <cstddef>
#include <random>
#include <string>

namespace quarn::testing {

// Deterministic filler prose: many distinct words, none of them the test words below.
inline std::string filler(std::size_t chars, unsigned seed = 7) {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                  "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
    std::mt19937 rng(seed);
    std::string out;
    while (out.size() < chars) {
        out += words[rng() % 16];
        out += ' ';
    }
    out.resize(chars);
    return out;
}

}  // namespace quarn::testing
