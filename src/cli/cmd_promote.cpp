#include "cli/handlers.hpp"

namespace quarn::cli {

int cmd_promote(const Args& a) { return not_built(a); }

}  // namespace quarn::cli
