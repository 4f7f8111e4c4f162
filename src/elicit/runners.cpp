/*
 * Runs a host assistant's command-line program on the prompt and turns what it prints into an
 * Elicited record. elicit orders the assistants, skips any whose program is not on PATH and hands
 * the prompt to the first one found. Each runner builds its argument list, runs it through
 * run_assistant_command in a fresh temporary folder with some environment variables dropped, then
 * parses the output with parse_assistant_output and classifies failures. A failure whose detail
 * contains a known authentication phrase becomes AuthFailure with help text; other failures become
 * ElicitError. RunFolder shares a global buffer and saved signal actions with a signal handler
 * that deletes the folder when the run is interrupted.
 */
#include "elicit/runners.hpp"

#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>

#include <cstring>

#include <csignal>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "dispose/reflection.hpp"
#include "elicit/prompt.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Error details are cut to this many code points so an assistant's output cannot flood a message.
constexpr std::size_t DETAIL_CHARS = 800;

const char* const CLAUDE_MISSING =
    "`claude` CLI not found on PATH (install Claude Code, or pass --via cursor).";
const char* const CURSOR_MISSING =
    "`cursor-agent` CLI not found on PATH (install Cursor's agent CLI, or pass --via claude_code).";

// Variables that mark a process as running inside Claude Code; a nested `claude` would refuse or
// behave as a sub-agent with them.
const std::vector<std::string>& CLAUDE_NESTING_VARS() {
    // These names are erased from the child's environment by run_assistant_command.
    static const std::vector<std::string> v{"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SSE_PORT"};
    return v;
}

std::string cut(std::string_view s) { return cp_prefix(s, DETAIL_CHARS); }

// The first non-blank of the two, trimmed and cut to the detail length.
std::string detail_of(std::string_view first, std::string_view second) {
    // The second text is used only when the first is blank after trimming.
    std::string_view a = trim_view(first);
    return cut(a.empty() ? trim_view(second) : a);
}

// How a JSON value reads as a condition: null, false, 0, "" and empty containers are false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    // What remains are objects and arrays, which count as true once they hold any member.
    return !v.empty();
}

const Json& member(const Json& o, const char* key) {
    static const Json null_value;
    auto it = o.find(key);
    // A missing key yields a shared static null, so callers can test the result without checking
    // for presence first.
    return it == o.end() ? null_value : *it;
}

// One line of JSON with ", " and ": " and every non-ASCII character escaped.
std::string one_line_ascii(const Json& v) {
    JsonWriteOptions opt;
    opt.ascii = true;
    return write_json(v, opt);
}

std::string whole_seconds(double t) {
    // Rounds up: a time-out of 90.2 reads "91s".
    return std::to_string(static_cast<long long>(std::ceil(t)));
}

// A text between quotes the way a reader recognises it as a value: single quotes, or double quotes
// when it holds a single quote and no double quote; backslashes and control characters escaped.
std::string quote_value(std::string_view s) {
    // Double quotes are used only when the text has a single quote and no double quote. For
    // example it's gives "it's", while a"b'c gives 'a"b\'c'.
    const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
    const char q = dq ? '"' : '\'';
    std::string out(1, q);
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (ch == '\\') out += "\\\\";
        else if (ch == q) out += std::string("\\") + q;
        else if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    out += q;
    return out;
}

// The folder of the run in progress, for the signal handler below (a fixed buffer: the handler may
// only use what is safe in a signal handler).
char interrupted_folder[4096];
// The actions in place before RunFolder installed its handler, put back by its destructor.
struct sigaction previous_int, previous_term;

// Ctrl-C or a termination while the assistant works: the run's folder is removed (by `rm -rf` in a
// child, since nothing else that removes a tree is safe in a signal handler), then the signal takes
// its usual course.
void remove_folder_and_die(int sig) {
    // Forks a child that runs rm by absolute path with an empty environment, so PATH is not
    // needed. It exits 127 if the exec fails. The parent waits for the child, retrying on EINTR.
    // If fork fails, the folder is left and the signal still proceeds.
    const pid_t pid = ::fork();
    if (pid == 0) {
        char* const argv[] = {const_cast<char*>("rm"), const_cast<char*>("-rf"), interrupted_folder, nullptr};
        char* const envp[] = {nullptr};
        ::execve("/bin/rm", argv, envp);
        ::_exit(127);
    }
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A fresh, empty folder for one run, removed with everything in it when the run is over, also when
// the run is interrupted.
class RunFolder {
public:
    RunFolder() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        // When the system temporary directory cannot be found, /tmp is used.
        if (ec) base = "/tmp";
        std::string tmpl = (base / "quarn-elicit-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) {
            throw ElicitError("cannot create a temporary working folder under " + base.string());
        }
        path_ = buf.data();
        // The handler is installed only when the path and its NUL fit the fixed buffer. A longer
        // path is still removed by the destructor but not on an interrupt.
        if (path_.size() < sizeof interrupted_folder) {
            std::memcpy(interrupted_folder, path_.c_str(), path_.size() + 1);
            struct sigaction on_signal {};
            on_signal.sa_handler = remove_folder_and_die;
            sigemptyset(&on_signal.sa_mask);
            ::sigaction(SIGINT, &on_signal, &previous_int);
            ::sigaction(SIGTERM, &on_signal, &previous_term);
            guarded_ = true;
        }
    }
    ~RunFolder() {
        // The earlier handlers are restored before the tree is removed, so a signal during removal
        // follows the previous action.
        if (guarded_) {
            ::sigaction(SIGINT, &previous_int, nullptr);
            ::sigaction(SIGTERM, &previous_term, nullptr);
        }
        std::error_code ec;
        // Removal errors are ignored, so the destructor never throws.
        std::filesystem::remove_all(path_, ec);
    }
    // Copies are forbidden because each object removes its folder and restores the signal actions
    // on destruction.
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool guarded_ = false;
};

// Runs an assistant's command; a failure to start or a time-out becomes "{label} failed to run: ...".
CommandOutput run_or_fail(const std::string& label, const std::vector<std::string>& args, const std::string& prompt,
                          double timeout, const std::vector<std::string>& drop) {
    try {
        return run_assistant_command(args, prompt, timeout, drop);
    } catch (const ProcessError& e) {
        throw ElicitError(label + " failed to run: " + e.what());
    } catch (const AuthFailure&) {
        throw;
    } catch (const ElicitError& e) {
        throw ElicitError(label + " failed to run: " + e.what());
    }
}

[[noreturn]] void fail(std::string_view assistant_id, const std::string& message, const std::string& detail) {
    // Only the detail is searched for authentication phrases. A match appends the assistant's help
    // text to the message.
    if (has_auth_marker(assistant_id, detail)) throw AuthFailure(message + " " + auth_help(assistant_id));
    throw ElicitError(message);
}

}  // namespace

Json Elicited::to_dict() const {
    Json d = Json::object();
    d["host"] = host;
    d["model"] = model;
    d["text"] = text;
    // An absent raw or structured value is written as JSON null.
    d["raw"] = raw ? *raw : Json();
    d["structured"] = structured ? *structured : Json();
    d["command"] = command;
    return d;
}

const std::vector<std::string>& ASSISTANTS() {
    // This order is the fallback order that elicit uses when the session's host has no runner.
    static const std::vector<std::string> ids{HOST_CLAUDE_CODE, HOST_CURSOR};
    return ids;
}

const Assistant* assistant(std::string_view id) {
    // The runners are function-local statics, so the returned pointers stay valid for the rest of
    // the program. An unknown id gets nullptr.
    static const ClaudeCodeRunner claude;
    static const CursorRunner cursor;
    if (id == HOST_CLAUDE_CODE) return &claude;
    if (id == HOST_CURSOR) return &cursor;
    return nullptr;
}

const std::vector<std::string>& auth_markers(std::string_view assistant_id) {
    // The markers are lower case and are matched against the lower-cased detail. An unknown id
    // gets the empty list, so it never counts as an authentication failure.
    static const std::vector<std::string> claude{"not logged in", "/login", "authentication", "unauthorized",
                                                 "invalid api key"};
    static const std::vector<std::string> cursor{"authentication required", "not logged in", "unauthorized",
                                                 "api key"};
    static const std::vector<std::string> none;
    if (assistant_id == HOST_CLAUDE_CODE) return claude;
    if (assistant_id == HOST_CURSOR) return cursor;
    return none;
}

const std::string& auth_help(std::string_view assistant_id) {
    static const std::string claude =
        "You do not need to pay for anything more. The `claude` CLI simply has no credential of its own here: the "
        "desktop app holds its auth and does not share it with a separate process. Two free ways round it. Either "
        "run `quarn mcp` and let the agent already open in your editor write the reflection \u2014 it is signed in "
        "and already paid for \u2014 or run `claude setup-token` once, which issues a CLI token against the Claude "
        "subscription you already have.";
    static const std::string cursor =
        "You do not need to pay for anything more. Either run `quarn mcp` and let the agent already open in your "
        "editor write the reflection on the plan you already have, or sign this CLI in once with `cursor-agent "
        "login`, which uses your existing Cursor account.";
    static const std::string none;
    if (assistant_id == HOST_CLAUDE_CODE) return claude;
    if (assistant_id == HOST_CURSOR) return cursor;
    return none;
}

bool has_auth_marker(std::string_view assistant_id, std::string_view detail) {
    // The detail is lower-cased once, then checked against each marker as a plain substring.
    const std::string low = lower(detail);
    for (const auto& m : auth_markers(assistant_id)) {
        if (low.find(m) != std::string::npos) return true;
    }
    return false;
}

std::optional<Json> parse_assistant_output(std::string_view output) {
    std::string_view text = trim_view(output);
    if (text.empty()) return std::nullopt;
    // Only a text that opens like a JSON value is tried whole (progress text can be megabytes).
    const char first = text.front();
    // Output opening with anything else is not parsed whole, because progress text can be large.
    const bool may_be_json = first == '{' || first == '[' || first == '"' || first == '-' ||
                             (first >= '0' && first <= '9') || first == 't' || first == 'f' || first == 'n';
    if (auto whole = may_be_json ? try_parse_json(text) : std::nullopt) {
        // A non-object JSON value, such as a bare string, is wrapped as {"result": value} so
        // readers always get an object.
        if (whole->is_object()) return whole;
        Json wrapped = Json::object();
        wrapped["result"] = std::move(*whole);
        return wrapped;
    }
    // From the last line to the first.
    std::size_t end = text.size();
    for (;;) {
        // When end is 0, the search stops and the first line is examined.
        const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = trim_view(text.substr(start, end - start));
        if (!line.empty() && line.front() == '{') {
            if (auto v = try_parse_json(line); v && v->is_object()) return v;
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    return std::nullopt;
}

CommandOutput run_assistant_command(const std::vector<std::string>& args, const std::string& prompt, double timeout,
                                    const std::vector<std::string>& drop) {
    Environment env = current_environment();
    // Variables are removed only from the child's copy of the environment; this process keeps its
    // own.
    for (const auto& name : drop) env.erase(name);
    // The folder exists before the process starts and is removed when this function returns or
    // throws.
    RunFolder folder;
    ProcessOptions o;
    o.args = args;
    o.env = std::move(env);
    o.cwd = folder.path();
    o.input = prompt;
    o.timeout = timeout;
    ProcessResult r = run_process(o);
    // A time-out is reported by the program's first argument, or with no name when the argument
    // list is empty.
    if (r.timed_out) {
        throw ElicitError((args.empty() ? std::string() : args[0]) + " did not answer within " +
                          whole_seconds(timeout) + "s");
    }
    // Text in UTF-8 from here on; outputs are large at times, so valid text is not copied.
    if (!is_valid_utf8(r.out)) r.out = sanitize_utf8(r.out);
    if (!is_valid_utf8(r.err)) r.err = sanitize_utf8(r.err);
    return CommandOutput{std::move(r.out), std::move(r.err), r.status};
}

// ---- Claude Code ----

std::string ClaudeCodeRunner::id() const { return HOST_CLAUDE_CODE; }
std::string ClaudeCodeRunner::missing_message() const { return CLAUDE_MISSING; }
bool ClaudeCodeRunner::available() const { return which("claude").has_value(); }

std::vector<std::string> ClaudeCodeRunner::command(const std::string& model) const {
    std::vector<std::string> args{"claude", "-p"};
    // --bare is added only for a runner built with an API key.
    if (api_key_) args.push_back("--bare");
    // --tools is followed by an empty argument, and the schema goes last as the value of
    // --json-schema.
    for (const char* a : {"--output-format", "json", "--tools", "", "--no-session-persistence", "--json-schema"}) {
        args.emplace_back(a);
    }
    args.push_back(schema_one_line());
    // --model is passed only when a model is named, so an empty model leaves the choice to the
    // program.
    if (!model.empty()) {
        args.push_back("--model");
        args.push_back(model);
    }
    return args;
}

Elicited ClaudeCodeRunner::run(const std::string& prompt, const std::string& model, double timeout,
                               const Session&) const {
    const std::vector<std::string> args = command(model);
    CommandOutput output = run_or_fail("claude -p", args, prompt, timeout, CLAUDE_NESTING_VARS());
    return read(output, model);
}

Elicited ClaudeCodeRunner::read(const CommandOutput& output, const std::string& model) const {
    std::optional<Json> data = parse_assistant_output(output.out);
    // With no JSON, a non-zero exit reads its detail from stderr first and may become AuthFailure.
    // A zero exit reports stdout first as plain ElicitError.
    if (!data) {
        if (output.status != 0) {
            const std::string detail = detail_of(output.err, output.out);
            fail(HOST_CLAUDE_CODE, "claude -p exited " + std::to_string(output.status) + ": " + detail, detail);
        }
        throw ElicitError("claude -p returned no JSON: " + detail_of(output.out, output.err));
    }
    const Json& d = *data;
    // An is_error flag in the JSON fails even when the exit status was 0, with the result text as
    // detail.
    if (truthy(member(d, "is_error"))) {
        const std::string detail = cut(json_as_text(member(d, "result")));
        fail(HOST_CLAUDE_CODE, "claude -p reported an error: " + detail, detail);
    }
    Elicited e;
    e.host = HOST_CLAUDE_CODE;
    const Json& structured = member(d, "structured_output");
    if (!structured.is_null()) e.structured = structured;
    const Json& result = member(d, "result");
    // A string result is taken as text. Otherwise the structured output, if present, is written as
    // one ASCII JSON line.
    if (result.is_string()) e.text = result.get<std::string>();
    else if (e.structured) e.text = one_line_ascii(*e.structured);

    const Json& usage = member(d, "modelUsage");
    std::string usage_names;
    if (usage.is_object()) {
        std::vector<std::string> names;
        for (auto it = usage.begin(); it != usage.end(); ++it) names.push_back(it.key());
        usage_names = join(names, ",");
    }
    // Model precedence: the requested model, then the keys of modelUsage joined by commas, then a
    // model field, then modelUsage as text, and finally "claude".
    if (!model.empty()) e.model = model;
    else if (!usage_names.empty()) e.model = usage_names;
    else if (truthy(member(d, "model"))) e.model = json_as_text(member(d, "model"));
    else if (truthy(usage)) e.model = json_as_text(usage);
    if (e.model.empty()) e.model = "claude";

    // The recorded command is rebuilt from the model, and the schema argument is replaced by
    // "<schema>" so the record stays short.
    const std::string schema = schema_one_line();
    e.command = command(model);
    for (auto& a : e.command) {
        if (a == schema) a = "<schema>";
    }
    e.raw = std::move(*data);
    return e;
}

// ---- Cursor ----

std::string CursorRunner::id() const { return HOST_CURSOR; }
std::string CursorRunner::missing_message() const { return CURSOR_MISSING; }
bool CursorRunner::available() const { return which("cursor-agent").has_value() || which("agent").has_value(); }

std::vector<std::string> CursorRunner::command(const std::string& model) const {
    // The cursor-agent program is preferred when both names are on PATH.
    std::vector<std::string> args{which("cursor-agent") ? "cursor-agent" : "agent",
                                  "-p", "--output-format", "json", "--mode", "ask", "--trust"};
    if (!model.empty()) {
        args.push_back("--model");
        args.push_back(model);
    }
    return args;
}

Elicited CursorRunner::run(const std::string& prompt, const std::string& model, double timeout,
                           const Session&) const {
    const std::vector<std::string> args = command(model);
    // No environment variables are dropped for this runner.
    CommandOutput output = run_or_fail("cursor-agent", args, prompt, timeout, {});
    return read(output, model, args);
}

Elicited CursorRunner::read(const CommandOutput& output, const std::string& model,
                            const std::vector<std::string>& command) const {
    std::optional<Json> data = parse_assistant_output(output.out);
    if (!data) {
        // The detail is taken from stderr first, whether or not the exit status was 0.
        const std::string detail = detail_of(output.err, output.out);
        if (output.status != 0) {
            fail(HOST_CURSOR, "cursor-agent exited " + std::to_string(output.status) + ": " + detail, detail);
        }
        throw ElicitError("cursor-agent returned no JSON: " + detail);
    }
    const Json& d = *data;
    // Either flag fails the run. Since fail is not called here, a reported error never becomes
    // AuthFailure; only a non-zero exit without JSON can.
    if (truthy(member(d, "is_error")) || truthy(member(d, "error"))) {
        // The host's own report is passed on whole; it is not read for authentication.
        throw ElicitError("cursor-agent reported an error: " + cut(one_line_ascii(d)));
    }
    Elicited e;
    e.host = HOST_CURSOR;
    const Json& result = member(d, "result");
    const Json& text = member(d, "text");
    // Text falls back from result to text, then to the whole object as one ASCII JSON line.
    if (result.is_string()) e.text = result.get<std::string>();
    else if (text.is_string()) e.text = text.get<std::string>();
    else e.text = one_line_ascii(d);
    if (!model.empty()) e.model = model;
    else if (truthy(member(d, "model"))) e.model = json_as_text(member(d, "model"));
    // Model precedence: the requested model, then a model field, and finally "cursor-agent".
    if (e.model.empty()) e.model = "cursor-agent";
    e.command = command;
    e.raw = std::move(*data);
    return e;
}

// ---- Choosing the assistant ----

Elicited elicit(const Session& session, const ElicitOptions& options) {
    // A supplied prompt is used as is. Otherwise the whole-session prompt is built with the
    // default budget, and it may throw SessionTooLarge before any assistant is tried.
    const std::string prompt = options.prompt.empty() ? build_prompt(session) : options.prompt;

    std::vector<std::string> order;
    // An explicit choice gives a one-entry order, so no other assistant is tried.
    if (options.via != "auto") {
        order.push_back(options.via);
    } else if (assistant(session.host) != nullptr) {
        order.push_back(session.host);
        for (const auto& id : ASSISTANTS()) {
            if (id != session.host) order.push_back(id);
        }
    } else {
        // A host without an assistant of its own (Copilot) reaches the assistants in table order.
        order = ASSISTANTS();
    }

    std::vector<std::string> notes;
    for (const auto& id : order) {
        const Assistant* a = assistant(id);
        if (a == nullptr) {
            // Only an explicit choice can reach this, since the automatic orders hold known ids
            // alone.
            throw ElicitError("unknown assistant " + quote_value(id) + "; choose one of claude_code, cursor");
        }
        // A program that is not found is noted and skipped. These notes explain the final error.
        if (!a->available()) {
            notes.push_back(id + ": " + a->missing_message());
            continue;
        }
        // With an API key, a new runner built with the key is used in place of the shared one.
        if (id == HOST_CLAUDE_CODE && options.api_key) {
            return ClaudeCodeRunner(true).run(prompt, options.model, options.timeout, session);
        }
        // The first available assistant's result, or its failure, is final; a failing run does not
        // move on to the next assistant.
        return a->run(prompt, options.model, options.timeout, session);
    }
    // Reached only when no assistant in the order was available.
    throw ElicitError("no host assistant is reachable, so no reflection was written. " + join(notes, " ") +
                      " QUARN does not fall back to a mechanical reflection.");
}

}  // namespace quarn
