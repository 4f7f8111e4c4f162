#include <iostream>

#include "capture/capture.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "dispose/paint.hpp"

namespace quarn::cli {

// capture FILE [--host H] [--json]: reads one session file, stores it and logs "captured".
int cmd_capture(const Args& a) {
    Store store = store_of(a);
    Session session;
    try {
        session = read_session(a.get("file"), a.get("host", "auto"));
    } catch (const UnsupportedSessionFile& e) {
        std::cout << "not captured: " << e.sentence() << "\n";
        return 2;
    }
    const std::string document = session_document(session);
    const std::string stored = store.save_session(session, document);
    Json fields = Json::object();
    fields["session_id"] = session.session_id;
    fields["host"] = session.host;
    fields["turns"] = static_cast<std::int64_t>(session.turns.size());
    fields["source"] = session.source_path;
    store.append_event("captured", fields);

    if (a.flag("json")) {
        std::cout << document << "\n";
        return 0;
    }
    std::cout << paint(session, nullptr) << "\n";
    std::cout << "stored: " << stored << "\n";
    return 0;
}

}  // namespace quarn::cli
