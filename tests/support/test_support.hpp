#pragma once
// Shared helpers of the tests: temporary folders, running the built quarn, reading files.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

// A fresh folder under the system's temporary folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Sets (or, with nothing, removes) an environment variable for the life of the object and puts
// the earlier value back afterwards. For what a test must set in its own process: the settings a
// front end reads, and what child processes inherit.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// This process's environment as NAME=value words, with `env` laid over it (a value of
// "\x01unset" removes a variable).
std::vector<std::string> environment_with(const std::map<std::string, std::string>& env);

// Runs the built quarn with the arguments, in `cwd`, with HOME and QUARN_HOME taken from `env`
// (other variables are inherited unless overridden; a value of "\x01unset" removes one).
RunResult run_quarn(const std::vector<std::string>& args, const std::string& cwd,
                    const std::map<std::string, std::string>& env = {}, const std::string& stdin_text = "");

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// Path of a file under the shared real fixtures, and under our own small fixtures.
std::string real_fixture(const std::string& rel);
std::string test_fixture(const std::string& rel);
// Path of a file of the bundled example (examples/), and the id of its session.
std::string example_file(const std::string& name);
inline const std::string EXAMPLE_SESSION_ID = "6f3b2c1e-8d4a-4e7b-9a52-3c1d0e7f9b84";

}  // namespace quarn::testing
