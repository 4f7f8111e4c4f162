/*
 * Builds the command line from two tables, the program's options and one entry per subcommand,
 * each made with small OptSpec builders; add_options registers every entry on a CLI11 app and
 * keeps a Bound beside it, the app parses, and read_back copies results or table defaults into
 * Args by name along with the chosen subcommand and handler. Integers pass through whole_number,
 * which checks them against an optional range and rewrites them plainly. Help and parse errors are
 * answered on the given streams and end the parse with a status; a clean parse returns nothing.
 */
#include "cli/exit.hpp"
#include "cli/parser.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <memory>

#include "cli/cmd_serve.hpp"
#include "cli/cmd_upkeep.hpp"
#include "cli/handlers.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn::cli {

namespace {

// Text and Path differ only in the type name shown in help; Integer values pass through
// whole_number, and a Flag takes no value.
enum class Kind { Text, Path, Integer, Flag };

// One option or positional argument as the parser table gives it.
struct OptSpec {
    std::string name;  // without dashes: the key in Args
    Kind kind = Kind::Text;
    std::optional<std::string> def;  // nothing: absent from Args unless given
    // When not empty, a given value must be one of these, and help lists them as the type name
    // unless type_name is set.
    std::vector<std::string> choices;
    std::string help;
    bool positional = false;
    bool required = false;
    // Hidden options go in the empty group, which leaves them out of help; they still parse.
    bool hidden = false;
    std::string type_name;  // shown in help; by kind when empty
    // The values an integer may take, both ends included, and their unit; any when absent.
    struct Range {
        std::int64_t least;
        std::int64_t most;
        std::string unit;
    };
    std::optional<Range> range;
};

struct SubSpec {
    std::string name;
    std::string help;
    std::vector<OptSpec> opts;
    Handler handler = nullptr;  // nothing: the command is not built yet
};

// Every builder goes through here; positional, required, hidden, type_name and range keep their
// defaults until the wrappers below set them.
OptSpec make(std::string name, Kind kind, std::optional<std::string> def, std::string help,
             std::vector<std::string> choices = {}) {
    OptSpec o;
    o.name = std::move(name);
    o.kind = kind;
    o.def = std::move(def);
    o.choices = std::move(choices);
    o.help = std::move(help);
    return o;
}

OptSpec text(std::string name, std::optional<std::string> def = std::nullopt, std::vector<std::string> choices = {},
             std::string help = "") {
    return make(std::move(name), Kind::Text, std::move(def), std::move(help), std::move(choices));
}

OptSpec path(std::string name, std::optional<std::string> def = std::nullopt, std::string help = "") {
    return make(std::move(name), Kind::Path, std::move(def), std::move(help));
}

OptSpec integer(std::string name, std::optional<std::string> def = std::nullopt, std::string help = "") {
    return make(std::move(name), Kind::Integer, std::move(def), std::move(help));
}

// The longest wait any time-out may ask for: one day. A time-out is at least one second; nothing
// waits without end.
constexpr std::int64_t MAX_TIMEOUT_SECONDS = 86400;

// A time-out in whole seconds, from 1 to MAX_TIMEOUT_SECONDS.
OptSpec timeout_option(std::string def, std::string help = "") {
    OptSpec o = make("timeout", Kind::Integer, std::move(def), std::move(help));
    // So --timeout 0 or --timeout 90000 is refused with the range in the message.
    o.range = OptSpec::Range{1, MAX_TIMEOUT_SECONDS, "seconds"};
    return o;
}

OptSpec flag(std::string name, std::string help = "") {
    return make(std::move(name), Kind::Flag, std::nullopt, std::move(help));
}

OptSpec required(OptSpec o) {
    o.required = true;
    return o;
}

OptSpec hidden(OptSpec o) {
    o.hidden = true;
    return o;
}

// A positional argument: required unless it has a default or is marked optional.
OptSpec pos(OptSpec o, bool optional = false) {
    o.positional = true;
    // So pos(text("session")) is required, while pos(path("workspace", ".")) and pos(text("mode",
    // "")) are not, since a default is present even when empty.
    o.required = !optional && !o.def;
    return o;
}

OptSpec type_named(OptSpec o, std::string type_name) {
    o.type_name = std::move(type_name);
    return o;
}

// The hosts accepted for --host where a command reads a session; sessions and compile list their
// own.
const std::vector<std::string> HOSTS = {"auto", "cursor", "claude_code", "copilot"};
const std::vector<std::string> VIA = {"auto", "claude_code", "cursor"};

// Only --store shows in help; the hidden ones are read back for the default command alone (see
// parse_args).
std::vector<OptSpec> program_options() {
    return {
        path("store", std::nullopt, "path to the .quarn folder (default: ./.quarn or $QUARN_HOME)"),
        hidden(text("host", "127.0.0.1")),
        hidden(integer("port", "7373")),
        hidden(timeout_option("600")),
        hidden(path("workspace", "")),
        hidden(flag("no-open")),
    };
}

std::vector<SubSpec> subcommands(std::int64_t window) {
    // The window only appears in elicit's help: with a window of 8 the text reads "default 8".
    const std::string window_help =
        "exchanges per reflection (default " + std::to_string(window) + ", or $QUARN_WINDOW)";
    return {
        {"capture",
         "read one host session file into the turn model",
         {pos(path("file")), text("host", "auto", HOSTS), flag("json")}, cmd_capture},
        {"elicit",
         "ask the host assistant for a reflection",
         {pos(text("session", std::nullopt, {}, "session id in the store, or a session file")),
          text("host", "auto", HOSTS), text("via", "auto", VIA), text("model", ""), timeout_option("600"),
          flag("prompt-only", "print the elicitation prompt and stop"), flag("then-dispose"),
          integer("window", std::nullopt, window_help), flag("whole", "reflect on the entire session at once"),
          flag("flush", "take the remaining exchanges now"), flag("json")}, cmd_elicit},
        {"dispose",
         "verify every claimed miss against the log",
         {pos(text("session")), text("host", "auto", HOSTS),
          path("reflection", std::nullopt, "a reflection JSON file to import instead of the stored one"),
          text("authored-by", ""), flag("json")}, cmd_dispose},
        {"run",
         "capture, elicit, dispose, realize: one session end to end",
         {pos(path("file")), text("host", "auto", HOSTS), text("via", "auto", VIA), text("model", ""),
          timeout_option("600"), flag("json")}, cmd_run},
        {"show", "replay disposal from stored inputs and paint", {pos(text("session")), flag("json")}, cmd_show},
        {"turn", "print one turn in full", {pos(text("session")), pos(integer("index"))}, cmd_turn},
        {"sessions",
         "list host session files for a workspace",
         {pos(path("workspace", ".")), text("host", "all", {"all", "cursor", "claude_code", "copilot"}),
          integer("limit", "20")}, cmd_sessions},
        {"realize", "fold all stored findings into the catalog", {}, cmd_realize},
        {"queue", "show the candidate queue", {}, cmd_queue},
        {"promote",
         "admit a candidate as a U-<n> pattern (founder review)",
         {pos(text("key")), required(text("name")), required(text("trigger")), required(text("behavior")),
          required(text("axiom")), text("conflict", "")}, cmd_promote},
        {"check", "conflict-check catalog axioms against kept entries", {}, cmd_check},
        {"compile",
         "write the next-run constraint",
         {path("workspace", "."), text("host", "cursor", {"cursor", "claude_code", "copilot", "agents"}),
          path("to", std::nullopt, "explicit rules file path"), integer("min-sessions", "2"), flag("dry-run")}, cmd_compile},
        {"measure",
         "PRIVATE: does recurrence fall after a realization",
         {flag("rules", "per rule, both signs, before | after compile"),
          text("session", "", {}, "within one session, rather than across them"), flag("json")}, cmd_measure},
        {"serve",
         "run the local page and its API",
         {text("host", "127.0.0.1"), integer("port", "7373"),
          timeout_option("600", "elicitation timeout in seconds"),
          flag("no-open", "do not open the page in a browser (serve never opens one; accepted for the same line as bare quarn)")},
         cmd_serve},
        {"progress", "how far a session has been reflected on", {pos(text("session")), integer("window")}, cmd_progress},
        {"mcp", "run QUARN as an MCP server for the agent in your editor", {}, cmd_mcp},
        {"hook",
         "answer one host hook event (stdin JSON -> stdout JSON)",
         {text("event", "", {}, "the event name, for hosts whose stdin does not carry it (Copilot)")}, cmd_hook},
        {"install",
         "wire QUARN's hooks into a project's .claude/settings.json",
         {pos(path("project", ".")), timeout_option("20", "seconds the host waits for a hook"),
          text("host", "claude_code", {"claude_code", "cursor", "copilot", "both", "all"},
               "which editor to wire (Cursor support is built on its documented hook contract)"),
          type_named(path("install-store", std::nullopt,
                          "where findings and the catalogue live for this project (default: <project>/.quarn; "
                          "use one path across projects to share what is learnt)"),
                     "PATH")}, cmd_install},
        {"merge",
         "fold another store into this one; nothing here is deleted",
         {pos(path("source", std::nullopt, "path to the .quarn folder to fold in"))}, cmd_merge},
        {"launcher",
         "write ~/.quarn/bin/quarn, the stable path hooks and MCP entries run",
         {path("engine", std::nullopt, "the engine binary it should run (default: this quarn)")}, cmd_launcher},
        {"delivery",
         "structural (default), full, or rules-only: how QUARN may reach the agent",
         {pos(text("mode", "", {"structural", "full", "rules-only"}))}, cmd_delivery},
        {"doctor",
         "is this project's loop going to run? one line per check",
         {path("workspace", ".", "the project to check (default: cwd)"),
          text("host", "claude_code", {"claude_code", "cursor", "copilot"}), flag("json")}, cmd_doctor},
        {"telemetry",
         "off (default) or rules: what this store reports back",
         {pos(text("mode", "", {"off", "rules"})), flag("show", "print the exact report that would be sent")}, cmd_telemetry},
        {"version", "", {}, cmd_version},
    };
}

// A whole number in decimal, optionally signed and surrounded by white space; rewritten in its
// plain form so handlers read it back with one conversion. With a range, a number outside it
// (however many digits it has) is refused with the range it must lie in.
CLI::Validator whole_number(std::optional<OptSpec::Range> range = std::nullopt) {
    // The returned string is the error, so an empty return accepts the value; the empty second
    // argument keeps the check from adding text to help.
    return CLI::Validator(
        [range](std::string& value) -> std::string {
            std::string t = trim(value);
            std::string_view digits(t);
            // The plus sign is dropped because std::from_chars takes a leading minus but not a
            // plus.
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            long long n = 0;
            const char* end = digits.data() + digits.size();
            auto [ptr, ec] = std::from_chars(digits.data(), end, n);
            // Catches "+-5": with the plus dropped, from_chars would read -5 and accept it.
            const bool sign_twice = t.size() > 1 && t[0] == '+' && t[1] == '-';
            // An overflow whose digits run to the end, like twenty nines, is a number too long
            // rather than garbage, so a ranged option can still report its range.
            const bool too_long = ec == std::errc::result_out_of_range && ptr == end;
            // Refuses an empty value, a doubled sign, trailing text as in "12s", and anything
            // from_chars cannot start on, such as "-".
            if (digits.empty() || sign_twice || (ec != std::errc() && !too_long) || ptr != end) {
                return "invalid whole number: '" + value + "'";
            }
            // For a time-out, "0" gives "must be from 1 to 86400 seconds, not '0'"; the message
            // quotes the value as typed.
            if (range && (too_long || n < range->least || n > range->most)) {
                return "must be from " + std::to_string(range->least) + " to " + std::to_string(range->most) + " " +
                       range->unit + ", not '" + value + "'";
            }
            if (too_long) return "invalid whole number: '" + value + "'";
            // The value is rewritten in place: " +0042 " becomes "42".
            value = std::to_string(n);
            return "";
        },
        "");
}

// The CLI11 options of one table, kept beside their table entries for reading back.
struct Bound {
    // Points into the table passed to add_options, so that table must stay alive and unmoved while
    // the Bound is used.
    const OptSpec* entry;
    CLI::Option* option;
};

std::vector<Bound> add_options(CLI::App& app, const std::vector<OptSpec>& specs) {
    std::vector<Bound> bound;
    for (const OptSpec& s : specs) {
        CLI::Option* o = nullptr;
        if (s.kind == Kind::Flag) {
            o = app.add_flag("--" + s.name, s.help);
        } else {
            // A positional is registered under its bare name, which is how CLI11 tells it from an
            // option.
            o = app.add_option(s.positional ? s.name : "--" + s.name, s.help);
            // Given twice, as in --host a --host b, the option keeps b.
            o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            if (s.kind == Kind::Integer) o->transform(whole_number(s.range));
            // The empty description keeps the check from adding its own text; unless a type_name
            // is set, the choices show as the type name below.
            if (!s.choices.empty()) o->check(CLI::IsMember(s.choices).description(""));
            if (!s.type_name.empty()) {
                o->type_name(s.type_name);
            } else if (!s.choices.empty()) {
                o->type_name("{" + join(s.choices, ",") + "}");
            } else {
                o->type_name(s.kind == Kind::Integer ? "INT" : s.kind == Kind::Path ? "PATH" : "TEXT");
            }
            // An empty default, like model's, shows no default in help, though read_back still
            // stores the empty string.
            if (s.def && !s.def->empty()) o->default_str(*s.def);
            if (s.required) o->required();
        }
        if (s.hidden) o->group("");
        // &s is the address of the entry inside specs, not of a copy.
        bound.push_back({&s, o});
    }
    return bound;
}

// Copies results into Args by entry name: a given flag set to true joins flags, a given value
// keeps its last result, an ungiven option takes its table default, and one without a default
// stays out of values.
void read_back(const std::vector<Bound>& bound, Args& parsed) {
    for (const Bound& b : bound) {
        const std::string& name = b.entry->name;
        if (b.entry->kind == Kind::Flag) {
            // So a flag given as false is left out, the same as one not given.
            if (b.option->count() > 0 && b.option->as<bool>()) parsed.flags.insert(name);
            continue;
        }
        if (b.option->count() > 0) {
            parsed.values[name] = b.option->results().back();
        } else if (b.entry->def) {
            parsed.values[name] = *b.entry->def;
        }
    }
}

const char* DESCRIPTION =
    "``quarn`` \xe2\x80\x94 capture, elicit, dispose, realize, compile, measure.\n"
    "Every failure mode has an honest output and none renders as a clean page.";

}  // namespace

// Needs parsed.settings filled in first, for the window shown in help. Returns 0 after printing
// help, 2 after a parse error, and nothing when the caller should run parsed.handler.
std::optional<int> parse_args(const std::vector<std::string>& args, Args& parsed, std::ostream& out,
                              std::ostream& err) {
    CLI::App app(DESCRIPTION, "quarn");
    // Zero or one subcommand; none selects the page (cmd_page).
    app.require_subcommand(0, 1);
    const std::vector<OptSpec> program = program_options();
    std::vector<Bound> program_bound = add_options(app, program);

    const std::vector<SubSpec> subs = subcommands(parsed.settings.window());
    std::vector<std::pair<CLI::App*, std::vector<Bound>>> sub_bound;
    for (const SubSpec& s : subs) {
        CLI::App* sub = app.add_subcommand(s.name, s.help);
        sub_bound.emplace_back(sub, add_options(*sub, s.opts));
    }

    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        // Help arrives as exceptions, answered on out with status 0; any other parse error goes to
        // err with status 2.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return EXIT_DONE;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return EXIT_DONE;
    } catch (const CLI::ParseError& e) {
        // The usage of the level at which parsing stopped: the subcommand when one was reached.
        const CLI::App* at = &app;
        std::string name = "quarn";
        // The parsed subcommands are listed; with at most one allowed, the loop ends on it, so a
        // bad index in `quarn turn s abc` shows the usage of quarn turn.
        for (const CLI::App* sub : app.get_subcommands()) {
            at = sub;
            name = "quarn " + sub->get_name();
        }
        std::string message = e.what();
        if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
            // Name what was not expected in the order it was given.
            std::vector<std::string> rest = app.remaining(true);
            // remaining(true) also collects what a subcommand left, so every leftover is named.
            if (!rest.empty()) message = "unrecognized arguments: " + join(rest, " ");
            // What the program itself did not take is reported with the program's usage.
            if (!app.remaining(false).empty()) {
                // Leftovers the program level itself holds switch the usage back to plain quarn.
                at = &app;
                name = "quarn";
            }
        }
        // The usage comes first, then a line such as "quarn turn: error: <message>".
        err << CLI::Formatter().make_usage(at, name);
        err << name << ": error: " << message << "\n";
        return EXIT_BAD_ARGUMENTS;
    }

    // Left empty when no subcommand was parsed, which selects cmd_page below.
    parsed.command.clear();
    for (std::size_t i = 0; i < subs.size(); ++i) {
        // At most one subcommand is marked parsed, so at most one handler and option set are read
        // back.
        if (sub_bound[i].first->parsed()) {
            parsed.command = subs[i].name;
            parsed.handler = subs[i].handler;
            read_back(sub_bound[i].second, parsed);
        }
    }
    // The program alone opens the page on the newest session.
    if (parsed.command.empty()) parsed.handler = cmd_page;
    for (const Bound& b : program_bound) {
        if (b.entry->name == "store") {
            // --store is read whatever the command, and only when given; otherwise parsed.store
            // keeps what it held.
            if (b.option->count() > 0) parsed.store = b.option->results().back();
            continue;
        }
        // The hidden program options serve the default command only; a subcommand sees its own.
        if (parsed.command.empty()) {
            std::vector<Bound> one{b};
            read_back(one, parsed);
        }
    }
    return std::nullopt;
}

}  // namespace quarn::cli
