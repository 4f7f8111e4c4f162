/*
 * Runs a fixed series of checks on one project and host and gathers each verdict into a
 * DoctorReport that renders as text or JSON. run_doctor looks up a user-scope plug-in folder once
 * and hands it to the hooks and mcp checks, which then turn a would-be failure into a warning
 * naming that folder. The checks turn what they read badly into warn or FAIL results, and the
 * report holds six entries in run order. JSON settings files are read through object_file, which
 * treats missing, unreadable and non-object files alike.
 */
#include "upkeep/doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <optional>

#include "capture/capture.hpp"
#include "capture/cursor_state.hpp"
#include "hosts/hook.hpp"
#include "realize/catalog.hpp"
#include "realize/compile.hpp"
#include "store/build_stamp.hpp"
#include "upkeep/upgrade.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn::upkeep {

namespace {

const char* const DOT = "\xc2\xb7";    // U+00B7
const char* const DASH = "\xe2\x80\x94";  // U+2014

// The builders fix the status string; failed() compares only against CHECK_FAIL, so a warn result
// never makes the report fail.
DoctorCheck ok(const std::string& name, std::string detail) { return {name, CHECK_OK, std::move(detail)}; }
DoctorCheck warn(const std::string& name, std::string detail) { return {name, CHECK_WARN, std::move(detail)}; }
DoctorCheck fail(const std::string& name, std::string detail) { return {name, CHECK_FAIL, std::move(detail)}; }

// A JSON file whose top level is an object; nothing when it is missing, unreadable or anything else.
std::optional<Json> object_file(const std::string& path) {
    // Any exception from reading or parsing counts the same as a missing file, so a broken
    // settings file makes a check warn or fail instead of aborting the doctor.
    try {
        std::optional<std::string> text = read_file(path);
        if (!text) return std::nullopt;
        std::optional<Json> doc = try_parse_json(*text);
        if (!doc || !doc->is_object()) return std::nullopt;
        return doc;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives a pointer into the document rather than a copy, or null for a non-object or an absent key,
// so callers can chain lookups without exceptions.
const Json* member(const Json& d, const char* key) {
    if (!d.is_object()) return nullptr;
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
}

// For example, "/a/b/c.md" gives "/a/b", "/c.md" gives "/", and a bare "c.md" gives ".".
std::string parent_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool executable_file(const std::string& path) {
    struct stat st {};
    // stat follows symlinks, so a link to a regular executable passes, while a folder with the
    // execute bit fails the S_ISREG test.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The folder of a user-scope plug-in install of the engine for the host, or empty.
std::string user_scope_plugin(const std::string& host, const std::string& home) {
    // Any other host, Cursor included, leaves the list empty, so the result is empty and no check
    // relaxes for a plug-in.
    std::vector<const char*> patterns;
    if (host == HOST_CLAUDE_CODE) {
        patterns = {".claude/plugins/cache/*/quarn/*"};
    } else if (host == HOST_COPILOT) {
        patterns = {".copilot/installed-plugins/*/quarn", ".copilot/installed-plugins/*/*/quarn"};
    }
    for (const char* p : patterns) {
        // The first match in home_matches order that is a folder wins; other matches are passed
        // over.
        for (const std::string& match : home_matches(home, p)) {
            if (dir_exists(match)) return match;
        }
    }
    return "";
}

// True when a server named "quarn" stands under "mcpServers" in the file.
bool lists_quarn_server(const std::string& path) {
    std::optional<Json> doc = object_file(path);
    if (!doc) return false;
    const Json* servers = member(*doc, "mcpServers");
    // A file lacking "mcpServers", or holding it as a non-object, counts as not listing the
    // server.
    return servers && servers->is_object() && servers->contains("quarn");
}

// ---------------------------------------------------------------------------------------------
// The checks

DoctorCheck engine_check(const EngineFacts& e, const Settings& settings) {
    const std::string fp = e.fingerprint.empty() ? std::string("an unnamed build") : e.fingerprint;
    // A newer engine found elsewhere only warns; this check never fails.
    if (std::optional<InstalledEngine> newer = newer_engine(settings.home, e.stamp, e.path)) {
        return warn("engine", "this is " + fp + "; a newer engine is installed at " + newer->path);
    }
    // An empty stamp marks a development build, reported as a source checkout.
    return ok("engine", e.stamp.empty() ? fp + " (source checkout)" : fp);
}

DoctorCheck store_check(const Store& store) {
    try {
        // ensure runs before the catalogue load so that missing store folders exist first; per the
        // header, loading seeds a missing catalogue.
        store.ensure();
        Catalog catalog = load_catalog(store);
        const std::size_t n = store.list_sessions().size();
        return ok("store", store.root() + " " + DOT + " schema " + catalog.schema_version + " " + DOT + " " +
                               std::to_string(n) + " session(s)");
    } catch (const CatalogTooNew& e) {
        return fail("store", e.sentence());
    } catch (const QuarnError& e) {
        return fail("store", store.root() + ": " + e.sentence());
    } catch (const std::exception& e) {
        return fail("store", store.root() + ": " + e.what());
    }
}

// Whether any entry of any group under the event runs the engine's hook.
bool claude_event_wired(const Json& hooks, const char* event) {
    // Each event maps to an array of groups, each with its own "hooks" array of entries; malformed
    // groups or entries are skipped rather than failing the event.
    const Json* groups = member(hooks, event);
    if (!groups || !groups->is_array()) return false;
    for (const Json& group : *groups) {
        const Json* entries = member(group, "hooks");
        if (!entries || !entries->is_array()) continue;
        for (const Json& entry : *entries) {
            const Json* command = member(entry, "command");
            if (command && command->is_string() && is_quarn_hook(command->get<std::string>())) return true;
        }
    }
    return false;
}

DoctorCheck claude_hooks(const std::string& project, const std::string& plugin) {
    const std::string path = path_join(project, ".claude/settings.json");
    // Empty when no plug-in was found; otherwise appended to each warning so that every branch
    // names the plug-in the same way.
    const std::string by_plugin = plugin.empty() ? "" : "; the user-scope plugin at " + plugin + " wires hooks of its own";
    std::optional<Json> doc = object_file(path);
    const Json* hooks = doc ? member(*doc, "hooks") : nullptr;
    // Without a readable hooks object no event can be checked; a user-scope plug-in turns this
    // into a warning.
    if (!hooks || !hooks->is_object()) {
        if (!plugin.empty()) return warn("hooks", path + " is missing or unreadable" + by_plugin);
        return fail("hooks", path + " is missing or unreadable; run quarn install");
    }
    std::vector<std::string> missing;
    std::size_t events = 0;
    // events counts HOOK_EVENTS as they are walked, so the ok line reports how many events were
    // required.
    for (const char* event : HOOK_EVENTS) {
        ++events;
        if (!claude_event_wired(*hooks, event)) missing.emplace_back(event);
    }
    if (missing.empty()) return ok("hooks", std::to_string(events) + " events wired in settings.json");
    if (!plugin.empty()) return warn("hooks", "not wired here for " + join(missing, ", ") + by_plugin);
    return fail("hooks", "not wired for " + join(missing, ", ") + "; run quarn install");
}

// The commands of the engine's entries under one Cursor event.
std::vector<std::string> cursor_entries(const Json& hooks, const char* event, std::string_view mark) {
    // Only string commands whose trimmed text contains the mark count. The project check passes
    // "quarn-hook", while the user-file check passes the looser "quarn".
    std::vector<std::string> out;
    const Json* list = member(hooks, event);
    if (!list || !list->is_array()) return out;
    for (const Json& entry : *list) {
        const Json* command = member(entry, "command");
        if (!command || !command->is_string()) continue;
        std::string c = trim(command->get<std::string>());
        if (c.find(mark) != std::string::npos) out.push_back(std::move(c));
    }
    return out;
}

const char* const CURSOR_WIRED_EVENTS[] = {"beforeSubmitPrompt", "stop"};

// The user's own Cursor hooks file, when it runs the engine on both events.
std::string cursor_user_wiring(const std::string& home) {
    // The path comes back only when both events are wired, so a half-wired user file softens no
    // project failure.
    const std::string path = path_join(home, ".cursor/hooks.json");
    std::optional<Json> doc = object_file(path);
    const Json* hooks = doc ? member(*doc, "hooks") : nullptr;
    if (!hooks || !hooks->is_object()) return "";
    for (const char* event : CURSOR_WIRED_EVENTS) {
        if (cursor_entries(*hooks, event, "quarn").empty()) return "";
    }
    return path;
}

DoctorCheck cursor_hooks(const std::string& project, const std::string& home) {
    const std::string path = path_join(project, ".cursor/hooks.json");
    const std::string user = cursor_user_wiring(home);
    const std::string by_user = user.empty() ? "" : "; " + user + " wires QUARN for every project";
    // A missing file and an unreadable one are told apart so that the detail names which it is.
    if (!file_exists(path)) {
        if (!user.empty()) return warn("hooks", path + " is missing" + by_user);
        return fail("hooks", path + " is missing; run quarn install --host cursor");
    }
    std::optional<Json> doc = object_file(path);
    const Json* hooks = doc ? member(*doc, "hooks") : nullptr;
    if (!hooks || !hooks->is_object()) {
        if (!user.empty()) return warn("hooks", path + " is unreadable" + by_user);
        return fail("hooks", path + " is unreadable; run quarn install --host cursor");
    }
    std::vector<std::string> missing, commands;
    for (const char* event : CURSOR_WIRED_EVENTS) {
        // Commands from both events are gathered so that every wrapper they name is checked once
        // both events are known to be wired.
        std::vector<std::string> found = cursor_entries(*hooks, event, "quarn-hook");
        if (found.empty()) missing.emplace_back(event);
        commands.insert(commands.end(), found.begin(), found.end());
    }
    if (!missing.empty()) {
        if (!user.empty()) return warn("hooks", path + " has no QUARN entry for " + join(missing, ", ") + by_user);
        return fail("hooks", path + " has no QUARN entry for " + join(missing, ", ") + "; run quarn install --host cursor");
    }
    // Cursor runs the entry's command as one executable file: the wrapper that starts the engine.
    for (const std::string& command : commands) {
        std::string wrapper = command;
        // The command contains the mark, so it is never empty and front() is defined. A relative
        // command is resolved against the project folder after stripping every leading "./":
        // "././x/quarn-hook" becomes <project>/x/quarn-hook.
        if (wrapper.front() != '/') {
            std::string_view rel(wrapper);
            while (starts_with(rel, "./")) rel.remove_prefix(2);
            wrapper = path_join(project, rel);
        }
        // The first wrapper that is missing or not executable fails the check, even when the
        // user-level file also wires the engine.
        if (!executable_file(wrapper)) {
            return fail("hooks", wrapper + " is missing or not executable; run quarn install --host cursor");
        }
    }
    return ok("hooks", path);
}

DoctorCheck copilot_hooks(const std::string& project, const std::string& plugin) {
    const std::string path = path_join(project, ".github/hooks/quarn.json");
    // Only the file's existence is tested; its content is not read.
    if (file_exists(path)) return ok("hooks", path);
    if (!plugin.empty()) {
        return warn("hooks", path + " is missing; the user-scope plugin at " + plugin + " wires hooks of its own");
    }
    return fail("hooks", path + " is missing; run quarn install --host copilot");
}

DoctorCheck mcp_check(const std::string& project, const std::string& host, const std::string& home,
                      const std::string& plugin) {
    // For Cursor only the home-folder mcp.json is consulted; the project file and any plug-in play
    // no part.
    if (host == HOST_CURSOR) {
        const std::string path = path_join(home, ".cursor/mcp.json");
        if (lists_quarn_server(path)) return ok("mcp", "quarn server in " + path);
        return fail("mcp", "no quarn server in " + path);
    }
    if (lists_quarn_server(path_join(project, ".mcp.json"))) {
        // For Claude Code, a listed server is not enough. A recorded refusal fails with its own
        // text, and a server not yet approved fails as well.
        if (host == HOST_CLAUDE_CODE) {
            if (std::optional<std::string> refused = quarn_server_refused(project, home)) return fail("mcp", *refused);
            if (!quarn_server_approved(project, home)) {
                return fail("mcp",
                            "quarn server in .mcp.json, not approved: Claude Code shows it \"Pending approval\" and "
                            "holds stops in vain; run quarn install, or approve it in /mcp");
            }
        }
        return ok("mcp", "quarn server in .mcp.json");
    }
    // The plug-in warning is tested before Copilot's user-level config, so it takes precedence.
    if (!plugin.empty()) {
        return warn("mcp", "no quarn server in .mcp.json; the user-scope plugin at " + plugin + " serves its own");
    }
    if (host == HOST_COPILOT) {
        const std::string user = path_join(home, ".copilot/mcp-config.json");
        if (lists_quarn_server(user)) {
            return warn("mcp", "no quarn server in .mcp.json; " + user + " lists one for every project");
        }
    }
    return fail("mcp", "no quarn server in .mcp.json; run quarn install");
}

DoctorCheck rules_check(const std::string& project, const std::string& host) {
    const std::string target = rules_path(project, host);
    const std::string folder = parent_of(target);
    // A missing parent folder fails before any read; a missing file inside an existing folder only
    // warns below.
    if (!dir_exists(folder)) return fail("rules file", folder + " does not exist");
    const std::string name = file_name(target);
    try {
        // A missing file yields nothing and falls through to the warning, as does a file without
        // the begin marker; only a QuarnError raised while reading fails.
        std::optional<std::string> text = read_file(target);
        if (text && text->find(RULES_BEGIN) != std::string::npos) return ok("rules file", name + " carries the QUARN block");
    } catch (const QuarnError& e) {
        return fail("rules file", e.sentence());
    }
    return warn("rules file", name + " has no QUARN block yet; the first reflection writes it");
}

DoctorCheck capture_check(const std::string& project, const std::string& host, const Settings& settings) {
    std::vector<std::string> files;
    try {
        files = discover_sessions(project, settings, host);
    } catch (const std::exception& e) {
        // A failure to list transcripts warns rather than fails.
        return warn("capture", std::string("the transcripts could not be listed: ") + e.what());
    }
    if (files.empty()) return warn("capture", "no " + host + " transcript for this project yet; send one prompt here first");
    const std::string& newest = files.front();
    try {
        // Only the first listed transcript is parsed, with format detection on "auto" and the
        // Cursor state database. A read error fails, because the transcript exists but cannot be
        // read.
        Session s = read_session(newest, "auto", cursor_state_db(settings));
        return ok("capture", "read " + std::to_string(s.turns.size()) + " turn(s) from " + file_name(newest));
    } catch (const QuarnError& e) {
        return fail("capture", newest + ": " + e.sentence());
    } catch (const std::exception& e) {
        return fail("capture", newest + ": " + e.what());
    }
}

}  // namespace

// -------------------------------------------------------------------------------------------------

bool DoctorReport::failed() const {
    for (const DoctorCheck& c : checks) {
        // The first FAIL decides; warnings alone never make the report fail.
        if (c.status == CHECK_FAIL) return true;
    }
    return false;
}

std::string DoctorReport::text() const {
    // The headline says "the loop will run" whenever no check failed, warnings included.
    std::string out = std::string("QUARN doctor ") + DASH + (failed() ? " something is wrong" : " the loop will run");
    for (const DoctorCheck& c : checks) {
        std::string status = c.status;
        // Padding to four characters aligns the names: "ok" gains two blanks, while "warn" and
        // "FAIL" gain none.
        if (status.size() < 4) status.append(4 - status.size(), ' ');
        out += "\n" + status + " " + c.name + ": " + c.detail;
    }
    return out;
}

Json DoctorReport::to_json() const {
    Json j = Json::object();
    // "ok" mirrors the text headline: false exactly when some check failed.
    j["ok"] = !failed();
    Json list = Json::array();
    for (const DoctorCheck& c : checks) {
        Json one = Json::object();
        one["name"] = c.name;
        one["status"] = c.status;
        one["detail"] = c.detail;
        list.push_back(std::move(one));
    }
    j["checks"] = std::move(list);
    return j;
}

// Serves as the default argument of run_doctor, so callers normally describe the engine that is
// running.
EngineFacts running_engine_facts() {
    EngineFacts e;
    e.fingerprint = source_fingerprint();
    e.stamp = own_stamp();
    e.path = running_engine();
    return e;
}

DoctorReport run_doctor(const std::string& project, const std::string& host, const Store& store,
                        const Settings& settings, const EngineFacts& engine) {
    DoctorReport report;
    // The plug-in is looked up once and shared by the hooks and mcp checks; for Cursor it is
    // always empty.
    const std::string plugin = user_scope_plugin(host, settings.home);
    report.checks.push_back(engine_check(engine, settings));
    report.checks.push_back(store_check(store));
    // Any host other than Cursor or Copilot gets the Claude Code hooks check.
    if (host == HOST_CURSOR) {
        report.checks.push_back(cursor_hooks(project, settings.home));
    } else if (host == HOST_COPILOT) {
        report.checks.push_back(copilot_hooks(project, plugin));
    } else {
        report.checks.push_back(claude_hooks(project, plugin));
    }
    report.checks.push_back(mcp_check(project, host, settings.home, plugin));
    report.checks.push_back(rules_check(project, host));
    report.checks.push_back(capture_check(project, host, settings));
    return report;
}

}  // namespace quarn::upkeep
