#include "loop/capture.hpp"

#include "capture/capture.hpp"
#include "capture/claude_code.hpp"
#include "elicit/windows.hpp"
#include "store/lock.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"
#include "util/memory.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quarn::loop {
namespace {

// Where the reads of one transcript file stopped: the point, the session it gave and the stored
// document of that session as it was saved (a document saved since by anyone else does not fit).
struct Bookmark {
    ClaudeReadPoint point;
    std::string session_id;
    std::uint64_t size = 0, inode = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t turns_from = 0, turns_length = 0;  // the frozen turns' bytes in the stored document
    // What the session ends with, when the bookmark says (its exchange count and last reply).
    std::optional<std::int64_t> exchanges;
    std::string reply;
};

std::string bookmark_path(const Store& store, const std::string& transcript) {
    return store.layout().reader_bookmark_file(resolve_path(transcript));
}

struct DocStamp {
    std::uint64_t size = 0, inode = 0;
    std::int64_t mtime_ns = 0;
};

std::optional<DocStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return DocStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::optional<Bookmark> load_bookmark(const std::string& path) {
    // The read point, its note saying what the read's session was saved as: {"session_id", the
    // stamp of the stored document ("size", "inode", "mtime_ns"), where its frozen turns stand
    // ("turns_from", "turns_length"), and what the session ends with ("exchanges", "reply")}.
    std::optional<std::string> text;
    try {
        text = read_file(path);
    } catch (const FileError&) {
        return std::nullopt;  // a bookmark that cannot be read is no bookmark: the file is read whole
    }
    if (!text) return std::nullopt;
    std::optional<ClaudeReadPoint> point = ClaudeReadPoint::from_text(*text);
    if (!point) return std::nullopt;
    std::optional<Json> note = try_parse_json(point->note);
    if (!note || !note->is_object()) return std::nullopt;
    try {
        Bookmark b;
        b.session_id = note->at("session_id").get<std::string>();
        b.size = note->at("size").get<std::uint64_t>();
        b.inode = note->at("inode").get<std::uint64_t>();
        b.mtime_ns = note->at("mtime_ns").get<std::int64_t>();
        b.turns_from = note->at("turns_from").get<std::uint64_t>();
        b.turns_length = note->at("turns_length").get<std::uint64_t>();
        auto exchanges = note->find("exchanges");
        auto reply = note->find("reply");
        if (exchanges != note->end() && exchanges->is_number_integer() && reply != note->end() && reply->is_string()) {
            b.exchanges = exchanges->get<std::int64_t>();
            b.reply = reply->get<std::string>();
        }
        b.point = std::move(*point);
        return b;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// The read point after a save of `session` into `stored`; a bookmark that cannot be written is
// removed, so that the next read is a whole one.
void keep_bookmark(const Store& store, const std::string& path, const Session& session, const std::string& stored,
                   ClaudeReadPoint point, std::pair<std::size_t, std::size_t> frozen_turns) {
    const std::string where = bookmark_path(store, path);
    std::optional<DocStamp> stamp = point.offset > 0 ? stamp_of(stored) : std::nullopt;
    try {
        if (!stamp) {
            std::error_code ec;
            std::filesystem::remove(where, ec);
            return;
        }
        Json note = Json::object();
        note["session_id"] = session.session_id;
        note["size"] = stamp->size;
        note["inode"] = stamp->inode;
        note["mtime_ns"] = stamp->mtime_ns;
        note["turns_from"] = frozen_turns.first;
        note["turns_length"] = frozen_turns.second;
        note["exchanges"] = exchange_count(session);
        note["reply"] = last_reply_text(session);
        point.note = json_compact_line(note);
        atomic_write(where, point.to_text() + "\n");
    } catch (const QuarnError& e) {
        std::error_code ec;
        std::filesystem::remove(where, ec);
        store.log_hook("capture: the read point of " + path + " was not kept: " + e.sentence());
    }
}

// A capture that goes on from the file's bookmark when the stored session still is that read's.
Captured capture_resuming(const Store& store, const std::string& path, const CaptureOptions& options) {
    Captured c;
    Resumption r;
    std::optional<Bookmark> mark = load_bookmark(bookmark_path(store, path));
    std::optional<Session> before;
    std::string before_path;
    std::optional<MappedFile> before_text;  // the stored document, whose frozen turns the new one takes as they are
    const bool claude = options.host.empty() || options.host == "auto" || options.host == HOST_CLAUDE_CODE;
    if (mark && claude) {
        before_path = store.id_file(IdFile::Session, mark->session_id);
        std::optional<DocStamp> now = stamp_of(before_path);
        const bool saved_as_marked =
            now && now->size == mark->size && now->inode == mark->inode && now->mtime_ns == mark->mtime_ns;
        if (saved_as_marked && options.summary && !options.log_event && mark->exchanges &&
            claude_point_is_current(path, mark->point)) {
            // Nothing was added since the read that made the bookmark, and the stored session is
            // that read's: what it ends with is what the bookmark says.
            c.session.session_id = mark->session_id;
            c.session.host = HOST_CLAUDE_CODE;
            c.session.source_path = path;
            c.stored = before_path;
            c.resumed = true;
            c.exchanges = *mark->exchanges;
            c.reply = mark->reply;
            c.turns_left_out = true;
            return c;
        }
        if (saved_as_marked) {
            try {
                // Mapped, not read: its frozen turns go from the page cache to the new file.
                before_text = MappedFile::open(before_path);
                if (before_text && options.summary && mark->turns_length > 0) {
                    // The frozen turns are written back as the bytes they stand in; of them the
                    // summary, the markers and the conversation need only the outline.
                    std::size_t outlined = 0;
                    before = read_session_document_outlining(before_text->data(), before_text->size(),
                                                             mark->turns_from, mark->turns_length, before_path,
                                                             &outlined);
                    if (outlined != mark->point.frozen) before.reset();  // not that read's: read whole
                } else if (before_text) {
                    // The parser's copy of the strings and the model's take about twice the text again.
                    prepare_heap(2 * before_text->size());
                    std::string text(before_text->view());
                    before = read_session_document(text, before_path);
                }
            } catch (const QuarnError&) {
                before.reset();  // read whole instead
            }
        }
        if (before) {
            r.from = &mark->point;
            r.turns = std::move(before->turns);
        }
    }
    c.session = read_session(path, options.host.empty() ? "auto" : options.host, options.cursor_state_db, r);
    c.resumed = r.resumed;
    if (r.resumed && before && r.after.offset == mark->point.offset && c.session.session_id == mark->session_id) {
        // Nothing was added: the stored session is what this read gives, and stays as it was saved.
        c.session.captured_at = before->captured_at;
        c.stored = before_path;
        // A bookmark of an older engine learns what the session ends with.
        if (!mark->exchanges) {
            keep_bookmark(store, path, c.session, c.stored, std::move(r.after), {mark->turns_from, mark->turns_length});
        }
        return c;
    }
    // The turns frozen at the bookmark stand in the stored document as they will in the new one.
    TurnBytes reuse;
    if (r.resumed && before_text && mark->turns_length > 0 &&
        mark->turns_from + mark->turns_length <= before_text->size() && mark->point.frozen <= c.session.turns.size()) {
        reuse.count = static_cast<std::size_t>(mark->point.frozen);
        reuse.bytes = before_text->view().substr(mark->turns_from, mark->turns_length);
    }
    std::pair<std::size_t, std::size_t> frozen_turns;
    if (reuse.count > 0) {
        // The kept turns go from the earlier document straight into the file, not through a copy.
        std::size_t hole = std::string::npos;
        const std::string around =
            session_document(c.session, reuse, static_cast<std::size_t>(r.after.frozen), &frozen_turns, &hole);
        const std::string_view text(around);
        c.stored = hole == std::string::npos
                       ? store.save_session(c.session, around)
                       : store.save_session(c.session, {text.substr(0, hole), reuse.bytes, text.substr(hole)});
    } else {
        c.document = session_document(c.session, reuse, static_cast<std::size_t>(r.after.frozen), &frozen_turns);
        c.stored = store.save_session(c.session, c.document);
    }
    keep_bookmark(store, path, c.session, c.stored, std::move(r.after), frozen_turns);
    return c;
}

}  // namespace

Captured capture_and_store(const Store& store, const std::string& path, const CaptureOptions& options) {
    Captured c;
    if (options.max_unread > 0) {
        const std::optional<std::uint64_t> size = size_of(path);
        std::uint64_t unread = size.value_or(0);
        if (options.resume && unread > options.max_unread) {
            if (std::optional<Bookmark> mark = load_bookmark(bookmark_path(store, path)); mark && mark->size <= unread) {
                unread -= mark->size;
            }
        }
        if (unread > options.max_unread) {
            throw TranscriptTooLarge(path + " has " + std::to_string(unread >> 20) + " MiB unread, more than " +
                                     std::to_string(options.max_unread >> 20) +
                                     " MiB a hook reads within its time; it is left for `quarn capture`");
        }
    }
    if (options.resume) {
        c = capture_resuming(store, path, options);
        if (c.turns_left_out) return c;
    } else {
        c.session = read_session(path, options.host.empty() ? "auto" : options.host, options.cursor_state_db);
        c.document = session_document(c.session);
        c.stored = store.save_session(c.session, c.document);
    }
    if (options.summary) {
        c.exchanges = exchange_count(c.session);
        c.reply = last_reply_text(c.session);
    }
    if (options.refresh_aliases) {
        StoreLock lock(store);
        store.refresh_aliases();
    }
    if (!options.log_event) return c;
    Json fields = Json::object();
    fields["session_id"] = c.session.session_id;
    // A re-read of a grown transcript names why instead of the host.
    if (options.reason.empty()) fields["host"] = c.session.host;
    fields["turns"] = static_cast<std::int64_t>(c.session.turns.size());
    fields["source"] = c.session.source_path;
    if (!options.reason.empty()) fields["reason"] = options.reason;
    store.append_event(event_kind::captured, fields);
    return c;
}

StoredIds stored_ids_for_hint(const Store& store, std::size_t shown) {
    StoredIds out;
    std::vector<std::string> ids = store.list_sessions();
    if (ids.size() <= shown) {
        out.ids = std::move(ids);
        return out;
    }
    std::vector<std::pair<double, std::string>> by_time;
    by_time.reserve(ids.size());
    for (std::string& id : ids) {
        const std::optional<double> t = mtime_of(store.id_file(IdFile::Session, id));
        by_time.emplace_back(t.value_or(0.0), std::move(id));
    }
    std::stable_sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < shown; ++i) out.ids.push_back(std::move(by_time[i].second));
    out.newest_first = true;
    out.more = by_time.size() - shown;
    return out;
}

std::optional<Session> stored_session(const Store& store, const std::string& id) {
    if (id.empty()) return std::nullopt;
    return store.load_session_record(id);
}

Session load_session_ref(const Store& store, const std::string& ref, const std::string& host,
                         const std::string& cursor_state_db) {
    if (!ref.empty() && file_exists(ref)) {
        Session session = read_session(ref, host.empty() ? "auto" : host, cursor_state_db);
        store.save_session(session);
        return session;
    }
    if (std::optional<Session> stored = store.load_session_record(ref)) return std::move(*stored);
    throw SessionNotFound("no session '" + ref + "': not a file, and not in " + store.sessions());
}

}  // namespace quarn::loop
