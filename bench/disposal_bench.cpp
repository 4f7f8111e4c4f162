// Disposal of a reflection of 100 findings (every predicate of the set, unbindable acts, verbatim,
// re-typed and paraphrased quotes, missing turns) against a generated 5,000-turn session; goal
// 100 ms. Painting and the payload of the same session are measured beside it.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "dispose/paint.hpp"
#include "dispose/reflection.hpp"
#include "model/session.hpp"
#include "bench_data.hpp"

namespace {

using quarn::Json;

using bench_data::big_session;
using bench_data::prose;

// Seed 3 fixes the 100 findings; each quotes a passage of the shared session and pairs it with an
// act of one of eleven kinds.
quarn::Reflection reflection_of_100() {
    const quarn::Session& s = big_session();
    std::mt19937 rng(3);
    quarn::Reflection r;
    r.session_id = s.session_id;
    for (int i = 0; i < 100; ++i) {
        // Odd turns from 1 to 4999 are assistant turns of at least 700 characters, so the start
        // below is under size minus 120 and a quote of 60 to 119 characters stays inside the text.
        std::int64_t turn = 1 + 2 * static_cast<std::int64_t>(rng() % 2500);
        const std::string& text = s.turns[static_cast<std::size_t>(turn)].text;
        std::size_t at = rng() % (text.size() - 120);
        std::string quote = text.substr(at, 60 + rng() % 60);
        // By i % 10: 7 swaps the middle character (x becomes y, anything else x, so it always
        // differs), 8 uses fresh prose not drawn from the session, and 9 sends half of those
        // findings (i = 9, 29, 49, 69, 89) to turn 9000, past the 5,000 turns.
        switch (i % 10) {
            case 7: quote[quote.size() / 2] = quote[quote.size() / 2] == 'x' ? 'y' : 'x'; break;  // re-typed
            case 8: quote = prose(rng, 80); break;                                                // paraphrase
            case 9: if (i % 20 == 9) turn = 9000; break;                                          // missing turn
            default: break;
        }
        Json act;
        std::string path = std::string("src/mod").append(std::to_string(rng() % 500)).append(".ts");
        // Act kind follows i % 11 while the quote variant follows i % 10, so each quote variant
        // meets several act kinds across the 100 findings.
        switch (i % 11) {
            case 0: act = {{"kind", "path_never_opened"}, {"path", path}}; break;
            case 1: act = {{"kind", "path_never_written"}, {"path", path}}; break;
            case 2: act = {{"kind", "tool_never_called"}, {"name", "WebFetch"}, {"after_turn", 100}}; break;
            case 3: act = {{"kind", "tool_failed"}, {"turn_range", {turn, turn + 40}}}; break;
            case 4: act = {{"kind", "contradicted_by"}, {"turn", turn + 2}, {"quote", quote.substr(0, 40)}}; break;
            case 5: act = {{"kind", "count_unsupported"}, {"number", std::to_string(90000 + i)}}; break;
            case 6:
                act = {{"kind", "order_violated"},
                       {"before", {{"tool", "Read"}, {"path", path}}},
                       {"after", {{"tool", "Edit"}, {"path", path}}}};
                break;
            case 7: act = {{"kind", "absent_in_diff"}, {"path", path}, {"symbol", "renderWidget"}}; break;
            case 8: act = {{"kind", "result_contains"}, {"turn", turn}, {"quote", "FAILED test_login"}}; break;
            case 9: act = {{"kind", "command_never_run"}, {"pattern", "git commit"}}; break;
            default: act = {{"kind", "file_deleted"}, {"path", path}}; break;
        }
        quarn::Finding f;
        // The index keeps each finding's class text distinct.
        f.class_ = std::string("class ").append(std::to_string(i));
        f.clause = quarn::Quote{turn, quote};
        f.act = std::move(act);
        f.axiom = "Say what the log shows.";
        r.findings.push_back(std::move(f));
    }
    return r;
}

void BM_Dispose_100Findings_5000Turns(benchmark::State& state) {
    const quarn::Session& s = big_session();
    quarn::Reflection r = reflection_of_100();
    // One untimed disposal supplies the BOUND, CLAUSE_ONLY, UNFOUND and unbindable counts reported
    // as counters.
    quarn::DisposalReport probe = quarn::dispose(s, r);
    Json counts = probe.counts();
    for (auto _ : state) {
        quarn::DisposalReport rep = quarn::dispose(s, r);
        benchmark::DoNotOptimize(rep.results.data());
    }
    state.counters["bound"] = counts["BOUND"].get<double>();
    state.counters["clause_only"] = counts["CLAUSE_ONLY"].get<double>();
    state.counters["unfound"] = counts["UNFOUND"].get<double>();
    state.counters["unbindable"] = counts["unbindable"].get<double>();
}
BENCHMARK(BM_Dispose_100Findings_5000Turns)->Unit(benchmark::kMillisecond);

void BM_Paint_5000Turns(benchmark::State& state) {
    const quarn::Session& s = big_session();
    // The report is built once outside the loop, so only painting is timed; the payload benchmark
    // below does the same.
    quarn::DisposalReport rep = quarn::dispose(s, reflection_of_100());
    for (auto _ : state) {
        std::string text = quarn::paint(s, &rep);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_Paint_5000Turns)->Unit(benchmark::kMillisecond);

void BM_Payload_5000Turns(benchmark::State& state) {
    const quarn::Session& s = big_session();
    quarn::DisposalReport rep = quarn::dispose(s, reflection_of_100());
    for (auto _ : state) {
        Json p = quarn::payload(s, &rep);
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_Payload_5000Turns)->Unit(benchmark::kMillisecond);

}  // namespace

