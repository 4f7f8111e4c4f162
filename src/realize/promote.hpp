#pragma once
// Promotion: evidence that recurred becomes a named catalogue entry. Rule promotion runs at the end
// of every realization over a store: a rule whose miss side bound in two conversations becomes a
// pattern with the rule's id, a rule whose keep side did becomes a preserved behaviour. Hand
// promotion admits one queued candidate as a user pattern (or preserved behaviour). Before a new
// negative pattern is admitted, the conflict check asks whether its axiom would forbid something
// the agent was recorded getting right.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispose/disposal.hpp"
#include "realize/catalog.hpp"
#include "realize/realize.hpp"
#include "realize/tokens.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace quarn {

inline constexpr const char* CONFLICT_NO_CARVE_OUT =
    "axiom has no context-conditional carve-out and shares vocabulary with a kept success";
inline constexpr const char* CONFLICT_FORBIDDEN_BEHAVIOR =
    "kept success reads as the forbidden behavior and the carve-out does not name it";

// One kept success that a pattern's axiom would forbid.
struct Conflict {
    std::string kept_class;
    std::string session_id;
    std::string reason;

    Json to_json() const;  // kept_class, session_id, reason
    bool operator==(const Conflict&) const = default;
};

// Symmetric overlap of two token sets: 0 when either is empty or they share fewer than 2 tokens,
// else the shared tokens over the size of the smaller set.
double token_overlap(const TokenSet& a, const TokenSet& b);

// The bound keeps among the rows that the pattern's axiom would forbid, in row order.
std::vector<Conflict> conflict_check(const Pattern& pattern, const std::vector<Disposal>& kept_rows);

// Rule promotion over the store's filing and magnitudes (sessions counted as conversations): fills
// the result's `promoted` and `promotion_conflicts`, sets `changed`, and changes the catalogue in
// place. `rows` are the run's resolved finding rows.
RealizeResult& promote_rules(Catalog& catalog, const Store& store, const std::vector<Disposal>& rows,
                             RealizeResult& result, int min_sessions = PROMOTION_SESSIONS);
RealizeResult promote_rules(Catalog& catalog, const Store& store, const std::vector<Disposal>& rows,
                            int min_sessions = PROMOTION_SESSIONS);

// A hand promotion that cannot happen: no such candidate, or too few sessions. Nothing changed.
class PromotionRefused : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// What a hand promotion did: the new pattern, or no pattern and the conflicts that refused it.
struct Promotion {
    std::optional<Pattern> pattern;
    std::vector<Conflict> conflicts;

    bool admitted() const { return pattern.has_value(); }
};

// Admits the negative candidate with the key as the user pattern U-<n> and removes it from the
// queue, unless the conflict check against `kept_rows` refuses it (then nothing changes). Throws
// PromotionRefused when there is no such candidate or it was seen in fewer than two sessions.
Promotion promote(Catalog& catalog, std::string_view key, const std::string& name, const std::string& trigger,
                  const std::string& behavior, const std::string& axiom, const std::string& conflict,
                  const std::vector<Disposal>& kept_rows);

// Admits the positive candidate with the key as the preserved behaviour W-<n> and removes it from
// the queue. Throws PromotionRefused as `promote` does.
Preserve promote_kept(Catalog& catalog, std::string_view key, const std::string& text);

}  // namespace quarn
