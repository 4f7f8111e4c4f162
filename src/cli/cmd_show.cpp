#include <iostream>

#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "loop/record.hpp"
#include "loop/reflections.hpp"

namespace quarn::cli {

// show SESSION [--json]: disposes the stored reflection again and paints it; writes nothing.
int cmd_show(const Args& a) {
    Store store = store_of(a);
    Session session = load_session_ref(store, a, a.get("session"), "auto");
    loop::StoredReflection stored = loop::load_stored_reflection(store, session.session_id);
    if (!stored.reflection) {
        // Without a reflection to dispose the painting itself says why nothing was checked;
        // --json makes no difference here.
        const char* state = stored.state == STATE_MALFORMED ? STATE_MALFORMED : STATE_OK;
        std::cout << paint(session, nullptr, {}, state, stored.detail) << "\n";
        return EXIT_DONE;
    }
    const DisposalReport report = dispose(session, *stored.reflection);
    // The mapping follows the catalogue as it stands now (seeded when missing).
    const PatternMap mapped = loop::mapped_patterns(report, load_catalog(store));
    if (a.flag("json")) {
        std::cout << json_indented(payload(session, &report, mapped)) << "\n";
    } else {
        std::cout << paint(session, &report, mapped) << "\n";
    }
    return EXIT_DONE;
}

}  // namespace quarn::cli
