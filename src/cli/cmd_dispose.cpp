/*
 * Runs the dispose subcommand: it loads a session, takes its reflection either from a file the
 * person names or from the one the store already holds, and passes both to dispose_and_print. A
 * named file is read, checked as UTF-8 text and passed through accept_reflection as an imported
 * reflection. Each way of getting no usable reflection ends with its own exit status before the
 * loop runs. dispose_and_print runs loop::dispose_and_record and prints its report as text or
 * JSON.
 */
#include <iostream>

#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/loop_cli.hpp"
#include "loop/reflections.hpp"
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

// Every failure (a folder, a read error, a missing file, bytes that are not UTF-8) becomes
// ReflectionFileUnreadable, so cmd_dispose prints one "quarn:" line for all of them.
std::string read_reflection_file(const std::string& path) {
    std::optional<std::string> text;
    // Tested before reading, so a folder is reported as a folder.
    if (dir_exists(path)) {
        throw ReflectionFileUnreadable("cannot read the reflection file '" + path + "': it is a folder");
    }
    try {
        text = read_file(path);
    } catch (const QuarnError& e) {
        throw ReflectionFileUnreadable("cannot read the reflection file '" + path + "': " + e.sentence());
    }
    // An empty result from read_file is reported as a missing file.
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
        // Under --json the window line goes to stderr, so stdout carries only the JSON payload.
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
    return EXIT_DONE;
}

// dispose SESSION [--reflection FILE] [--authored-by NAME] [--json]: verifies a reflection against
// the log and runs the rest of the loop (record, progress, realize, compile).
int cmd_dispose(const Args& a) {
    Store store = store_of(a);
    // The host defaults to "auto" when --host is not given.
    Session session = load_session_ref(store, a, a.get("session"), a.get("host", "auto"));
    const std::string& id = session.session_id;

    Reflection reflection;
    if (a.has("reflection")) {
        std::string text;
        try {
            text = read_reflection_file(a.get("reflection"));
        } catch (const ReflectionFileUnreadable& e) {
            std::cout.flush();
            std::cerr << "quarn: " << e.sentence() << "\n";
            // Reported here, not left to run_handler, so nothing is stored and the status is
            // EXIT_FAILED.
            return EXIT_FAILED;
        }
        loop::ReflectionInput in;
        in.text = text;
        in.author = a.get("authored-by");
        // An empty or absent --authored-by is recorded as "unknown".
        if (in.author.empty()) in.author = "unknown";
        // The authored time is the moment of import, not anything taken from the file.
        in.authored_at = now_iso();
        in.road = loop::ReflectionRoad::imported;
        in.for_disposal = true;
        loop::Acceptance accepted = loop::accept_reflection(store, id, in);
        // A reflection accept_reflection refuses is not disposed: its problems text goes into the
        // honest line and the status is EXIT_MALFORMED.
        if (!accepted.accepted()) {
            std::cout << honest_line(nullptr, STATE_MALFORMED, accepted.problems) << "\n";
            return EXIT_MALFORMED;
        }
        reflection = std::move(*accepted.reflection);
    } else {
        loop::StoredReflection stored = loop::load_stored_reflection(store, id);
        // Having no stored reflection is not a failure: the honest line uses STATE_OK, and
        // EXIT_NO_REFLECTION tells it apart from a finished disposal.
        if (stored.state == STATE_NONE) {
            std::cout << honest_line(nullptr, STATE_OK) << "\n";
            return EXIT_NO_REFLECTION;
        }
        // A stored reflection that no longer parses ends with the same status as a refused import,
        // carrying its stored detail.
        if (stored.state == STATE_MALFORMED) {
            std::cout << honest_line(nullptr, STATE_MALFORMED, stored.detail) << "\n";
            return EXIT_MALFORMED;
        }
        reflection = std::move(*stored.reflection);
    }
    loop::Covered covered;
    // The window size comes from window_of(a).
    covered.window_size = window_of(a);
    return dispose_and_print(store, session, reflection, a.flag("json"), covered);
}

}  // namespace quarn::cli
