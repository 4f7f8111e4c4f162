#include "capture/jsonl.hpp"

#include <cerrno>
#include <cstdint>
#include <new>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t MAPPED_FROM = std::size_t{1} << 20;  // smaller buffers come from the heap

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

PaddedBuffer::PaddedBuffer(std::size_t size) : size_(size) {
    const std::size_t wanted = size + simdjson::SIMDJSON_PADDING;
    if (size < MAPPED_FROM) {
        data_ = new char[wanted];
        std::memset(data_ + size, 0, simdjson::SIMDJSON_PADDING);
        return;
    }
    // Map one huge page more than needed and keep the aligned part, so the kernel can back
    // the buffer with huge pages.
    const std::size_t length = round_up(wanted, HUGE_PAGE);
    const std::size_t over = length + HUGE_PAGE;
    void* p = ::mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto base = reinterpret_cast<std::uintptr_t>(p);
    std::uintptr_t aligned = round_up(base, HUGE_PAGE);
    if (aligned > base) ::munmap(p, aligned - base);
    const std::uintptr_t tail = aligned + length;
    if (base + over > tail) ::munmap(reinterpret_cast<void*>(tail), base + over - tail);
    mapping_ = reinterpret_cast<void*>(aligned);
    mapped_ = length;
#ifdef MADV_HUGEPAGE
    ::madvise(mapping_, mapped_, MADV_HUGEPAGE);
#endif
    data_ = static_cast<char*>(mapping_);  // fresh anonymous memory reads as zeros: padding included
}

PaddedBuffer::PaddedBuffer(std::string_view bytes) : PaddedBuffer(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

PaddedBuffer::PaddedBuffer(PaddedBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), mapping_(other.mapping_), mapped_(other.mapped_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.mapping_ = nullptr;
    other.mapped_ = 0;
}

PaddedBuffer& PaddedBuffer::operator=(PaddedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = other.data_;
        size_ = other.size_;
        mapping_ = other.mapping_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.mapping_ = nullptr;
        other.mapped_ = 0;
    }
    return *this;
}

PaddedBuffer::~PaddedBuffer() { release(); }

void PaddedBuffer::release() {
    if (mapping_) ::munmap(mapping_, mapped_);
    else delete[] data_;
    data_ = nullptr;
    mapping_ = nullptr;
    size_ = mapped_ = 0;
}

void PaddedBuffer::shrink(std::size_t n) {
    if (n >= size_) return;
    std::memset(data_ + n, 0, simdjson::SIMDJSON_PADDING);
    size_ = n;
}

bool load_padded(const std::string& path, PaddedBuffer& out, std::string& error) {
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
    PaddedBuffer buf(size);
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
    buf.shrink(got);
    out = std::move(buf);
    return true;
}

}  // namespace quarn
