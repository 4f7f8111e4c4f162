#include "util/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace quarn {
namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t WORTH_IT = std::size_t{8} << 20;  // below this, prepare_heap does nothing
constexpr std::size_t MOST = std::size_t{1} << 30;
constexpr int FROM_HEAP_UP_TO = 32 << 20;  // the largest threshold the allocator accepts
constexpr int KEEP_FREED = 64 << 20;
constexpr std::size_t START_HEAP = std::size_t{16} << 20;  // what a command over a large store touches

std::mutex heap_mutex;

}  // namespace

void tune_allocator() {
    mallopt(M_MMAP_THRESHOLD, FROM_HEAP_UP_TO);
    mallopt(M_TRIM_THRESHOLD, KEEP_FREED);
    prepare_heap(START_HEAP);
}

void prepare_heap(std::size_t bytes) {
    if (bytes < WORTH_IT) return;
    if (bytes > MOST) bytes = MOST;
    std::lock_guard<std::mutex> lock(heap_mutex);
    // Enough room at the top of the heap already: nothing to do.
    const std::size_t free_top = mallinfo2().keepcost;
    if (free_top >= bytes) return;
    // Blocks up to 32 MB come from the heap, and the heap keeps what it grew by when blocks
    // are freed, up to the prepared size.
    mallopt(M_MMAP_THRESHOLD, FROM_HEAP_UP_TO);
    mallopt(M_TRIM_THRESHOLD, std::max(KEEP_FREED, static_cast<int>(bytes + HUGE_PAGE)));
    mallopt(M_TOP_PAD, static_cast<int>(bytes));
    const auto before = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // A block a little larger than the free top makes the heap grow now, by the pad.
    void* volatile probe = std::malloc(free_top + (std::size_t{1} << 16));
    const auto after = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    std::free(probe);
    mallopt(M_TOP_PAD, 128 << 10);
    const std::uintptr_t start = (before + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
#ifdef MADV_HUGEPAGE
    if (after > start) ::madvise(reinterpret_cast<void*>(start), after - start, MADV_HUGEPAGE);
#endif
}

}  // namespace quarn
