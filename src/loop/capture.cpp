#include "loop/capture.hpp"

#include "capture/capture.hpp"
#include "store/lock.hpp"
#include "util/files.hpp"

namespace quarn::loop {

Captured capture_and_store(const Store& store, const std::string& path, const CaptureOptions& options) {
    Captured c;
    c.session = read_session(path, options.host.empty() ? "auto" : options.host, options.cursor_state_db);
    c.document = session_document(c.session);
    c.stored = store.save_session(c.session, c.document);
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
    store.append_event("captured", fields);
    return c;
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
