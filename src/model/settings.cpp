/*
 * Builds a Settings value from the process environment and answers where each host keeps its
 * files. Every folder setting goes through folder_variable, so blank counts as unset and "~" is
 * expanded. The window goes through positive_whole, and switches go through set_nonblank. The
 * projects roots fall back to fixed folders under the home folder only when their setting is
 * empty.
 */
#include "model/settings.hpp"

#include <cstdlib>

#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// An unset variable and one set to the empty string both come back as "", so callers cannot tell
// them apart.
std::string variable(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A folder setting: blank means unset; a leading "~" stands for the home folder.
std::string folder_variable(const char* name) {
    std::string v = trim(variable(name));
    return v.empty() ? v : expand_user(v);
}

// Decimal digits only, a positive value that fits; anything else is no setting.
std::optional<std::int64_t> positive_whole(const std::string& t) {
    // Anything over 18 characters is refused, so 18 nines is the largest value accepted and the
    // sum below cannot overflow std::int64_t. A sign, a space or a decimal point also refuses the
    // value: "+5" and "5.0" give nothing, and "007" gives 7.
    if (t.empty() || t.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    // An all-zero string such as "0" or "000" passes the digit check but is refused here.
    if (v <= 0) return std::nullopt;
    return v;
}

// Only whether the value is present counts, never what it says, so "0" or "false" still turns the
// switch on.
bool set_nonblank(const char* name) { return !trim(variable(name)).empty(); }

}  // namespace

std::string Settings::claude_projects_root() const {
    // An empty setting means the host's default place, so the setting never has to hold the home
    // folder itself.
    return claude_projects.empty() ? path_join(home, ".claude/projects") : claude_projects;
}

std::string Settings::cursor_projects_root() const {
    return cursor_projects.empty() ? path_join(home, ".cursor/projects") : cursor_projects;
}

std::string Settings::copilot_state_root() const { return path_join(home, ".copilot/session-state"); }

// Trimmed text settings keep "~" as written; only those read through folder_variable are expanded.
Settings Settings::from_environment() {
    Settings s;
    s.home = home_dir();
    s.quarn_home = folder_variable("QUARN_HOME");
    s.window_setting = positive_whole(trim(variable("QUARN_WINDOW")));
    s.claude_projects = folder_variable("QUARN_CLAUDE_PROJECTS");
    s.cursor_projects = folder_variable("QUARN_CURSOR_PROJECTS");
    s.cursor_transcripts = folder_variable("QUARN_CURSOR_TRANSCRIPTS");
    s.cursor_state_db = folder_variable("QUARN_CURSOR_STATE_DB");
    s.delivery = trim(variable("QUARN_DELIVERY"));
    s.launcher = folder_variable("QUARN_LAUNCHER");
    s.via_launcher = set_nonblank("QUARN_VIA_LAUNCHER");
    s.telemetry = trim(variable("QUARN_TELEMETRY"));
    s.telemetry_url = trim(variable("QUARN_TELEMETRY_URL"));
    s.anthropic_api_key = set_nonblank("ANTHROPIC_API_KEY");
    s.claude_plugin_root = trim(variable("CLAUDE_PLUGIN_ROOT"));
    s.claude_project_dir = trim(variable("CLAUDE_PROJECT_DIR"));
    s.copilot_project_dir = trim(variable("COPILOT_PROJECT_DIR"));
    // The whole trimmed text must parse as a number, and only values strictly between 0 and 86400
    // seconds are kept. Anything else leaves upgrade_interval empty. For example "30" gives 30.0,
    // "1e3" gives 1000.0, "30s" gives nothing, and "nan" and "inf" fail the range test.
    if (const std::string t = trim(variable("QUARN_TEST_UPGRADE_INTERVAL")); !t.empty()) {
        char* end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        if (end && *end == '\0' && v > 0 && v < 86400) s.upgrade_interval = v;
    }
    return s;
}

}  // namespace quarn
