/*
 * Puts together what every handler shares: stores opened from --store and the settings, session
 * references resolved with the cursor state database from the settings, the window size, and the
 * capture step of capture and run.
 */
#include "cli/common.hpp"

#include <iostream>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "util/files.hpp"

namespace quarn::cli {

Store store_of(const Args& a) { return Store::open(a.store, a.settings.quarn_home); }

Store host_store(const std::string& given, const Settings& settings) {
    return Store(Store::root_for_host(given, settings.quarn_home,
                                      {settings.claude_project_dir, settings.copilot_project_dir}, resolve_path(".")));
}

Store host_store_of(const Args& a) { return host_store(a.store, a.settings); }

Session load_session_ref(const Store& store, const Args& a, const std::string& ref, const std::string& host) {
    return loop::load_session_ref(store, ref, host, cursor_state_db(a.settings));
}

std::int64_t window_of(const Args& a) {
    const std::optional<std::int64_t> given = a.integer("window");
    // A --window of 0 or less counts as not given, so --window 0 takes the setting's window.
    return given && *given > 0 ? *given : a.settings.window();
}

std::optional<loop::Captured> capture_file(const Store& store, const Args& a) {
    try {
        loop::CaptureOptions options;
        options.host = a.get("host", "auto");
        options.cursor_state_db = cursor_state_db(a.settings);
        return loop::capture_and_store(store, a.get("file"), options);
    } catch (const UnsupportedSessionFile& e) {
        std::cout << "not captured: " << e.sentence() << "\n";
        return std::nullopt;
    }
}

}  // namespace quarn::cli
