/*
 * Loads the HTTP module that the build embeds as bytes (data::http_module) as a shared object, and
 * hands out its HttpModule. open_module tries an anonymous memory file first and then a temporary
 * file. load resolves the entry point and calls it. http_module keeps the outcome in a
 * function-local static, so loading is tried once per process; a failure is remembered and
 * rethrown as HttpUnavailable on every later call. HttpRequest's case-insensitive header lookups
 * sit here as well.
 */
#include "util/http.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/files.hpp"
#include "util/text.hpp"

namespace quarn {

namespace data {
std::string_view http_module();
}

namespace {

using Entry = const HttpModule* (*)();

// Opens the module's bytes as a shared object. An anonymous memory file first; where that cannot
// be opened or mapped for execution, a file of this user in the temporary folder, removed again at
// once (the mapping stays).
void* open_module(std::string_view bytes, std::string& why) {
    // MFD_CLOEXEC keeps the descriptor out of child processes. The descriptor closes when this
    // block ends, but the mapping dlopen made stays.
    const int memory = ::memfd_create("quarn-http", MFD_CLOEXEC);
    if (memory >= 0) {
        ClosingFd fd(memory);
        try {
            write_all(fd.fd, bytes, "the HTTP module");
            // A memory file has no name in the folder tree, so it is reached through this
            // process's descriptor link.
            const std::string path = "/proc/self/fd/" + std::to_string(fd.fd);
            if (void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
            const char* error = ::dlerror();
            why = error ? error : "it could not be mapped";
        } catch (const FileError& e) {
            // why keeps the reason this first attempt failed. When the temporary folder or file
            // cannot be had below, that reason is the one reported.
            why = e.sentence();
        }
    } else {
        why = std::strerror(errno);
    }

    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return nullptr;
    // mkostemp replaces the XXXXXX in place, so name then holds the real path used by dlopen and
    // unlink.
    std::string name = (folder / "quarn-http-XXXXXX").string();
    const int file = ::mkostemp(name.data(), O_CLOEXEC);
    if (file < 0) return nullptr;
    ClosingFd fd(file);
    void* handle = nullptr;
    try {
        write_all(fd.fd, bytes, name);
        ::fchmod(fd.fd, 0700);
        handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = ::dlerror();
            if (error) why = error;
        }
    } catch (const FileError& e) {
        why = e.sentence();
    }
    ::unlink(name.c_str());
    return handle;
}

struct Loaded {
    const HttpModule* module = nullptr;
    std::string why;
};

// Stops at the first missing step (no bytes, no shared object, no entry, no module) and says which
// in why.
Loaded load() {
    Loaded loaded;
    const std::string_view bytes = data::http_module();
    if (bytes.empty()) {
        loaded.why = "this build carries no HTTP module";
        return loaded;
    }
    void* handle = open_module(bytes, loaded.why);
    if (!handle) return loaded;
    // dlsym gives a plain pointer; it is cast to the entry function's type.
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, QUARN_HTTP_ENTRY));
    if (!entry) {
        loaded.why = "it has no entry point";
        return loaded;
    }
    loaded.module = entry();
    if (!loaded.module) loaded.why = "it gave nothing";
    return loaded;
}

}  // namespace

// A linear scan, comparing without ASCII case, so "content-length" also counts "Content-Length".
// Repeated headers each count.
std::size_t HttpRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_ascii_case(key, name)) ++n;
    }
    return n;
}

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_ascii_case(key, name)) return value;
    }
    return std::string();
}

const HttpModule& http_module() {
    // Initialised once, even with concurrent first calls. The handle is never closed, so the
    // module outlives every caller.
    static const Loaded loaded = load();
    if (!loaded.module) throw HttpUnavailable("The engine's HTTP module could not be loaded: " + loaded.why + ".");
    return *loaded.module;
}

}  // namespace quarn
