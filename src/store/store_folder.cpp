/*
 * Creates a store folder with its own ignore file. The file is opened exclusively, so when two
 * processes create the store at once only one of them writes it. A file left half written by a
 * failed write is removed.
 */
#include "store/store_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.hpp"
#include "util/files.hpp"

namespace quarn {

bool create_store_folder(const std::string& root) {
    if (root.empty() || dir_exists(root)) return false;
    make_dirs(root);
    const std::string path = path_join(root, ".gitignore");
    // Exclusive creation: when two processes create the store at once, one writes the file and
    // the other finds it there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        // The other creator wrote the file first, and this call still reports the folder as
        // created.
        if (errno == EEXIST) return true;
        throw FileError("could not write " + path + ": " + std::strerror(errno) + ".");
    }
    std::size_t done = 0;
    // A write may store fewer bytes than asked, so the loop resumes at the offset reached; EINTR
    // retries the same chunk.
    while (done < STORE_GITIGNORE.size()) {
        const ssize_t n = ::write(fd, STORE_GITIGNORE.data() + done, STORE_GITIGNORE.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string reason = std::strerror(errno);
            ::close(fd);
            ::unlink(path.c_str());
            throw FileError("could not write " + path + ": " + reason + ".");
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
}

}  // namespace quarn
