#pragma once
// The allocators of the machine's long arrays (one entry per instruction): large blocks are
// mapped on their own, on a 2 MiB boundary, with huge pages asked for, so that filling one costs
// a page fault per 2 MiB instead of one per 4 KiB, and a page never written (the room a list
// reserves beyond what it fills) takes no memory. Smaller blocks come from the heap.

#include <type_traits>
#include <utility>

#include "brannox/sysmem/huge_pages.hpp"

namespace brannox::rt {

// For the arrays reserved at their final size and filled whole (one entry per instruction and
// the end): mapped from half a huge page on, with the last huge page whole when it is mostly
// filled (filled_length).
template <class T>
using FilledPageAllocator = sysmem::LargePageAllocator<T, sysmem::kHugePage, true>;

// FilledPageAllocator for arrays of plain data whose every element is written before it is read:
// resize() leaves the new room as it is, so that it is written once, not twice.
template <class T>
struct UninitializedPageAllocator : FilledPageAllocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedPageAllocator<U>;
    };
    UninitializedPageAllocator() noexcept = default;
    template <class U>
    UninitializedPageAllocator(const UninitializedPageAllocator<U>&) noexcept {}
    template <class U>
    void construct(U*) noexcept {
        static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>);
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

}  // namespace brannox::rt
