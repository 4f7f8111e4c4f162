/*
 * Implements the shared test helpers: temporary folders that delete themselves, environment
 * variables set for a scope, whole-file reading and writing, fixture paths, and running the built
 * quarn binary as a child process. run_quarn builds the child's environment through
 * environment_with and spawns /bin/sh so that quarn starts in the wanted folder. It then feeds
 * standard input and collects standard output and error through poll until all three pipes close,
 * and finally turns the wait status into an exit code. TempDir and ScopedEnv undo their change in
 * their destructors, so it lasts only as long as the object.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The process's own environment list, which environment_with reads as the base that overrides are
// laid on.
extern char** environ;

namespace quarn::testing {

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable
    // buffer that ends in NUL.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarn-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> vars;
    // Entries without '=' are skipped, and the map is keyed by name, so the result comes out
    // sorted with one value per name.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // For example, {"HOME": "/tmp/x", "QUARN_WINDOW": "\x01unset"} replaces HOME and drops
    // QUARN_WINDOW altogether instead of setting it to an empty value.
    for (const auto& [k, v] : env) {
        if (v == "\x01unset") vars.erase(k);
        else vars[k] = v;
    }
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    return envs;
}

RunResult run_quarn(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env, const std::string& stdin_text) {
    std::vector<std::string> envs = environment_with(env);
    std::vector<char*> envp;
    // These pointers point into envs and argv_s, which must stay alive until posix_spawn has run.
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_s{QUARN_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    // In the child, each pipe end is duplicated onto 0, 1 or 2 and then all six originals are
    // closed, so only the standard descriptors stay open there. The parent therefore sees end of
    // file once the child exits.
    int in_p[2], out_p[2], err_p[2];
    if (::pipe(in_p) || ::pipe(out_p) || ::pipe(err_p)) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);
    for (int fd : {in_p[0], in_p[1], out_p[0], out_p[1], err_p[0], err_p[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::string dir = cwd.empty() ? std::filesystem::current_path().string() : cwd;
    // posix_spawn has no working-folder action in this libc version: go through /bin/sh -c 'cd'.
    std::vector<std::string> sh_s{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir};
    // sh gets dir as "$0" and the quarn binary with its arguments as "$@"; exec replaces the
    // shell, so the exit status is quarn's own.
    sh_s.insert(sh_s.end(), argv_s.begin(), argv_s.end());
    std::vector<char*> sh;
    for (auto& s : sh_s) sh.push_back(s.data());
    sh.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", &fa, nullptr, sh.data(), envp.data()) != 0) {
        throw std::runtime_error("spawn failed");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_p[0]);
    ::close(out_p[1]);
    ::close(err_p[1]);
    ::signal(SIGPIPE, SIG_IGN);
    // written counts the bytes of stdin_text already sent. An empty input closes the write end at
    // once, so the child reads end of file straight away.
    std::size_t written = 0;
    if (stdin_text.empty()) {
        ::close(in_p[1]);
        in_p[1] = -1;
    }
    RunResult r;
    bool out_open = true, err_open = true;
    // Writing and reading are interleaved in one loop, so a child that fills its output pipe
    // before it has read all its input cannot block both sides.
    while (out_open || err_open || in_p[1] >= 0) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out_p[0], POLLIN, 0});
        if (err_open) fds.push_back({err_p[0], POLLIN, 0});
        if (in_p[1] >= 0) fds.push_back({in_p[1], POLLOUT, 0});
        // Sixty seconds with no activity, or a poll error, ends the loop early and keeps whatever
        // was already collected.
        if (::poll(fds.data(), fds.size(), 60000) <= 0) break;
        for (auto& p : fds) {
            if (!p.revents) continue;
            if (p.fd == in_p[1]) {
                // SIGPIPE is ignored, so writing to a child that has already exited returns -1
                // instead of killing the test, and that end is then closed.
                ssize_t n = ::write(in_p[1], stdin_text.data() + written, stdin_text.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 || written >= stdin_text.size()) {
                    ::close(in_p[1]);
                    in_p[1] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t n = ::read(p.fd, buf, sizeof buf);
            // A read of 0 is end of file and a negative read is an error; either one stops polling
            // that stream.
            if (n <= 0) {
                if (p.fd == out_p[0]) out_open = false;
                else err_open = false;
                continue;
            }
            (p.fd == out_p[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(out_p[0]);
    ::close(err_p[0]);
    if (in_p[1] >= 0) ::close(in_p[1]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child killed by a signal reports 128 plus the signal number, as shells do; SIGKILL, which
    // is 9, gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string read_text(const std::string& path) {
    // A file that cannot be opened yields an empty string, not an exception.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text) {
    // Parent folders are created first, so tests can write at any depth inside a fresh TempDir.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary);
    f << text;
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The earlier value is saved before the change. An absent variable stays nullopt, so the
    // destructor removes it instead of setting it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

namespace {
std::string under(std::string base, const std::string& rel) {
    base.push_back('/');
    base.append(rel);
    return base;
}
}  // namespace

std::string real_fixture(const std::string& rel) {
    // under joins the root from the QUARN_REAL_FIXTURES macro and rel with a single '/'.
    std::string path = under(QUARN_REAL_FIXTURES, rel);
    // A missing fixture fails the test that wanted it, with its name, instead of letting a reader
    // run on nothing.
    if (!std::filesystem::exists(path)) throw std::runtime_error("the real fixture " + path + " is missing");
    return path;
}
// Unlike real_fixture, this does not check that the file exists.
std::string test_fixture(const std::string& rel) { return under(QUARN_TEST_FIXTURES, rel); }
std::string example_file(const std::string& name) { return under(under(QUARN_SOURCE_DIR, "examples"), name); }

}  // namespace quarn::testing
