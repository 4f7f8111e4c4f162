/*
 * Finds the engine that host entries should run and writes the launcher shell script that picks
 * the newest installed engine. launcher_path gives the script's place. running_engine and
 * quarn_command choose what entries run, and an executable launcher is preferred over the engine
 * itself. launcher_script builds the script text, and write_launcher checks the engine before
 * writing it. The launcher's resolved path is the fact they share: running_engine never returns it
 * and write_launcher refuses an engine that resolves to it, so the script is not told to exec
 * itself.
 */
#include "hosts/launcher.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "hosts/host_files.hpp"
#include "hosts/shell_quote.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

// "~" and "~/..." against the home folder of the settings.
std::string expand_home(const std::string& path, const std::string& home) {
    // Only "~" and a "~/" prefix are expanded; "~name" and every other path pass unchanged.
    // Example: "~/bin/q" with home "/h" gives "/h" + "/bin/q" = "/h/bin/q".
    if (path == "~") return home;
    if (path.starts_with("~/")) return home + path.substr(1);
    return path;
}

bool named_quarn(const std::string& path) {
    const std::string name = file_name(path);
    return name == "quarn" || name == "quarn.exe";
}

// The places where editor extensions and host plugins install engines, under the home folder.
constexpr const char* CANDIDATES =
    "\"$HOME\"/.cursor/extensions/lanternwick.quarn-*/bin/quarn/quarn "
    "\"$HOME\"/.vscode/extensions/lanternwick.quarn-*/bin/quarn/quarn "
    "\"$HOME\"/.vscode-insiders/extensions/lanternwick.quarn-*/bin/quarn/quarn "
    "\"$HOME\"/.claude/plugins/cache/*/quarn/*/bin/quarn/quarn "
    "\"$HOME\"/.copilot/installed-plugins/*/quarn/bin/quarn/quarn";

// Both script forms begin with this shebang and header, the one-engine form and the several-word
// form.
constexpr const char* HEAD =
    "#!/bin/sh\n"
    "# QUARN launcher. Rewritten when the QUARN extension activates; hooks and MCP entries\n"
    "# point here so an engine upgrade changes no project file.\n";

}  // namespace

std::string launcher_path(const Settings& settings) {
    // A blank or all-space setting falls back to the default under the home folder; a set path may
    // start with "~".
    const std::string set = trim(settings.launcher);
    if (!set.empty()) return expand_home(set, settings.home);
    return path_join(settings.home, DEFAULT_LAUNCHER);
}

// stat follows links, so a link to an executable regular file counts. A folder with execute
// permission does not count, and an empty path is refused before any system call.
bool executable_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string running_engine(const Settings& settings, const std::string& argv0) {
    // The launcher is resolved once so that each candidate can be compared by real path; a link
    // that leads to the launcher is rejected as well.
    const std::string launcher_real = resolve_path(launcher_path(settings));
    auto usable = [&](const std::string& path) -> std::optional<std::string> {
        if (path.empty()) return std::nullopt;
        const std::string real = resolve_path(path);
        if (!executable_file(real) || real == launcher_real) return std::nullopt;
        return real;
    };
    // A bare name was found on the search path by whoever started us; only a path names a file.
    if (argv0.find('/') != std::string::npos && named_quarn(argv0)) {
        if (auto real = usable(argv0)) return *real;
    }
    if (auto found = which("quarn")) {
        if (auto real = usable(*found)) return *real;
    }
    // As a last resort, the /proc link to the running program is used. It is not checked against
    // the launcher or for execute permission.
    return resolve_path("/proc/self/exe");
}

std::vector<std::string> quarn_command(const Settings& settings, const std::string& argv0) {
    const std::string launcher = launcher_path(settings);
    // An executable launcher wins, so entries keep working across engine upgrades; otherwise
    // entries name the engine directly.
    if (executable_file(launcher)) return {launcher};
    return {running_engine(settings, argv0)};
}

std::string launcher_script(const std::vector<std::string>& engine) {
    std::string s = HEAD;
    // Any count of words other than one gets a plain exec with the script's own arguments
    // appended, and no newest engine is chosen.
    if (engine.size() != 1) {
        s += "exec " + shell_join(engine) + " \"$@\"\n";
        return s;
    }
    // The single engine is quoted for the shell and also kept as INSTALLED, which stays the engine
    // when no candidate carries a usable stamp.
    s += "ENGINE=" + shell_quote(engine.front()) + "\n";
    s += "INSTALLED=$ENGINE\n";
    s += "BEST=\"\"\n";
    s += "# An engine another user could have put there, or could change, is never run: it and every\n";
    s += "# folder above it up to the home folder must be this user's or root's, writable by no one else\n";
    s += "# (a sticky folder aside).\n";
    s += "trusted() {\n";
    s += "  t=$1; me=$(id -u)\n";
    s += "  while :; do\n";
    // stat -c prints the owner uid, the octal mode and the file kind; a path stat cannot read
    // fails the check.
    s += "    info=$(stat -c '%u %a %F' -- \"$t\" 2>/dev/null) || return 1\n";
    s += "    owner=${info%% *}; rest=${info#* }; mode=${rest%% *}; kind=${rest#* }\n";
    s += "    [ \"$owner\" = \"$me\" ] || [ \"$owner\" = 0 ] || return 1\n";
    s += "    if [ \"$kind\" != \"symbolic link\" ]; then\n";
    s += "      case $mode in\n";
    s += "        1[0-7][0-7][0-7]) ;;\n";
    // A four-digit mode starting with 1 is sticky and passes. Otherwise the last two digits (group
    // and others) are kept, and any 2, 3, 6 or 7 among them means write access. Example: 755 keeps
    // "55" and passes; 775 keeps "75" and fails.
    s += "        *) go=${mode#\"${mode%??}\"}; case $go in *[2367]*) return 1 ;; esac ;;\n";
    s += "      esac\n";
    s += "    fi\n";
    // The walk stops after checking the home folder or "/", so a path outside home is checked all
    // the way up to the root.
    s += "    if [ \"$t\" = \"$HOME\" ] || [ \"$t\" = / ]; then break; fi\n";
    // Dropping the last component climbs one folder; an empty result means the parent was the
    // root.
    s += "    t=${t%/*}; [ -n \"$t\" ] || t=/\n";
    s += "  done\n";
    s += "}\n";
    s += "for d in ";
    s += CANDIDATES;
    s += " \"$ENGINE\"; do\n";
    s += "  [ -f \"$d\" ] && [ -x \"$d\" ] || continue\n";
    s += "  # Never this launcher itself: it would start itself again without end.\n";
    s += "  [ \"$d\" -ef \"$0\" ] && continue\n";
    s += "  s=\"\"\n";
    // The stamp file is at a fixed place relative to the candidate's folder. A missing file leaves
    // s empty, which then fails the digit test.
    s += "  f=\"${d%/*}/_internal/quarn/data/build.txt\"\n";
    s += "  [ -f \"$f\" ] && { IFS= read -r s < \"$f\"; } 2>/dev/null\n";
    s += "  while :; do case \"$s\" in *[[:space:]]) s=${s%?} ;; *) break ;; esac; done\n";
    s += "  # Only a stamp that ends in a 14-digit build time (UTC, most significant first) orders builds.\n";
    // Keeps the last 14 characters. A shorter stamp has no such suffix, so the whole string is
    // removed and the candidate is skipped.
    s += "  s=${s#\"${s%??????????????}\"}\n";
    s += "  case \"$s\" in\n";
    s += "    [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]) ;;\n";
    s += "    *) continue ;;\n";
    s += "  esac\n";
    // Every stamp that reaches this point is exactly 14 digits, so string order equals numeric
    // order. The test is strict, so on a tie the earlier candidate in the list stays.
    s += "  if [ -z \"$BEST\" ] || [ \"$s\" \\> \"$BEST\" ]; then\n";
    // Only a candidate that would become the new choice is checked for trust, and the engine the
    // launcher was written for is exempt.
    s += "    if [ \"$d\" != \"$INSTALLED\" ] && ! trusted \"$d\"; then\n";
    s += "      echo \"quarn launcher: not running $d: another user could have put it there or could change it\" >&2\n";
    s += "      continue\n";
    s += "    fi\n";
    s += "    BEST=\"$s\"; ENGINE=\"$d\"\n";
    s += "  fi\n";
    s += "done\n";
    // Candidates that are the launcher were already skipped, so this catches only an engine that
    // was written as the launcher itself and was never replaced.
    s += "if [ \"$ENGINE\" -ef \"$0\" ]; then\n";
    s += "  echo \"quarn launcher: $0 would run itself; write it again with: quarn launcher --engine PATH\" >&2\n";
    s += "  exit 1\n";
    s += "fi\n";
    s += "# A launched engine is a project install or a host-level entry, wherever the\n";
    s += "# newest binary lives; only CLAUDE_PLUGIN_ROOT marks a plugin's own hook.\n";
    s += "QUARN_VIA_LAUNCHER=1; export QUARN_VIA_LAUNCHER\n";
    s += "exec \"$ENGINE\" \"$@\"\n";
    return s;
}

LauncherWritten write_launcher(const Settings& settings, const std::string& argv0,
                               const std::optional<std::vector<std::string>>& engine,
                               const std::optional<std::string>& target) {
    // An explicit target may start with "~"; otherwise the configured or default launcher path is
    // used.
    const std::string path = target ? expand_home(*target, settings.home) : launcher_path(settings);
    if (trim(path).empty()) throw LauncherRefused("no launcher path: the home folder is not known and QUARN_LAUNCHER is not set");
    std::vector<std::string> words;
    std::string given;  // the engine as the person named it, for the sentences below
    if (engine) {
        words = *engine;
        if (words.empty() || trim(words.front()).empty()) throw LauncherRefused("no engine was named for the launcher");
        given = words.front();
        // A lone word, a path or a "~" word is expanded and resolved. A bare first word of a
        // several-word command stays as given.
        if (words.size() == 1 || words.front().find('/') != std::string::npos || words.front().starts_with("~")) {
            words.front() = resolve_path(expand_home(words.front(), settings.home));
        }
    } else {
        words = {running_engine(settings, argv0)};
        given = words.front();
    }
    const std::string engine_path = words.front();
    // Both sides are compared after resolving, so a link to the launcher is refused too.
    if (resolve_path(engine_path) == resolve_path(path)) {
        throw LauncherRefused("the engine " + given + " is the launcher " + path +
                              " itself, which would start itself without end; name the engine's own executable");
    }
    // Only a one-word engine must be an executable file; a several-word command is written
    // unchecked.
    if (words.size() == 1 && !executable_file(engine_path)) {
        throw LauncherRefused("the engine " + given + " is not an executable file");
    }
    const std::string script = launcher_script(words);
    write_whole_file(path, script, FileMode::Executable);

    // The script always ends in a line feed and its last line begins with "exec ". Those five
    // characters are cut off to report what runs; for the one-engine script this gives "$ENGINE"
    // "$@".
    std::string last = script.substr(0, script.size() - 1);  // without the final line feed
    last = last.substr(last.rfind('\n') + 1);
    return {path, last.size() > 5 ? last.substr(5) : std::string()};
}

}  // namespace quarn
