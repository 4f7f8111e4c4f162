/*
 * Splits a session's turns into exchanges, cuts reflection windows from them, and reads and writes
 * the stored progress and ledger that each window moves forward. exchange_spans is the one source
 * of exchange boundaries: exchanges, exchange_count, next_window and waiting_for all derive from
 * it, so their numbering always agrees. The readers for stored data go through whole_number and
 * ledger_text, so any JSON shape gives a usable value instead of throwing. A caller loads
 * progress, asks next_window with its reflected_through, reflects on the window, then calls
 * Progress::advance and save_progress.
 */
#include "elicit/windows.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "store/store.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// Decimal digits only (no sign), as a value; saturates instead of overflowing.
std::optional<std::int64_t> digits_value(const std::string& t) {
    // An empty string is no number; this also makes a lone sign, which whole_number strips to
    // nothing, read as 0.
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests for overflow before multiplying: v * 10 + d passes INT64_MAX exactly when v > (max
        // - d) / 10. Once v is saturated, every later digit keeps it at max. Example:
        // "99999999999999999999" gives 9223372036854775807.
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
            v = std::numeric_limits<std::int64_t>::max();
        } else {
            v = v * 10 + d;
        }
    }
    return v;
}

// A stored value read as a whole number: JSON integers as they are, finite fractions cut toward
// zero, text that is a signed decimal integer after trimming; anything else (true, false, null,
// absent, arrays...) gives 0.
std::int64_t whole_number(const Json* v) {
    if (v == nullptr) return 0;
    // is_number_integer is also true for unsigned values, so those are excluded here and clamped
    // in the next branch.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        std::uint64_t u = v->get<std::uint64_t>();
        // Unsigned values above INT64_MAX clamp to the maximum instead of wrapping to a negative
        // number.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!std::isfinite(d)) return 0;
        // Casting a double outside the int64 range is undefined, so values near or past the limits
        // clamp first. Otherwise the cast truncates toward zero: 1e19 gives max, -3.7 gives -3.
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    if (v->is_string()) {
        std::string t = trim(v->get_ref<const std::string&>());
        bool negative = false;
        // Only one leading sign is stripped; digits_value rejects a second one, so "--5" reads as
        // 0 and "+" alone reads as 0.
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            negative = t[0] == '-';
            t.erase(0, 1);
        }
        std::optional<std::int64_t> n = digits_value(t);
        if (!n) return 0;
        // digits_value never returns more than INT64_MAX, so the negation stays in range;
        // "-99999999999999999999" gives -INT64_MAX.
        return negative ? -*n : *n;
    }
    return 0;
}

// A document that is not an object yields nullptr, which lets every reader accept arrays, strings
// or null without throwing.
const Json* member(const Json& d, const char* key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

std::int64_t number_of(const Json& d, const char* key) { return whole_number(member(d, key)); }

// Text of a member (empty when absent or null), cut to the ledger's length.
std::string ledger_text(const Json& d, const char* key) {
    const Json* v = member(d, key);
    if (v == nullptr) return "";
    // The text is cut with cp_prefix to MAX_CLAIM_CHARS, so an oversized stored quote cannot make
    // the ledger grow.
    return cp_prefix(json_as_text(*v), MAX_CLAIM_CHARS);
}

bool blank(const std::string& s) { return trim(s).empty(); }

template <typename T>
void add_bounded(std::vector<T>& into, const std::vector<T>& items, std::size_t cap) {
    for (const T& item : items) {
        // Entries with blank quotes are skipped. The duplicate test also covers items appended
        // earlier in this same call, because into grows inside the loop.
        if (blank(item.quote)) continue;
        bool held = std::any_of(into.begin(), into.end(), [&](const T& e) {
            return e.turn == item.turn && e.quote == item.quote;
        });
        if (held) continue;
        into.push_back(item);
    }
    // Trimming erases from the front, so the oldest entries go first. Example: with 58 held, 5 new
    // distinct items and cap 60, the list reaches 63 and its first 3 are dropped.
    if (into.size() > cap) into.erase(into.begin(), into.end() - static_cast<std::ptrdiff_t>(cap));
}

template <typename T>
std::vector<T> entries_before(const std::vector<T>& from, std::int64_t turn_index) {
    std::vector<T> out;
    for (const T& e : from) {
        if (e.turn < turn_index) out.push_back(e);
    }
    return out;
}

// Exchanges as half-open ranges of turn positions; exchange k (1-based) is ranges[k - 1]. The
// person's turn opens an exchange (and the first turn does, when the session does not open with
// the person); the host's turns never do: one before the first exchange joins it.
std::vector<std::pair<std::size_t, std::size_t>> exchange_spans(const Session& session) {
    // Trace for roles [ROLE_HOST, "user", ROLE_HOST, "user", ROLE_HOST]: turn 0 is remembered as
    // leading_host; turn 1 opens (0,2); turn 2 widens it to (0,3); turn 3 opens (3,4); turn 4
    // widens it to (3,5). That makes two exchanges. A session of host turns only has no spans.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::optional<std::size_t> leading_host;
    for (std::size_t i = 0; i < session.turns.size(); ++i) {
        const std::string& role = session.turns[i].role;
        if (role == "user" || (spans.empty() && role != ROLE_HOST)) {
            spans.emplace_back(spans.empty() && leading_host ? *leading_host : i, i + 1);
        } else if (spans.empty()) {
            if (!leading_host) leading_host = i;
        } else {
            spans.back().second = i + 1;
        }
    }
    return spans;
}

std::int64_t pending_exchanges(std::int64_t total, std::int64_t reflected_through) {
    // A negative reflected_through counts as 0. The result is negative when the recorded progress
    // exceeds the session's exchanges, and callers treat that as nothing pending.
    return total - std::max<std::int64_t>(reflected_through, 0);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> Window::turn_range() const {
    if (turns.empty()) return {0, 0};
    return {turns.front().index, turns.back().index};
}

Json LedgerClaim::to_dict() const {
    Json d = Json::object();
    d["turn"] = turn;
    d["quote"] = quote;
    d["about"] = about;
    d["exchange"] = exchange;
    return d;
}

LedgerClaim LedgerClaim::from_dict(const Json& d) {
    LedgerClaim c;
    // Ill-typed or absent members read as 0 or empty here instead of failing the whole ledger.
    c.turn = number_of(d, "turn");
    c.quote = ledger_text(d, "quote");
    c.about = ledger_text(d, "about");
    c.exchange = number_of(d, "exchange");
    return c;
}

Json LedgerLesson::to_dict() const {
    Json d = Json::object();
    d["turn"] = turn;
    d["quote"] = quote;
    d["lesson"] = lesson;
    d["exchange"] = exchange;
    return d;
}

LedgerLesson LedgerLesson::from_dict(const Json& d) {
    LedgerLesson l;
    l.turn = number_of(d, "turn");
    l.quote = ledger_text(d, "quote");
    l.lesson = ledger_text(d, "lesson");
    l.exchange = number_of(d, "exchange");
    return l;
}

void Ledger::add(const std::vector<LedgerClaim>& items, std::size_t cap) { add_bounded(claims, items, cap); }

void Ledger::add_lessons(const std::vector<LedgerLesson>& items, std::size_t cap) {
    add_bounded(lessons, items, cap);
}

std::vector<LedgerClaim> Ledger::before(std::int64_t turn_index) const { return entries_before(claims, turn_index); }

std::vector<LedgerLesson> Ledger::lessons_before(std::int64_t turn_index) const {
    return entries_before(lessons, turn_index);
}

Json Ledger::to_dict() const {
    Json d = Json::object();
    Json c = Json::array();
    for (const LedgerClaim& e : claims) c.push_back(e.to_dict());
    Json l = Json::array();
    for (const LedgerLesson& e : lessons) l.push_back(e.to_dict());
    d["claims"] = std::move(c);
    d["lessons"] = std::move(l);
    return d;
}

Ledger Ledger::from_dict(const Json& d) {
    Ledger ledger;
    // Members that are not objects are skipped. Nothing is capped on read, so a stored list longer
    // than MAX_LEDGER stays long until the next add trims it.
    if (const Json* c = member(d, "claims"); c != nullptr && c->is_array()) {
        for (const Json& e : *c) {
            if (e.is_object()) ledger.claims.push_back(LedgerClaim::from_dict(e));
        }
    }
    if (const Json* l = member(d, "lessons"); l != nullptr && l->is_array()) {
        for (const Json& e : *l) {
            if (e.is_object()) ledger.lessons.push_back(LedgerLesson::from_dict(e));
        }
    }
    return ledger;
}

void Progress::advance(const Window& window, const std::vector<LedgerClaim>& claims,
                       const std::vector<LedgerLesson>& lessons) {
    // max keeps progress from moving back, while the windows counter rises on every call, even for
    // an overlapping window.
    reflected_through = std::max(reflected_through, window.last_exchange);
    windows += 1;
    ledger.add(claims);
    // add on claims always runs and so trims claims to MAX_LEDGER even when claims is empty; the
    // lesson list is untouched when no lessons come.
    if (!lessons.empty()) ledger.add_lessons(lessons);
}

Json Progress::to_dict() const {
    Json d = Json::object();
    d["session_id"] = session_id;
    d["reflected_through"] = reflected_through;
    d["windows"] = windows;
    d["ledger"] = ledger.to_dict();
    return d;
}

Progress Progress::from_dict(const Json& d) {
    Progress p;
    if (const Json* s = member(d, "session_id")) p.session_id = json_as_text(*s);
    // Negative stored counts clamp to 0 so that exchange arithmetic downstream starts from the
    // first exchange.
    p.reflected_through = std::max<std::int64_t>(0, number_of(d, "reflected_through"));
    p.windows = std::max<std::int64_t>(0, number_of(d, "windows"));
    if (const Json* l = member(d, "ledger")) p.ledger = Ledger::from_dict(*l);
    return p;
}

std::vector<LedgerClaim> ledger_claims(const Reflection& reflection, std::int64_t exchange) {
    std::vector<LedgerClaim> out;
    out.reserve(reflection.claims.size());
    // Every claim of one reflection gets the same exchange, the one the caller passes.
    for (const ClaimMade& c : reflection.claims) out.push_back(LedgerClaim{c.turn, c.quote, c.about, exchange});
    return out;
}

std::vector<LedgerLesson> ledger_lessons(const DisposalReport& report, std::int64_t exchange) {
    std::vector<LedgerLesson> out;
    for (const Disposal& d : report.results) {
        // Only dispositions of kind "taught" whose outcome is BOUND become lessons, and their
        // class_ becomes the lesson text.
        if (d.kind == "taught" && d.outcome == BOUND) out.push_back(LedgerLesson{d.turn, d.quote, d.class_, exchange});
    }
    return out;
}

std::int64_t window_size(std::optional<std::int64_t> override_size) {
    // A size of zero or below falls back to DEFAULT_WINDOW, so a window is never empty.
    if (override_size && *override_size > 0) return *override_size;
    return DEFAULT_WINDOW;
}

std::vector<Exchange> exchanges(const Session& session) {
    std::vector<Exchange> out;
    for (const auto& [b, e] : exchange_spans(session)) {
        Exchange x;
        // Numbers are 1-based by position, matching spans[k - 1]. indices holds each turn's own
        // index field, not its position in session.turns.
        x.number = static_cast<std::int64_t>(out.size()) + 1;
        for (std::size_t i = b; i < e; ++i) x.indices.push_back(session.turns[i].index);
        out.push_back(std::move(x));
    }
    return out;
}

std::int64_t exchange_count(const Session& session) {
    return static_cast<std::int64_t>(exchange_spans(session).size());
}

std::string last_reply_text(const Session& session) {
    std::vector<std::string> texts;
    // Walks back from the end and stops at the newest user turn. Only "assistant" turns with
    // non-blank text are kept; the reversal restores session order.
    for (auto it = session.turns.rbegin(); it != session.turns.rend(); ++it) {
        if (it->role == "user") break;
        if (it->role == "assistant" && !trim(it->text).empty()) texts.push_back(it->text);
    }
    std::reverse(texts.begin(), texts.end());
    return join(texts, "\n");
}

std::optional<Window> next_window(const Session& session, std::int64_t reflected_through,
                                  std::optional<std::int64_t> size, bool flush) {
    // Example: with 7 exchanges, reflected_through 3 and size 3, 4 are pending, so exchanges 4 to
    // 6 are taken. With size 5 and no flush nothing is returned; with flush exchanges 4 to 7 are
    // taken and partial is true.
    auto spans = exchange_spans(session);
    std::int64_t total = static_cast<std::int64_t>(spans.size());
    std::int64_t pending = pending_exchanges(total, reflected_through);
    if (pending <= 0) return std::nullopt;
    std::int64_t n = window_size(size);
    std::int64_t take = 0;
    if (pending >= n) {
        take = n;
    } else if (flush) {
        take = pending;
    } else {
        return std::nullopt;
    }
    // The clamp starts a negative reflected_through at exchange 1. Since pending > 0 and take <=
    // pending, last never passes the number of spans, so both indexes below stay in range.
    std::int64_t first = std::max<std::int64_t>(reflected_through, 0) + 1;
    std::int64_t last = first + take - 1;
    Window w;
    w.first_exchange = first;
    w.last_exchange = last;
    w.partial = take < n;
    std::size_t from = spans[static_cast<std::size_t>(first - 1)].first;
    std::size_t to = spans[static_cast<std::size_t>(last - 1)].second;
    w.turns.assign(session.turns.begin() + static_cast<std::ptrdiff_t>(from),
                   session.turns.begin() + static_cast<std::ptrdiff_t>(to));
    return w;
}

// Example: with size 5 and 2 exchanges pending, 3 more are needed; once pending reaches the size
// the answer is 0, never negative.
std::int64_t waiting_for(const Session& session, std::int64_t reflected_through, std::optional<std::int64_t> size) {
    std::int64_t total = static_cast<std::int64_t>(exchange_spans(session).size());
    std::int64_t pending = std::max<std::int64_t>(0, pending_exchanges(total, reflected_through));
    return std::max<std::int64_t>(0, window_size(size) - pending);
}

Progress load_progress(const Store& store, const std::string& session_id) {
    Progress p = Progress::from_dict(store.load_progress(session_id));
    // A stored file without an id takes the store's canonical id, so save_progress can later write
    // it.
    if (p.session_id.empty()) p.session_id = store.canonical(session_id);
    return p;
}

std::string save_progress(const Store& store, const Progress& progress) {
    // An empty id would give no file name to write under, so it is refused before the store is
    // touched.
    if (progress.session_id.empty()) {
        throw QuarnError("A reflection progress without a session id cannot be saved.");
    }
    return store.save_progress(progress.session_id, progress.to_dict());
}

}  // namespace quarn
