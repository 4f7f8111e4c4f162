/*
 * Exercises run_process, which starts a child from ProcessOptions and returns a ProcessResult. The
 * options set arguments, an optional whole environment, a working folder, input, timeout, kill
 * grace and linger. The result holds exit status, signal, captured stdout and stderr, and a
 * timed-out flag. Helpers run shell snippets, measure elapsed time and read /proc to tell whether
 * a pid has ended, so timeouts and leftover background children can be shown to be stopped.
 * Start-up failures must throw ProcessError, and which() is checked against search-path rules.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.hpp"
#include "util/process.hpp"

using namespace quarn;
using quarn::testing::read_text;
using quarn::testing::TempDir;
using quarn::testing::write_text;

namespace {

// The steady clock is used so that changes to the system clock cannot distort the measured span.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Wraps the script as sh -c so that redirection, & and exit can be used. The timeout stays unset
// when none is given.
ProcessResult sh(const std::string& script, std::optional<double> timeout = std::nullopt) {
    ProcessOptions o;
    o.args = {"sh", "-c", script};
    o.timeout = timeout;
    return run_process(o);
}

// A process that has not ended (a zombie waiting for its reaper has ended).
bool process_alive(pid_t pid) {
    // A missing /proc/<pid>/stat file means the pid no longer exists.
    std::string stat;
    try {
        stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    } catch (...) {
        return false;
    }
    // The state letter sits two bytes after the last ')', because the parenthesised command name
    // may itself hold ')' or spaces. A 'Z' state marks a zombie, which counts as ended.
    auto close = stat.rfind(')');
    return !stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits a little for a process that was just killed to end.
bool gone_soon(pid_t pid) {
    // Polls up to 100 times at 20 ms, about two seconds in all, and then checks once more.
    for (int i = 0; i < 100 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !process_alive(pid);
}

// Adds a sh shebang and sets mode 0755, so the script can be run directly and found by a PATH
// search.
void make_script(const std::string& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

}  // namespace

// printf receives each argument untouched: the space, $HOME, the quotes and the asterisk are not
// split, expanded or globbed. The empty argument still yields its own [] line.
TEST(Process, ArgumentsReachTheChildWithoutAShell) {
    ProcessOptions o;
    o.args = {"printf", "[%s]\\n", "a b", "$HOME", "'q'", "*", ""};
    auto r = run_process(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[a b]\n[$HOME]\n['q']\n[*]\n[]\n");
    EXPECT_FALSE(r.timed_out);
}

// env prints exactly the two variables given, so nothing from the parent's environment reaches the
// child.
TEST(Process, ExplicitEnvironmentIsTheWholeEnvironment) {
    ProcessOptions o;
    o.args = {"env"};
    o.env = Environment{{"PATH", "/usr/bin:/bin"}, {"QUARN_X", "one two"}};
    auto r = run_process(o);
    EXPECT_EQ(r.out, "PATH=/usr/bin:/bin\nQUARN_X=one two\n");
}

// The name is looked up on the PATH in o.env, not the parent's. With the scratch folder in front,
// the script is found. With the plain current environment, the same name fails to start.
TEST(Process, ProgramIsFoundOnTheChildsPath) {
    TempDir dir;
    make_script(dir / "quarn-fake-tool", "echo found-it\n");
    ProcessOptions o;
    o.args = {"quarn-fake-tool"};
    auto env = current_environment();
    env["PATH"] = dir.path() + ":" + env["PATH"];
    o.env = env;
    EXPECT_EQ(run_process(o).out, "found-it\n");
    o.env = current_environment();
    EXPECT_THROW(run_process(o), ProcessError);
}

// pwd -P resolves symlinks, so the expected path is made canonical as well. Otherwise a temporary
// folder reached through a symlink would not compare equal.
TEST(Process, WorkingFolder) {
    TempDir dir;
    ProcessOptions o;
    o.args = {"pwd", "-P"};
    o.cwd = dir.path();
    EXPECT_EQ(run_process(o).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

// Four start-up failures must each throw ProcessError: a bare name absent from the search path,
// whose message holds the name and whose reason is given; an absolute path that does not exist; a
// missing working folder; and an empty argument list.
TEST(Process, FailuresToStartNameTheProgram) {
    ProcessOptions o;
    o.args = {"quarn-no-such-program-xyz"};
    try {
        run_process(o);
        FAIL() << "expected ProcessError";
    } catch (const ProcessError& e) {
        EXPECT_NE(std::string(e.what()).find("quarn-no-such-program-xyz"), std::string::npos);
        EXPECT_EQ(e.reason(), "not found on the search path");
    }
    o.args = {"/nonexistent/dir/prog"};
    EXPECT_THROW(run_process(o), ProcessError);
    o.args = {"true"};
    o.cwd = "/nonexistent/quarn/folder";
    EXPECT_THROW(run_process(o), ProcessError);
    o.args = {};
    o.cwd = "";
    EXPECT_THROW(run_process(o), ProcessError);
}

// A child killed by a signal reports that signal and a status of 128 plus its number. A normal
// exit reports signal 0.
TEST(Process, ExitStatusAndSignal) {
    auto r = sh("echo out; echo err >&2; exit 7");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_EQ(r.signal, 0);
    r = sh("kill -TERM $$");
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.status, 128 + SIGTERM);
}

TEST(Process, LargeInputAndOutputBothWaysDoNotDeadlock) {
    // cat echoes while it reads: both pipes fill at once if the parent wrote without reading.
    std::string input;
    // About 8 MB of lines, each with a two-byte é, far more than a pipe holds at once.
    for (int i = 0; input.size() < 8'000'000; ++i) input += "line " + std::to_string(i) + " \xc3\xa9\n";
    ProcessOptions o;
    o.args = {"cat"};
    o.input = input;
    // A generous timeout makes a deadlock show up as a failure instead of a hang.
    o.timeout = 60;
    auto r = run_process(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == input) << r.out.size() << " vs " << input.size();
}

TEST(Process, ManyMegabytesOnBothOutputs) {
    // Five MB go to stderr before 50 MB go to stdout. Unless the parent drains both pipes while
    // the child runs, the child blocks on whichever pipe is not read.
    auto r = sh("head -c 5000000 /dev/zero >&2; head -c 50000000 /dev/urandom", 60);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 50'000'000u);
    EXPECT_EQ(r.err.size(), 5'000'000u);
}

TEST(Process, ChildThatIgnoresItsInputDoesNotHurtTheParent) {
    ProcessOptions o;
    // The child closes its stdin at once, so writing 4 MB of input meets a closed pipe. The parent
    // must still collect the output and the status.
    o.args = {"sh", "-c", "exec 0<&-; echo done"};
    o.input = std::string(4'000'000, 'x');
    auto r = run_process(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "done\n");
}

TEST(Process, TimeOutStopsTheChildAndWhatItStarted) {
    TempDir dir;
    auto t0 = std::chrono::steady_clock::now();
    // The script starts a background sleep, records its pid, then sleeps in the foreground. The
    // 0.5 s timeout must end the run within 5 s, keep the output written so far, report SIGTERM,
    // and also end the background sleep.
    auto r = sh("echo partial; sleep 30 & echo $! > '" + dir.path() + "/bg'; sleep 30; wait", 0.5);
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.out, "partial\n");
    EXPECT_EQ(r.signal, SIGTERM);
    pid_t bg = std::stoi(read_text(dir / "bg"));
    EXPECT_TRUE(gone_soon(bg));
}

TEST(Process, ChildThatIgnoresSigtermIsKilled) {
    ProcessOptions o;
    // The shell ignores TERM. After the 0.3 s timeout and 0.3 s grace, the child can only be
    // stopped by SIGKILL, and that is the reported signal.
    o.args = {"sh", "-c", "trap '' TERM; while :; do sleep 1; done"};
    o.timeout = 0.3;
    o.kill_grace = 0.3;
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_process(o);
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Process, BackgroundChildHoldingTheOutputDoesNotHangTheCaller) {
    TempDir dir;
    ProcessOptions o;
    // The background sleep inherits the stdout pipe, so reading until end of file could wait 30 s.
    // With linger at 0.2 s, the call must return within 5 s and the leftover sleep must end.
    o.args = {"sh", "-c", "sleep 30 & echo $! > '" + dir.path() + "/bg'; echo quick"};
    o.linger = 0.2;
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_process(o);
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quick\n");
    EXPECT_TRUE(gone_soon(std::stoi(read_text(dir / "bg"))));
}

TEST(Process, Which) {
    TempDir dir;
    make_script(dir / "tool", "true\n");
    write_text(dir / "plain", "not executable");
    ::mkdir((dir / "folder").c_str(), 0755);
    ::chmod((dir / "folder").c_str(), 0755);
    // A missing folder earlier in the path and a trailing slash on an entry do not stop the
    // lookup. A non-executable file, a folder with mode 0755 and an empty name are all rejected. A
    // name containing a slash is checked as a path.
    EXPECT_EQ(which("tool", "/nonexistent:" + dir.path()), dir / "tool");
    EXPECT_EQ(which("tool", dir.path() + "/"), dir / "tool");
    EXPECT_FALSE(which("plain", dir.path()));
    EXPECT_FALSE(which("folder", dir.path()));
    EXPECT_FALSE(which("", dir.path()));
    EXPECT_EQ(which(dir / "tool"), dir / "tool");
    EXPECT_FALSE(which(dir / "plain"));
    EXPECT_TRUE(which("sh"));
    // An empty entry of the search path is not the current folder.
    auto here = std::filesystem::current_path();
    // Inside the folder, tool would be found if an empty entry meant the current folder. The
    // previous folder is restored afterwards, since a failed EXPECT does not stop the test.
    std::filesystem::current_path(dir.path());
    EXPECT_FALSE(which("tool", ":"));
    std::filesystem::current_path(here);
}
