/*
 * Keeps a store's per-session documents, reflections, findings, progress, event log and alias
 * caches under a StoreLayout root, and decides which folder is the store. Per-id files are read
 * through id_file, which can fall back to an older safe_id-named file whose document names the id.
 * They are written through id_file_for_write, which first renames such files to the current stem.
 * Saving a session writes it whole, then, under StoreLock, records its applied markers and links
 * it into its conversation. Conversation readers merge the files of every id that conversation_of
 * returns.
 */
#include "store/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <deque>
#include <set>
#include <unordered_set>
#include <tuple>

#include "store/build_stamp.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"
#include "store/store_folder.hpp"
#include "store/markers.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/memory.hpp"
#include "util/simd.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Reads a JSON-lines file: every non-blank line that parses, in order. Absent: nothing.
std::vector<Json> read_lines(const std::string& path) {
    std::vector<Json> out;
    std::optional<std::string> text = read_file(path);
    if (!text) return out;
    std::string_view all(*text);
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        // A last line without a newline is still read.
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? all.size() : nl + 1;
        if (trim(line).empty()) continue;
        // A line that does not parse is skipped rather than failing the whole read.
        if (auto doc = try_parse_json(line)) out.push_back(std::move(*doc));
    }
    return out;
}

// The same, one line at a time: a history of any size is never held whole.
void visit_lines(const std::string& path, const std::function<void(const Json&)>& visit) {
    // The "e" mode flag is glibc's close-on-exec.
    std::FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) {
        if (errno == ENOENT) return;  // a file that is not there holds no rows
        throw FileError("could not read " + path + ": " + std::strerror(errno) + ".");
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closing(f, &std::fclose);
    char* buffer = nullptr;  // getline's own, grown as lines need
    std::size_t capacity = 0;
    // Freed holds a reference to buffer, so it frees whatever getline last reallocated, even when
    // visit throws.
    struct Freed {
        char*& p;
        ~Freed() { std::free(p); }
    } freed{buffer};
    for (ssize_t n; (n = ::getline(&buffer, &capacity, f)) >= 0;) {
        std::string_view line(buffer, static_cast<std::size_t>(n));
        // getline keeps the newline, so it is dropped before the blank test and the parse.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        if (trim_view(line).empty()) continue;
        if (auto doc = try_parse_json(line)) visit(*doc);
    }
    // A read error ends the loop just as end of file does; ferror tells the two apart.
    if (std::ferror(f)) throw FileError("could not read " + path + ": " + std::strerror(errno) + ".");
}

// Each row becomes one line; an empty list gives empty text, so the file is written empty.
std::string rows_text(const std::vector<Json>& rows) {
    std::string out;
    for (const Json& r : rows) out += json_line(r);
    return out;
}

// Names ending in exclude are dropped, and the rest lose the suffix: "abc.json" with ".json" gives
// "abc".
std::vector<std::string> stems(const std::string& dir, std::string_view suffix, std::string_view exclude = "") {
    std::vector<std::string> out;
    for (const std::string& name : list_names(dir, suffix)) {
        if (!exclude.empty() && name.ends_with(exclude)) continue;
        out.push_back(name.substr(0, name.size() - suffix.size()));
    }
    return out;
}

// Stems as the ids they name: a stem without a digest is the id itself; a digested one is read
// for the id its document holds.
std::vector<std::string> ids_of_stems(const Store& store, std::vector<std::string> stems) {
    // A stem without a digest is already its id; only digested stems cost a read of their session
    // document.
    for (std::string& stem : stems) {
        if (!stem_has_digest(stem)) continue;
        try {
            std::optional<Json> doc = read_json_file(store.layout().id_file(IdFile::Session, stem));
            if (!doc || !doc->is_object()) continue;
            auto it = doc->find("session_id");
            if (it != doc->end() && it->is_string()) stem = it->get<std::string>();
        } catch (const QuarnError&) {
        }
    }
    return stems;
}

// A missing member gives "null", the same text as an explicit null, so both count as one key when
// rows are deduplicated.
std::string row_text(const Json& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end()) return "null";
    return write_json(*it);
}

}  // namespace

Store::Store(std::string root) : layout_(std::move(root)) {}

// A blank home gives the relative ".quarn", which is then found against the working directory.
std::string Store::default_root(const std::string& quarn_home) {
    std::string home = trim(quarn_home);
    if (!home.empty()) return expand_user(home);
    return ".quarn";
}

// A folder counts as a store once it holds sessions/, the catalogue, the event log or the lock
// file; an empty folder does not.
bool Store::is_store(const std::string& root) {
    const StoreLayout l(root);
    return dir_exists(root) && (dir_exists(l.sessions_dir()) || file_exists(l.catalog_file()) ||
                                file_exists(l.events_file()) || file_exists(l.lock_file()));
}

// The order is: the given root; then the QUARN home; then the first project folder already holding
// a store; then the nearest store walking up from an absolute cwd; then the first non-empty
// project folder's ".quarn", even if absent; else the relative ".quarn". Example: cwd /a/b with a
// store at /a/.quarn checks /a/b/.quarn first, then returns /a/.quarn.
std::string Store::root_for_host(const std::string& given, const std::string& quarn_home,
                                 const std::vector<std::string>& project_dirs, const std::string& cwd) {
    if (!given.empty()) return given;
    if (!trim(quarn_home).empty()) return default_root(quarn_home);
    const std::string name = default_root("");
    for (const std::string& dir : project_dirs) {
        if (!dir.empty() && is_store(path_join(dir, name))) return path_join(dir, name);
    }
    // A relative cwd is not walked.
    if (!cwd.empty() && cwd.front() == '/') {
        for (std::filesystem::path dir(cwd);; dir = dir.parent_path()) {
            const std::string candidate = (dir / name).string();
            if (is_store(candidate)) return candidate;
            // At the filesystem root the path is its own parent, so the walk ends after checking
            // there.
            if (dir == dir.parent_path()) break;
        }
    }
    for (const std::string& dir : project_dirs) {
        if (!dir.empty()) return path_join(dir, name);
    }
    return name;
}

// Reads the "args" list of the "quarn" entry under "mcpServers" in the project's .mcp.json; the
// first "--store" followed by a string wins. Failing that, the project's own ".quarn" is used when
// it is a store.
std::optional<std::string> Store::project_store(const std::string& project) {
    try {
        if (std::optional<Json> mcp = read_json_file(path_join(project, ".mcp.json")); mcp && mcp->is_object()) {
            auto servers = mcp->find("mcpServers");
            if (servers != mcp->end() && servers->is_object()) {
                auto quarn = servers->find("quarn");
                if (quarn != servers->end() && quarn->is_object()) {
                    auto args = quarn->find("args");
                    if (args != quarn->end() && args->is_array()) {
                        // i + 1 < size keeps a trailing "--store" with no value from reading past
                        // the end.
                        for (std::size_t i = 0; i + 1 < args->size(); ++i) {
                            if ((*args)[i] == "--store" && (*args)[i + 1].is_string()) {
                                return (*args)[i + 1].get<std::string>();
                            }
                        }
                    }
                }
            }
        }
    } catch (const QuarnError&) {
        // A settings file that cannot be read names no store.
    }
    const std::string own = path_join(project, default_root(""));
    if (is_store(own)) return own;
    return std::nullopt;
}

// True only when the project names a store that resolves to another path than this one; a project
// naming none is not foreign.
bool Store::foreign_to(const std::string& project) const {
    const std::optional<std::string> used = project_store(project);
    return used && resolve_path(*used) != resolve_path(root());
}

// Unlike root_for_host, no folders are searched.
Store Store::open(const std::string& given, const std::string& quarn_home) {
    return Store(given.empty() ? default_root(quarn_home) : given);
}

std::string Store::sessions() const { return layout_.sessions_dir(); }
std::string Store::reflections() const { return layout_.reflections_dir(); }
std::string Store::findings() const { return layout_.findings_dir(); }
std::string Store::progress_dir() const { return layout_.progress_dir(); }
std::string Store::catalog_path() const { return layout_.catalog_file(); }
std::string Store::memory_path() const { return layout_.events_file(); }
std::string Store::compiled_path() const { return layout_.compiled_file(); }
std::string Store::aliases_path() const { return layout_.aliases_file(); }
std::string Store::paths_path() const { return layout_.paths_file(); }
std::string Store::keys_path() const { return layout_.keys_file(); }
std::string Store::filing_path() const { return layout_.filing_file(); }
std::string Store::hooks_log_path() const { return layout_.hooks_log_file(); }
std::string Store::hooks_dir() const { return layout_.hooks_dir(); }

// An own-stem id has no older name, because safe_id of such an id is the id itself. The older name
// is returned only when its session document's session_id equals this id, since distinct ids may
// share a safe_id form.
std::optional<std::string> Store::older_stem_holding(const std::string& session_id) const {
    if (id_is_own_stem(session_id)) return std::nullopt;
    std::string older = safe_id(session_id);
    try {
        std::optional<Json> doc = read_json_file(layout_.id_file(IdFile::Session, older));
        if (!doc || !doc->is_object()) return std::nullopt;
        auto it = doc->find("session_id");
        if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>() != session_id) return std::nullopt;
    } catch (const QuarnError&) {
        return std::nullopt;
    }
    return older;
}

// Reading prefers the digest-named file. It falls back to the older name only when that file
// exists and the session there names this id; otherwise the new path is returned, present or not.
std::string Store::id_file(IdFile kind, const std::string& session_id) const {
    std::string path = layout_.id_file(kind, id_stem(session_id));
    if (id_is_own_stem(session_id) || file_exists(path)) return path;
    if (std::optional<std::string> older = older_stem_holding(session_id)) {
        std::string old_path = layout_.id_file(kind, *older);
        if (file_exists(old_path)) return old_path;
    }
    return path;
}

// For an id that is not its own stem, each kind found under the older name is renamed to the new
// stem before the write. A kind whose new file already exists stays at the old name.
std::string Store::id_file_for_write(IdFile kind, const std::string& session_id) const {
    std::string path = layout_.id_file(kind, id_stem(session_id));
    if (id_is_own_stem(session_id)) return path;
    if (std::optional<std::string> older = older_stem_holding(session_id)) {
        // The session document moves last: it is what says the older files belong to this id.
        for (IdFile k : {IdFile::Reflection, IdFile::ReflectionHistory, IdFile::Findings, IdFile::Progress,
                         IdFile::HookState, IdFile::Session}) {
            const std::string from = layout_.id_file(k, *older);
            const std::string to = layout_.id_file(k, id_stem(session_id));
            // A failed rename throws and stops partway. The session document is then still at the
            // older name, so older_stem_holding finds it again on the next call.
            if (file_exists(from) && !file_exists(to) && ::rename(from.c_str(), to.c_str()) != 0) {
                throw FileError("could not move " + from + " to " + to + ": " + std::strerror(errno) + ".");
            }
        }
    }
    return path;
}

// An empty id is never reported as stored.
bool Store::has_session(const std::string& session_id) const {
    return !session_id.empty() && file_exists(id_file(IdFile::Session, session_id));
}

// Only sessions, reflections, findings, progress and compiled are made here; hooks, readers and
// uploads are not.
void Store::ensure() const {
    create_store_folder(root());
    for (const std::string& d : {layout_.sessions_dir(), layout_.reflections_dir(), layout_.findings_dir(),
                                 layout_.progress_dir(), layout_.compiled_dir()}) {
        make_dirs(d);
    }
}

// Removes leftover temporaries of whole-file writes from the folders written_dirs lists, when they
// are at least older_than_seconds old. A folder or file time that cannot be read is passed over,
// not treated as an error.
std::size_t Store::sweep_temporaries(double older_than_seconds) const {
    namespace fs = std::filesystem;
    std::size_t removed = 0;
    const auto now = fs::file_time_type::clock::now();
    // written_dirs ends with a null pointer; an empty entry stands for the root itself.
    for (const char* const* sub = StoreLayout::written_dirs(); *sub != nullptr; ++sub) {
        std::error_code ec;
        const fs::path dir = **sub ? fs::path(root()) / *sub : fs::path(root());
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.size() < 6 || name[0] != '.' || !name.ends_with(".tmp")) continue;
            // ".<target>.<pid>.<n>.tmp": digits between the last two dots.
            const std::size_t last = name.size() - 4;
            const std::size_t dot = name.rfind('.', last - 1);
            if (dot == std::string::npos || dot == 0 || dot + 1 >= last) continue;
            if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot + 1),
                             name.begin() + static_cast<std::ptrdiff_t>(last), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
            std::error_code tec;
            const auto written = fs::last_write_time(it->path(), tec);
            // Younger files, and files whose time cannot be read, are kept.
            if (tec || std::chrono::duration<double>(now - written).count() < older_than_seconds) continue;
            if (fs::remove(it->path(), tec)) ++removed;
        }
    }
    return removed;
}

std::string Store::save_session(const Session& session) const {
    return save_session(session, session_document(session));
}

std::string Store::save_session(const Session& session, const std::string& document) const {
    return save_session(session, std::vector<std::string_view>{document});
}

std::string Store::save_session(const Session& session, const std::vector<std::string_view>& document) const {
    ensure();
    // Any older-named files are moved first, so both the check below and the write use the current
    // name.
    std::string path = id_file_for_write(IdFile::Session, session.session_id);
    if (session.turns.empty()) {
        // A reading with no turn never replaces a stored session that has turns and came from
        // another file (a sub-agent's transcript carries its parent's session id).
        if (std::optional<Session> stored = load_session_record(session.session_id)) {
            // An empty reading from the same source path as the stored one does replace it.
            if (!stored->turns.empty() && stored->source_path != session.source_path) {
                throw SessionKept("the store already holds session " + session.session_id + " with " +
                                  std::to_string(stored->turns.size()) + " turn(s) read from " +
                                  stored->source_path + "; " + session.source_path +
                                  " reads as no turn of it and does not replace it");
            }
        }
    }
    // The file is replaced whole, so this write needs no lock. The marker log and the caches below
    // are read, changed and written, so they are under the lock.
    atomic_write(path, document);
    // Markers and the conversation link follow the saved session; a failure in either leaves the
    // session saved and is noted in the hook log.
    StoreLock lock(*this);
    try {
        record_from_session(*this, session);
    } catch (const QuarnError& e) {
        // Only these two error families are caught; any other exception still propagates, after
        // the session is already on disk.
        log_hook("applied markers not recorded for " + session.session_id + ": " + e.sentence());
    } catch (const Json::exception& e) {
        log_hook("applied markers not recorded for " + session.session_id + ": " + e.what());
    }
    try {
        link_session(session);
    } catch (const QuarnError& e) {
        log_hook("conversation not linked for " + session.session_id + ": " + e.sentence());
    } catch (const Json::exception& e) {
        log_hook("conversation not linked for " + session.session_id + ": " + e.what());
    }
    return path;
}

std::optional<Json> Store::load_session(const std::string& session_id) const {
    return read_json_file(id_file(IdFile::Session, session_id));
}

std::optional<Session> Store::load_session_record(const std::string& session_id) const {
    const std::string path = id_file(IdFile::Session, session_id);
    std::optional<std::string> text = read_file(path);
    if (!text) return std::nullopt;
    // The parser's copy of the strings and the model's take about twice the text again.
    prepare_heap(2 * text->size());
    return read_session_document(*text, path);
}

// Ids come in list_names order, with digested stems read back to the id their document holds.
std::vector<std::string> Store::list_sessions() const { return ids_of_stems(*this, stems(sessions(), ".json")); }

// Only the first 64 KiB are read, so a large session costs one small read. A member past that
// point, or written without exactly one space after the colon, gives "".
std::string Store::session_source_path(const std::string& session_id) const {
    ClosingFd fd(::open(id_file(IdFile::Session, session_id).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return "";
    // The member stands before the turns in the document's form.
    static constexpr std::size_t HEAD_BYTES = 65536;
    const std::optional<std::string> head = read_range(fd.fd, 0, HEAD_BYTES);
    if (!head) return "";
    // Quotation marks inside a string are escaped, so the first unescaped key is the member.
    static constexpr std::string_view KEY = "\"source_path\": ";
    const std::size_t at = head->find(KEY);
    if (at == std::string::npos) return "";
    const std::size_t first = at + KEY.size();
    if (first >= head->size() || (*head)[first] != '"') return "";
    // An escape skips two characters, so an escaped quotation mark inside the path does not end
    // the scan.
    std::size_t i = first + 1;
    while (i < head->size() && (*head)[i] != '"') i += (*head)[i] == '\\' ? 2 : 1;
    if (i >= head->size()) return "";
    // The span keeps both quotation marks, so the JSON parser undoes the escapes.
    std::optional<Json> value = try_parse_json(std::string_view(*head).substr(first, i - first + 1));
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string Store::save_reflection(const std::string& session_id, const Json& document, const std::string& raw_text,
                                   const std::string& malformed) const {
    ensure();
    // A non-object document is saved as an object holding only raw_text and malformed, when given.
    Json doc = document.is_object() ? document : Json::object();
    if (!raw_text.empty()) doc["raw_text"] = raw_text;
    if (!malformed.empty()) doc["malformed"] = malformed;
    std::string path = id_file_for_write(IdFile::Reflection, session_id);
    atomic_write(path, json_indented(doc));
    // The history line: the time first, then the document's members in their order. The document
    // is moved into it, not copied (a runaway answer holds many thousands of findings).
    const std::string recorded_at = now_iso_micro();
    // Erasing first stops a recorded_at inside the document from overwriting the fresh stamp when
    // the members are moved in.
    doc.erase("recorded_at");
    Json line = Json::object();
    line["recorded_at"] = recorded_at;
    // Once the members are moved, doc's values are empty and are not read again.
    for (auto it = doc.begin(); it != doc.end(); ++it) line[it.key()] = std::move(it.value());
    append_text(reflection_history_path(session_id), json_line(line));
    return path;
}

std::optional<Json> Store::load_reflection(const std::string& session_id) const {
    return read_json_file(id_file(IdFile::Reflection, session_id));
}

std::vector<std::string> Store::list_reflections() const {
    return ids_of_stems(*this, stems(reflections(), ".json", ".history.jsonl"));
}

std::string Store::reflection_history_path(const std::string& session_id) const {
    return id_file(IdFile::ReflectionHistory, session_id);
}

// With no history file, the current reflection, when there is one, is the only entry.
std::vector<Json> Store::reflection_history(const std::string& session_id) const {
    std::string path = reflection_history_path(session_id);
    if (file_exists(path)) return read_lines(path);
    std::vector<Json> out;
    if (auto current = load_reflection(session_id)) out.push_back(std::move(*current));
    return out;
}

// Replaces the whole file and takes no lock itself.
std::string Store::save_findings(const std::string& session_id, const std::vector<Json>& rows) const {
    std::string path = id_file_for_write(IdFile::Findings, session_id);
    atomic_write(path, rows_text(rows));
    return path;
}

std::string Store::append_findings(const std::string& session_id, const std::vector<Json>& rows) const {
    std::string path = id_file_for_write(IdFile::Findings, session_id);
    // Whole lines in one append (under the file's lock): a reader sees every row whole once the
    // append is done, and a disposal of many rows costs one open and one lock, not one per row.
    std::string text;
    for (const Json& r : rows) text += json_line(r);
    append_text(path, text);
    return path;
}

std::vector<Json> Store::load_findings(const std::string& session_id) const {
    return read_lines(id_file(IdFile::Findings, session_id));
}

// Each findings file is streamed line by line, in list_names order; all_findings collects the same
// rows into memory.
void Store::for_each_finding(const std::function<void(const Json&)>& visit) const {
    for (const std::string& name : list_names(findings(), ".jsonl")) visit_lines(path_join(findings(), name), visit);
}

std::vector<Json> Store::all_findings() const {
    std::vector<Json> out;
    for_each_finding([&](const Json& r) { out.push_back(r); });
    return out;
}

// Merges the progress files of every id in the conversation. reflected_through is the largest
// value, windows is the sum, and ledger claims and lessons are concatenated without duplicates,
// keyed by turn and quote. Example: files with reflected_through 12 and 30 and windows 2 and 3
// give 30 and 5.
Json Store::load_progress(const std::string& session_id) const {
    std::vector<std::string> ids = conversation_of(session_id);
    bool any = false;
    std::int64_t through = 0, windows = 0;
    Json claims = Json::array(), lessons = Json::array();
    std::set<std::pair<std::string, std::string>> seen_claims, seen_lessons;
    auto fold = [](const Json& ledger, const char* key, Json& into, std::set<std::pair<std::string, std::string>>& seen) {
        if (!ledger.is_object()) return;
        auto it = ledger.find(key);
        if (it == ledger.end() || !it->is_array()) return;
        for (const Json& item : *it) {
            std::pair<std::string, std::string> k{row_text(item, "turn"), row_text(item, "quote")};
            // A non-object item is keyed by its whole text instead.
            if (!item.is_object()) k = {write_json(item), ""};
            if (seen.insert(k).second) into.push_back(item);
        }
    };
    auto number = [](const Json& doc, const char* key) -> std::int64_t {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_number()) return 0;
        // A float such as 12.9 truncates to 12; a missing or non-number member counts as 0.
        return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
    };
    for (const std::string& id : ids) {
        std::string path = id_file(IdFile::Progress, id);
        std::optional<std::string> text;
        try {
            text = read_file(path);
        } catch (const FileError&) {
            text.reset();
        }
        if (!text) continue;
        std::optional<Json> doc = try_parse_json(*text);
        if (!doc || !doc->is_object()) {
            // Only text that fails to parse is logged; valid JSON that is not an object is skipped
            // silently.
            if (!doc) log_hook("progress file unreadable: " + path);
            continue;
        }
        any = true;
        through = std::max(through, number(*doc, "reflected_through"));
        windows += number(*doc, "windows");
        if (auto lit = doc->find("ledger"); lit != doc->end()) {
            fold(*lit, "claims", claims, seen_claims);
            fold(*lit, "lessons", lessons, seen_lessons);
        }
    }
    // With no readable progress at all the result is {}, not zeros.
    if (!any) return Json::object();
    Json out = Json::object();
    out["reflected_through"] = through;
    out["windows"] = windows;
    // The result is named by the conversation's canonical id, not the id asked for.
    out["session_id"] = ids.front();
    Json ledger = Json::object();
    ledger["claims"] = std::move(claims);
    ledger["lessons"] = std::move(lessons);
    out["ledger"] = std::move(ledger);
    return out;
}

// Writes a single file under the canonical id. It then removes the progress files of the
// conversation's other ids and of the id given, so load_progress later reads only this one.
std::string Store::save_progress(const std::string& session_id, Json document) const {
    ensure();
    std::vector<std::string> ids = conversation_of(session_id);
    const std::string& canon = ids.front();
    if (!document.is_object()) document = Json::object();
    document["session_id"] = canon;
    std::string path = id_file_for_write(IdFile::Progress, canon);
    atomic_write(path, json_indented(document));
    std::vector<std::string> others(ids.begin() + 1, ids.end());
    if (session_id != canon && std::find(others.begin(), others.end(), session_id) == others.end()) {
        others.push_back(session_id);
    }
    for (const std::string& id : others) {
        std::string other = id_file(IdFile::Progress, id);
        // The file just written is never unlinked; a missing file makes unlink fail, and its
        // result is not checked.
        if (other != path) ::unlink(other.c_str());
    }
    return path;
}

std::optional<Json> Store::load_catalog_doc() const { return read_json_file(catalog_path()); }

std::string Store::save_catalog_doc(const Json& document) const {
    return atomic_write(catalog_path(), json_indented(document));
}

std::string Store::save_compiled(const std::string& text) const { return atomic_write(compiled_path(), text); }

// Each event is one line: at, event and build first, then the caller's fields. A field with one of
// those three names replaces it, and a non-object fields value adds nothing.
Json Store::append_event(const std::string& kind, const Json& fields) const {
    ensure();
    Json e = Json::object();
    e["at"] = now_iso();
    e["event"] = kind;
    e["build"] = source_fingerprint();
    if (fields.is_object()) {
        for (const auto& [k, v] : fields.items()) e[k] = v;
    }
    append_text(memory_path(), json_line(e));
    return e;
}

std::vector<Json> Store::events() const {
    const EventLog log = EventLog::read(*this);
    std::vector<Json> out;
    out.reserve(log.size());
    // at() is empty for a line that is not an object, so a literal "{}" line is told apart by its
    // text.
    for (std::size_t i = 0; i < log.size(); ++i) {
        // A line that is not a JSON object (a torn write) is passed over.
        if (!log.at(i).empty() || trim_view(log.line(i)) == "{}") out.push_back(log.at(i));
    }
    return out;
}

// A failure to write the log is dropped, so a call from a catch block cannot raise a new error.
void Store::log_hook(const std::string& message) const {
    try {
        create_store_folder(root());
        append_text(hooks_log_path(), now_iso() + " " + message + "\n");
    } catch (const QuarnError&) {
    }
}

// Each value becomes text through json_as_text; a missing or non-object file gives an empty map.
AliasMap Store::load_aliases() const {
    AliasMap out;
    std::optional<Json> doc = read_json_file(aliases_path());
    if (!doc || !doc->is_object()) return out;
    for (const auto& [k, v] : doc->items()) out[k] = json_as_text(v);
    return out;
}

std::string Store::save_aliases(const AliasMap& aliases) const {
    Json doc = Json::object();
    for (const auto& [k, v] : aliases) json_append_member(doc, k, v);
    return atomic_write(aliases_path(), json_sorted_ascii(doc));
}

// Under the lock, rebuilds the aliases from every stored session document, skipping null or empty
// ones. It then rewrites paths.json, mapping each source path to the id read from it and that id's
// canonical id.
AliasMap Store::refresh_aliases() const {
    StoreLock lock(*this);
    std::vector<Session> all;
    for (const std::string& id : list_sessions()) {
        std::optional<Json> doc = read_json_file(id_file(IdFile::Session, id));
        if (!doc || doc->is_null() || (doc->is_object() && doc->empty())) continue;
        all.push_back(Session::from_dict(*doc));
    }
    AliasMap map = canonical_map(all);
    save_aliases(map);
    std::map<std::string, Json> by_path;  // a later session read from the same path wins
    for (const Session& s : all) {
        if (s.source_path.empty()) continue;
        Json entry = Json::object();
        entry["id"] = s.session_id;
        entry["canonical"] = resolve(s.session_id, map);
        by_path[s.source_path] = std::move(entry);
    }
    Json paths = Json::object();
    for (auto& [path, entry] : by_path) json_append_member(paths, path, std::move(entry));
    atomic_write(paths_path(), json_sorted_ascii(paths));
    return map;
}

Json Store::load_paths() const {
    std::optional<Json> doc = read_json_file(paths_path());
    if (!doc || !doc->is_object()) return Json::object();
    return *doc;
}

// A missing file, one that is not an object, or a QuarnError gives an empty map. link_session then
// treats its session as new and lists the whole sessions folder.
std::map<std::string, std::string> Store::load_conversation_keys() const {
    std::map<std::string, std::string> out;
    try {
        std::optional<std::string> text = read_file(keys_path());
        if (!text) return out;
        // Read straight into the map: the cache holds one entry per stored session.
        simdjson::dom::parser parser;
        simdjson::padded_string padded(*text);
        simdjson::dom::object obj;
        // get returns an error code, which is nonzero when the document is not an object.
        if (parser.parse(padded).get(obj)) return out;
        for (auto field : obj) {
            std::string_view sv;
            // A string is taken as it is; any other value is minified, parsed again and turned
            // into text.
            std::string value = field.value.get(sv) ? json_as_text(parse_json(simdjson::minify(field.value)))
                                                    : std::string(sv);
            // The file is written with sorted keys: appending at the end is the usual case.
            if (out.empty() || std::string_view(out.rbegin()->first) < field.key) {
                out.emplace_hint(out.end(), std::string(field.key), std::move(value));
            } else {
                // When a key repeats, insert_or_assign keeps the last value.
                out.insert_or_assign(std::string(field.key), std::move(value));
            }
        }
    } catch (const QuarnError&) {
        out.clear();
    }
    return out;
}

// Updates the conversation-key cache for the saved session and collects every stored session with
// the same key. When there are two or more, it rewrites their aliases through canonical_map. It
// returns the saved session's canonical id.
std::string Store::link_session(const Session& session) const {
    StoreLock lock(*this);
    const std::string key = conversation_key(session);
    std::map<std::string, std::string> keys = load_conversation_keys();
    // Ids the cache file already held keep its sorted order; ids added now come last, in this
    // order: the saved session's, then stored sessions the cache did not know, sorted.
    std::vector<std::string> added;
    auto own = keys.find(session.session_id);
    if (own == keys.end()) added.push_back(session.session_id);
    // The cache file is rewritten only when this session is new to it or its key changed, when
    // stored sessions were added, or when the file is missing.
    bool changed = own == keys.end() || own->second != key;
    keys[session.session_id] = key;
    // Ten thousand names are looked up: a hash of the known ids, not the sorted map.
    std::unordered_set<std::string> known_digested;  // the stems of known ids that are not their own
    std::unordered_set<std::string_view> known;
    known.reserve(keys.size());
    // Own-stem ids are matched by name and other ids by their digested stem, because the folder
    // listing yields stems.
    for (const auto& kv : keys) {
        if (id_is_own_stem(kv.first)) known.insert(kv.first);
        else known_digested.insert(id_stem(kv.first));
    }
    // Every save links its session, so the cache knows every session saved through the store; the
    // folder is listed for the documents it does not know (a store merged in, or written by an older
    // engine) once per new session only, not on every save of a known one.
    std::vector<std::string> unknown;
    if (own == keys.end()) {
        for (std::string& name : list_names(sessions(), ".json", false)) {
            name.resize(name.size() - 5);  // the stem
            if (!known.count(name) && !known_digested.count(name)) unknown.push_back(std::move(name));
        }
    }
    std::sort(unknown.begin(), unknown.end());
    for (const std::string& stem : unknown) {
        std::optional<Json> doc = read_json_file(layout_.id_file(IdFile::Session, stem));
        if (!doc || !doc->is_object() || doc->empty()) continue;
        Session other = Session::from_dict(*doc);
        // A file under a stem of its own holds the session it names; an older store's file may
        // carry another id than its name says (the document's own is the one that counts).
        const std::string id = other.session_id.empty() ? stem : other.session_id;
        // A document whose id is already cached under another stem is skipped; one under its own
        // stem overwrites the cached key.
        if (keys.count(id) && id != stem) continue;
        keys[id] = conversation_key(other);
        added.push_back(id);
        changed = true;
    }
    if (changed || !file_exists(keys_path())) {
        ensure();
        Json cache = Json::object();
        for (const auto& [k, v] : keys) json_append_member(cache, k, v);
        atomic_write(keys_path(), json_sorted_ascii(cache));
    }

    // The saved session itself is never copied: it may hold tens of megabytes.
    std::deque<Session> others;
    // group holds pointers, and a deque keeps them valid as others grows.
    std::vector<const Session*> group{&session};
    std::set<std::string_view> fresh(added.begin(), added.end());
    auto consider = [&](const std::string& id, const std::string& its_key) {
        if (id == session.session_id || its_key != key) return;
        std::optional<Json> doc = read_json_file(id_file(IdFile::Session, id));
        if (!doc || !doc->is_object() || doc->empty()) return;
        others.push_back(Session::from_dict(*doc));
        group.push_back(&others.back());
    };
    // Cached ids are considered first, in key order, then the newly added ones in the order they
    // were added, each once.
    for (const auto& [id, its_key] : keys) {
        if (!fresh.count(id)) consider(id, its_key);
    }
    for (const std::string& id : added) consider(id, keys[id]);
    // A session alone in its conversation leaves the aliases file untouched.
    if (group.size() < 2) return session.session_id;
    std::set<std::string> members;
    for (const Session* s : group) members.insert(s->session_id);
    AliasMap aliases = load_aliases();
    for (auto it = aliases.begin(); it != aliases.end();) {
        // Every alias whose name or target is a member is removed before the group's map goes back
        // in, so stale links within the group do not survive.
        if (members.count(it->first) || members.count(it->second)) it = aliases.erase(it);
        else ++it;
    }
    for (const auto& [alias, canon] : canonical_map(group)) aliases[alias] = canon;
    save_aliases(aliases);
    return resolve(session.session_id, aliases);
}

std::string Store::canonical(const std::string& session_id) const { return resolve(session_id, load_aliases()); }

// The canonical id comes first, then every alias whose target is exactly that id, in map order; an
// id with no alias gives just itself.
std::vector<std::string> Store::conversation_of(const std::string& session_id) const {
    AliasMap aliases = load_aliases();
    std::string canon = resolve(session_id, aliases);
    std::vector<std::string> out{canon};
    for (const auto& [alias, target] : aliases) {
        if (target == canon && alias != canon) out.push_back(alias);
    }
    return out;
}

// Rows from all ids, deduplicated on kind, outcome, class, turn and quote; the first seen, in
// conversation_of order, is kept.
std::vector<Json> Store::conversation_findings(const std::string& session_id) const {
    std::vector<Json> out;
    std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> seen;
    for (const std::string& id : conversation_of(session_id)) {
        for (Json& row : load_findings(id)) {
            auto k = std::make_tuple(row_text(row, "kind"), row_text(row, "outcome"), row_text(row, "class"),
                                     row_text(row, "turn"), row_text(row, "quote"));
            if (seen.insert(k).second) out.push_back(std::move(row));
        }
    }
    return out;
}

std::vector<Json> Store::conversation_reflections(const std::string& session_id) const {
    std::vector<Json> out;
    for (const std::string& id : conversation_of(session_id)) {
        for (Json& line : reflection_history(id)) out.push_back(std::move(line));
    }
    auto stamp = [](const Json& line) -> std::string {
        if (!line.is_object()) return "";
        if (auto it = line.find("recorded_at"); it != line.end()) return json_as_text(*it);
        if (auto it = line.find("authored_at"); it != line.end()) return json_as_text(*it);
        return "";
    };
    // Stamps are compared as text, preferring recorded_at and then authored_at. Entries with
    // neither stamp sort first, and stable_sort keeps file order among equal stamps.
    std::stable_sort(out.begin(), out.end(), [&](const Json& a, const Json& b) { return stamp(a) < stamp(b); });
    return out;
}

}  // namespace quarn
