/*
 * Prints recurrence counts in one of three modes: within one session when --session is given, per
 * rule with --rules, otherwise per compiled trait. Each mode reads the store, builds a list of
 * records, and prints either a JSON array of them under --json or a plain-text table with closing
 * caveats. Shared helpers sum per-session counts and render them as session:count pairs.
 */
#include <iostream>

#include "cli/exit.hpp"
#include "cli/catalog_view.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "dispose/families.hpp"
#include "realize/filing.hpp"
#include "realize/measure.hpp"
#include "util/text.hpp"

namespace quarn::cli {

namespace {

// Thirteen spaces line continuation rows up under the key: two spaces, the bracket, the 8-wide
// mark, then the bracket and a space (2+1+8+2).
const std::string MARGIN(13, ' ');

// Record must have to_json(); no records prints an empty array.
template <typename Record>
void print_json(const std::vector<Record>& records) {
    Json array = Json::array();
    for (const Record& r : records) array.push_back(r.to_json());
    std::cout << json_ascii_indented(array) << "\n";
}

// Sums the counts of every session on one side; an empty side gives 0.
std::int64_t total(const std::vector<SessionCount>& counts) {
    std::int64_t sum = 0;
    for (const SessionCount& c : counts) sum += c.second;
    return sum;
}

// "abcdef12:3 0123abcd:0", or "-" for an empty side.
std::string pairs(const std::vector<SessionCount>& counts) {
    if (counts.empty()) return "-";
    std::string out;
    for (const SessionCount& c : counts) {
        if (!out.empty()) out += " ";
        // Pairs are separated by single spaces; the separator is added only once something is
        // already written.
        out += cp_prefix(c.first, 8) + ":" + std::to_string(c.second);
    }
    return out;
}

// Did a trait stop recurring inside one session once it was realized?
int within_one_session(const Args& a, const Store& store) {
    Session session = load_session_ref(store, a, a.get("session"), "auto");
    // The session's turn count bounds the before and after turn numbers that within_session works
    // with.
    const auto turns = static_cast<std::int64_t>(session.turns.size());
    std::vector<Trait> traits = within_session(records_of(store.load_findings(session.session_id)), turns);
    if (a.flag("json")) {
        print_json(traits);
        return EXIT_DONE;
    }

    std::string out = "PRIVATE. Did a trait stop recurring once the agent realized it, inside this session?\n";
    out += "  " + session.session_id + ": " + std::to_string(turns) + " turns\n\n";
    if (traits.empty()) {
        std::cout << out << "  Nothing realized in a window yet. Reflect on a window first.\n";
        return EXIT_DONE;
    }
    // Lessons and other traits are tallied apart: misses and held cover non-lessons, lessons and
    // unbroken cover lessons, each second count being those that did not recur.
    std::size_t misses = 0, held = 0, lessons = 0, unbroken = 0;
    for (const Trait& t : traits) {
        const bool lesson = t.kind == "lesson";
        // Lessons read kept or broken, other traits held or recurred; padding to 8 fits the
        // longest mark, recurred.
        const char* mark = lesson ? (t.recurred() ? "broken" : "kept") : (t.recurred() ? "recurred" : "held");
        out += "  [" + pad_left(mark, 8) + "] " + t.key + "\n";
        const std::string at = std::to_string(t.realized_after_turn);
        if (lesson) {
            ++lessons;
            if (!t.recurred()) ++unbroken;
            // A lesson that never recurred shows never instead of an empty turn list.
            out += MARGIN + "taught by the user on turn " + at + "; broken after " +
                   (t.after.empty() ? std::string("never") : number_list(t.after)) + "\n";
        } else {
            ++misses;
            if (!t.recurred()) ++held;
            // Empty turn lists read "-" before and none after.
            out += MARGIN + "realized after turn " + at + "; before " +
                   (t.before.empty() ? std::string("-") : number_list(t.before)) + ", after " +
                   (t.after.empty() ? std::string("none") : number_list(t.after)) + "\n";
        }
        out += MARGIN + t.verdict() + "\n";
    }
    // Each summary line appears only when its kind exists; e.g. 3 realized traits with 2 held
    // gives "2 of 3 realized trait(s) did not recur afterwards."
    if (misses) {
        out += "\n  " + std::to_string(held) + " of " + std::to_string(misses) +
               " realized trait(s) did not recur afterwards.\n";
    }
    if (lessons) {
        out += "  " + std::to_string(unbroken) + " of " + std::to_string(lessons) +
               " lesson(s) the user taught were not broken afterwards.\n";
    }
    out += "  Silence is not proof the trait worked: the situation may simply not have arisen.\n";
    std::cout << out;
    return EXIT_DONE;
}

// Per rule, both signs, split at the rule's first compile.
int per_rule(const Args& a, const Store& store) {
    // The filing map is passed by address so measure_rules can consult it while grouping events by
    // rule.
    const FilingMap filing = filing::load(store);
    std::vector<RuleSeries> series = measure_rules(store.events(), &filing);
    if (a.flag("json")) {
        print_json(series);
        return EXIT_DONE;
    }

    std::string out = "PRIVATE. Per rule, both signs: bound occurrences before | after the rule was compiled.\n";
    out += "  keep-after is the log saying the agent held to the block; the marker line is only the agent saying so.\n\n";
    std::size_t quiet_after = 0, kept_after = 0;
    for (const RuleSeries& s : series) {
        const std::int64_t mb = total(s.miss_before), ma = total(s.miss_after);
        const std::int64_t kb = total(s.keep_before), ka = total(s.keep_after);
        // A rule counts as compiled only when it has a compile time.
        const bool compiled = !s.compiled_at.empty();
        // quiet_after needs misses before and none after: mb=4, ma=0 counts; mb=0, ma=0 does not,
        // since there was nothing to go quiet.
        if (compiled && mb > 0 && ma == 0) ++quiet_after;
        if (compiled && ka > 0) ++kept_after;
        // rule() may yield null for an id it does not know; the row then ends with an empty name.
        const Rule* r = rule(s.rule);
        // Row layout: id padded to 14, then miss before | after and keep before | after, each
        // count padded to width 3.
        out += "  " + pad_right(s.rule, 14) + " miss " + pad_left(std::to_string(mb), 3) + " | " +
               pad_left(std::to_string(ma), 3) + "   keep " + pad_left(std::to_string(kb), 3) + " | " +
               pad_left(std::to_string(ka), 3) + "   " +
               (compiled ? "compiled " + cp_prefix(s.compiled_at, 10) : std::string("not compiled yet")) + "   " +
               (r ? r->name : std::string()) + "\n";
    }
    out += "\n  " + std::to_string(quiet_after) + " rule(s) with misses before compile and none after; " +
           std::to_string(kept_after) + " with keeps bound after compile.\n";
    out += "  Silence after a compile is not proof: the situation may not have arisen.\n";
    std::cout << out;
    return EXIT_DONE;
}

// Per compiled trait: bound occurrences per session, split at its first compile.
int per_trait(const Args& a, const Store& store) {
    std::vector<Series> series = measure(store.events());
    if (a.flag("json")) {
        print_json(series);
        return EXIT_DONE;
    }
    std::string out = "PRIVATE. Per pattern: bound occurrences per session, before | after its axiom was compiled.\n";
    // The empty note is text-only; under --json an empty series prints an empty array.
    if (series.empty()) out += "nothing measured yet\n";
    for (const Series& s : series) {
        out += "  " + pad_right(s.pattern_id, 8) + " before: " + pairs(s.before) + "  |  after: " + pairs(s.after) +
               (s.compiled_at.empty() ? "   (not compiled yet)" : "") + "\n";
    }
    std::cout << out;
    return EXIT_DONE;
}

}  // namespace

// The recurrence measures: counts a person looks at, never a score.
int cmd_measure(const Args& a) {
    Store store = store_of(a);
    // A session argument takes precedence over --rules; with neither, per-trait measures are
    // shown.
    if (!a.get("session").empty()) return within_one_session(a, store);
    if (a.flag("rules")) return per_rule(a, store);
    return per_trait(a, store);
}

}  // namespace quarn::cli
