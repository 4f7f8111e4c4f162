#include "cli/handlers.hpp"

namespace quarn::cli {

int cmd_turn(const Args& a) { return not_built(a); }

}  // namespace quarn::cli
