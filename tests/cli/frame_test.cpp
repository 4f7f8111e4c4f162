// The command-line frame: parsing, help, exit statuses, the session reference, `turn` and
// `version`, run through the built executable.
#include <gtest/gtest.h>

#include <sstream>

#include "capture/capture.hpp"
#include "cli/args.hpp"
#include "cli/cli.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/parser.hpp"
#include "dispose/reflection.hpp"
#include "model/session.hpp"
#include "store/store.hpp"
#include "support/builders.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

using namespace quarn;
using quarn::cli::Args;
using quarn::testing::cli_env;
using quarn::testing::run_quarn;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// Builds a three-turn session with the given id, so each test can store it under its own id and
// name. The assistant turn covers what the printer must handle: text spanning two lines, thinking,
// a tool with a target and one without, an ok result with scattered whitespace and a failed result
// longer than the printed excerpt. The third turn is left empty on purpose.
Session sample_session(const std::string& id) {
    Session s;
    s.session_id = id;
    s.title = "sample";
    s.host = "claude_code";
    Turn user;
    user.index = 0;
    user.role = "user";
    user.text = "fix the parser";
    Turn reply;
    reply.index = 1;
    reply.role = "assistant";
    // The embedded newline is expected back verbatim in `turn` output, not joined into one line.
    reply.text = "Looking at it.\nTwo lines.";
    reply.thinking = "the parser drops a token";
    ToolCall read;
    read.name = "Read";
    read.target = "src/parse.c";
    ToolCall bare;
    bare.name = "TodoWrite";
    reply.tools = {read, bare};
    ToolResult ok;
    ok.name = "Read";
    ok.status = "ok";
    // Leading and trailing blanks, the empty line, the tab and the run of spaces all collapse: the
    // expected output shows "line one line two".
    ok.excerpt = "  line one\n\n\tline   two  ";
    ToolResult failed;
    failed.name = "Bash";
    failed.status = "exit 2";
    failed.error = true;
    // 350 characters against the 300 the expected output shows, so the failed result's excerpt is
    // cut at 300.
    failed.excerpt = std::string(350, 'x');
    reply.outcomes = {ok, failed};
    // A turn with no text, tools or results; printed, it is the header followed by one empty line.
    Turn quiet;
    quiet.index = 2;
    quiet.role = "assistant";
    s.turns = {user, reply, quiet};
    return s;
}

// One subcommand and a phrase that must appear both in the top-level help and in the subcommand's
// own help. An empty phrase matches anywhere, so for `version` only its place in the listing is
// really checked.
struct HelpCase {
    std::string command;
    std::string help;
};

// Checks the top-level help's fixed sentences, that hidden program options stay out of it, that
// subcommands appear in the order of `cases`, and that `--help` and `-h` on each subcommand print
// its help with status 0 and nothing on stderr.
TEST(Help, EverySubcommandShowsItsHelpAndExitsZero) {
    TempDir dir;
    const HelpCase cases[] = {
        {"capture", "read one host session file into the turn model"},
        {"elicit", "ask the host assistant for a reflection"},
        {"dispose", "verify every claimed miss against the log"},
        {"run", "capture, elicit, dispose, realize: one session end to end"},
        {"show", "replay disposal from stored inputs and paint"},
        {"turn", "print one turn in full"},
        {"sessions", "list host session files for a workspace"},
        {"realize", "fold all stored findings into the catalog"},
        {"queue", "show the candidate queue"},
        {"promote", "admit a candidate as a U-<n> pattern (founder review)"},
        {"check", "conflict-check catalog axioms against kept entries"},
        {"compile", "write the next-run constraint"},
        {"measure", "PRIVATE: does recurrence fall after a realization"},
        {"serve", "run the local page and its API"},
        {"progress", "how far a session has been reflected on"},
        {"mcp", "run QUARN as an MCP server for the agent in your editor"},
        {"hook", "answer one host hook event (stdin JSON -> stdout JSON)"},
        {"install", "wire QUARN's hooks into a project's .claude/settings.json"},
        {"merge", "fold another store into this one; nothing here is deleted"},
        {"launcher", "write ~/.quarn/bin/quarn, the stable path hooks and MCP entries run"},
        {"delivery", "structural (default), full, or rules-only: how QUARN may reach the agent"},
        {"doctor", "is this project's loop going to run? one line per check"},
        {"telemetry", "off (default) or rules: what this store reports back"},
        {"version", ""},
    };
    auto top = run_quarn({"--help"}, dir.path(), cli_env(dir));
    EXPECT_EQ(top.status, 0);
    EXPECT_NE(top.out.find("``quarn`` \u2014 capture, elicit, dispose, realize, compile, measure."), std::string::npos);
    EXPECT_NE(top.out.find("Every failure mode has an honest output and none renders as a clean page."),
              std::string::npos);
    EXPECT_NE(top.out.find("path to the .quarn folder (default: ./.quarn or $QUARN_HOME)"), std::string::npos);
    // These options are still parsed at program level, as the Parse test shows, but must not be
    // listed in the help.
    for (const char* hidden : {"--port", "--timeout", "--workspace", "--no-open", "--host"}) {
        EXPECT_EQ(top.out.find(hidden), std::string::npos) << hidden;
    }
    // Search start for the next subcommand: each find begins where the previous name was found, so
    // a subcommand listed out of order is not found and the ASSERT stops the test.
    std::size_t last = 0;
    for (const HelpCase& c : cases) {
        SCOPED_TRACE(c.command);
        // The top-level help lists the subcommands in this order, each with its help text.
        std::size_t at = top.out.find("  " + c.command + " ", last);
        // `version` has no help text after it, so its entry may end at the line's end; it is
        // searched without the trailing space.
        if (c.command == "version") at = top.out.find("  version", last);
        ASSERT_NE(at, std::string::npos);
        // Set to the match itself, not past it; the names differ, so the next search cannot land
        // on the same entry again.
        last = at;
        if (!c.help.empty()) {
            // Searched from the entry onward, so the phrase must come after its own command name
            // in the listing.
            EXPECT_NE(top.out.find(c.help, at), std::string::npos);
        }

        for (const char* h : {"--help", "-h"}) {
            auto r = run_quarn({c.command, h}, dir.path(), cli_env(dir));
            EXPECT_EQ(r.status, 0);
            // The subcommand's own usage line names it, which tells its help apart from the
            // top-level help.
            EXPECT_NE(r.out.find("quarn " + c.command), std::string::npos);
            EXPECT_NE(r.out.find(c.help), std::string::npos);
            EXPECT_EQ(r.err, "");
        }
    }
    // Nothing was written by asking for help.
    EXPECT_FALSE(std::filesystem::exists(dir / "store"));
}

// Each subcommand's help shows its option descriptions, defaults and brace lists of choices. The
// choice sets differ per subcommand: `sessions` accepts "all", `install` accepts "both" and "all",
// `doctor` accepts neither.
TEST(Help, OptionTextsChoicesAndDefaults) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{"elicit", "--help"},
         {"session id in the store, or a session file", "print the elicitation prompt and stop",
          "reflect on the entire session at once", "take the remaining exchanges now", "--then-dispose",
          "{auto,claude_code,cursor}"}},
        {{"dispose", "--help"}, {"a reflection JSON file to import instead of the stored one", "--authored-by"}},
        {{"compile", "--help"}, {"explicit rules file path", "--min-sessions", "{cursor,claude_code,copilot,agents}"}},
        {{"measure", "--help"},
         {"per rule, both signs, before | after compile", "within one session, rather than across them"}},
        {{"serve", "--help"}, {"elicitation timeout in seconds", "7373", "127.0.0.1"}},
        {{"hook", "--help"}, {"the event name, for hosts whose stdin does not carry it (Copilot)"}},
        {{"install", "--help"},
         {"seconds the host waits for a hook", "which editor to wire (Cursor support is built on its documented hook "
                                               "contract)",
          "--install-store PATH",
          "where findings and the catalogue live for this project (default: <project>/.quarn; use one path across "
          "projects to share what is learnt)",
          "{claude_code,cursor,copilot,both,all}"}},
        {{"merge", "--help"}, {"path to the .quarn folder to fold in"}},
        {{"launcher", "--help"}, {"the engine binary it should run (default: this quarn)"}},
        {{"doctor", "--help"}, {"the project to check (default: cwd)", "{claude_code,cursor,copilot}"}},
        {{"telemetry", "--help"}, {"print the exact report that would be sent", "{off,rules}"}},
        {{"delivery", "--help"}, {"{structural,full,rules-only}"}},
        {{"sessions", "--help"}, {"{all,cursor,claude_code,copilot}", "--limit"}},
        {{"promote", "--help"}, {"--name", "--trigger", "--behavior", "--axiom", "--conflict"}},
    };
    for (const Case& c : cases) {
        auto r = run_quarn(c.args, dir.path(), cli_env(dir));
        EXPECT_EQ(r.status, 0) << c.args[0];
        for (const std::string& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << c.args[0] << ": " << s;
    }
}

// The `--window` help reports the window size that would be used. A positive whole number is shown
// as given, trimmed of surrounding spaces; zero, negatives, words and the empty string all fall
// back to 5, as does the first row.
TEST(Help, WindowHelpGivesTheSizeInEffect) {
    TempDir dir;
    const std::pair<std::string, std::string> cases[] = {
        {"\x01unset", "5"}, {"3", "3"}, {" 12 ", "12"}, {"0", "5"}, {"-2", "5"}, {"word", "5"}, {"", "5"},
    };
    // Each case gets a fresh environment, so one row's QUARN_WINDOW never carries into the next.
    for (const auto& [value, shown] : cases) {
        auto env = cli_env(dir);
        env["QUARN_WINDOW"] = value;
        auto r = run_quarn({"elicit", "--help"}, dir.path(), env);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("exchanges per reflection (default " + shown + ", or $QUARN_WINDOW)"), std::string::npos)
            << "QUARN_WINDOW=" << value << "\n"
            << r.out;
    }
}

// Every malformed command line ends with status 2, a usage line and an "error: " line on stderr,
// and nothing on stdout. The comments by the rows name the rule each breaks; note that program
// options such as `--store` are refused once the subcommand has started.
TEST(ParseErrors, UsageAndErrorOnStderrWithStatusTwo) {
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"capture"},                                  // missing file
        {"capture", "f.jsonl", "--store", "x"},       // program option after the subcommand
        {"capture", "--store", "x", "f.jsonl"},       // ... before its positional, still the subcommand's turn
        {"turn", "s", "abc"},                         // index not a whole number
        {"turn", "s"},                                // missing index
        {"nope"},                                     // unknown subcommand
        {"sessions", "--host", "cursor2"},            // not one of the choices
        {"capture", "f", "--host", "all"},            // "all" is for sessions only
        {"promote", "k", "--name", "n"},              // required options missing
        {"elicit", "s", "--window"},                  // option without its value
        {"elicit", "s", "--window", "2.5"},           // not a whole number
        {"realize", "extra"},                         // no positional expected
        {"realize", "queue"},                         // one subcommand at a time
        {"delivery", "sideways"},                     // not a mode
        {"version", "--json"},                        // unknown option
        {"--port", "eighty"},                         // hidden program option still checked
        {"--bogus"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        auto r = run_quarn(args, dir.path(), cli_env(dir));
        EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find("Usage: quarn"), std::string::npos) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find("error: "), std::string::npos) << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    // Parse errors are reported before any handler runs, so no store folder is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "store"));
}

// The parse result handlers see.
Args parsed(const std::vector<std::string>& args) {
    Args a;
    std::ostringstream out, err;
    auto status = cli::parse_args(args, a, out, err);
    EXPECT_FALSE(status.has_value()) << err.str();
    return a;
}

// Every time-out is whole seconds from one second to one day. Zero or less would wait without
// end; a number past what the waiting arithmetic holds overflowed into a wait that ended at once
// or into a negative number in the messages.
TEST(ParseErrors, TimeOutsLieBetweenOneSecondAndOneDay) {
    const std::vector<std::vector<std::string>> commands = {
        {"elicit", "s"}, {"run", "f.jsonl"}, {"serve"}, {}, {"install"}};
    // Zero, negatives, "+0" (a sign is allowed but the value is still zero), one past a day,
    // values past 32 bits, the 64-bit extremes and one value past any 64-bit integer. Each must be
    // refused with the text quoted exactly as given.
    const std::vector<std::string> refused = {"0",           "-1",
                                              "+0",          "86401",
                                              "99999999999", "9223372036854775807",
                                              "-9223372036854775808", "99999999999999999999"};
    // Both bounds pass as they are; " +600 " is trimmed and loses its plus sign, so handlers read
    // the plain "600".
    const std::pair<std::string, std::string> accepted[] = {{"1", "1"}, {"86400", "86400"}, {" +600 ", "600"}};
    for (const auto& command : commands) {
        const std::string name = command.empty() ? std::string("(program)") : command[0];
        for (const std::string& v : refused) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--timeout", v});
            Args a;
            std::ostringstream out, err;
            // value_or(-1) turns an unexpected success into -1, which fails the comparison with 2.
            EXPECT_EQ(cli::parse_args(args, a, out, err).value_or(-1), 2) << name << " " << v;
            EXPECT_NE(err.str().find("must be from 1 to 86400 seconds, not '" + v + "'"), std::string::npos)
                << name << "\n" << err.str();
            EXPECT_EQ(out.str(), "") << name;
        }
        for (const auto& [v, plain] : accepted) {
            std::vector<std::string> args = command;
            args.insert(args.end(), {"--timeout", v});
            EXPECT_EQ(parsed(args).get("timeout"), plain) << name << " " << v;
        }
    }
    // Run as the person runs it: refused before anything else happens, with status 2.
    TempDir dir;
    // Through the built executable the message carries the subcommand's prefix, "quarn elicit:
    // error: --timeout: ", and the usage shown is the subcommand's own.
    for (const std::string v : {"0", "99999999999", "9223372036854775807"}) {
        auto r = run_quarn({"elicit", "s", "--timeout", v}, dir.path(), cli_env(dir));
        EXPECT_EQ(r.status, 2) << v << "\n" << r.err;
        EXPECT_NE(r.err.find("Usage: quarn elicit"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("quarn elicit: error: --timeout: must be from 1 to 86400 seconds, not '" + v + "'\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "") << v;
    }
    // Other whole-number options keep their own rule.
    EXPECT_EQ(parsed({"sessions", "--limit", "0"}).get("limit"), "0");
    EXPECT_EQ(parsed({"turn", "s", "99999999999"}).get("index"), "99999999999");
}

// Shows which options a handler finds, with which defaults, and whose value stands when the
// program and the subcommand both define an option.
TEST(Parse, ValuesDefaultsAndWhoseOptionWins) {
    // No subcommand: the default command's hidden options, with their defaults.
    Args a = parsed({});
    // An empty command name means the default command; its hidden options are filled in with their
    // defaults.
    EXPECT_EQ(a.command, "");
    EXPECT_EQ(a.get("host"), "127.0.0.1");
    EXPECT_EQ(a.get("port"), "7373");
    EXPECT_EQ(a.get("timeout"), "600");
    // `workspace` has an empty default, so has() is true while get() returns the empty string.
    EXPECT_TRUE(a.has("workspace"));
    EXPECT_EQ(a.get("workspace"), "");
    EXPECT_FALSE(a.flag("no-open"));
    // The store stays empty when not given; resolving it to QUARN_HOME or ./.quarn happens after
    // parsing, as the store-selection test shows.
    EXPECT_EQ(a.store, "");

    a = parsed({"--store", "/s", "--no-open", "--port", "8080", "--workspace", "w"});
    EXPECT_EQ(a.store, "/s");
    EXPECT_TRUE(a.flag("no-open"));
    EXPECT_EQ(a.integer("port"), 8080);
    EXPECT_EQ(a.get("workspace"), "w");

    // A subcommand's own --host/--port/--timeout wins over the program's, given or not.
    a = parsed({"--host", "10.0.0.1", "--port", "1", "serve"});
    EXPECT_EQ(a.command, "serve");
    EXPECT_EQ(a.get("host"), "127.0.0.1");
    EXPECT_EQ(a.get("port"), "7373");
    a = parsed({"--host", "10.0.0.1", "serve", "--host", "0.0.0.0", "--timeout", "+30"});
    EXPECT_EQ(a.get("host"), "0.0.0.0");
    EXPECT_EQ(a.get("timeout"), "30");
    // The program's `--workspace` is replaced by compile's own default ".".
    a = parsed({"--workspace", "/elsewhere", "compile"});
    EXPECT_EQ(a.get("workspace"), ".");
    // A subcommand without such an option does not see the program's hidden ones.
    a = parsed({"--host", "10.0.0.1", "turn", "s", "3"});
    EXPECT_FALSE(a.has("host"));
    EXPECT_EQ(a.get("session"), "s");
    EXPECT_EQ(a.integer("index"), 3);

    a = parsed({"--store", "x", "capture", "f.jsonl"});
    EXPECT_EQ(a.store, "x");
    EXPECT_EQ(a.get("file"), "f.jsonl");
    EXPECT_EQ(a.get("host"), "auto");
    EXPECT_FALSE(a.flag("json"));

    a = parsed({"dispose", "s", "--json"});
    // has() separates an option with no default (absent unless given) from one with an empty
    // default (always present). get() with a fallback returns the empty value rather than the
    // fallback, so the fallback applies only to absent options.
    EXPECT_FALSE(a.has("reflection"));  // no default: absent
    EXPECT_TRUE(a.has("authored-by"));  // empty default: present
    EXPECT_EQ(a.get("authored-by", "x"), "");
    EXPECT_TRUE(a.flag("json"));

    a = parsed({"elicit", "s", "--window", "3", "--prompt-only", "--then-dispose", "--whole", "--flush"});
    EXPECT_EQ(a.integer("window"), 3);
    for (const char* f : {"prompt-only", "then-dispose", "whole", "flush"}) EXPECT_TRUE(a.flag(f)) << f;
    EXPECT_EQ(a.get("via"), "auto");
    EXPECT_EQ(a.get("model", "x"), "");
    // `--window` has no default in the parser, for `elicit` as for `progress`; the size the help
    // reports is not stored here.
    EXPECT_FALSE(parsed({"elicit", "s"}).has("window"));
    EXPECT_FALSE(parsed({"progress", "s"}).has("window"));

    a = parsed({"install", "--install-store", "~/q", "--host", "both"});
    EXPECT_EQ(a.get("install-store"), "~/q");
    EXPECT_EQ(a.get("project"), ".");
    // The same option name takes each subcommand's own default: 20 here against the program-level
    // 600.
    EXPECT_EQ(a.get("timeout"), "20");
    EXPECT_EQ(a.get("host"), "both");

    a = parsed({"compile", "--min-sessions", "3", "--dry-run", "--to", "R.md"});
    EXPECT_EQ(a.get("min-sessions"), "3");
    // `compile` has its own host default, different from the default of `capture`, `sessions` and
    // `doctor`.
    EXPECT_EQ(a.get("host"), "cursor");
    EXPECT_EQ(a.get("to"), "R.md");
    EXPECT_TRUE(a.flag("dry-run"));

    a = parsed({"sessions"});
    EXPECT_EQ(a.get("workspace"), ".");
    EXPECT_EQ(a.get("host"), "all");
    EXPECT_EQ(a.get("limit"), "20");

    a = parsed({"delivery"});
    EXPECT_TRUE(a.has("mode"));
    EXPECT_EQ(a.get("mode", "x"), "");
    EXPECT_EQ(parsed({"delivery", "rules-only"}).get("mode"), "rules-only");

    a = parsed({"promote", "k", "--name", "n", "--trigger", "t", "--behavior", "b", "--axiom", "x"});
    EXPECT_EQ(a.get("key"), "k");
    EXPECT_EQ(a.get("behavior"), "b");
    EXPECT_EQ(a.get("conflict", "x"), "");

    a = parsed({"measure", "--rules", "--session", "s"});
    EXPECT_TRUE(a.flag("rules"));
    EXPECT_EQ(a.get("session"), "s");
    EXPECT_EQ(parsed({"hook"}).get("event", "x"), "");
    EXPECT_EQ(parsed({"doctor"}).get("host"), "claude_code");
    EXPECT_EQ(parsed({"merge", "../other"}).get("source"), "../other");
    // "-1" is taken as the index value rather than as an option; `turn` later answers "no turn
    // -1".
    EXPECT_EQ(parsed({"turn", "s", "-1"}).integer("index"), -1);
    // The last of a repeated option counts.
    EXPECT_EQ(parsed({"capture", "f", "--host", "cursor", "--host", "copilot"}).get("host"), "copilot");
}

// The printed form of one turn: a header with index and role, the text, the thinking under its own
// marker, one line per tool and one per result, failed results marked FAILED.
TEST(Turn, PrintsOneTurnInFull) {
    TempDir dir;
    // The session is saved straight into the store, so the test passes through no capture step.
    Store(dir / "store").save_session(sample_session("s-1"));
    auto r = run_quarn({"turn", "s-1", "1"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "=== TURN 1 [assistant] ===\n"
              "Looking at it.\nTwo lines.\n"
              "--- thinking ---\n"
              "the parser drops a token\n"
              "[tool] Read src/parse.c\n"
              "[tool] TodoWrite \n"
              "[result] Read ok: line one line two\n"
              "[result] Bash FAILED: " +
                  std::string(300, 'x') + "\n");
    EXPECT_EQ(r.err, "");

    // An empty turn prints the header and then an empty text line.
    r = run_quarn({"turn", "s-1", "2"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "=== TURN 2 [assistant] ===\n\n");
}

// Store resolution order: a non-empty `--store`, then QUARN_HOME, then ./.quarn in the working
// folder.
TEST(Turn, StoreSelectionByOptionAndEnvironment) {
    TempDir dir;
    Store(dir / "other").save_session(sample_session("s-2"));
    // --store before the subcommand selects the store over QUARN_HOME.
    auto r = run_quarn({"--store", dir / "other", "turn", "s-2", "0"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "=== TURN 0 [user] ===\nfix the parser\n");
    // Without it QUARN_HOME is the store; an empty --store falls back to it too.
    auto env = cli_env(dir);
    // The value is padded with spaces and ends in a newline; it still selects the store, so
    // surrounding whitespace is trimmed.
    env["QUARN_HOME"] = "  " + (dir / "other") + "\n";
    EXPECT_EQ(run_quarn({"turn", "s-2", "0"}, dir.path(), env).status, 0);
    // An empty `--store` counts as not given and falls through to QUARN_HOME.
    EXPECT_EQ(run_quarn({"--store", "", "turn", "s-2", "0"}, dir.path(), env).status, 0);
    // Neither: ./.quarn in the current folder.
    env.erase("QUARN_HOME");
    env["QUARN_HOME"] = "\x01unset";
    // With no `--store` and QUARN_HOME not selecting a store, ./.quarn answers: s-3 is found
    // there, while s-2, stored only in `other`, is not.
    Store(dir / ".quarn").save_session(sample_session("s-3"));
    EXPECT_EQ(run_quarn({"turn", "s-3", "0"}, dir.path(), env).status, 0);
    r = run_quarn({"turn", "s-2", "0"}, dir.path(), env);
    EXPECT_EQ(r.status, 1);
    // The message names the store folder as it was resolved, here the relative .quarn.
    EXPECT_EQ(r.err, "no session 's-2': not a file, and not in .quarn/sessions\n");
}

// An index outside the session prints "no turn N" on stdout with status 1, and stderr gives the
// range of turns the session has. rfind(prefix, 0) == 0 tests that stderr starts with the prefix.
TEST(Turn, AbsentTurnAndAbsentSession) {
    TempDir dir;
    Store(dir / "store").save_session(sample_session("s-1"));
    auto r = run_quarn({"turn", "s-1", "99"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no turn 99\n");
    // Where the person looks next: the turns the session has.
    EXPECT_EQ(r.err.rfind("quarn: session s-1 has turns 0 to ", 0), 0u) << r.err;
    r = run_quarn({"turn", "s-1", "-1"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no turn -1\n");

    r = run_quarn({"turn", "missing", "0"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Here the store came from cli_env, so the message names that store's full path rather than
    // .quarn.
    EXPECT_EQ(r.err, "no session 'missing': not a file, and not in " + (dir / "store") + "/sessions\n");
}

// A file that no host session format accepts ends with status 1 and a non-empty "quarn: "
// sentence, and nothing is stored.
TEST(Turn, FileThatIsNoTranscriptEndsAsUnhandledFailure) {
    TempDir dir;
    write_text(dir / "notes.txt", "nothing a host wrote\n");
    auto r = run_quarn({"turn", "notes.txt", "0"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("quarn: ", 0), 0u) << r.err;
    EXPECT_GT(r.err.size(), std::string("quarn: \n").size());
    EXPECT_TRUE(Store(dir / "store").list_sessions().empty());
}

TEST(Turn, StoredDocumentThatIsNotJsonIsReported) {
    TempDir dir;
    // A stored session document cut off mid-JSON; reading it must fail with a sentence, not a
    // crash.
    write_text(dir / "store/sessions/bad.json", "{\"session_id\": ");
    auto r = run_quarn({"turn", "bad", "0"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("quarn: ", 0), 0u) << r.err;
}

// `version` prints ASCII-only JSON with one-space indentation and exactly five keys in a fixed
// order, ending in a newline, and creates no store.
TEST(Version, FiveKeysLastBuildAsciiOnly) {
    TempDir dir;
    auto r = run_quarn({"version"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.rfind("{\n \"engine_version\": \"0.1.0\",\n \"schema_version\": \"3\",\n", 0), 0u) << r.out;
    for (unsigned char c : r.out) EXPECT_LT(c, 0x80);
    Json v = parse_json(r.out);
    std::vector<std::string> keys;
    // The key comparison relies on items() yielding keys in the order printed.
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"engine_version", "schema_version", "predicate_set_version",
                                              "catalog_schema_version", "build"}));
    EXPECT_TRUE(v["build"].is_string());
    EXPECT_FALSE(std::filesystem::exists(dir / "store"));
}

TEST(Version, TheEngineStartsWithoutTheHttpLibraries) {
    // Every hook pays the engine's start: the HTTP library and what it drags in (TLS, zlib,
    // brotli) are loaded only by a process that serves or sends. The dynamic loader lists the
    // objects the engine needs at start when asked to trace them instead of running it.
    TempDir dir;
    std::map<std::string, std::string> env = cli_env(dir);
    // With this variable set, the dynamic loader lists the shared objects the executable needs and
    // exits instead of running it.
    env["LD_TRACE_LOADED_OBJECTS"] = "1";
    auto r = run_quarn({"version"}, dir.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Confirms the output really is the loader's listing, so the absence checks below are not
    // passing on empty output.
    ASSERT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
    // "libz." with the dot matches the zlib object but not other libraries whose names begin with
    // "libz".
    for (const char* library : {"httplib", "libssl", "libz.", "brotli"}) {
        EXPECT_EQ(r.out.find(library), std::string::npos) << library << " is loaded at start:\n" << r.out;
    }
}

// Every subcommand still answering with a stub must print exactly "quarn: <command> is not built
// yet" on stderr and end with status 1; not_built is also called directly.
TEST(NotBuilt, StubsAnswerWithTheirSentenceAndStatusOne) {
    // Handlers still waiting for their stage answer honestly; rows whose handler has been built
    // are passed over.
    TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"elicit", "s"}, {"dispose", "s"}, {"run", "f"},       {"show", "s"},      {"realize"},
        {"queue"},       {"check"},        {"compile"},        {"measure"},        {"progress", "s"},
        {"merge", "o"},  {"launcher"},     {"delivery"},       {"doctor"},         {"telemetry"},
        {"install"},     {"promote", "k", "--name", "n", "--trigger", "t", "--behavior", "b", "--axiom", "a"},
    };
    for (const auto& args : cases) {
        auto r = run_quarn(args, dir.path(), cli_env(dir));
        // Rows whose stderr lacks the stub sentence are skipped, so the test holds whichever
        // handlers exist.
        if (r.err.find("is not built yet") == std::string::npos) continue;
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "quarn: " + args[0] + " is not built yet\n");
        EXPECT_EQ(r.out, "");
    }
    Args a;
    a.command = "queue";
    ::testing::internal::CaptureStderr();
    // The sentence is built from Args::command, so the name set just above is the one printed.
    int status = cli::not_built(a);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quarn: queue is not built yet\n");
    EXPECT_EQ(status, 1);
}

// run_handler passes a handler's own return value through and turns each escaping exception into a
// status and a sentence: a missing session gives 1 with its message unprefixed on stderr, a
// malformed reflection gives 4 with an explanation on stdout, and any other error gives 1 with a
// "quarn: " prefix.
TEST(Dispatch, WhatEscapesAHandlerBecomesAStatusAndASentence) {
    struct Case {
        // A plain function pointer; the captureless lambdas in the table convert to it.
        int (*handler)(const Args&);
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {[](const Args&) { return 0; }, 0, "", ""},
        {[](const Args&) { return 3; }, 3, "", ""},
        {[](const Args&) -> int {
             throw loop::SessionNotFound("no session 'x': not a file, and not in .quarn/sessions");
         },
         1, "", "no session 'x': not a file, and not in .quarn/sessions\n"},
        {[](const Args&) -> int { throw MalformedReflection("missing key: kept", "{}", {"missing key: kept"}); }, 4,
         "The reflection did not meet the schema (missing key: kept). The raw text is kept. Nothing was checked.\n",
         ""},
        {[](const Args&) -> int { throw UnsupportedSessionFile("x.jsonl: not a transcript."); }, 1, "",
         "quarn: x.jsonl: not a transcript.\n"},
        {[](const Args&) -> int { throw std::runtime_error("disk full"); }, 1, "", "quarn: disk full\n"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // Stdout and stderr are captured around the call, so the expected text must include the
        // newline run_handler adds.
        int status = cli::run_handler(c.handler, Args{});
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
    }
}

// A transcript path given to `turn` is captured into the store first; the stored copy then answers
// by its id with the same output.
TEST(Turn, TranscriptFileIsCapturedAndStoredFirst) {
    TempDir dir;
    const std::string file = quarn::testing::real_fixture(
        "claude_code/-Users-dain-workspace-claude-code-log-sample/fe869ecb-c176-478f-9734-7e4b8ef12cff.jsonl");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    auto r = run_quarn({"turn", file, "0"}, dir.path(), cli_env(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("=== TURN 0 [", 0), 0u) << r.out;
    Store store(dir / "store");
    ASSERT_EQ(store.list_sessions().size(), 1u);
    // The path of the file writes no captured event.
    for (const Json& e : store.events()) EXPECT_NE(e["event"], "captured");
    // The stored session now answers by its id.
    auto again = run_quarn({"turn", store.list_sessions()[0], "0"}, dir.path(), cli_env(dir));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, r.out);
}

// A hook ends with status 0 whatever stdin holds: nothing, text that is not JSON, or JSON without
// an event name.
TEST(Hook, AlwaysStatusZero) {
    TempDir dir;
    for (const std::string& input : {std::string(""), std::string("not json"), std::string("{\"x\": 1}")}) {
        auto r = run_quarn({"hook"}, dir.path(), cli_env(dir), input);
        EXPECT_EQ(r.status, 0) << input;
    }
}

}  // namespace
