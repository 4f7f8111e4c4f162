#pragma once
// The allocator, readied for runs that hold a large transcript in memory.
#include <cstddef>

namespace quarn {

// Readies the heap for a run that will hold about `bytes` at once: the heap grows once by that
// much and asks the kernel for huge pages there, so the memory is not faulted in 4 KB at a time
// (on virtual machines each such fault costs more than reading the bytes). Later calls only
// act when they ask for more than was prepared before. Below a few megabytes nothing is done.
void prepare_heap(std::size_t bytes);

}  // namespace quarn
