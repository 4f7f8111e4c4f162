// Realizing 10,000 generated finding rows into a catalogue of 500 patterns and 2,000 candidates.
// Goal: one realization in at most 1 s. The rows mix every path: misses that map by alias and by
// token coverage, misses and keeps that join queued candidates or open new ones, lessons, rows
// that did not bind; half of them name a rule, so filing and rule promotion have work to do.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "realize/catalog.hpp"
#include "realize/realize.hpp"
#include "realize/tokens.hpp"
#include "store/store.hpp"
#include "util/hash.hpp"

using namespace quarn;

namespace {

// Sizes of the generated fixture; session ids run from sess-0 to sess-299, so rows and candidates
// keep landing in the same sessions.
constexpr int PATTERNS = 500;
constexpr int CANDIDATES = 2000;
constexpr int ROWS = 10000;
constexpr int SESSIONS = 300;

// The catalogue and rows a realization starts from; `records` is made from `rows` once, at the end
// of make_fixture.
struct Fixture {
    Catalog catalog;
    std::vector<Json> rows;        // as the store keeps them
    std::vector<Disposal> records;  // as realization takes them
};

// A vocabulary of 4,000 made-up words of two or three syllables each, with repeats possible. It
// holds a reference to the caller's generator and draws from it, so it must not outlive that
// generator, and its draws interleave with the caller's.
class Words {
public:
    explicit Words(std::mt19937& rng) : rng_(rng) {
        static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "ta", "vo", "pe", "si", "du",
                                          "gra", "bel", "tor", "fin", "zek", "mar", "qui", "sol"};
        // The syllable index runs 0 to 17 over the eighteen syllables.
        std::uniform_int_distribution<int> syl(0, 17), len(2, 3);
        while (words_.size() < 4000) {
            std::string w;
            for (int i = len(rng_); i > 0; --i) w += syllables[syl(rng_)];
            words_.push_back(w);
        }
    }
    const std::string& any() { return words_[std::uniform_int_distribution<std::size_t>(0, words_.size() - 1)(rng_)]; }
    // Joins n words with single spaces and no leading space; phrase(0) is empty.
    std::string phrase(int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? " " : "") + any();
        return out;
    }

private:
    std::mt19937& rng_;
    std::vector<std::string> words_;
};

// Builds a Disposal and returns it in stored form. The quote is derived from the turn, and only a
// "taught" row gets an act.
Json row(const std::string& kind, const std::string& session_id, const std::string& class_, std::int64_t turn,
         const std::string& rule_id, const std::string& axiom, const char* outcome = BOUND) {
    Disposal d;
    d.session_id = session_id;
    d.kind = kind;
    d.outcome = outcome;
    d.class_ = class_;
    d.turn = turn;
    d.quote = "quoted words of turn " + std::to_string(turn);
    d.axiom = axiom;
    d.rule = rule_id;
    if (kind == "taught") d.act = Json{{"kind", "taught_by_user"}};
    return d.to_dict();
}

// The fixed seed gives every run the same catalogue and rows.
Fixture make_fixture() {
    std::mt19937 rng(7373);
    Words words(rng);
    // Uniform in 0 to n-1, so n must be at least 1.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const std::vector<Rule>& rules = RULES();
    Fixture f;
    f.catalog.catalog_version = "bench";
    for (int i = 0; i < PATTERNS; ++i) {
        Pattern p;
        p.id = "S-" + std::to_string(i);
        p.name = words.phrase(4);
        p.trigger = words.phrase(5);
        p.behavior = words.phrase(6);
        p.axiom = words.phrase(6);
        p.aliases = {words.phrase(2), words.phrase(3)};
        f.catalog.patterns.push_back(std::move(p));
    }
    std::vector<std::string> queued_classes;
    for (int i = 0; i < CANDIDATES; ++i) {
        std::string class_ = words.phrase(4);
        Candidate c;
        c.key = class_key(class_);
        // Every fourth candidate (indices 0, 4, 8 and so on) is positive; the keep branch below
        // relies on this.
        c.sign = i % 4 == 0 ? "positive" : "negative";
        c.classes = {class_};
        c.seen_in = {"sess-" + std::to_string(pick(SESSIONS))};
        c.sites = {c.seen_in[0] + "#" + std::to_string(pick(60))};
        c.quotes = {Json{{"session_id", c.seen_in[0]}, {"turn", 3}, {"quote", "q"}}};
        queued_classes.push_back(class_);
        f.catalog.candidates.push_back(std::move(c));
    }
    for (int i = 0; i < ROWS; ++i) {
        const std::string session_id = "sess-" + std::to_string(pick(SESSIONS));
        const std::int64_t turn = pick(80);
        // Half the rows name a rule, drawn from the first 26, so RULES() must hold at least 26
        // rules.
        const std::string rule_id = pick(2) ? rules[static_cast<std::size_t>(pick(26))].id : "";
        const std::string axiom = words.phrase(5);
        // The roll splits rows into 5% taught, 5% unfound, 20% keeps, 20% alias findings, 15%
        // pattern-word findings, 20% queued-class findings and 15% fresh findings.
        const int roll = pick(100);
        const Pattern& p = f.catalog.patterns[static_cast<std::size_t>(pick(PATTERNS))];
        if (roll < 5) {
            f.rows.push_back(row("taught", session_id, words.phrase(4), turn, "", "", BOUND));
            // The quote is replaced in stored form, after to_dict.
            f.rows.back()["quote"] = "user sentence " + words.phrase(6);
        } else if (roll < 10) {
            f.rows.push_back(row("finding", session_id, words.phrase(4), turn, rule_id, axiom, UNFOUND));
        } else if (roll < 30) {
            // A keep: a queued positive wording or a fresh one.
            std::string class_ = pick(2) ? queued_classes[static_cast<std::size_t>(pick(CANDIDATES / 4)) * 4]
                                         : words.phrase(4);
            f.rows.push_back(row("kept", session_id, class_, turn, rule_id, axiom));
        } else if (roll < 50) {
            // Contains one of the pattern's aliases.
            f.rows.push_back(row("finding", session_id, words.any() + " " + p.aliases[0] + " " + words.any(), turn,
                                 rule_id, axiom));
        } else if (roll < 65) {
            // Most of its words are the pattern's own.
            std::string class_ = p.behavior.substr(0, p.behavior.rfind(' ')) + " " + words.any();
            f.rows.push_back(row("finding", session_id, class_, turn, rule_id, p.axiom));
        } else if (roll < 85) {
            f.rows.push_back(row("finding", session_id, queued_classes[static_cast<std::size_t>(pick(CANDIDATES))],
                                 turn, rule_id, axiom));
        } else {
            f.rows.push_back(row("finding", session_id, words.phrase(4), turn, rule_id, axiom));
        }
    }
    f.records = records_of(f.rows);
    return f;
}

// Built once on first use and shared by both benchmarks.
const Fixture& fixture() {
    static const Fixture f = make_fixture();
    return f;
}

void BM_RealizePure(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // Each iteration gets a fresh copy of the fixture catalogue, made outside the timed part,
        // so every realization starts from the same state.
        state.PauseTiming();
        Catalog catalog = f.catalog;
        state.ResumeTiming();
        RealizeResult r = realize(f.records, catalog);
        benchmark::DoNotOptimize(r.changed);
        // Counters are overwritten on each iteration, so the last iteration's values are reported.
        // The candidates counter reads the copy after realization.
        state.counters["mapped"] = static_cast<double>(r.mapped.size());
        state.counters["queued"] = static_cast<double>(r.queued.size() + r.kept_queued.size());
        state.counters["candidates"] = static_cast<double>(catalog.candidates.size());
    }
}
// Each run lasts at least three seconds.
BENCHMARK(BM_RealizePure)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RealizeOverAStore(benchmark::State& state) {
    const Fixture& f = fixture();
    // The random suffix keeps this store apart from other runs; the directory is removed once
    // timing ends.
    const std::string root =
        (std::filesystem::temp_directory_path() / ("quarn-realize-bench-" + random_hex(8))).string();
    Store store(root);
    store.ensure();
    // Two alias pairs over fixture session ids are stored before the timed loop.
    store.save_aliases({{"sess-1", "sess-0"}, {"sess-3", "sess-2"}});
    for (auto _ : state) {
        state.PauseTiming();
        Catalog catalog = f.catalog;
        state.ResumeTiming();
        RealizeResult r = realize(f.records, catalog, store);
        benchmark::DoNotOptimize(r.changed);
        state.counters["filed"] = static_cast<double>(r.filed.size());
        state.counters["promoted"] = static_cast<double>(r.promoted.size());
    }
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_RealizeOverAStore)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

