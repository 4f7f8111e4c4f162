// Quote verification on long turns: the absent quote (worst case, fuzzy search over many anchored
// starts), the verbatim quote (exact stage), and a quote of short words only (stride search).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispose/quote.hpp"

namespace {

// Prose-like text: words drawn with a Zipf-like skew, so that common words (the ones a quote's
// anchors are made of) recur thousands of times, as in a real long turn.
std::string prose(std::size_t chars, unsigned seed) {
    static const std::vector<std::string> common = {
        "that", "with", "this", "from", "have", "were", "they", "been", "their", "there", "would", "which",
        "about", "other", "these", "could", "first", "after", "where", "those", "being", "file", "test",
        "build", "should", "changes", "function", "return", "value", "error", "output", "session", "the",
        "and", "for", "not", "but", "was", "are", "you", "all", "can", "had", "her", "one", "our", "out"};
    std::mt19937 rng(seed);
    std::vector<double> weights;
    for (std::size_t i = 0; i < common.size(); ++i) weights.push_back(1.0 / std::sqrt(static_cast<double>(i + 1)));
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    std::string out;
    out.reserve(chars + 16);
    std::size_t sentence = 0;
    while (out.size() < chars) {
        if (rng() % 5 == 0) {
            // A rarer made-up identifier now and then.
            out += "id" + std::to_string(rng() % 100000);
        } else {
            out += common[pick(rng)];
        }
        if (++sentence % 14 == 0) out += ".";
        out += ' ';
    }
    out.resize(chars);
    return out;
}

const std::string& turn200k() {
    static const std::string t = prose(200000, 11);
    return t;
}

// 120 characters of common words in an order the text never has.
std::string absent_quote() {
    std::string q = "those being their session changes would output first where these other about function value should";
    q += " error return";
    q.resize(120);
    return q;
}

void BM_FindQuote_Absent_200k(benchmark::State& state) {
    const std::string& text = turn200k();
    std::string q = absent_quote();
    quarn::QuoteMatch probe = quarn::find_quote(q, text);
    if (probe.found) throw std::runtime_error("the absent quote was found");
    state.counters["similarity"] = probe.similarity;
    for (auto _ : state) benchmark::DoNotOptimize(quarn::find_quote(q, text));
}
BENCHMARK(BM_FindQuote_Absent_200k)->Unit(benchmark::kMillisecond);

void BM_FindQuote_Verbatim_200k(benchmark::State& state) {
    std::string text = turn200k();
    std::string q = "The migration finished without errors and every one of the 412 tests passed on the staging cluster after the restart.";
    q.resize(120);
    text.insert(150000, " " + q + " ");
    quarn::QuoteMatch probe = quarn::find_quote(q, text);
    if (!probe.found || probe.method != "exact") throw std::runtime_error("the verbatim quote was not found exactly");
    for (auto _ : state) benchmark::DoNotOptimize(quarn::find_quote(q, text));
}
BENCHMARK(BM_FindQuote_Verbatim_200k)->Unit(benchmark::kMillisecond);

void BM_FindQuote_ShortWords_100k(benchmark::State& state) {
    std::string text = prose(100000, 5);
    std::string q = "it is not the way we go on to do so if he can see it as an odd one and yet we all did";
    quarn::QuoteMatch probe = quarn::find_quote(q, text);
    state.counters["similarity"] = probe.similarity;
    for (auto _ : state) benchmark::DoNotOptimize(quarn::find_quote(q, text));
}
BENCHMARK(BM_FindQuote_ShortWords_100k)->Unit(benchmark::kMillisecond);

}  // namespace

