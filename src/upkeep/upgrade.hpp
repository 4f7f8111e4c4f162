#pragma once
// Engine self-upgrade. Editor extensions and host plug-ins install engines side by side, each in a
// folder named for its version, and a server started from one of them would go on answering with
// that code after a newer engine was installed. A serving process therefore looks, at intervals,
// for an installed engine newer than itself and turns itself into it, in the same process, with
// the same arguments: the new engine serves the same port and the page sees a new start time.
//
// Only an installed engine watches: one whose real executable has a build stamp beside it, in
// _internal/quarn/data/build.txt. The stamp is "<version>-<time>", the time being exactly 14
// digits of UTC (year, month, day, hour, minute, second) after the last hyphen, nothing after it
// (surrounding white space aside); two times compared as text order two builds. Packaging writes
// it, for example "0.1.0-20250131090500". A development build has no stamp and is never replaced.
//
// Nothing is started unchecked. A candidate must be strictly newer than the running engine, must
// not be the running engine's own file, must keep its size and time over two rounds of the watch
// (an update is not caught mid-extraction), and must answer `<candidate> version` within 10 s with
// status 0 and the very build its stamp names. A candidate refused once, or one the process could
// not become, is never tried again for that path and stamp. The running engine's stamp is read
// beside the real path of its own executable, never through the name it was invoked by, so the
// new engine does not take itself for an older one and replace itself again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::upkeep {

// The build stamp file, relative to the engine executable's folder.
inline constexpr const char* STAMP_FILE = "_internal/quarn/data/build.txt";
inline constexpr double WATCH_INTERVAL_SECONDS = 30;
inline constexpr double VERSION_CHECK_SECONDS = 10;

// Where installed engines live, under the home folder; "*" matches one folder name.
inline constexpr const char* ENGINE_GLOBS[] = {
    ".cursor/extensions/lanternwick.quarn-*/bin/quarn/quarn",
    ".vscode/extensions/lanternwick.quarn-*/bin/quarn/quarn",
    ".vscode-insiders/extensions/lanternwick.quarn-*/bin/quarn/quarn",
    ".claude/plugins/cache/*/quarn/*/bin/quarn/quarn",
    ".copilot/installed-plugins/*/quarn/bin/quarn/quarn",
    ".copilot/installed-plugins/*/*/quarn/bin/quarn/quarn",
};

// Paths under the home folder that match the pattern ("*" matches one folder name), sorted. The
// home folder's own name is taken literally.
std::vector<std::string> home_matches(const std::string& home, std::string_view pattern);

// The stamp of the engine at that path (its stamp file, trimmed); empty when unreadable.
std::string stamp_of(const std::string& engine_path);
// The stamp's 14-digit time part (after its last hyphen, at its very end), or empty.
std::string stamp_time(std::string_view stamp);

// The real absolute path of the running executable.
std::string running_engine();
// The running engine's own stamp (read beside running_engine()); empty for a development build.
std::string own_stamp();
// The arguments this process was started with, after the program name.
std::vector<std::string> own_arguments();

struct InstalledEngine {
    std::string stamp;
    std::string path;  // real path
};
// Installed engines under the home folder that are executable files with a stamp that has a time
// part, each real file once, newest first (equal times keep the search order).
// Engines another user could have placed or could change (open_to_others, up to the home folder)
// are left out; `refused`, when given, receives each with the reason.
std::vector<InstalledEngine> installed_engines(const std::string& home, std::vector<std::string>* refused = nullptr);
// The newest installed engine built strictly after `stamp`, other than the file at
// `running_path`; nothing when `stamp` has no time part.
std::optional<InstalledEngine> newer_engine(const std::string& home, const std::string& stamp,
                                            const std::string& running_path);

// Runs `<engine> version` (time-out VERSION_CHECK_SECONDS) and checks that it ends with status 0
// and prints the build "frozen-<stamp>". Empty when it does; else why not, as a phrase.
std::string check_candidate(const InstalledEngine& engine, double timeout = VERSION_CHECK_SECONDS);

// Replaces the running program, in this process, by the engine: argv[0] is the engine's path,
// then `args`; the environment is kept; every descriptor above 2 is closed by the replacement
// (marked close-on-exec, so that on failure the process keeps them); the calling thread's signal
// mask is cleared. Returns only when the replacement failed, with the reason.
std::string replace_process(const std::string& engine, const std::vector<std::string>& args);

struct WatchOptions {
    std::string home;    // where installed engines are looked for
    std::string engine;  // real path of the running executable (running_engine())
    std::string stamp;   // its stamp (own_stamp()); no time part: nothing is watched
    double interval = WATCH_INTERVAL_SECONDS;
    // Called from the watcher's thread once a candidate passed every check: announce it, stop
    // accepting, wait (bounded) for the requests in flight, then `return replace_process(...)`.
    // It returns only when the process could not be replaced, with the reason (the caller then
    // serves again); the watcher says so and never tries that engine again. The serving thread
    // must not end the process meanwhile: UpgradeWatcher::stop() waits for it.
    std::function<std::string(const std::string& engine)> on_replace;
    // Where the watcher's sentences go (a refused candidate, a failed replacement); standard
    // error when empty.
    std::function<void(const std::string& line)> say;
};

// The background watch. It lives until stop() or destruction and never keeps the process alive
// on its own: stop() does not wait for a round in progress.
class UpgradeWatcher {
public:
    UpgradeWatcher();
    ~UpgradeWatcher();
    UpgradeWatcher(const UpgradeWatcher&) = delete;
    UpgradeWatcher& operator=(const UpgradeWatcher&) = delete;

    // Starts the watch; false (nothing started) when the stamp has no time part or the watch
    // already runs.
    bool start(WatchOptions options);
    // Ends the watch: once it returns, no callback runs again. A replacement already under way
    // (on_replace running) is waited for, so the serving thread that calls stop() cannot end the
    // process in the middle of one.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quarn::upkeep
