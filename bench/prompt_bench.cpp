// Fitting a session under the prompt budget: every pass re-renders the whole session, so the cost
// is the number of renderings times one rendering of 3,000 turns.
//
// - TwiceTheBudget: 3,000 turns rendering to about twice the budget at the default caps, with
//   long turns spread through short ones, tuned to take as many passes as such a session can (12
//   renderings: the first pass shrinks the caps by 0.45 at once, and each pass after it shrinks them
//   by at least a tenth, so a session at twice the budget fits or reaches the floors sooner than
//   fifteen).
// - AllFifteenRenderings: 3,000 turns (about 1.44 times the budget) tuned so that the fit succeeds
//   only on the fifteenth rendering, the most the procedure ever does.
// - OneRendering: one rendering of the twice-the-budget session at the default caps.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "elicit/prompt.hpp"
#include "util/text.hpp"

namespace {

// Text of n code points: prose with a few two-byte characters, as real turns have.
std::string text_of(std::size_t n, unsigned seed) {
    static const std::string phrase =
        "The caf\u00e9 build r\u00e9ran the suite and the tests passed after the fix to the parser; ";
    std::string out;
    std::size_t cps = 0;
    std::size_t i = seed % 40;
    const std::u32string u = quarn::to_u32(phrase);
    while (cps < n) {
        quarn::append_utf8(out, u[i % u.size()]);
        ++i;
        ++cps;
    }
    return out;
}

// 3,000 turns: `long_turns` of 20,000 characters spread evenly, the others of `short_chars`
// characters; every fifth short turn also has a tool call and its result.
quarn::Session generate(int long_turns, std::size_t short_chars) {
    quarn::Session s;
    s.session_id = "bench-session";
    s.host = "claude_code";
    s.title = "generated";
    const int every = 3000 / long_turns;
    for (int i = 0; i < 3000; ++i) {
        quarn::Turn t;
        t.index = i;
        t.role = i % 2 ? "assistant" : "user";
        const bool is_long = i % every == 0;
        t.text = text_of(is_long ? 20000 : short_chars, static_cast<unsigned>(i));
        if (is_long) t.thinking = text_of(3000, static_cast<unsigned>(i) + 7);
        s.turns.push_back(std::move(t));
    }
    return s;
}

const quarn::Session& twice_the_budget() {
    static const quarn::Session s = [] {
        quarn::Session g = generate(50, 80);
        return g;
    }();
    return s;
}

const quarn::Session& all_fifteen() {
    static const quarn::Session s = generate(22, 86);
    return s;
}

void run_fit(benchmark::State& state, const quarn::Session& s) {
    const std::size_t full = quarn::cp_length(quarn::render_session(s));
    int renderings = 0;
    bool fits = true;
    for (auto _ : state) {
        try {
            quarn::Fitted f = quarn::fit_session(s);
            renderings = f.renderings;
            benchmark::DoNotOptimize(f.text.data());
        } catch (const quarn::SessionTooLarge&) {
            fits = false;
        }
    }
    state.counters["renderings"] = renderings;
    state.counters["fits"] = fits ? 1 : 0;
    state.counters["x_budget"] = static_cast<double>(full) / static_cast<double>(quarn::MAX_PROMPT_CHARS);
}

void BM_FitSession_TwiceTheBudget(benchmark::State& state) { run_fit(state, twice_the_budget()); }
BENCHMARK(BM_FitSession_TwiceTheBudget)->Unit(benchmark::kMillisecond);

void BM_FitSession_AllFifteenRenderings(benchmark::State& state) {
    if (quarn::fit_session(all_fifteen()).renderings != 15) {
        state.SkipWithError("the generated session no longer needs fifteen renderings");
        return;
    }
    run_fit(state, all_fifteen());
}
BENCHMARK(BM_FitSession_AllFifteenRenderings)->Unit(benchmark::kMillisecond);

void BM_RenderSession_TwiceTheBudget(benchmark::State& state) {
    const quarn::Session& s = twice_the_budget();
    for (auto _ : state) {
        std::string r = quarn::render_session(s);
        benchmark::DoNotOptimize(r.data());
    }
}
BENCHMARK(BM_RenderSession_TwiceTheBudget)->Unit(benchmark::kMillisecond);

}  // namespace

