/*
 * Turns one API request into one answer and holds the small state the running server shares
 * between requests. answer_api calls route, which picks an operation by method and then by exact
 * path or path prefix, and turns any thrown error into a refusal with a 409 or 500 status.
 * WriteGate counts the writes under way behind a mutex; each write holds a Pass, whose destructor
 * or move-assignment gives its count back, and once close is called enter hands out only empty
 * passes. ElicitSlots keeps the set of conversations whose reflection is being written. The
 * remaining helpers parse ISO times, decode percent escapes and read JSON members leniently.
 */
#include "web/api.hpp"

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
    // Moving a pass onto itself changes nothing. Otherwise the pass held here is given back first,
    // and the source is emptied so that its destructor does not leave a second time.
    if (this != &other) {
        if (gate_) gate_->leave();
        gate_ = other.gate_;
        other.gate_ = nullptr;
    }
    return *this;
}

// An empty pass (from a closed gate, or moved from) leaves nothing, so each non-empty pass lowers
// the count exactly once.
WriteGate::Pass::~Pass() {
    if (gate_) gate_->leave();
}

WriteGate::Pass WriteGate::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The check and the increment share one lock, so no write can slip in after close has
    // returned.
    if (closed_) return Pass();
    ++active_;
    return Pass(this);
}

void WriteGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The guard keeps the count from wrapping below zero. The notification at zero is what wakes
    // wait_idle.
    if (active_ > 0) --active_;
    if (active_ == 0) idle_.notify_all();
}

void WriteGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passes already handed out stay valid; the writes under way finish, and wait_idle waits for
    // them.
    closed_ = true;
}

bool WriteGate::wait_idle(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before any waiting, so with no writes under way this returns true
    // at once. At the deadline it returns the predicate's value, for example false when one write
    // is still running after the given seconds.
    return idle_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return active_ == 0; });
}

ElicitSlots::Taken ElicitSlots::take(const std::string& conversation) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The conversation is checked before the server limit. With two conversations running, a third
    // request for one of them gets conversation_busy, while a request for a new one gets
    // server_busy.
    if (running_.count(conversation) > 0) return Taken::conversation_busy;
    if (running_.size() >= MAX_ELICITATIONS) return Taken::server_busy;
    running_.insert(conversation);
    return Taken::yes;
}

void ElicitSlots::give_back(const std::string& conversation) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(conversation);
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
    // The size check comes first, so the fixed indexes 4 through 17 are in range. The layout is
    // "YYYY-MM-DD", then 'T' or a blank, then "HH:MM:SS".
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
        // A dot must be followed by at least one digit.
        if (pos == first) return std::nullopt;
    }
    long offset = 0;
    if (pos < t.size()) {
        if (t[pos] == 'Z' || t[pos] == 'z') {
            ++pos;
        } else if (t[pos] == '+' || t[pos] == '-') {
            int oh = 0, om = 0;
            // The digits lambda checks its own bounds, and the explicit pos + 3 check keeps t[pos
            // + 3] in range.
            if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
                return std::nullopt;
            }
            // The offset is in seconds with its sign. For example, "12:00:00+02:00" gives 7200,
            // and subtracting it yields 10:00 UTC.
            offset = (oh * 60L + om) * 60L * (t[pos] == '-' ? -1 : 1);
            pos += 6;
        } else {
            return std::nullopt;
        }
    }
    // Anything after the zone, or a zone other than Z, z or ±HH:MM, refuses the whole text.
    if (pos != t.size()) return std::nullopt;
    // A second of 60 is admitted as a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, whereas mktime would apply the local zone.
    const time_t base = ::timegm(&tm);
    return static_cast<double>(base) + fraction - static_cast<double>(offset);
}

std::string no_session(const std::string& id) { return "No captured session '" + id + "'."; }

// The refusal is given as one compact JSON line, for answers whose body is JSON text rather than a
// Json tree.
std::string refusal_text(const std::string& sentence) { return json_compact_line(refuse(sentence)); }

bool is_stored(const Store& store, const std::string& id) {
    return store.has_session(id);
}

std::string session_document_path(const Store& store, const std::string& id) {
    return store.id_file(IdFile::Session, id);
}

// A member as text: a string as it is, another value in its JSON form, empty when absent or null.
std::string text_of(const Json& object, const char* key) {
    // A value that is not an object reads as empty, the same as an absent key.
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it == object.end() ? std::string() : json_as_text(*it);
}

Json list_of(const Json& object, const char* key) {
    if (!object.is_object()) return Json::array();
    auto it = object.find(key);
    // A member that is present but not an array also gives an empty array.
    return it != object.end() && it->is_array() ? *it : Json::array();
}

std::int64_t count_of(std::size_t n) { return static_cast<std::int64_t>(n); }

Catalog catalog_of(const Store& store) { return loop::catalog_as_it_stands(store); }

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

// ---------------------------------------------------------------------------------------------
// Routing

Json body_object(std::string_view body) {
    // An empty body, unparseable JSON and a non-object all become an empty object. Missing fields
    // then read as empty, and route refuses with 400 where a field is required.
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
    // A name that is present but empty returns the empty string, not the fallback; hence the
    // explicit check for an empty host below.
    auto query = [&](const char* name, const std::string& fallback = "") {
        auto it = r.query.find(name);
        return it == r.query.end() ? fallback : it->second;
    };
    // The remainder may be empty; for example, "/api/within/" gives "".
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
            // A limit of 0 means all rows. For example, "?limit=abc", no limit and a 19-digit
            // limit all give 0, while "?limit=25" gives 25.
            return json_answer(list_sessions(context, host, n));
        }
        if (path == "/api/health") return json_answer(health(context));
        if (path == "/api/catalog") return json_answer(catalog_view(context));
        if (path == "/api/state") return json_answer(state_token(context, query("session")));
        if (path == "/api/constraint") return json_answer(constraint_view(context, query("session")));
        if (path == "/api/realization") return json_answer(realization(context));
        if (auto id = rest_after("/api/within/")) return json_answer(within_session_view(context, *id));
        if (auto id = rest_after("/api/reflections/")) return json_answer(reflection_history(context, *id));
        // open_session already returns JSON text, so it becomes the body as it is rather than
        // going through json_answer.
        if (auto id = rest_after("/api/session/")) return ApiAnswer{200, open_session(context, *id)};
        return json_answer(refuse("No route " + path + "."), 404);
    }
    if (r.method == "POST") {
        if (path == "/api/capture") {
            // A non-empty filename header marks an upload, and the body is then the raw file bytes
            // rather than JSON.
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
            // The timeout is passed on as whatever JSON was sent; run_elicit decides whether it
            // counts.
            if (auto it = body.find("timeout"); it != body.end()) in.timeout = *it;
            return ApiAnswer{200, run_elicit(context, in)};
        }
        return json_answer(refuse("No route " + path + "."), 404);
    }
    // Any method other than GET or POST answers 501.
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
        // The condition i + 2 < size requires both hex digits to be present, so a trailing "%4"
        // stays as it is. For example, "%%41" gives "%A": the first '%' fails the hex test and is
        // copied, and "%41" decodes.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex(text[i + 1]);
            const int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // This can yield any byte, including NUL or bytes that are not UTF-8. upload_name
                // checks for these before a name is used.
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
        // The message of any other exception is not passed on; the page sees one fixed sentence.
        return json_answer(refuse("The server failed while answering; nothing more is known."), 500);
    }
}

}  // namespace quarn::web
