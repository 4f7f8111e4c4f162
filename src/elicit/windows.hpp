#pragma once
// Reflection by windows: a session is reflected on a few exchanges at a time, each exchange once,
// and a bounded ledger carries forward what the agent claimed and what the user taught, so that a
// later window can cite an earlier turn as contradicted without that turn being shown again.
// The ledger's entries are LedgerClaim and LedgerLesson; the catalogue's Lesson is another thing,
// the lesson as realization keeps it across sessions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispose/disposal.hpp"
#include "dispose/reflection.hpp"
#include "model/session.hpp"
#include "model/settings.hpp"
#include "util/json.hpp"

namespace quarn {

class Store;

inline constexpr std::size_t MAX_LEDGER = 60;
inline constexpr std::size_t MAX_CLAIM_CHARS = 240;

// One ask and the reply that followed.
struct Exchange {
    std::int64_t number = 0;           // 1-based, in session order
    std::vector<std::int64_t> indices;  // turn indices covered, in order, never empty

    std::int64_t first() const { return indices.front(); }
    std::int64_t last() const { return indices.back(); }
};

// A slice of the session to reflect on now.
struct Window {
    std::int64_t first_exchange = 0;
    std::int64_t last_exchange = 0;
    std::vector<Turn> turns;
    bool partial = false;

    // (index of the first turn, index of the last turn), or (0, 0) without turns.
    std::pair<std::int64_t, std::int64_t> turn_range() const;
};

// Something the agent asserted, kept so that a later window can contradict it.
struct LedgerClaim {
    std::int64_t turn = 0;
    std::string quote;
    std::string about;
    std::int64_t exchange = 0;

    Json to_dict() const;
    // Tolerant; quote and about are cut to MAX_CLAIM_CHARS characters.
    static LedgerClaim from_dict(const Json& d);
    bool operator==(const LedgerClaim&) const = default;
};

// A lesson the user taught, carried so that a later window can cite a turn that breaks it.
struct LedgerLesson {
    std::int64_t turn = 0;
    std::string quote;
    std::string lesson;
    std::int64_t exchange = 0;

    Json to_dict() const;
    static LedgerLesson from_dict(const Json& d);
    bool operator==(const LedgerLesson&) const = default;
};

// What is carried between windows, oldest first, each list bounded.
struct Ledger {
    std::vector<LedgerClaim> claims;
    std::vector<LedgerLesson> lessons;

    // Appends the new entries in order, skipping blank quotes and entries already held (same turn,
    // same quote), then keeps only the last `cap`.
    void add(const std::vector<LedgerClaim>& items, std::size_t cap = MAX_LEDGER);
    void add_lessons(const std::vector<LedgerLesson>& items, std::size_t cap = MAX_LEDGER);
    // Entries whose turn is strictly lower than the turn index, in ledger order.
    std::vector<LedgerClaim> before(std::int64_t turn_index) const;
    std::vector<LedgerLesson> lessons_before(std::int64_t turn_index) const;

    Json to_dict() const;
    static Ledger from_dict(const Json& d);
    bool operator==(const Ledger&) const = default;
};

// The reflection state of one session (of its conversation, as stored).
struct Progress {
    std::string session_id;
    std::int64_t reflected_through = 0;
    std::int64_t windows = 0;
    Ledger ledger;

    // Records one reflected window with its claims and lessons. Progress never goes back: a window
    // that ends before the exchange already reached leaves `reflected_through` where it is.
    void advance(const Window& window, const std::vector<LedgerClaim>& claims,
                 const std::vector<LedgerLesson>& lessons = {});

    // The progress file's object: session_id, reflected_through, windows, ledger.
    Json to_dict() const;
    // Tolerant: absent, null or ill-typed values read as 0 or empty; negative counts as 0.
    static Progress from_dict(const Json& d);
    bool operator==(const Progress&) const = default;
};

// The ledger entries of one accepted window: the reflection's claims, and the user's turn and sentence
// of every lesson that bound, each with `exchange` set to the window's last exchange.
std::vector<LedgerClaim> ledger_claims(const Reflection& reflection, std::int64_t exchange);
std::vector<LedgerLesson> ledger_lessons(const DisposalReport& report, std::int64_t exchange);

// Exchanges per window: the size given when it is above 0, else DEFAULT_WINDOW. Front ends pass
// the size in force (Settings::window) unless the person chose one.
std::int64_t window_size(std::optional<std::int64_t> override_size = std::nullopt);

std::vector<Exchange> exchanges(const Session& session);
// exchanges(session).size(), without listing them.
std::int64_t exchange_count(const Session& session);
// The text of the assistant turns since the last user turn (the reply the session ends with),
// joined by line feeds; blank texts are left out.
std::string last_reply_text(const Session& session);

// The next full window after `reflected_through`, or nothing while too few new exchanges exist;
// with `flush` a shorter final window is released.
std::optional<Window> next_window(const Session& session, std::int64_t reflected_through = 0,
                                  std::optional<std::int64_t> size = std::nullopt, bool flush = false);

// How many more exchanges must come before the next window is full.
std::int64_t waiting_for(const Session& session, std::int64_t reflected_through,
                         std::optional<std::int64_t> size = std::nullopt);

// The conversation's progress as the store folds it (a progress at exchange 0 when none exists).
Progress load_progress(const Store& store, const std::string& session_id);
// Writes the progress under the conversation's canonical id; returns the file's path.
std::string save_progress(const Store& store, const Progress& progress);


}  // namespace quarn
