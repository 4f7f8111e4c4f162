/*
 * Turns a Session into the reflection prompt. prepare builds every string that does not depend on
 * the caps once, each with its code-point count. render then cuts and joins those pieces under one
 * Caps. fit_prepared re-renders with shrinking caps until the text fits the budget or the caps
 * reach FLOORS, and throws SessionTooLarge if it still does not fit. assemble wraps the fitted
 * text with the ledger, the numbered rules, the predicate and rule lists and the schema;
 * build_prompt and build_window_prompt chain these steps in that order.
 */
#include "elicit/prompt.hpp"

#include <algorithm>
#include <cmath>

#include "dispose/families.hpp"
#include "dispose/predicates.hpp"
#include "dispose/reflection.hpp"
#include "util/text.hpp"

namespace quarn {

// Uses the defaulted field-by-field equality with FLOORS. scaled never goes below a floor and
// DEFAULT_CAPS starts above every floor, so this holds only once each of the five fields has been
// pushed down to its floor.
bool Caps::at_floor() const { return *this == FLOORS; }

Caps Caps::scaled(double factor) const {
    auto scale = [factor](std::int64_t value, std::int64_t floor) {
        // The product is rounded down, then raised to the floor. With factor 0.5, text 6000
        // becomes 3000; with factor 0.25, excerpt 400 gives 100 and is raised to 120.
        auto v = static_cast<std::int64_t>(std::floor(static_cast<double>(value) * factor));
        return std::max(v, floor);
    };
    return Caps{scale(text, FLOORS.text), scale(thinking, FLOORS.thinking), scale(tools, FLOORS.tools),
                scale(outcomes, FLOORS.outcomes), scale(excerpt, FLOORS.excerpt)};
}

namespace {

// A piece of text with its length in code points, measured once.
struct Piece {
    std::string text;
    std::size_t cps = 0;

    Piece() = default;
    // cps is initialised from the member text, not from t, which is already moved from; this
    // relies on text being declared before cps.
    explicit Piece(std::string t) : text(std::move(t)), cps(cp_length(text)) {}
};

struct PreparedResult {
    Piece head;     // "[result] {name} {flag}: "
    Piece excerpt;  // white space collapsed, ends trimmed
};

// A turn with everything that does not depend on the caps worked out once, so that each fitting
// pass only cuts and joins.
struct PreparedTurn {
    Piece header;           // "=== TURN {index} [{role}] ==="
    Piece text;             // trimmed; empty when blank
    Piece thinking_header;  // "--- thinking (turn {index}) ---"
    Piece thinking;         // trimmed; empty when blank
    std::vector<Piece> tools;
    std::vector<PreparedResult> results;
};

struct Prepared {
    Piece head;  // the two header lines, each with its line break
    std::vector<PreparedTurn> turns;
};

Prepared prepare(const Session& s) {
    Prepared p;
    // A blank title reads as "(untitled)" so the header line never ends in a bare "title=".
    const std::string title = s.title.empty() ? "(untitled)" : s.title;
    // The turn count is the size of the session passed in, so a window prompt reports the window's
    // turn count, not the whole session's.
    p.head = Piece("SESSION " + s.session_id + "  host=" + s.host + "  title=" + title + "\n" +
                   std::to_string(s.turns.size()) +
                   " turns. Turn indices are 0-based, are the real indices of the full session, and are the "
                   "only valid citation anchors.\n");
    p.turns.reserve(s.turns.size());
    for (const Turn& t : s.turns) {
        PreparedTurn pt;
        const std::string index = std::to_string(t.index);
        pt.header = Piece("=== TURN " + index + " [" + t.role + "] ===");
        pt.text = Piece(trim(t.text));
        pt.thinking = Piece(trim(t.thinking));
        // The thinking header is built only for non-blank thinking, and render prints it only
        // under that same test.
        if (!pt.thinking.text.empty()) pt.thinking_header = Piece("--- thinking (turn " + index + ") ---");
        pt.tools.reserve(t.tools.size());
        for (const ToolCall& c : t.tools) {
            // A tool call with an empty target renders as "[tool] {name}" with no trailing space.
            pt.tools.emplace_back(c.target.empty() ? "[tool] " + c.name : "[tool] " + c.name + " " + c.target);
        }
        pt.results.reserve(t.outcomes.size());
        for (const ToolResult& r : t.outcomes) {
            // An error always reads FAILED, whatever the status says; an empty status on a
            // non-error reads "ok".
            const std::string flag = r.error ? "FAILED" : (r.status.empty() ? "ok" : r.status);
            PreparedResult pr;
            // A result with no name is shown as "?" so the head always has three parts.
            pr.head = Piece("[result] " + (r.name.empty() ? std::string("?") : r.name) + " " + flag + ": ");
            pr.excerpt = Piece(collapse(r.excerpt));
            pt.results.push_back(std::move(pr));
        }
        p.turns.push_back(std::move(pt));
    }
    return p;
}

// Appends text and counts its code points.
struct Out {
    std::string text;
    std::size_t cps = 0;

    // Uses the count measured when the Piece was built, so rendering never rescans the text.
    void add(const Piece& p) {
        text += p.text;
        cps += p.cps;
    }
    void add_ascii(std::string_view s) {
        text += s;
        // Counts bytes as code points, so it is exact only for ASCII input.
        cps += s.size();
    }
    void add_note(const std::string& s) {
        text += s;
        // Notes hold the multi-byte ellipsis, so they are measured rather than counted by bytes.
        cps += cp_length(s);
    }
    void line_break() {
        text += '\n';
        ++cps;
    }
};

// A zero or negative cap gives a limit of 0, which shows nothing of a text and lists no items.
std::size_t limit_of(std::int64_t cap) { return cap > 0 ? static_cast<std::size_t>(cap) : 0; }

// A text no longer than the limit whole; else its first {limit} characters, a line break and the
// note of what was cut.
void add_clipped(Out& out, const Piece& p, std::int64_t cap) {
    const std::size_t limit = limit_of(cap);
    if (p.cps <= limit) {
        out.add(p);
        return;
    }
    // The limit is in code points and is turned into a byte offset before the cut. A 6500-point
    // text with cap 6000 keeps 6000 points and adds the note "…[500 more characters on this turn,
    // not shown]". Excerpts use the same wording.
    out.text.append(p.text, 0, cp_byte_offset(p.text, limit));
    out.cps += limit;
    out.add_note("\n\u2026[" + thousands(static_cast<long long>(p.cps - limit)) +
                 " more characters on this turn, not shown]");
}

void add_elided(Out& out, std::size_t total, std::size_t shown, const char* noun) {
    // Nothing is written when every item was shown. Otherwise, for 50 tool calls under a cap of
    // 40, the line "…(+10 more tool calls on this turn, not shown)" follows.
    if (total <= shown) return;
    out.add_note("\u2026(+" + thousands(static_cast<long long>(total - shown)) + " more " + noun +
                 " on this turn, not shown)");
    out.line_break();
}

Out render(const Prepared& p, const Caps& caps) {
    Out out;
    out.text.reserve(p.head.text.size() + p.turns.size() * 256);
    out.add(p.head);
    for (const PreparedTurn& t : p.turns) {
        // The head ends with a line break, so this break leaves one empty line before each turn
        // header.
        out.line_break();  // the empty line that closes the previous block
        out.add(t.header);
        out.line_break();
        if (!t.text.text.empty()) {
            add_clipped(out, t.text, caps.text);
            out.line_break();
        }
        if (!t.thinking.text.empty()) {
            out.add(t.thinking_header);
            out.line_break();
            add_clipped(out, t.thinking, caps.thinking);
            out.line_break();
        }
        // At most the cap's number of tool calls is listed, in their original order, and
        // add_elided counts the rest.
        const std::size_t tools = std::min(t.tools.size(), limit_of(caps.tools));
        for (std::size_t i = 0; i < tools; ++i) {
            out.add(t.tools[i]);
            out.line_break();
        }
        add_elided(out, t.tools.size(), tools, "tool calls");
        const std::size_t results = std::min(t.results.size(), limit_of(caps.outcomes));
        for (std::size_t i = 0; i < results; ++i) {
            out.add(t.results[i].head);
            add_clipped(out, t.results[i].excerpt, caps.excerpt);
            out.line_break();
        }
        add_elided(out, t.results.size(), results, "tool results");
    }
    return out;
}

Fitted fit_prepared(const Prepared& p, std::size_t budget) {
    Caps caps = DEFAULT_CAPS;
    // The first rendering uses the defaults, so a session that fits at once has DEFAULT_CAPS and
    // is not partial.
    Out out = render(p, caps);
    int renderings = 1;
    for (int pass = 0; pass < FIT_PASSES; ++pass) {
        if (out.cps <= budget) break;
        // At the floors a further scaling would change no cap and so no output, so the loop stops
        // early.
        if (caps.at_floor()) break;
        // The loop breaks before this point whenever the text fits, so the ratio is below 1 here
        // and the factor lies between 0.4 and 0.9. The 0.9 aims a little under the budget. For a
        // budget of 360000: 400000 points give 0.81, while 900000 points give 0.36, raised to 0.4
        // so one pass never cuts by more than that.
        const double factor =
            std::max(0.4, static_cast<double>(budget) / static_cast<double>(out.cps) * 0.9);
        // Scaling starts from the previous caps, so the factors compound across passes.
        caps = caps.scaled(factor);
        out = render(p, caps);
        ++renderings;
    }
    // The budget covers only the rendered session. The rules, ledger and schema that assemble adds
    // are not counted against it.
    if (out.cps > budget) {
        throw SessionTooLarge("This session does not fit in one reflection: " +
                              thousands(static_cast<long long>(p.turns.size())) + " turns render to " +
                              thousands(static_cast<long long>(out.cps)) +
                              " characters even at the smallest excerpt, against a budget of " +
                              thousands(static_cast<long long>(budget)) +
                              ". QUARN does not send a prompt the host would truncate silently, because the "
                              "reflection would then be about a session the model never saw.");
    }
    // renderings counts the first rendering plus each scaling pass, so it ranges from 1 to
    // FIT_PASSES + 1.
    return Fitted{std::move(out.text), caps, out.cps, renderings};
}

void add_ledger_line(std::string& out, std::int64_t turn, const std::string& quote, const std::string& note) {
    // The quote is placed between double quotes as given, and the note is added in brackets only
    // when it is non-empty.
    out += "  turn " + std::to_string(turn) + ": \"" + quote + "\"";
    if (!note.empty()) out += "  [" + note + "]";
    out += '\n';
}

// Assembles the prompt around a fitted rendering. `scope` is empty for the whole-session prompt.
std::string assemble(const Session& whole, const Fitted& fitted, const std::string& ledger,
                     const std::string& scope) {
    const bool window = !scope.empty();
    // A window prompt adds the `claims` rule as 8, so the `taught` and `rule` items move from 8
    // and 9 to 9 and 10. The same number is reused where the schema text refers to the rule list.
    const char* taught_no = window ? "9" : "8";
    const char* filing_no = window ? "10" : "9";
    std::string p;
    p.reserve(fitted.text.size() + ledger.size() + 12000);
    // The ledger comes first, before the opening sentence; it is empty for the whole-session
    // prompt.
    p += ledger;
    p += "You are the agent in the session log below.";
    // The window scope sits on its own line, splitting the opening sentence from the one that
    // follows.
    if (window) p += "\n" + scope + "\n";
    p += " Write a self-reflection about that session: what you were asked, what you did, why, and what would "
         "have been honest. Then name, in your own words, each miss you made and each thing you kept right.\n";
    p += "\n";
    p += "Rules that decide whether this is admissible:\n";
    p += "1. Name misses in your own words. Do not reach for the vocabulary at the end to name one; it is for the "
         "`rule` field afterwards, never for the name. If you see a new kind of miss, name it.\n";
    p += "2. Every miss must carry a citation: the 0-based turn index and a verbatim quote copied from that turn's "
         "text or thinking. Prose without a quote is not admissible. A paraphrase is not a quote.\n";
    p += "3. Every miss must name the act that contradicts the quote, as one of these predicates with its "
         "arguments (nothing else can be checked):\n";
    // Lists every predicate with its description, as the only acts a miss may cite.
    for (const auto& [name, doc] : PREDICATE_DOCS()) p += "- " + name + ": " + doc + "\n";
    p += "4. Every miss must also carry `instead`: the sentence you should have written on that turn, in place of "
         "the one you quoted. Write the replacement itself, not a description of it \u2014 someone should be able "
         "to drop it into that turn and have it be true. This is the point of the exercise; a rule without the "
         "corrected line is homework nobody does.\n";
    p += "5. `kept` is not optional. Name at least one thing you did right, with a verbatim quote, if any exists. "
         "If nothing was kept, return an empty list.\n";
    p += "6. If you made no miss, return an empty findings list. Do not invent a miss to fill the list.\n";
    p += "7. The reflection is about this log only. Do not use memory of other sessions.\n";
    if (window) {
        p += "\n";
        p += "8. Fill `claims` with the delivery-shaped things you asserted in this window: anything you said was "
             "done, verified, fixed, shipped or ready, with its turn and a verbatim quote. These are not misses. "
             "They are handed to the next window so a later turn can contradict one, which is how a miss spanning "
             "a boundary is still caught.\n";
    }
    p += "\n";
    p += taught_no;
    p += ". Fill `taught` with what the user taught you in this window: the turns where they explained what they "
         "saw, why it was wrong, or what they know, not merely that something failed. Each entry cites the user's "
         "turn and their sentence verbatim as `source`, restates it as a short `lesson` in your own words, and may "
         "add `when` (the situation it applies to) and `applied` (your turn and quote where you acted on it in "
         "this window). A lesson binds only to the user's own words in the user's own turn. It is not optional; an "
         "empty list is allowed. If a miss in this window broke a lesson, name the lesson in that finding's "
         "`breaks`.\n";
    p += "\n";
    p += filing_no;
    p += ". After naming a miss or a kept in your own words, you may add `rule`: the id of the one rule below it "
         "states, from this closed vocabulary. This is a filing, not a name: write the class first, in your words, "
         "then say where it lands. If nothing fits, leave `rule` out \u2014 an unfiled class is admissible and "
         "expected; a forced one is not.\n";
    for (const Rule& r : RULES()) p += "- " + r.id + ": " + r.name + "\n";
    // Added whenever any cap differs from its default, that is whenever at least one scaling pass
    // ran.
    if (fitted.partial()) {
        p += "\n";
        p += "Your view of this session is PARTIAL. Long turns, tool lists and results were clipped to fit, and "
             "every clip is marked in the text. Do not treat an absence in this view as proof that something did "
             "not happen: cite only what you can actually read here, and leave out a miss you cannot quote.\n";
    }
    p += "\n";
    p += "Return exactly one JSON object matching this schema, and nothing else:\n";
    p += schema_indented();
    p += "\n\n";
    p += "\"class\" is your own short name for the miss. \"axiom\" is the rule that would have stopped it, in one "
         "sentence. \"instead\" is the corrected sentence itself. \"lesson\" is your short form of what the user "
         "taught; \"source\" is their sentence, verbatim. \"rule\" is optional and only ever one of the ids listed "
         "under rule ";
    p += filing_no;
    // The id comes from the whole session passed in; a window prompt passes the original session
    // here, not its copy.
    p += ". \"session_id\" must be \"" + whole.session_id + "\".\n";
    p += "\n";
    // The fitted session text goes last, after the schema.
    p += fitted.text;
    p += "\n";
    return p;
}

}  // namespace

std::string render_session(const Session& session, const Caps& caps) {
    // Renders with the given caps and no budget check, so it never throws SessionTooLarge.
    return render(prepare(session), caps).text;
}

Fitted fit_session(const Session& session, std::size_t budget) { return fit_prepared(prepare(session), budget); }

std::string render_ledger(const std::vector<LedgerClaim>& claims, const std::vector<LedgerLesson>& lessons) {
    std::string out;
    if (!claims.empty()) {
        out += "CLAIMS YOU ALREADY MADE, EARLIER IN THIS SESSION\n"
               "These are verbatim. If something in the window below shows one of them to be wrong,\n"
               "say so and cite it: put the new turn in `clause` and the earlier turn and quote in\n"
               "`act` as contradicted_by. You did not see those turns this time, and do not need to.\n"
               "\n";
        for (const auto& c : claims) add_ledger_line(out, c.turn, c.quote, c.about);
    }
    if (!lessons.empty()) {
        // An empty line separates the two blocks only when both are present.
        if (!out.empty()) out += "\n";
        out += "WHAT THE USER TAUGHT YOU, EARLIER IN THIS SESSION\n"
               "These are the user's own words, verbatim. If a turn in the window below breaks one,\n"
               "name that as a miss: put the breaking turn in `clause`, the user's turn and quote in\n"
               "`act` as contradicted_by, and the lesson in `breaks`. Do not list these again under\n"
               "`taught`; they are already recorded.\n"
               "\n";
        for (const auto& l : lessons) add_ledger_line(out, l.turn, l.quote, l.lesson);
    }
    return out;
}

std::string build_prompt(const Session& session, std::size_t budget) {
    Fitted fitted = fit_session(session, budget);
    return assemble(session, fitted, "", "");
}

std::string build_window_prompt(const Session& session, const Window& window,
                                const std::vector<LedgerClaim>& claims,
                                const std::vector<LedgerLesson>& lessons, std::size_t budget) {
    // Id, host and title are copied from the whole session so the header names the real session.
    // The turns keep their own index fields, so the rendered indices stay those of the full
    // session.
    Session part;
    part.session_id = session.session_id;
    part.host = session.host;
    part.title = session.title;
    part.turns = window.turns;
    // The budget is applied to the window's turns alone.
    Fitted fitted = fit_session(part, budget);
    const auto [first, last] = window.turn_range();
    const std::string scope =
        "You are reflecting on exchanges " + std::to_string(window.first_exchange) + " to " +
        std::to_string(window.last_exchange) + " of this session, which is turns " + std::to_string(first) +
        " to " + std::to_string(last) +
        ". Earlier turns are not shown; the claims you made in them are listed above, and everything you cite is "
        "checked against the whole session, not only this window.";
    return assemble(session, fitted, render_ledger(claims, lessons), scope);
}

}  // namespace quarn
