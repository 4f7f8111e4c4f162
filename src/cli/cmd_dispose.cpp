#include <iostream>

#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/loop_cli.hpp"
#include "dispose/paint.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn::cli {

namespace {

// The reflection file cannot be read as UTF-8 text: nothing is stored, the person is told why.
class ReflectionFileUnreadable : public QuarnError {
public:
    using QuarnError::QuarnError;
};

std::string read_reflection_file(const std::string& path) {
    std::optional<std::string> text;
    if (dir_exists(path)) {
        throw ReflectionFileUnreadable("cannot read the reflection file '" + path + "': it is a folder");
    }
    try {
        text = read_file(path);
    } catch (const QuarnError& e) {
        throw ReflectionFileUnreadable("cannot read the reflection file '" + path + "': " + e.sentence());
    }
    if (!text) throw ReflectionFileUnreadable("cannot read the reflection file '" + path + "': no such file");
    if (!is_valid_utf8(*text)) {
        throw ReflectionFileUnreadable("cannot read the reflection file '" + path + "': it is not UTF-8 text");
    }
    return *text;
}

}  // namespace

int dispose_and_print(const Store& store, const Session& session, const Reflection& reflection, bool json,
                      const loop::Covered& covered) {
    const loop::LoopOutcome outcome = loop::dispose_and_record(store, session, reflection, covered);
    if (covered.answered && outcome.window) {
        std::ostream& to = json ? std::cerr : std::cout;
        to << "window: exchanges " << outcome.window->first_exchange << "-" << outcome.window->last_exchange
           << ", " << outcome.claims_carried << " claim(s) and " << outcome.lessons_carried
           << " lesson(s) carried forward\n";
        to.flush();
    }
    if (json) {
        std::cout << json_indented(loop::report_payload(session, outcome)) << "\n";
    } else {
        std::cout << loop::report_text(session, outcome) << "\n";
    }
    return 0;
}

// dispose SESSION [--reflection FILE] [--authored-by NAME] [--json]: verifies a reflection against
// the log and runs the rest of the loop (record, progress, realize, compile).
int cmd_dispose(const Args& a) {
    Store store = store_of(a);
    Session session = load_session_ref(store, a.get("session"), a.get("host", "auto"));
    const std::string& id = session.session_id;

    Reflection reflection;
    if (a.has("reflection")) {
        std::string text;
        try {
            text = read_reflection_file(a.get("reflection"));
        } catch (const ReflectionFileUnreadable& e) {
            std::cout.flush();
            std::cerr << "quarn: " << e.sentence() << "\n";
            return 1;
        }
        std::string author = a.get("authored-by");
        if (author.empty()) author = "unknown";
        try {
            reflection = parse_reflection(text, id, author, now_iso(), text);
        } catch (const MalformedReflection& e) {
            // The refused text is kept as it came; no event is written for an import that failed.
            store.save_reflection(id, loop::refused_document(id), text, e.message());
            std::cout << honest_line(nullptr, STATE_MALFORMED, e.message()) << "\n";
            return 4;
        }
        store.save_reflection(id, loop::stamped_document(reflection), text);
        Json fields = Json::object();
        fields["session_id"] = id;
        fields["authored_by"] = reflection.authored_by;
        fields["findings"] = static_cast<std::int64_t>(reflection.findings.size());
        fields["kept"] = static_cast<std::int64_t>(reflection.kept.size());
        fields["imported"] = true;
        store.append_event("elicited", fields);
    } else {
        loop::StoredReflection stored = loop::load_stored_reflection(store, id);
        if (stored.state == STATE_NONE) {
            std::cout << honest_line(nullptr, STATE_OK) << "\n";
            return 5;
        }
        if (stored.state == STATE_MALFORMED) {
            std::cout << honest_line(nullptr, STATE_MALFORMED, stored.detail) << "\n";
            return 4;
        }
        reflection = std::move(*stored.reflection);
    }
    return dispose_and_print(store, session, reflection, a.flag("json"));
}

}  // namespace quarn::cli
