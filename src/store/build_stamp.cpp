#include "store/build_stamp.hpp"

#include <unistd.h>

#include <cstddef>
#include <exception>
#include <string>

#include "util/error.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace {

std::string executable_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string compute_fingerprint() {
    std::string exe = executable_path();
    if (exe.empty()) return "";
    std::string dir = exe.substr(0, exe.rfind('/'));
    // An installed engine carries its build stamp beside the executable.
    try {
        if (auto stamp = read_file(dir + "/_internal/quarn/data/build.txt")) {
            std::string t = trim(*stamp);
            return t.empty() ? "" : "frozen-" + t;
        }
    } catch (const FileError&) {
        // An unreadable stamp file leaves the build unnamed; it must never stop an event being written.
        return "";
    }
    // A development build: the time its executable was last built, in whole seconds.
    if (auto m = mtime_of(exe)) return std::to_string(static_cast<long long>(*m));
    return "";
}

}  // namespace

std::string source_fingerprint() {
    static const std::string fp = compute_fingerprint();
    return fp;
}

}  // namespace quarn
