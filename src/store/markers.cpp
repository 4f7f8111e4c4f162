#include "store/markers.hpp"

namespace quarn {

// Marker parsing arrives with the rules compiler; until then no turn carries a recorded marker.
void record_from_session(const Store&, const Session&) {}

}  // namespace quarn
