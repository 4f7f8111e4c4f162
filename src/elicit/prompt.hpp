#pragma once
// The elicitation prompt: the one text the host agent reads when asked to reflect on a session.
// It carries the session rendered as plain text with its real turn indices, the admissibility
// rules, the closed predicate set, the closed rule vocabulary and the reflection schema; never the
// user's pattern catalogue. Long sessions are clipped to a budget, every clip announced where it is
// made; a session that cannot be brought under the budget is refused, never cut silently.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "elicit/errors.hpp"
#include "elicit/windows.hpp"
#include "model/session.hpp"

namespace quarn {

// Per-turn limits of the rendering.
struct Caps {
    std::int64_t text = 6000;      // characters of a turn's text
    std::int64_t thinking = 1500;  // characters of a turn's thinking
    std::int64_t tools = 40;       // tool calls listed per turn
    std::int64_t outcomes = 40;    // tool results listed per turn
    std::int64_t excerpt = 400;    // characters of one tool result's excerpt

    bool operator==(const Caps&) const = default;
    // True when every field equals its floor.
    bool at_floor() const;
    // Every field times the factor, the fraction dropped, never below its floor.
    Caps scaled(double factor) const;
};

inline constexpr Caps DEFAULT_CAPS{};
inline constexpr Caps FLOORS{400, 200, 6, 6, 120};

// The default budget, in characters (code points) of the rendered session.
inline constexpr std::size_t MAX_PROMPT_CHARS = 360000;
// Scaled re-renderings after the first rendering.
inline constexpr int FIT_PASSES = 14;

// A rendered session that fits its budget, with the caps that produced it.
struct Fitted {
    std::string text;
    Caps caps;
    std::size_t length = 0;  // code points of text
    int renderings = 0;      // how many renderings it took (1 to 15)

    // The view is partial exactly when at least one scaling pass ran.
    bool partial() const { return caps != DEFAULT_CAPS; }
};

// The session as the agent reads it: a header, then every turn with its real index.
std::string render_session(const Session& session, const Caps& caps = DEFAULT_CAPS);

// Renders the session under the budget, scaling the caps down at most FIT_PASSES times.
// Throws SessionTooLarge when it cannot be brought under the budget.
Fitted fit_session(const Session& session, std::size_t budget = MAX_PROMPT_CHARS);

// The ledger block handed to a window: the claims and the lessons of earlier windows, verbatim.
// Empty text when both lists are empty; otherwise it ends with a line break.
std::string render_ledger(const std::vector<LedgerClaim>& claims, const std::vector<LedgerLesson>& lessons);

// The whole-session prompt. Throws SessionTooLarge.
std::string build_prompt(const Session& session, std::size_t budget = MAX_PROMPT_CHARS);

// The prompt for one window of the session, carrying forward the claims and lessons that precede
// the window's first turn. Throws SessionTooLarge.
std::string build_window_prompt(const Session& session, const Window& window,
                                const std::vector<LedgerClaim>& claims,
                                const std::vector<LedgerLesson>& lessons,
                                std::size_t budget = MAX_PROMPT_CHARS);

}  // namespace quarn
