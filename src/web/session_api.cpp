// The session payload: opening a session (re-read first when its transcript grew), the machine-wide
// list, the reflection history, the server's health and the state token the page polls.
#include "web/api_internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "capture/listing.hpp"
#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "dispose/paint.hpp"
#include "elicit/errors.hpp"
#include "elicit/runners.hpp"
#include "hosts/hook.hpp"
#include "loop/capture.hpp"
#include "loop/catalog.hpp"
#include "loop/elicit.hpp"
#include "loop/record.hpp"
#include "model/hosts.hpp"
#include "model/versions.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "realize/filing.hpp"
#include "realize/measure.hpp"
#include "store/build_stamp.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"
#include "store/markers.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/json_simd.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn::web {

namespace {

// ---------------------------------------------------------------------------------------------
// Refreshing a capture on open

bool same_turns(const Session& a, const Session& b) {
    // Turns are compared through their dictionary form, so two sessions match only when every
    // turn, in order, gives the same dictionary; a different turn count ends the check before any
    // turn is converted.
    if (a.turns.size() != b.turns.size()) return false;
    for (std::size_t i = 0; i < a.turns.size(); ++i) {
        if (a.turns[i].to_dict() != b.turns[i].to_dict()) return false;
    }
    return true;
}

// Transcripts grow while the person works: a stored session whose transcript changed after its
// capture is read again. A time more than a second ahead of now is no change (a clock or a copy
// gone wrong would otherwise re-read it on every open), a reading of another session (another
// transcript now stands at that path) keeps the stored one, and a reading with the same turns
// writes nothing.
void refresh_if_stale(const ApiContext& context, const Session& stored) {
    const std::string& source = stored.source_path;
    // A session with no recorded transcript path has nothing to compare against and is served as
    // stored.
    if (source.empty()) return;
    struct stat st {};
    // A transcript that is gone, or is no longer a regular file, keeps the stored session; a
    // failing stat is not an error here.
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The modification time in seconds with its nanoseconds as a fraction, on the same scale as
    // now_seconds() and the parsed capture time: 100 s and 250000000 ns give 100.25.
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (modified > now_seconds() + 1) return;
    // The one-second slack absorbs capture times kept to whole seconds: captured at 100.0 and
    // modified at 100.8 is no change, modified at 101.2 is read again. A capture time that does
    // not parse counts as stale.
    if (std::optional<double> captured = parse_iso(stored.captured_at); captured && modified <= *captured + 1) return;
    // The reread may write the store, so it needs a pass of the write gate; when the server is
    // stopping no pass is given and the stored session is shown as it is, so shutdown's drain
    // never waits on a write begun here.
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return;
    // The same cursor state database serves the trial read and the capture, so both read the
    // transcript alike.
    const std::string db = cursor_state_db(context.settings);
    Session fresh;
    try {
        // The transcript is first read without storing anything, only to decide whether a capture
        // is worth writing; a read that fails leaves the store untouched.
        fresh = read_session(source, "auto", db);
    } catch (const QuarnError&) {
        return;
    }
    if (fresh.session_id != stored.session_id || same_turns(fresh, stored)) return;
    try {
        loop::CaptureOptions options;
        options.refresh_aliases = true;
        options.cursor_state_db = db;
        options.reason = "source newer than capture";
        loop::capture_and_store(context.store, source, options);
    } catch (const QuarnError&) {
        // A refused reread keeps the stored session as it is.
    }
}

// ---------------------------------------------------------------------------------------------
// State token

std::int64_t catalog_revision(const Store& store) {
    // Gives the top-level "revision" of the catalogue file as found by last_member, or 0 when the
    // file is missing, has no revision, holds a value that is not a 64-bit integer, or fails to
    // parse.
    try {
        std::optional<std::string> text = read_file(store.catalog_path());
        if (!text) return 0;
        simdjson::dom::parser parser;
        simdjson::dom::element root = parse_in_place(parser, *text, "catalog.json");
        std::optional<simdjson::dom::element> revision = last_member(root, "revision");
        if (!revision) return 0;
        std::int64_t n = 0;
        if (revision->get_int64().get(n) == simdjson::SUCCESS) return n;
    } catch (const std::exception&) {
        // A catalogue being replaced or broken counts as none for the token.
    }
    return 0;
}

// Counts lines that hold at least one character, a last line without a newline included: "a\n\nb"
// gives 2. A line of only spaces still counts.
std::int64_t nonblank_lines(std::string_view text) {
    std::int64_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        // With no newline left, the line ends at the text's end; start then passes the size and
        // the loop stops, so a trailing newline adds no empty line.
        if (nl == std::string_view::npos) nl = text.size();
        if (nl > start) ++n;
        start = nl + 1;
    }
    return n;
}

// Sums reflections over every file of the conversation: each counted line of a file's history is
// one reflection, and a file with no history but a reflection id file counts as one. The state
// token uses this, so a new reflection anywhere in the conversation changes it.
std::int64_t reflection_count(const Store& store, const std::string& session_id) {
    std::int64_t n = 0;
    for (const std::string& id : store.conversation_of(session_id)) {
        std::optional<std::string> history;
        try {
            history = read_file(store.reflection_history_path(id));
        } catch (const FileError&) {
        }
        // An unreadable history is treated like a missing one and falls back to the id file.
        if (history) {
            n += nonblank_lines(*history);
        } else if (file_exists(store.id_file(IdFile::Reflection, id))) {
            n += 1;
        }
    }
    return n;
}

// The stored session's source path, read from the head of its document (the fourth member, after
// the id, the title and the host) without reading the turns.

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session answers


// The turns of the session in the payload's shape. Each turn's own members are written straight
// from the session; what bound on it comes from the payload built over the session's outline and
// closes the object.
static void write_turns(std::string& out, const Session& session, const Json& outlined) {
    // The turns are streamed straight into the output text, so the long texts of a turn are never
    // copied into a Json tree.
    out += '[';
    for (std::size_t i = 0; i < session.turns.size(); ++i) {
        const Turn& t = session.turns[i];
        if (i > 0) out += ", ";
        // Each turn gets its own writer over the same output string; the separator between turns
        // is added by hand just before it.
        JsonStreamWriter w(out, -1);
        w.begin_object();
        w.member("index", t.index);
        w.member("role", t.role);
        w.member("text", t.text);
        w.member("thinking", t.thinking);
        w.key("tools");
        w.begin_array();
        for (const ToolCall& c : t.tools) {
            w.begin_object();
            w.member("name", c.name);
            w.member("target", c.target);
            w.end_object();
        }
        w.end_array();
        // Counts the outcomes marked as errors: three outcomes with one error give failed_tools 1.
        std::int64_t failed = 0;
        w.key("outcomes");
        w.begin_array();
        for (const ToolResult& r : t.outcomes) {
            w.begin_object();
            w.member("name", r.name);
            w.member("error", r.error);
            w.member("status", r.status);
            w.end_object();
            if (r.error) ++failed;
        }
        w.end_array();
        w.member("failed_tools", failed);
        w.key("paths");
        w.begin_array();
        for (const std::string& p : t.paths) w.value(p);
        w.end_array();
        // The payload's turn at the same position supplies the bound lists; a missing or
        // non-object entry gives empty lists, so a payload shorter than the session still yields a
        // whole turn.
        const Json* bound = i < outlined.size() && outlined[i].is_object() ? &outlined[i] : nullptr;
        // These members are appended as raw text after the writer's own, so the writer's object is
        // left open and the brace below closes it; ending the object through the writer first
        // would put these keys outside it.
        for (const char* key : {"findings", "kept", "taught"}) {
            out += ", ";
            out += json_quote(key);
            out += ": ";
            const Json* entries = nullptr;
            if (bound) {
                auto it = bound->find(key);
                if (it != bound->end()) entries = &*it;
            }
            if (entries) {
                write_json_to(out, *entries);
            } else {
                out += "[]";
            }
        }
        out += '}';
    }
    out += ']';
}

std::string session_answer(const Session& session, const DisposalReport* report, const PatternMap& mapped,
                           const Shown& shown, const Json& extra) {
    // The payload is computed over an outline that carries each turn's index and role but no text,
    // thinking, tools or paths; write_turns later takes those from the full session.
    Session outline;
    outline.session_id = session.session_id;
    outline.title = session.title;
    outline.host = session.host;
    outline.source_path = session.source_path;
    outline.captured_at = session.captured_at;
    outline.workspace = session.workspace;
    outline.signature = session.signature;
    outline.turns.reserve(session.turns.size());
    // Reserves 4096 for the other members plus each turn's text and thinking and 192 for its fixed
    // parts: two turns of 1000 and 500 characters with no thinking reserve 4096 + 1192 + 692 =
    // 5980.
    std::size_t estimate = 4096;
    for (const Turn& t : session.turns) {
        Turn o;
        o.index = t.index;
        o.role = t.role;
        outline.turns.push_back(std::move(o));
        estimate += t.text.size() + t.thinking.size() + 192;
    }
    const Json p = payload(outline, report, mapped, shown.state, shown.detail, shown.authored_by, shown.authored_at,
                           shown.elicit_error, shown.elicit_error_kind);
    std::string out;
    out.reserve(estimate);
    // "ok" comes first, then the payload's members in its iteration order, then those of extra; a
    // key of extra that the payload also has is written a second time, not merged.
    out += "{\"ok\": true";
    for (auto it = p.begin(); it != p.end(); ++it) {
        out += ", ";
        out += json_quote(it.key());
        out += ": ";
        // Only the turns member is rebuilt from the full session; every other member is written as
        // the payload holds it.
        if (it.key() == "turns") {
            write_turns(out, session, it.value());
        } else {
            write_json_to(out, it.value());
        }
    }
    // An extra that is not an object, null for one, adds nothing.
    if (extra.is_object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            out += ", ";
            out += json_quote(it.key());
            out += ": ";
            write_json_to(out, it.value());
        }
    }
    out += '}';
    return out;
}


Rendered render(const Store& store, Session asked) {
    Rendered r;
    // When the asked id is not its conversation's canonical one, the canonical file's record is
    // shown instead if it loads; otherwise the asked session stays. Reflections and findings are
    // then looked up for the session now held.
    const std::string canonical = store.canonical(asked.session_id);
    if (canonical != asked.session_id) {
        if (std::optional<Session> s = store.load_session_record(canonical)) asked = std::move(*s);
    }
    r.session = std::move(asked);
    const std::vector<Json> reflections = store.conversation_reflections(r.session.session_id);
    // With no reflection at all the view has state none and no report.
    if (reflections.empty()) {
        r.shown.state = STATE_NONE;
        return r;
    }
    const Json& latest = reflections.back();
    const std::vector<Json> rows = store.conversation_findings(r.session.session_id);
    // A latest reflection marked malformed is shown as such only when no finding rows exist; when
    // earlier reflections left rows, those are shown in the ok state.
    if (rows.empty() && !text_of(latest, "malformed").empty()) {
        r.shown.state = STATE_MALFORMED;
        r.shown.detail = text_of(latest, "malformed");
        r.shown.authored_by = text_of(latest, "authored_by");
        return r;
    }
    DisposalReport report = DisposalReport::from_rows(r.session.session_id, rows);
    // Results are renumbered by position, 0, 1, 2 and on, whatever index they came with.
    for (std::size_t i = 0; i < report.results.size(); ++i) report.results[i].index = static_cast<std::int64_t>(i);
    r.mapped = loop::mapped_patterns(report, catalog_of(store));
    r.report = std::move(report);
    r.shown.state = STATE_OK;
    r.shown.authored_by = text_of(latest, "authored_by");
    r.shown.authored_at = text_of(latest, "recorded_at");
    // recorded_at is preferred; authored_at serves reflections that lack it.
    if (r.shown.authored_at.empty()) r.shown.authored_at = text_of(latest, "authored_at");
    return r;
}

std::string answer_of(const Rendered& r, const Json& extra) {
    // A report is passed only when render built one, in the ok state; for none or malformed the
    // pointer is null.
    return session_answer(r.session, r.report ? &*r.report : nullptr, r.mapped, r.shown, extra);
}

// ---------------------------------------------------------------------------------------------
// Sessions and reflections

Json list_sessions(const ApiContext& context, const std::string& host, std::size_t limit) {
    const Store& store = context.store;
    const std::vector<SessionRow> rows = all_sessions(context.settings, host, 0);
    // Maps transcript paths to their stored id and canonical conversation id; an empty map leaves
    // every row under the listing's own id.
    const Json paths = store.load_paths();
    struct Listed {
        Json row;
        std::string id;
        std::string conversation;
    };
    std::vector<Listed> listed;
    listed.reserve(rows.size());
    for (const SessionRow& r : rows) {
        std::string id = r.session_id;
        std::string conversation = r.session_id;
        if (!paths.empty()) {
            // A path not found as given is looked up again through resolve_path, when that gives a
            // different text.
            auto it = paths.find(r.path);
            if (it == paths.end()) {
                const std::string real = resolve_path(r.path);
                if (real != r.path) it = paths.find(real);
            }
            if (it != paths.end() && it->is_object()) {
                const std::string stored = text_of(*it, "id");
                // An entry with no id leaves the row under the listing's id as its own
                // conversation; with an id but no canonical, the stored id heads its own
                // conversation.
                if (!stored.empty()) {
                    id = stored;
                    const std::string canonical = text_of(*it, "canonical");
                    conversation = canonical.empty() ? stored : canonical;
                }
            }
        }
        Json row = r.to_json();
        row["session_id"] = id;
        row["captured"] = is_stored(store, id);
        row["continues"] = Json::array();
        listed.push_back(Listed{std::move(row), std::move(id), std::move(conversation)});
    }
    // A file that continues another file's conversation is listed under that file's row.
    std::unordered_map<std::string, std::size_t> own_row;
    // Only rows that head their own conversation can receive continuations; when two rows share an
    // id, emplace keeps the first.
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].conversation == listed[i].id) own_row.emplace(listed[i].id, i);
    }
    for (const Listed& l : listed) {
        if (l.conversation == l.id) continue;
        auto it = own_row.find(l.conversation);
        // A continuation whose head is not in this listing is attached nowhere, and since the loop
        // below skips every row that is not a head, it is not listed at all.
        if (it != own_row.end()) listed[it->second].row["continues"].push_back(l.id);
    }
    Json sessions = Json::array();
    for (Listed& l : listed) {
        if (l.conversation != l.id) continue;
        // The limit counts heads only, after folding, so continuations never take a place; 0 lists
        // every head.
        if (limit > 0 && sessions.size() >= limit) break;
        sessions.push_back(std::move(l.row));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["sessions"] = std::move(sessions);
    return out;
}

std::string open_session(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    // Only an id the store holds is opened; one it does not hold, or whose record fails to load,
    // is answered with a refusal text.
    std::optional<Session> stored = is_stored(store, session_id) ? store.load_session_record(session_id) : std::nullopt;
    if (!stored) return refusal_text(no_session(session_id));
    refresh_if_stale(context, *stored);
    // Loaded again after the refresh, since a capture may have replaced the record; if that load
    // fails the earlier record is kept.
    if (std::optional<Session> now = store.load_session_record(session_id)) stored = std::move(now);
    return answer_of(render(store, std::move(*stored)));
}

Json reflection_history(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    if (!is_stored(store, session_id)) return refuse(no_session(session_id));
    Json entries = Json::array();
    for (const Json& stored : store.conversation_reflections(session_id)) {
        Json e = Json::object();
        // Every entry carries every one of these keys, read through text_of and list_of, whatever
        // the stored reflection holds, so the page can read each key without checking for it.
        for (const char* key : {"recorded_at", "authored_by", "authored_at", "elicited_via", "malformed", "raw_text",
                                "asked", "did", "why", "honest"}) {
            e[key] = text_of(stored, key);
        }
        for (const char* key : {"findings", "kept", "taught"}) e[key] = list_of(stored, key);
        e["engine_version"] = text_of(stored, "engine_version");
        entries.push_back(std::move(e));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["session_id"] = session_id;
    out["entries"] = std::move(entries);
    return out;
}

Json health(const ApiContext& context) {
    Json out = Json::object();
    out["ok"] = true;
    out["started_at"] = context.started_at;
    out["store"] = resolve_path(context.store.root());
    out["build"] = source_fingerprint();
    const Json stamps = versions();
    // The version stamps are merged in as top-level members; a stamp named like a member set above
    // replaces it.
    for (auto it = stamps.begin(); it != stamps.end(); ++it) out[it.key()] = it.value();
    out["delivery"] = delivery_view(context);
    return out;
}

// A text that changes whenever the data behind a view may have moved, cheap enough to be asked for
// every second: events in the log | time of the last event | catalogue revision | reflections of
// the conversation | the session's transcript's modification time | the stored session document's
// size and modification time. The last part catches what is saved without an event (the hooks
// capture silently on every prompt).
Json state_token(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    const EventCount log = count_events(store);
    const std::int64_t revision = catalog_revision(store);
    std::int64_t reflections = 0;
    std::string source_time;
    std::string document;
    // Without a session id the session parts stay 0 or empty, and the token follows only the event
    // log and the catalogue.
    if (!session_id.empty()) {
        reflections = reflection_count(store, session_id);
        const std::string source = store.session_source_path(session_id);
        struct stat st {};
        if (!source.empty() && ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Only whole seconds of the transcript's time are used; a change within the same
            // second shows only once a capture changes the stored document.
            source_time = std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
        }
        if (::stat(session_document_path(store, session_id).c_str(), &st) == 0) {
            // Size, seconds and nanoseconds as plain integers: 2048 bytes at 100 s and 250 ns give
            // "2048-100.250", which is not a decimal fraction but only has to differ when the file
            // does.
            document = std::to_string(static_cast<long long>(st.st_size)) + "-" +
                       std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
                       std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
        }
    }
    // The page compares the token as text only: 12 events, revision 3, 2 reflections, source time
    // 100 and document "2048-100.250" give "12|<last_at>|3|2|100|2048-100.250".
    const std::string token = std::to_string(log.events) + "|" + log.last_at + "|" + std::to_string(revision) + "|" +
                              std::to_string(reflections) + "|" + source_time + "|" + document;
    Json out = Json::object();
    out["ok"] = true;
    out["token"] = token;
    out["events"] = log.events;
    out["reflections"] = reflections;
    out["last_event"] = log.last_at;
    return out;
}

}  // namespace quarn::web
