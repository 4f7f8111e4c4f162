#pragma once
// What to reflect on next, and a reflection had from the host's assistant run headless: the
// window and its prompt, the run, the reflection stored (or refused), the failure logged, and the
// progress moved over the window when nothing disposes the reflection at once.
#include <cstdint>
#include <optional>
#include <string>

#include "elicit/prompt.hpp"
#include "elicit/runners.hpp"
#include "elicit/windows.hpp"
#include "loop/reflections.hpp"
#include "model/session.hpp"
#include "store/store.hpp"

namespace quarn::loop {

// The next thing to reflect on.
struct WindowChoice {
    std::int64_t size = DEFAULT_WINDOW;  // exchanges per window (the person's choice, else the setting)
    bool whole = false;                  // the entire session at once, no window
    bool flush = false;                  // release a shorter final window
    std::size_t budget = MAX_PROMPT_CHARS;  // characters of the rendered session, at most
};
struct WindowPrompt {
    std::optional<Window> window;  // nothing with `whole` or when nothing is due
    std::string prompt;                     // empty when nothing is due
};
// Throws SessionTooLarge when the session (or the window) cannot be shown in one pass.
WindowPrompt window_for(const Store& store, const Session& session, const WindowChoice& choice);

// Logs `elicit_failed` with the failure's sentence.
void record_elicit_failure(const Store& store, const std::string& session_id, const std::string& message);

struct AssistantReflection {
    Elicited answer;        // what the assistant wrote
    Acceptance acceptance;  // the reflection stored, or the schema's complaint
};
// Runs the assistant on the prompt and stores what it wrote (accept_reflection, assistant road).
// A run that fails is logged as `elicit_failed` and rethrown (ElicitError, ProcessError).
AssistantReflection elicit_and_store(const Store& store, const Session& session, const ElicitOptions& options,
                                     const std::string& authored_at);

// After a windowed reflection that is not disposed at once: the progress moves over the window
// with every claim of the reflection and every lesson it names. Returns the counts carried.
struct Carried {
    std::size_t claims = 0;
    std::size_t lessons = 0;
};
Carried advance_over(const Store& store, const Session& session, const Window& window,
                     const Reflection& reflection);

}  // namespace quarn::loop
