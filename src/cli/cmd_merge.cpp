#include "cli/handlers.hpp"

namespace quarn::cli {

int cmd_merge(const Args& a) { return not_built(a); }

}  // namespace quarn::cli
