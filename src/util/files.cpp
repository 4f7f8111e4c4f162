#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pwd.h>

#include "util/error.hpp"

namespace fs = std::filesystem;

namespace quarn {

namespace {
std::string errno_text() { return std::strerror(errno); }

}  // namespace

ClosingFd::~ClosingFd() {
    if (fd >= 0) ::close(fd);
}

void write_all(int fd, std::string_view text, const std::string& path) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError("could not write " + path + ": " + errno_text() + ".");
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void make_dirs(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec && !dir_exists(path)) {
        throw FileError("could not create the folder " + path + ": " + ec.message() + ".");
    }
}

std::string atomic_write(const std::string& path, std::string_view text) {
    return atomic_write(path, std::vector<std::string_view>{text});
}

int open_temporary_beside(const std::string& target, unsigned mode, std::string& tmp_path) {
    // A process-wide sequence makes the name unique among this process's threads, the process id
    // among processes, and O_EXCL settles any name left behind by an earlier process of the same
    // id: the next number is tried.
    static std::atomic<std::uint64_t> sequence{0};
    const fs::path target_path(target);
    const std::string prefix = "." + target_path.filename().string() + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0;; ++attempt) {
        tmp_path = (target_path.parent_path() / (prefix + std::to_string(sequence.fetch_add(1)) + ".tmp")).string();
        const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                              static_cast<mode_t>(mode));
        if (fd >= 0) return fd;
        if (errno == EEXIST && attempt < 1000) continue;
        throw FileError("could not write " + target + ": " + errno_text() + ".");
    }
}

std::string atomic_write(const std::string& path, const std::vector<std::string_view>& pieces) {
    fs::path target(path);
    std::string dir = target.parent_path().string();
    make_dirs(dir);
    std::string tmp;
    const int fd = open_temporary_beside(path, 0644, tmp);
    try {
        try {
            for (std::string_view text : pieces) write_all(fd, text, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throw FileError("could not write " + path + ": " + errno_text() + ".");
        if (::rename(tmp.c_str(), path.c_str()) != 0) {
            throw FileError("could not replace " + path + ": " + errno_text() + ".");
        }
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    return path;
}

void append_text(const std::string& path, std::string_view text) {
    fs::path target(path);
    make_dirs(target.parent_path().string());
    // A log may be replaced whole while an appender waits for its lock (a merge rewrites it beside
    // and renames it into place): the appender then opens the new file and waits again.
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw FileError("could not append to " + path + ": " + errno_text() + ".");
        try {
            // A line cut short by an earlier writer (a killed process, a full disk) is ended first,
            // so it stays one damaged line and the new text starts a line of its own. Appenders hold
            // the file's lock while they look and write, so that a line another one is writing at
            // that moment is not taken for a cut one.
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            struct stat st {};
            struct stat now {};
            if (attempt < 100 && ::fstat(fd, &st) == 0 &&
                (::stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)) {
                ::close(fd);
                continue;
            }
            char last = '\n';
            if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
                std::string mended;
                mended.reserve(text.size() + 1);
                mended.push_back('\n');
                mended.append(text);
                write_all(fd, mended, path);
            } else {
                write_all(fd, text, path);
            }
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        return;
    }
}

std::optional<std::size_t> read_at(int fd, std::uint64_t offset, char* dst, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, dst + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

std::optional<std::string> read_range(int fd, std::uint64_t offset, std::size_t n) {
    std::string bytes(n, '\0');
    std::optional<std::size_t> got = read_at(fd, offset, bytes.data(), n);
    if (!got) return std::nullopt;
    bytes.resize(*got);
    return bytes;
}

std::optional<std::string> open_to_others(const std::string& path, const std::string& stop_at) {
    const std::string real = resolve_path(path);
    const std::string limit = stop_at.empty() ? std::string() : resolve_path(stop_at);
    const bool under = !limit.empty() && (real == limit || real.rfind(limit + "/", 0) == 0);
    const uid_t me = ::geteuid();
    for (fs::path p(real);; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return p.string() + " cannot be examined: " + errno_text();
        if (st.st_uid != me && st.st_uid != 0) {
            return p.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        }
        // A folder with the sticky bit (/tmp) lets no one else rename or remove what is ours in it.
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if (!S_ISLNK(st.st_mode) && !sticky && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return p.string() + " is writable by " + ((st.st_mode & S_IWOTH) ? "others" : "its group");
        }
        if ((under && p.string() == limit) || p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileError("could not read " + path + ": " + errno_text() + ".");
    }
    struct stat st {};
    std::string out;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw FileError("could not read " + path + ": it is a folder.");
    }
    // Read straight into the text, with a little room after it: a JSON reader that looks a few
    // bytes past the end can then use the text where it stands.
    const std::size_t want = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
    out.reserve(want + READ_SLACK);
    out.resize(want);
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, out.data() + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw FileError("could not read " + path + ": " + errno_text() + ".");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    if (got < want) {  // shrank meanwhile
        ::close(fd);
        return out;
    }
    char buf[1 << 16];  // whatever was appended after the size was taken
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            throw FileError("could not read " + path + ": " + errno_text() + ".");
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<MappedFile> MappedFile::open(const std::string& path) {
    ClosingFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw FileError("could not read " + path + ": " + errno_text() + ".");
    }
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) throw FileError("could not read " + path + ": " + errno_text() + ".");
    if (S_ISDIR(st.st_mode)) throw FileError("could not read " + path + ": it is a folder.");
    if (!S_ISREG(st.st_mode)) throw FileError("could not read " + path + ": it is not a regular file.");
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const std::size_t file_pages = (size + page - 1) / page * page;
    // Room for the file and the slack after it, zeros to begin with; the file is laid over its
    // start, so the slack is readable even when the file ends on a page boundary.
    const std::size_t length = (size + READ_SLACK + page - 1) / page * page;
    void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw FileError("could not read " + path + ": " + errno_text() + ".");
    // Mapped for reading first: pages populated for writing would each be copied at once; a page
    // changed later is copied alone.
    if (file_pages > 0 &&
        (::mmap(base, file_pages, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd.fd, 0) == MAP_FAILED ||
         ::mprotect(base, file_pages, PROT_READ | PROT_WRITE) != 0)) {
        const std::string why = errno_text();
        ::munmap(base, length);
        throw FileError("could not read " + path + ": " + why + ".");
    }
    MappedFile m;
    m.data_ = static_cast<char*>(base);
    m.size_ = size;
    m.mapped_ = length;
    return m;
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = other.mapped_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (data_) ::munmap(data_, mapped_);
        data_ = other.data_;
        size_ = other.size_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.size_ = other.mapped_ = 0;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_) ::munmap(data_, mapped_);
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool dir_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home_dir() {
    std::string h = env("HOME");
    if (!h.empty()) return h;
    if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
    return "";
}

std::string expand_user(std::string_view path) {
    if (path == "~") return home_dir();
    if (path.starts_with("~/")) return home_dir() + std::string(path.substr(1));
    return std::string(path);
}

std::string resolve_path(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return path;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) return p.lexically_normal().string();
    return r.string();
}

std::vector<std::string> list_names(const std::string& dir, std::string_view suffix, bool sorted) {
    std::vector<std::string> out;
    // readdir directly: a store folder may hold tens of thousands of entries.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const struct dirent* e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        if (suffix.empty() || name.ends_with(suffix)) out.emplace_back(name);
    }
    ::closedir(d);
    if (sorted) std::sort(out.begin(), out.end());
    return out;
}

std::optional<double> mtime_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::optional<std::uint64_t> size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string path_join(std::string_view a, std::string_view b) {
    return (fs::path(a) / fs::path(b)).string();
}

std::string file_name(std::string_view path) { return fs::path(path).filename().string(); }
std::string file_stem(std::string_view path) { return fs::path(path).stem().string(); }

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace quarn
