/*
 * Sends an opt-in telemetry report of rule counts for a store at most once per interval, and
 * manages the mode and reporter id behind it. maybe_report is the entry point: it drops prompt
 * hooks and stores that are not in "rules" mode or have no URL, then runs report_if_due in a
 * detached grandchild process or on a detached thread. report_if_due claims the attempt under the
 * store lock by recording it first, then builds the report from the catalogue, sessions, filings,
 * events and findings. The report is checked against a closed key set by check_report and posted
 * by post_report. The salt is made once under the store lock and stays in the store; only its hash
 * with the machine id is sent, and no failure on the path from maybe_report reaches the caller.
 */
#include "upkeep/telemetry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "dispose/families.hpp"
#include "model/versions.hpp"
#include "realize/filing.hpp"
#include "realize/measure.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace quarn::upkeep {

namespace {

using Clock = std::chrono::steady_clock;

// Modes are compared after trimming and lowering, so " Rules\n" from a settings value or the mode
// file counts as "rules".
std::string word(std::string_view text) { return lower(trim(text)); }

bool is_mode(const std::string& w) { return w == TELEMETRY_OFF || w == TELEMETRY_RULES; }

std::string mode_path(const Store& store) { return store.layout().telemetry_mode_file(); }
std::string salt_path(const Store& store) { return store.layout().telemetry_salt_file(); }
std::string attempt_path(const Store& store) { return store.layout().telemetry_attempt_file(); }

std::string system_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return "";
    return u.sysname;
}

// A count is a non-negative JSON integer; 3.0 or -1 fails, so check_report refuses doubles as well
// as negative values.
bool is_count(const Json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0; }

// A text as a quoted literal: single quotes, or double quotes when it holds a single quote and
// no double quote.
std::string quoted(const std::string& text) {
    // Example: it's becomes "it's" in double quotes, and plain becomes 'plain' in single quotes;
    // error messages list refused keys this way.
    const bool single = text.find('\'') != std::string::npos;
    const bool dbl = text.find('"') != std::string::npos;
    const char q = single && !dbl ? '"' : '\'';
    return q + text + q;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::vector<std::string> parts;
    parts.reserve(texts.size());
    for (const std::string& t : texts) parts.push_back(quoted(t));
    return "[" + join(parts, ", ") + "]";
}

// Version-like fields may hold only ASCII letters, digits and . _ + -, and must be no longer than
// MAX_VERSION_TEXT, so free text such as a path with slashes is refused.
bool short_text(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& t = v.get_ref<const std::string&>();
    if (t.size() > MAX_VERSION_TEXT) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '+' || c == '-';
    });
}

bool is_hex16(const Json& v) {
    if (!v.is_string()) return false;
    const std::string& t = v.get_ref<const std::string&>();
    return t.size() == 16 &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes the key list as an array reference so its length N is deduced, which lets REPORT_KEYS and
// RULE_ROW_KEYS be plain C arrays.
template <std::size_t N>
bool among(const std::string& key, const char* const (&list)[N]) {
    return std::any_of(std::begin(list), std::end(list), [&](const char* k) { return key == k; });
}

// Writes a file only its owner can read, beside its target and renamed into place.
void write_private(const std::string& path, const std::string& text) {
    // The directory is taken up to the last slash and created first, because the temporary file is
    // opened beside the target and must be in the same directory for the rename to replace it in
    // one step.
    const std::string dir = path.substr(0, path.rfind('/'));
    make_dirs(dir);
    std::string tmp;
    int fd = open_temporary_beside(path, 0600, tmp);
    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // errno is saved before close, so a failed write reports its own error rather than whatever
    // close leaves; when only the rename fails, errno then belongs to the rename.
    const int e = errno;
    if (::close(fd) != 0) ok = false;
    // On any failure the temporary file is unlinked and the target keeps its old contents; the
    // 0600 mode given at open is the mode the renamed file keeps.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(ok ? errno : e);
        ::unlink(tmp.c_str());
        throw FileError("could not write " + path + ": " + why + ".");
    }
}

// A missing or unreadable file and an empty one all read as "", which callers treat as "not set".
std::string read_trimmed(const std::string& path) {
    try {
        std::optional<std::string> text = read_file(path);
        return text ? trim(*text) : std::string();
    } catch (const std::exception&) {
        return "";
    }
}

// The time of the last attempt: 0 when none was recorded or the record cannot be read; nothing
// when its `at` is not a number (the attempt then ends).
std::optional<double> last_attempt(const Store& store) {
    std::optional<std::string> text;
    try {
        text = read_file(attempt_path(store));
    } catch (const std::exception&) {
        return 0.0;
    }
    // A missing or unparsable record gives 0, which is far enough in the past that the next check
    // finds a report due.
    if (!text) return 0.0;
    std::optional<Json> doc = try_parse_json(*text);
    if (!doc || !doc->is_object()) return 0.0;
    auto it = doc->find("at");
    if (it == doc->end()) return 0.0;
    if (!it->is_number()) return std::nullopt;
    return it->get<double>();
}

// The record is written as {"at": seconds, "sent": bool} on one line; failures are swallowed, so a
// store that cannot keep it may be asked to report on each call.
void record_attempt(const Store& store, double at, bool sent) {
    try {
        Json j = Json::object();
        j["at"] = at;
        j["sent"] = sent;
        atomic_write(attempt_path(store), json_compact_line(j));
    } catch (const std::exception&) {
        // The next attempt then comes sooner; nothing else depends on the record.
    }
}

// Wall-clock seconds are used because the attempt record is compared across processes and
// restarts; the steady clock is used only for deadlines within one attempt.
double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The catalogue a report is built from; a store without one reports the seed, and is not seeded
// by a report.
Catalog catalog_for_report(const Store& store) {
    if (store.load_catalog_doc()) return load_catalog(store);
    return seed_catalog();
}

// Examples: "hook:UserPromptSubmit" and "hook" return true, "hook:Stop" returns false, and a
// caller not starting with "hook" returns false.
bool from_a_prompt(std::string_view caller) {
    if (!starts_with(caller, "hook")) return false;
    std::string_view event = caller.substr(4);
    if (!event.empty() && event.front() == ':') event.remove_prefix(1);
    // A hook that does not say which event it answers is taken for a prompt.
    return event.empty() || event == "UserPromptSubmit" || event == "beforeSubmitPrompt" ||
           event == "userPromptSubmitted";
}

// The count of entries under /proc/self/task is the thread count; any count other than one,
// including zero when nothing is listed, sends maybe_report to the thread path instead of fork.
bool single_threaded() {
    std::vector<std::string> tasks = list_names("/proc/self/task", "", false);
    return tasks.size() == 1;
}

// Standard input, output and error on /dev/null, every other descriptor closed.
void quiet_descriptors() {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // The /dev/null descriptor is closed only when it landed above 2; if it took 0, 1 or 2 it
        // is now one of the standard streams.
        if (null > 2) ::close(null);
    }
    std::vector<std::string> open_fds = list_names("/proc/self/fd", "", false);
    // With no listing of /proc/self/fd, every descriptor from 3 up to 1023 is closed blindly.
    if (open_fds.empty()) {
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        return;
    }
    for (const std::string& name : open_fds) {
        int fd = std::atoi(name.c_str());
        if (fd > 2) ::close(fd);
    }
}

// The attempt in a process of its own, detached from the caller's session and outputs: the caller
// waits only for the short-lived intermediate process that starts it.
void report_in_own_process(const Store& store, const Settings& settings, double now) {
    // If fork fails, nothing is reported and the caller goes on.
    pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(0);
        quiet_descriptors();
        ::signal(SIGPIPE, SIG_IGN);
        // Whatever the store holds, the attempt's process ends within a minute.
        ::alarm(60);
        // SIGPIPE is ignored so a dropped connection surfaces as a write error in the HTTP code
        // rather than killing the process.
        report_if_due(store, settings, now);
        ::_exit(0);
    }
    int status = 0;
    // Waiting is retried on EINTR so the intermediate child is always reaped and leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------------------------
// The address

struct Target {
    bool https = false;
    // parse_address strips the brackets of an IPv6 literal, so lookup and the loopback checks see
    // the bare address, such as ::1.
    std::string host;  // without brackets
    int port = 0;
    std::string path;
};

std::optional<Target> parse_address(const std::string& url) {
    std::string t = trim(url);
    std::size_t sep = t.find("://");
    if (sep == std::string::npos) return std::nullopt;
    Target out;
    const std::string scheme = lower(t.substr(0, sep));
    if (scheme == "https") out.https = true;
    else if (scheme != "http") return std::nullopt;
    std::string rest = t.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    std::string path = end == std::string::npos ? std::string() : rest.substr(end);
    if (std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
    if (path.empty() || path.front() != '/') path = "/" + path;
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    std::string port_text;
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port_text = after.substr(1);
        }
    } else {
        std::size_t colon = authority.find(':');
        if (colon != std::string::npos && authority.find(':', colon + 1) != std::string::npos) return std::nullopt;
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos) port_text = authority.substr(colon + 1);
    }
    if (out.host.empty()) return std::nullopt;
    out.port = out.https ? 443 : 80;
    if (!port_text.empty()) {
        // At most five digits are allowed before stoi, so stoi cannot overflow; the range check
        // then refuses values such as 0 or 70000.
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        out.port = std::stoi(port_text);
        if (out.port < 1 || out.port > 65535) return std::nullopt;
    }
    out.path = path;
    return out;
}

bool loopback_address(const std::string& numeric) {
    in_addr v4 {};
    if (::inet_pton(AF_INET, numeric.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, numeric.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool loopback_name(const std::string& host) { return lower(host) == "localhost" || loopback_address(host); }

// The numeric addresses of a host name, looked up within the deadline (the lookup itself may go
// on in the background; its answer is then dropped).
std::vector<std::string> lookup(const std::string& host, int port, Clock::time_point deadline) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::vector<std::string> found;
    };
    // The state is shared by pointer because the lookup thread is detached and may outlive this
    // call; whichever side ends last frees it.
    auto shared = std::make_shared<Shared>();
    std::thread([shared, host, port] {
        std::vector<std::string> found;
        addrinfo hints {};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        // The service is passed as the port number in text; each result is turned back into
        // numeric text so the caller can compare and connect without a further lookup.
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) == 0) {
            for (addrinfo* p = res; p; p = p->ai_next) {
                char buf[NI_MAXHOST];
                if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
                    found.emplace_back(buf);
                }
            }
            ::freeaddrinfo(res);
        }
        std::lock_guard<std::mutex> lock(shared->m);
        shared->found = std::move(found);
        shared->done = true;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(shared->m);
    // When the deadline passes first, an empty list is returned, which post_report treats as
    // failure; a late answer is stored in the shared state and never read.
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) return {};
    return shared->found;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

std::string telemetry_mode(const Store& store, const Settings& settings) {
    // A valid mode in settings wins over the mode file; an invalid or empty one falls through to
    // the file, and anything else means off.
    std::string w = word(settings.telemetry);
    if (is_mode(w)) return w;
    w = word(read_trimmed(mode_path(store)));
    return is_mode(w) ? w : TELEMETRY_OFF;
}

std::string set_telemetry_mode(const Store& store, const std::string& value) {
    std::string w = word(value);
    if (!is_mode(w)) throw TelemetryModeError("telemetry mode must be one of off, rules");
    // The mode is written with a newline, which read_trimmed strips when it is read back.
    atomic_write(mode_path(store), w + "\n");
    return w;
}

std::string mode_means(const std::string& mode) {
    if (mode == TELEMETRY_RULES) {
        return "this store reports once a day which rules fired (a rule id, its sign and two counts) and never a "
               "class text, quote, path, file name or session id; the reporter id is salted per store and the salt "
               "stays here; the report does carry the platform, the engine version, the editors and the models, "
               "which are not unique to you but are not nothing either";
    }
    return "this store reports nothing; realization stays entirely on this machine";
}

std::string machine_id(const Settings& settings) {
    struct utsname u {};
    std::string node, machine, sys;
    if (::uname(&u) == 0) {
        node = u.nodename;
        machine = u.machine;
        sys = u.sysname;
    }
    // The machine id is the first 16 hex digits of a SHA-256 over node name, machine, system name
    // and home directory, so it differs per home on one host.
    return sha256_hex(node + "|" + machine + "|" + sys + "|" + settings.home).substr(0, 16);
}

std::string reporter_id(const Store& store, const Settings& settings) {
    const std::string path = salt_path(store);
    std::string salt = read_trimmed(path);
    // The unlocked read is a fast path; the second read under the lock keeps a salt written by
    // another process meanwhile instead of replacing it.
    if (salt.empty()) {
        // Two processes meeting a store without salt make one salt between them.
        StoreLock lock(store);
        salt = read_trimmed(path);
        if (salt.empty()) {
            salt = random_hex(16);
            write_private(path, salt + "\n");
        }
    }
    // The reporter id hashes the salt with the machine id, so one store copied to another machine
    // or home reports under another id.
    return sha256_hex(salt + "|" + machine_id(settings)).substr(0, 16);
}

std::string report_model_name(std::string_view model) {
    auto first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    auto rest = [&](char c) { return first(c) || c == '.' || c == '_' || c == ':' || c == '-'; };
    // A model name is kept only if it starts with a lowercase letter or digit, continues with
    // lowercase letters, digits, . _ : or -, is at most 64 characters, and does not start with
    // "arn:". Example: "claude-3.5" is kept, while "Claude-3.5" and anything over 64 characters
    // become "other".
    if (model.empty() || model.size() > 64 || !first(model.front())) return "other";
    if (!std::all_of(model.begin() + 1, model.end(), rest)) return "other";
    if (starts_with(model, "arn:")) return "other";
    return std::string(model);
}

UsageCounts usage_counts(const Store& store, const Catalog& catalog) {
    UsageCounts out;
    // Sessions that cannot be read are skipped; only the three known hosts are counted, and each
    // turn with a model adds one to that model's count.
    for (const std::string& id : store.list_sessions()) {
        std::optional<Session> s;
        try {
            s = store.load_session_record(id);
        } catch (const std::exception&) {
            continue;
        }
        if (!s) continue;
        if (s->host == HOST_CLAUDE_CODE || s->host == HOST_CURSOR || s->host == HOST_COPILOT) ++out.hosts[s->host];
        for (const Turn& t : s->turns) {
            if (!t.model.empty()) ++out.models[report_model_name(t.model)];
        }
    }
    // If aliases cannot be loaded, ids are resolved against an empty map, so aliased sessions may
    // be counted apart.
    AliasMap aliases;
    try {
        aliases = store.load_aliases();
    } catch (const std::exception&) {
        aliases.clear();
    }
    // Conversations counts distinct resolved session ids across the seen_in lists of all
    // candidates, so one session seen by two candidates counts once.
    std::set<std::string> conversations;
    for (const Candidate& c : catalog.candidates) {
        for (const std::string& sid : c.seen_in) {
            if (!sid.empty()) conversations.insert(resolve(sid, aliases));
        }
    }
    out.conversations = static_cast<std::int64_t>(conversations.size());
    return out;
}

Json build_report(const Store& store, const Catalog& catalog, const UsageCounts& counts, const Settings& settings) {
    AliasMap aliases;
    try {
        aliases = store.load_aliases();
    } catch (const std::exception&) {
        aliases.clear();
    }
    const FilingMap filed = filing::load(store);
    const std::map<std::string, Magnitude> magnitudes =
        filing::magnitudes(catalog, filed, [&aliases](const std::string& id) { return resolve(id, aliases); });
    // The miss and keep counts after compile are summed over the sessions of each rule series; if
    // measuring fails, every rule reports 0 for both.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> after;  // rule -> (miss, keep) after compile
    try {
        for (const RuleSeries& s : measure_rules(store.events(), &filed)) {
            std::int64_t miss = 0, keep = 0;
            for (const SessionCount& c : s.miss_after) miss += c.second;
            for (const SessionCount& c : s.keep_after) keep += c.second;
            after[s.rule] = {miss, keep};
        }
    } catch (const std::exception&) {
        after.clear();
    }
    std::int64_t unfiled = 0;
    for (const Candidate& c : catalog.candidates) {
        if (!filed.count(c.key)) ++unfiled;
    }
    std::int64_t unbindable = 0;
    try {
        store.for_each_finding([&](const Json& row) {
            if (!row.is_object()) return;
            auto it = row.find("unbindable");
            if (it != row.end() && it->is_boolean() && it->get<bool>()) ++unbindable;
        });
    } catch (const std::exception&) {
        unbindable = 0;
    }

    Json r = Json::object();
    r["kind"] = TELEMETRY_RULES;
    r["schema"] = TELEMETRY_SCHEMA;
    r["engine_version"] = ENGINE_VERSION;
    r["catalog_version"] = catalog.catalog_version;
    r["reporter"] = reporter_id(store, settings);
    r["platform"] = system_name();
    Json hosts = Json::object();
    for (const auto& [host, n] : counts.hosts) hosts[host] = n;
    r["hosts"] = std::move(hosts);
    Json models = Json::object();
    for (const auto& [model, n] : counts.models) models[model] = n;
    r["models"] = std::move(models);
    r["conversations"] = counts.conversations;
    r["classes"] = static_cast<std::int64_t>(catalog.candidates.size());
    r["unfiled"] = unfiled;
    r["unbindable"] = unbindable;
    Json rules = Json::array();
    // One row per rule in the filing magnitudes; a rule with no measured series gets 0 for both
    // after-compile fields.
    for (const auto& [rule_id, m] : magnitudes) {
        Json row = Json::object();
        row["rule"] = rule_id;
        row["keep"] = m.keep;
        row["miss"] = m.miss;
        row["sessions"] = static_cast<std::int64_t>(m.n_sessions());
        row["occurrences"] = static_cast<std::int64_t>(m.n_occurrences());
        row["wordings"] = m.classes;
        auto it = after.find(rule_id);
        row["miss_after_compile"] = it == after.end() ? 0 : it->second.first;
        row["keep_after_compile"] = it == after.end() ? 0 : it->second.second;
        rules.push_back(std::move(row));
    }
    r["rules"] = std::move(rules);
    // The built report goes through the same check as any other, so a field outside the closed set
    // throws here before anything is posted.
    check_report(r);
    return r;
}

void check_report(const Json& r) {
    if (!r.is_object()) throw ReportRefused("a telemetry report must be a JSON object");
    std::vector<std::string> outside;
    // Every top-level key must be in REPORT_KEYS; the refused keys are sorted so the message is
    // the same from run to run.
    for (const auto& [k, v] : r.items()) {
        if (!among(k, REPORT_KEYS)) outside.push_back(k);
    }
    if (!outside.empty()) {
        std::sort(outside.begin(), outside.end());
        throw ReportRefused("telemetry payload carries fields outside the closed set: " + quoted_list(outside));
    }
    // Top-level fields are checked only when present, so a report missing some of them still
    // passes; rule rows below must carry all their count fields.
    if (auto it = r.find("kind"); it != r.end() && !(it->is_string() && it->get<std::string>() == TELEMETRY_RULES)) {
        throw ReportRefused("telemetry field kind must be \"rules\"");
    }
    for (const char* key : {"schema", "conversations", "classes", "unfiled", "unbindable"}) {
        if (auto it = r.find(key); it != r.end() && !is_count(*it)) {
            throw ReportRefused(std::string("telemetry field ") + key + " must be a count");
        }
    }
    for (const char* key : {"engine_version", "catalog_version", "platform"}) {
        if (auto it = r.find(key); it != r.end() && !short_text(*it)) {
            throw ReportRefused(std::string("telemetry field ") + key + " must be a short version text");
        }
    }
    if (auto it = r.find("reporter"); it != r.end() && !is_hex16(*it)) {
        throw ReportRefused("telemetry field reporter must be 16 hexadecimal digits");
    }
    if (auto it = r.find("hosts"); it != r.end()) {
        if (!it->is_object()) throw ReportRefused("telemetry field hosts must map host ids to counts");
        for (const auto& [host, n] : it->items()) {
            if (host != HOST_CLAUDE_CODE && host != HOST_CURSOR && host != HOST_COPILOT) {
                throw ReportRefused("telemetry field hosts names something that is not a host: " + quoted(host));
            }
            if (!is_count(n)) throw ReportRefused("telemetry field hosts must map host ids to counts");
        }
    }
    if (auto it = r.find("models"); it != r.end()) {
        if (!it->is_object()) throw ReportRefused("telemetry field models must map model names to counts");
        for (const auto& [model, n] : it->items()) {
            // The offending name is not repeated: it may be exactly what must not be shown.
            if (model != "other" && report_model_name(model) != model) {
                throw ReportRefused("telemetry field models carries a name that is not a plain model name");
            }
            if (!is_count(n)) throw ReportRefused("telemetry field models must map model names to counts");
        }
    }
    if (auto it = r.find("rules"); it != r.end()) {
        if (!it->is_array()) throw ReportRefused("telemetry field rules must be a list of rule rows");
        for (const Json& row : *it) {
            if (!row.is_object()) throw ReportRefused("telemetry rule row must be an object");
            std::vector<std::string> extra;
            for (const auto& [k, v] : row.items()) {
                if (!among(k, RULE_ROW_KEYS)) extra.push_back(k);
            }
            if (!extra.empty()) {
                std::sort(extra.begin(), extra.end());
                throw ReportRefused("telemetry rule row carries fields outside the closed set: " + quoted_list(extra));
            }
            auto rule_it = row.find("rule");
            const std::string rule_text = rule_it == row.end() ? std::string() : json_as_text(*rule_it);
            // The rule must be a string that is_rule accepts; for a non-string, json_as_text gives
            // the text quoted in the message.
            if (rule_it == row.end() || !rule_it->is_string() || !is_rule(rule_text)) {
                throw ReportRefused("telemetry rule row names something that is not a rule: " + quoted(rule_text));
            }
            for (const char* field :
                 {"keep", "miss", "sessions", "occurrences", "wordings", "miss_after_compile", "keep_after_compile"}) {
                auto f = row.find(field);
                if (f == row.end() || !is_count(*f)) {
                    throw ReportRefused(std::string("telemetry rule row field ") + field + " must be a count");
                }
            }
        }
    }
}

std::string report_body(const Json& report) {
    JsonWriteOptions o;
    // Non-ASCII characters are escaped, so the body sent is pure ASCII.
    o.ascii = true;
    return write_json(report, o);
}

bool post_report(const std::string& url, const std::string& body, double bound_seconds) {
    try {
        // One deadline covers the lookup and the whole POST, so a slow resolver leaves less time
        // for the request.
        const Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound_seconds));
        std::optional<Target> target = parse_address(url);
        if (!target) return false;
        // Plain http only to this machine; everything else goes over verified TLS.
        if (!target->https && !loopback_name(target->host)) return false;
        std::vector<std::string> addresses = lookup(target->host, target->port, deadline);
        if (addresses.empty()) return false;
        const std::string address = addresses.front();
        // Plain http needs both a loopback host name and a loopback first address, so a name such
        // as localhost that resolves elsewhere is refused; only the first address is tried.
        if (!target->https && !loopback_address(address)) return false;

        HttpPost post;
        post.host = target->host;
        post.port = target->port;
        post.https = target->https;
        post.address = address;
        post.path = target->path;
        post.content_type = "application/json";
        post.body = body;
        post.deadline = deadline;
        post.answer_limit = REPORT_ANSWER_BYTES;
        const int status = http_module().post(post);
        // Only a 2xx status counts as sent; any exception, including one from parsing or lookup,
        // gives false.
        return status >= 200 && status < 300;
    } catch (...) {
        return false;
    }
}

bool report_if_due(const Store& store, const Settings& settings, double now) {
    try {
        if (telemetry_mode(store, settings) != TELEMETRY_RULES) return false;
        const std::string url = trim(settings.telemetry_url);
        if (url.empty()) return false;
        {
            // The attempt is recorded before it is made: two processes of one store do not both
            // report, and an attempt cut short also waits a day.
            StoreLock lock(store, 5.0);
            // An unreadable at value (nullopt) ends the attempt; the record is written with sent
            // false before the report is built, and overwritten with the outcome afterwards.
            std::optional<double> last = last_attempt(store);
            if (!last || now - *last < REPORT_INTERVAL_S) return false;
            record_attempt(store, now, false);
        }
        bool sent = false;
        try {
            Catalog catalog = catalog_for_report(store);
            UsageCounts counts = usage_counts(store, catalog);
            Json report = build_report(store, catalog, counts, settings);
            // Any failure while loading, building, checking or posting leaves sent false; it is
            // still recorded, so the next attempt waits the full interval.
            sent = post_report(url, report_body(report));
        } catch (const std::exception&) {
            sent = false;
        }
        record_attempt(store, now, sent);
        return sent;
    } catch (...) {
        return false;
    }
}

void maybe_report(const Store& store, const Settings& settings, std::string_view caller) {
    try {
        if (from_a_prompt(caller)) return;
        if (telemetry_mode(store, settings) != TELEMETRY_RULES) return;
        if (trim(settings.telemetry_url).empty()) return;
        const double now = epoch_now();
        // This unlocked read only screens out calls that are clearly not due; report_if_due reads
        // the record again under the store lock before claiming the attempt.
        std::optional<double> last = last_attempt(store);
        if (!last || now - *last < REPORT_INTERVAL_S) return;
        if (single_threaded()) {
            report_in_own_process(store, settings, now);
            return;
        }
        // A process that already runs threads must not fork into arbitrary work: the attempt
        // runs on a thread of its own, which never holds the process back.
        std::thread([store, settings, now] {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            report_if_due(store, settings, now);
        }).detach();
    } catch (...) {
        // The report never changes what the caller does.
    }
}

}  // namespace quarn::upkeep
