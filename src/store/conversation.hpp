#pragma once
// Conversation identity: which transcript files are one conversation, and which file is canonical.
#include <string>
#include <utility>
#include <vector>

#include "model/session.hpp"
#include "store/store.hpp"

namespace quarn {

inline constexpr double MIN_OVERLAP = 0.8;
inline constexpr std::size_t MIN_SHARED = 3;
inline constexpr std::size_t TURN_PREFIX = 200;
inline constexpr std::size_t OPENING_PREFIX = 500;

// 16 hex digits over the workspace, a line feed and the first user turn's trimmed text (500 chars).
std::string conversation_key(const Session& session);
// The turn's role and 12 hex digits over its trimmed text cut to 200 characters.
std::pair<std::string, std::string> turn_token(const Turn& turn);
// Matched turn tokens divided by the shorter turn count (0.0 below 3 turns).
double overlap(const Session& a, const Session& b);
bool same_conversation(const Session& a, const Session& b);
// Alias map over the sessions, given in the caller's order (see the store's linking).
AliasMap canonical_map(const std::vector<const Session*>& sessions);
AliasMap canonical_map(const std::vector<Session>& sessions);
std::string resolve(const std::string& session_id, const AliasMap& aliases);
// Rows with their session_id attributed to the canonical id.
std::vector<Json> rows_resolved(const std::vector<Json>& rows, const AliasMap& aliases);

}  // namespace quarn
