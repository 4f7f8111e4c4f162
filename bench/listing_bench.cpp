// Machine-wide listing over a generated tree of Claude Code transcripts.
//
//   listing_bench --generate DIR [--files N] [--folders N] [--min-mb X] [--max-mb Y]
//       writes DIR/claude/<encoded project>/<uuid>.jsonl (sizes spread evenly from X to Y MB)
//       and the project folders themselves under DIR/ws, so labels resolve by walking them.
//   listing_bench --list DIR
//       one listing of DIR (as the page or `quarn` would run it), for timing the whole process.
//   listing_bench [Google Benchmark options]
//       per-size runs (200 files of 0.1, 1 and 5 MB): the time per file must not grow with size.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "util/memory.hpp"
#include "capture/listing.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// A uuid-shaped name for i: the first group scrambles i and the last group holds i in hex, so
// different indices give different names; 40 bytes hold the 36 characters and the terminator.
std::string uuid_for(std::size_t i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08zx-1234-4abc-8def-%012zx", i * 2654435761u % 0xffffffffu, i);
    return buf;
}

std::string line(const Json& j) { return j.dump() + "\n"; }

// About `bytes` of realistic transcript lines: prompts, replies with tool calls, tool results.
std::string body_lines(std::size_t bytes) {
    std::string out;
    std::string words = "the parser reads each record and keeps the first uuid it sees while grouping turns ";
    std::size_t n = 0;
    // Each round n adds an assistant reply of 4 + n % 30 copies of the phrase with a Read call,
    // its tool result of 10 + n % 60 lines, and every seventh round a prompt with escaped quotes;
    // the output ends on whole lines and reaches at least bytes.
    while (out.size() < bytes) {
        ++n;
        std::string text;
        for (std::size_t k = 0; k < 4 + n % 30; ++k) text += words;
        out += line({{"parentUuid", uuid_for(n)}, {"isSidechain", false}, {"type", "assistant"}, {"uuid", uuid_for(n + 1)},
                     {"sessionId", "s"}, {"cwd", "/home/dev/project"}, {"version", "2.1.0"},
                     {"message", {{"model", "claude-opus-4-5"}, {"role", "assistant"},
                                  {"content", Json::array({Json{{"type", "text"}, {"text", text}},
                                                           Json{{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", "Read"},
                                                                {"input", {{"file_path", "/home/dev/project/src/mod" + std::to_string(n % 40) + ".py"}}}}})}}}});
        std::string result;
        for (std::size_t k = 0; k < 10 + n % 60; ++k) result += std::to_string(k) + "\tdef handler_" + std::to_string(k) + "(request):\n";
        out += line({{"type", "user"}, {"uuid", uuid_for(n + 2)}, {"sessionId", "s"},
                     {"message", {{"role", "user"}, {"content", Json::array({Json{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(n)}, {"content", result}}})}}},
                     {"toolUseResult", {{"type", "text"}, {"file", {{"filePath", "/home/dev/project/src/mod.py"}, {"content", result.substr(0, 200)}}}}}});
        if (n % 7 == 0) {
            out += line({{"type", "user"}, {"uuid", uuid_for(n + 3)}, {"sessionId", "s"},
                         {"message", {{"role", "user"}, {"content", "please also check the \"summary\" of the results " + words}}}});
        }
    }
    return out;
}

// Defaults of --generate: 2,000 files over 50 project folders, 0.1 to 5 MB each.
struct Tree {
    std::size_t files = 2000;
    std::size_t folders = 50;
    double min_mb = 0.1;
    double max_mb = 5.0;
};

// Writes the three pieces back to back so the shared body is never copied into one string per
// file; a file that cannot be opened throws.
void write_file(const std::string& path, const std::string& a, std::string_view b, const std::string& c) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path);
    std::fwrite(a.data(), 1, a.size(), f);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fwrite(c.data(), 1, c.size(), f);
    std::fclose(f);
}

void generate(const std::string& root, const Tree& tree) {
    const std::size_t max_bytes = static_cast<std::size_t>(tree.max_mb * 1024 * 1024);
    // One body of the largest size plus 64 KiB, built once; every file's middle is a prefix of it.
    const std::string body = body_lines(max_bytes + 65536);
    fs::create_directories(root + "/claude");
    for (std::size_t p = 0; p < tree.folders; ++p) {
        // Project folders whose own names hold dashes, as real ones do.
        std::string ws = root + "/ws/home/dev/team-" + std::to_string(p % 5) + "/proj-" + std::to_string(p) + "-api";
        fs::create_directories(ws);
        // Every slash becomes a dash, so dashes inside folder names cannot be told apart from
        // separators without walking the ws tree.
        std::string encoded = ws;
        for (char& c : encoded) {
            if (c == '/') c = '-';
        }
        fs::create_directories(root + "/claude/" + encoded);
    }
    std::vector<std::string> projects;
    // Sorted because directory order is unspecified, so files go to the same projects on every
    // run.
    for (const auto& e : fs::directory_iterator(root + "/claude")) projects.push_back(e.path().string());
    std::sort(projects.begin(), projects.end());

    // When files and 7919 share no factor, i * 7919 % files visits each value from 0 to files - 1
    // once; with 2,000 files, i = 1 gives frac = 1919 / 1999 ≈ 0.96, and a single file gets 0.
    for (std::size_t i = 0; i < tree.files; ++i) {
        // Sizes spread evenly over the range, in a scrambled order.
        double frac = tree.files > 1 ? static_cast<double>((i * 7919) % tree.files) / static_cast<double>(tree.files - 1) : 0.0;
        std::size_t size = static_cast<std::size_t>((tree.min_mb + (tree.max_mb - tree.min_mb) * frac) * 1024 * 1024);
        // Every file opens with a queue-operation record and a first prompt.
        std::string head = line({{"type", "queue-operation"}, {"operation", "enqueue"}, {"sessionId", uuid_for(i)}}) +
                           line({{"type", "user"}, {"uuid", uuid_for(i)}, {"sessionId", uuid_for(i)}, {"cwd", "/home/dev/project"},
                                 {"message", {{"role", "user"}, {"content", "fix the failing tests in session " + std::to_string(i)}}}});
        std::string tail;
        // Four title layouts by i % 4, so the listing meets names at both ends, only early, as a
        // summary, or only as a last prompt.
        switch (i % 4) {
            case 0:  // named, and the name re-emitted near the end
                head += line({{"type", "custom-title"}, {"customTitle", "session " + std::to_string(i)}, {"sessionId", uuid_for(i)}});
                tail = line({{"type", "custom-title"}, {"customTitle", "session " + std::to_string(i)}, {"sessionId", uuid_for(i)}});
                break;
            case 1:  // named early only
                head += line({{"type", "custom-title"}, {"customTitle", "early " + std::to_string(i)}, {"sessionId", uuid_for(i)}});
                break;
            case 2:  // a summary
                tail = line({{"type", "summary"}, {"summary", "Summary of " + std::to_string(i)}, {"leafUuid", uuid_for(i)}});
                break;
            default:  // only the last prompt (every window searched)
                tail = line({{"type", "last-prompt"}, {"lastPrompt", "run the whole   suite again " + std::to_string(i)}, {"sessionId", uuid_for(i)}});
        }
        // Every tail ends with a system record, so no title record is the last line.
        tail += line({{"type", "system"}, {"subtype", "turn_duration"}, {"durationMs", 1234}});
        // Room left for the body, 0 when head and tail already exceed the size.
        std::size_t want = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
        // Cut at the last newline at or before want, so the middle ends on a whole record; with no
        // newline there, npos leaves it empty.
        std::size_t cut = body.rfind('\n', std::min(want, body.size() - 1));
        std::string_view middle(body.data(), cut == std::string::npos ? 0 : cut + 1);
        const std::string& dir = projects[i % projects.size()];
        std::string path = dir + "/" + uuid_for(i) + ".jsonl";
        write_file(path, head, middle, tail);
        struct timeval tv[2];
        // Modification times spread deterministically over 100,000 seconds, so ordering by time
        // repeats on every run.
        tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(1'700'000'000 + i * 37 % 100'000);
        tv[0].tv_usec = tv[1].tv_usec = 0;
        ::utimes(path.c_str(), tv);
    }
}

std::string bench_root() {
    const char* r = std::getenv("QUARN_BENCH_DIR");
    // QUARN_BENCH_DIR, when set and non-empty, replaces the temporary directory as the place where
    // trees are kept.
    return r && *r ? r : (fs::temp_directory_path() / "quarn-listing-bench").string();
}

// 200 files of one size, generated once per size.
void BM_ClaudeRowsBySize(benchmark::State& state) {
    // The argument is in tenths of a MB: 1, 10 and 50 give 0.1, 1 and 5 MB.
    const double mb = static_cast<double>(state.range(0)) / 10.0;
    const std::string root = bench_root() + "/size-" + std::to_string(state.range(0));
    // A tree is generated only if missing and then reused, so an existing tree at the same path is
    // timed as found; the environment variable below must be set before from_environment reads it.
    if (!fs::exists(root + "/claude")) generate(root, Tree{200, 10, mb, mb});
    ::setenv("QUARN_CLAUDE_PROJECTS", (root + "/claude").c_str(), 1);
    std::size_t rows = 0;
    for (auto _ : state) {
        std::vector<SessionRow> r = claude_code_rows(quarn::Settings::from_environment());
        rows = r.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["files"] = static_cast<double>(rows);
    // An iteration-invariant rate inverted is the time divided by rows × iterations, the time
    // spent per file.
    state.counters["per_file_us"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// Reported by wall clock, with CPU measured for the whole process, so work on other threads is
// included.
BENCHMARK(BM_ClaudeRowsBySize)->Arg(1)->Arg(10)->Arg(50)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

int usage() {
    std::cerr << "usage: listing_bench --generate DIR [--files N] [--folders N] [--min-mb X] [--max-mb Y]\n"
                 "       listing_bench --list DIR\n"
                 "       listing_bench [benchmark options]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    quarn::tune_allocator();
    if (argc >= 3 && std::strcmp(argv[1], "--generate") == 0) {
        Tree tree;
        // Options start at argv[3] in key-value pairs; an unknown key prints usage, and a final
        // key with no value after it is ignored.
        for (int i = 3; i + 1 < argc; i += 2) {
            std::string k = argv[i];
            if (k == "--files") tree.files = std::stoul(argv[i + 1]);
            else if (k == "--folders") tree.folders = std::stoul(argv[i + 1]);
            else if (k == "--min-mb") tree.min_mb = std::stod(argv[i + 1]);
            else if (k == "--max-mb") tree.max_mb = std::stod(argv[i + 1]);
            else return usage();
        }
        generate(argv[2], tree);
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--list") == 0) {
        // Every source location and HOME point into root, so only the generated tree is listed.
        const std::string root = argv[2];
        ::setenv("QUARN_CLAUDE_PROJECTS", (root + "/claude").c_str(), 1);
        ::setenv("QUARN_CURSOR_PROJECTS", (root + "/cursor").c_str(), 1);
        ::setenv("QUARN_CURSOR_STATE_DB", (root + "/state.vscdb").c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
        std::vector<SessionRow> rows = all_sessions(quarn::Settings::from_environment());
        std::size_t titled = 0;
        for (const SessionRow& r : rows) titled += r.title.empty() ? 0 : 1;
        std::printf("%zu rows, %zu titled; newest: %s (%s)\n", rows.size(), titled,
                    rows.empty() ? "-" : rows[0].title.c_str(), rows.empty() ? "-" : rows[0].project.c_str());
        return 0;
    }
    // Any other double-dash option not starting with --benchmark is refused here before Google
    // Benchmark sees it.
    if (argc >= 2 && std::strncmp(argv[1], "--", 2) == 0 && std::strncmp(argv[1], "--benchmark", 11) != 0) return usage();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
