/*
 * Runs a program as a child process, feeding it standard input and collecting its standard output,
 * standard error and exit status. run_process resolves the program on the search path of the
 * child's environment, spawns it in a process group of its own with a pipe for each standard
 * stream, then drives one poll loop that writes input, drains output, enforces the timeout and
 * notices the child's end through a pidfd when one is available, or else by asking waitpid every
 * few milliseconds. Child owns the parent's pipe ends and the pidfd, and its destructor kills and
 * reaps a group still unreaped. stop_group ends the group on timeout or when the exited child's
 * output stays open past the linger time. SigpipeBlock spans the loop, so a child that closes its
 * input gives EPIPE on the write.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// The process environment from the C library; current_environment copies it.
extern char** environ;

namespace quarn {

namespace {

using Clock = std::chrono::steady_clock;

// Used when the child's environment has no PATH, and by which when neither a search path nor this
// process's PATH is given.
constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
// Size of the read buffer and the most handed to one write to the child's input.
constexpr std::size_t CHUNK = 1 << 16;

std::string errno_text(int err) { return std::strerror(err); }

// Setting fd to -1 makes a second call harmless and lets every `>= 0` check in the loop and in
// ~Child see the end as closed.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Needed so drain and the input writes stop at EAGAIN instead of blocking the poll loop; if
// F_GETFL fails the descriptor is left unchanged.
void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Requiring a regular file keeps directories out, since access(X_OK) also succeeds on a searchable
// directory.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Milliseconds from now to a time point, never negative, at most `cap`.
int millis_until(Clock::time_point t, int cap) {
    // Example: 2500 ms left with cap 10 gives 10; a point already past gives 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    if (left < 0) return 0;
    return left > cap ? cap : static_cast<int>(left);
}

// Exit status as a shell reports it: death by signal 9 gives 137 and sets signal to 9; any other
// state gives -1 and leaves signal untouched.
int decode_status(int wstatus, int& signal) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) {
        signal = WTERMSIG(wstatus);
        return 128 + signal;
    }
    return -1;
}

// Reads what is available; false at end of file or on a read error.
bool drain(int fd, std::string& into, std::vector<char>& buf) {
    // The descriptor must be nonblocking, or the last read would block; returning true means more
    // may arrive later.
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            into.append(buf.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // Any other read error counts like end of file, and the caller closes the descriptor.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// The running child: its pid (also its process group id), the parent's pipe ends and its pidfd.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1, pidfd = -1;
    bool reaped = false;
    int wstatus = 0;

    // ECHILD means the child has already been collected elsewhere, so it is marked reaped rather
    // than polled forever.
    bool try_reap() {
        if (reaped || pid <= 0) return reaped;
        pid_t r;
        do r = ::waitpid(pid, &wstatus, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == pid || (r < 0 && errno == ECHILD)) reaped = true;
        return reaped;
    }

    // Marks the child reaped even when waitpid fails, so it is never waited for twice.
    void reap_blocking() {
        if (reaped || pid <= 0) return;
        pid_t r;
        do r = ::waitpid(pid, &wstatus, 0);
        while (r < 0 && errno == EINTR);
        reaped = true;
    }

    // The negative pid addresses the child's process group; signal 0 only tests that a member
    // exists, and EPERM still means one does.
    bool group_alive() const { return ::kill(-pid, 0) == 0 || errno == EPERM; }

    // SIGTERM to the whole group, SIGKILL to what is left after the grace period; reaps the child.
    // While waiting, the output is still read (a child blocked on a full pipe can then end). Once
    // the child is reaped and nothing holds the output open any more, whatever is left of the group
    // (a process that let go of the output, or a zombie its reaper has not collected yet) gets
    // SIGKILL at once instead of the whole grace period.
    void stop_group(double grace, std::string& out_text, std::string& err_text, std::vector<char>& buf) {
        if (pid <= 0) return;
        ::kill(-pid, SIGTERM);
        auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace));
        while (Clock::now() < until) {
            try_reap();
            if (!group_alive()) break;
            // Nothing left to read and the child collected: waiting longer would only spend the
            // grace period.
            if (reaped && out < 0 && err < 0) break;
            pollfd fds[2];
            nfds_t n = 0;
            if (out >= 0) fds[n++] = {out, POLLIN, 0};
            if (err >= 0) fds[n++] = {err, POLLIN, 0};
            // At most 10 ms per wait so the reap and group checks above run often; with both ends
            // closed n is 0 and poll only sleeps.
            int ready = ::poll(fds, n, millis_until(until, 10));
            if (ready <= 0) continue;
            for (nfds_t k = 0; k < n; ++k) {
                if (!fds[k].revents) continue;
                if (fds[k].fd == out && !drain(out, out_text, buf)) close_fd(out);
                else if (fds[k].fd == err && !drain(err, err_text, buf)) close_fd(err);
            }
        }
        // Sent only after the grace period, or after an early break when the group is still there.
        if (group_alive()) ::kill(-pid, SIGKILL);
        reap_blocking();
    }

    ~Child() {
        // Reached with the child unreaped only when the loop was left by an exception.
        if (pid > 0 && !reaped) {
            ::kill(-pid, SIGKILL);
            reap_blocking();
        }
        close_fd(in);
        close_fd(out);
        close_fd(err);
        close_fd(pidfd);
    }
};

// SIGPIPE is blocked in this thread while the child's standard input is written, so a child that
// stops reading gives EPIPE instead of ending this process; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
public:
    // Whether SIGPIPE was already pending is recorded so the destructor only consumes one raised
    // while blocked; the mask is per thread.
    SigpipeBlock() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                struct timespec zero {};
                // A zero timeout removes the pending SIGPIPE without waiting, so restoring the old
                // mask does not deliver it.
                sigtimedwait(&set_, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t set_{}, old_{};
    bool was_pending_ = false;
};

}  // namespace

Environment current_environment() {
    Environment env;
    // Entries without '=' or with an empty name are skipped.
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

std::optional<std::string> which(std::string_view name, const std::optional<std::string>& search_path) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is checked as given and never searched for.
    if (name.find('/') != std::string_view::npos) {
        std::string p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    std::string path;
    if (search_path) {
        path = *search_path;
    } else {
        const char* v = std::getenv("PATH");
        path = v ? v : DEFAULT_PATH;
    }
    std::size_t start = 0;
    // Using `<=` visits the piece after the last colon; empty pieces, e.g. the middle one in
    // "/a::/b", are skipped rather than meaning the current folder.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir;
            if (candidate.back() != '/') candidate += '/';
            candidate += name;
            if (is_executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

ProcessResult run_process(const ProcessOptions& o) {
    if (o.args.empty() || o.args[0].empty()) {
        throw ProcessError("cannot start a program: no program was named", "no program was named");
    }
    const std::string& program = o.args[0];
    // The program is looked up on the PATH of the environment the child will get, not on this
    // process's.
    Environment env = o.env ? *o.env : current_environment();

    std::string exe = program;
    if (program.find('/') == std::string::npos) {
        auto it = env.find("PATH");
        // DEFAULT_PATH is passed explicitly so which does not fall back to this process's PATH.
        auto found = which(program, it != env.end() ? it->second : std::string(DEFAULT_PATH));
        if (!found) {
            throw ProcessError("cannot start " + program + ": not found on the search path",
                               "not found on the search path");
        }
        exe = *found;
    }
    // Checked beforehand so a missing folder gives this message instead of a spawn failure.
    if (!o.cwd.empty()) {
        struct stat st {};
        if (::stat(o.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::string reason = "working folder " + o.cwd + " does not exist";
            throw ProcessError("cannot start " + program + ": " + reason, reason);
        }
    }

    // envp and argv point into env_strings and arg_strings, which must stay alive and unresized
    // until posix_spawn returns.
    std::vector<std::string> env_strings;
    env_strings.reserve(env.size());
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_strings = o.args;
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in_p[2] = {-1, -1}, out_p[2] = {-1, -1}, err_p[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_p, out_p, err_p}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    // O_CLOEXEC keeps the parent's ends out of this and any other spawned program; the child gets
    // only the copies made at 0, 1 and 2.
    if (::pipe2(in_p, O_CLOEXEC) != 0 || ::pipe2(out_p, O_CLOEXEC) != 0 || ::pipe2(err_p, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        throw ProcessError("cannot start " + program + ": " + errno_text(e), errno_text(e));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    // The child starts with no blocked signals and default handling for all, whatever this thread
    // blocks or ignores; group 0 makes the child lead its own group, which stop_group signals.
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) {
        close_all();
        throw ProcessError("cannot start " + program + ": " + errno_text(rc), errno_text(rc));
    }

    // From here an exception leaves through ~Child, which kills and reaps the group.
    Child child;
    child.pid = pid;
    child.in = in_p[1];
    child.out = out_p[0];
    child.err = err_p[0];
    // The parent's ends are cleared first so close_all closes only the child's ends here; a write
    // end kept open in the parent would prevent end of file on the output.
    in_p[1] = out_p[0] = err_p[0] = -1;
    close_all();
    #ifdef SYS_pidfd_open
    // A pidfd becomes readable when the child exits, so poll can wake on the exit instead of
    // rechecking every 10 ms; on failure it stays -1.
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidfd >= 0) ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
#endif
    set_nonblocking(child.in);
    set_nonblocking(child.out);
    set_nonblocking(child.err);

    SigpipeBlock sigpipe_block;
    ProcessResult result;
    std::vector<char> buf(CHUNK);
    std::size_t written = 0;
    // With no input the child sees end of file at once.
    if (o.input.empty()) close_fd(child.in);

    // A timeout of zero or less means no limit.
    const bool limited = o.timeout && *o.timeout > 0;
    const auto deadline =
        limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.timeout))
                : Clock::time_point::max();
    Clock::time_point exited_at{};
    bool stopped = false;

    // Without a pidfd the child's end is looked for on every pass; with one, when it says so.
    bool look_for_exit = true;
    for (;;) {
        // exited_at starts the linger period below.
        if (!child.reaped && (look_for_exit || child.pidfd < 0) && child.try_reap()) exited_at = Clock::now();
        look_for_exit = false;
        // The normal end: child collected and both outputs at end of file.
        if (child.reaped && child.out < 0 && child.err < 0) break;

        if (limited && Clock::now() >= deadline) {
            result.timed_out = true;
            child.stop_group(o.kill_grace, result.out, result.err, buf);
            stopped = true;
            break;
        }
        Clock::time_point wake = deadline;
        // After the exit the output may stay open only for o.linger seconds.
        if (child.reaped) {
            auto linger_end =
                exited_at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.linger));
            if (Clock::now() >= linger_end) {
                // The child is gone but something it started still holds the output open.
                child.stop_group(o.kill_grace, result.out, result.err, buf);
                stopped = true;
                break;
            }
            if (linger_end < wake) wake = linger_end;
        }

        pollfd fds[4];
        int n = 0;
        int i_in = -1, i_out = -1, i_err = -1, i_pid = -1;
        if (child.in >= 0) { fds[n] = {child.in, POLLOUT, 0}; i_in = n++; }
        if (child.out >= 0) { fds[n] = {child.out, POLLIN, 0}; i_out = n++; }
        if (child.err >= 0) { fds[n] = {child.err, POLLIN, 0}; i_err = n++; }
        if (!child.reaped && child.pidfd >= 0) { fds[n] = {child.pidfd, POLLIN, 0}; i_pid = n++; }
        // Without a pidfd the child's end is noticed by looking again every few milliseconds.
        int cap = (child.pidfd >= 0 || child.reaped) ? 1000 : 10;
        int wait_ms = wake == Clock::time_point::max() ? cap : millis_until(wake, cap);
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) {
                look_for_exit = true;
                continue;
            }
            // Any other poll failure aborts; ~Child then kills and reaps the group.
            throw ProcessError("cannot run " + program + ": " + errno_text(errno), errno_text(errno));
        }
        if (ready == 0) continue;

        if (i_in >= 0 && fds[i_in].revents) {
            if (fds[i_in].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                close_fd(child.in);
            } else {
                // Writes until the pipe is full; the rest goes out on later POLLOUT wakeups.
                while (written < o.input.size()) {
                    std::size_t len = std::min(CHUNK, o.input.size() - written);
                    ssize_t w = ::write(child.in, o.input.data() + written, len);
                    if (w > 0) {
                        written += static_cast<std::size_t>(w);
                        continue;
                    }
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    // The child closed its standard input: what it did not read is dropped.
                    close_fd(child.in);
                    break;
                }
                // Closing after the last byte lets the child see end of file on its input.
                if (written >= o.input.size()) close_fd(child.in);
            }
        }
        if (i_out >= 0 && fds[i_out].revents) {
            if (!drain(child.out, result.out, buf)) close_fd(child.out);
        }
        if (i_err >= 0 && fds[i_err].revents) {
            if (!drain(child.err, result.err, buf)) close_fd(child.err);
        }
        // Only a flag: try_reap at the top of the next pass collects the child.
        if (i_pid >= 0 && fds[i_pid].revents) look_for_exit = true;
    }

    // After the normal break the child is already reaped, so this returns at once.
    if (!stopped) child.reap_blocking();
    // What the child wrote before it was stopped is kept.
    if (child.out >= 0) drain(child.out, result.out, buf);
    if (child.err >= 0) drain(child.err, result.err, buf);
    // result.signal is set only when the child was ended by a signal.
    result.status = decode_status(child.wstatus, result.signal);
    return result;
}

}  // namespace quarn
