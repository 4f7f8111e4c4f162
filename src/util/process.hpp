#pragma once
// Child processes: the one place where the engine starts another program.
//
// A child is started without a shell (the arguments go to it as they are), with an explicit
// environment and working folder, in a process group of its own. The text for its standard input
// is written while its standard output and error are read, in one poll loop, so outputs of any
// size never deadlock. A time-out stops the child and everything it started: SIGTERM to the whole
// group, then SIGKILL to what is left after a grace period.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quarn {

// Environment variables by name.
using Environment = std::map<std::string, std::string>;

// The environment of this process.
Environment current_environment();

// A child that could not be started (the program was not found, the working folder is missing,
// the operating system refused). The sentence names the program and the reason.
class ProcessError : public QuarnError {
public:
    ProcessError(const std::string& sentence, std::string reason)
        : QuarnError(sentence), reason_(std::move(reason)) {}
    // The reason alone, as "No such file or directory".
    const std::string& reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

struct ProcessOptions {
    // The program and its arguments; a program name without "/" is looked up on the PATH of the
    // child's environment.
    std::vector<std::string> args;
    // The child's whole environment; nothing means this process's own.
    std::optional<Environment> env;
    // The child's working folder; empty means this process's own.
    std::string cwd;
    // Written to the child's standard input, which is then closed.
    std::string input;
    // Seconds the child may run; nothing or a value <= 0 means no limit.
    std::optional<double> timeout;
    // Seconds between SIGTERM and SIGKILL when the child is stopped.
    double kill_grace = 2.0;
    // Seconds to wait, once the child has exited, for what it started to close the output pipes;
    // after that the rest of its group is stopped.
    double linger = 1.0;
};

struct ProcessResult {
    // The exit status; 128 + the signal number when a signal ended the child.
    int status = -1;
    // The signal that ended the child, or 0.
    int signal = 0;
    // True when the time-out passed and the child was stopped.
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a child to its end (or to the time-out). Throws ProcessError when it cannot be started.
ProcessResult run_process(const ProcessOptions& options);

// The full path of an executable file called `name` on the search path (PATH of this process when
// `search_path` is nothing), or nothing. A name with "/" is checked as it stands. Empty entries
// of the search path are skipped, never taken as the current folder.
std::optional<std::string> which(std::string_view name,
                                 const std::optional<std::string>& search_path = std::nullopt);

}  // namespace quarn
