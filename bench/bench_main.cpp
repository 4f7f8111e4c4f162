// The one main of every benchmark program: the engine's allocator policy, then Google Benchmark.
#include <benchmark/benchmark.h>

#include "util/memory.hpp"

int main(int argc, char** argv) {
    quarn::tune_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
