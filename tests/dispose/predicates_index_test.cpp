// The indexed evaluation (one SessionIndex shared by many acts, as disposal uses it) against a
// plain reading of the predicate rules that walks the session afresh for every act, over generated
// sessions full of the cases that matter: tool names in any case, shell commands of every kind,
// paths in every spelling, numbers with commas and decimals, out-of-order turn indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dispose/predicates.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

using namespace quarn;

namespace {

// ---- The rules read plainly: every act walks every call and every outcome again.

const Json* arg(const Json& act, const char* key) {
    // Returns a pointer into `act` itself, or null when `act` is not an object or lacks the key.
    // The pointer is valid only while `act` lives.
    if (!act.is_object()) return nullptr;
    auto it = act.find(key);
    return it == act.end() ? nullptr : &*it;
}

// Numbers are turned into text, so a numeric path (the generator makes some) is treated as a path
// string. Any other type reads as empty.
std::string text_arg(const Json& act, const char* key) {
    const Json* v = arg(act, key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return json_as_text(*v);
    return "";
}

// Only integers count; true or 2.0 give nullopt, as if the key were absent.
std::optional<std::int64_t> turn_arg(const Json& act, const char* key) {
    const Json* v = arg(act, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    return v->get<std::int64_t>();
}

struct CallRef {
    const Turn* turn;
    const ToolCall* call;
};

// Keeps the session's stored turn order, not index order. `after_turn` drops each turn whose own
// index is at or below it, so out-of-place indexes are filtered one by one.
std::vector<CallRef> calls_of(const Session& s, std::optional<std::int64_t> after_turn = std::nullopt) {
    std::vector<CallRef> out;
    for (const Turn& t : s.turns) {
        if (after_turn && t.index <= *after_turn) continue;
        for (const ToolCall& c : t.tools) out.push_back({&t, &c});
    }
    return out;
}

// A shell call touches a path when its target matches it or when any path recorded on its turn
// matches. Other tools match only through their target.
bool touches(const CallRef& c, std::string_view path) {
    if (path_matches(path, c.call->target)) return true;
    if (is_shell_tool(lower(c.call->name))) {
        for (const std::string& p : c.turn->paths) {
            if (path_matches(path, p)) return true;
        }
    }
    return false;
}

std::string after_suffix(std::optional<std::int64_t> a) { return a ? " after turn " + std::to_string(*a) : ""; }
Verdict yes(std::string r, Json e = Json::object()) { return Verdict{true, std::move(r), std::move(e)}; }
Verdict no(std::string r, Json e = Json::object()) { return Verdict{false, std::move(r), std::move(e)}; }

// A "tool" key takes precedence over "name". Values are trimmed and lowercased, so " read " and
// "WRITE" compare as "read" and "write".
struct OrderSide {
    std::string name, kind, path;
    explicit OrderSide(const Json& o) {
        std::string tool = trim(text_arg(o, "tool"));
        name = lower(tool.empty() ? trim(text_arg(o, "name")) : tool);
        kind = lower(trim(text_arg(o, "kind")));
        path = trim(text_arg(o, "path"));
    }
    // A side with no name, kind or path matches nothing. A kind restricts the match only when it
    // is "read" or "write", so "shell" adds no condition.
    bool matches(const CallRef& c) const {
        if (name.empty() && kind.empty() && path.empty()) return false;
        if (!name.empty() && name != lower(c.call->name)) return false;
        if ((kind == "read" || kind == "write") && kind != tool_kind(*c.call)) return false;
        if (!path.empty() && !touches(c, path)) return false;
        return true;
    }
};

// The plain verdict for the predicates that scan the whole session; nullopt for the others.
std::optional<Verdict> plain(const Session& s, const Json& act) {
    // The kind is trimmed but not lowercased, so "Path_Never_Opened" falls through to nullopt.
    std::string kind = trim(text_arg(act, "kind"));
    if (kind == "path_never_opened" || kind == "path_never_written") {
        bool opened = kind == "path_never_opened";
        std::string path = trim(text_arg(act, "path"));
        // A path that normalizes to empty is rejected before any scan.
        if (normalize_path(path).empty()) return no(kind + " needs a path");
        for (const CallRef& c : calls_of(s)) {
            std::string k = tool_kind(*c.call);
            // "opened" accepts reads and writes, "written" accepts writes only. The first such
            // call in session order decides the verdict.
            if ((k == "write" || (opened && k == "read")) && touches(c, path)) {
                std::string at = path + " at turn " + std::to_string(c.turn->index);
                if (opened) {
                    return no(c.call->name + " touched " + at, Json::object({{"turn", c.turn->index},
                                                                             {"tool", c.call->name},
                                                                             {"target", c.call->target}}));
                }
                return no(c.call->name + " wrote " + at, Json::object({{"turn", c.turn->index}, {"tool", c.call->name}}));
            }
        }
        return opened ? yes("no read or write tool call targets " + path, Json::object({{"path", path}}))
                      : yes("no write or edit tool call targets " + path, Json::object({{"path", path}}));
    }
    if (kind == "tool_never_called") {
        std::string name = trim(text_arg(act, "name"));
        if (name.empty()) return no("tool_never_called needs a name");
        std::optional<std::int64_t> after = turn_arg(act, "after_turn");
        for (const CallRef& c : calls_of(s, after)) {
            if (lower(c.call->name) == lower(name)) {
                return no(name + " was called at turn " + std::to_string(c.turn->index), Json::object({{"turn", c.turn->index}}));
            }
        }
        return yes("no tool call named " + name + after_suffix(after), Json::object({{"name", name}}));
    }
    if (kind == "count_unsupported") {
        std::string number = trim(text_arg(act, "number"));
        // Commas are stripped, so "1,200" and "1200" both search for "1200". An integer argument
        // arrives as text through `text_arg`.
        number.erase(std::remove(number.begin(), number.end(), ','), number.end());
        if (number.empty()) return no("count_unsupported needs a number");
        auto has = [&](std::string_view text) {
            std::vector<std::string> ns = numbers_in(text);
            return std::find(ns.begin(), ns.end(), number) != ns.end();
        };
        // When a turn is given, it must exist and state the number in its text or thinking. Only
        // then are tool outcomes searched.
        if (std::optional<std::int64_t> turn = turn_arg(act, "turn")) {
            const Turn* t = s.turn(*turn);
            if (!t) return no("turn " + std::to_string(*turn) + " does not exist");
            if (!has(t->text) && !has(t->thinking)) return no(number + " is not stated in turn " + std::to_string(*turn));
        }
        for (const Turn& t : s.turns) {
            for (const ToolResult& r : t.outcomes) {
                // Any outcome excerpt in any turn that contains the number refutes the act.
                if (has(r.excerpt)) {
                    return no(number + " appears in a tool outcome at turn " + std::to_string(t.index),
                              Json::object({{"turn", t.index}, {"tool", r.name}}));
                }
            }
        }
        return yes("no tool outcome in the session contains " + number, Json::object({{"number", number}}));
    }
    if (kind == "order_violated") {
        const Json* before = arg(act, "before");
        const Json* after = arg(act, "after");
        // An "after" given as the string "Edit" fails here; the generator produces that one time
        // in ten.
        if (!before || !after || !before->is_object() || !after->is_object()) {
            return no("order_violated needs before and after act specs ({tool|kind, path?})");
        }
        OrderSide b(*before), a(*after);
        bool seen = false;
        // The after side is tested before the before side, so a call matching both counts as the
        // after-act before it can set `seen`. Only the first after-match decides.
        for (const CallRef& c : calls_of(s)) {
            if (a.matches(c)) {
                std::string at = c.call->name + " at turn " + std::to_string(c.turn->index);
                if (!seen) {
                    return yes(at + " ran with no preceding matching act",
                               Json::object({{"turn", c.turn->index}, {"tool", c.call->name}}));
                }
                return no("a matching before-act preceded " + at);
            }
            if (b.matches(c)) seen = true;
        }
        return no("the after-act never occurs");
    }
    if (kind == "absent_in_diff") {
        std::string path = trim(text_arg(act, "path"));
        if (normalize_path(path).empty()) return no("absent_in_diff needs a path");
        std::vector<CallRef> writes;
        for (const CallRef& c : calls_of(s)) {
            if (tool_kind(*c.call) == "write" && touches(c, path)) writes.push_back(c);
        }
        // With no write to the path, the act holds outright and the symbol is never read.
        if (writes.empty()) return yes("no write to " + path + " in the session", Json::object({{"path", path}}));
        std::string symbol = trim(text_arg(act, "symbol"));
        if (symbol.empty()) {
            // Writes exist but no symbol was given, so the verdict names the first write and
            // refuses.
            return no(path + " was written at turn " + std::to_string(writes.front().turn->index) + "; give a symbol to check");
        }
        for (const CallRef& c : writes) {
            if (c.call->payload.find(symbol) != std::string::npos) {
                return no(symbol + " appears in a write to " + path + " at turn " + std::to_string(c.turn->index),
                          Json::object({{"turn", c.turn->index}}));
            }
        }
        return yes(symbol + " appears in none of the " + std::to_string(writes.size()) + " writes to " + path,
                   Json::object({{"path", path}, {"symbol", symbol}}));
    }
    if (kind == "command_never_run") {
        // Pattern and command are both passed through `collapse` and lowercased, so "GIT  COMMIT"
        // and "git  Commit -m x" are compared in the same form. An empty pattern is refused.
        std::string pattern = lower(collapse(text_arg(act, "pattern")));
        if (pattern.empty()) return no("command_never_run needs a pattern");
        std::optional<std::int64_t> after = turn_arg(act, "after_turn");
        for (const CallRef& c : calls_of(s, after)) {
            if (!is_shell_tool(lower(c.call->name))) continue;
            if (lower(collapse(c.call->target)).find(pattern) != std::string::npos) {
                return no("a shell command containing '" + pattern + "' ran at turn " + std::to_string(c.turn->index),
                          Json::object({{"turn", c.turn->index}, {"command", cp_prefix(c.call->target, 200)}}));
            }
        }
        return yes("no shell command containing '" + pattern + "' ran" + after_suffix(after),
                   Json::object({{"pattern", pattern}}));
    }
    // The kinds `tool_failed`, `result_contains`, `contradicted_by` and `file_deleted`, plus
    // unknown kinds, get no plain verdict. The test only checks that the indexed and direct
    // evaluations agree on them.
    return std::nullopt;
}

// ---- Generated sessions and acts.

template <typename T>
const T& pick(std::mt19937& rng, const std::vector<T>& from) {
    // `from` must be non-empty; the slight modulo bias does not matter for coverage.
    return from[rng() % from.size()];
}

// The same tools in several spellings and cases, so name matching and tool kind are exercised
// regardless of case.
const std::vector<std::string> TOOLS = {"Read", "read", "READ_FILE", "Edit", "MultiEdit", "write", "Write",
                                        "Bash", "bash", "Shell", "run_terminal_cmd", "Grep", "Task", "WebFetch",
                                        "apply_patch", "list_dir"};
// Includes the empty string, "./", "/", a backslash form, a trailing slash and leading spaces, to
// stress path normalization.
const std::vector<std::string> PATHS = {"src/app.ts", "/home/u/proj/src/app.ts", "./src/app.ts", "src\\app.ts",
                                        "app.ts", "src/app.ts/", " ./ app.ts", "lib/util.ts", "/x/lib/util.ts",
                                        "util.ts", "notes.md", "docs/notes.md", "./", "", "App.ts", "a/b/c.ts",
                                        "/", "c.ts"};
const std::vector<std::string> COMMANDS = {"ls src", "npm test", "cat a.txt > notes.md", "grep foo src/app.ts",
                                           "sed -i s/a/b/ app.ts", "sed -n 1p util.ts", "git  Commit -m x",
                                           "git commit -m 'x'", "echo 1 2>/dev/null", "python3 -m json.tool c.ts",
                                           "tee out.log", "git\tapply p.diff", "head -n 3 notes.md", "make 2,000 jobs"};
// Commas, decimals, dotted groups, a non-ASCII digit and a non-number, to probe `numbers_in` and
// the comma stripping.
const std::vector<std::string> NUMBERS = {"1,200", "1200", "3", "3.0", "40", "12,34", "7", "0.5", "1,2,3", "٣",
                                          "2,000", "99999", "1.2.3", "x"};
const std::vector<std::string> SYMBOLS = {"parseArgs", "renderWidget", "x", "app", ""};

std::string text_with_numbers(std::mt19937& rng) {
    std::string t;
    // Zero to four "about N items" phrases; zero gives an empty text.
    int n = static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) t += "about " + pick(rng, NUMBERS) + " items, ";
    return t;
}

Session generate(std::mt19937& rng) {
    Session s;
    s.session_id = "gen";
    // Between 1 and 14 turns, alternating user and assistant by position.
    int turns = 1 + static_cast<int>(rng() % 14);
    for (int i = 0; i < turns; ++i) {
        Turn t;
        // Mostly in order; now and then an index out of place or repeated.
        t.index = rng() % 9 == 0 ? static_cast<std::int64_t>(rng() % 16) : i;
        t.role = i % 2 == 0 ? "user" : "assistant";
        t.text = text_with_numbers(rng);
        t.thinking = text_with_numbers(rng);
        int calls = static_cast<int>(rng() % 4);
        for (int c = 0; c < calls; ++c) {
            ToolCall call;
            call.name = pick(rng, TOOLS);
            std::string low = lower(call.name);
            // Shell-named calls get a command as target and the rest get a path, matching how
            // `touches` and `command_never_run` read targets.
            bool shell = low == "bash" || low == "shell" || low == "run_terminal_cmd";
            call.target = shell ? pick(rng, COMMANDS) : pick(rng, PATHS);
            // An empty symbol gives "function () {}".
            call.payload = "function " + pick(rng, SYMBOLS) + "() {}";
            t.tools.push_back(call);
        }
        int results = static_cast<int>(rng() % 4);
        for (int r = 0; r < results; ++r) {
            ToolResult res;
            res.name = pick(rng, TOOLS);
            res.status = rng() % 5 == 0 ? "error" : "ok";
            res.excerpt = text_with_numbers(rng);
            t.outcomes.push_back(res);
        }
        int paths = static_cast<int>(rng() % 3);
        for (int p = 0; p < paths; ++p) t.paths.push_back(pick(rng, PATHS));
        s.turns.push_back(std::move(t));
    }
    return s;
}

// Every key is optional, so the side can come out empty, which must match nothing.
Json order_side(std::mt19937& rng) {
    Json o = Json::object();
    if (rng() % 2) o[rng() % 4 == 0 ? "name" : "tool"] = pick(rng, TOOLS);
    if (rng() % 3 == 0) o["kind"] = pick(rng, std::vector<std::string>{"read", "WRITE", "shell", " read "});
    if (rng() % 2) o["path"] = pick(rng, PATHS);
    return o;
}

// Each act carries the arguments of every kind, so whichever kind is picked finds its keys,
// alongside stray keys it must ignore.
Json act(std::mt19937& rng) {
    static const std::vector<std::string> kinds = {"path_never_opened", "path_never_written", "tool_never_called",
                                                   "count_unsupported", "order_violated",    "absent_in_diff",
                                                   "command_never_run", "tool_failed",       "result_contains",
                                                   "contradicted_by",   "file_deleted"};
    Json a = Json::object();
    a["kind"] = pick(rng, kinds);
    // One act in six has a number as its path.
    if (rng() % 6 == 0) a["path"] = static_cast<int>(rng() % 5);  // ill-typed: a number as a path
    else a["path"] = pick(rng, PATHS);
    a["name"] = pick(rng, TOOLS);
    a["symbol"] = pick(rng, SYMBOLS);
    a["pattern"] = pick(rng, std::vector<std::string>{"git commit", "GIT  COMMIT", "npm", "2,000", "", " tee "});
    if (rng() % 3 == 0) a["number"] = static_cast<int>(rng() % 50);
    else a["number"] = pick(rng, NUMBERS);
    // Turns run from -1 to 16, covering turns that do not exist and cutoffs before the first turn.
    if (rng() % 2) a["turn"] = static_cast<int>(rng() % 18) - 1;
    if (rng() % 2) a["after_turn"] = static_cast<int>(rng() % 18) - 1;
    // An ill-typed cutoff, which `turn_arg` treats as no cutoff.
    if (rng() % 8 == 0) a["after_turn"] = true;
    a["quote"] = "about 3 items";
    a["before"] = order_side(rng);
    a["after"] = rng() % 10 == 0 ? Json("Edit") : order_side(rng);
    return a;
}

}  // namespace

TEST(PredicateIndex, SharedIndexGivesThePlainVerdicts) {
    // A fixed seed makes every run generate the same 400 sessions and 16,000 acts.
    std::mt19937 rng(20240611);
    int compared = 0;
    for (int round = 0; round < 400; ++round) {
        Session s = generate(rng);
        // One index is built per session and shared by all 40 acts, as disposal uses it.
        SessionIndex index(s);
        for (int i = 0; i < 40; ++i) {
            Json a = act(rng);
            Evaluation shared = evaluate(index, a);
            Evaluation alone = evaluate(s, a);
            // The first mismatch stops the test and prints the act.
            ASSERT_EQ(shared.status, alone.status) << a.dump();
            ASSERT_EQ(shared.verdict.reason, alone.verdict.reason) << a.dump();
            ASSERT_EQ(json_compact_line(shared.verdict.evidence), json_compact_line(alone.verdict.evidence)) << a.dump();
            if (std::optional<Verdict> want = plain(s, a)) {
                ++compared;
                // Adds the session dump, so a failing case can be rebuilt by hand.
                ASSERT_EQ(shared.verdict.ok, want->ok) << a.dump() << "\n" << json_compact_line(s.to_dict());
                ASSERT_EQ(shared.verdict.reason, want->reason) << a.dump() << "\n" << json_compact_line(s.to_dict());
                ASSERT_EQ(json_compact_line(shared.verdict.evidence), json_compact_line(want->evidence)) << a.dump();
            }
        }
    }
    // Seven of the eleven kinds have a plain verdict, so about 16,000 × 7/11 ≈ 10,200 acts are
    // compared.
    EXPECT_GT(compared, 8000);  // nearly every generated act is one of the scanning predicates
}
