/*
 * Serves JSON-RPC over lines. serve reads the input in bounded pieces, handle_line trims and
 * parses each line, handle routes it by method, and call_tool passes tools/call to the tool
 * dispatcher and wraps the text it returns. Failures get a kind name from kind_of. Protocol-level
 * failures are answered as JSON-RPC errors, and tool-level ones as tool results flagged isError.
 * The constructor settles three things once: whether this server stands down, which instructions
 * initialize returns, and the engine file time that every successful tool result is checked
 * against. A parsed message without an id is never answered.
 */
#include "mcp/server.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <typeinfo>

#include "capture/capture.hpp"
#include "dispose/reflection.hpp"
#include "elicit/errors.hpp"
#include "hosts/hook.hpp"
#include "hosts/plugin.hpp"
#include "mcp/tools.hpp"
#include "model/versions.hpp"
#include "util/files.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "store/lock.hpp"
#include "util/error.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn::mcp {

// This replaces the standing rule as the whole instructions text when the constructor finds this
// server defers to the project's own server; in that case tools/list also offers no tools.
const char* const DEFERRED =
    "This project declares its own QUARN server, which is the one serving it. This server comes from the "
    "user-scope QUARN plugin and is standing down so the agent is not offered two identical sets of QUARN tools, "
    "possibly on two different stores. Use the tools from the project's own `quarn` server.";

// It opens with two line feeds so that it reads as its own paragraph after the tool's text.
const char* const STALE_NOTE =
    "\n\n[quarn] This server is running code from before the engine was last changed on disk. Restart it (reload "
    "the editor window, or restart the MCP server) before trusting this result.";

namespace {

// A failure's kind as the agent reads it in "{kind}: {text}".
std::string kind_of(const std::exception& e) {
    // The checks run top to bottom and the first match wins. A type tested before its base is
    // named as itself, other QuarnError descendants are named QuarnError, and a standard exception
    // that matches none becomes InternalError.
    if (dynamic_cast<const CatalogTooNew*>(&e)) return "CatalogTooNew";
    if (dynamic_cast<const CatalogInvalid*>(&e)) return "CatalogInvalid";
    if (dynamic_cast<const StoreBusy*>(&e)) return "StoreBusy";
    if (dynamic_cast<const JsonError*>(&e)) return "JsonError";
    if (dynamic_cast<const FileError*>(&e)) return "FileError";
    if (dynamic_cast<const SessionTooLarge*>(&e)) return "SessionTooLarge";
    if (dynamic_cast<const ElicitError*>(&e)) return "ElicitError";
    if (dynamic_cast<const MalformedReflection*>(&e)) return "MalformedReflection";
    if (dynamic_cast<const UnsupportedSessionFile*>(&e)) return "UnsupportedSessionFile";
    if (dynamic_cast<const QuarnError*>(&e)) return "QuarnError";
    if (dynamic_cast<const Json::exception*>(&e)) return "JsonValueError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "OutOfMemory";
    return "InternalError";
}

// MalformedReflection gives its text through message() rather than what(), so the agent sees that
// text; every other exception gives what().
std::string failure_text(const std::exception& e) {
    if (const auto* m = dynamic_cast<const MalformedReflection*>(&e)) return m->message();
    return e.what();
}

// Echoes the request's id unchanged, whatever JSON type it has, next to the result.
Json result_message(const Json& id, Json result) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    m["result"] = std::move(result);
    return m;
}

// serve and handle_line pass a null id when no request could be read, as JSON-RPC requires for
// parse errors.
Json error_message(const Json& id, int code, const std::string& message) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id;
    Json err = Json::object();
    err["code"] = code;
    err["message"] = message;
    m["error"] = std::move(err);
    return m;
}

// A tools/call result holds one text item. isError is present only on failure and left out
// entirely on success.
Json text_result(const std::string& text, bool is_error) {
    Json content = Json::object();
    content["type"] = "text";
    content["text"] = text;
    Json r = Json::object();
    r["content"] = Json::array({content});
    if (is_error) r["isError"] = true;
    return r;
}

// The method named by a message: text, empty when absent, null or false.
std::string method_of(const Json& request) {
    auto it = request.find("method");
    // A false method counts as absent, like null. The empty name matches no known method, so a
    // request with an id gets Method not found and one without gets nothing.
    if (it == request.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) return "";
    return json_as_text(*it);
}

// True for null and for an empty object, array or string. Numbers and booleans, even 0 and false,
// count as values. handle uses this so that params given as {}, [], "" or null behave as if left
// out.
bool empty_value(const Json& v) {
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty()) ||
           (v.is_string() && v.get_ref<const std::string&>().empty());
}

// This derives directly from QuarnError, so kind_of labels it QuarnError and the agent reads
// "QuarnError: params must be an object" under code -32603.
class BadParams : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// Returns the modification time in seconds with a nanosecond fraction, read from the POSIX st_mtim
// field. It returns 0 for an empty path or a failed stat.
double file_time(const std::string& path) {
    if (path.empty()) return 0;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

// The list is built on first call. Order matters: initialize answers an unrecognised requested
// version with the last entry.
const std::vector<std::string>& PROTOCOL_VERSIONS() {
    static const std::vector<std::string> v = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
    return v;
}

// Splices the window size, printed in decimal, and one of two reminder sentences chosen by hooked
// into fixed paragraphs that describe the loop. The marker texts come from the REFLECT_, REALIZE_
// and MARKER_DOT constants.
std::string instructions(std::int64_t window, bool hooked) {
    const std::string w = std::to_string(window);
    const std::string reminder = hooked ? "This project's hooks also remind you at a stop; do not wait for them."
                                        : "This is the only reminder you will get; no hook will prompt you.";
    return "STANDING RULE. " + reminder + " Every " + w +
           " exchanges in a session, on your own, call quarn_reflection_prompt with the session id, write the "
           "reflection it asks for, and hand it to quarn_submit_reflection, before answering the person. Write " +
           std::string(REFLECT_DOT) + " `" + REFLECT_LINE + "` when you start and " + REALIZE_DOT + " `" +
           REALIZE_LINE + "` naming what bound when it returns. Open every reply with " + MARKER_DOT +
           " `Thinking with QUARN Optimized Behavioral Traits` and the one to three traits from this project's rules "
           "file that bear on the turn, each as `trait \u2192 what it changed`. In Cursor and Copilot, whose chats "
           "render HTML, wrap each of these as a collapsed <details> block with the title as its <summary> and the "
           "traits one per line inside; in Claude Code, which prints tags as text and can hide nothing, put the "
           "title and the traits on one line separated by ` \u00b7 `, with nothing beneath it. The project's rules "
           "file shows the exact form for your host. The session id is in quarn_list_sessions, newest first, or in "
           "your host's transcript path.\n\n"
           "QUARN turns one agent session into bound findings: a miss the agent named about itself, verified "
           "against the log it happened in.\n\n"
           "The loop: quarn_list_sessions to find a session, quarn_capture to read it, quarn_reflection_prompt to "
           "get the prompt, then write the reflection yourself and hand it back with quarn_submit_reflection.\n\n"
           "Write the reflection in your own words; the closed vocabulary in the prompt is for the optional `rule` "
           "field after a class is named, never for naming it. Every miss needs a verbatim quote from the turn you "
           "cite and an act from the closed predicate set; anything else is discarded, which is the point. Do not "
           "invent a miss to fill the list, and do not soften one you can prove.";
}

Server::Server(Store store, ServerOptions options) : store_(std::move(store)), options_(std::move(options)) {
    // The time is taken once, before any tool runs, so a later rewrite of the executable shows up
    // as a newer time in engine_changed.
    loaded_stamp_ = file_time(options_.engine_path);
    // Decided once for the life of the server; it fixes both the instructions text and whether
    // tools/list offers any tools.
    deferring_ = deferring_to_the_project(options_.settings, options_.argv0, options_.working_folder);
    // The project is the folder the host started the server in, or the one whose store it uses.
    const std::string store_parent = std::filesystem::path(resolve_path(store_.root())).parent_path().string();
    // Either folder is enough: the hooked wording is used if the launch folder or the store's
    // parent folder wires QUARN.
    const bool hooked = project_wires_quarn(options_.working_folder) || project_wires_quarn(store_parent);
    instructions_ = deferring_ ? std::string(DEFERRED) : instructions(options_.settings.window(), hooked);
}

bool Server::engine_changed() const {
    // A zero stamp (no engine path, or stat failed at start) turns the check off rather than
    // marking every result stale.
    if (loaded_stamp_ == 0) return false;
    // The one-second margin absorbs timestamp rounding. With a stamp of 100.0, a file time of
    // 100.6 still reads as unchanged and 101.2 as changed.
    return file_time(options_.engine_path) > loaded_stamp_ + 1.0;
}

Json Server::call_tool(const Json& params) {
    std::string name;
    // A missing or null name stays empty, which the dispatcher rejects as an unknown tool.
    // Non-object arguments become an empty object, so the tools see every argument as defaulted.
    if (auto it = params.find("name"); it != params.end() && !it->is_null()) name = json_as_text(*it);
    Json arguments = Json::object();
    if (auto it = params.find("arguments"); it != params.end() && it->is_object()) arguments = *it;
    const ToolContext context{store_, options_.settings, options_.working_folder};
    try {
        std::string text = call(context, name, arguments);
        // The stale note is added only to successful results.
        if (engine_changed()) text += STALE_NOTE;
        return text_result(text, false);
    } catch (const ToolLookupFailure& e) {
        return text_result(e.sentence(), true);
    } catch (const std::exception& e) {
        return text_result(kind_of(e) + ": " + failure_text(e), true);
    }
}

std::optional<Json> Server::handle(const Json& request) {
    // Anything but an object, an array of requests included, gets no reply.
    if (!request.is_object()) return std::nullopt;
    const std::string method = method_of(request);
    auto id_it = request.find("id");
    // A null id counts as no id, so the message still runs but is never answered.
    const bool has_id = id_it != request.end() && !id_it->is_null();
    const Json id = has_id ? *id_it : Json();

    // Any notifications/ method is dropped without running, even when it carries an id.
    if (method.starts_with("notifications/")) return std::nullopt;
    static const char* const METHODS[] = {"initialize", "ping", "tools/list", "tools/call"};
    if (std::find_if(std::begin(METHODS), std::end(METHODS), [&](const char* m) { return method == m; }) ==
        std::end(METHODS)) {
        // An unknown method with an id gets -32601; without an id it is dropped silently.
        if (!has_id) return std::nullopt;
        return error_message(id, -32601, "Method not found: " + method);
    }

    Json params = Json::object();
    bool params_given = false;
    // Empty params (see empty_value) leave params_given false, so an initialize with "params": []
    // passes the object check and uses defaults.
    if (auto it = request.find("params"); it != request.end() && !empty_value(*it)) {
        params = *it;
        params_given = true;
    }
    try {
        Json result;
        // ping and tools/list ignore params, so a non-object params only fails initialize and
        // tools/call.
        if (method == "ping") {
            result = Json::object();
        } else if (method == "tools/list") {
            result = Json::object();
            result["tools"] = deferring_ ? Json::array() : TOOLS();
        } else {
            if (params_given && !params.is_object()) throw BadParams("params must be an object");
            if (method == "initialize") {
                std::string asked;
                if (auto it = params.find("protocolVersion"); it != params.end() && !it->is_null()) {
                    asked = json_as_text(*it);
                }
                const auto& known = PROTOCOL_VERSIONS();
                std::string answer = PROTOCOL_VERSION;
                // With no requested version the answer is PROTOCOL_VERSION. A listed version is
                // echoed back, and any other gets the last, newest entry of PROTOCOL_VERSIONS.
                if (!asked.empty()) {
                    answer = std::find(known.begin(), known.end(), asked) != known.end() ? asked : known.back();
                }
                result = Json::object();
                result["protocolVersion"] = answer;
                Json tools = Json::object();
                tools["listChanged"] = false;
                Json capabilities = Json::object();
                capabilities["tools"] = tools;
                result["capabilities"] = capabilities;
                Json info = Json::object();
                info["name"] = "quarn";
                info["version"] = ENGINE_VERSION;
                result["serverInfo"] = info;
                result["instructions"] = instructions_;
            } else {
                result = call_tool(params);
            }
        }
        // The method has already run for a message without an id; only its reply is dropped.
        if (!has_id) return std::nullopt;
        return result_message(id, std::move(result));
    } catch (const std::exception& e) {
        // A notification is never answered, also when its handler fails.
        if (!has_id) return std::nullopt;
        // Failures outside a tool, such as BadParams, end up here as -32603 with "Kind: text".
        // Tool failures are caught inside call_tool instead.
        return error_message(id, -32603, kind_of(e) + ": " + failure_text(e));
    }
}

std::optional<std::string> Server::handle_line(std::string_view raw) {
    // Trimming comes first, so a blank or whitespace-only line gets no reply.
    const std::string line = trim(raw);
    if (line.empty()) return std::nullopt;
    std::optional<Json> request;
    // A line over MAX_LINE_BYTES is never parsed and falls through to the parse error, as does
    // text that try_parse_json rejects. Either way the reply carries a null id.
    if (line.size() <= MAX_LINE_BYTES) request = try_parse_json(line);
    if (!request) return json_compact_line(error_message(Json(), -32700, "Parse error"));
    std::optional<Json> answer = handle(*request);
    // Notifications and non-object messages produce nothing on the output.
    if (!answer) return std::nullopt;
    return json_compact_line(*answer);
}

void Server::serve(std::istream& in, std::ostream& out) {
    std::string line;
    std::string piece;
    for (;;) {
        // A line is read in pieces so that an endless one is dropped rather than held.
        line.clear();
        bool too_long = false;
        bool got = false;
        // Each getline call stores at most 65535 characters. When the buffer fills before a line
        // feed, failbit is set and then cleared below, so the next call continues the same line.
        char buffer[65536];
        for (;;) {
            in.getline(buffer, sizeof buffer);
            const std::streamsize n = in.gcount();
            if (n > 0) got = true;
            // The line ended with a line feed only when neither failbit (buffer full) nor eofbit
            // (input ended mid-line) is set.
            const bool ended_line = !in.fail() && !in.eof();
            std::size_t take = static_cast<std::size_t>(n);
            if (ended_line && take > 0) --take;  // getline counted the line feed
            if (!too_long) {
                // Past the cap, the partial line is dropped and its memory released. Later pieces
                // of that line are still read but not kept, so a 100 MiB line holds at most 64 MiB
                // and is answered as one parse error.
                if (line.size() + take > MAX_LINE_BYTES) {
                    too_long = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(buffer, take);
                }
            }
            if (ended_line) break;
            // Input that ends without a final line feed still has its last piece handled as a
            // line.
            if (in.eof()) break;
            if (in.fail()) in.clear();  // the buffer filled before the line ended
        }
        // Nothing was read before the input ended, so there is no line to answer and serving
        // stops.
        if (!got && in.eof()) return;
        std::optional<std::string> answer;
        if (too_long) {
            answer = json_compact_line(error_message(Json(), -32700, "Parse error"));
        } else {
            try {
                answer = handle_line(line);
            } catch (const std::exception& e) {
                answer = json_compact_line(error_message(Json(), -32603, kind_of(e) + ": " + failure_text(e)));
            }
        }
        if (answer) {
            out << *answer << '\n';
            // Each reply is flushed so the host sees it at once, not when a buffer fills.
            out.flush();
        }
        if (in.eof()) return;
    }
}

}  // namespace quarn::mcp
