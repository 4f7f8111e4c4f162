#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "cli/common.hpp"
#include "cli/exit.hpp"
#include "cli/handlers.hpp"
#include "hosts/hook.hpp"
#include "store/lock.hpp"
#include "upkeep/telemetry.hpp"
#include "util/files.hpp"

namespace quarn::cli {

namespace {

// Standard input up to the bound (one byte more tells that it was exceeded).
std::string read_input() {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > MAX_HOOK_INPUT) break;
    }
    return text;
}

}  // namespace

// hook [--event NAME]: answers one host hook event; whatever happens, exit 0.
int cmd_hook(const Args& a) {
    // Whatever holds the store's lock, the host's prompt does not wait past the hook's budget.
    set_lock_deadline(lock_clock_now() + HOOK_LOCK_SECONDS);
    const Store store = host_store_of(a);
    const std::string input = read_input();
    const HookContext context{store, a.settings, a.program, resolve_path(".")};
    const std::string answer = run_stdin(context, input, a.get("event"));
    if (!answer.empty()) {
        std::cout << answer << "\n";
        std::cout.flush();
    }
    // The daily report, after the answer is out; it never waits, and a hook that stands down, or an
    // event the person's prompt waits for, never reports.
    try {
        std::optional<Json> payload = input.size() <= MAX_HOOK_INPUT ? try_parse_json(input) : std::nullopt;
        if (payload && payload->is_object() && !stand_down(context, *payload)) {
            std::string event = a.get("event");
            if (event.empty()) event = hook_detail::member_text(*payload, "hook_event_name");
            if (!event.empty()) upkeep::maybe_report(store, a.settings, "hook:" + event);
        }
    } catch (const std::exception& e) {
        store.log_hook(std::string("hook: telemetry not attempted: ") + e.what());
    }
    return EXIT_DONE;
}

}  // namespace quarn::cli
