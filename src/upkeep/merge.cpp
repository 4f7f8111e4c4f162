#include "upkeep/merge.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>

#include "model/versions.hpp"
#include "realize/catalog.hpp"
#include "realize/filing.hpp"
#include "store/build_stamp.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn::upkeep {

namespace {

// ---------------------------------------------------------------------------------------------
// Small readers

std::string text_of(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_primitive()) return json_as_text(v);
    return json_compact_line(v);
}

std::string member_text(const Json& d, const char* key) {
    if (!d.is_object()) return "";
    auto it = d.find(key);
    return it == d.end() ? std::string() : text_of(*it);
}

std::int64_t member_int(const Json& d, const char* key) {
    if (!d.is_object()) return 0;
    auto it = d.find(key);
    if (it == d.end()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
    return 0;
}

// Lower-cased, white space runs made one blank, trimmed: how two names are compared.
std::string normal(std::string_view text) { return lower(collapse(text)); }

std::string errno_text() { return std::strerror(errno); }

// ---------------------------------------------------------------------------------------------
// Lines of a log

struct Line {
    std::string raw;  // the line as it stands, trimmed, without its line feed
    std::optional<Json> doc;
};

std::vector<Line> log_lines(std::string_view text) {
    std::vector<Line> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string t = trim(raw);
        if (t.empty()) continue;
        Line line;
        line.doc = try_parse_json(t);
        line.raw = std::move(t);
        out.push_back(std::move(line));
    }
    return out;
}

// The source's rows of a log: lines that are not JSON are skipped; a row that names a renamed id
// is rewritten and written again in the line form.
std::vector<Line> source_rows(std::string_view text, const std::function<bool(Json&)>& rewrite) {
    std::vector<Line> out;
    for (Line& line : log_lines(text)) {
        if (!line.doc) continue;
        if (rewrite && rewrite(*line.doc)) {
            std::string again = json_line(*line.doc);
            again.pop_back();
            line.raw = std::move(again);
        }
        out.push_back(std::move(line));
    }
    return out;
}

// The destination's rows, every one kept as it stands, then each source row whose canonical text
// is not there yet. Nothing when no row is added.
std::optional<std::string> row_union(const std::string& dest_text, const std::vector<Line>& source) {
    std::vector<Line> dest = log_lines(dest_text);
    std::set<std::string> seen;
    std::string out;
    for (const Line& d : dest) {
        if (d.doc) seen.insert(canonical_row_text(*d.doc));
        out += d.raw;
        out += '\n';
    }
    bool added = false;
    for (const Line& s : source) {
        if (!seen.insert(canonical_row_text(*s.doc)).second) continue;
        out += s.raw;
        out += '\n';
        added = true;
    }
    if (!added) return std::nullopt;
    return out;
}

std::string at_of(const Line& line) {
    if (!line.doc || !line.doc->is_object()) return "";
    auto it = line.doc->find("at");
    return it != line.doc->end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The destination's events, every one kept in its place, with the source's events it does not
// hold merged in by time. Identical lines are matched one for one, so an event the source holds
// twice and the destination once is added once; the destination's own repeats are never touched.
std::optional<std::string> event_union(const std::string& dest_text, const std::vector<Line>& source,
                                       std::int64_t& added) {
    added = 0;
    std::vector<Line> dest = log_lines(dest_text);
    std::unordered_map<std::string, std::int64_t> unmatched;
    for (const Line& d : dest) {
        if (d.doc) ++unmatched[canonical_row_text(*d.doc)];
    }
    std::vector<const Line*> extra;
    for (const Line& s : source) {
        auto it = unmatched.find(canonical_row_text(*s.doc));
        if (it != unmatched.end() && it->second > 0) {
            --it->second;
            continue;
        }
        extra.push_back(&s);
    }
    if (extra.empty()) return std::nullopt;
    added = static_cast<std::int64_t>(extra.size());
    // A destination line without a time keeps the time of the line before it, so it stays where
    // it stands among its neighbours.
    std::vector<std::string> dest_at;
    dest_at.reserve(dest.size());
    std::string last;
    for (const Line& d : dest) {
        std::string at = at_of(d);
        if (at.empty()) at = last;
        last = at;
        dest_at.push_back(std::move(at));
    }
    std::string out;
    std::size_t i = 0, j = 0;
    while (i < dest.size() || j < extra.size()) {
        bool take_source = i == dest.size() || (j < extra.size() && at_of(*extra[j]) < dest_at[i]);
        const std::string& raw = take_source ? extra[j++]->raw : dest[i++].raw;
        out += raw;
        out += '\n';
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Renames

// Replaces every string value anywhere in the event that is exactly a renamed id, leaving the
// event's own frame (time, kind, build, session, source) alone.
bool rename_in_event(Json& event, const Renames& renames) {
    if (renames.empty() || !event.is_object()) return false;
    static const std::set<std::string> FRAME = {"at", "event", "build", "session_id", "source"};
    std::function<bool(Json&)> walk = [&](Json& v) -> bool {
        if (v.is_string()) {
            auto it = renames.find(v.get_ref<const std::string&>());
            if (it == renames.end()) return false;
            v = it->second;
            return true;
        }
        bool changed = false;
        if (v.is_array()) {
            for (Json& e : v) changed = walk(e) || changed;
        } else if (v.is_object()) {
            for (auto& [k, e] : v.items()) changed = walk(e) || changed;
        }
        return changed;
    };
    bool changed = false;
    for (auto& [k, v] : event.items()) {
        if (FRAME.count(k)) continue;
        changed = walk(v) || changed;
    }
    return changed;
}

// A finding row names the lesson it breaks by id; a renamed lesson is named by its new id.
bool rename_in_row(Json& row, const Renames& renames) {
    if (renames.empty() || !row.is_object()) return false;
    auto it = row.find("breaks");
    if (it == row.end() || !it->is_string()) return false;
    const std::string& breaks = it->get_ref<const std::string&>();
    if (!starts_with(breaks, "L-")) return false;
    auto to = renames.find(breaks);
    if (to == renames.end()) return false;
    *it = to->second;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Catalogue entries

const char* const LIST_FIELDS[] = {"classes", "aliases",       "seen_in", "axioms", "quotes",
                                   "sites",   "seed_sessions", "honoured", "broken", "occasioned"};
const char* const COUNT_FIELDS[] = {"n_sessions", "n_occurrences"};

Json as_list(const Json* v) {
    if (!v) return Json::array();
    if (v->is_array()) return *v;
    if (v->is_string() && !v->get_ref<const std::string&>().empty()) return Json::array({*v});
    return Json::array();
}

bool emptyish(const Json& v) {
    if (v.is_null()) return true;
    if (v.is_string()) return v.get_ref<const std::string&>().empty();
    if (v.is_array()) return v.empty();
    if (v.is_boolean()) return !v.get<bool>();
    if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
    if (v.is_number_float()) return v.get<double>() == 0.0;
    return false;
}

const Json* find_member(const Json& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

// Folds a later entry into an earlier one of the same identity.
void merge_into(Json& into, const Json& later) {
    for (const char* field : LIST_FIELDS) {
        const Json* a = find_member(into, field);
        const Json* b = find_member(later, field);
        if (!a && !b) continue;
        Json list = as_list(a);
        std::set<std::string> seen;
        for (const Json& v : list) seen.insert(canonical_row_text(v));
        for (const Json& v : as_list(b)) {
            if (seen.insert(canonical_row_text(v)).second) list.push_back(v);
        }
        into[field] = std::move(list);
    }
    for (const char* field : COUNT_FIELDS) {
        if (!into.contains(field) && !later.contains(field)) continue;
        into[field] = std::max(member_int(into, field), member_int(later, field));
    }
    for (const auto& [k, v] : later.items()) {
        auto it = into.find(k);
        if (it == into.end() || emptyish(*it)) into[k] = v;
    }
    // What the catalogue derives from its lists is derived again: a count never disagrees with
    // the list it counts.
    if (into.contains("n_sessions")) {
        const Json* seen_in = find_member(into, "seen_in");
        if (seen_in && seen_in->is_array()) into["n_sessions"] = static_cast<std::int64_t>(seen_in->size());
    }
    if (into.contains("n_occurrences")) {
        const Json* sites = find_member(into, "sites");
        if (sites && sites->is_array() && !sites->empty()) {
            into["n_occurrences"] = static_cast<std::int64_t>(sites->size());
        }
    }
}

// An entry seen alone still keeps its count equal to its list.
void settle_counts(Json& entry) {
    if (!entry.is_object() || !entry.contains("n_sessions")) return;
    const Json* seen_in = find_member(entry, "seen_in");
    if (seen_in && seen_in->is_array()) entry["n_sessions"] = static_cast<std::int64_t>(seen_in->size());
}

using KeyOf = std::function<std::string(const Json&)>;

// Merged lists keep every entry of the destination, in order, then the source's new ones.
struct EntryList {
    Json entries = Json::array();
    std::unordered_map<std::string, std::size_t> where;
    KeyOf key;

    // Adds an entry; returns the position it landed at.
    std::size_t add(const Json& e) {
        if (!e.is_object()) {
            entries.push_back(e);
            return entries.size() - 1;
        }
        std::string k = key(e);
        auto it = where.find(k);
        if (it == where.end()) {
            where.emplace(k, entries.size());
            entries.push_back(e);
            return entries.size() - 1;
        }
        merge_into(entries[it->second], e);
        return it->second;
    }
};

const Json& list_of(const Json& doc, const char* key) {
    static const Json EMPTY = Json::array();
    if (!doc.is_object()) return EMPTY;
    auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? *it : EMPTY;
}

KeyOf by_field(const char* field) {
    return [field](const Json& e) { return member_text(e, field); };
}

bool person_made(const std::string& id, std::string_view prefix) {
    if (!starts_with(id, prefix) || id.size() == prefix.size()) return false;
    return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(prefix.size()), id.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string next_free(std::string_view prefix, const std::set<std::string>& taken) {
    for (std::int64_t n = 1;; ++n) {
        std::string id = std::string(prefix) + std::to_string(n);
        if (!taken.count(id)) return id;
    }
}

// Patterns (named by `name`, person-made as U-<n>) or preserves (`text`, W-<n>).
Json merge_person_made(const Json& dest, const Json& source, const char* name_field, std::string_view prefix,
                       Renames& renames) {
    EntryList list;
    list.key = by_field("id");
    for (const Json& e : dest) list.add(e);
    std::set<std::string> taken;
    for (const Json* side : {&dest, &source}) {
        for (const Json& e : *side) {
            std::string id = member_text(e, "id");
            if (!id.empty()) taken.insert(id);
        }
    }
    for (const Json& e : source) {
        const std::string id = member_text(e, "id");
        if (!e.is_object() || !person_made(id, prefix)) {
            list.add(e);
            continue;
        }
        const std::string name = normal(member_text(e, name_field));
        auto same_id = list.where.find(id);
        if (same_id != list.where.end() && normal(member_text(list.entries[same_id->second], name_field)) == name) {
            merge_into(list.entries[same_id->second], e);
            continue;
        }
        // The same entry, numbered otherwise in the destination.
        std::optional<std::size_t> by_name;
        for (std::size_t i = 0; i < list.entries.size(); ++i) {
            const Json& other = list.entries[i];
            if (!other.is_object() || !person_made(member_text(other, "id"), prefix)) continue;
            if (normal(member_text(other, name_field)) == name) {
                by_name = i;
                break;
            }
        }
        if (by_name) {
            renames[id] = member_text(list.entries[*by_name], "id");
            merge_into(list.entries[*by_name], e);
            continue;
        }
        if (same_id == list.where.end()) {
            list.add(e);
            continue;
        }
        // Another entry holds this id in the destination: the source's takes the next free one.
        std::string fresh = next_free(prefix, taken);
        taken.insert(fresh);
        renames[id] = fresh;
        Json copy = e;
        copy["id"] = fresh;
        list.add(copy);
    }
    for (Json& e : list.entries) settle_counts(e);
    return std::move(list.entries);
}

Json merge_lessons(const Json& dest, const Json& source, Renames& renames) {
    EntryList list;
    list.key = [](const Json& e) { return normal(member_text(e, "said")); };
    for (const Json& e : dest) list.add(e);
    std::vector<std::pair<std::string, std::size_t>> landed;  // a source lesson's id, where it went
    for (const Json& e : source) {
        std::size_t at = list.add(e);
        if (e.is_object()) landed.emplace_back(member_text(e, "id"), at);
    }
    // Numbering: a lesson keeps its id unless it is empty or an earlier lesson holds it; then it
    // takes the lowest number no lesson of either side holds.
    std::set<std::string> all_ids;
    for (const Json* side : {&dest, &source}) {
        for (const Json& e : *side) {
            std::string id = member_text(e, "id");
            if (!id.empty()) all_ids.insert(id);
        }
    }
    std::set<std::string> used;
    for (Json& e : list.entries) {
        if (!e.is_object()) continue;
        std::string id = member_text(e, "id");
        if (!id.empty() && used.insert(id).second) continue;
        std::int64_t n = 1;
        std::string fresh;
        do {
            fresh = "L-" + std::to_string(n++);
        } while (used.count(fresh) || all_ids.count(fresh));
        e["id"] = fresh;
        used.insert(fresh);
    }
    for (const auto& [id, at] : landed) {
        std::string now = member_text(list.entries[at], "id");
        if (!id.empty() && id != now) renames[id] = now;
    }
    return std::move(list.entries);
}

Json merge_plain(const Json& dest, const Json& source, const KeyOf& key) {
    EntryList list;
    list.key = key;
    for (const Json& e : dest) list.add(e);
    for (const Json& e : source) list.add(e);
    return std::move(list.entries);
}

// ---------------------------------------------------------------------------------------------
// Catalogue documents

// The schema number of a catalogue: its trimmed text as a whole number ("3" when absent); text
// that is no whole number is no schema this engine could be older than.
bool newer_schema(const std::string& text) {
    std::string t = trim(text);
    if (t.empty()) return false;
    std::size_t i = t[0] == '+' ? 1 : 0;
    if (i == t.size()) return false;
    if (!std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    std::string digits = t.substr(i);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    const std::string engine = CATALOG_SCHEMA_VERSION;
    if (digits.size() != engine.size()) return digits.size() > engine.size();
    return digits > engine;
}

// The catalogue document of a store, checked: nothing when it has none; MergeRefused when it is
// not JSON, is newer than this engine or cannot be used.
std::optional<Json> checked_catalog(const Store& store, const std::string& whose) {
    std::optional<Json> doc;
    try {
        doc = store.load_catalog_doc();
    } catch (const QuarnError& e) {
        throw MergeRefused(whose + e.sentence() + " Nothing was merged.");
    }
    if (!doc) return std::nullopt;
    if (doc->is_object()) {
        std::string version = member_text(*doc, "schema_version");
        if (newer_schema(version)) {
            throw MergeRefused(whose + CatalogTooNew(trim(version), CATALOG_SCHEMA_VERSION,
                                                     member_text(*doc, "written_by")).sentence());
        }
    }
    try {
        (void)Catalog::from_dict(*doc);
    } catch (const CatalogInvalid& e) {
        throw MergeRefused(whose + "the catalogue " + store.catalog_path() + " cannot be used: " + e.sentence() +
                           ". Nothing was merged.");
    }
    return doc;
}

// ---------------------------------------------------------------------------------------------
// Files

struct FileLock {
    int fd;
    explicit FileLock(int f) : fd(f) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FileLock() { ::flock(fd, LOCK_UN); }
};

std::string read_fd(int fd, const std::string& path) {
    std::string out;
    char buf[1 << 16];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("could not read " + path + ": " + errno_text() + ".");
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        offset += n;
    }
    return out;
}

// True when the descriptor still names the file that stands at the path.
bool still_at(int fd, const std::string& path) {
    struct stat by_fd {}, by_path {};
    if (::fstat(fd, &by_fd) != 0 || ::stat(path.c_str(), &by_path) != 0) return false;
    return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// Writes a new file beside `to` and links it into place, unless `to` exists meanwhile; keeps the
// modification time when one is given. False when `to` already existed.
bool place_new_file(const std::string& to, std::string_view bytes, const struct timespec* mtime) {
    const std::string dir = to.substr(0, to.rfind('/'));
    make_dirs(dir);
    std::string tmp;
    {
        ClosingFd out(open_temporary_beside(to, 0644, tmp));
        try {
            write_all(out.fd, bytes, to);
            if (mtime) {
                struct timespec times[2];
                times[0].tv_sec = 0;
                times[0].tv_nsec = UTIME_OMIT;
                times[1] = *mtime;
                ::futimens(out.fd, times);
            }
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    if (::link(tmp.c_str(), to.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return true;
    }
    const int e = errno;
    if (e == EEXIST) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (e == EPERM || e == EOPNOTSUPP || e == EXDEV || e == EMLINK || e == ENOSYS) {
        // A file system without hard links: the existence test and the rename are two steps.
        if (file_exists(to) || dir_exists(to)) {
            ::unlink(tmp.c_str());
            return false;
        }
        if (::rename(tmp.c_str(), to.c_str()) == 0) return true;
    }
    const std::string why = std::strerror(e);
    ::unlink(tmp.c_str());
    throw FileError("could not write " + to + ": " + why + ".");
}

struct SourceFile {
    std::string name;
    std::string path;
    struct timespec mtime {};
};

// The regular files of a folder of the source, in sorted name order; temporaries of interrupted
// writes (names beginning with ".") are left out.
std::vector<SourceFile> regular_files(const std::string& dir) {
    std::vector<SourceFile> out;
    for (const std::string& name : list_names(dir)) {
        if (name.empty() || name[0] == '.') continue;
        SourceFile f;
        f.name = name;
        f.path = path_join(dir, name);
        struct stat st {};
        if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        f.mtime = st.st_mtim;
        out.push_back(std::move(f));
    }
    return out;
}

std::string read_or_empty(const std::string& path) { return read_file(path).value_or(std::string()); }

std::string lines_text(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) {
        out += l.raw;
        out += '\n';
    }
    return out;
}

// Copies a log-like file (findings, a history) of the source: placed whole when the destination
// has none, else the destination gains the source's rows it lacks. True when a file was written.
bool fold_rows(const SourceFile& from, const std::string& to, const std::function<bool(Json&)>& rewrite) {
    const std::string text = read_or_empty(from.path);
    bool rewritten = false;
    std::vector<Line> rows = source_rows(text, [&](Json& row) {
        bool changed = rewrite && rewrite(row);
        rewritten = rewritten || changed;
        return changed;
    });
    if (!file_exists(to)) {
        std::string bytes = rewritten ? lines_text(rows) : text;
        if (place_new_file(to, bytes, &from.mtime)) return true;
    }
    return replace_log(to, [&](const std::string& current) { return row_union(current, rows); });
}

// The ledger lists of a progress document, each the union of both sides.
Json ledger_union(const Json& dest, const Json& source) {
    Json ledger = Json::object();
    for (const char* key : {"claims", "lessons"}) {
        std::set<std::string> seen;
        Json merged = Json::array();
        for (const Json* side : {&dest, &source}) {
            const Json* l = side->is_object() ? find_member(*side, "ledger") : nullptr;
            if (!l || !l->is_object()) continue;
            for (const Json& item : list_of(*l, key)) {
                if (seen.insert(canonical_row_text(item)).second) merged.push_back(item);
            }
        }
        ledger[key] = std::move(merged);
    }
    return ledger;
}

std::optional<Json> parsed_object(const std::string& path) {
    std::optional<std::string> text = read_file(path);
    if (!text) return std::nullopt;
    std::optional<Json> doc = try_parse_json(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    return doc;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

std::string canonical_row_text(const Json& row) {
    JsonWriteOptions o;
    o.sort_keys = true;
    return write_json(row, o);
}

Json MergeSummary::to_json() const {
    Json j = Json::object();
    j["source"] = source;
    j["dest"] = dest;
    j["sessions"] = sessions;
    j["findings"] = findings;
    j["reflections"] = reflections;
    j["progress"] = progress;
    j["events"] = events;
    j["aliases"] = aliases;
    j["paths"] = paths;
    Json catalog = Json::object();
    catalog["patterns"] = patterns;
    catalog["preserve"] = preserve;
    catalog["candidates"] = candidates;
    j["catalog"] = std::move(catalog);
    Json r = Json::object();
    for (const auto& [from, to] : renamed) r[from] = to;
    j["renamed"] = std::move(r);
    return j;
}

CatalogMerge merge_catalogs(const Json& dest, const Json& source) {
    CatalogMerge out;
    const bool has_dest = dest.is_object();
    Json doc = has_dest ? dest : source;
    if (!doc.is_object()) doc = Json::object();
    const Json& d = has_dest ? dest : Json::object();
    doc["patterns"] = merge_person_made(list_of(d, "patterns"), list_of(source, "patterns"), "name", "U-", out.renamed);
    doc["preserve"] = merge_person_made(list_of(d, "preserve"), list_of(source, "preserve"), "text", "W-", out.renamed);
    doc["candidates"] = merge_plain(list_of(d, "candidates"), list_of(source, "candidates"), [](const Json& e) {
        std::string sign = member_text(e, "sign");
        if (sign.empty()) sign = "negative";
        return member_text(e, "key") + '\x1f' + sign;
    });
    doc["lessons"] = merge_lessons(list_of(d, "lessons"), list_of(source, "lessons"), out.renamed);
    const Json* dest_categories = has_dest ? find_member(dest, "categories") : nullptr;
    if (dest_categories && dest_categories->is_array()) {
        doc["categories"] = merge_plain(*dest_categories, list_of(source, "categories"), by_field("id"));
    } else if (dest_categories) {
        doc["categories"] = *dest_categories;
    } else if (const Json* c = source.is_object() ? find_member(source, "categories") : nullptr) {
        doc["categories"] = *c;
    }
    doc["revision"] = std::max(has_dest ? member_int(dest, "revision") : 0, member_int(source, "revision")) + 1;
    out.document = std::move(doc);
    return out;
}

bool replace_log(const std::string& path, const LogRebuild& rebuild) {
    make_dirs(path.substr(0, path.rfind('/')));
    // A file replaced by another writer between the two looks is read again from the start.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ClosingFd file;
        file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (file.fd < 0) throw FileError("could not open " + path + ": " + errno_text() + ".");
        std::string before;
        {
            FileLock lock(file.fd);
            before = read_fd(file.fd, path);
        }
        std::optional<std::string> next = rebuild(before);
        if (!next) return false;
        FileLock lock(file.fd);
        if (!still_at(file.fd, path)) continue;
        std::string now = read_fd(file.fd, path);
        if (now.size() < before.size() || now.compare(0, before.size(), before) != 0) continue;
        std::string text = std::move(*next);
        // Whole lines appended since the first look (appenders write them under this lock).
        for (const Line& l : log_lines(std::string_view(now).substr(before.size()))) {
            if (!text.empty() && text.back() != '\n') text += '\n';
            text += l.raw;
            text += '\n';
        }
        atomic_write(path, text);
        return true;
    }
    throw FileError("could not rewrite " + path + ": other writers kept replacing it.");
}

MergeSummary merge(const std::string& source_root, const Store& dest) {
    if (source_root.empty() || !dir_exists(source_root)) throw MergeRefused("no store at " + source_root);
    const Store source(source_root);
    if (!dir_exists(source.sessions()) && !file_exists(source.memory_path()) && !file_exists(source.catalog_path())) {
        throw MergeRefused("no store at " + source_root);
    }
    if (resolve_path(source_root) == resolve_path(dest.root())) {
        throw MergeRefused("source and destination are the same store");
    }
    // Both catalogues are checked before anything is written.
    const std::string source_says = "the store at " + source_root + ": ";
    std::optional<Json> source_catalog = checked_catalog(source, source_says);
    (void)checked_catalog(dest, "");

    MergeSummary summary;
    summary.source = source_root;
    summary.dest = dest.root();

    dest.ensure();
    StoreLock lock(dest);

    // The catalogue is merged first (in memory), so that the source's references to renamed
    // entries are rewritten as its files are copied.
    std::optional<CatalogMerge> catalog;
    if (source_catalog) {
        std::optional<Json> dest_catalog = checked_catalog(dest, "");
        catalog = merge_catalogs(dest_catalog ? *dest_catalog : Json(), *source_catalog);
        try {
            (void)Catalog::from_dict(catalog->document);
        } catch (const CatalogInvalid& e) {
            throw MergeRefused(std::string("the merged catalogue could not be used: ") + e.sentence() +
                               ". Nothing was merged.");
        }
        summary.renamed = catalog->renamed;
    }
    const Renames& renames = summary.renamed;

    // Sessions: copied where the destination has none.
    for (const SourceFile& f : regular_files(source.sessions())) {
        const std::string to = path_join(dest.sessions(), f.name);
        if (file_exists(to)) continue;
        if (place_new_file(to, read_or_empty(f.path), &f.mtime)) ++summary.sessions;
    }

    // Findings: copied where missing, else the union of both sides' rows.
    for (const SourceFile& f : regular_files(source.findings())) {
        if (fold_rows(f, path_join(dest.findings(), f.name), [&](Json& row) { return rename_in_row(row, renames); })) {
            ++summary.findings;
        }
    }

    // Reflections: histories joined, current files copied where missing.
    for (const SourceFile& f : regular_files(source.reflections())) {
        const std::string to = path_join(dest.reflections(), f.name);
        if (ends_with(f.name, ".history.jsonl")) {
            if (fold_rows(f, to, nullptr)) ++summary.reflections;
        } else if (!file_exists(to) && place_new_file(to, read_or_empty(f.path), &f.mtime)) {
            ++summary.reflections;
        }
    }

    // Progress: per file, the furthest point either side reached and both ledgers.
    for (const SourceFile& f : regular_files(source.progress_dir())) {
        if (!ends_with(f.name, ".json")) continue;
        std::optional<Json> theirs;
        try {
            theirs = parsed_object(f.path);
        } catch (const FileError&) {
            theirs.reset();
        }
        if (!theirs) continue;
        const std::string to = path_join(dest.progress_dir(), f.name);
        std::optional<std::string> current = read_file(to);
        Json ours = Json::object();
        if (current) {
            if (std::optional<Json> doc = try_parse_json(*current); doc && doc->is_object()) ours = std::move(*doc);
        }
        Json merged = Json::object();
        std::string sid = member_text(ours, "session_id");
        if (sid.empty()) sid = member_text(*theirs, "session_id");
        if (sid.empty()) sid = f.name.substr(0, f.name.size() - 5);
        merged["session_id"] = sid;
        merged["reflected_through"] = std::max(member_int(ours, "reflected_through"), member_int(*theirs, "reflected_through"));
        merged["windows"] = std::max(member_int(ours, "windows"), member_int(*theirs, "windows"));
        merged["ledger"] = ledger_union(ours, *theirs);
        for (const auto& [k, v] : ours.items()) {
            if (!merged.contains(k)) merged[k] = v;
        }
        const std::string text = json_indented(merged);
        if (current && *current == text) continue;
        atomic_write(to, text);
        ++summary.progress;
    }

    // Event log: the source's events the destination lacks, merged in by time.
    {
        std::vector<Line> theirs = source_rows(read_or_empty(source.memory_path()),
                                               [&](Json& e) { return rename_in_event(e, renames); });
        std::int64_t added = 0;
        if (!theirs.empty()) {
            replace_log(dest.memory_path(), [&](const std::string& current) { return event_union(current, theirs, added); });
        }
        summary.events = added;
    }

    // Aliases: both maps, the destination's entry first, then recomputed from the sessions now
    // stored, so that every alias points straight at its canonical id.
    {
        AliasMap overlay;
        try {
            overlay = source.load_aliases();
        } catch (const QuarnError&) {
            overlay.clear();  // recomputed below in any case
        }
        for (const auto& [alias, canon] : dest.load_aliases()) overlay[alias] = canon;
        AliasMap flat;
        for (const auto& [alias, canon] : overlay) {
            std::string end = resolve(alias, overlay);
            if (end != alias) flat[alias] = end;
        }
        dest.save_aliases(flat);
        summary.aliases = static_cast<std::int64_t>(flat.size());
        try {
            summary.aliases = static_cast<std::int64_t>(dest.refresh_aliases().size());
        } catch (const QuarnError& e) {
            dest.log_hook(std::string("merge: conversations not recomputed: ") + e.sentence());
        } catch (const Json::exception& e) {
            dest.log_hook(std::string("merge: conversations not recomputed: ") + e.what());
        }
        try {
            summary.paths = static_cast<std::int64_t>(dest.load_paths().size());
        } catch (const QuarnError&) {
            summary.paths = 0;
        }
    }

    // Filing: the source's filed classes the destination has not filed.
    {
        FilingMap ours = filing::load(dest);
        bool changed = false;
        for (const auto& [key, rule] : filing::load(source)) {
            if (ours.emplace(key, rule).second) changed = true;
        }
        if (changed) filing::save(dest, ours);
    }

    // Catalogue.
    if (catalog) {
        Json& doc = catalog->document;
        doc["written_by"] = source_fingerprint();
        dest.save_catalog_doc(doc);
        summary.patterns = static_cast<std::int64_t>(list_of(doc, "patterns").size());
        summary.preserve = static_cast<std::int64_t>(list_of(doc, "preserve").size());
        summary.candidates = static_cast<std::int64_t>(list_of(doc, "candidates").size());
    } else if (std::optional<Json> doc = dest.load_catalog_doc()) {
        summary.patterns = static_cast<std::int64_t>(list_of(*doc, "patterns").size());
        summary.preserve = static_cast<std::int64_t>(list_of(*doc, "preserve").size());
        summary.candidates = static_cast<std::int64_t>(list_of(*doc, "candidates").size());
    }

    Json fields = Json::object();
    fields["source"] = source_root;
    fields["sessions"] = summary.sessions;
    fields["reflections"] = summary.reflections;
    fields["candidates"] = summary.candidates;
    dest.append_event(event_kind::merged, fields);
    return summary;
}

}  // namespace quarn::upkeep
