// A reflection written by the host's own assistant, started from the page.
#include "web/api_internal.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "capture/listing.hpp"
#include "dispose/disposal.hpp"
#include "dispose/families.hpp"
#include "dispose/paint.hpp"
#include "elicit/errors.hpp"
#include "elicit/runners.hpp"
#include "hosts/hook.hpp"
#include "loop/capture.hpp"
#include "loop/catalog.hpp"
#include "loop/elicit.hpp"
#include "loop/record.hpp"
#include "model/hosts.hpp"
#include "model/versions.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "realize/filing.hpp"
#include "realize/measure.hpp"
#include "store/build_stamp.hpp"
#include "store/conversation.hpp"
#include "store/lock.hpp"
#include "store/markers.hpp"
#include "util/clock.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/json_simd.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn::web {

namespace {

// ---------------------------------------------------------------------------------------------
// Elicitation

bool acceptable_model(std::string_view model) {
    // A model name is 1 to 128 bytes: its first byte is an ASCII letter or digit, and the rest are
    // letters, digits or "._:/@+-". For example, "claude-3.5" passes, while "-x" and "a b" are
    // refused.
    if (model.empty() || model.size() > 128) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(model.front())) return false;
    for (char c : model.substr(1)) {
        if (!alnum(c) && std::string_view("._:/@+-").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// Seconds the assistant may take: a whole number from 1 to the server's time-out, else that time-out.
double timeout_of(const std::optional<Json>& sent, double server) {
    // A timeout sent as a string, such as "30", is not a number, so the server's time-out applies.
    if (!sent || !sent->is_number()) return server;
    const double n = sent->get<double>();
    // With a server time-out of 600: 30 gives 30, while 2.5, 0 and 900 each give 600. NaN also
    // gives 600, because it never equals its floor.
    if (n != std::floor(n) || n < 1 || n > server) return server;
    return n;
}

std::string elicit_failed(const Store& store, const Session& session, const std::string& sentence, const char* kind) {
    // The session is rendered as stored, with the error attached, so the page still shows the
    // session along with the reason and its kind.
    Rendered r = render(store, session);
    r.shown.elicit_error = sentence;
    r.shown.elicit_error_kind = kind;
    return answer_of(r);
}

}  // namespace

std::string run_elicit(const ApiContext& context, const ElicitInput& input) {
    const Store& store = context.store;
    // An empty model skips the check and is passed on empty.
    if (!input.model.empty() && !acceptable_model(input.model)) {
        return refusal_text(
            "That is not a model name a host assistant takes: use letters, digits and . _ : / @ + - (at most 128, "
            "beginning with a letter or digit).");
    }
    const std::string via = input.via.empty() ? std::string("auto") : input.via;
    // "auto" is never looked up; any other name must be known to assistant().
    if (via != "auto" && assistant(via) == nullptr) {
        return refusal_text("No host assistant is called " + via + "; choose auto, claude_code or cursor.");
    }
    std::optional<Session> stored =
        is_stored(store, input.session_id) ? store.load_session_record(input.session_id) : std::nullopt;
    if (!stored) return refusal_text(no_session(input.session_id));
    const Session& session = *stored;

    // Slots are keyed by store.canonical of the session id, not by the id itself.
    const std::string conversation = store.canonical(session.session_id);
    switch (context.slots.take(conversation)) {
        case ElicitSlots::Taken::conversation_busy:
            return refusal_text("A reflection of this session is already being written; wait for it to finish.");
        case ElicitSlots::Taken::server_busy:
            return refusal_text("Two reflections are already being written; wait for one of them to finish.");
        case ElicitSlots::Taken::yes:
            break;
    }
    // The destructor gives the slot back on every return from here on, including when an exception
    // not caught below propagates.
    struct Release {
        ElicitSlots& slots;
        std::string conversation;
        ~Release() { slots.give_back(conversation); }
    } release{context.slots, conversation};

    // The findings are read before the assistant runs so that replace_earlier_rows can set the new
    // rows against them afterwards.
    const std::vector<Json> before = loop::findings_as_they_stand(store, session.session_id);

    ElicitOptions options;
    options.via = via;
    options.model = input.model;
    options.timeout = timeout_of(input.timeout, context.elicit_timeout);
    options.api_key = context.settings.anthropic_api_key;
    // The time is taken before the run and also labels a malformed answer.
    const std::string authored_at = now_iso();
    loop::AssistantReflection had;
    try {
        had = loop::elicit_and_store(store, session, options, authored_at);
    } catch (const AuthFailure& e) {
        return elicit_failed(store, session, e.sentence(), "auth");
    } catch (const ElicitError& e) {
        return elicit_failed(store, session, e.sentence(), "other");
    } catch (const ProcessError& e) {
        return elicit_failed(store, session, e.sentence(), "other");
    }
    // A rejected reflection is answered as malformed with its problems listed. Nothing is disposed
    // and the write gate is never entered.
    if (!had.acceptance.accepted()) {
        Shown shown;
        shown.state = STATE_MALFORMED;
        shown.detail = had.acceptance.problems;
        shown.authored_by = had.answer.model;
        shown.authored_at = authored_at;
        return session_answer(session, nullptr, {}, shown);
    }
    const Reflection& reflection = *had.acceptance.reflection;

    // The gate is entered only after the assistant has finished, so a long run never holds up a
    // stop. By this point, elicit_and_store has already stored the reflection.
    WriteGate::Pass pass = context.gate.enter();
    if (!pass) {
        return refusal_text("The server is stopping: the reflection is stored but was not checked. `quarn dispose " +
                            session.session_id + "` checks it.");
    }
    // A whole-session reflection covers the next window only when it cites nothing after it.
    loop::Covered covered;
    covered.citations_decide = true;
    covered.window_size = context.settings.window();
    const loop::LoopOutcome outcome = loop::dispose_and_record(store, session, reflection, covered);
    // The earlier rows are replaced only after disposal has been recorded, using the findings read
    // before the run.
    loop::replace_earlier_rows(store, session.session_id, before);

    Shown shown;
    shown.state = STATE_OK;
    shown.authored_by = reflection.authored_by;
    shown.authored_at = reflection.authored_at;
    Json extra = Json::object();
    // The compile result travels in extra, so it is written after the session's own members.
    extra["compiled"] = outcome.compiled.to_json();
    return session_answer(session, &outcome.report, outcome.mapped, shown, extra);
}

}  // namespace quarn::web
