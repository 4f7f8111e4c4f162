#include <iostream>

#include "capture/capture.hpp"
#include "cli/exit.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/loop_cli.hpp"

namespace quarn::cli {

// run FILE [...]: capture, elicit the next full window, dispose, realize and compile in one go.
int cmd_run(const Args& a) {
    Store store = store_of(a);
    std::optional<loop::Captured> c = capture_file(store, a);
    if (!c) return EXIT_BAD_ARGUMENTS;

    // As `elicit` on the stored session with --then-dispose, the window size in force, no flush.
    ElicitRequest request = elicit_request(a);
    request.choice = loop::WindowChoice{};
    request.choice.size = a.settings.window();
    request.prompt_only = false;
    request.then_dispose = true;
    return elicit_session(store, c->session, request);
}

}  // namespace quarn::cli
