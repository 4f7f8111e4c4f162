/*
 * Decides which captured sessions are copies of one conversation, and maps each copy to a
 * canonical session id. A cheap key over the workspace and the opening user turn groups the
 * candidates. Within a group, turn-by-turn token sequences are compared with SequenceMatcher, and
 * a copy is aliased only when its overlap with the group's head reaches MIN_OVERLAP. resolve and
 * rows_resolved then apply the resulting AliasMap to ids and event rows.
 */
#include "store/conversation.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "util/hash.hpp"
#include "util/matching.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

struct TokenHash {
    std::size_t operator()(const std::pair<std::string, std::string>& t) const noexcept {
        // Shifting the role's hash keeps a pair and its swapped pair from cancelling to the same
        // value under xor.
        return std::hash<std::string>()(t.second) ^ (std::hash<std::string>()(t.first) << 1);
    }
};

using Token = std::pair<std::string, std::string>;

std::vector<Token> tokens_of(const Session& s) {
    std::vector<Token> out;
    out.reserve(s.turns.size());
    for (const Turn& t : s.turns) out.push_back(turn_token(t));
    return out;
}

double overlap_of(const std::vector<Token>& a, const std::vector<Token>& b) {
    std::size_t shorter = std::min(a.size(), b.size());
    // Fewer than MIN_SHARED (3) turns on either side gives 0.0, so short sessions are never
    // merged.
    if (shorter < MIN_SHARED) return 0.0;
    SequenceMatcher<Token, TokenHash> m{std::span<const Token>(a), std::span<const Token>(b)};
    // The divisor is the shorter length. A 5-turn copy with 4 turns matched against a 10-turn head
    // scores 4 / 5 = 0.8, which meets MIN_OVERLAP.
    return static_cast<double>(m.matched()) / static_cast<double>(shorter);
}

}  // namespace

std::string conversation_key(const Session& session) {
    std::string opening;
    for (const Turn& t : session.turns) {
        // Only the first user turn counts. A session with no user turn keys on the workspace
        // alone, so all such sessions of one workspace share a key.
        if (t.role == "user") {
            opening = cp_prefix(trim(t.text), OPENING_PREFIX);
            break;
        }
    }
    return sha256_hex(session.workspace + "\n" + opening).substr(0, 16);
}

std::pair<std::string, std::string> turn_token(const Turn& turn) {
    return {turn.role, sha256_hex(cp_prefix(trim(turn.text), TURN_PREFIX)).substr(0, 12)};
}

double overlap(const Session& a, const Session& b) {
    if (std::min(a.turns.size(), b.turns.size()) < MIN_SHARED) return 0.0;
    return overlap_of(tokens_of(a), tokens_of(b));
}

bool same_conversation(const Session& a, const Session& b) {
    return conversation_key(a) == conversation_key(b) && overlap(a, b) >= MIN_OVERLAP;
}

AliasMap canonical_map(const std::vector<const Session*>& sessions) {
    AliasMap out;
    std::vector<std::string> key_order;
    std::map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        std::string k = conversation_key(*sessions[i]);
        auto [it, fresh] = groups.try_emplace(k);
        // key_order keeps the groups in first-seen order, so the output does not follow std::map's
        // sorting of the keys.
        if (fresh) key_order.push_back(k);
        it->second.push_back(i);
    }
    for (const std::string& k : key_order) {
        std::vector<std::size_t>& members = groups[k];
        if (members.size() < 2) continue;
        // Sessions with the most turns come first, then the greater captured_at. stable_sort keeps
        // the caller's order for full ties, so the same input always picks the same head.
        std::stable_sort(members.begin(), members.end(), [&](std::size_t x, std::size_t y) {
            const Session& a = *sessions[x];
            const Session& b = *sessions[y];
            if (a.turns.size() != b.turns.size()) return a.turns.size() > b.turns.size();
            return a.captured_at > b.captured_at;
        });
        const Session& head = *sessions[members.front()];
        std::vector<Token> head_tokens = tokens_of(head);
        // Each other member is compared only with the head. A member below MIN_OVERLAP stays
        // unaliased, even if it matches another member.
        for (std::size_t m = 1; m < members.size(); ++m) {
            const Session& other = *sessions[members[m]];
            // A member carrying the head's own session id is skipped, so no id is aliased to
            // itself.
            if (other.session_id == head.session_id) continue;
            if (overlap_of(head_tokens, tokens_of(other)) >= MIN_OVERLAP) out[other.session_id] = head.session_id;
        }
    }
    return out;
}

AliasMap canonical_map(const std::vector<Session>& sessions) {
    std::vector<const Session*> ptrs;
    ptrs.reserve(sessions.size());
    for (const Session& s : sessions) ptrs.push_back(&s);
    return canonical_map(ptrs);
}

std::string resolve(const std::string& session_id, const AliasMap& aliases) {
    std::string cur = session_id;
    std::set<std::string> seen{cur};
    for (;;) {
        auto it = aliases.find(cur);
        if (it == aliases.end()) return cur;
        // The seen set stops alias cycles. With a→b and b→a, resolve("a") returns "a" once b would
        // lead back to it.
        if (!seen.insert(it->second).second) return it->second;
        cur = it->second;
    }
}

std::vector<Json> rows_resolved(const std::vector<Json>& rows, const AliasMap& aliases) {
    // Without aliases the rows come back as they are. Otherwise only rows whose id changes are
    // copied and rewritten.
    if (aliases.empty()) return rows;
    std::vector<Json> out;
    out.reserve(rows.size());
    for (const Json& row : rows) {
        if (row.is_object()) {
            auto it = row.find("session_id");
            if (it != row.end() && it->is_string()) {
                std::string canon = resolve(it->get<std::string>(), aliases);
                if (canon != it->get<std::string>()) {
                    Json copy = row;
                    copy["session_id"] = canon;
                    out.push_back(std::move(copy));
                    continue;
                }
            }
        }
        out.push_back(row);
    }
    return out;
}

}  // namespace quarn
