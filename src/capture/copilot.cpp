/*
 * Turns a GitHub Copilot session log (an events.jsonl file, one JSON object per line) into a
 * Session, and finds the logs that belong to a workspace. read_copilot splits the file into lines,
 * record_of parses each one, and an Assembler takes them in file order through add; finish then
 * sets the paths and the title. The Assembler links its maps by turn id, call id and tool name. A
 * user message opens a turn, assistant records with the same turnId since that message share one
 * reply turn, and tool starts and completions pair by call id. Post-tool hooks attach their text
 * to completed results whichever of the two is logged first. copilot_discover matches logs by the
 * cwd of their session.start record and orders them newest first.
 */
#include "capture/copilot.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unordered_map>

#include "capture/blocks.hpp"
#include "model/hosts.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Records read for a session's working folder.
constexpr int CWD_WINDOW = 20;
// Longest title, measured with cp_prefix, taken from the first prompt.
constexpr std::size_t MAX_TITLE = 60;

// Points into obj, so the result is valid only while obj lives; callers still have to check the
// value's type.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A missing key and a non-string value both give "", so callers cannot tell the two apart.
std::string string_member(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A value that reads as "nothing": null, false, zero, and empty text, list or object.
bool is_empty_value(const Json& v) {
    // Every number kind is compared as a double, so 0, 0u and 0.0 are all empty.
    switch (v.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !v.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return v.get<double>() == 0.0;
        // The tree's own emptiness test holds only for containers: it calls every string, even
        // "", non-empty.
        case Json::value_t::string: return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return v.empty();
        default: return false;
    }
}

// The JSON object of one log line, or nothing (blank, invalid, not an object).
std::optional<Json> record_of(std::string_view raw) {
    // A line with invalid UTF-8 is sanitized and parsed, not dropped, so one bad byte does not
    // lose the whole record.
    std::string_view line = strip_view(raw);
    if (line.empty()) return std::nullopt;
    std::optional<Json> rec = is_valid_utf8(line) ? try_parse_json(line) : try_parse_json(sanitize_utf8(line));
    if (!rec || !rec->is_object()) return std::nullopt;
    return rec;
}

// Trailing slashes go first: "/home/a/proj/" gives "proj", a path without a slash comes back
// whole, and "/" gives "".
std::string last_component(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return path.substr(slash + 1);
}

// A completed call's result, by its place in the turns, with the digest of the call's arguments.
struct ResultRef {
    // Indices into session.turns and that turn's outcomes; they stay valid because turns and
    // outcomes are only ever appended.
    std::size_t turn;
    std::size_t outcome;
    std::string args_digest;
};

// What a result hook carries: the text, whether it reports a failure, and the digest of the
// arguments it names (empty when it names none).
struct HookText {
    bool failure = false;
    std::string text;
    std::string args_digest;
};

// A hook and a completed call of the same tool belong together unless both name arguments and
// the arguments differ. So a hook never lands on a call it does not describe, such as a
// sub-agent's call for which the host fires no hook.
bool same_call(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }

// A failure hook marks the result as an error even when the completion reported success. Text that
// the excerpt already holds (stripped) is not added again; otherwise it is appended after a line
// feed and the whole excerpt is cut to MAX_EXCERPT.
void apply_hook_text(ToolResult& r, const HookText& hook) {
    if (hook.failure) {
        r.error = true;
        r.status = "error";
    }
    if (is_blank(hook.text)) return;
    if (r.excerpt.find(std::string(strip_view(hook.text))) != std::string::npos) return;
    r.excerpt = r.excerpt.empty() ? hook.text : r.excerpt + "\n" + hook.text;
    r.excerpt = cp_prefix(r.excerpt, MAX_EXCERPT);
}

// Builds the session from records fed in log order; the pairing of calls, results and hooks
// depends on that order. Call finish once after the last add.
class Assembler {
public:
    Session session;
    std::string host_version;

    // A record without a string type is dropped. Missing or empty data (null, {}, "", 0) is
    // replaced by an empty object, so the handlers see only absent fields. Any other non-object
    // data drops the record, and unknown types are ignored.
    void add(const Json& rec) {
        const Json* type_v = member(rec, "type");
        if (!type_v || !type_v->is_string()) return;
        const std::string& type = type_v->get_ref<const std::string&>();
        static const Json EMPTY = Json::object();
        const Json* data = member(rec, "data");
        if (!data || is_empty_value(*data)) data = &EMPTY;
        else if (!data->is_object()) return;

        if (type == "session.start") start(*data);
        else if (type == "user.message") user_message(*data);
        else if (type == "assistant.message") assistant_message(*data);
        else if (type == "tool.execution_start") tool_start(*data);
        else if (type == "tool.execution_complete") tool_complete(*data);
        else if (type == "hook.start") hook(*data);
    }

    // Duplicate paths are removed per turn. The title is the first user prompt, else the
    // workspace's last folder, else empty.
    void finish() {
        for (Turn& t : session.turns) t.paths = dedupe(t.paths);
        std::string title = cp_prefix(first_message_, MAX_TITLE);
        if (title.empty() && !session.workspace.empty()) title = last_component(session.workspace);
        session.title = title;
    }

private:
    bool started_ = false;
    std::string first_message_;
    // Cleared at each user message, so a turnId seen again after a new prompt opens a new turn
    // instead of joining an old one.
    std::unordered_map<std::string, std::size_t> reply_;       // turn id -> turn since the person wrote
    std::unordered_map<std::string, ToolCall> waiting_;        // call id -> call not yet completed
    std::unordered_map<std::string, std::size_t> call_turn_;   // call id -> turn holding the call
    std::unordered_map<std::string, std::deque<ResultRef>> awaiting_text_;  // tool name -> results
    std::unordered_map<std::string, std::deque<HookText>> held_;           // tool name -> early hooks

    void start(const Json& d) {
        // Only the first session.start counts; later ones leave the id, workspace and version as
        // they are.
        if (started_) return;
        started_ = true;
        std::string id = string_member(d, "sessionId");
        // An empty id keeps the one read_copilot took from the log's folder name.
        if (!id.empty()) session.session_id = id;
        if (const Json* ctx = member(d, "context"); ctx && ctx->is_object()) {
            session.workspace = string_member(*ctx, "cwd");
        }
        host_version = string_member(d, "copilotVersion");
    }

    void user_message(const Json& d) {
        Turn t;
        t.index = static_cast<std::int64_t>(session.turns.size());
        t.text = trim(string_member(d, "content"));
        // These host turns get no paths and are never used as the title.
        if (starts_with(t.text, HOOK_PROVENANCE)) {
            // The reason of a stop the engine held, sent back by the host as a message: the host's.
            t.role = ROLE_HOST;
        } else {
            t.role = "user";
            t.paths = paths_in_text(t.text);
            if (first_message_.empty()) first_message_ = t.text;
        }
        session.turns.push_back(std::move(t));
        // Ends the current reply: the next assistant record starts a fresh turn.
        reply_.clear();
    }

    // The turnId is read as text, so numeric ids work too. Records with no turnId all map to the
    // "" key and so share one turn until the next user message. The first non-empty model seen for
    // a turn is kept.
    std::size_t turn_for(const Json& d) {
        const Json* id_v = member(d, "turnId");
        std::string id = id_v ? json_as_text(*id_v) : std::string();
        std::string model = string_member(d, "model");
        auto it = reply_.find(id);
        if (it != reply_.end()) {
            Turn& t = session.turns[it->second];
            if (t.model.empty() && !model.empty()) t.model = model;
            return it->second;
        }
        Turn t;
        t.index = static_cast<std::int64_t>(session.turns.size());
        t.role = "assistant";
        t.model = model;
        session.turns.push_back(std::move(t));
        reply_[id] = session.turns.size() - 1;
        return session.turns.size() - 1;
    }

    // Trimmed pieces are joined by a blank line, so "a " then " b" gives "a\n\nb"; blank pieces
    // are skipped.
    static void append_piece(std::string& into, const std::string& raw) {
        std::string piece = trim(raw);
        if (piece.empty()) return;
        into = into.empty() ? piece : into + "\n\n" + piece;
    }

    void assistant_message(const Json& d) {
        std::size_t i = turn_for(d);
        std::string content = string_member(d, "content");
        if (!is_blank(content)) {
            append_piece(session.turns[i].text, content);
            for (std::string& p : paths_in_text(content)) session.turns[i].paths.push_back(std::move(p));
        }
        // Reasoning is appended even when the content is blank.
        append_piece(session.turns[i].thinking, string_member(d, "reasoningText"));
    }

    void tool_start(const Json& d) {
        std::size_t i = turn_for(d);
        // A block in the shape tool_call_of reads (name, input, id). A call it rejects is dropped,
        // but the turn that turn_for opened stays.
        Json block = Json::object();
        if (const Json* v = member(d, "toolName")) block["name"] = *v;
        if (const Json* v = member(d, "arguments")) block["input"] = *v;
        if (const Json* v = member(d, "toolCallId")) block["id"] = *v;
        std::optional<BlockCall> bc = tool_call_of(block);
        if (!bc) return;
        Turn& t = session.turns[i];
        for (std::string& p : bc->paths) t.paths.push_back(std::move(p));
        // The copy in waiting_ gives the completion the call's name and argument digest;
        // call_turn_ records which turn receives the result.
        waiting_[bc->call.id] = bc->call;
        call_turn_[bc->call.id] = i;
        t.tools.push_back(std::move(bc->call));
    }

    void tool_complete(const Json& d) {
        const Json* id_v = member(d, "toolCallId");
        const std::string id = id_v ? json_as_text(*id_v) : std::string();
        std::string name, digest;
        // The name and digest come only from a call still waiting, so a second completion for the
        // same id finds none and gets an empty name and digest.
        if (auto w = waiting_.find(id); w != waiting_.end()) {
            name = w->second.name;
            digest = w->second.args_digest;
            waiting_.erase(w);
        }
        auto ct = call_turn_.find(id);
        if (ct == call_turn_.end()) return;  // a completion for a call that never started

        const Json* success = member(d, "success");
        const Json* error = member(d, "error");
        // Success needs success to be exactly true and no error object; a missing success flag
        // counts as a failure.
        const bool ok = success && success->is_boolean() && success->get<bool>() && !(error && error->is_object());
        ToolResult r;
        r.tool_use_id = id;
        r.name = name;
        r.status = ok ? "ok" : "error";
        r.error = !ok;
        if (!ok && error && error->is_object()) {
            if (const Json* m = member(*error, "message")) r.excerpt = cp_prefix(json_as_text(*m), MAX_EXCERPT);
        }
        // The completion carries the call's own result text; a failure keeps its error message.
        if (r.excerpt.empty()) {
            if (const Json* res = member(d, "result"); res && res->is_object()) {
                if (const Json* c = member(*res, "content"); c && c->is_string()) {
                    r.excerpt = cp_prefix(c->get_ref<const std::string&>(), MAX_EXCERPT);
                }
            }
        }
        Turn& t = session.turns[ct->second];
        t.outcomes.push_back(std::move(r));
        // The reference is made before matching so that it can be queued when no held hook fits.
        ResultRef ref{ct->second, t.outcomes.size() - 1, digest};

        // The earliest hook of this tool that fired before the completion was logged belongs to it.
        if (auto h = held_.find(name); h != held_.end()) {
            // Searched front to back, so the earliest matching hook wins, and it is erased so that
            // it cannot fill two results.
            for (auto it = h->second.begin(); it != h->second.end(); ++it) {
                if (!same_call(it->args_digest, digest)) continue;
                apply_hook_text(t.outcomes[ref.outcome], *it);
                h->second.erase(it);
                return;
            }
        }
        // No held hook fits: the result waits, under its tool name, for a later hook.
        awaiting_text_[name].push_back(std::move(ref));
    }

    void hook(const Json& d) {
        const std::string kind = string_member(d, "hookType");
        // Only post-tool hooks carry result text; every other hook kind is ignored.
        if (kind != "postToolUse" && kind != "postToolUseFailure") return;
        const Json* input = member(d, "input");
        if (!input || !input->is_object()) return;
        const Json* tool_v = member(*input, "toolName");
        const std::string tool = tool_v ? json_as_text(*tool_v) : std::string();
        HookText text;
        // toolArgs may come as a JSON string; parsing it lets the digest match the call's own
        // arguments. A string that does not parse leaves the digest empty, and an empty digest
        // matches any call of the tool.
        if (const Json* args = member(*input, "toolArgs"); args && !args->is_null()) {
            if (args->is_string()) {
                if (std::optional<Json> parsed = try_parse_json(args->get_ref<const std::string&>())) {
                    text.args_digest = ToolCall::digest(*parsed);
                }
            } else {
                text.args_digest = ToolCall::digest(*args);
            }
        }
        // A success hook takes the text meant for the model; a failure hook takes the error text
        // and marks the result as failed.
        if (kind == "postToolUse") {
            if (const Json* tr = member(*input, "toolResult"); tr && tr->is_object()) {
                text.text = string_member(*tr, "textResultForLlm");
            }
        } else {
            text.failure = true;
            text.text = string_member(*input, "error");
        }
        // The earliest completed call of this tool still waiting for its text.
        if (auto q = awaiting_text_.find(tool); q != awaiting_text_.end()) {
            for (auto it = q->second.begin(); it != q->second.end(); ++it) {
                if (!same_call(text.args_digest, it->args_digest)) continue;
                apply_hook_text(session.turns[it->turn].outcomes[it->outcome], text);
                q->second.erase(it);
                return;
            }
        }
        // No completed call of this tool is waiting: the host logged the hook first, so it waits
        // for the next completion of its tool.
        held_[tool].push_back(std::move(text));
    }
};

}  // namespace


// The log sits at <state root>/<session id>/events.jsonl.
std::string copilot_session_path(const std::string& session_id, const Settings& settings) {
    return path_join(path_join(settings.copilot_state_root(), session_id), "events.jsonl");
}

bool copilot_looks_like(const Json& record) {
    if (!record.is_object()) return false;
    const Json* type = member(record, "type");
    if (!type || !type->is_string()) return false;
    const std::string& t = type->get_ref<const std::string&>();
    bool known = false;
    // The type must start with one of these prefixes, data must be an object, and parentId must be
    // present, with any value, null included.
    for (std::string_view prefix : {"session.", "user.", "assistant.", "tool.", "hook.", "system."}) {
        if (starts_with(t, prefix)) known = true;
    }
    const Json* data = member(record, "data");
    return known && data && data->is_object() && record.contains("parentId");
}

std::string copilot_cwd_of(const std::string& log_path) {
    std::ifstream in(log_path, std::ios::binary);
    if (!in) return "";
    std::string line;
    int parsed = 0;
    // Only the first CWD_WINDOW records that parse are counted; blank or invalid lines do not use
    // up the window. The first session.start decides, and a malformed one returns "" without
    // looking further.
    while (parsed < CWD_WINDOW && std::getline(in, line)) {
        std::optional<Json> rec = record_of(line);
        if (!rec) continue;
        ++parsed;
        if (string_member(*rec, "type") != "session.start") continue;
        const Json* data = member(*rec, "data");
        if (!data || !data->is_object()) return "";
        const Json* ctx = member(*data, "context");
        if (!ctx || !ctx->is_object()) return "";
        return string_member(*ctx, "cwd");
    }
    return "";
}

std::vector<std::string> copilot_discover(const std::string& workspace, const Settings& settings) {
    const std::string root = settings.copilot_state_root();
    std::vector<std::pair<double, std::string>> found;
    for (const std::string& name : list_names(root)) {
        std::string log = path_join(path_join(root, name), "events.jsonl");
        if (!file_exists(log)) continue;
        // An exact string comparison; the paths are not normalized first.
        if (copilot_cwd_of(log) != workspace) continue;
        // A log without a modification time counts as time 0 and sorts last.
        found.emplace_back(mtime_of(log).value_or(0.0), std::move(log));
    }
    // Newest first; the stable sort keeps the listing order when times are equal.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// The first line that begins exactly with "client_name:" decides: a value containing "autopilot"
// gives "app", any other value gives "cli". An unreadable file or one without such a line gives
// "".
std::string copilot_surface_of(const std::string& yaml_path) {
    std::optional<std::string> text;
    try {
        // A FileError is turned into "", the same as when read_file returns nothing.
        text = read_file(yaml_path);
    } catch (const FileError&) {
        return "";
    }
    if (!text) return "";
    std::string_view all(*text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        if (nl == std::string_view::npos) nl = all.size();
        std::string_view line = all.substr(pos, nl - pos);
        pos = nl + 1;
        if (!starts_with(line, "client_name:")) continue;
        std::string name = trim(sanitize_utf8(line.substr(line.find(':') + 1)));
        return name.find("autopilot") != std::string::npos ? "app" : "cli";
    }
    return "";
}

Session read_copilot(const std::string& path) {
    Assembler a;
    a.session.host = HOST_COPILOT;
    std::filesystem::path p(path);
    // The session id defaults to the log's folder name; a session.start record may replace it.
    a.session.session_id = p.parent_path().filename().string();

    // A FileError here is not caught and reaches the caller. When no bytes come back, the session
    // is still finished and signed, with no turns.
    std::optional<std::string> bytes = read_file(path);
    if (bytes) {
        std::string_view all(*bytes);
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t nl = all.find('\n', pos);
            // A last line without a line feed is read too.
            if (nl == std::string_view::npos) nl = all.size();
            std::optional<Json> rec = record_of(all.substr(pos, nl - pos));
            pos = nl + 1;
            if (rec) a.add(*rec);
        }
    }
    a.finish();
    const std::string yaml = (p.parent_path() / "workspace.yaml").string();
    a.session.build_signature("copilot", copilot_surface_of(yaml), a.host_version);
    return std::move(a.session);
}

}  // namespace quarn
