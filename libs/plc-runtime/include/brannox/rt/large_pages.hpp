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

}  // namespace brannox::rt
