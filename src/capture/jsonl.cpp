#include "capture/jsonl.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn {

bool load_padded(const std::string& path, simdjson::padded_string& out, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        ::close(fd);
        return false;
    }
    // The file may still grow while it is read (a host appends as the session goes on): read what
    // is there now, up to the size seen at the start, and no more.
    std::size_t size = static_cast<std::size_t>(st.st_size);
    simdjson::padded_string buf(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;  // truncated meanwhile
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < size) {
        simdjson::padded_string shorter(buf.data(), got);
        out = std::move(shorter);
    } else {
        out = std::move(buf);
    }
    return true;
}

}  // namespace quarn
