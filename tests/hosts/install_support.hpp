#pragma once
// What the installation and launcher tests share: the minimal environment a host runs its hooks
// in, running the built engine and shell command lines in it, a stand-in engine that records the
// arguments it was given, and snapshots of whole folders for byte-for-byte comparisons.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace quarn::testing {

// A host's minimal shell: PATH reduced to /usr/bin:/bin, HOME as given, none of the engine's
// settings inherited from the test's own environment.
inline Environment host_env(const std::string& home, const std::map<std::string, std::string>& extra = {}) {
    Environment env = current_environment();
    for (const char* name : {"QUARN_HOME", "QUARN_LAUNCHER", "QUARN_VIA_LAUNCHER", "QUARN_WINDOW", "QUARN_DELIVERY",
                             "QUARN_TELEMETRY", "QUARN_TELEMETRY_URL", "CLAUDE_PLUGIN_ROOT", "CLAUDE_PROJECT_DIR",
                             "ANTHROPIC_API_KEY"}) {
        env.erase(name);
    }
    env["HOME"] = home;
    env["PATH"] = "/usr/bin:/bin";
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

// The built engine with these arguments, in `cwd`.
inline ProcessResult run_engine(const std::vector<std::string>& args, const std::string& cwd, const Environment& env,
                                const std::string& input = "", double timeout = 120) {
    ProcessOptions o;
    o.args = {QUARN_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = env;
    o.cwd = cwd;
    o.input = input;
    o.timeout = timeout;
    return run_process(o);
}

// A command line run the way a host runs a hook: through sh, in `cwd`.
inline ProcessResult run_sh(const std::string& command, const std::string& cwd, const Environment& env,
                            const std::string& input = "", double timeout = 60) {
    ProcessOptions o;
    o.args = {"/bin/sh", "-c", command};
    o.env = env;
    o.cwd = cwd;
    o.input = input;
    o.timeout = timeout;
    return run_process(o);
}

// A program run without a shell, the way a host starts an MCP server from "command" and "args".
inline ProcessResult run_argv(const std::vector<std::string>& argv, const std::string& cwd, const Environment& env,
                              double timeout = 60) {
    ProcessOptions o;
    o.args = argv;
    o.env = env;
    o.cwd = cwd;
    o.timeout = timeout;
    return run_process(o);
}

// The environment variable naming the file where the stand-in engine records its calls.
inline constexpr const char* RECORD_VARIABLE = "QUARN_TEST_RECORD";

// A stand-in engine: each call appends one line to $QUARN_TEST_RECORD, its name and then every
// argument, separated by the unit separator (\037); it prints nothing and exits 0.
inline void write_recorder(const std::string& path, const std::string& name) {
    write_text(path,
               "#!/bin/sh\n"
               "{ printf '%s' '" + name + "'; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\n'; } >> \"$" +
                   RECORD_VARIABLE + "\"\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// A stand-in engine that prints its name and its arguments on one line.
inline void write_echo_engine(const std::string& path, const std::string& name) {
    write_text(path, "#!/bin/sh\necho " + name + " \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// The recorded calls: for each, the engine's name and then its arguments.
inline std::vector<std::vector<std::string>> recorded_calls(const std::string& record_file) {
    std::vector<std::vector<std::string>> calls;
    const std::string text = read_text(record_file);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> call;
        std::size_t p = start;
        for (;;) {
            const std::size_t sep = text.find('\037', p);
            if (sep == std::string::npos || sep > end) {
                call.push_back(text.substr(p, end - p));
                break;
            }
            call.push_back(text.substr(p, sep - p));
            p = sep + 1;
        }
        calls.push_back(call);
        start = end + 1;
    }
    return calls;
}

// Every entry under a folder, by relative path: a link as its target, a file as its mode and
// bytes, a folder as its mode. Entries whose path starts with one of `skip` are left out.
inline std::map<std::string, std::string> snapshot(const std::string& root, const std::vector<std::string>& skip = {}) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        bool skipped = false;
        for (const std::string& s : skip) {
            if (rel.rfind(s, 0) == 0) skipped = true;
        }
        if (skipped) continue;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) {
            out[rel] = "link " + fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = "folder " + mode;
        } else {
            out[rel] = "file " + mode + " " + read_text(it->path().string());
        }
    }
    return out;
}

// True when some file or folder under the folder is called `name`.
inline bool any_named(const std::string& root, const std::string& name) {
    namespace fs = std::filesystem;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == name) return true;
    }
    return false;
}

inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace quarn::testing
