#pragma once
// The launcher and the engine command. Editor extensions and host plugins put engines into
// folders named for their version, so an entry naming one of them would go on running that old
// engine after a newer one is installed. The launcher is a small shell script at a fixed path (by
// default ~/.quarn/bin/quarn) that starts the newest installed engine: among the engines the
// extensions and plugins installed and the engine it was written for, the one whose build stamp
// ends in the latest 14-digit build time. Whenever it exists, every entry that installation writes
// runs it, so installing a newer engine changes no project file.
//
// The script never runs itself (a candidate that is the launcher is skipped, and an engine that
// is the launcher is refused when it is written), quotes the engine's path for the shell, and is
// written whole beside its place, executable before it takes its name.
#include <optional>
#include <string>
#include <vector>

#include "model/settings.hpp"
#include "util/error.hpp"

namespace quarn {

// The launcher's place under the home folder when QUARN_LAUNCHER does not name one.
inline constexpr const char* DEFAULT_LAUNCHER = ".quarn/bin/quarn";

// An engine the launcher must not be written for: the launcher itself, or no executable file.
class LauncherRefused : public QuarnError {
public:
    using QuarnError::QuarnError;
};

// The launcher's path: the QUARN_LAUNCHER setting when it is not blank, else ~/.quarn/bin/quarn.
std::string launcher_path(const Settings& settings);

// True for a regular file this user may execute.
bool executable_file(const std::string& path);

// The running engine, as an absolute real path: the path it was invoked by (`argv0`) when that is
// an executable file named "quarn" (or "quarn.exe"); else "quarn" found on the search path; else
// the running program's own file. A candidate that is the launcher is never taken.
std::string running_engine(const Settings& settings, const std::string& argv0);

// The words that run the engine in every entry installation writes: the launcher when it exists
// and is executable, else the running engine. Paths are absolute: a host may run a hook in a
// shell whose search path lacks the person's folders.
std::vector<std::string> quarn_command(const Settings& settings, const std::string& argv0);

// The launcher script for an engine command: for one word, the script that chooses the newest
// installed engine; for several, a script that runs those words with its own arguments.
std::string launcher_script(const std::vector<std::string>& engine);

struct LauncherWritten {
    std::string path;  // the launcher written
    std::string runs;  // its last line without "exec "
};

// Writes the launcher for the engine command (`engine`; the running engine when nothing) at
// `target` (the launcher path when nothing). Throws LauncherRefused for an engine that is the
// launcher itself or, given as one path, no executable file; FileError when it cannot be written.
LauncherWritten write_launcher(const Settings& settings, const std::string& argv0,
                               const std::optional<std::vector<std::string>>& engine = std::nullopt,
                               const std::optional<std::string>& target = std::nullopt);

}  // namespace quarn
