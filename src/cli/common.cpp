#include "cli/common.hpp"

#include <iostream>

#include "capture/capture.hpp"
#include "util/files.hpp"

namespace quarn::cli {

Store store_of(const Args& a) { return Store::open(a.store); }

Session load_session_ref(const Store& store, const std::string& ref, const std::string& host) {
    if (!ref.empty() && file_exists(ref)) {
        Session session = read_session(ref, host.empty() ? "auto" : host);
        store.save_session(session);
        return session;
    }
    if (std::optional<Session> stored = store.load_session_record(ref)) return std::move(*stored);
    throw SessionNotFound("no session '" + ref + "': not a file, and not in " + store.sessions());
}

std::optional<Captured> capture_file(const Store& store, const Args& a) {
    Captured c;
    try {
        c.session = read_session(a.get("file"), a.get("host", "auto"));
    } catch (const UnsupportedSessionFile& e) {
        std::cout << "not captured: " << e.sentence() << "\n";
        return std::nullopt;
    }
    c.document = session_document(c.session);
    c.stored = store.save_session(c.session, c.document);
    Json fields = Json::object();
    fields["session_id"] = c.session.session_id;
    fields["host"] = c.session.host;
    fields["turns"] = static_cast<std::int64_t>(c.session.turns.size());
    fields["source"] = c.session.source_path;
    store.append_event("captured", fields);
    return c;
}

}  // namespace quarn::cli
