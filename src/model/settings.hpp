#pragma once
// What the environment says about one process: the store's default root, the reflection window,
// where the hosts keep their transcripts, the hooks' delivery mode and the telemetry settings.
// A front end reads it once (`Settings::from_environment`) and passes it down; no stage reads the
// environment itself, so a long-lived server can answer each request with settings of its own and
// a test states the settings it runs under instead of changing the process's environment.
#include <cstdint>
#include <optional>
#include <string>

namespace quarn {

// Exchanges per reflection window when nothing else is set.
inline constexpr std::int64_t DEFAULT_WINDOW = 5;

struct Settings {
    std::string home;                // the person's home folder ($HOME, else the password entry)
    std::string quarn_home;          // $QUARN_HOME trimmed, "~" expanded; empty when unset
    std::optional<std::int64_t> window_setting;  // $QUARN_WINDOW when a positive whole number
    std::string claude_projects;     // $QUARN_CLAUDE_PROJECTS, "~" expanded; empty: the host's own
    std::string cursor_projects;     // $QUARN_CURSOR_PROJECTS likewise
    std::string cursor_transcripts;  // $QUARN_CURSOR_TRANSCRIPTS likewise
    std::string cursor_state_db;     // $QUARN_CURSOR_STATE_DB likewise
    std::string delivery;            // $QUARN_DELIVERY trimmed
    std::string launcher;            // $QUARN_LAUNCHER, "~" expanded
    bool via_launcher = false;       // $QUARN_VIA_LAUNCHER is set to a non-blank value
    std::string telemetry;           // $QUARN_TELEMETRY trimmed
    std::string telemetry_url;       // $QUARN_TELEMETRY_URL trimmed
    bool anthropic_api_key = false;  // $ANTHROPIC_API_KEY is set to a non-blank value (never kept)
    std::string claude_plugin_root;  // $CLAUDE_PLUGIN_ROOT trimmed
    std::string claude_project_dir;  // $CLAUDE_PROJECT_DIR trimmed
    std::string copilot_project_dir;  // $COPILOT_PROJECT_DIR trimmed
    // Seconds between looks for a newer installed engine ($QUARN_TEST_UPGRADE_INTERVAL, for tests
    // only; nothing: the watcher's own interval).
    std::optional<double> upgrade_interval;

    // The window size in force: `QUARN_WINDOW` when it is a positive whole number, else 5.
    std::int64_t window() const { return window_setting.value_or(DEFAULT_WINDOW); }

    // Claude Code's projects folder: the setting, else ~/.claude/projects.
    std::string claude_projects_root() const;
    // Cursor's projects folder: the setting, else ~/.cursor/projects.
    std::string cursor_projects_root() const;
    // Copilot's session-state folder: ~/.copilot/session-state.
    std::string copilot_state_root() const;

    // Reads the process's environment. Call it once, in a front end.
    static Settings from_environment();
};

}  // namespace quarn
