#pragma once
// Memory straight from the system for large blocks that are filled from their start (the
// compiler's tree chunks and long lists, the compiled program's instructions, the machine's
// per-instruction arrays): a block is mapped on a 2 MiB boundary with huge pages asked for, so
// that filling it costs a page fault per 2 MiB instead of one per 4 KiB, and a page never
// written (the room a list reserves beyond what it fills) takes no memory. Where the system has
// no such mappings, blocks come from the heap, aligned alike, and the advice does nothing.

#include <cstddef>
#include <new>

namespace brannox::sysmem {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A block of at least `bytes`, starting on a kHugePage boundary, its whole huge pages advised
// for huge pages when `huge`. Throws std::bad_alloc when the system gives no memory.
void* map_aligned(std::size_t bytes, bool huge = true);
// Gives back a block of map_aligned; `bytes` is the size it was asked for.
void unmap(void* block, std::size_t bytes) noexcept;

// Asks for huge pages on the whole 2 MiB pages inside [block, block + bytes): for a large block
// of another origin filled from its start, which then costs no memory beyond the last page
// touched but spares a page fault per 4 KiB.
void advise_huge_pages(const void* block, std::size_t bytes) noexcept;
// Gives the system back the whole pages of [block + used, block + bytes), the unused end of a
// block that was advised for huge pages and is full now: the last huge page touched is
// otherwise held whole however little of it is filled. The pages read as zero should they be
// written again. Does nothing where the system cannot do that.
void release_unused_pages(void* block, std::size_t used, std::size_t bytes) noexcept;

// A block of `bytes`: mapped by map_aligned from `mapped_from` bytes on, from the heap below.
void* allocate(std::size_t bytes, std::size_t mapped_from);
// Gives back a block of allocate, with the same `bytes` and `mapped_from`.
void release(void* block, std::size_t bytes, std::size_t mapped_from) noexcept;

// An allocator for long arrays: blocks of `MappedFrom` bytes and more are mapped on their own
// with huge pages, smaller ones come from the heap. It has no state: all of them are equal.
template <class T, std::size_t MappedFrom = std::size_t{4} << 20>
struct LargePageAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = LargePageAllocator<U, MappedFrom>;
    };

    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U, MappedFrom>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(sysmem::allocate(n * sizeof(T), MappedFrom));
    }
    void deallocate(T* p, std::size_t n) noexcept { sysmem::release(p, n * sizeof(T), MappedFrom); }

    friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) noexcept {
        return true;
    }
};

}  // namespace brannox::sysmem
