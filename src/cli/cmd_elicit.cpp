#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "cli/exit.hpp"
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

// No reflection could be had: the honest line, an `elicit_failed` event (unless already logged or
// only a prompt was asked for), status 3.
int no_assistant(const Store& store, const Session& session, const std::string& message, bool log) {
    std::cout << honest_line(nullptr, STATE_NO_ASSISTANT, message) << "\n";
    if (log) loop::record_elicit_failure(store, session.session_id, message);
    return EXIT_NO_ASSISTANT;
}

}  // namespace

ElicitRequest elicit_request(const Args& a) {
    ElicitRequest r;
    r.via = a.get("via", "auto");
    r.api_key = a.settings.anthropic_api_key;
    r.model = a.get("model");
    r.timeout = static_cast<double>(a.integer("timeout").value_or(600));
    r.choice.size = window_of(a);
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
        const auto total = static_cast<std::int64_t>(exchanges(session).size());
        const Progress progress = load_progress(store, id);
        if (progress.reflected_through >= total) {
            std::cout << "Nothing new: all " << total << " exchange(s) reflected on.\n";
        } else {
            std::cout << "Not yet: waiting for "
                      << waiting_for(session, progress.reflected_through, request.choice.size)
                      << " more exchange(s). Use --flush to take the remainder.\n";
        }
        return EXIT_DONE;
    }
    if (request.prompt_only) {
        std::cout << next.prompt << "\n";
        return EXIT_DONE;
    }

    ElicitOptions options;
    options.via = request.via;
    options.model = request.model;
    options.timeout = request.timeout;
    options.prompt = next.prompt;
    options.api_key = request.api_key;
    loop::AssistantReflection had;
    try {
        ElapsedLine elapsed(!request.json);
        had = loop::elicit_and_store(store, session, options, now_iso());
    } catch (const ElicitError& e) {
        return no_assistant(store, session, e.sentence(), false);
    } catch (const ProcessError& e) {
        return no_assistant(store, session, e.sentence(), false);
    }
    if (!had.acceptance.accepted()) {
        std::cout << honest_line(nullptr, STATE_MALFORMED, had.acceptance.problems) << "\n";
        return EXIT_MALFORMED;
    }
    const Reflection& reflection = *had.acceptance.reflection;
    // Under --then-dispose --json standard output carries the payload alone.
    std::ostream& say = request.then_dispose && request.json ? std::cerr : std::cout;
    say << "reflection stored for " << id << ": " << reflection.findings.size() << " finding(s), "
        << reflection.kept.size() << " kept, authored by " << reflection.authored_by << " via " << had.answer.host
        << "\n";
    say.flush();

    if (request.then_dispose) {
        // The reflection answered the elicited window, so the disposal that follows covers that
        // window: its rows carry it, and the progress moves over it once, at disposal, with the
        // reflection's claims and the lessons that bound (as every other disposal carries them).
        // The progress is therefore not advanced at elicitation here; were the disposal never to
        // happen, a later `dispose` of the stored reflection would still find this window next.
        // Without a window (--whole) the reflection covers the next window only when it cites
        // nothing after that window's last turn.
        loop::Covered covered;
        covered.answered = next.window;
        covered.citations_decide = request.choice.whole;
        return dispose_and_print(store, session, reflection, request.json, covered);
    }

    if (next.window) {
        const Window& w = *next.window;
        const loop::Carried carried = loop::advance_over(store, session, w, reflection);
        std::cout << "window: exchanges " << w.first_exchange << "-" << w.last_exchange << ", " << carried.claims
                  << " claim(s) and " << carried.lessons << " lesson(s) carried forward\n";
    }
    return EXIT_DONE;
}

// elicit SESSION [...]: has the host assistant write a reflection on the next window (or on the
// whole session) and stores it; --then-dispose goes on through disposal.
int cmd_elicit(const Args& a) {
    Store store = store_of(a);
    Session session = load_session_ref(store, a, a.get("session"), a.get("host", "auto"));
    return elicit_session(store, session, elicit_request(a));
}

}  // namespace quarn::cli
