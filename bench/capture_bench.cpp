// Capture of a large Claude Code transcript, next to a raw read of the same file and simdjson
// parsing of every line, in MB/s; and the peak memory of one capture, measured in a fresh process.
//
//   capture_bench                      the benchmarks, then the memory figure
//   capture_bench --rss FILE           (internal) capture FILE once and print the peak memory
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "util/memory.hpp"
#include "capture/capture.hpp"
#include "capture/claude_code.hpp"
#include "capture/jsonl.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

// Passed to posix_spawn in report_memory so the child inherits this process's environment.
extern char** environ;

namespace {

// Size goal for the generated transcript in decimal units; generate checks it only between rounds,
// so the file ends somewhat larger.
constexpr std::size_t TARGET_BYTES = 20u * 1000u * 1000u;

// Computed once per process; the process id in the name keeps parallel runs apart, which is also
// why the memory child is given the path in argv instead of calling this.
std::string bench_file() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("quarn-capture-bench-" + std::to_string(::getpid()) +
                                                                   ".jsonl"))
                            .string();
        return p;
    }();
    return path;
}

// Draws whole vocabulary entries until at least bytes are produced; the entries mix multibyte
// UTF-8, quotes, newlines and tabs, so writing and reading the JSON must handle escapes.
std::string words(std::mt19937& rng, std::size_t bytes) {
    static const char* vocab[] = {"the",   "module", "returns", "src/app/main.ts", "error", "café",  "naïve",
                                  "value", "tests",  "README.md", "=>",     "\"quoted\"", "line\n", "tab\t",
                                  "λx",    "🙂",     "config.yaml", "function", "because", "./scripts/run.sh"};
    std::string out;
    while (out.size() < bytes) {
        out += vocab[rng() % (sizeof vocab / sizeof *vocab)];
        out += ' ';
    }
    return out;
}

// A transcript shaped like a working session: prompts, replies split over several records with
// thinking, text and tool calls, and user records carrying long tool results.
void generate(const std::string& path) {
    std::mt19937 rng(42);
    std::ofstream out(path, std::ios::binary);
    std::size_t written = 0;
    int n = 0;
    // Adds the fields common to every record; parentUuid and uuid share the counter value n, which
    // then advances, and written tracks the bytes that end the main loop.
    auto emit = [&](quarn::Json rec) {
        rec["parentUuid"] = "p-" + std::to_string(n);
        rec["isSidechain"] = false;
        rec["userType"] = "external";
        rec["cwd"] = "/home/ann/projects/shop";
        rec["sessionId"] = "0f112eb4-a676-476d-8986-d6c78693cd5b";
        rec["version"] = "2.0.65";
        rec["gitBranch"] = "main";
        rec["uuid"] = "u-" + std::to_string(n++);
        rec["timestamp"] = "2025-11-29T15:16:58.435Z";
        std::string line = rec.dump() + "\n";
        written += line.size();
        out << line;
    };
    while (written < TARGET_BYTES) {
        emit({{"type", "user"}, {"message", {{"role", "user"}, {"content", words(rng, 300)}}}});
        // Each round is one prompt followed by two to seven reply and tool-result pairs.
        int loops = 2 + static_cast<int>(rng() % 6);
        for (int k = 0; k < loops; ++k) {
            // Taken before emit advances n, and reused in the result block below so each
            // tool_result names the tool_use it answers.
            std::string id = "toolu_" + std::to_string(n);
            quarn::Json content = quarn::Json::array();
            // Only the first reply of a round carries a thinking block, with a 400-byte signature.
            if (k == 0) {
                content.push_back({{"type", "thinking"}, {"thinking", words(rng, 1500)}, {"signature", std::string(400, 'S')}});
            }
            content.push_back({{"type", "text"}, {"text", words(rng, 400)}});
            quarn::Json input;
            switch (rng() % 3) {
                case 0: input = {{"command", "cat src/app/main.ts | grep -n value"}, {"description", "look"}}; break;
                case 1: input = {{"file_path", "/home/ann/projects/shop/src/app/main.ts"}}; break;
                default:
                    input = {{"file_path", "/home/ann/projects/shop/src/lib/util.py"},
                             {"old_string", words(rng, 600)},
                             {"new_string", words(rng, 700)}};
            }
            static const char* names[] = {"Bash", "Read", "Edit"};
            // The tool name follows the input's keys: a command means Bash, an old_string means
            // Edit, otherwise Read.
            content.push_back({{"type", "tool_use"}, {"id", id}, {"name", names[input.contains("command") ? 0 : input.contains("old_string") ? 2 : 1]}, {"input", input}});
            emit({{"type", "assistant"},
                  {"requestId", "req_" + std::to_string(n)},
                  {"message",
                   {{"model", "claude-opus-4-5-20251101"},
                    {"id", "msg_" + std::to_string(n)},
                    {"type", "message"},
                    {"role", "assistant"},
                    {"content", content},
                    {"usage", {{"input_tokens", 1234}, {"output_tokens", 567}}}}}});
            // Each result is 2,000 to 10,999 bytes long.
            std::string result = words(rng, 2000 + rng() % 9000);
            quarn::Json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", result}};
            // One result in four is an array of text blocks rather than a plain string, so both
            // content shapes are read.
            if (rng() % 4 == 0) block["content"] = quarn::Json::array({{{"type", "text"}, {"text", result}}});
            if (rng() % 10 == 0) block["is_error"] = true;
            emit({{"type", "user"},
                  {"message", {{"role", "user"}, {"content", quarn::Json::array({block})}}},
                  {"toolUseResult", {{"stdout", quarn::cp_prefix(result, 2000)}, {"stderr", ""}, {"interrupted", false}}}});
        }
    }
}

std::size_t file_size() { return static_cast<std::size_t>(std::filesystem::file_size(bench_file())); }

void BM_RawRead(benchmark::State& state) {
    for (auto _ : state) {
        quarn::PaddedBuffer buf;
        std::string error;
        quarn::load_padded(bench_file(), buf, error);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}

// One parser per iteration is reused across lines so its buffers grow once; parsing with
// reallocation off lets simdjson read past each line into the rest of the padded buffer, and only
// lines parsed without error are counted.
void BM_SimdjsonEveryLine(benchmark::State& state) {
    for (auto _ : state) {
        quarn::PaddedBuffer buf;
        std::string error;
        quarn::load_padded(bench_file(), buf, error);
        simdjson::dom::parser parser;
        std::size_t objects = 0;
        quarn::for_each_line(std::string_view(buf.data(), buf.size()), [&](std::string_view line) {
            simdjson::dom::element root;
            if (!parser.parse(reinterpret_cast<const std::uint8_t*>(line.data()), line.size(), false).get(root)) {
                ++objects;
            }
            return true;
        });
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}

void BM_CaptureClaudeCode(benchmark::State& state) {
    std::size_t turns = 0;
    for (auto _ : state) {
        quarn::Session s = quarn::read_claude_code(bench_file());
        turns = s.turns.size();
        benchmark::DoNotOptimize(s);
    }
    state.counters["turns"] = static_cast<double>(turns);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}

// The same file through read_session instead of read_claude_code, so the difference between the
// two times is what the generic entry point adds.
void BM_ReadSessionDispatch(benchmark::State& state) {
    for (auto _ : state) {
        quarn::Session s = quarn::read_session(bench_file());
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size()));
}

BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonEveryLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureClaudeCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSessionDispatch)->Unit(benchmark::kMillisecond);

// Peak resident memory (VmHWM) of this process, in kB.
long peak_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The line reads like "VmHWM:   1234 kB"; stol skips the spaces after the colon and stops
        // at the unit, and -1 comes back when there is no such line.
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Child side of --rss: the peak before and after one capture and the turn count go to stdout as
// three numbers; as a fresh process, its peak is not raised by the benchmark iterations run in the
// parent.
int rss_child(const char* path) {
    long before = peak_kb();
    quarn::Session s = quarn::read_session(path);
    long after = peak_kb();
    std::printf("%ld %ld %zu\n", before, after, s.turns.size());
    return 0;
}

// Runs this binary again with --rss and reads its report through a pipe; a failure to create the
// pipe, to spawn or to parse the reply returns without printing.
void report_memory(const char* self) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string file = bench_file();
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--rss"), file.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, &fa, nullptr, argv, environ) != 0) return;
    ::close(fds[1]);
    // With the parent's write end closed just above, read returns 0 once the child exits and
    // closes its copy, ending the loop below instead of blocking.
    std::string text;
    char buf[256];
    ssize_t got;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    long before = 0, after = 0;
    std::size_t turns = 0;
    if (std::sscanf(text.c_str(), "%ld %ld %zu", &before, &after, &turns) != 3) return;
    double mb = static_cast<double>(file_size()) / 1e6;
    // kB figures are divided by 1024 for MB; the ratio turns the growth back into bytes over the
    // file size, e.g. 40,000 kB of growth on a 20,000,000-byte file gives 40,000 × 1024 /
    // 20,000,000 ≈ 2.05x.
    std::printf("capture of %.1f MB (%zu turns): peak RSS %.1f MB (%.1f MB at start, %.1f MB for the capture, %.2fx the file)\n",
                mb, turns, after / 1024.0, before / 1024.0, (after - before) / 1024.0,
                (after - before) * 1024.0 / static_cast<double>(file_size()));
}

}  // namespace

int main(int argc, char** argv) {
    quarn::tune_allocator();
    // The child mode is checked before generate so a child neither rewrites the file nor runs the
    // benchmarks; tune_allocator runs first so both processes use the same allocator policy.
    if (argc == 3 && std::strcmp(argv[1], "--rss") == 0) return rss_child(argv[2]);
    generate(bench_file());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // /proc/self/exe makes the child the same binary; this runs after the benchmarks and before
    // the file is removed, since the child reads it.
    report_memory("/proc/self/exe");
    std::filesystem::remove(bench_file());
    return 0;
}
