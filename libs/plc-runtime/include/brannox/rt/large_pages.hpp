#pragma once
// An allocator for the machine's long arrays (one entry per instruction): a block of several
// megabytes is mapped on its own, on a 2 MiB boundary, with huge pages asked for, so that filling
// it costs a page fault per 2 MiB instead of one per 4 KiB, and a page never written (the room
// a list reserves beyond what it fills) takes no memory. Smaller blocks come from the heap.

#include <cstddef>
#include <new>

namespace brannox::rt {

namespace large_pages {
void* allocate(std::size_t bytes);
void release(void* block, std::size_t bytes) noexcept;
}  // namespace large_pages

template <class T>
struct LargePageAllocator {
    using value_type = T;

    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(large_pages::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { large_pages::release(p, n * sizeof(T)); }

    friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) noexcept {
        return true;
    }
};

}  // namespace brannox::rt
