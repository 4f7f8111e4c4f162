#include "web/api.hpp"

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

Json refuse(const std::string& sentence) {
    Json r = Json::object();
    r["ok"] = false;
    // A sentence may name what the request named (a path, an id), which can be any bytes: the
    // answer stays valid UTF-8, so valid JSON.
    r["refuse"] = sanitize_utf8(sentence);
    return r;
}

// ---------------------------------------------------------------------------------------------
// What the server shares between requests

WriteGate::Pass& WriteGate::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        if (gate_) gate_->leave();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

WriteGate::Pass::~Pass() {
    if (gate_) gate_->leave();
}

WriteGate::Pass WriteGate::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return Pass();
    ++active_;
    return Pass(this);
}

void WriteGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ > 0) --active_;
    if (active_ == 0) idle_.notify_all();
}

void WriteGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

bool WriteGate::wait_idle(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return active_ == 0; });
}

ElicitSlots::Taken ElicitSlots::take(const std::string& conversation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.count(conversation) > 0) return Taken::conversation_busy;
    if (running_.size() >= MAX_ELICITATIONS) return Taken::server_busy;
    running_.insert(conversation);
    return Taken::yes;
}

void ElicitSlots::give_back(const std::string& conversation) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(conversation);
}

// ---------------------------------------------------------------------------------------------
// The event log

void EventLog::index_lines() {
    std::size_t start = 0;
    while (start < text_.size()) {
        std::size_t nl = text_.find('\n', start);
        if (nl == std::string::npos) nl = text_.size();
        if (nl > start) lines_.emplace_back(start, nl - start);
        start = nl + 1;
    }
    parsed_.resize(lines_.size());
}

EventLog EventLog::of(const Store& store) {
    EventLog log;
    try {
        if (std::optional<std::string> text = read_file(store.memory_path())) log.text_ = std::move(*text);
    } catch (const FileError&) {
        // An unreadable log reads as an empty one: the views still answer.
    }
    log.index_lines();
    return log;
}

EventLog EventLog::of(const std::vector<Json>& events) {
    EventLog log;
    for (const Json& e : events) log.text_ += json_line(e);
    log.index_lines();
    return log;
}

std::string_view EventLog::line(std::size_t i) const {
    return std::string_view(text_).substr(lines_[i].first, lines_[i].second);
}

const Json& EventLog::at(std::size_t i) const {
    if (!parsed_[i]) {
        std::optional<Json> event = try_parse_json(line(i));
        parsed_[i] = event && event->is_object() ? std::move(*event) : Json::object();
    }
    return *parsed_[i];
}

bool EventLog::is(std::size_t i, std::string_view kind) const {
    const std::string_view l = line(i);
    if (l.find(kind) == std::string_view::npos) return false;
    std::string spaced = "\"event\": \"";
    spaced += kind;
    spaced += '"';
    std::string compact = "\"event\":\"";
    compact += kind;
    compact += '"';
    if (l.find(spaced) == std::string_view::npos && l.find(compact) == std::string_view::npos) return false;
    const Json& e = at(i);
    auto it = e.find("event");
    return it != e.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

std::optional<double> parse_iso(std::string_view t) {
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > t.size()) return false;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = t[pos + i];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (t.size() < 19 || !digits(0, 4, year) || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' ||
        !digits(8, 2, day) || (t[10] != 'T' && t[10] != ' ') || !digits(11, 2, hour) || t[13] != ':' ||
        !digits(14, 2, minute) || t[16] != ':' || !digits(17, 2, second)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    double fraction = 0;
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        const std::size_t first = pos;
        double scale = 0.1;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            fraction += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == first) return std::nullopt;
    }
    long offset = 0;
    if (pos < t.size()) {
        if (t[pos] == 'Z' || t[pos] == 'z') {
            ++pos;
        } else if (t[pos] == '+' || t[pos] == '-') {
            int oh = 0, om = 0;
            if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
                return std::nullopt;
            }
            offset = (oh * 60L + om) * 60L * (t[pos] == '-' ? -1 : 1);
            pos += 6;
        } else {
            return std::nullopt;
        }
    }
    if (pos != t.size()) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const time_t base = ::timegm(&tm);
    return static_cast<double>(base) + fraction - static_cast<double>(offset);
}

namespace {

constexpr const char* STOPPING = "The server is stopping; nothing was written.";

std::string no_session(const std::string& id) { return "No captured session '" + id + "'."; }

std::string refusal_text(const std::string& sentence) { return json_compact_line(refuse(sentence)); }

bool is_stored(const Store& store, const std::string& id) {
    return !id.empty() && file_exists(path_join(store.sessions(), safe_id(id) + ".json"));
}

std::string session_document_path(const Store& store, const std::string& id) {
    return path_join(store.sessions(), safe_id(id) + ".json");
}

// A member as text: a string as it is, another value in its JSON form, empty when absent or null.
std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it == object.end() ? std::string() : json_as_text(*it);
}

Json list_of(const Json& object, const char* key) {
    if (!object.is_object()) return Json::array();
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : Json::array();
}

std::int64_t count_of(std::size_t n) { return static_cast<std::int64_t>(n); }

// The catalogue as it stands; loading may seed a store that has none, so it holds the lock.
Catalog catalog_of(const Store& store) {
    StoreLock lock(store);
    return load_catalog(store);
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Session answers

// The reflection state and the texts shown with a session.
struct Shown {
    std::string state;  // empty: "ok" with a report, "none" without
    std::string detail;
    std::string authored_by;
    std::string authored_at;
    std::string elicit_error;
    std::string elicit_error_kind;
};

// The turns of the session in the payload's shape. Each turn's own members are written straight
// from the session; what bound on it comes from the payload built over the session's outline and
// closes the object.
void write_turns(std::string& out, const Session& session, const Json& outlined) {
    out += '[';
    for (std::size_t i = 0; i < session.turns.size(); ++i) {
        const Turn& t = session.turns[i];
        if (i > 0) out += ", ";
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
        const Json* bound = i < outlined.size() && outlined[i].is_object() ? &outlined[i] : nullptr;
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

// {"ok": true, every member of the session's payload, then `extra`'s members}, written piece by
// piece: a long session's text is copied once, into the answer, and never into a tree.
std::string session_answer(const Session& session, const DisposalReport* report, const PatternMap& mapped,
                           const Shown& shown, const Json& extra = Json::object()) {
    Session outline;
    outline.session_id = session.session_id;
    outline.title = session.title;
    outline.host = session.host;
    outline.source_path = session.source_path;
    outline.captured_at = session.captured_at;
    outline.workspace = session.workspace;
    outline.signature = session.signature;
    outline.turns.reserve(session.turns.size());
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
    out += "{\"ok\": true";
    for (auto it = p.begin(); it != p.end(); ++it) {
        out += ", ";
        out += json_quote(it.key());
        out += ": ";
        if (it.key() == "turns") {
            write_turns(out, session, it.value());
        } else {
            write_json_to(out, it.value());
        }
    }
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

// What the page shows for a session: the sum of what has bound in its conversation, over every
// window and every transcript file of it.
struct Rendered {
    Session session;
    std::optional<DisposalReport> report;
    PatternMap mapped;
    Shown shown;
};

Rendered render(const Store& store, Session asked) {
    Rendered r;
    const std::string canonical = store.canonical(asked.session_id);
    if (canonical != asked.session_id) {
        if (std::optional<Session> s = store.load_session_record(canonical)) asked = std::move(*s);
    }
    r.session = std::move(asked);
    const std::vector<Json> reflections = store.conversation_reflections(r.session.session_id);
    if (reflections.empty()) {
        r.shown.state = STATE_NONE;
        return r;
    }
    const Json& latest = reflections.back();
    const std::vector<Json> rows = store.conversation_findings(r.session.session_id);
    if (rows.empty() && !text_of(latest, "malformed").empty()) {
        r.shown.state = STATE_MALFORMED;
        r.shown.detail = text_of(latest, "malformed");
        r.shown.authored_by = text_of(latest, "authored_by");
        return r;
    }
    DisposalReport report = DisposalReport::from_rows(r.session.session_id, rows);
    for (std::size_t i = 0; i < report.results.size(); ++i) report.results[i].index = static_cast<std::int64_t>(i);
    r.mapped = loop::mapped_patterns(report, catalog_of(store));
    r.report = std::move(report);
    r.shown.state = STATE_OK;
    r.shown.authored_by = text_of(latest, "authored_by");
    r.shown.authored_at = text_of(latest, "recorded_at");
    if (r.shown.authored_at.empty()) r.shown.authored_at = text_of(latest, "authored_at");
    return r;
}

std::string answer_of(const Rendered& r, const Json& extra = Json::object()) {
    return session_answer(r.session, r.report ? &*r.report : nullptr, r.mapped, r.shown, extra);
}

// ---------------------------------------------------------------------------------------------
// Capture

// Captures one file (no "~" expansion) and answers the rendered session.
std::string capture_file(const ApiContext& context, const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) return refusal_text("No file at " + path + ".");
        return refusal_text("Could not read " + path + ": " + std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) return refusal_text("No file at " + path + ".");
    if (static_cast<std::uint64_t>(st.st_size) > MAX_BYTES) return refusal_text(REFUSE_TOO_LARGE);
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return refusal_text(STOPPING);
    loop::Captured captured;
    try {
        loop::CaptureOptions options;
        options.refresh_aliases = true;
        options.cursor_state_db = cursor_state_db(context.settings);
        captured = loop::capture_and_store(context.store, path, options);
    } catch (const UnsupportedSessionFile& e) {
        return refusal_text(e.sentence());
    } catch (const SessionKept& e) {
        return refusal_text(e.sentence());
    }
    return answer_of(render(context.store, std::move(captured.session)));
}

// The name an upload is stored under: the name as the page sent it (percent-encoded), decoded, its
// last component after "/" or "\", "session.jsonl" when that is empty. Nothing for a name that is
// not UTF-8 or holds a control character.
std::optional<std::string> upload_name(const std::string& sent) {
    std::string name = percent_decoded(sent);
    if (!is_valid_utf8(name)) return std::nullopt;
    for (char32_t c : to_u32(name)) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
    }
    const std::size_t cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    if (name.empty()) name = "session.jsonl";
    return name;
}

// ---------------------------------------------------------------------------------------------
// Refreshing a capture on open

bool same_turns(const Session& a, const Session& b) {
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
    if (source.empty()) return;
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    if (modified > now_seconds() + 1) return;
    if (std::optional<double> captured = parse_iso(stored.captured_at); captured && modified <= *captured + 1) return;
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return;
    const std::string db = cursor_state_db(context.settings);
    Session fresh;
    try {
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
// Elicitation

bool acceptable_model(std::string_view model) {
    if (model.empty() || model.size() > 128) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(model.front())) return false;
    for (char c : model.substr(1)) {
        if (!alnum(c) && std::string_view("._:/@+-").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Seconds the assistant may take: a whole number from 1 to the server's time-out, else that time-out.
double timeout_of(const std::optional<Json>& sent, double server) {
    if (!sent || !sent->is_number()) return server;
    const double n = sent->get<double>();
    if (n != std::floor(n) || n < 1 || n > server) return server;
    return n;
}

// After a whole-session run the session's findings are this run's rows and whatever another process
// appended while it ran; the rows stored before it began are replaced. A file that no longer starts
// with those rows was rewritten meanwhile and is left as it is.
void replace_earlier_rows(const Store& store, const std::string& session_id, const std::vector<Json>& before) {
    if (before.empty()) return;
    StoreLock lock(store);
    const std::vector<Json> now = store.load_findings(session_id);
    if (now.size() < before.size() || !std::equal(before.begin(), before.end(), now.begin())) return;
    store.save_findings(session_id, std::vector<Json>(now.begin() + static_cast<std::ptrdiff_t>(before.size()), now.end()));
}

std::string elicit_failed(const Store& store, const Session& session, const std::string& sentence, const char* kind) {
    Rendered r = render(store, session);
    r.shown.elicit_error = sentence;
    r.shown.elicit_error_kind = kind;
    return answer_of(r);
}

// ---------------------------------------------------------------------------------------------
// State token

struct LogSummary {
    std::int64_t events = 0;
    std::string last_at;
};

// Counts the lines of the event log without parsing them (the file is mapped, not copied), and
// reads the time of the newest line that parses.
LogSummary summarize_log(const std::string& path) {
    LogSummary s;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        return s;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return s;
    const char* data = static_cast<const char*>(mapped);
    const char* end = data + size;
    for (const char* p = data; p < end;) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        ++s.events;
        if (nl == nullptr) break;
        p = static_cast<const char*>(nl) + 1;
    }
    // Newest first; a torn last line is passed over.
    std::size_t upto = size;
    for (int tries = 0; tries < 16 && upto > 0; ++tries) {
        std::size_t stop = upto;
        if (data[stop - 1] == '\n') --stop;
        std::size_t begin = stop;
        while (begin > 0 && data[begin - 1] != '\n') --begin;
        if (stop > begin) {
            std::optional<Json> event = try_parse_json(std::string_view(data + begin, stop - begin));
            if (event && event->is_object()) {
                s.last_at = text_of(*event, "at");
                break;
            }
        }
        upto = begin;
    }
    ::munmap(mapped, size);
    return s;
}

std::int64_t catalog_revision(const Store& store) {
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

std::int64_t nonblank_lines(std::string_view text) {
    std::int64_t n = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        if (nl > start) ++n;
        start = nl + 1;
    }
    return n;
}

std::int64_t reflection_count(const Store& store, const std::string& session_id) {
    std::int64_t n = 0;
    for (const std::string& id : store.conversation_of(session_id)) {
        std::optional<std::string> history;
        try {
            history = read_file(store.reflection_history_path(id));
        } catch (const FileError&) {
        }
        if (history) {
            n += nonblank_lines(*history);
        } else if (file_exists(path_join(store.reflections(), safe_id(id) + ".json"))) {
            n += 1;
        }
    }
    return n;
}

// The stored session's source path, read from the head of its document (the fourth member, after
// the id, the title and the host) without reading the turns.
std::string stored_source_path(const Store& store, const std::string& session_id) {
    const int fd = ::open(session_document_path(store, session_id).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string head(65536, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    // Quotation marks inside a string are escaped, so the first unescaped key is the member.
    static constexpr std::string_view KEY = "\"source_path\": ";
    const std::size_t at = head.find(KEY);
    if (at == std::string::npos) return "";
    const std::size_t first = at + KEY.size();
    if (first >= head.size() || head[first] != '"') return "";
    std::size_t i = first + 1;
    while (i < head.size() && head[i] != '"') i += head[i] == '\\' ? 2 : 1;
    if (i >= head.size()) return "";
    std::optional<Json> value = try_parse_json(std::string_view(head).substr(first, i - first + 1));
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// ---------------------------------------------------------------------------------------------
// Realization

// The rule and family an id is filed as, when it is a rule id; empty texts otherwise.
Json filed_as(const std::string& id) {
    const Rule* r = is_rule(id) ? rule(id) : nullptr;
    const Family* f = r ? family_of(r->id) : nullptr;
    Json e = Json::object();
    e["rule"] = r ? r->id : std::string();
    e["rule_name"] = r ? r->name : std::string();
    e["family"] = f ? f->id : std::string();
    e["family_name"] = f ? f->name : std::string();
    e["family_question"] = f ? f->question : std::string();
    return e;
}

std::string named_standing(bool standing, bool repeats) {
    if (standing) return "standing";
    return repeats ? "repeated within one conversation" : "observed once";
}

struct Marks {
    std::set<std::string> standing;
    std::set<std::string> compiled;
};

Json pattern_entry(const Pattern& p, const Marks& marks) {
    Json e = filed_as(p.id);
    e["id"] = p.id;
    e["name"] = p.name;
    e["trigger"] = p.trigger;
    e["behavior"] = p.behavior;
    e["axiom"] = p.axiom;
    e["conflict"] = p.conflict;
    e["origin"] = p.origin;
    e["n_sessions"] = p.n_sessions;
    e["n_occurrences"] = count_of(p.n_occurrences());
    e["repeats_within_a_session"] = p.repeats_within_a_session();
    e["seen_in"] = p.seen_in;
    e["classes"] = p.classes;
    e["candidate"] = false;
    e["standing"] = named_standing(marks.standing.count(p.id) > 0, p.repeats_within_a_session());
    e["compiled"] = marks.compiled.count(p.id) > 0;
    return e;
}

Json preserve_entry(const Preserve& p, const Marks& marks) {
    Json e = filed_as(p.id);
    e["id"] = p.id;
    e["text"] = p.text;
    e["origin"] = p.origin;
    e["n_sessions"] = p.n_sessions;
    e["n_occurrences"] = count_of(p.n_occurrences());
    e["repeats_within_a_session"] = p.repeats_within_a_session();
    e["seen_in"] = p.seen_in;
    e["classes"] = p.classes;
    e["candidate"] = false;
    e["standing"] = named_standing(marks.standing.count(p.id) > 0, p.repeats_within_a_session());
    e["compiled"] = marks.compiled.count(p.id) > 0;
    return e;
}

Json candidate_entry(const Candidate& c, const FilingMap& filed, const Marks& marks) {
    auto rule_of = filed.find(c.key);
    Json e = filed_as(rule_of == filed.end() ? std::string() : rule_of->second);
    e["id"] = nullptr;
    e["name"] = c.first_class();
    e["text"] = c.first_class();
    e["trigger"] = "";
    e["behavior"] = "";
    e["axiom"] = c.axioms.empty() ? std::string() : c.axioms.front();
    e["conflict"] = "";
    e["origin"] = "user";
    e["n_sessions"] = count_of(c.n_sessions());
    e["n_occurrences"] = count_of(c.n_occurrences());
    e["repeats_within_a_session"] = c.repeats_within_a_session();
    e["seen_in"] = c.seen_in;
    e["classes"] = c.classes;
    e["candidate"] = true;
    e["standing"] = c.standing();
    e["compiled"] = marks.compiled.count(c.key) > 0;
    return e;
}

// Entries that stand come first, then those that repeat within one conversation, then the rest;
// within each, the most occurrences first.
void sort_entries(Json& entries) {
    auto rank = [](const Json& e) {
        const std::string standing = text_of(e, "standing");
        const std::string head = standing.substr(0, standing.find(" \u00b7"));
        if (head == "standing") return 0;
        if (head == "repeated within one conversation") return 1;
        return 2;
    };
    auto occurrences = [](const Json& e) {
        auto it = e.find("n_occurrences");
        return it != e.end() && it->is_number() ? it->get<std::int64_t>() : 0;
    };
    Json::array_t& list = entries.get_ref<Json::array_t&>();
    std::stable_sort(list.begin(), list.end(), [&](const Json& a, const Json& b) {
        const int ra = rank(a), rb = rank(b);
        if (ra != rb) return ra < rb;
        return occurrences(a) > occurrences(b);
    });
}

// One rules file of a project, and whether it holds the block in its own form.
Json rules_file_entry(const std::string& file, const std::string& block) {
    std::optional<std::string> text;
    try {
        text = read_file(file);
    } catch (const FileError&) {
    }
    Json e = Json::object();
    e["path"] = file;
    e["exists"] = text.has_value();
    const std::size_t begin = text ? text->find(RULES_BEGIN) : std::string::npos;
    e["has_block"] = begin != std::string::npos;
    e["bytes"] = count_of(text ? text->size() : 0);
    e["hand_written_bytes"] = count_of(!text ? 0 : begin == std::string::npos ? text->size() : begin);
    e["in_sync"] = text.has_value() && !block.empty() && text->find(block) != std::string::npos;
    return e;
}

// ---------------------------------------------------------------------------------------------
// Routing

Json body_object(std::string_view body) {
    if (body.empty()) return Json::object();
    std::optional<Json> parsed = try_parse_json(body);
    return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

ApiAnswer json_answer(const Json& value, int status = 200) { return ApiAnswer{status, json_compact_line(value)}; }

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

ApiAnswer route(const ApiContext& context, const ApiRequest& r) {
    const std::string& path = r.path;
    auto query = [&](const char* name, const std::string& fallback = "") {
        auto it = r.query.find(name);
        return it == r.query.end() ? fallback : it->second;
    };
    auto rest_after = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!starts_with(path, prefix)) return std::nullopt;
        return path.substr(prefix.size());
    };
    if (r.method == "GET") {
        if (path == "/api/sessions") {
            std::string host = query("host", "all");
            if (host.empty()) host = "all";
            const std::string limit = query("limit");
            // A number too long to hold asks for more rows than there are: all of them.
            const std::size_t n = all_digits(limit) && limit.size() <= 18 ? std::stoull(limit) : 0;
            return json_answer(list_sessions(context, host, n));
        }
        if (path == "/api/health") return json_answer(health(context));
        if (path == "/api/catalog") return json_answer(catalog_view(context));
        if (path == "/api/state") return json_answer(state_token(context, query("session")));
        if (path == "/api/constraint") return json_answer(constraint_view(context, query("session")));
        if (path == "/api/realization") return json_answer(realization(context));
        if (auto id = rest_after("/api/within/")) return json_answer(within_session_view(context, *id));
        if (auto id = rest_after("/api/reflections/")) return json_answer(reflection_history(context, *id));
        if (auto id = rest_after("/api/session/")) return ApiAnswer{200, open_session(context, *id)};
        return json_answer(refuse("No route " + path + "."), 404);
    }
    if (r.method == "POST") {
        if (path == "/api/capture") {
            if (!r.filename.empty()) return ApiAnswer{200, capture_bytes(context, r.body, r.filename)};
            const std::string given = trim(text_of(body_object(r.body), "path"));
            if (given.empty()) return json_answer(refuse("Name a path, or upload a .jsonl file."), 400);
            return ApiAnswer{200, capture_path(context, given)};
        }
        if (path == "/api/compile") {
            const Json body = body_object(r.body);
            return json_answer(compile_constraint(context, text_of(body, "workspace"), text_of(body, "host")));
        }
        if (path == "/api/elicit") {
            const Json body = body_object(r.body);
            ElicitInput in;
            in.session_id = trim(text_of(body, "session_id"));
            if (in.session_id.empty()) return json_answer(refuse("Name a captured session."), 400);
            in.via = trim(text_of(body, "via"));
            if (in.via.empty()) in.via = "auto";
            in.model = trim(text_of(body, "model"));
            if (auto it = body.find("timeout"); it != body.end()) in.timeout = *it;
            return ApiAnswer{200, run_elicit(context, in)};
        }
        return json_answer(refuse("No route " + path + "."), 404);
    }
    return json_answer(refuse("Refused: " + r.method + " is not served here."), 501);
}

}  // namespace

std::string percent_decoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

ApiAnswer answer_api(const ApiContext& context, const ApiRequest& request) {
    try {
        return route(context, request);
    } catch (const CatalogTooNew& e) {
        return json_answer(refuse(std::string("QUARN: ") + e.sentence()), 409);
    } catch (const QuarnError& e) {
        return json_answer(refuse(e.sentence()), 500);
    } catch (const std::exception&) {
        return json_answer(refuse("The server failed while answering; nothing more is known."), 500);
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions and reflections

Json list_sessions(const ApiContext& context, const std::string& host, std::size_t limit) {
    const Store& store = context.store;
    const std::vector<SessionRow> rows = all_sessions(context.settings, host, 0);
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
            auto it = paths.find(r.path);
            if (it == paths.end()) {
                const std::string real = resolve_path(r.path);
                if (real != r.path) it = paths.find(real);
            }
            if (it != paths.end() && it->is_object()) {
                const std::string stored = text_of(*it, "id");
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
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].conversation == listed[i].id) own_row.emplace(listed[i].id, i);
    }
    for (const Listed& l : listed) {
        if (l.conversation == l.id) continue;
        auto it = own_row.find(l.conversation);
        if (it != own_row.end()) listed[it->second].row["continues"].push_back(l.id);
    }
    Json sessions = Json::array();
    for (Listed& l : listed) {
        if (l.conversation != l.id) continue;
        if (limit > 0 && sessions.size() >= limit) break;
        sessions.push_back(std::move(l.row));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["sessions"] = std::move(sessions);
    return out;
}

std::string capture_path(const ApiContext& context, const std::string& path) {
    return capture_file(context, expand_user(path));
}

std::string capture_bytes(const ApiContext& context, std::string_view bytes, const std::string& name) {
    if (bytes.size() > MAX_BYTES) return refusal_text(REFUSE_TOO_LARGE);
    const std::optional<std::string> cleaned = upload_name(name);
    if (!cleaned) return refusal_text("The file name holds a control character or is not UTF-8 text.");
    if (!ends_with(*cleaned, ".jsonl")) {
        return refusal_text(*cleaned + ": only .jsonl session transcripts are supported yet.");
    }
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return refusal_text(STOPPING);
    // Uploads of the same name (every Copilot log is events.jsonl) stay apart: each is kept in a
    // folder named by its content.
    const std::string folder =
        path_join(path_join(context.store.root(), "uploads"), sha256_hex(bytes).substr(0, 12));
    const std::string target = path_join(folder, *cleaned);
    try {
        atomic_write(target, bytes);
    } catch (const FileError& e) {
        return refusal_text(std::string("Could not store the upload: ") + e.sentence());
    }
    return capture_file(context, target);
}

std::string open_session(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    std::optional<Session> stored = is_stored(store, session_id) ? store.load_session_record(session_id) : std::nullopt;
    if (!stored) return refusal_text(no_session(session_id));
    refresh_if_stale(context, *stored);
    if (std::optional<Session> now = store.load_session_record(session_id)) stored = std::move(now);
    return answer_of(render(store, std::move(*stored)));
}

std::string run_elicit(const ApiContext& context, const ElicitInput& input) {
    const Store& store = context.store;
    if (!input.model.empty() && !acceptable_model(input.model)) {
        return refusal_text(
            "That is not a model name a host assistant takes: use letters, digits and . _ : / @ + - (at most 128, "
            "beginning with a letter or digit).");
    }
    const std::string via = input.via.empty() ? std::string("auto") : input.via;
    if (via != "auto" && assistant(via) == nullptr) {
        return refusal_text("No host assistant is called " + via + "; choose auto, claude_code or cursor.");
    }
    std::optional<Session> stored =
        is_stored(store, input.session_id) ? store.load_session_record(input.session_id) : std::nullopt;
    if (!stored) return refusal_text(no_session(input.session_id));
    const Session& session = *stored;

    const std::string conversation = store.canonical(session.session_id);
    switch (context.slots.take(conversation)) {
        case ElicitSlots::Taken::conversation_busy:
            return refusal_text("A reflection of this session is already being written; wait for it to finish.");
        case ElicitSlots::Taken::server_busy:
            return refusal_text("Two reflections are already being written; wait for one of them to finish.");
        case ElicitSlots::Taken::yes:
            break;
    }
    struct Release {
        ElicitSlots& slots;
        std::string conversation;
        ~Release() { slots.give_back(conversation); }
    } release{context.slots, conversation};

    std::vector<Json> before;
    {
        StoreLock lock(store);
        before = store.load_findings(session.session_id);
    }

    ElicitOptions options;
    options.via = via;
    options.model = input.model;
    options.timeout = timeout_of(input.timeout, context.elicit_timeout);
    options.api_key = context.settings.anthropic_api_key;
    const std::string authored_at = now_iso();
    loop::AssistantReflection had;
    try {
        had = loop::elicit_and_store(store, session, options, authored_at);
    } catch (const AuthFailure& e) {
        return elicit_failed(store, session, e.sentence(), "auth");
    } catch (const ElicitError& e) {
        return elicit_failed(store, session, e.sentence(), "other");
    } catch (const ProcessError& e) {
        return elicit_failed(store, session, e.sentence(), "other");
    }
    if (!had.acceptance.accepted()) {
        Shown shown;
        shown.state = STATE_MALFORMED;
        shown.detail = had.acceptance.problems;
        shown.authored_by = had.answer.model;
        shown.authored_at = authored_at;
        return session_answer(session, nullptr, {}, shown);
    }
    const Reflection& reflection = *had.acceptance.reflection;

    WriteGate::Pass pass = context.gate.enter();
    if (!pass) {
        return refusal_text("The server is stopping: the reflection is stored but was not checked. `quarn dispose " +
                            session.session_id + "` checks it.");
    }
    // A whole-session reflection covers the next window only when it cites nothing after it.
    loop::Covered covered;
    covered.citations_decide = true;
    const loop::LoopOutcome outcome = loop::dispose_and_record(store, session, reflection, covered);
    replace_earlier_rows(store, session.session_id, before);

    Shown shown;
    shown.state = STATE_OK;
    shown.authored_by = reflection.authored_by;
    shown.authored_at = reflection.authored_at;
    Json extra = Json::object();
    extra["compiled"] = outcome.compiled.to_json();
    return session_answer(session, &outcome.report, outcome.mapped, shown, extra);
}

Json reflection_history(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    if (!is_stored(store, session_id)) return refuse(no_session(session_id));
    Json entries = Json::array();
    for (const Json& stored : store.conversation_reflections(session_id)) {
        Json e = Json::object();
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
    const LogSummary log = summarize_log(store.memory_path());
    const std::int64_t revision = catalog_revision(store);
    std::int64_t reflections = 0;
    std::string source_time;
    std::string document;
    if (!session_id.empty()) {
        reflections = reflection_count(store, session_id);
        const std::string source = stored_source_path(store, session_id);
        struct stat st {};
        if (!source.empty() && ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            source_time = std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
        }
        if (::stat(session_document_path(store, session_id).c_str(), &st) == 0) {
            document = std::to_string(static_cast<long long>(st.st_size)) + "-" +
                       std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) + "." +
                       std::to_string(static_cast<long long>(st.st_mtim.tv_nsec));
        }
    }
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

std::map<std::string, std::int64_t> applied_counts(const EventLog& events) {
    std::map<std::string, std::int64_t> counts;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (!events.is(i, "applied")) continue;
        const Json& e = events.at(i);
        auto traits = e.find("traits");
        if (traits == e.end() || !traits->is_array()) continue;
        for (const Json& t : *traits) {
            const std::string key = trait_key(json_as_text(t));
            if (!key.empty()) ++counts[key];
        }
    }
    return counts;
}

std::int64_t applied_for(const std::map<std::string, std::int64_t>& counts, const Json& entry) {
    std::set<std::string> keys;
    for (const char* member : {"name", "text", "id"}) {
        const std::string value = text_of(entry, member);
        if (!value.empty()) keys.insert(trait_key(value));
    }
    for (const Json& c : list_of(entry, "classes")) {
        const std::string value = json_as_text(c);
        if (!value.empty()) keys.insert(trait_key(value));
    }
    std::int64_t n = 0;
    for (const std::string& k : keys) {
        auto it = counts.find(k);
        if (it != counts.end()) n += it->second;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Realization and constraint views

Json realization(const ApiContext& context) {
    const Store& store = context.store;
    const Catalog catalog = catalog_of(store);
    const CompiledBlock block = compile_rules(catalog, PROMOTION_SESSIONS, HOST_CLAUDE_CODE);
    Marks marks;
    for (const std::string& id : standing_ids(catalog)) marks.standing.insert(id);
    marks.compiled.insert(block.ids.begin(), block.ids.end());
    const FilingMap filed = filing::load(store);
    const AliasMap aliases = store.load_aliases();
    const filing::Canonical canonical = [&aliases](const std::string& id) { return resolve(id, aliases); };
    const std::map<std::string, Magnitude> magnitudes = filing::magnitudes(catalog, filed, canonical);
    const std::map<std::string, std::int64_t> applied = applied_counts(EventLog::of(store));

    std::set<std::string> preserve_ids;
    for (const Preserve& p : catalog.preserve) preserve_ids.insert(p.id);

    Json negative = Json::array();
    Json positive = Json::array();
    std::set<std::string> conversations;
    auto count_conversations = [&](const std::vector<std::string>& seen_in) {
        for (const std::string& id : seen_in) {
            if (!id.empty()) conversations.insert(resolve(id, aliases));
        }
    };
    for (const Pattern* p : catalog.observed_patterns()) {
        negative.push_back(pattern_entry(*p, marks));
        count_conversations(p->seen_in);
    }
    for (const Candidate& c : catalog.candidates) {
        if (c.sign == "positive") continue;
        negative.push_back(candidate_entry(c, filed, marks));
        count_conversations(c.seen_in);
    }
    for (const Preserve* p : catalog.observed_preserves()) {
        positive.push_back(preserve_entry(*p, marks));
        count_conversations(p->seen_in);
    }
    for (const Candidate& c : catalog.candidates) {
        if (c.sign != "positive") continue;
        positive.push_back(candidate_entry(c, filed, marks));
        count_conversations(c.seen_in);
    }
    // A rule that holds both signs has a pattern and a preserve of one id: its marker mentions count
    // on the keep side only.
    for (Json& e : negative) {
        const std::string id = text_of(e, "id");
        const std::int64_t n = !id.empty() && preserve_ids.count(id) > 0 ? 0 : applied_for(applied, e);
        e["applied"] = n;
    }
    for (Json& e : positive) {
        const std::int64_t n = applied_for(applied, e);
        e["applied"] = n;
    }

    Json lessons = Json::array();
    for (const Lesson* l : catalog.observed_lessons()) {
        Json e = Json::object();
        e["id"] = l->id;
        e["text"] = l->text;
        e["said"] = l->said;
        e["when"] = l->when;
        e["origin"] = l->origin;
        e["n_sessions"] = count_of(l->n_sessions());
        e["seen_in"] = l->seen_in;
        e["sites"] = l->sites;
        e["honoured"] = l->honoured;
        e["broken"] = l->broken;
        e["occasioned"] = l->occasioned;
        e["standing"] = l->standing();
        e["compiled"] = marks.compiled.count(l->id) > 0;
        lessons.push_back(std::move(e));
        count_conversations(l->seen_in);
    }

    sort_entries(negative);
    sort_entries(positive);

    std::vector<const Candidate*> by_sessions;
    for (const Candidate& c : catalog.candidates) by_sessions.push_back(&c);
    std::stable_sort(by_sessions.begin(), by_sessions.end(), [](const Candidate* a, const Candidate* b) {
        if (a->n_sessions() != b->n_sessions()) return a->n_sessions() > b->n_sessions();
        return a->n_occurrences() > b->n_occurrences();
    });
    Json candidates = Json::array();
    std::int64_t unfiled = 0;
    for (const Candidate* c : by_sessions) {
        Json e = Json::object();
        e["key"] = c->key;
        e["sign"] = c->sign;
        e["classes"] = c->classes;
        e["n_sessions"] = count_of(c->n_sessions());
        e["n_occurrences"] = count_of(c->n_occurrences());
        e["axioms"] = c->axioms;
        e["promotable"] = c->n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS);
        e["repeats_within_a_session"] = c->repeats_within_a_session();
        e["standing"] = c->standing();
        candidates.push_back(std::move(e));
        if (filed.find(c->key) == filed.end()) ++unfiled;
    }

    Json families = Json::array();
    for (const Family& f : FAMILIES()) {
        Json family = Json::object();
        family["id"] = f.id;
        family["name"] = f.name;
        family["question"] = f.question;
        family["about"] = f.about;
        Json rules = Json::array();
        std::int64_t n = 0, keep = 0, standing_rules = 0;
        for (const Rule* r : rules_in(f.id)) {
            Json row = Json::object();
            row["id"] = r->id;
            row["name"] = r->name;
            row["about"] = r->about;
            auto m = magnitudes.find(r->id);
            if (m != magnitudes.end()) {
                row["n"] = m->second.classes;
                row["keep"] = m->second.keep;
                row["miss"] = m->second.miss;
                row["n_sessions"] = count_of(m->second.n_sessions());
                row["n_occurrences"] = count_of(m->second.n_occurrences());
                row["standing"] = m->second.standing();
                n += m->second.classes;
                keep += m->second.keep;
                if (m->second.n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS)) ++standing_rules;
            } else {
                for (const char* key : {"n", "keep", "miss", "n_sessions", "n_occurrences"}) row[key] = 0;
                row["standing"] = "not seen yet";
            }
            rules.push_back(std::move(row));
        }
        family["rules"] = std::move(rules);
        family["n"] = n;
        family["keep"] = keep;
        family["miss"] = n - keep;
        family["standing_rules"] = standing_rules;
        families.push_back(std::move(family));
    }

    Json out = Json::object();
    out["ok"] = true;
    out["catalog_version"] = catalog.version_stamp();
    out["families"] = std::move(families);
    out["unfiled"] = unfiled;
    out["conversations"] = count_of(conversations.size());
    out["positive"] = std::move(positive);
    out["negative"] = std::move(negative);
    out["candidates"] = std::move(candidates);
    out["lessons"] = std::move(lessons);
    out["compiled_ids"] = block.ids;
    out["constraint"] = block.text;
    return out;
}

Json compile_constraint(const ApiContext& context, const std::string& workspace, const std::string& host_word) {
    // A relative folder would be taken from wherever the server was started, and a missing one
    // would be created: the project must be named by its absolute path and exist.
    const std::string folder = expand_user(trim(workspace));
    if (folder.empty()) return refuse("Name the project folder to compile into.");
    if (folder.front() != '/' || !dir_exists(folder)) {
        return refuse("No folder at " + folder + ".");
    }
    std::string host = trim(host_word);
    if (host.empty()) host = HOST_CLAUDE_CODE;
    if (host_info(host) == nullptr) host = "agents";
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) return refuse(STOPPING);
    loop::CompileRequest request;
    request.host = host;
    request.workspace = folder;
    // The block goes into the file in that file's own host form, as every automatic compile writes
    // it; otherwise the constraint view would report the file out of sync.
    request.own_form = true;
    const std::string target = rules_path(folder, host);
    loop::CompiledInto done;
    try {
        done = loop::compile_by_hand(context.store, request);
    } catch (const FileError& e) {
        std::string reason = e.sentence();
        while (!reason.empty() && reason.back() == '.') reason.pop_back();
        return refuse("Could not write " + target + ": " + reason);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["target"] = done.target;
    out["ids"] = done.block.ids;
    out["constraint"] = done.block.text;
    return out;
}

std::string compile_cause(const EventLog& events, std::size_t position) {
    if (position >= events.size()) return "manual";
    const Json& compile = events.at(position);
    // An event that says why it was written (a compile at installation) is taken at its word.
    const std::string own = text_of(compile, "cause");
    if (!own.empty()) return own;
    std::set<std::string> kinds;
    if (const std::optional<double> at = parse_iso(text_of(compile, "at"))) {
        for (std::size_t i = position; i-- > 0;) {
            const Json& e = events.at(i);
            const std::string kind = text_of(e, "event");
            if (kind == "compiled") break;
            const std::optional<double> when = parse_iso(text_of(e, "at"));
            if (!when || *at - *when > COMPILE_CHAIN_SECONDS) break;
            kinds.insert(kind);
        }
    }
    if (kinds.count("elicited") > 0 || kinds.count("disposed") > 0) return "reflection";
    if (kinds.count("purged") > 0) return "purge";
    if (kinds.count("catalog_seeded") > 0) return "rebuild";
    return "manual";
}

Json build_drift(const EventLog& events, const std::string& current) {
    Json d = Json::object();
    d["drifted"] = false;
    d["current"] = current;
    d["last_write_build"] = "";
    d["at"] = "";
    if (current.empty()) return d;
    for (std::size_t i = events.size(); i-- > 0;) {
        const Json& e = events.at(i);
        const std::string build = text_of(e, "build");
        if (build.empty()) continue;
        d["last_write_build"] = build;
        d["at"] = text_of(e, "at");
        // The note is sent only when it is true.
        if (build != current) {
            d["drifted"] = true;
            d["note"] = DRIFT_NOTE;
        }
        break;
    }
    return d;
}

Json constraint_view(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    const Catalog catalog = catalog_of(store);
    const CompiledBlock block = compile_rules(catalog, PROMOTION_SESSIONS, HOST_CLAUDE_CODE);
    std::string folder;
    std::string host = HOST_CLAUDE_CODE;
    if (is_stored(store, session_id)) {
        if (std::optional<Session> s = store.load_session_record(session_id)) {
            folder = s->workspace;
            if (!s->host.empty()) host = s->host;
        }
    }
    Json files = Json::array();
    if (!folder.empty() && dir_exists(folder)) {
        std::map<std::string, std::string> by_form;
        for (const std::string& file : rules_targets(folder, host)) {
            const std::string form = host_of_target(file, host);
            auto it = by_form.find(form);
            if (it == by_form.end()) {
                it = by_form.emplace(form, trim(compile_rules(catalog, PROMOTION_SESSIONS, form).text)).first;
            }
            files.push_back(rules_file_entry(file, it->second));
        }
    }

    const EventLog events = EventLog::of(store);
    std::set<std::string> files_of;
    if (!session_id.empty()) {
        for (const std::string& id : store.conversation_of(session_id)) files_of.insert(id);
    }
    std::optional<std::size_t> last;
    for (std::size_t i = events.size(); i-- > 0;) {
        if (!events.is(i, "compiled")) continue;
        if (session_id.empty()) {
            last = i;
            break;
        }
        const std::string sid = text_of(events.at(i), "session_id");
        if (sid.empty() || sid == "*" || files_of.count(sid) > 0) {
            last = i;
            break;
        }
    }

    Json traits = Json::array();
    for (const TraitLabel& l : trait_labels(catalog, block.ids)) traits.push_back(l.to_json());
    Json out = Json::object();
    out["ok"] = true;
    out["build"] = build_drift(events, source_fingerprint());
    out["block"] = block.text;
    out["ids"] = block.ids;
    out["traits"] = std::move(traits);
    out["workspace"] = folder;
    out["files"] = std::move(files);
    out["last_written"] = last ? text_of(events.at(*last), "at") : std::string();
    out["last_written_cause"] = last ? compile_cause(events, *last) : std::string();
    out["empty"] = block.ids.empty();
    out["catalog_version"] = catalog.version_stamp();
    return out;
}

Json within_session_view(const ApiContext& context, const std::string& session_id) {
    const Store& store = context.store;
    if (!is_stored(store, session_id)) return refuse(no_session(session_id));
    std::optional<Session> session = store.load_session_record(store.canonical(session_id));
    if (!session) session = store.load_session_record(session_id);
    const std::int64_t turns = session ? count_of(session->turns.size()) : 0;
    const std::vector<Trait> traits = within_session(records_of(store.conversation_findings(session_id)), turns);
    Json list = Json::array();
    std::int64_t held = 0, recurred = 0;
    for (const Trait& t : traits) {
        list.push_back(t.to_json());
        (t.recurred() ? recurred : held) += 1;
    }
    Json out = Json::object();
    out["ok"] = true;
    out["session_id"] = session_id;
    out["turns"] = turns;
    out["traits"] = std::move(list);
    out["held"] = held;
    out["recurred"] = recurred;
    out["caveat"] = CAVEAT;
    return out;
}

Json catalog_view(const ApiContext& context) {
    const Catalog catalog = catalog_of(context.store);
    std::vector<const Pattern*> patterns;
    for (const Pattern& p : catalog.patterns) patterns.push_back(&p);
    std::stable_sort(patterns.begin(), patterns.end(), [](const Pattern* a, const Pattern* b) {
        if (a->n_sessions != b->n_sessions) return a->n_sessions > b->n_sessions;
        return a->id < b->id;
    });
    Json pattern_list = Json::array();
    for (const Pattern* p : patterns) {
        Json e = Json::object();
        e["id"] = p->id;
        e["name"] = p->name;
        e["trigger"] = p->trigger;
        e["axiom"] = p->axiom;
        e["conflict"] = p->conflict;
        e["origin"] = p->origin;
        e["n_sessions"] = p->n_sessions;
        e["seen_in"] = p->seen_in;
        pattern_list.push_back(std::move(e));
    }
    std::vector<const Candidate*> candidates;
    for (const Candidate& c : catalog.candidates) candidates.push_back(&c);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate* a, const Candidate* b) { return a->n_sessions() > b->n_sessions(); });
    Json candidate_list = Json::array();
    for (const Candidate* c : candidates) {
        Json e = Json::object();
        e["key"] = c->key;
        e["classes"] = c->classes;
        e["n_sessions"] = count_of(c->n_sessions());
        e["promotable"] = c->n_sessions() >= static_cast<std::size_t>(PROMOTION_SESSIONS);
        candidate_list.push_back(std::move(e));
    }
    Json out = Json::object();
    out["ok"] = true;
    out["catalog_version"] = catalog.version_stamp();
    out["patterns"] = std::move(pattern_list);
    out["candidates"] = std::move(candidate_list);
    return out;
}

std::string delivery_view(const ApiContext& context) { return delivery_mode(context.store, context.settings); }

}  // namespace quarn::web
