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

// The length to map for a block of `bytes` that is filled whole: one that ends in the second
// half of a huge page is mapped to the end of that page, so that the page too can be a huge one
// (filling it then costs one page fault instead of up to 512, for at most half a huge page more
// memory); one that ends in the first half is mapped as long as it is, its part past its last
// whole huge page in small pages.
constexpr std::size_t filled_length(std::size_t bytes) {
    const std::size_t tail = bytes % kHugePage;
    return bytes >= kHugePage && tail >= kHugePage / 2 ? bytes - tail + kHugePage : bytes;
}

// A block of `bytes`: mapped by map_aligned from `mapped_from` bytes on, from the heap below.
void* allocate(std::size_t bytes, std::size_t mapped_from);
// Gives back a block of allocate, with the same `bytes` and `mapped_from`.
void release(void* block, std::size_t bytes, std::size_t mapped_from) noexcept;

// An allocator for long arrays: blocks of `MappedFrom` bytes and more are mapped on their own
// with huge pages, smaller ones come from the heap. With `Filled`, for arrays filled whole once
// reserved, mapped blocks take their filled_length. It has no state: all of them are equal.
template <class T, std::size_t MappedFrom = std::size_t{4} << 20, bool Filled = false>
struct LargePageAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = LargePageAllocator<U, MappedFrom, Filled>;
    };

    LargePageAllocator() noexcept = default;
    template <class U>
    LargePageAllocator(const LargePageAllocator<U, MappedFrom, Filled>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(sysmem::allocate(length(n), MappedFrom));
    }
    void deallocate(T* p, std::size_t n) noexcept { sysmem::release(p, length(n), MappedFrom); }

    friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) noexcept {
        return true;
    }

  private:
    static constexpr std::size_t length(std::size_t n) {
        return Filled ? filled_length(n * sizeof(T)) : n * sizeof(T);
    }
};

}  // namespace brannox::sysmem
