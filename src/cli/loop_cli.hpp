#pragma once
// The command line's side of the loop after elicitation: dispose and report, and the elicitation
// that `elicit` and `run` share.
#include <optional>
#include <string>

#include "cli/args.hpp"
#include "dispose/reflection.hpp"
#include "loop/elicit.hpp"
#include "loop/record.hpp"
#include "model/session.hpp"
#include "store/store.hpp"

namespace quarn::cli {

// Disposes the reflection, records everything (see loop::dispose_and_record) and prints the
// payload (`json`) or the painted text with its closing lines. When the caller gives the window the
// reflection was elicited for, the line naming that window and what the ledger carries forward is
// printed first (to standard error under `json`, so that standard output stays one JSON document).
// Returns 0.
int dispose_and_print(const Store& store, const Session& session, const Reflection& reflection, bool json,
                      const loop::Covered& covered = {});

// What `elicit` and `run` hand to the shared elicitation.
struct ElicitRequest {
    std::string via = "auto";
    std::string model;
    double timeout = 600;
    loop::WindowChoice choice;
    bool prompt_only = false;
    bool then_dispose = false;
    bool json = false;
    bool api_key = false;  // an Anthropic API key is set in the environment
};
ElicitRequest elicit_request(const Args& a);

// Elicitation of a resolved, stored session, from the window choice to the stored reflection and,
// with then_dispose, through dispose and report. Returns the exit status.
int elicit_session(const Store& store, const Session& session, const ElicitRequest& request);

}  // namespace quarn::cli
