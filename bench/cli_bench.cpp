// Building the parser and parsing one command line: the part of every quarn process that runs
// before a handler (the whole-process time of `quarn version` is measured by bench/run).
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/parser.hpp"

namespace {

void parse_line(benchmark::State& state, const std::vector<std::string>& args) {
    for (auto _ : state) {
        quarn::cli::Args parsed;
        std::ostringstream out, err;
        auto status = quarn::cli::parse_args(args, parsed, out, err);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(parsed.values.size());
    }
}

void BM_ParseVersion(benchmark::State& state) { parse_line(state, {"version"}); }
void BM_ParseElicit(benchmark::State& state) {
    parse_line(state, {"--store", "/tmp/s", "elicit", "session-1", "--window", "3", "--flush", "--json"});
}
void BM_ParseError(benchmark::State& state) { parse_line(state, {"capture", "f.jsonl", "--store", "x"}); }

}  // namespace

BENCHMARK(BM_ParseVersion);
BENCHMARK(BM_ParseElicit);
BENCHMARK(BM_ParseError);
