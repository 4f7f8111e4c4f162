#include "cli/handlers.hpp"

namespace quarn::cli {

int cmd_run(const Args& a) { return not_built(a); }

}  // namespace quarn::cli
