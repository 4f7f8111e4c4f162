#pragma once
// The allocator, readied for runs that hold a large transcript in memory.
#include <cstddef>

namespace quarn {

// Sets the allocator's policy for this process: blocks up to 32 MB come from the heap, and up to
// 64 MB of freed memory stays there for the next allocations instead of going back to the kernel.
// On virtual machines a fresh page costs a fault of several microseconds, and the stages allocate
// and free buffers of the size of a transcript or a turn over and over. The heap starts prepared
// (see below) for 16 MB. Call once, early in main.
void tune_allocator();

// Readies the heap for a run that is about to hold about `bytes` more: unless that much is free at
// the top of the heap already, the heap grows once by that much and asks the kernel for huge pages
// there, so the memory is not faulted in 4 KB at a time (on virtual machines each such fault costs
// more than reading the bytes). Below a few megabytes nothing is done.
void prepare_heap(std::size_t bytes);

}  // namespace quarn
