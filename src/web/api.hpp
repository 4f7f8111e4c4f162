#pragma once
// The JSON API behind the page: the machine-wide session list, capture by path and by uploaded file,
// opening a session (re-read first when its transcript has grown), a reflection written by the host's
// own assistant, the reflection history, the server's health, the cheap state token the page polls,
// and the views of what the person's sessions have realized: the realization with its rule taxonomy,
// a manual compile into a chosen project, the constraint with its rules files, the traits of one
// session, build drift and the plain catalogue.
//
// Every answer is one JSON object: {"ok": true, ...}, or the refusal {"ok": false, "refuse": sentence}
// for a condition the page must show. Nothing here keeps state between requests except what the
// running server shares on purpose (the write gate that lets it stop cleanly, and the count of
// reflections being written); every answer reads the store afresh. Every write goes through the loop
// operations; this layer only reads input, calls them and shapes the answer.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings.hpp"
#include "store/event_log.hpp"
#include "store/store.hpp"
#include "util/json.hpp"

namespace quarn::web {

// The largest transcript accepted, and the largest request body read (a transcript and room for
// the request around it).
inline constexpr std::size_t MAX_BYTES = 20971520;
inline constexpr std::size_t MAX_BODY = MAX_BYTES + 1048576;
inline constexpr const char* REFUSE_TOO_LARGE = "This file is larger than 20 MB.";

// Reflections written by host assistants at one time, in one server.
inline constexpr std::size_t MAX_ELICITATIONS = 2;
// Seconds between a compile and the earlier events that tell why it happened.
inline constexpr double COMPILE_CHAIN_SECONDS = 5;

inline constexpr const char* CAVEAT =
    "Silence is not proof a trait worked: the situation may simply not have arisen again.";
inline constexpr const char* DRIFT_NOTE =
    "The last write to this store came from code older than what is on disk. A long-running MCP server holds "
    "the modules it loaded at startup; restart it (reload the editor window) before trusting what it writes.";

// {"ok": false, "refuse": sentence}, invalid UTF-8 in the sentence replaced by U+FFFD.
Json refuse(const std::string& sentence);

// Lets the server stop without cutting through a write: every request that writes passes the gate
// for the time it writes; once the gate closes no new write begins, and the server waits (bounded)
// for the writes under way.
class WriteGate {
public:
    // A pass for one write; empty when the gate is closed.
    class Pass {
    public:
        Pass() = default;
        explicit Pass(WriteGate* gate) : gate_(gate) {}
        Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Pass& operator=(Pass&& other) noexcept;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass();
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        WriteGate* gate_ = nullptr;
    };

    Pass enter();
    void close();
    // Waits until no write is under way or the seconds have passed; true when none is.
    bool wait_idle(double seconds);

private:
    void leave();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t active_ = 0;
    bool closed_ = false;
};

// Which conversations have a reflection being written by a host assistant, at most
// MAX_ELICITATIONS at once and one per conversation.
class ElicitSlots {
public:
    enum class Taken { yes, conversation_busy, server_busy };
    Taken take(const std::string& conversation);
    void give_back(const std::string& conversation);

private:
    std::mutex mutex_;
    std::set<std::string> running_;
};

// What every operation answers against.
struct ApiContext {
    const Store& store;
    const Settings& settings;
    std::string started_at;       // the server's start time (ISO 8601)
    double elicit_timeout = 600;  // seconds a host assistant may take at most
    WriteGate& gate;
    ElicitSlots& slots;
};

// One request as the API sees it.
struct ApiRequest {
    std::string method;  // "GET" or "POST"
    std::string path;    // percent-decoded
    std::map<std::string, std::string> query;  // the first value of each name, percent-decoded
    std::string filename;  // the X-Quarn-Filename header as sent (percent-encoded), or empty
    std::string_view body; // the request's body, alive for the call
};

struct ApiAnswer {
    int status = 200;
    std::string body;  // one JSON object
};

// Routes one request under /api/ (or any POST) to its operation. A catalogue written by a newer
// engine answers 409; an unknown route 404; missing required input 400. POST /api/quit is the
// server's own and not routed here.
ApiAnswer answer_api(const ApiContext& context, const ApiRequest& request);

// %XX sequences decoded (a malformed one stays as it is; "+" is not a blank).
std::string percent_decoded(std::string_view text);

// Seconds since the epoch of an ISO 8601 time ("Z" or an offset; none means UTC), or nothing.
std::optional<double> parse_iso(std::string_view text);

// --- Sessions and reflections

// {"ok": true, "sessions": rows}: the machine-wide listing (newest first) with each file's stored id,
// "captured" and "continues" (the other files of its conversation); limit 0 or none means all.
Json list_sessions(const ApiContext& context, const std::string& host, std::size_t limit);

// Session answers are JSON text written as they are built, the turns one at a time.
std::string capture_path(const ApiContext& context, const std::string& path);
std::string capture_bytes(const ApiContext& context, std::string_view bytes, const std::string& name);
std::string open_session(const ApiContext& context, const std::string& session_id);

struct ElicitInput {
    std::string session_id;
    std::string via = "auto";
    std::string model;
    std::optional<Json> timeout;  // as sent; a whole number from 1 to the server's time-out counts
};
std::string run_elicit(const ApiContext& context, const ElicitInput& input);

Json reflection_history(const ApiContext& context, const std::string& session_id);
Json health(const ApiContext& context);
Json state_token(const ApiContext& context, const std::string& session_id);

// Replies whose marker named each trait, by trait key (markers.hpp's trait_key); and the number of
// them that name an entry (its "name", "text", "id" or one of its "classes", each key once).
std::map<std::string, std::int64_t> applied_counts(const EventLog& events);
std::int64_t applied_for(const std::map<std::string, std::int64_t>& counts, const Json& entry);

// --- Realization and constraint views

Json realization(const ApiContext& context);
Json compile_constraint(const ApiContext& context, const std::string& workspace, const std::string& host);
// Why the compile at that position happened: its own "cause" when it names one, else "reflection",
// "purge", "rebuild" or "manual" from the events just before it.
std::string compile_cause(const EventLog& events, std::size_t position);
Json constraint_view(const ApiContext& context, const std::string& session_id);
// {"drifted", "current", "last_write_build", "at"}, and "note" when drifted.
Json build_drift(const EventLog& events, const std::string& current);
Json within_session_view(const ApiContext& context, const std::string& session_id);
Json catalog_view(const ApiContext& context);
// The delivery mode in force, as the hooks read it.
std::string delivery_view(const ApiContext& context);

}  // namespace quarn::web
