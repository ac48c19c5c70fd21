#pragma once
// The allocator of the machine's long arrays (one entry per instruction): blocks of several
// megabytes are mapped on their own, on a 2 MiB boundary, with huge pages asked for, so that
// filling one costs a page fault per 2 MiB instead of one per 4 KiB, and a page never written
// (the room a list reserves beyond what it fills) takes no memory. Smaller blocks come from the
// heap.

#include "brannox/sysmem/huge_pages.hpp"

namespace brannox::rt {

template <class T>
using LargePageAllocator = sysmem::LargePageAllocator<T>;
// For the arrays reserved at their final size and filled whole (one entry per instruction and
// the end): mapped from a huge page on, with the last huge page whole when it is mostly filled.
template <class T>
using FilledPageAllocator = sysmem::LargePageAllocator<T, sysmem::kHugePage, true>;
// For the lists reserved at the most they can hold and filled in part: mapped from a size at
// which copying them at their size would cost more than the pages they leave unfilled.
template <class T>
using ReservedPageAllocator = sysmem::LargePageAllocator<T, std::size_t{256} << 10>;

}  // namespace brannox::rt
