/*
 * Chooses what a session should reflect on next, runs the host's assistant for a reflection, and
 * moves the stored progress after a windowed reflection. window_for reads the session's stored
 * progress to find the next window, then builds that window's prompt from the ledger entries that
 * come before it. elicit_and_store runs elicit, passes the answer to accept_reflection on the
 * assistant road, and logs a failed run before rethrowing it. advance_over updates the same
 * progress record under the store's lock.
 */
#include "loop/elicit.hpp"

#include "elicit/prompt.hpp"
#include "store/lock.hpp"
#include "util/process.hpp"

namespace quarn::loop {

WindowPrompt window_for(const Store& store, const Session& session, const WindowChoice& choice) {
    WindowPrompt out;
    // A whole-session prompt ignores the stored progress and returns no window.
    if (choice.whole) {
        out.prompt = build_prompt(session, choice.budget);
        return out;
    }
    const Progress progress = load_progress(store, session.session_id);
    // The next window starts after progress.reflected_through; an empty result means nothing is
    // due, and the prompt stays empty.
    out.window = next_window(session, progress.reflected_through, choice.size, choice.flush);
    if (!out.window) return out;
    const std::int64_t first_turn = out.window->turn_range().first;
    // Only the ledger claims and lessons recorded before the window's first turn go into the
    // prompt, so the window is shown what earlier windows carried.
    out.prompt = build_window_prompt(session, *out.window, progress.ledger.before(first_turn),
                                     progress.ledger.lessons_before(first_turn), choice.budget);
    return out;
}

void record_elicit_failure(const Store& store, const std::string& session_id, const std::string& message) {
    Json fields = Json::object();
    fields["session_id"] = session_id;
    fields["error"] = message;
    store.append_event(event_kind::elicit_failed, fields);
}

AssistantReflection elicit_and_store(const Store& store, const Session& session, const ElicitOptions& options,
                                     const std::string& authored_at) {
    AssistantReflection out;
    // Only the two run failures are caught, and each is logged and rethrown unchanged; any other
    // exception passes through unlogged. A reflection that fails the schema is no exception here
    // but an Acceptance without a reflection.
    try {
        out.answer = elicit(session, options);
    } catch (const ElicitError& e) {
        record_elicit_failure(store, session.session_id, e.sentence());
        throw;
    } catch (const ProcessError& e) {
        record_elicit_failure(store, session.session_id, e.sentence());
        throw;
    }
    ReflectionInput in;
    in.text = out.answer.text;
    in.structured = out.answer.structured;
    in.author = out.answer.model;
    in.authored_at = authored_at;
    in.road = ReflectionRoad::assistant;
    in.assistant_host = out.answer.host;
    in.assistant_command = out.answer.command;
    out.acceptance = accept_reflection(store, session.session_id, in);
    return out;
}

Carried advance_over(const Store& store, const Session& session, const Window& w,
                     const Reflection& reflection) {
    // Claims and lessons are built before the lock is taken; each lesson is stamped with the
    // window's last exchange, the same exchange that ledger_claims is given.
    std::vector<LedgerClaim> claims = ledger_claims(reflection, w.last_exchange);
    std::vector<LedgerLesson> lessons;
    for (const Taught& t : reflection.taught) {
        lessons.push_back(LedgerLesson{t.source.turn, t.source.quote, t.lesson, w.last_exchange});
    }
    // Loading, advancing and saving all happen under one lock, so that an advance of the same
    // session by another process is not lost between this load and save.
    StoreLock lock(store);
    Progress progress = load_progress(store, session.session_id);
    // session_id is set before saving, so the saved progress names this session whatever
    // load_progress returned.
    progress.session_id = session.session_id;
    progress.advance(w, claims, lessons);
    save_progress(store, progress);
    return Carried{claims.size(), lessons.size()};
}

}  // namespace quarn::loop
