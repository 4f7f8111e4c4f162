#include <iostream>

#include "capture/capture.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/loop_cli.hpp"

namespace quarn::cli {

// run FILE [...]: capture, elicit the next full window, dispose, realize and compile in one go.
int cmd_run(const Args& a) {
    Store store = store_of(a);
    Session session;
    try {
        session = read_session(a.get("file"), a.get("host", "auto"));
    } catch (const UnsupportedSessionFile& e) {
        std::cout << "not captured: " << e.sentence() << "\n";
        return 2;
    }
    store.save_session(session);
    Json fields = Json::object();
    fields["session_id"] = session.session_id;
    fields["host"] = session.host;
    fields["turns"] = static_cast<std::int64_t>(session.turns.size());
    fields["source"] = session.source_path;
    store.append_event("captured", fields);

    // As `elicit` on the stored session with --then-dispose, the default window size, no flush.
    ElicitRequest request = elicit_request(a);
    request.choice = loop::WindowChoice{};
    request.prompt_only = false;
    request.then_dispose = true;
    return elicit_session(store, session, request);
}

}  // namespace quarn::cli
