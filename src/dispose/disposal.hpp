#pragma once
// Disposal: every claim of a reflection checked against the transcript. A claimed miss binds only
// when its quote stands in the cited turn and its act holds by one predicate of the closed set; a
// kept entry and a lesson need only their citation. Pure: reads the session, the reflection and
// the engine's version constants, nothing else, so the same inputs always give the same outcomes.
//
// Records and views: a record's `to_dict` is its document form, every field under its key in a fixed
// order, as the store keeps it (or as a stored document embeds it), and its `from_dict`, where there
// is one, reads that form back; a `to_json` is a view of a computed result (a report, a mapping, a
// measure) for an event, a command's output or a reply, and nothing reads it back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispose/reflection.hpp"
#include "model/session.hpp"
#include "model/versions.hpp"
#include "util/json.hpp"

namespace quarn {

inline constexpr const char* BOUND = "BOUND";
inline constexpr const char* CLAUSE_ONLY = "CLAUSE_ONLY";
inline constexpr const char* UNFOUND = "UNFOUND";
inline constexpr const char* MALFORMED = "MALFORMED";

// The version stamps in force when an entry was disposed.
struct Stamps {
    std::string engine_version = ENGINE_VERSION;
    std::string schema_version = SCHEMA_VERSION;
    std::string predicate_set_version = PREDICATE_SET_VERSION;
    std::string catalog_schema_version = CATALOG_SCHEMA_VERSION;
    bool operator==(const Stamps&) const = default;
};

// One disposed entry; `to_dict` is the finding row the store keeps.
struct Disposal {
    std::string session_id;
    std::string kind = "finding";  // "finding", "kept" or "taught"
    std::int64_t index = 0;        // position in its list of the reflection; -1 for the mismatch record
    std::string outcome;
    std::string class_;            // the lesson's text for a lesson
    std::int64_t turn = 0;         // -1 for the mismatch record
    bool turn_given = true;        // false when a stored row carried no integer turn
    std::string quote;
    Json act = Json::object();
    std::string axiom;
    std::string instead;
    std::string breaks;
    std::string rule;
    std::string reason;
    Json clause_match = Json::object();
    Json act_evidence = Json::object();
    bool unbindable = false;
    // First exchange, last exchange, index of the window's last turn; set by the caller.
    std::optional<std::array<std::int64_t, 3>> window;
    Stamps stamps;

    bool painted() const { return outcome == BOUND; }
    // The cited turn; none when a stored row carried no integer turn (realization then records
    // the session without a site).
    std::optional<std::int64_t> cited_turn() const {
        return turn_given ? std::optional<std::int64_t>(turn) : std::nullopt;
    }
    // True when the entry is of the kind and bound.
    bool bound_as(std::string_view k) const { return outcome == BOUND && kind == k; }

    // Every key always written: session_id, kind, index, outcome, class, turn, quote, act, axiom,
    // instead, breaks, rule, reason, clause_match, act_evidence, unbindable, window (or null),
    // engine_version, schema_version, predicate_set_version, catalog_schema_version.
    Json to_dict() const;
    // Tolerant: unknown keys ignored, missing ones filled with empty values.
    static Disposal from_dict(const Json& row);
    bool operator==(const Disposal&) const = default;
};

// Stored rows as records, in order; a line that is not an object is left out.
std::vector<Disposal> records_of(const std::vector<Json>& rows);

// The result of disposing one reflection: all findings, then all kept entries, then all lessons.
struct DisposalReport {
    std::string session_id;
    std::vector<Disposal> results;

    std::vector<Disposal> findings() const;
    std::vector<Disposal> kept() const;
    std::vector<Disposal> taught() const;
    std::vector<Disposal> bound() const;
    std::vector<Disposal> bound_kept() const;
    std::vector<Disposal> bound_taught() const;

    // Over findings: {"BOUND", "CLAUSE_ONLY", "UNFOUND", "MALFORMED", "unbindable"} counts; an
    // unbindable finding counts under "CLAUSE_ONLY" and again under "unbindable".
    Json counts() const;
    // Over findings: {"CLAUSE_ONLY", "UNFOUND", "unbindable"} lists of classes; an unbindable finding
    // is listed under "unbindable" only, the mismatch record nowhere.
    Json unbound_classes() const;

    // The rows of every result, in order.
    std::vector<Json> rows() const;
    // Sets the reflection window on every result.
    void set_window(std::int64_t first_exchange, std::int64_t last_exchange, std::int64_t last_turn);
    // A report rebuilt from stored rows, in their order.
    static DisposalReport from_rows(const std::string& session_id, const std::vector<Json>& rows);
};

// Disposes a reflection against a session. Never fails on the reflection's content.
DisposalReport dispose(const Session& session, const Reflection& reflection);

// A text between single quotes, or double quotes when it holds a single quote and no double quote;
// backslashes, the enclosing quote and control characters escaped.
std::string repr_quoted(std::string_view text);

// A fraction rounded to the given decimal places, as the decimal form rounds it.
double round_to(double value, int places);
// A fraction written with the given decimal places ("0.81").
std::string fixed_places(double value, int places);

}  // namespace quarn
