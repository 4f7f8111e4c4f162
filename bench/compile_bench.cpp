// Compiling the rules block for a large catalogue: 500 patterns (a fifth of them promoted from
// rules, with many wordings each), 40 preserves, 60 lessons and 2,000 queued candidates, most
// with axioms. Goal: one compile in at most 50 ms. Also timed: trait labels for the written ids
// and writing the block into a rules file with hand-written text around it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "dispose/families.hpp"
#include "realize/compile.hpp"
#include "util/files.hpp"

using namespace quarn;

namespace {

// Joins n vocabulary words with single spaces, so n of 0 gives an empty string.
std::string words(std::mt19937& rng, int n) {
    static const char* vocab[] = {"read",  "file",  "before", "edit",   "claim", "test",  "pass",   "build",
                                  "run",   "check", "scope",  "report", "fix",   "error", "config", "server",
                                  "cache", "log",   "branch", "commit", "asked", "user",  "delete", "restart"};
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += vocab[rng() % (sizeof vocab / sizeof *vocab)];
    }
    return out;
}

// Draws n ids from 400 possible sessions, then sorts and deduplicates, so the result is sorted and
// may hold fewer than n entries.
std::vector<std::string> sessions(std::mt19937& rng, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("session-" + std::to_string(rng() % 400));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// One to three sites per seen session, each from make_site with a number below 300.
std::vector<std::string> sites_for(std::mt19937& rng, const std::vector<std::string>& seen) {
    std::vector<std::string> out;
    for (const std::string& s : seen) {
        for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) out.push_back(make_site(s, rng() % 300));
    }
    return out;
}

// Built once with seed 7 and shared by every benchmark here, so building it stays out of the
// timings.
const Catalog& big_catalog() {
    static const Catalog cat = [] {
        std::mt19937 rng(7);
        Catalog c;
        c.catalog_version = "bench";
        for (const Family& f : FAMILIES()) c.categories.push_back({f.id, f.name, f.about});
        for (int i = 0; i < 12; ++i) {
            c.categories.push_back({"C-" + std::to_string(i), "Category " + std::to_string(i), words(rng, 12)});
        }
        // Every fifth candidate is positive, nine in ten carry an axiom, and the "#i" suffix keeps
        // each class text distinct.
        for (int i = 0; i < 2000; ++i) {
            Candidate cand;
            cand.key = words(rng, 4) + " " + std::to_string(i);
            cand.sign = i % 5 == 0 ? "positive" : "negative";
            cand.classes = {words(rng, 6) + " #" + std::to_string(i)};
            if (i % 10 != 0) cand.axioms = {words(rng, 14)};
            cand.seen_in = sessions(rng, 1 + static_cast<int>(rng() % 3));
            cand.sites = sites_for(rng, cand.seen_in);
            c.candidates.push_back(std::move(cand));
        }
        const auto& rules = RULES();
        for (int i = 0; i < 500; ++i) {
            Pattern p;
            // Every fifth pattern, 100 of the 500, stands for a rule: its id is that rule's id
            // plus the index, cycling through the rules by i / 5.
            bool from_rule = i % 5 == 0;
            p.id = from_rule ? rules[static_cast<std::size_t>(i / 5) % rules.size()].id + "-" + std::to_string(i)
                             : "S-" + std::to_string(i);
            p.name = words(rng, 7);
            p.trigger = words(rng, 10);
            p.behavior = words(rng, 16);
            p.axiom = words(rng, 18);
            p.conflict = words(rng, 15);
            p.origin = from_rule ? "rule" : "seed";
            // Every seventh pattern gets C-NONE, even one from a rule; the other rule patterns
            // take one of the first four families, seed patterns one of the twelve generated
            // categories.
            p.category = i % 7 == 0 ? "C-NONE" : (from_rule ? FAMILIES()[static_cast<std::size_t>(i) % 4].id
                                                           : "C-" + std::to_string(i % 12));
            p.seen_in = sessions(rng, 1 + static_cast<int>(rng() % 6));
            // Counts the deduplicated sessions, so n_sessions matches seen_in.
            p.n_sessions = static_cast<std::int64_t>(p.seen_in.size());
            p.sites = sites_for(rng, p.seen_in);
            if (from_rule) {
                // Twelve wordings borrowed from random candidates' classes; the same wording can
                // be picked more than once.
                for (int k = 0; k < 12; ++k) p.classes.push_back(c.candidates[rng() % c.candidates.size()].classes[0]);
            }
            c.patterns.push_back(std::move(p));
        }
        for (int i = 0; i < 40; ++i) {
            Preserve k;
            k.id = "K-" + std::to_string(i);
            k.text = words(rng, 9);
            k.category = "C-" + std::to_string(i % 13);
            k.seen_in = sessions(rng, 1 + static_cast<int>(rng() % 4));
            k.n_sessions = static_cast<std::int64_t>(k.seen_in.size());
            k.sites = sites_for(rng, k.seen_in);
            c.preserve.push_back(std::move(k));
        }
        for (int i = 0; i < 60; ++i) {
            Lesson l;
            l.id = "L-" + std::to_string(i + 1);
            l.text = words(rng, 6);
            l.said = words(rng, 80);
            l.when = words(rng, 5);
            // Two draws, so each lesson has one or two sessions after deduplication.
            l.seen_in = sessions(rng, 2);
            l.sites = sites_for(rng, l.seen_in);
            l.admitted_at = "2025-01-01T00:00:00+00:00";
            c.lessons.push_back(std::move(l));
        }
        return c;
    }();
    return cat;
}

void BM_CompileRules(benchmark::State& state) {
    const Catalog& cat = big_catalog();
    std::size_t bytes = 0, ids = 0;
    for (auto _ : state) {
        // Argument 0 compiles for the claude_code host, 1 for cursor; block size and id count are
        // kept from the last iteration for the counters.
        CompiledBlock b = compile_rules(cat, PROMOTION_SESSIONS, state.range(0) ? "cursor" : "claude_code");
        bytes = b.text.size();
        ids = b.ids.size();
        benchmark::DoNotOptimize(b);
    }
    state.counters["block_kB"] = static_cast<double>(bytes) / 1024.0;
    state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_CompileRules)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TraitLabels(benchmark::State& state) {
    const Catalog& cat = big_catalog();
    // The ids come from one untimed compile with default arguments; only trait_labels is in the
    // loop.
    std::vector<std::string> ids = compile_rules(cat).ids;
    for (auto _ : state) benchmark::DoNotOptimize(trait_labels(cat, ids));
}
BENCHMARK(BM_TraitLabels)->Unit(benchmark::kMillisecond);

void BM_WriteRules(benchmark::State& state) {
    const Catalog& cat = big_catalog();
    std::string block = compile_rules(cat).text;
    std::string dir = (std::filesystem::temp_directory_path() / "quarn-compile-bench").string();
    std::filesystem::create_directories(dir);
    std::string file = dir + "/CLAUDE.md";
    // The file starts as 200 KiB of filler, the block and a hand-written tail, so each timed write
    // meets a block surrounded by other text.
    atomic_write(file, std::string(200 * 1024, 'h') + "\n\n" + block + "\nhand-written tail\n");
    for (auto _ : state) write_rules(file, block, "claude_code");
    // The directory is removed once timing ends, with whatever write_rules left in it.
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteRules)->Unit(benchmark::kMillisecond);

}  // namespace

