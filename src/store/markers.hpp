#pragma once
// Applied-trait markers: the store records, on every save of a session, the markers its
// assistant turns carry, as `applied` events.
#include "model/session.hpp"

namespace quarn {

class Store;

// Appends `applied` events for the turns of the session not yet recorded. May throw; save_session
// ignores its failures.
void record_from_session(const Store& store, const Session& session);

}  // namespace quarn
