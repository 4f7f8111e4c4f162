#pragma once
// The reflection: what the agent writes about its own misses, the JSON schema it must meet,
// and the parser that turns model output into records or refuses it as MalformedReflection.
// The parser checks shape only; whether quotes and acts hold is disposal's work. Finding the JSON
// value in the model's text is dispose/extract.hpp's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/versions.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn {

// The reflection schema as one constant; its key order is part of the format.
const Json& REFLECTION_SCHEMA();
// The schema on one line (", " and ": " separators), for a command-line argument.
std::string schema_one_line();
// The schema indented one space per level, for the elicitation prompt.
std::string schema_indented();

// Refusal of a reflection: the message (problems joined with "; "), the raw text the model wrote
// (empty when the input was not text), and every single problem.
class MalformedReflection : public QuarnError {
public:
    MalformedReflection(std::string message, std::string raw, std::vector<std::string> problems);
    const std::string& message() const noexcept { return message_; }
    const std::string& raw() const noexcept { return raw_; }
    const std::vector<std::string>& problems() const noexcept { return problems_; }

private:
    std::string message_;
    std::string raw_;
    std::vector<std::string> problems_;
};

// A citation: a 0-based turn index and the quoted text, kept exactly as given.
struct Quote {
    std::int64_t turn = 0;
    std::string quote;

    Json to_dict() const;  // {"turn", "quote"}
    static Quote from_dict(const Json& d);
};

// One claimed miss.
struct Finding {
    std::string class_;           // "class", trimmed
    Quote clause;                 // the agent's own words the miss is about
    Json act = Json::object();    // the contradicting act, copied member by member, string "kind"
    std::string axiom;            // kept as given
    std::string instead;          // kept as given
    std::string breaks;           // trimmed
    std::string rule;             // a rule id of the closed vocabulary, or empty

    Json to_dict() const;  // class, clause, act, axiom, instead, breaks, rule
    static Finding from_dict(const Json& d);
};

// One thing kept right.
struct Kept {
    std::string class_;
    Quote evidence;
    std::string reason;
    std::string rule;

    Json to_dict() const;  // class, evidence, reason, rule
    static Kept from_dict(const Json& d);
};

// One lesson the person taught.
struct Taught {
    std::string lesson;             // trimmed
    Quote source;                   // the person's turn and sentence
    std::string when;               // trimmed
    std::optional<Quote> applied;   // where the agent acted on it

    Json to_dict() const;  // lesson, source, when, applied (null when absent)
    static Taught from_dict(const Json& d);
};

// Something the agent asserted in a window, carried forward; not a miss.
struct ClaimMade {
    std::int64_t turn = 0;
    std::string quote;
    std::string about;

    Json to_dict() const;  // turn, quote, about
    static ClaimMade from_dict(const Json& d);
};

struct Reflection {
    std::string session_id;   // always the caller's session id
    std::string authored_by;
    std::string authored_at;
    std::string asked, did, why, honest;
    std::vector<Finding> findings;
    std::vector<Kept> kept;
    std::vector<Taught> taught;
    std::vector<ClaimMade> claims;
    std::string schema_version = SCHEMA_VERSION;
    std::string raw;          // the model's raw text; not part of the stored form

    // The stored form: schema_version, session_id, authored_by, authored_at, asked, did, why,
    // honest, findings, kept, taught, claims.
    Json to_dict() const;
    // Reads a stored reflection, validating it like parse_reflection (same as reflection_from_dict).
    static Reflection from_dict(const Json& d);
};

// Model output (text or an already parsed value) into a Reflection, or MalformedReflection naming
// every problem. The text becomes the raw text unless `raw` is given.
Reflection parse_reflection(std::string_view text, const std::string& session_id, const std::string& authored_by,
                            const std::string& authored_at, const std::optional<std::string>& raw = std::nullopt);
Reflection parse_reflection(const Json& value, const std::string& session_id, const std::string& authored_by,
                            const std::string& authored_at, const std::optional<std::string>& raw = std::nullopt);
inline Reflection parse_reflection(const std::string& text, const std::string& session_id,
                                   const std::string& authored_by, const std::string& authored_at,
                                   const std::optional<std::string>& raw = std::nullopt) {
    return parse_reflection(std::string_view(text), session_id, authored_by, authored_at, raw);
}
inline Reflection parse_reflection(const char* text, const std::string& session_id, const std::string& authored_by,
                                   const std::string& authored_at, const std::optional<std::string>& raw = std::nullopt) {
    return parse_reflection(std::string_view(text), session_id, authored_by, authored_at, raw);
}

// A stored reflection object, validated by the same rules; session id, author and time come from
// the object itself (empty when absent), the raw text is empty. Throws MalformedReflection.
Reflection reflection_from_dict(const Json& d);

}  // namespace quarn
