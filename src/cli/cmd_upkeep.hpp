#pragma once
// The upkeep commands: `merge` folds another store into this one, `telemetry` sets and shows what
// the store may report, `doctor` says in plain lines whether a project's loop will run. Output
// another program reads is JSON indented by one space with every non-ASCII character escaped.
#include "cli/args.hpp"
#include "cli/exit.hpp"

namespace quarn::cli {

// Status 2 also ends a refused merge and a doctor report with a failed check.
inline constexpr int EXIT_MERGE_REFUSED = 2;
inline constexpr int EXIT_CHECK_FAILED = 2;

// merge SOURCE: the merge's summary, or its refusal on standard error with status 2.
int cmd_merge(const Args& a);
// telemetry [off|rules] [--show]: the mode in force and what it means; with --show also the
// report exactly as it would be sent and where it would go.
int cmd_telemetry(const Args& a);
// doctor [--workspace DIR] [--host H] [--json]: one line per check; status 2 when one failed.
int cmd_doctor(const Args& a);

}  // namespace quarn::cli
