// A fault-injection library for the tests, loaded with LD_PRELOAD: it makes write, fsync or rename
// fail, as a full disk or a failing device would, for files under one folder only.
//
//   QUARN_FAULT=write:ENOSPC:<n>   writes to files under QUARN_FAULT_PATH fail once <n> bytes went
//   QUARN_FAULT=fsync:EIO:<n>      the (n+1)-th fsync of such a file fails
//   QUARN_FAULT=rename:EIO:<n>     the (n+1)-th rename onto a path under QUARN_FAULT_PATH fails
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

struct Fault {
    std::string call;
    int error = 0;
    long long after = 0;
    std::string path;
    bool active = false;
};

const Fault& fault() {
    static const Fault f = [] {
        Fault out;
        const char* wanted = getenv("QUARN_FAULT");
        const char* path = getenv("QUARN_FAULT_PATH");
        if (!wanted || !path) return out;
        std::string s = wanted;
        const std::size_t a = s.find(':');
        const std::size_t b = a == std::string::npos ? a : s.find(':', a + 1);
        if (b == std::string::npos) return out;
        out.call = s.substr(0, a);
        const std::string err = s.substr(a + 1, b - a - 1);
        out.error = err == "ENOSPC" ? ENOSPC : err == "EIO" ? EIO : EDQUOT;
        out.after = atoll(s.c_str() + b + 1);
        out.path = path;
        out.active = true;
        return out;
    }();
    return f;
}

std::atomic<long long> bytes{0};
std::atomic<long long> calls{0};

bool under(const std::string& p) {
    const Fault& f = fault();
    return p.compare(0, f.path.size(), f.path) == 0;
}

bool fd_under(int fd) {
    if (fd <= 2) return false;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return under(target);
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    const Fault& f = fault();
    if (f.active && f.call == "write" && fd_under(fd)) {
        const long long before = bytes.fetch_add(static_cast<long long>(n));
        if (before >= f.after) {
            errno = f.error;
            return -1;
        }
        if (before + static_cast<long long>(n) > f.after) {
            // The disk fills in the middle of this write: part of it goes, then the next one fails.
            return next(fd, buf, static_cast<size_t>(f.after - before));
        }
    }
    return next(fd, buf, n);
}

extern "C" int fsync(int fd) {
    static auto next = real<int (*)(int)>("fsync");
    const Fault& f = fault();
    if (f.active && f.call == "fsync" && fd_under(fd) && calls.fetch_add(1) >= f.after) {
        errno = f.error;
        return -1;
    }
    return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
    static auto next = real<int (*)(const char*, const char*)>("rename");
    const Fault& f = fault();
    if (f.active && f.call == "rename" && under(to) && calls.fetch_add(1) >= f.after) {
        errno = f.error;
        return -1;
    }
    return next(from, to);
}
