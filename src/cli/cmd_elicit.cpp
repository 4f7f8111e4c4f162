#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/loop_cli.hpp"
#include "dispose/paint.hpp"
#include "elicit/runners.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace quarn::cli {

namespace {

// While the host assistant works (it may take minutes), a person at a terminal sees that it is
// working: one line on standard error, rewritten in place every second with the time elapsed, and
// wiped when the answer is in. Nothing is written when standard error is not a terminal or when
// the output is JSON.
class ElapsedLine {
public:
    explicit ElapsedLine(bool enabled) {
        if (!enabled || ::isatty(STDERR_FILENO) != 1) return;
        start_ = std::chrono::steady_clock::now();
        worker_ = std::thread([this] { loop(); });
    }
    ~ElapsedLine() { stop(); }
    ElapsedLine(const ElapsedLine&) = delete;
    ElapsedLine& operator=(const ElapsedLine&) = delete;

    void stop() {
        if (!worker_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        worker_.join();
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            draw();
            if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) return;
        }
    }
    void draw() const {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_)
                                 .count();
        char elapsed[32];
        if (seconds >= 60) {
            std::snprintf(elapsed, sizeof elapsed, "%lldm %02llds", static_cast<long long>(seconds / 60),
                          static_cast<long long>(seconds % 60));
        } else {
            std::snprintf(elapsed, sizeof elapsed, "%llds", static_cast<long long>(seconds));
        }
        std::fprintf(stderr, "\r\x1b[Kthe host assistant is writing the reflection: %s elapsed", elapsed);
        std::fflush(stderr);
    }

    std::chrono::steady_clock::time_point start_;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
};

// No reflection could be had: the honest line, an `elicit_failed` event, status 3.
int no_assistant(const Store& store, const Session& session, const std::string& message, bool log) {
    std::cout << honest_line(nullptr, STATE_NO_ASSISTANT, message) << "\n";
    if (log) {
        Json fields = Json::object();
        fields["session_id"] = session.session_id;
        fields["error"] = message;
        store.append_event("elicit_failed", fields);
    }
    return 3;
}

}  // namespace

ElicitRequest elicit_request(const Args& a) {
    ElicitRequest r;
    r.via = a.get("via", "auto");
    r.model = a.get("model");
    r.timeout = static_cast<double>(a.integer("timeout").value_or(600));
    r.choice.size = a.integer("window");
    r.choice.whole = a.flag("whole");
    r.choice.flush = a.flag("flush");
    r.prompt_only = a.flag("prompt-only");
    r.then_dispose = a.flag("then-dispose");
    r.json = a.flag("json");
    return r;
}

int elicit_session(const Store& store, const Session& session, const ElicitRequest& request) {
    const std::string& id = session.session_id;

    loop::WindowPrompt next;
    try {
        next = loop::window_for(store, session, request.choice);
    } catch (const ElicitError& e) {
        // The session (or the window) cannot be shown to a model in one pass.
        return no_assistant(store, session, e.sentence(), !request.prompt_only);
    }
    if (next.prompt.empty()) {
        const auto total = static_cast<std::int64_t>(windows::exchanges(session).size());
        const windows::Progress progress = windows::load_progress(store, id);
        if (progress.reflected_through >= total) {
            std::cout << "Nothing new: all " << total << " exchange(s) reflected on.\n";
        } else {
            std::cout << "Not yet: waiting for "
                      << windows::waiting_for(session, progress.reflected_through, request.choice.size)
                      << " more exchange(s). Use --flush to take the remainder.\n";
        }
        return 0;
    }
    if (request.prompt_only) {
        std::cout << next.prompt << "\n";
        return 0;
    }

    ElicitOptions options;
    options.via = request.via;
    options.model = request.model;
    options.timeout = request.timeout;
    options.prompt = next.prompt;
    Elicited answer;
    try {
        ElapsedLine elapsed(!request.json);
        answer = elicit(session, options);
    } catch (const ElicitError& e) {
        return no_assistant(store, session, e.sentence(), true);
    } catch (const ProcessError& e) {
        return no_assistant(store, session, e.sentence(), true);
    }

    const std::string authored_at = now_iso();
    Reflection reflection;
    try {
        reflection = answer.structured
                         ? parse_reflection(*answer.structured, id, answer.model, authored_at, answer.text)
                         : parse_reflection(answer.text, id, answer.model, authored_at, answer.text);
    } catch (const MalformedReflection& e) {
        store.save_reflection(id, loop::refused_document(id, answer.model, authored_at), answer.text, e.message());
        Json fields = Json::object();
        fields["session_id"] = id;
        fields["authored_by"] = answer.model;
        fields["malformed"] = e.message();
        store.append_event("elicited", fields);
        std::cout << honest_line(nullptr, STATE_MALFORMED, e.message()) << "\n";
        return 4;
    }

    Json document = loop::stamped_document(reflection);
    document["elicited_via"] = answer.host;
    document["command"] = answer.command;
    store.save_reflection(id, document, answer.text);
    Json fields = Json::object();
    fields["session_id"] = id;
    fields["authored_by"] = reflection.authored_by;
    fields["findings"] = static_cast<std::int64_t>(reflection.findings.size());
    fields["kept"] = static_cast<std::int64_t>(reflection.kept.size());
    store.append_event("elicited", fields);
    // Under --then-dispose --json standard output carries the payload alone.
    std::ostream& say = request.then_dispose && request.json ? std::cerr : std::cout;
    say << "reflection stored for " << id << ": " << reflection.findings.size() << " finding(s), "
        << reflection.kept.size() << " kept, authored by " << reflection.authored_by << " via " << answer.host
        << "\n";
    say.flush();

    if (request.then_dispose) {
        // The reflection answered the elicited window, so the disposal that follows covers that
        // window: its rows carry it, and the progress moves over it once, at disposal, with the
        // reflection's claims and the lessons that bound (as every other disposal carries them).
        // The progress is therefore not advanced at elicitation here; were the disposal never to
        // happen, a later `dispose` of the stored reflection would still find this window next.
        // Without a window (--whole) the disposal takes the next window as `dispose` does.
        loop::Covered covered;
        covered.answered = next.window;
        return dispose_and_print(store, session, reflection, request.json, covered);
    }

    if (next.window) {
        const windows::Window& w = *next.window;
        std::vector<windows::Claim> claims = windows::ledger_claims(reflection, w.last_exchange);
        std::vector<windows::Lesson> lessons;
        for (const Taught& t : reflection.taught) {
            lessons.push_back(windows::Lesson{t.source.turn, t.source.quote, t.lesson, w.last_exchange});
        }
        windows::Progress progress = windows::load_progress(store, id);
        progress.session_id = id;
        progress.advance(w, claims, lessons);
        windows::save_progress(store, progress);
        std::cout << "window: exchanges " << w.first_exchange << "-" << w.last_exchange << ", " << claims.size()
                  << " claim(s) and " << lessons.size() << " lesson(s) carried forward\n";
    }
    return 0;
}

// elicit SESSION [...]: has the host assistant write a reflection on the next window (or on the
// whole session) and stores it; --then-dispose goes on through disposal.
int cmd_elicit(const Args& a) {
    Store store = store_of(a);
    Session session = load_session_ref(store, a.get("session"), a.get("host", "auto"));
    return elicit_session(store, session, elicit_request(a));
}

}  // namespace quarn::cli
