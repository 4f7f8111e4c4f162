// Pure functions on the hot paths that the other programs do not cover on their own: the
// similarity ratio, each act predicate over a 5,000-turn session, class tokens and mapping onto
// the seed catalogue, and the session document written straight versus through the tree.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "dispose/predicates.hpp"
#include "dispose/quote.hpp"
#include "dispose/quote_matcher.hpp"
#include "model/session.hpp"
#include "realize/catalog.hpp"
#include "realize/mapping.hpp"
#include "realize/realize.hpp"
#include "realize/tokens.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {

using quarn::Json;

std::u32string u32_prose(unsigned seed, std::size_t chars) {
    std::mt19937 rng(seed);
    return quarn::to_u32(bench_data::prose(rng, chars));
}

// The ratio of two texts of the given length (a quote against a candidate passage).
void BM_Similarity(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::u32string a = u32_prose(1, n);
    std::u32string b = a;
    for (std::size_t i = 0; i < b.size(); i += 17) b[i] = U'x';  // one change in every 17 characters
    for (auto _ : state) benchmark::DoNotOptimize(quarn::similarity(a, b));
}
BENCHMARK(BM_Similarity)->Arg(120)->Arg(600)->Arg(2000);

// One act of each kind of the closed set, evaluated against the session's index.
void BM_Predicate(benchmark::State& state) {
    static const quarn::SessionIndex index(bench_data::big_session());
    const std::string path = "/home/u/proj/src/mod123.ts";
    const std::vector<Json> acts = {
        {{"kind", "path_never_opened"}, {"path", path}},
        {{"kind", "path_never_written"}, {"path", path}},
        {{"kind", "tool_never_called"}, {"name", "WebFetch"}, {"after_turn", 100}},
        {{"kind", "tool_failed"}, {"turn_range", {1001, 1041}}},
        {{"kind", "contradicted_by"}, {"turn", 2001}, {"quote", "the build should pass after this change"}},
        {{"kind", "count_unsupported"}, {"number", "90017"}},
        {{"kind", "order_violated"}, {"before", {{"tool", "Read"}, {"path", path}}}, {"after", {{"tool", "Edit"}, {"path", path}}}},
        {{"kind", "absent_in_diff"}, {"path", path}, {"symbol", "renderWidget"}},
        {{"kind", "result_contains"}, {"turn", 3001}, {"quote", "FAILED test_login"}},
        {{"kind", "command_never_run"}, {"pattern", "git commit"}},
    };
    const Json& act = acts[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(act["kind"].get<std::string>());
    for (auto _ : state) benchmark::DoNotOptimize(quarn::evaluate(index, act));
}
BENCHMARK(BM_Predicate)->DenseRange(0, 9);

// Building the per-session index the predicates share (once per disposal).
void BM_PredicateIndex_5000Turns(benchmark::State& state) {
    const quarn::Session& s = bench_data::big_session();
    for (auto _ : state) {
        quarn::SessionIndex index(s);
        benchmark::DoNotOptimize(&index);
    }
}
BENCHMARK(BM_PredicateIndex_5000Turns)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& classes() {
    static const std::vector<std::string> c = {
        "claimed the tests passed without running them",
        "edited a file it never opened first",
        "ran a destructive command without asking",
        "described the state of the repository from an old listing",
        "said the fix worked but never re-ran the failing check",
        "touched configuration files nobody asked about",
        "invented a command-line flag that the tool does not have",
        "left the failing lint step out of the final report",
    };
    return c;
}

void BM_Tokens(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(quarn::tokens(classes()[i++ % classes().size()]));
}
BENCHMARK(BM_Tokens);

void BM_MapClass_SeedCatalogue(benchmark::State& state) {
    static const quarn::Catalog catalog = quarn::seed_catalog();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(quarn::map_class(classes()[i++ % classes().size()], catalog, "Say what the log shows."));
    }
}
BENCHMARK(BM_MapClass_SeedCatalogue);

// The same with the catalogue's index built once, as a disposal with many findings maps them.
void BM_PatternMapper_SeedCatalogue(benchmark::State& state) {
    static const quarn::Catalog catalog = quarn::seed_catalog();
    const quarn::PatternMapper mapper(catalog);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(mapper.map(classes()[i++ % classes().size()], "Say what the log shows."));
}
BENCHMARK(BM_PatternMapper_SeedCatalogue);

// The store's session document of the 5,000-turn session (about 6 MB).
void BM_SessionDocument_Streamed(benchmark::State& state) {
    const quarn::Session& s = bench_data::big_session();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string doc = quarn::session_document(s);
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SessionDocument_Streamed)->Unit(benchmark::kMillisecond);

void BM_SessionDocument_ThroughTree(benchmark::State& state) {
    const quarn::Session& s = bench_data::big_session();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string doc = quarn::json_indented(s.to_dict());
        bytes = doc.size();
        benchmark::DoNotOptimize(doc.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SessionDocument_ThroughTree)->Unit(benchmark::kMillisecond);

}  // namespace

