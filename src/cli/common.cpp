#include "cli/common.hpp"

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

}  // namespace quarn::cli
