#pragma once
// The file system as the store and the readers use it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// Writes text beside the target into a temporary of the writer's own (open_temporary_beside) and
// renames it into place, so a reader sees the whole old file or the whole new one. Creates the
// target's folder. A failure throws FileError; the temporary file never stays behind.
std::string atomic_write(const std::string& path, std::string_view text);
// The same for a text given in pieces, written one after the other.
std::string atomic_write(const std::string& path, const std::vector<std::string_view>& pieces);

// Creates a new file beside `target` named "." + name + "." + pid + "." + n + ".tmp", where n is
// unique within the process, opened write-only with O_EXCL (never a file another writer holds)
// and the given mode. Sets `tmp_path` and returns the descriptor; the caller removes the file when
// it does not rename it. The target's folder must exist. Throws FileError.
int open_temporary_beside(const std::string& target, unsigned mode, std::string& tmp_path);

// Appends text (whole lines) to a file with one write call, creating folder and file as needed.
void append_text(const std::string& path, std::string_view text);

// An open file descriptor (or -1), closed on every path out.
struct ClosingFd {
    int fd = -1;
    ClosingFd() = default;
    explicit ClosingFd(int f) : fd(f) {}
    ClosingFd(const ClosingFd&) = delete;
    ClosingFd& operator=(const ClosingFd&) = delete;
    ~ClosingFd();
};

// Writes all of the text to an open descriptor, going on after short writes and interruptions.
// Throws FileError naming `path`.
void write_all(int fd, std::string_view text, const std::string& path);

// Reads up to n bytes at the offset into dst, going on after short reads and interruptions;
// fewer only where the file ends. Nothing on a read error (errno tells which).
std::optional<std::size_t> read_at(int fd, std::uint64_t offset, char* dst, std::size_t n);
// The same into a new text, cut to what was read.
std::optional<std::string> read_range(int fd, std::uint64_t offset, std::size_t n);

// Whole file as bytes; nothing when it does not exist. Throws FileError when it exists but cannot be read.
// The text's capacity leaves at least READ_SLACK bytes after its end.
std::optional<std::string> read_file(const std::string& path);
inline constexpr std::size_t READ_SLACK = 64;

// A file mapped into memory privately, for a reader that wants a large file's bytes without
// copying them: changes made through data() stay in this process. At least READ_SLACK readable
// bytes follow the end. Meant for the store's own files, which are replaced by renaming and never
// changed in place, so the bytes stay as they were mapped.
class MappedFile {
public:
    // Nothing when the file does not exist. Throws FileError when it exists but cannot be mapped
    // (a folder, no access, no memory).
    static std::optional<MappedFile> open(const std::string& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    char* data() { return data_; }
    std::size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    MappedFile() = default;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

// Why someone other than this process's user could change what a path holds, before it is run or
// served: the path (its links resolved) or a folder above it, up to and including `stop_at` when
// the path lies under it (else up to "/"), is owned by another user than this one or root, or is
// writable by its group or by others (a folder with the sticky bit aside). Nothing when no one else
// could.
std::optional<std::string> open_to_others(const std::string& path, const std::string& stop_at);

bool file_exists(const std::string& path);
bool dir_exists(const std::string& path);
void make_dirs(const std::string& path);

// "~" or "~/..." expanded against the home folder.
std::string expand_user(std::string_view path);
std::string home_dir();
// Absolute path with symbolic links resolved as far as they exist.
std::string resolve_path(const std::string& path);

// Names (not paths) of the entries of a folder whose names end with suffix, sorted by code point
// (in the folder's own order when not `sorted`). A missing folder gives nothing.
std::vector<std::string> list_names(const std::string& dir, std::string_view suffix = "", bool sorted = true);

// Modification time in seconds (fractional) since the epoch, or nothing.
std::optional<double> mtime_of(const std::string& path);
std::optional<std::uint64_t> size_of(const std::string& path);

std::string path_join(std::string_view a, std::string_view b);
std::string file_name(std::string_view path);
std::string file_stem(std::string_view path);

// Environment variable, or empty text when unset.
std::string env(const char* name);

}  // namespace quarn
