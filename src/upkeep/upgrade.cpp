/*
 * Finds newer builds of the engine installed under the home folder and switches the running
 * process over to one. installed_engines globs ENGINE_GLOBS under the home. It keeps executable
 * files whose real path is not open to others and whose stamp ends in a time, newest first;
 * newer_engine and the watch both stop at the first stamp not later than their own.
 * check_candidate runs a candidate with `version` before replace_process execs it in place of this
 * process. UpgradeWatcher polls on a detached thread sharing a State with the watcher object, and
 * once stop() returns no callback starts again.
 */
#include "upkeep/upgrade.hpp"

#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "util/files.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

extern char** environ;

namespace quarn::upkeep {

namespace {

// Folder part of a path: "." when it has no slash, "/" when the only slash leads; "/opt/q/engine"
// gives "/opt/q".
std::string parent_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path taken literally by glob(3): its pattern characters escaped.
std::string glob_literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A backslash makes glob(3) match the character itself, and the backslash is escaped too,
        // so "a[1]" becomes "a\[1\]".
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// True only for a regular file this process may execute; a directory or missing path fails stat or
// S_ISREG.
bool executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Every descriptor above 2 is closed when the process image is replaced.
void close_on_exec_above_stderr() {
#ifdef SYS_close_range
    // CLOSE_RANGE_CLOEXEC (Linux 5.11): one call marks them all.
    if (::syscall(SYS_close_range, 3u, ~0u, 1u << 2) == 0) return;
#endif
    // Used when close_range is absent or fails: the descriptors named in /proc/self/fd, or, when
    // that lists nothing, every number from 3 up to the open-file limit, capped at 65536.
    std::vector<std::string> names = list_names("/proc/self/fd", "", false);
    std::vector<int> fds;
    if (names.empty()) {
        long most = ::sysconf(_SC_OPEN_MAX);
        if (most < 0 || most > 65536) most = 65536;
        for (int fd = 3; fd < most; ++fd) fds.push_back(fd);
    } else {
        for (const std::string& n : names) fds.push_back(std::atoi(n.c_str()));
    }
    for (int fd : fds) {
        // Standard input, output and error stay open across the exec, and so does any name atoi
        // reads as 0.
        if (fd <= 2) continue;
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Identity of a candidate at one moment; equal sightings in two rounds mean the file did not
// change between them.
struct Sighting {
    std::string path;
    std::string stamp;
    std::uint64_t size = 0;
    double mtime = 0;

    bool operator==(const Sighting&) const = default;
};

// No sighting when size or modification time cannot be read, which the watch treats as not yet
// stable.
std::optional<Sighting> sight(const InstalledEngine& e) {
    std::optional<std::uint64_t> size = size_of(e.path);
    std::optional<double> mtime = mtime_of(e.path);
    if (!size || !mtime) return std::nullopt;
    return Sighting{e.path, e.stamp, *size, *mtime};
}

}  // namespace

// -------------------------------------------------------------------------------------------------

std::string stamp_of(const std::string& engine_path) {
    // The trimmed text of STAMP_FILE beside the engine; a missing or unreadable file gives an
    // empty stamp, which stamp_time rejects.
    try {
        std::optional<std::string> text = read_file(path_join(parent_of(engine_path), STAMP_FILE));
        return text ? trim(*text) : std::string();
    } catch (const std::exception&) {
        return "";
    }
}

// The last 14 characters when all are digits and a "-" precedes them: "v-12345678901234" gives
// "12345678901234"; anything else gives "". Equal length lets callers compare times as strings.
std::string stamp_time(std::string_view stamp) {
    std::string t = trim(stamp);
    if (t.size() < 15 || t[t.size() - 15] != '-') return "";
    std::string digits = t.substr(t.size() - 14);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return "";
    return digits;
}

std::string running_engine() {
    char buf[4096];
    // One byte is kept back; readlink does not terminate its result, so the length n builds the
    // string.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<std::size_t>(n));
    // A file replaced under a running process is named with this mark.
    const std::string deleted = " (deleted)";
    if (ends_with(path, deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::string own_stamp() {
    std::string exe = running_engine();
    return exe.empty() ? std::string() : stamp_of(exe);
}

// Start arguments from /proc/self/cmdline without the program name: "quarn\0serve\0" gives
// {"serve"}, and the trailing NUL adds no empty argument. Empty when the file cannot be read.
std::vector<std::string> own_arguments() {
    std::vector<std::string> out;
    std::optional<std::string> text;
    try {
        text = read_file("/proc/self/cmdline");
    } catch (const std::exception&) {
        return out;
    }
    if (!text) return out;
    std::size_t pos = 0;
    bool first = true;
    while (pos < text->size()) {
        std::size_t end = text->find('\0', pos);
        if (end == std::string::npos) end = text->size();
        if (!first) out.push_back(text->substr(pos, end - pos));
        first = false;
        pos = end + 1;
    }
    return out;
}

std::vector<std::string> home_matches(const std::string& home, std::string_view pattern) {
    std::vector<std::string> out;
    if (home.empty()) return out;
    // Only the home part is escaped, so the pattern's own wildcards still work under a home whose
    // name holds glob characters.
    const std::string full = glob_literal(home) + "/" + std::string(pattern);
    glob_t g {};
    if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
        for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;
}

std::vector<InstalledEngine> installed_engines(const std::string& home, std::vector<std::string>* refused) {
    std::vector<InstalledEngine> found;
    // Matches reaching the same file through different patterns or links are counted once, by
    // resolved path.
    std::set<std::string> seen;
    for (const char* pattern : ENGINE_GLOBS) {
        for (const std::string& match : home_matches(home, pattern)) {
            if (!executable_file(match)) continue;
            const std::string real = resolve_path(match);
            if (!seen.insert(real).second) continue;
            // An engine another user could have put there, or could change, is never run.
            if (std::optional<std::string> why = open_to_others(real, home)) {
                if (refused) refused->push_back(real + ": " + *why);
                continue;
            }
            found.push_back({stamp_of(real), real});
        }
    }
    // Engines whose stamp carries no time are dropped; the stable sort then puts the latest time
    // first, keeping glob order among equal times.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const InstalledEngine& e) { return stamp_time(e.stamp).empty(); }),
                found.end());
    std::stable_sort(found.begin(), found.end(), [](const InstalledEngine& a, const InstalledEngine& b) {
        return stamp_time(a.stamp) > stamp_time(b.stamp);
    });
    return found;
}

// The first installed engine later than `stamp` that is not the running file; none when the own
// stamp has no time.
std::optional<InstalledEngine> newer_engine(const std::string& home, const std::string& stamp,
                                            const std::string& running_path) {
    const std::string own = stamp_time(stamp);
    if (own.empty()) return std::nullopt;
    const std::string self = running_path.empty() ? std::string() : resolve_path(running_path);
    for (const InstalledEngine& e : installed_engines(home)) {
        if (stamp_time(e.stamp) <= own) break;  // newest first: nothing later is newer
        if (e.path == self) continue;
        return e;
    }
    return std::nullopt;
}

// Empty when "<path> version" exits 0 within `timeout` and prints an object whose "build" is
// "frozen-" plus the trimmed stamp; otherwise a reason worded to follow "not becoming <path>: ".
std::string check_candidate(const InstalledEngine& engine, double timeout) {
    ProcessOptions o;
    o.args = {engine.path, "version"};
    o.timeout = timeout;
    o.kill_grace = 1.0;
    ProcessResult r;
    try {
        r = run_process(o);
    } catch (const ProcessError& e) {
        return "it could not be started (" + e.reason() + ")";
    }
    if (r.timed_out) {
        return "`version` did not answer within " + std::to_string(static_cast<long long>(timeout)) + " s";
    }
    if (r.status != 0) return "`version` ended with status " + std::to_string(r.status);
    std::optional<Json> doc = try_parse_json(r.out);
    if (!doc || !doc->is_object()) return "`version` printed no version object";
    auto it = doc->find("build");
    const std::string build = it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    const std::string expected = "frozen-" + trim(engine.stamp);
    if (build != expected) return "it reports the build " + (build.empty() ? std::string("(none)") : build) +
                                  ", not " + expected;
    return "";
}

// Execs the engine with `args` in place of this process under the same environment; it returns
// only when execve fails, with the reason. words owns the strings argv points into.
std::string replace_process(const std::string& engine, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.push_back(engine);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // What was written and not yet flushed would be lost with the old image.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Descriptors held here stay out of the new image, and the empty mask undoes signal blocking
    // by the calling thread, which execve would carry over.
    close_on_exec_above_stderr();
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execve(engine.c_str(), argv.data(), environ);
    const int e = errno;
    return "could not start " + engine + ": " + std::strerror(e);
}

// -------------------------------------------------------------------------------------------------
// The watch

struct UpgradeWatcher::State {
    // m guards stopping and started and backs the wait on cv; options is written in start() before
    // the thread exists.
    std::mutex m;
    std::condition_variable cv;
    bool stopping = false;
    // Never cleared in the shown code, so a watcher starts at most once.
    bool started = false;
    // Held while a replacement is under way; stop() waits for it. Recursive, so that a
    // replacement that ends the serving (and so the watch) from its own thread does not wait on
    // itself.
    std::recursive_mutex replacing;
    WatchOptions options;
};

namespace {

// Says a line unless the watch was stopped: once stop() has returned, no callback runs again.
bool say_line(UpgradeWatcher::State& s, const std::string& line) {
    // replacing is taken before m, the same order as watch_loop, while stop() releases m before
    // taking replacing; holding it makes stop() wait for a line being said.
    std::lock_guard<std::recursive_mutex> guard(s.replacing);
    {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.stopping) return false;
    }
    if (s.options.say) {
        s.options.say(line);
    } else {
        std::cerr << "quarn: " << line << std::endl;
    }
    return true;
}

// Each round picks the newest engine later than the own stamp that is neither the own path nor
// refused. It is checked only after equal sightings in two successive rounds, sighted again after
// the check, and then handed to on_replace.
void watch_loop(const std::shared_ptr<UpgradeWatcher::State>& s) {
    const WatchOptions& o = s->options;
    const std::string own_time = stamp_time(o.stamp);
    const auto interval = std::chrono::duration<double>(o.interval > 0 ? o.interval : WATCH_INTERVAL_SECONDS);
    std::optional<Sighting> last;
    // Keyed by stamp too, so a new build with a new stamp at a refused path is tried again.
    std::set<std::pair<std::string, std::string>> refused;  // (path, stamp), never tried again
    std::set<std::string> told;                             // engines refused as open to others, said once
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s->m);
            // True from the predicate means stop() was called; any other wake starts a round.
            if (s->cv.wait_for(lock, interval, [&] { return s->stopping; })) return;
        }
        try {
            std::optional<InstalledEngine> pick;
            std::vector<std::string> open;
            const std::vector<InstalledEngine> engines = installed_engines(o.home, &open);
            for (const std::string& why : open) {
                if (told.insert(why).second && !say_line(*s, "not becoming " + why + "; still serving")) return;
            }
            for (const InstalledEngine& e : engines) {
                if (stamp_time(e.stamp) <= own_time) break;
                if (e.path == o.engine || refused.count({e.path, e.stamp})) continue;
                pick = e;
                break;
            }
            if (!pick) {
                // With no candidate a later one must again be seen twice from scratch.
                last.reset();
                continue;
            }
            std::optional<Sighting> now = sight(*pick);
            // Seen unchanged in two rounds in a row before anything is run.
            if (!now || !last || !(*last == *now)) {
                // A file growing from 100 to 200 bytes while copied sets last to the second
                // sighting; a third round must see 200 again.
                last = now;
                continue;
            }
            const std::string why = check_candidate(*pick);
            if (!why.empty()) {
                refused.insert({pick->path, pick->stamp});
                last.reset();
                if (!say_line(*s, "not becoming " + pick->path + ": " + why + "; still serving")) return;
                continue;
            }
            // A file changed during the check must again be seen stable before it is run.
            std::optional<Sighting> after = sight(*pick);
            if (!after || !(*after == *now)) {
                last = after;
                continue;
            }
            std::string failed;
            {
                std::lock_guard<std::recursive_mutex> guard(s->replacing);
                {
                    std::lock_guard<std::mutex> lock(s->m);
                    // Checked under replacing, so stop(), which waits on that lock, either
                    // prevents the call or waits for it to end.
                    if (s->stopping) return;
                }
                if (!o.on_replace) return;
                // Any return from on_replace is handled as a failed replacement: the build is
                // refused and its text, or a generic one when empty, is said.
                failed = o.on_replace(pick->path);
            }
            refused.insert({pick->path, pick->stamp});
            last.reset();
            if (!say_line(*s, (failed.empty() ? "could not become " + pick->path : failed) + "; still serving")) return;
        } catch (...) {
            // A round that could not look (the file system refused) is skipped.
        }
    }
}

}  // namespace

UpgradeWatcher::UpgradeWatcher() : state_(std::make_shared<State>()) {}

UpgradeWatcher::~UpgradeWatcher() { stop(); }

bool UpgradeWatcher::start(WatchOptions options) {
    // Without a stamp time there is nothing to compare against, so the watch does not start.
    if (stamp_time(options.stamp).empty()) return false;
    {
        std::lock_guard<std::mutex> lock(state_->m);
        if (state_->started) return false;
        state_->started = true;
        state_->stopping = false;
        state_->options = std::move(options);
    }
    std::shared_ptr<State> s = state_;
    // The thread holds its own reference to State, so it may outlive the watcher; after stop() the
    // notify wakes it and it exits.
    std::thread([s] { watch_loop(s); }).detach();
    return true;
}

void UpgradeWatcher::stop() {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lock(state_->m);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    // Taking replacing waits out an on_replace or line in progress; being recursive, it lets
    // stop() run inside on_replace on the watch thread.
    std::lock_guard<std::recursive_mutex> wait_for_replacement(state_->replacing);
}

}  // namespace quarn::upkeep
