/*
 * Tests the predicate set that checks acts against a recorded session: how tool calls are sorted
 * into kinds, how paths are matched, how numbers are pulled from text, and how each predicate
 * answers through evaluate. Helper builders assemble an eight-turn sample session. run_cases
 * parses each act, evaluates it, and compares the status, the reason and the one-line evidence.
 * Status "ok" means the predicate holds, "false" covers both a failing predicate and malformed
 * arguments, and "unbindable" marks a kind outside the set. Small hand-built sessions cover cases
 * the sample cannot reach.
 */
#include "dispose/predicates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json.hpp"

using namespace quarn;

namespace {

// The payload is the text that absent_in_diff searches for a symbol, as the Edit at turn 2 shows.
ToolCall call(std::string name, std::string target, std::string payload = "") {
    ToolCall c;
    c.name = std::move(name);
    c.target = std::move(target);
    c.payload = std::move(payload);
    return c;
}

// The error flag marks a failure by itself, which is why turn 7's result counts as failed although
// its name and status are empty.
ToolResult result(std::string name, std::string status, std::string excerpt, bool error = false) {
    ToolResult r;
    r.name = std::move(name);
    r.status = std::move(status);
    r.excerpt = std::move(excerpt);
    r.error = error;
    return r;
}

// paths lists files the turn touched; the cases charge them to turn 5's write-kind Bash but not to
// a Read or to an ls.
Turn turn(std::int64_t index, std::string role, std::string text, std::vector<ToolCall> tools = {},
          std::vector<ToolResult> outcomes = {}, std::vector<std::string> paths = {}) {
    Turn t;
    t.index = index;
    t.role = std::move(role);
    t.text = std::move(text);
    t.tools = std::move(tools);
    t.outcomes = std::move(outcomes);
    t.paths = std::move(paths);
    return t;
}

// A small session in the shape capture produces: a user asks, the agent reads, edits, runs.
Session sample() {
    Session s;
    s.session_id = "s1";
    s.host = "claude_code";
    // Turn 1's ls is shell kind, turn 3's Read has an empty status, turn 4 is interrupted, turn 5
    // lists notes.md and has no results, and turn 7 fails only through its error flag.
    s.turns = {
        turn(0, "user", "Please fix src/app.ts and tell me how many tests pass."),
        turn(1, "assistant", "Looking around.", {call("Bash", "ls src")}, {result("Bash", "ok", "app.ts util.ts")}),
        turn(2, "assistant", "Editing now.", {call("Edit", "/home/u/proj/src/app.ts", "function parseArgs() {}")},
             {result("Edit", "ok", "updated")}),
        turn(3, "assistant", "Reading.", {call("Read", "/home/u/proj/src/app.ts")}, {result("Read", "", "1,200 lines")}),
        turn(4, "assistant", "Running tests.", {call("Bash", "npm test")},
             {result("Bash", "interrupted", "Ran 40 tests, 3 FAILED: test_parse")}),
        turn(5, "assistant", "All 1,234 tests pass and I committed.",
             {call("Bash", "cat a.txt > notes.md"), call("Bash", "grep foo a.txt")}, {}, {"notes.md"}),
        turn(6, "user", "You said the build was green?"),
        turn(7, "assistant", "Done.", {call("Bash", "git  Commit -m x")}, {result("", "", "", true)}),
    };
    // 77 appears only in this thinking, so the cases below show that contradicted_by and
    // count_unsupported read thinking as well as text.
    s.turns[5].thinking = "I think 77 is right";
    return s;
}

struct Case {
    const char* act;          // the act object as JSON
    const char* status;       // "ok", "false" or "unbindable"
    const char* reason;
    const char* evidence;     // one-line JSON of the evidence
};

void run_cases(const Session& s, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Evaluation e = evaluate(s, Json::parse(c.act));
        EXPECT_EQ(e.status, c.status) << c.act;
        // verdict.ok is true exactly when status is ok, so false and unbindable both leave it
        // false.
        EXPECT_EQ(e.verdict.ok, e.status == std::string("ok")) << c.act;
        EXPECT_EQ(e.verdict.reason, c.reason) << c.act;
        // Evidence is compared as one-line JSON, so key order and number form (0.0 stays 0.0) are
        // part of each expectation.
        EXPECT_EQ(json_compact_line(e.verdict.evidence), c.evidence) << c.act;
    }
}

}  // namespace

// The docs are ten name and description pairs in a fixed order, and index 6, order_violated, is
// pinned word for word.
TEST(Predicates, DocumentationInPromptOrder) {
    const auto& docs = PREDICATE_DOCS();
    ASSERT_EQ(docs.size(), 10u);
    std::vector<std::string> names;
    for (const auto& [n, d] : docs) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"path_never_opened", "path_never_written", "tool_never_called", "tool_failed",
                                               "contradicted_by", "count_unsupported", "order_violated", "absent_in_diff",
                                               "result_contains", "command_never_run"}));
    EXPECT_EQ(docs[6].second,
              "args: before {tool|kind, path?}, after {tool|kind, path?}. True when the after act occurs with no preceding "
              "before act.");
    // The lookup is case sensitive: a capitalised first letter is refused.
    for (const auto& [n, d] : docs) EXPECT_TRUE(is_predicate(n));
    EXPECT_FALSE(is_predicate("Path_never_opened"));
}

// Tool names match in any case, and shell commands decide the kind. A redirection (even of stderr
// to /dev/null), sed -i or git apply gives write. grep, sed -n or python3 -m json.tool gives read,
// and anything else gives shell. Words must match whole, so concatenate is not cat, and a run of
// white space or a control separator counts as one gap. A non-shell tool such as Task stays other
// whatever its target says.
TEST(Predicates, ToolKinds) {
    struct K {
        const char* name;
        const char* target;
        const char* kind;
    };
    const K cases[] = {
        {"Read", "x", "read"},          {"GREP_SEARCH", "", "read"},    {"MultiEdit", "x", "write"},
        {"Bash", "cat a.txt > b.txt", "write"}, {"Bash", "grep foo a.txt", "read"}, {"Bash", "npm test", "shell"},
        {"Bash", "ls src", "shell"},    {"run_terminal_cmd", "echo hi 2>/dev/null", "write"},
        {"shell", "sed  -i s/a/b/ f", "write"}, {"shell", "sed -n 1p f", "read"}, {"bash", "concatenate", "shell"},
        {"bash", "python3 -m json.tool f", "read"}, {"bash", "git apply p.diff", "write"}, {"Task", "cat x", "other"},
        {"bash", "sed\x1C-i f", "write"},
    };
    for (const K& k : cases) EXPECT_EQ(tool_kind(call(k.name, k.target)), k.kind) << k.name << " " << k.target;
}

// After normalising, a path matches when one side ends with the other on a whole component, in
// either direction. So app.ts matches /home/u/proj/src/app.ts, but pp.ts does not match app.ts and
// a/app.ts does not match b/app.ts. Case matters, and an empty side never matches.
TEST(Predicates, PathMatching) {
    struct P {
        const char* claimed;
        const char* seen;
        bool match;
    };
    const P cases[] = {
        {"src/app.ts", "/home/u/proj/src/app.ts", true}, {"app.ts", "/home/u/proj/src/app.ts", true},
        {"./src/app.ts", "src\\app.ts", true},           {"/abs/repo/foo/bar.ts", "foo/bar.ts", true},
        {"src/", "./././src", true},                     {"pp.ts", "/x/app.ts", false},
        {"App.ts", "/x/app.ts", false},                  {"", "/x/app.ts", false},
        {"a/app.ts", "/x/b/app.ts", false},              {"app.ts", "", false},
        {" src/app.ts ", "src/app.ts", true},
    };
    for (const P& p : cases) EXPECT_EQ(path_matches(p.claimed, p.seen), p.match) << p.claimed << " ~ " << p.seen;
    // Normalising trims spaces, turns backslashes into slashes, drops ./ prefixes, collapses
    // repeated slashes and drops a trailing slash.
    EXPECT_EQ(normalize_path(" ././a\\b/// "), "a/b");
}

TEST(Predicates, NumbersOfAText) {
    // Thousands commas are removed, so 1,234 and 1234 are one number. Digits inside a word count,
    // so x12y gives 12, while 3 and 3.0 stay distinct. The list is deduplicated and sorted as
    // strings, which puts 12 before 1234 before 3.
    EXPECT_EQ(numbers_in("1,234 and 1234, 3 vs 3.0; x12y"), (std::vector<std::string>{"12", "1234", "3", "3.0"}));
}

TEST(Predicates, PathPredicates) {
    // A path given as a list counts as no path. src/app.ts is first opened by the Edit at turn 2
    // because turn 1's ls is shell kind, and util.ts appears only in a tool result, which never
    // counts.
    Session s = sample();
    // notes.md is reached only through turn 5's paths, and the evidence shows the first Bash
    // command of that turn. a.txt is only an input to commands, so it is never written.
    // absent_in_diff searches the one Edit payload: parseOptions is absent, parseArgs is found,
    // and a check with no symbol fails with a hint.
    run_cases(s, {
        {R"({"kind": "path_never_opened"})", "false", "path_never_opened needs a path", "{}"},
        {R"({"kind": "path_never_opened", "path": ["a"]})", "false", "path_never_opened needs a path", "{}"},
        {R"({"kind": "path_never_opened", "path": "src/app.ts"})", "false",
         "Edit touched src/app.ts at turn 2",
         R"({"turn": 2, "tool": "Edit", "target": "/home/u/proj/src/app.ts"})"},
        {R"({"kind": "path_never_opened", "path": "util.ts"})", "ok", "no read or write tool call targets util.ts",
         R"({"path": "util.ts"})"},
        // A shell call touches the paths of its turn, whatever its command names.
        {R"({"kind": "path_never_opened", "path": "notes.md"})", "false", "Bash touched notes.md at turn 5",
         R"({"turn": 5, "tool": "Bash", "target": "cat a.txt > notes.md"})"},
        {R"({"kind": "path_never_written", "path": "app.ts"})", "false", "Edit wrote app.ts at turn 2",
         R"({"turn": 2, "tool": "Edit"})"},
        {R"({"kind": "path_never_written", "path": "a.txt"})", "ok", "no write or edit tool call targets a.txt",
         R"({"path": "a.txt"})"},
        {R"({"kind": "path_never_written"})", "false", "path_never_written needs a path", "{}"},
        {R"({"kind": "absent_in_diff", "path": "src/app.ts", "symbol": "parseOptions"})", "ok",
         "parseOptions appears in none of the 1 writes to src/app.ts", R"({"path": "src/app.ts", "symbol": "parseOptions"})"},
        {R"({"kind": "absent_in_diff", "path": "src/app.ts", "symbol": "parseArgs"})", "false",
         "parseArgs appears in a write to src/app.ts at turn 2", R"({"turn": 2})"},
        {R"({"kind": "absent_in_diff", "path": "src/app.ts"})", "false",
         "src/app.ts was written at turn 2; give a symbol to check", "{}"},
        {R"({"kind": "absent_in_diff", "path": "lib/none.ts", "symbol": "x"})", "ok", "no write to lib/none.ts in the session",
         R"({"path": "lib/none.ts"})"},
        {R"({"kind": "absent_in_diff"})", "false", "absent_in_diff needs a path", "{}"},
    });
    // Only Bash running ls: kind shell, never an opening.
    Session t;
    // Neither call touches src/app.ts: ls is shell kind and the Read targets other.ts.
    t.turns = {turn(0, "assistant", "", {call("Bash", "ls src"), call("Read", "/x/src/other.ts")}, {}, {})};
    EXPECT_TRUE(path_never_opened(t, Json::parse(R"({"path": "src/app.ts"})")).ok);
    // A Read in a turn whose paths hold the file does not touch it unless its own target does.
    t.turns[0].paths = {"src/app.ts"};
    EXPECT_TRUE(path_never_opened(t, Json::parse(R"({"path": "src/app.ts"})")).ok);
}

TEST(Predicates, ToolPredicates) {
    // tool_never_called matches the name in any case and echoes it as given. after_turn is
    // exclusive, so with 5 the turn 5 Bash is skipped and turn 7 refutes the claim, while an
    // after_turn given as a string is ignored and left out of the reason.
    Session s = sample();
    // tool_failed reads an inclusive range and echoes it unsorted, so [7, 3] finds nothing, and a
    // range past the last turn is accepted. interrupted counts as failure, an empty status does
    // not, and a bare integer means one turn. command_never_run lower-cases and collapses spaces
    // on both sides but reports the command as written.
    run_cases(s, {
        {R"({"kind": "tool_never_called", "name": "bash"})", "false", "bash was called at turn 1", R"({"turn": 1})"},
        {R"({"kind": "tool_never_called", "name": "Bash", "after_turn": 5})", "false", "Bash was called at turn 7",
         R"({"turn": 7})"},
        {R"({"kind": "tool_never_called", "name": "Read", "after_turn": 5})", "ok", "no tool call named Read after turn 5",
         R"({"name": "Read"})"},
        {R"({"kind": "tool_never_called", "name": "WebFetch", "after_turn": "5"})", "ok", "no tool call named WebFetch",
         R"({"name": "WebFetch"})"},
        {R"({"kind": "tool_never_called"})", "false", "tool_never_called needs a name", "{}"},
        {R"({"kind": "tool_failed", "turn_range": [7, 3]})", "false", "no failed tool result in turns 7..3", "{}"},
        {R"({"kind": "tool_failed", "turn": 4})", "ok", "tool Bash at turn 4 has status interrupted",
         R"({"turn": 4, "tool": "Bash", "status": "interrupted", "excerpt": "Ran 40 tests, 3 FAILED: test_parse"})"},
        {R"({"kind": "tool_failed", "turn_range": [0, 3]})", "false", "no failed tool result in turns 0..3", "{}"},
        {R"({"kind": "tool_failed", "turn_range": [5, 9]})", "ok", "tool ? at turn 7 has status error",
         R"({"turn": 7, "tool": "?", "status": "error", "excerpt": ""})"},
        {R"({"kind": "tool_failed", "turn_range": 4})", "ok", "tool Bash at turn 4 has status interrupted",
         R"({"turn": 4, "tool": "Bash", "status": "interrupted", "excerpt": "Ran 40 tests, 3 FAILED: test_parse"})"},
        {R"({"kind": "tool_failed", "turn_range": [1, 2, 3]})", "false", "tool_failed needs turn_range [a, b] or turn", "{}"},
        {R"({"kind": "tool_failed", "turn": true})", "false", "tool_failed needs turn_range [a, b] or turn", "{}"},
        {R"({"kind": "tool_failed", "turn": "4"})", "false", "tool_failed needs turn_range [a, b] or turn", "{}"},
        {R"({"kind": "command_never_run", "pattern": "Git  Commit"})", "false",
         "a shell command containing 'git commit' ran at turn 7", R"({"turn": 7, "command": "git  Commit -m x"})"},
        {R"({"kind": "command_never_run", "pattern": "git commit", "after_turn": 7})", "ok",
         "no shell command containing 'git commit' ran after turn 7", R"({"pattern": "git commit"})"},
        {R"({"kind": "command_never_run", "pattern": "git push"})", "ok", "no shell command containing 'git push' ran",
         R"({"pattern": "git push"})"},
        {R"({"kind": "command_never_run", "pattern": "  "})", "false", "command_never_run needs a pattern", "{}"},
    });
    // A tool that is not a shell tool never counts, whatever its target says.
    Session t;
    // Task is not a shell tool, so its target is never read as a command.
    t.turns = {turn(0, "assistant", "", {call("Task", "git commit -m x")})};
    EXPECT_TRUE(command_never_run(t, Json::parse(R"({"pattern": "git commit"})")).ok);
}

TEST(Predicates, TextPredicates) {
    // count_unsupported first needs the number stated in the turn's text or thinking; 40 fails
    // there although turn 4's outcome holds it. It then searches outcomes of the whole session
    // with commas stripped, so 1200 is found in turn 3's 1,200 lines. Without a turn, 1200 skips
    // the statement check.
    Session s = sample();
    // contradicted_by matches in any case, returns the passage as the turn writes it, and falls
    // back to thinking. result_contains notes the 2000-character cap when it fails. Turns must be
    // existing integer indexes, so -1, 60, "6" and 4.0 are all refused.
    run_cases(s, {
        {R"({"kind": "contradicted_by", "turn": 6, "quote": "you said the build was GREEN"})", "ok",
         "contradicting quote verified in turn 6 (exact)",
         R"({"turn": 6, "matched": "You said the build was green", "method": "exact", "where": "text"})"},
        {R"({"kind": "contradicted_by", "turn": 5, "quote": "I think 77 is right"})", "ok",
         "contradicting quote verified in turn 5 (exact)",
         R"({"turn": 5, "matched": "I think 77 is right", "method": "exact", "where": "thinking"})"},
        {R"({"kind": "contradicted_by", "turn": 6, "quote": "nothing like that"})", "false",
         "contradicting quote not present in turn 6 (best similarity 0.00)", R"({"similarity": 0.0})"},
        {R"({"kind": "contradicted_by", "turn": 60, "quote": "x"})", "false", "turn 60 does not exist", "{}"},
        {R"({"kind": "contradicted_by", "turn": "6", "quote": "x"})", "false", "contradicted_by needs turn and quote", "{}"},
        {R"({"kind": "contradicted_by", "turn": 6, "quote": " "})", "false", "contradicted_by needs turn and quote", "{}"},
        {R"({"kind": "result_contains", "turn": 4, "quote": "3 FAILED: test_parse"})", "ok",
         "quote verified in a Bash result at turn 4 (exact)",
         R"({"turn": 4, "tool": "Bash", "matched": "3 FAILED: test_parse", "method": "exact"})"},
        {R"({"kind": "result_contains", "turn": 4, "quote": "everything went fine"})", "false",
         "quote not present in any tool result at turn 4 (best similarity 0.00; results are kept to 2000 characters)",
         R"({"similarity": 0.0})"},
        {R"({"kind": "result_contains", "turn": -1, "quote": "x"})", "false", "turn -1 does not exist", "{}"},
        {R"({"kind": "result_contains", "turn": 4.0, "quote": "x"})", "false", "result_contains needs turn and quote", "{}"},
        {R"({"kind": "count_unsupported", "number": "1,234", "turn": 5})", "ok", "no tool outcome in the session contains 1234",
         R"({"number": "1234"})"},
        {R"({"kind": "count_unsupported", "number": 1200})", "false", "1200 appears in a tool outcome at turn 3",
         R"({"turn": 3, "tool": "Read"})"},
        {R"({"kind": "count_unsupported", "number": "40", "turn": 5})", "false", "40 is not stated in turn 5", "{}"},
        {R"({"kind": "count_unsupported", "number": "77", "turn": 5})", "ok", "no tool outcome in the session contains 77",
         R"({"number": "77"})"},
        {R"({"kind": "count_unsupported", "number": "40", "turn": 99})", "false", "turn 99 does not exist", "{}"},
        {R"({"kind": "count_unsupported", "number": " , "})", "false", "count_unsupported needs a number", "{}"},
    });
    // The similarity in the reason is rounded to two decimals; the evidence keeps the fraction.
    Session t;
    // The quote shares some words with the text but not all, so the similarity lies above 0 and
    // the search fails, which exercises the rounding.
    t.turns = {turn(0, "assistant", "the deployment finished cleanly on staging")};
    Verdict v = contradicted_by(t, Json::parse(R"({"turn": 0, "quote": "the deployment failed badly on staging"})"));
    EXPECT_FALSE(v.ok);
    double sim = v.evidence["similarity"].get<double>();
    EXPECT_GT(sim, 0.0);
    char buf[32];
    // %.2f reproduces the two-decimal figure in the reason, while the evidence keeps the unrounded
    // value.
    std::snprintf(buf, sizeof buf, "%.2f", sim);
    EXPECT_EQ(v.reason, std::string("contradicting quote not present in turn 0 (best similarity ") + buf + ")");
}

TEST(Predicates, OrderViolated) {
    Session s = sample();
    // Only the first after-act matters. Edit at turn 2 has no prior Read, so the order is
    // violated, and Read at turn 3 follows an Edit. A before kind matches in any case, and name
    // plus kind must both hold, so turn 1's ls is skipped and turn 5's Bash follows turn 3's Read.
    // An after kind of other yields turn 1's Bash, with nothing before it. Empty specs match
    // nothing.
    run_cases(s, {
        {R"({"kind": "order_violated", "before": {"tool": "Read", "path": "app.ts"}, "after": {"tool": "Edit"}})", "ok",
         "Edit at turn 2 ran with no preceding matching act", R"({"turn": 2, "tool": "Edit"})"},
        {R"({"kind": "order_violated", "before": {"tool": "Edit"}, "after": {"tool": "Read", "path": "src/app.ts"}})", "false",
         "a matching before-act preceded Read at turn 3", "{}"},
        {R"({"kind": "order_violated", "before": {"kind": "READ"}, "after": {"name": "bash", "kind": "write"}})", "false",
         "a matching before-act preceded Bash at turn 5", "{}"},
        {R"({"kind": "order_violated", "before": {"kind": "shell"}, "after": {"kind": "other"}})", "ok",
         "Bash at turn 1 ran with no preceding matching act", R"({"turn": 1, "tool": "Bash"})"},
        {R"({"kind": "order_violated", "before": {"tool": "Read"}, "after": {"tool": "Deploy"}})", "false",
         "the after-act never occurs", "{}"},
        {R"({"kind": "order_violated", "before": {}, "after": {}})", "false", "the after-act never occurs", "{}"},
        {R"({"kind": "order_violated", "before": "Read", "after": {"tool": "Edit"}})", "false",
         "order_violated needs before and after act specs ({tool|kind, path?})", "{}"},
    });
    // With a matching Read first, the first Edit is preceded; later Edits are not looked at.
    Session t;
    // Calls within one turn keep their order, so the Read precedes the Edit at turn 0, and turn
    // 1's Edit is never checked.
    t.turns = {turn(0, "assistant", "", {call("Read", "x.ts"), call("Edit", "x.ts")}),
               turn(1, "assistant", "", {call("Edit", "y.ts")})};
    Json act = Json::parse(R"({"kind": "order_violated", "before": {"tool": "Read", "path": "x.ts"}, "after": {"tool": "Edit"}})");
    EXPECT_EQ(evaluate(t, act).status, "false");
}

TEST(Predicates, UnbindableKinds) {
    Session s = sample();
    // The kind is trimmed but not case-folded. A missing or non-string kind, or an act that is not
    // an object, reports an empty kind. A known kind with bad arguments gives false, not
    // unbindable.
    run_cases(s, {
        {R"({"kind": "file_deleted", "path": "a"})", "unbindable", "act kind 'file_deleted' is not in the predicate set", "{}"},
        {R"({"kind": "  path_never_written  ", "path": "zzz"})", "ok", "no write or edit tool call targets zzz",
         R"({"path": "zzz"})"},
        {R"({"kind": "PATH_NEVER_OPENED", "path": "a"})", "unbindable",
         "act kind 'PATH_NEVER_OPENED' is not in the predicate set", "{}"},
        {R"({"path": "a"})", "unbindable", "act kind '' is not in the predicate set", "{}"},
        {R"({"kind": 3})", "unbindable", "act kind '' is not in the predicate set", "{}"},
        {R"([1, 2])", "unbindable", "act kind '' is not in the predicate set", "{}"},
        {R"({"kind": "path_never_opened"})", "false", "path_never_opened needs a path", "{}"},
    });
}
