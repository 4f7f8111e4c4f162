/*
 * Answers the hosts' hook calls: handle reads the event from a JSON payload, routes it either to a
 * per-host handler or to session-start, prompt-submit or stop handling, and returns a JSON answer
 * that adds context or blocks a stop. A per-session state object is loaded from the store before
 * handling and saved afterwards, even when handling throws. It records when the rules file was
 * loaded, which compile was delivered, and at which exchange count a stop was held. A reflection
 * is due when the exchanges since progress.reflected_through reach the window size: prompt_submit
 * tells the agent, and stop blocks once per exchange count. run_stdin wraps everything and turns
 * each failure into a logged line and an empty answer.
 */
#include "hosts/hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "elicit/windows.hpp"
#include "hosts/plugin.hpp"
#include "loop/capture.hpp"
#include "loop/catalog.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "store/lock.hpp"
#include "store/markers.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

namespace fs = std::filesystem;

constexpr const char* MARKER_LINE = "\U0001F7E1 `Thinking with QUARN Optimized Behavioral Traits`";

std::string now() { return now_iso(); }

Catalog catalog_of(const Store& store) { return loop::catalog_as_it_stands(store); }

// True only when the folder's .mcp.json is valid UTF-8 and parses to an object whose "mcpServers"
// object holds a "quarn" key; a missing or unreadable file, or any other shape, gives false.
bool mcp_lists_quarn(const std::string& folder) {
    std::optional<std::string> text;
    try {
        text = read_file(path_join(folder, ".mcp.json"));
    } catch (const FileError&) {
        return false;
    }
    if (!text || !is_valid_utf8(*text)) return false;
    std::optional<Json> doc = try_parse_json(*text);
    if (!doc || !doc->is_object()) return false;
    auto servers = doc->find("mcpServers");
    return servers != doc->end() && servers->is_object() && servers->contains("quarn");
}

// Reads at most three files in a fixed order: the project's local settings, the project's shared
// settings, then the home folder's (left out when home is empty). Missing, unreadable, non-UTF-8
// or non-object files are skipped. quarn_server_refused reports the first file in this order that
// refuses.
std::vector<std::pair<std::string, Json>> claude_settings_files(const std::string& project, const std::string& home) {
    std::vector<std::pair<std::string, Json>> out;
    for (const std::string& path : {path_join(project, ".claude/settings.local.json"),
                                    path_join(project, ".claude/settings.json"),
                                    home.empty() ? std::string() : path_join(home, ".claude/settings.json")}) {
        if (path.empty()) continue;
        try {
            std::optional<std::string> text = read_file(path);
            if (!text || !is_valid_utf8(*text)) continue;
            std::optional<Json> doc = try_parse_json(*text);
            if (doc && doc->is_object()) out.emplace_back(path, std::move(*doc));
        } catch (const FileError&) {
        }
    }
    return out;
}

// True when the member at key is an array holding a string that match accepts; elements that are
// not strings are ignored.
bool list_names_text(const Json& doc, const char* key, const std::function<bool(const std::string&)>& match) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return false;
    for (const Json& v : *it) {
        if (v.is_string() && match(v.get<std::string>())) return true;
    }
    return false;
}

// The rules block as handed to a running session, within what a host lets a hook add.
std::string bounded_block(const std::string& opening, const std::string& block, const std::string& rules_file) {
    // When the text is over MAX_CONTEXT_CHARS, it is cut to leave room for the closing note. The
    // cut then backs off to the last line feed past the opening, so no half line is handed over,
    // and trailing line feeds and spaces are stripped. If the only line feed lies inside the
    // opening, the plain cut stands.
    std::string whole = opening + "\n\n" + trim(block);
    if (cp_length(whole) <= MAX_CONTEXT_CHARS) return whole;
    const std::string closing = "\n\n(The block is longer than a hook may hand over; the whole block stands in " +
                                rules_file + ".)";
    const std::size_t room = MAX_CONTEXT_CHARS - cp_length(closing);
    std::string cut = cp_prefix(whole, room);
    const std::size_t nl = cut.rfind('\n');
    if (nl != std::string::npos && nl > opening.size()) cut.resize(nl);
    while (!cut.empty() && (cut.back() == '\n' || cut.back() == ' ')) cut.pop_back();
    return cut + closing;
}

// Hands over the rebuilt block only when a compile happened after this session loaded its rules
// file and has not been delivered yet. last < 0 means no compile is logged. Example: with
// loaded_events 40, a compile at event 40 is delivered and delivered_compile_index becomes 40; a
// compile at event 39 predates the load and is skipped.
std::string traits_delivery(const HookContext& c, Json& state, const EventCount& log) {
    const std::int64_t last = log.last_compile;
    if (last < 0) return "";
    const std::int64_t loaded = state.value("loaded_events", std::int64_t{0});
    if (last < loaded) return "";
    if (auto it = state.find("delivered_compile_index"); it != state.end() && it->is_number_integer() &&
                                                         it->get<std::int64_t>() == last) {
        return "";
    }
    const CompiledBlock block = compile_rules(catalog_of(c.store), PROMOTION_SESSIONS, HOST_CLAUDE_CODE);
    // With no rules nothing is recorded as delivered, so a later prompt checks again.
    if (block.ids.empty()) return "";
    state["delivered_compile_index"] = last;
    return bounded_block(std::string(PROVENANCE) +
                             " this project's rules block was rewritten after your copy of CLAUDE.md loaded. Abide "
                             "by it from this turn on:",
                         block.text, "CLAUDE.md");
}

// Wraps text in the hookSpecificOutput object with the event name and additionalContext.
Json context_answer(const char* event, const std::string& text) {
    Json inner = Json::object();
    inner["hookEventName"] = event;
    inner["additionalContext"] = text;
    Json out = Json::object();
    out["hookSpecificOutput"] = inner;
    return out;
}

Json block_answer(const std::string& reason) {
    Json out = Json::object();
    out["decision"] = "block";
    out["reason"] = reason;
    return out;
}

// Only a JSON true counts; the string "true" or the number 1 does not.
bool truthy(const Json& payload, const char* key) {
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// The payload's cwd wins over the process's working folder, and either one is resolved to a
// project by project_folder.
std::string payload_folder(const HookContext& c, const Json& payload) {
    std::string cwd = hook_detail::member_text(payload, "cwd");
    return project_folder(c.settings, cwd.empty() ? c.working_folder : cwd);
}

Json session_start(const HookContext& c, const Json& payload) {
    catalog_of(c.store);  // seeds a missing catalogue; a newer one fails here
    const std::string id = hook_detail::member_text(payload, "session_id");
    return context_answer(
        "SessionStart",
        std::string(PROVENANCE) + " QUARN is on for this session (" + id + "). Every " +
            std::to_string(c.settings.window()) +
            " exchanges you will be asked to reflect on the last window through quarn_reflection_prompt and "
            "quarn_submit_reflection; what binds is written to this project's rules files. Begin every reply with "
            "the line " + MARKER_LINE +
            ", then one line per trait from that block that bear on the turn, so the person you work with can see "
            "them take effect.");
}

// Captures the transcript first so the exchange count is current. Any due reflection instruction
// comes before the traits block, the two joined by a blank line; an empty object means nothing to
// add.
Json prompt_submit(const HookContext& c, const Json& payload, Json& state, const EventCount& log) {
    catalog_of(c.store);  // a catalogue newer than this engine is told to the agent
    std::vector<std::string> parts;
    if (std::optional<loop::Captured> read = hook_detail::capture_payload_transcript(
            c, hook_detail::member_text(payload, "transcript_path"), "prompt", "auto", true)) {
        const std::int64_t total = read->exchanges;
        const std::string& id = read->session.session_id;
        const auto [since, size] = due(c.store, c.settings, id, total);
        state["exchanges"] = total;
        // A reflection is asked for as soon as the new exchanges reach the window size;
        // state["exchanges"] records the count seen either way.
        if (since >= size) parts.push_back(reflect_instruction(id, since, size, HOST_CLAUDE_CODE));
    }
    std::string traits = traits_delivery(c, state, log);
    if (!traits.empty()) parts.push_back(std::move(traits));
    if (parts.empty()) return Json::object();
    return context_answer("UserPromptSubmit", join(parts, "\n\n"));
}

Json stop(const HookContext& c, const Json& payload, Json& state) {
    // A stop that the payload marks as stop_hook_active is let through without capture or checks.
    if (truthy(payload, "stop_hook_active")) return Json::object();
    // The reply is judged on the transcript as it stands: the marker opens the reply, which in a
    // reply that used tools is not its last message. The host's last message is the fallback.
    const std::string path = hook_detail::member_text(payload, "transcript_path");
    std::optional<loop::Captured> s;
    if (!path.empty()) {
        try {
            loop::CaptureOptions o;
            o.log_event = false;
            o.resume = true;
            o.summary = true;
            o.max_unread = HOOK_MAX_UNREAD;
            struct stat st {};
            // Only a regular, non-empty file is captured. Otherwise s stays empty and the reply
            // falls back to the payload's last_assistant_message.
            if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
                s = loop::capture_and_store(c.store, path, o);
            }
        } catch (const UnsupportedSessionFile&) {
        } catch (const SessionKept&) {
        } catch (const loop::TranscriptTooLarge& e) {
            c.store.log_hook(std::string("stop: ") + e.sentence());
        } catch (const StoreBusy& e) {
            c.store.log_hook(std::string("stop: the session was not stored: ") + e.sentence());
        }
    }
    const std::string reply = s ? s->reply : hook_detail::member_text(payload, "last_assistant_message");
    // Every stop whose reply lacks the marker is blocked, not once per count; only
    // stop_hook_active lets such a stop through.
    if (marker_missing(c.store, reply)) {
        state["held_for_marker_at"] = now();
        return block_answer(std::string(PROVENANCE) + " this reply does not open with the line " + MARKER_LINE +
                            ". Add that line, then ` \u00b7 `, then the one to three traits from this project's rules "
                            "block that bore on the turn, all on that one line, then stop. The line is how the person "
                            "you work with sees the traits take effect.");
    }
    // A reflection is asked for only where the agent can make it: the project serves quarn and the
    // person has not disabled the server or denied its tools (read below, only when one is due).
    const std::string folder = payload_folder(c, payload);
    // Without the quarn server in .mcp.json, or without a captured session, no reflection can be
    // counted or made, so the stop is let through.
    if (!mcp_lists_quarn(folder)) return Json::object();
    if (!s) return Json::object();
    const std::int64_t total = s->exchanges;
    const std::string& id = s->session.session_id;
    const auto [since, size] = due(c.store, c.settings, id, total);
    if (since < size) return Json::object();
    // A stop is held once per exchange count: when the agent cannot comply (tools not approved, the
    // server not reachable), the next stops let it go.
    if (auto it = state.find("held_exchanges"); it != state.end() && it->is_number_integer() &&
                                                it->get<std::int64_t>() == total) {
        return Json::object();
    }
    // The settings files are read only here, after a hold has been decided on, and a refusal is
    // logged instead of blocking.
    if (std::optional<std::string> refused = quarn_server_refused(folder, c.settings.home)) {
        c.store.log_hook("stop not held for a reflection: " + *refused);
        return Json::object();
    }
    state["held_at"] = now();
    // Recording the total is what lets the next stop at the same count pass.
    state["held_exchanges"] = total;
    return block_answer(std::string(PROVENANCE) + " a reflection is due (" + std::to_string(since) +
                        " exchange(s) since the last one; a window is " + std::to_string(size) +
                        "). Call quarn_reflection_prompt(session_id=\"" + id +
                        "\"), submit the reflection with quarn_submit_reflection, then stop.");
}

// The first dynamic_cast that matches names the failure, so the order of the tests decides the
// label when a type matches more than one; anything else is InternalError.
std::string kind_of(const std::exception& e) {
    if (dynamic_cast<const FileError*>(&e)) return "FileError";
    if (dynamic_cast<const JsonError*>(&e)) return "JsonError";
    if (dynamic_cast<const StoreBusy*>(&e)) return "StoreBusy";
    if (dynamic_cast<const QuarnError*>(&e)) return "QuarnError";
    if (dynamic_cast<const Json::exception*>(&e)) return "JsonValueError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "OutOfMemory";
    return "InternalError";
}

}  // namespace

namespace hook_detail {

bool is_one_of(std::string_view value, const char* const* list, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (value == list[i]) return true;
    }
    return false;
}

// Gives an empty string for a non-object payload, a missing member, or a member that is not a
// string, such as a number.
std::string member_text(const Json& payload, const char* key) {
    if (!payload.is_object()) return "";
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::optional<loop::Captured> capture_payload_transcript(const HookContext& c, const std::string& path,
                                                         const std::string& what, const std::string& host, bool summary) {
    // Only a regular, non-empty file is captured. The four listed failures are logged under `what`
    // and give nothing; any other exception reaches the caller.
    if (path.empty()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
    try {
        loop::CaptureOptions o;
        o.host = host;
        o.log_event = false;
        o.resume = true;
        o.summary = summary;
        o.cursor_state_db = cursor_state_db(c.settings);
        o.max_unread = HOOK_MAX_UNREAD;
        return loop::capture_and_store(c.store, path, o);
    } catch (const UnsupportedSessionFile& e) {
        c.store.log_hook(what + ": transcript refused: " + e.sentence());
    } catch (const SessionKept& e) {
        c.store.log_hook(what + ": transcript refused: " + e.sentence());
    } catch (const loop::TranscriptTooLarge& e) {
        c.store.log_hook(what + ": " + e.sentence());
    } catch (const StoreBusy& e) {
        c.store.log_hook(what + ": the session was not stored: " + e.sentence());
    }
    return std::nullopt;
}

}  // namespace hook_detail

// The settings value wins, then the delivery file, then "structural". Each value is trimmed and
// lower-cased and counts only when listed in DELIVERY_MODES, so an unknown settings value falls
// through to the file.
std::string delivery_mode(const Store& store, const Settings& settings) {
    auto named = [](std::string v) -> std::string {
        v = lower(trim(v));
        for (const char* m : DELIVERY_MODES) {
            if (v == m) return v;
        }
        return "";
    };
    if (std::string m = named(settings.delivery); !m.empty()) return m;
    try {
        if (std::optional<std::string> text = read_file(store.layout().delivery_file())) {
            if (std::string m = named(*text); !m.empty()) return m;
        }
    } catch (const FileError&) {
        // An unreadable file leaves the default.
    }
    return "structural";
}

std::pair<std::int64_t, std::int64_t> due(const Store& store, const Settings& settings, const std::string& session_id,
                                          std::int64_t total_exchanges) {
    // Returns (exchanges since the last reflection, window size). Example: with 9 exchanges,
    // reflected_through 5 and a window of 3 this gives (4, 3), which is due since 4 >= 3. A
    // negative difference clamps to 0.
    const Progress progress = load_progress(store, session_id);
    return {std::max<std::int64_t>(0, total_exchanges - std::max<std::int64_t>(progress.reflected_through, 0)),
            settings.window()};
}

std::optional<std::string> quarn_server_refused(const std::string& project, const std::string& home) {
    for (const auto& [path, doc] : claude_settings_files(project, home)) {
        // Within each file, disabling the server is checked before denying its tools. The deny
        // test matches "mcp__quarn" exactly or any name starting with "mcp__quarn__".
        if (list_names_text(doc, "disabledMcpjsonServers", [](const std::string& s) { return s == "quarn"; })) {
            return path + " disables the quarn server (\"disabledMcpjsonServers\"); remove \"quarn\" from that list";
        }
        auto perms = doc.find("permissions");
        if (perms != doc.end() && perms->is_object() &&
            list_names_text(*perms, "deny", [](const std::string& s) {
                return s == "mcp__quarn" || s.rfind("mcp__quarn__", 0) == 0;
            })) {
            return path + " denies quarn's tools (\"permissions\".\"deny\"); remove the mcp__quarn entries";
        }
    }
    return std::nullopt;
}

// True as soon as any settings file lists "quarn" in enabledMcpjsonServers or sets
// enableAllProjectMcpServers to true.
bool quarn_server_approved(const std::string& project, const std::string& home) {
    for (const auto& [path, doc] : claude_settings_files(project, home)) {
        if (list_names_text(doc, "enabledMcpjsonServers", [](const std::string& s) { return s == "quarn"; })) return true;
        auto all = doc.find("enableAllProjectMcpServers");
        if (all != doc.end() && all->is_boolean() && all->get<bool>()) return true;
    }
    return false;
}

std::string reflect_instruction(const std::string& session_id, std::int64_t since, std::int64_t size,
                                std::string_view host) {
    // status_form(host) picks between a collapsed block and a plain line; both markers follow the
    // same form so the agent's output stays consistent.
    const bool collapsed = status_form(host) == "collapsed";
    const std::string first =
        collapsed ? "Write a collapsed block with \U0001F535 `Self-reflecting with QUARN Agent Behavioral Optimizer` as "
                    "its summary line"
                  : "Write \U0001F535 `Self-reflecting with QUARN Agent Behavioral Optimizer` on its own line";
    const std::string then =
        collapsed ? "the same collapsed form with \U0001F7E2 `Realizing with Optimized Behavioral Traits` as its "
                    "summary, naming what bound in the body"
                  : "\U0001F7E2 `Realizing with Optimized Behavioral Traits` on its own line, then what bound, one per "
                    "line";
    const std::string quoted = "\"" + session_id + "\"";
    return std::string(PROVENANCE) + " " + std::to_string(since) + " exchange(s) since your last reflection; a window is " +
           std::to_string(size) + ". " + first + ", then call quarn_reflection_prompt(session_id=" + quoted +
           "), write the reflection it asks for in your own words with verbatim quotes, and hand it to "
           "quarn_submit_reflection(session_id=" + quoted + ", ...). When it returns, write " + then +
           ". Then answer the prompt.";
}

bool marker_missing(const Store& store, std::string_view text) {
    // An empty reply never counts as missing the marker, so a stop without reply text is not
    // blocked.
    if (trim(text).empty()) return false;
    CompiledBlock block;
    try {
        block = compile_rules(catalog_of(store), PROMOTION_SESSIONS, HOST_CLAUDE_CODE);
    } catch (const CatalogTooNew&) {
        // CatalogTooNew is rethrown so run_stdin can report it; any other QuarnError counts as
        // having no rules, so no marker is demanded.
        throw;
    } catch (const QuarnError&) {
        return false;
    }
    return !block.ids.empty() && !has_marker(text);
}

std::string project_folder(const Settings& settings, const std::string& cwd) {
    // An explicit claude_project_dir wins outright; an empty cwd is returned as it is.
    if (!settings.claude_project_dir.empty()) return settings.claude_project_dir;
    if (cwd.empty()) return cwd;
    std::error_code ec;
    fs::path dir = fs::path(cwd);
    const fs::path home = settings.home.empty() ? fs::path() : fs::path(settings.home);
    // Walks up at most 64 levels, stopping at the first folder with a .claude folder or a
    // .mcp.json. Filesystem errors go into ec and read as not found. Example: from /h/p/src with
    // /h/p/.mcp.json the result is /h/p. Without a match the original cwd comes back.
    for (int depth = 0; depth < 64 && !dir.empty(); ++depth) {
        // The home folder holds the hosts' own settings, not a project's (unless it is the project).
        if (!(depth > 0 && !home.empty() && dir == home)) {
            if (fs::is_directory(dir / ".claude", ec) || fs::exists(dir / ".mcp.json", ec)) return dir.string();
        }
        fs::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = parent;
    }
    return cwd;
}

bool is_quarn_hook(std::string_view command) {
    // The static regex is built once per process and matched against the trimmed command.
    static const Regex mark(HOOK_MARK);
    return mark.test(trim(command));
}

bool project_wires_quarn(const std::string& folder) {
    if (folder.empty()) return false;
    std::optional<std::string> text;
    try {
        text = read_file(path_join(folder, ".claude/settings.json"));
    } catch (const FileError&) {
        return false;
    }
    if (!text || !is_valid_utf8(*text)) return false;
    std::optional<Json> doc = try_parse_json(*text);
    if (!doc || !doc->is_object()) return false;
    auto hooks = doc->find("hooks");
    if (hooks == doc->end() || !hooks->is_object()) return false;
    // Scans hooks.<event>[].hooks[].command and skips any level of the wrong type, so a malformed
    // settings file simply gives false.
    for (const auto& [event, groups] : hooks->items()) {
        if (!groups.is_array()) continue;
        for (const Json& group : groups) {
            if (!group.is_object()) continue;
            auto entries = group.find("hooks");
            if (entries == group.end() || !entries->is_array()) continue;
            for (const Json& entry : *entries) {
                if (!entry.is_object()) continue;
                auto command = entry.find("command");
                if (command != entry.end() && command->is_string() && is_quarn_hook(command->get_ref<const std::string&>())) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool stand_down(const HookContext& c, const Json& payload) {
    // A plugin copy stands down when the project's own settings already wire a quarn hook, so only
    // the project's hook answers.
    return from_a_plugin(c.settings, c.argv0) && project_wires_quarn(payload_folder(c, payload));
}

Json load_state(const Store& store, const std::string& session_id) {
    try {
        // A missing, unreadable or non-object state file starts the session from an empty object.
        if (std::optional<Json> doc = read_json_file(store.id_file(IdFile::HookState, session_id))) {
            if (doc->is_object()) return *doc;
        }
    } catch (const QuarnError&) {
        // An unreadable state starts the session's state afresh.
    }
    return Json::object();
}

void save_state(const Store& store, const std::string& session_id, const Json& state) {
    // The state is written whole through atomic_write under the session's id file.
    atomic_write(store.id_file_for_write(IdFile::HookState, session_id), json_indented(state));
}

Json handle(const HookContext& c, const Json& payload) {
    if (stand_down(c, payload)) return Json::object();
    const std::string event = hook_detail::member_text(payload, "hook_event_name");
    const std::string hint = hook_detail::member_text(payload, "_event_hint");
    const std::string mode = delivery_mode(c.store, c.settings);

    // A recognised Copilot-style hint is routed by the hint whenever the payload names no event or
    // the same one; "rules_only" still suppresses its answer.
    if (hook_detail::is_one_of(hint, COPILOT_EVENTS, std::size(COPILOT_EVENTS)) && (event.empty() || event == hint)) {
        Json answer = handle_copilot(c, payload, hint);
        return mode == "rules_only" ? Json::object() : answer;
    }
    if (hook_detail::is_one_of(event, CURSOR_EVENTS, std::size(CURSOR_EVENTS))) {
        Json answer = handle_cursor(c, payload);
        // Cursor events produce an answer only in "full" mode; their handler still runs in the
        // other modes.
        return mode == "full" ? answer : Json::object();
    }
    const std::string id = hook_detail::member_text(payload, "session_id");
    // Any other event must be a known hook event and carry a session id, since state is stored
    // under that id.
    if (!hook_detail::is_one_of(event, HOOK_EVENTS, std::size(HOOK_EVENTS)) || id.empty()) return Json::object();

    Json state = load_state(c.store, id);
    const EventCount log = count_events_cached(c.store);
    // The host names the reason a session started "source"; "how" is read as well.
    std::string how = hook_detail::member_text(payload, "source");
    if (how.empty()) how = hook_detail::member_text(payload, "how");
    // Every start of a session ("startup", "resume", "clear", "compact", "fork") is the host loading
    // the rules file afresh: the block it holds then needs no handing over until it is rewritten.
    if (!state.contains("loaded_events") || event == "SessionStart") {
        state["loaded_at"] = now();
        state["loaded_events"] = log.events;
        state.erase("delivered_compile_index");
    }
    Json answer;
    try {
        if (event == "SessionStart") answer = session_start(c, payload);
        else if (event == "UserPromptSubmit") answer = prompt_submit(c, payload, state, log);
        else answer = stop(c, payload, state);
    } catch (...) {
        // The state is saved before rethrowing, so load points and hold marks set before the
        // failure persist.
        save_state(c.store, id, state);
        throw;
    }
    save_state(c.store, id, state);
    // In "rules_only" mode the answer is dropped, but the state above has still been saved.
    return mode == "rules_only" ? Json::object() : answer;
}

std::string run_stdin(const HookContext& c, std::string_view input, const std::string& event_hint) {
    Json payload = Json::object();
    std::string event;
    std::string where = "hook";
    try {
        // Oversized input is rejected before parsing, so a huge stream is never parsed.
        if (input.size() > MAX_HOOK_INPUT) {
            c.store.log_hook("hook: standard input of " + std::to_string(input.size()) +
                             " bytes is larger than any host's payload; nothing answered");
            return "";
        }
        const std::string_view text = input;
        if (!trim(text).empty()) {
            std::optional<Json> parsed = try_parse_json(text);
            if (!parsed) {
                c.store.log_hook("hook: standard input is not JSON; nothing answered");
                return "";
            }
            // Blank input and JSON that is not an object both leave an empty payload, which handle
            // answers with nothing.
            if (parsed->is_object()) payload = std::move(*parsed);
        }
        if (!event_hint.empty()) payload["_event_hint"] = event_hint;
        event = hook_detail::member_text(payload, "hook_event_name");
        where = "hook " + (event.empty() ? event_hint : event);
        Json answer = handle(c, payload);
        if (!answer.is_object() || answer.empty()) return "";
        JsonWriteOptions o;
        o.ascii = true;
        // An empty or non-object answer prints nothing; otherwise the JSON is written with ASCII
        // escapes.
        return write_json(answer, o);
    } catch (const CatalogTooNew& e) {
        c.store.log_hook(std::string("stale engine: ") + e.sentence());
        // A too-new catalogue is reported to the agent only on the two events answered with
        // context here; any other event just gets the log line.
        if (event == "SessionStart" || event == "UserPromptSubmit") {
            JsonWriteOptions o;
            o.ascii = true;
            return write_json(context_answer(event == "SessionStart" ? "SessionStart" : "UserPromptSubmit",
                                             std::string("QUARN: ") + e.sentence()),
                              o);
        }
        return "";
    } catch (const std::exception& e) {
        // Every other failure is logged with its kind label and where it happened, and the host
        // gets an empty answer.
        c.store.log_hook(where + " failed: " + kind_of(e) + ": " + e.what());
        return "";
    } catch (...) {
        c.store.log_hook(where + " failed: an unknown failure");
        return "";
    }
}

}  // namespace quarn
