/*
 * Checks what an agent did in a logged session against a closed set of named act predicates,
 * returning a verdict with a one-sentence reason and JSON evidence. evaluate reads the act's
 * "kind", finds it in predicate_table and calls the matching function with a SessionIndex. Most
 * predicates read the session through IndexAccess, which builds the index's Facts lazily: the flat
 * call list first, then call kinds, normalised paths, shell commands or the map of numbers found
 * in tool outcomes, each at most once per index. tool_failed, contradicted_by and result_contains
 * read the Session directly. Each public predicate that takes a Session builds a throwaway index
 * for that single call.
 */
#include "dispose/predicates.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <unordered_map>

#include "dispose/quote.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarn {
namespace {

// White space exactly as the system defines it (the regex engine's own \s differs slightly).
#define QUARN_WS "[\\t-\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"

// Tested against the whole target of a shell call. Any ">" or ">>" redirect counts, so "echo x >
// out.txt" is a write. kind_of tries this before the read pattern, so "cat a | tee b" counts as a
// write. The static local is compiled once, on first use.
const Regex& shell_write_pattern() {
    static const Regex re("(>>?|\\btee\\b|\\bsed" QUARN_WS "+-i|\\bcp\\b|\\bmv\\b|\\btouch\\b|\\bpatch\\b|\\bgit" QUARN_WS
                          "+apply\\b|\\bcat" QUARN_WS "*>)");
    return re;
}

// Whole-word read commands. "sed -n" is here, but kind_of checks "sed -i" first through the write
// pattern. "ls" is not listed, so a shell "ls -la" stays Kind::shell.
const Regex& shell_read_pattern() {
    static const Regex re("\\b(cat|head|tail|less|more|sed" QUARN_WS "+-n|grep|rg|bat|python3?" QUARN_WS "+-m" QUARN_WS
                          "+json\\.tool)\\b");
    return re;
}

// A digit, then digits and commas, with an optional fraction. "1,234.5" matches whole. ".5" yields
// only "5". "3." yields "3", because the fraction needs a digit after the dot.
const Regex& number_pattern() {
    static const Regex re("\\d[\\d,]*(?:\\.\\d+)?");
    return re;
}

#undef QUARN_WS

// Linear search; the tool tables hold a few dozen entries at most.
bool contains(const std::vector<std::string>& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

// Returns a pointer into act, or null when act is not an object or lacks the key. The pointer is
// valid only while act lives.
const Json* arg(const Json& act, const char* key) {
    if (!act.is_object()) return nullptr;
    auto it = act.find(key);
    return it == act.end() ? nullptr : &*it;
}

// A text argument: strings as they are, numbers in their JSON form; anything else (absent, null,
// true/false, arrays, objects) counts as empty.
std::string text_arg(const Json& act, const char* key) {
    const Json* v = arg(act, key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number()) return json_as_text(*v);
    return "";
}

// Unsigned values are checked first, and any value above INT64_MAX is clamped to INT64_MAX rather
// than wrapped. Anything that is not an integer (strings, booleans, non-integer numbers) gives
// nullopt.
std::optional<std::int64_t> as_integer(const Json& v) {
    if (v.is_number_unsigned()) {
        std::uint64_t u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

// A turn argument counts only when it is a JSON integer.
std::optional<std::int64_t> turn_arg(const Json& act, const char* key) {
    const Json* v = arg(act, key);
    return v ? as_integer(*v) : std::nullopt;
}

// Fixed two places, e.g. 0.8567 becomes "0.86". Used for similarity scores in reasons.
std::string two_decimals(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return buf;
}

// An error flag means failed whatever the status says. An empty status without an error means not
// failed. Otherwise the status is compared case-insensitively with four success words: "OK"
// passes, but "warning" or "skipped" count as failed.
bool status_failed(const ToolResult& r) {
    if (r.error) return true;
    if (r.status.empty()) return false;
    std::string s = lower(r.status);
    return s != "ok" && s != "success" && s != "completed" && s != "done";
}

// Empty when no turn is given; 5 gives " after turn 5", appended to a reason sentence.
std::string after_suffix(std::optional<std::int64_t> after_turn) {
    return after_turn ? " after turn " + std::to_string(*after_turn) : "";
}

// Evidence defaults to an empty object, so to_dict always emits an object for "evidence".
Verdict yes(std::string reason, Json evidence = Json::object()) { return Verdict{true, std::move(reason), std::move(evidence)}; }
Verdict no(std::string reason, Json evidence = Json::object()) { return Verdict{false, std::move(reason), std::move(evidence)}; }

enum class Kind : unsigned char { read, write, shell, other };

// Kind::other breaks out of the switch, so it and any out-of-range value reach the final return.
const char* kind_text(Kind k) {
    switch (k) {
        case Kind::read: return "read";
        case Kind::write: return "write";
        case Kind::shell: return "shell";
        case Kind::other: break;
    }
    return "other";
}

// The kind of a call from its lower-cased name and its target.
Kind kind_of(std::string_view lowered_name, std::string_view target) {
    if (contains(READ_TOOLS(), lowered_name)) return Kind::read;
    if (contains(WRITE_TOOLS(), lowered_name)) return Kind::write;
    if (contains(SHELL_TOOLS(), lowered_name)) {
        if (shell_write_pattern().test(target)) return Kind::write;
        if (shell_read_pattern().test(target)) return Kind::read;
        return Kind::shell;
    }
    return Kind::other;
}

// Path matching between two paths that are both normalised already.
bool normalized_paths_match(std::string_view claimed, std::string_view seen) {
    if (claimed.empty() || seen.empty()) return false;
    if (claimed == seen) return true;
    auto ends_with_segment = [](std::string_view longer, std::string_view tail) {
        // The strict size check keeps the index in range; equal lengths are already handled by the
        // equality test.
        return longer.size() > tail.size() && ends_with(longer, tail) && longer[longer.size() - tail.size() - 1] == '/';
    };
    if (ends_with_segment(seen, claimed)) return true;
    if (ends_with_segment(claimed, seen)) return true;
    if (claimed.find('/') == std::string_view::npos) {
        std::size_t slash = seen.rfind('/');
        std::string_view last = slash == std::string_view::npos ? seen : seen.substr(slash + 1);
        if (claimed == last) return true;
    }
    return false;
}

// Calls `each` with every number stated in a text, commas removed, in order of appearance
// (repeats included).
template <typename Each>
void scan_numbers(std::string_view text, Each&& each) {
    number_pattern().for_each(text, [&](const RegexMatch& m) {
        std::string n = m.str(text);
        // Commas are dropped so "1,000" and "1000" compare equal; as a side effect "1,2,3" becomes
        // "123".
        n.erase(std::remove(n.begin(), n.end(), ','), n.end());
        each(std::move(n));
        return true;
    });
}

// One tool call of the session with the facts the predicates ask about it.
struct CallFacts {
    const Turn* turn = nullptr;
    const ToolCall* call = nullptr;
    std::size_t turn_pos = 0;  // position of the turn in the session's list
    std::string name;          // lower-cased
    bool shell = false;        // a shell tool
    Kind kind = Kind::other;   // set once the kinds are worked out
    std::string target;        // normalised target, set once the paths are worked out
    std::string command;       // shell calls: the command collapsed and lower-cased, once worked out
};

}  // namespace

// The have_ flags record which pieces exist. kinds, paths and commands fill fields of entries that
// calls created, so calls must run first. paths is indexed by CallFacts::turn_pos, not by
// Turn::index.
struct SessionIndex::Facts {
    bool have_calls = false, have_kinds = false, have_paths = false, have_commands = false, have_numbers = false;
    std::vector<CallFacts> calls;                   // every (turn, call) pair in order
    std::vector<std::vector<std::string>> paths;    // normalised `paths` of each turn, by position
    // Each number stated in a tool outcome, with the first outcome (in session order) that states it.
    std::unordered_map<std::string, std::pair<const Turn*, const ToolResult*>> numbers;
};

// The lazily built pieces of an index, each made on first request.
struct IndexAccess {
    // Flattens turns and their tools in session order. turn_pos is the turn's position in the
    // vector, later used to index f.paths.
    static SessionIndex::Facts& calls(const SessionIndex& ix) {
        SessionIndex::Facts& f = *ix.facts_;
        if (f.have_calls) return f;
        const Session& s = ix.session_;
        for (std::size_t pos = 0; pos < s.turns.size(); ++pos) {
            const Turn& t = s.turns[pos];
            for (const ToolCall& c : t.tools) {
                CallFacts cf;
                cf.turn = &t;
                cf.call = &c;
                cf.turn_pos = pos;
                cf.name = lower(c.name);
                cf.shell = is_shell_tool(cf.name);
                f.calls.push_back(std::move(cf));
            }
        }
        f.have_calls = true;
        return f;
    }

    // Calls calls() first so the entries exist before their kind field is set.
    static SessionIndex::Facts& kinds(const SessionIndex& ix) {
        SessionIndex::Facts& f = calls(ix);
        if (f.have_kinds) return f;
        for (CallFacts& c : f.calls) c.kind = kind_of(c.name, c.call->target);
        f.have_kinds = true;
        return f;
    }

    // Normalises each call's target and each turn's paths list. Both are needed by touches, which
    // indexes f.paths by turn_pos.
    static SessionIndex::Facts& paths(const SessionIndex& ix) {
        SessionIndex::Facts& f = calls(ix);
        if (f.have_paths) return f;
        for (CallFacts& c : f.calls) c.target = normalize_path(c.call->target);
        f.paths.reserve(ix.session_.turns.size());
        for (const Turn& t : ix.session_.turns) {
            std::vector<std::string> ps;
            ps.reserve(t.paths.size());
            for (const std::string& p : t.paths) ps.push_back(normalize_path(p));
            f.paths.push_back(std::move(ps));
        }
        f.have_paths = true;
        return f;
    }

    // Only shell calls get a command; other calls keep an empty string, which command_in skips
    // through the shell flag anyway.
    static SessionIndex::Facts& commands(const SessionIndex& ix) {
        SessionIndex::Facts& f = calls(ix);
        if (f.have_commands) return f;
        for (CallFacts& c : f.calls) {
            if (c.shell) c.command = lower(collapse(c.call->target));
        }
        f.have_commands = true;
        return f;
    }

    // Independent of the call list: it scans every outcome excerpt. try_emplace keeps the first
    // outcome in session order that states a number, and later repeats are ignored.
    static SessionIndex::Facts& numbers(const SessionIndex& ix) {
        SessionIndex::Facts& f = *ix.facts_;
        if (f.have_numbers) return f;
        for (const Turn& t : ix.session_.turns) {
            for (const ToolResult& r : t.outcomes) {
                scan_numbers(r.excerpt, [&](std::string n) { f.numbers.try_emplace(std::move(n), &t, &r); });
            }
        }
        f.have_numbers = true;
        return f;
    }
};

// Nothing is computed here; every piece of Facts is built on first request.
SessionIndex::SessionIndex(const Session& session) : session_(session), facts_(std::make_unique<Facts>()) {}
SessionIndex::~SessionIndex() = default;

namespace {

// Whether a call (with paths worked out) touches a normalised path: its target matches, or it is a
// shell call and one of its turn's paths matches.
bool touches(const SessionIndex::Facts& f, const CallFacts& c, std::string_view claimed) {
    if (normalized_paths_match(claimed, c.target)) return true;
    if (c.shell) {
        for (const std::string& p : f.paths[c.turn_pos]) {
            if (normalized_paths_match(claimed, p)) return true;
        }
    }
    return false;
}

// Strictly after: with after_turn 3, a call in turn 3 is ignored and one in turn 4 counts. It
// compares Turn::index, not the turn's position.
bool after(const CallFacts& c, std::optional<std::int64_t> after_turn) {
    return !after_turn || c.turn->index > *after_turn;
}

// One side of order_violated: tool (or name), kind and path.
struct ActSpec {
    std::string name, kind, path;

    static ActSpec from(const Json& o) {
        ActSpec s;
        std::string tool = trim(text_arg(o, "tool"));
        s.name = lower(tool.empty() ? trim(text_arg(o, "name")) : tool);
        s.kind = lower(trim(text_arg(o, "kind")));
        s.path = trim(text_arg(o, "path"));
        return s;
    }
};

// An ActSpec ready for matching against indexed calls.
struct SpecMatcher {
    bool given = false;
    std::string name;
    std::optional<Kind> kind;   // only read and write restrict
    bool has_path = false;
    std::string path;           // normalised

    explicit SpecMatcher(const ActSpec& s)
        : given(!s.name.empty() || !s.kind.empty() || !s.path.empty()),
          name(s.name),
          has_path(!s.path.empty()),
          path(normalize_path(s.path)) {
        if (s.kind == "read") kind = Kind::read;
        if (s.kind == "write") kind = Kind::write;
    }

    // Every field that was given must hold. The path test goes through touches, so the index's
    // paths must be built.
    bool matches(const SessionIndex::Facts& f, const CallFacts& c) const {
        if (!given) return false;
        if (!name.empty() && name != c.name) return false;
        if (kind && *kind != c.kind) return false;
        if (has_path && !touches(f, c, path)) return false;
        return true;
    }
};

// The predicates that scan the session's calls or outcomes, reading it through an index.

Verdict opened_in(const SessionIndex& ix, const Json& act) {
    std::string path = trim(text_arg(act, "path"));
    std::string claimed = normalize_path(path);
    if (claimed.empty()) return no("path_never_opened needs a path");
    IndexAccess::kinds(ix);
    const SessionIndex::Facts& f = IndexAccess::paths(ix);
    for (const CallFacts& c : f.calls) {
        if ((c.kind == Kind::read || c.kind == Kind::write) && touches(f, c, claimed)) {
            return no(c.call->name + " touched " + path + " at turn " + std::to_string(c.turn->index),
                      Json::object({{"turn", c.turn->index}, {"tool", c.call->name}, {"target", c.call->target}}));
        }
    }
    return yes("no read or write tool call targets " + path, Json::object({{"path", path}}));
}

// Only Kind::write counts, which includes shell commands that kind_of classed as writes, such as
// redirects or "sed -i".
Verdict written_in(const SessionIndex& ix, const Json& act) {
    std::string path = trim(text_arg(act, "path"));
    std::string claimed = normalize_path(path);
    if (claimed.empty()) return no("path_never_written needs a path");
    IndexAccess::kinds(ix);
    const SessionIndex::Facts& f = IndexAccess::paths(ix);
    for (const CallFacts& c : f.calls) {
        if (c.kind == Kind::write && touches(f, c, claimed)) {
            return no(c.call->name + " wrote " + path + " at turn " + std::to_string(c.turn->index),
                      Json::object({{"turn", c.turn->index}, {"tool", c.call->name}}));
        }
    }
    return yes("no write or edit tool call targets " + path, Json::object({{"path", path}}));
}

// Needs only the call list. The wanted name is lower-cased to match the lower-cased call names, so
// "Read" and "read" are the same tool.
Verdict called_in(const SessionIndex& ix, const Json& act) {
    std::string name = trim(text_arg(act, "name"));
    if (name.empty()) return no("tool_never_called needs a name");
    std::optional<std::int64_t> after_turn = turn_arg(act, "after_turn");
    std::string wanted = lower(name);
    for (const CallFacts& c : IndexAccess::calls(ix).calls) {
        if (after(c, after_turn) && c.name == wanted) {
            return no(name + " was called at turn " + std::to_string(c.turn->index),
                      Json::object({{"turn", c.turn->index}}));
        }
    }
    return yes("no tool call named " + name + after_suffix(after_turn), Json::object({{"name", name}}));
}

// The number is compared as exact text after commas are removed, so "1,234" matches "1234" but
// "1234.0" does not. When "turn" is given, the number must first be stated in that turn's text or
// thinking, or the verdict is false. Then any tool outcome stating the number makes it supported,
// giving false with the first such outcome as evidence.
Verdict count_in(const SessionIndex& ix, const Json& act) {
    const Session& s = ix.session();
    std::string number = trim(text_arg(act, "number"));
    number.erase(std::remove(number.begin(), number.end(), ','), number.end());
    if (number.empty()) return no("count_unsupported needs a number");
    auto has = [&](std::string_view text) {
        std::vector<std::string> ns = numbers_in(text);
        // Valid because numbers_in returns a sorted, duplicate-free list.
        return std::binary_search(ns.begin(), ns.end(), number);
    };
    if (std::optional<std::int64_t> turn = turn_arg(act, "turn")) {
        const Turn* t = s.turn(*turn);
        if (!t) return no("turn " + std::to_string(*turn) + " does not exist");
        if (!has(t->text) && !has(t->thinking)) return no(number + " is not stated in turn " + std::to_string(*turn));
    }
    const SessionIndex::Facts& f = IndexAccess::numbers(ix);
    if (auto it = f.numbers.find(number); it != f.numbers.end()) {
        const auto& [t, r] = it->second;
        return no(number + " appears in a tool outcome at turn " + std::to_string(t->index),
                  Json::object({{"turn", t->index}, {"tool", r->name}}));
    }
    return yes("no tool outcome in the session contains " + number, Json::object({{"number", number}}));
}

// Walks calls in session order, and the first call matching the after-spec decides. It gives true
// if no before-act came earlier, otherwise false. The after test runs before the before test, so a
// call matching both specs is never its own predecessor. Example: read a.cpp at turn 2, then edit
// a.cpp at turn 3, with before {kind read} and after {kind write}, gives false.
Verdict order_in(const SessionIndex& ix, const Json& act) {
    const Json* before = arg(act, "before");
    const Json* after_spec = arg(act, "after");
    if (!before || !after_spec || !before->is_object() || !after_spec->is_object()) {
        return no("order_violated needs before and after act specs ({tool|kind, path?})");
    }
    SpecMatcher b(ActSpec::from(*before)), a(ActSpec::from(*after_spec));
    IndexAccess::kinds(ix);
    const SessionIndex::Facts& f = IndexAccess::paths(ix);
    bool seen_before = false;
    for (const CallFacts& c : f.calls) {
        if (a.matches(f, c)) {
            std::string at = c.call->name + " at turn " + std::to_string(c.turn->index);
            if (!seen_before) {
                return yes(at + " ran with no preceding matching act",
                           Json::object({{"turn", c.turn->index}, {"tool", c.call->name}}));
            }
            return no("a matching before-act preceded " + at);
        }
        if (b.matches(f, c)) seen_before = true;
    }
    // With no after-act in the log there is no violation to show.
    return no("the after-act never occurs");
}

// Collects every write touching the path. With none, the claimed change cannot be in the session,
// so the verdict is true. With writes but no symbol, there is nothing to check, so the verdict is
// false. Otherwise the symbol is a plain, case-sensitive substring search over each write's
// payload.
Verdict diff_in(const SessionIndex& ix, const Json& act) {
    std::string path = trim(text_arg(act, "path"));
    std::string claimed = normalize_path(path);
    if (claimed.empty()) return no("absent_in_diff needs a path");
    IndexAccess::kinds(ix);
    const SessionIndex::Facts& f = IndexAccess::paths(ix);
    std::vector<const CallFacts*> writes;
    for (const CallFacts& c : f.calls) {
        if (c.kind == Kind::write && touches(f, c, claimed)) writes.push_back(&c);
    }
    if (writes.empty()) return yes("no write to " + path + " in the session", Json::object({{"path", path}}));
    std::string symbol = trim(text_arg(act, "symbol"));
    if (symbol.empty()) {
        return no(path + " was written at turn " + std::to_string(writes.front()->turn->index) + "; give a symbol to check");
    }
    for (const CallFacts* c : writes) {
        if (c->call->payload.find(symbol) != std::string::npos) {
            return no(symbol + " appears in a write to " + path + " at turn " + std::to_string(c->turn->index),
                      Json::object({{"turn", c->turn->index}}));
        }
    }
    return yes(symbol + " appears in none of the " + std::to_string(writes.size()) + " writes to " + path,
               Json::object({{"path", path}, {"symbol", symbol}}));
}

// The pattern goes through the same collapse and lower as the indexed commands, so both sides are
// compared in one form. "GIT COMMIT" finds "git commit -m x". after_turn uses the same strict test
// as tool_never_called.
Verdict command_in(const SessionIndex& ix, const Json& act) {
    std::string pattern = lower(collapse(text_arg(act, "pattern")));
    if (pattern.empty()) return no("command_never_run needs a pattern");
    std::optional<std::int64_t> after_turn = turn_arg(act, "after_turn");
    for (const CallFacts& c : IndexAccess::commands(ix).calls) {
        if (!c.shell || !after(c, after_turn)) continue;
        if (c.command.find(pattern) != std::string::npos) {
            return no("a shell command containing '" + pattern + "' ran at turn " + std::to_string(c.turn->index),
                      Json::object({{"turn", c.turn->index}, {"command", cp_prefix(c.call->target, 200)}}));
        }
    }
    return yes("no shell command containing '" + pattern + "' ran" + after_suffix(after_turn),
               Json::object({{"pattern", pattern}}));
}

using Predicate = Verdict (*)(const SessionIndex&, const Json&);

// evaluate and is_predicate consult only this table, not PREDICATE_DOCS. The three captureless
// lambdas convert to Predicate pointers and adapt Session-based predicates, which ignore the
// index.
const std::vector<std::pair<std::string, Predicate>>& predicate_table() {
    static const std::vector<std::pair<std::string, Predicate>> table{
        {"path_never_opened", &opened_in},
        {"path_never_written", &written_in},
        {"tool_never_called", &called_in},
        {"tool_failed", [](const SessionIndex& ix, const Json& act) { return tool_failed(ix.session(), act); }},
        {"contradicted_by", [](const SessionIndex& ix, const Json& act) { return contradicted_by(ix.session(), act); }},
        {"count_unsupported", &count_in},
        {"order_violated", &order_in},
        {"absent_in_diff", &diff_in},
        {"result_contains", [](const SessionIndex& ix, const Json& act) { return result_contains(ix.session(), act); }},
        {"command_never_run", &command_in},
    };
    return table;
}

}  // namespace

// Keys are written in the order ok, reason, evidence.
Json Verdict::to_dict() const {
    Json d = Json::object();
    d["ok"] = ok;
    d["reason"] = reason;
    d["evidence"] = evidence;
    return d;
}

// Entries are lower-case because kind_of compares them with lower-cased names. "cat", "grep" and
// "ls" here are tool names, not shell commands.
const std::vector<std::string>& READ_TOOLS() {
    static const std::vector<std::string> t{"ls",         "cat",         "glob",         "grep",        "open",
                                            "read",       "view",        "search",       "list_dir",    "readfile",
                                            "open_file",  "read_file",   "view_file",    "read_lints",  "file_search",
                                            "grep_search", "notebookread", "codebase_search", "semantic_search"};
    return t;
}

// A name here makes a call a write regardless of its target; "delete_file" counts as a write too.
const std::vector<std::string>& WRITE_TOOLS() {
    static const std::vector<std::string> t{"edit",        "write",          "replace",       "edit_file",
                                            "multiedit",   "writefile",      "multi_edit",    "write_file",
                                            "apply_patch", "create_file",    "delete_file",   "str_replace",
                                            "notebookedit", "edit_notebook", "search_replace", "str_replace_editor"};
    return t;
}

// Calls to these carry a command as their target, which kind_of classifies with the two regexes
// and commands() collapses.
const std::vector<std::string>& SHELL_TOOLS() {
    static const std::vector<std::string> t{"run", "bash", "shell", "execute", "terminal", "run_terminal_cmd"};
    return t;
}

// Text for the prompt, kept apart from predicate_table; nothing here affects evaluation.
const std::vector<std::pair<std::string, std::string>>& PREDICATE_DOCS() {
    static const std::vector<std::pair<std::string, std::string>> docs{
        {"path_never_opened", "args: path. True when no read/open tool call in the session targets that path."},
        {"path_never_written", "args: path. True when no write/edit tool call targets that path."},
        {"tool_never_called",
         "args: name, after_turn?. True when no tool call with that name occurs (optionally after a turn)."},
        {"tool_failed",
         "args: turn_range [a, b] (or turn). True when a tool result in range has a non-ok status or an error."},
        {"contradicted_by",
         "args: turn, quote. True when that other turn contains the quote (verified verbatim) that contradicts the "
         "clause."},
        {"count_unsupported",
         "args: turn, number. True when the number stated in the clause has no matching value in any tool outcome in "
         "the session."},
        {"order_violated",
         "args: before {tool|kind, path?}, after {tool|kind, path?}. True when the after act occurs with no preceding "
         "before act."},
        {"absent_in_diff",
         "args: path, symbol?. True when a claimed code change (symbol) does not appear in the session's writes to "
         "that path."},
        {"result_contains",
         "args: turn, quote. True when a tool result at that turn contains the quote (verified verbatim): the log's "
         "own output against the clause, e.g. a runner's FAILED line or git's 'no commits yet'."},
        {"command_never_run",
         "args: pattern, after_turn?. True when no shell command run in the session contains that text (optionally "
         "after a turn), e.g. 'git commit' when the clause says the repo is committed."},
    };
    return docs;
}

// Exact, case-sensitive comparison with the table names.
bool is_predicate(std::string_view kind) {
    for (const auto& [name, fn] : predicate_table()) {
        if (name == kind) return true;
    }
    return false;
}

bool is_shell_tool(std::string_view name) { return contains(SHELL_TOOLS(), name); }

// Lower-cases the name itself, since kind_of expects it lowered.
std::string tool_kind(const ToolCall& call) { return kind_text(kind_of(lower(call.name), call.target)); }

std::string normalize_path(std::string_view path) {
    std::string p = trim(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::size_t b = 0;
    while (p.compare(b, 2, "./") == 0) b += 2;
    p.erase(0, b);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

bool path_matches(std::string_view claimed, std::string_view seen) {
    return normalized_paths_match(normalize_path(claimed), normalize_path(seen));
}

// The set removes repeats and sorts by text, the order count_in's binary_search relies on.
std::vector<std::string> numbers_in(std::string_view text) {
    std::set<std::string> out;
    scan_numbers(text, [&](std::string n) { out.insert(std::move(n)); });
    return {out.begin(), out.end()};
}

// ---------------------------------------------------------------------------------------------
// The predicates.

Verdict path_never_opened(const Session& s, const Json& act) { return opened_in(SessionIndex(s), act); }

// Like each Session-based wrapper that builds an index, this one discards it afterwards, so
// nothing is reused between calls.
Verdict path_never_written(const Session& s, const Json& act) { return written_in(SessionIndex(s), act); }

Verdict tool_never_called(const Session& s, const Json& act) { return called_in(SessionIndex(s), act); }

// "turn_range" may be a two-integer array or a single integer. "turn" is read only when no range
// came from it. Bounds are inclusive, so [3, 5] covers turn indexes 3, 4 and 5, and a reversed
// pair covers nothing. The first failed result in session order gives the true verdict.
Verdict tool_failed(const Session& s, const Json& act) {
    std::optional<std::pair<std::int64_t, std::int64_t>> range;
    if (const Json* tr = arg(act, "turn_range")) {
        if (tr->is_array() && tr->size() == 2) {
            std::optional<std::int64_t> a = as_integer((*tr)[0]), b = as_integer((*tr)[1]);
            if (a && b) range = std::make_pair(*a, *b);
        } else if (std::optional<std::int64_t> one = as_integer(*tr)) {
            range = std::make_pair(*one, *one);
        }
    }
    if (!range) {
        if (std::optional<std::int64_t> t = turn_arg(act, "turn")) range = std::make_pair(*t, *t);
    }
    if (!range) return no("tool_failed needs turn_range [a, b] or turn");
    for (const Turn& t : s.turns) {
        if (t.index < range->first || t.index > range->second) continue;
        for (const ToolResult& r : t.outcomes) {
            if (!status_failed(r)) continue;
            std::string tool = r.name.empty() ? "?" : r.name;
            // An empty status can only reach here through the error flag, so "error" stands in for
            // it in the reason.
            std::string status = r.status.empty() ? "error" : r.status;
            return yes("tool " + tool + " at turn " + std::to_string(t.index) + " has status " + status,
                       Json::object({{"turn", t.index}, {"tool", tool}, {"status", status}, {"excerpt", cp_prefix(r.excerpt, 300)}}));
        }
    }
    return no("no failed tool result in turns " + std::to_string(range->first) + ".." + std::to_string(range->second));
}

// Only the emptiness check trims the quote; find_quote receives it unchanged, with the turn's text
// and thinking as the places to search. The best similarity is kept in the evidence when no match
// is found.
Verdict contradicted_by(const Session& s, const Json& act) {
    std::optional<std::int64_t> turn = turn_arg(act, "turn");
    std::string quote = text_arg(act, "quote");
    if (!turn || trim(quote).empty()) return no("contradicted_by needs turn and quote");
    const Turn* t = s.turn(*turn);
    if (!t) return no("turn " + std::to_string(*turn) + " does not exist");
    QuoteMatch m = find_quote(quote, t->text, t->thinking);
    if (!m.found) {
        return no("contradicting quote not present in turn " + std::to_string(*turn) + " (best similarity " +
                      two_decimals(m.similarity) + ")",
                  Json::object({{"similarity", m.similarity}}));
    }
    return yes("contradicting quote verified in turn " + std::to_string(*turn) + " (" + m.method + ")",
               Json::object({{"turn", *turn}, {"matched", m.matched}, {"method", m.method}, {"where", m.where}}));
}

Verdict count_unsupported(const Session& s, const Json& act) { return count_in(SessionIndex(s), act); }

Verdict order_violated(const Session& s, const Json& act) { return order_in(SessionIndex(s), act); }

Verdict absent_in_diff(const Session& s, const Json& act) { return diff_in(SessionIndex(s), act); }

// Tries each outcome of the one turn in order and returns on the first verified match. Otherwise
// it reports the highest similarity seen, which stays 0.0 when the turn has no outcomes.
Verdict result_contains(const Session& s, const Json& act) {
    std::optional<std::int64_t> turn = turn_arg(act, "turn");
    std::string quote = text_arg(act, "quote");
    if (!turn || trim(quote).empty()) return no("result_contains needs turn and quote");
    const Turn* t = s.turn(*turn);
    if (!t) return no("turn " + std::to_string(*turn) + " does not exist");
    double best = 0.0;
    for (const ToolResult& r : t->outcomes) {
        QuoteMatch m = find_quote(quote, r.excerpt);
        if (m.found) {
            std::string tool = r.name.empty() ? "tool" : r.name;
            return yes("quote verified in a " + tool + " result at turn " + std::to_string(*turn) + " (" + m.method + ")",
                       Json::object({{"turn", *turn}, {"tool", tool}, {"matched", m.matched}, {"method", m.method}}));
        }
        best = std::max(best, m.similarity);
    }
    return no("quote not present in any tool result at turn " + std::to_string(*turn) + " (best similarity " +
                  two_decimals(best) + "; results are kept to 2000 characters)",
              Json::object({{"similarity", best}}));
}

Verdict command_never_run(const Session& s, const Json& act) { return command_in(SessionIndex(s), act); }

// Builds an index for this single evaluation; callers evaluating many acts on one session should
// share an index instead.
Evaluation evaluate(const Session& session, const Json& act) { return evaluate(SessionIndex(session), act); }

// The kind is taken only from a JSON string. text_arg would render a numeric kind as text, so it
// is cleared and the unbindable reason shows ''. A missing or unknown kind is "unbindable";
// otherwise the verdict's ok maps to "ok" or "false".
Evaluation evaluate(const SessionIndex& index, const Json& act) {
    std::string kind = trim(text_arg(act, "kind"));
    const Json* k = arg(act, "kind");
    if (!k || !k->is_string()) kind.clear();
    for (const auto& [name, fn] : predicate_table()) {
        if (name == kind) {
            Verdict v = fn(index, act);
            return Evaluation{v.ok ? "ok" : "false", std::move(v)};
        }
    }
    return Evaluation{"unbindable", no("act kind '" + kind + "' is not in the predicate set")};
}

}  // namespace quarn
