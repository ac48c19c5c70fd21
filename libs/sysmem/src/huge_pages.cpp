/*
 * Maps, advises and releases pages with mmap, munmap and madvise on Linux, and elsewhere uses
 * aligned heap blocks with the advice doing nothing. Each range is rounded first. Huge-page advice
 * shrinks to the whole 2 MiB pages inside, releases shrink to whole 4 KiB pages so a partly used
 * page stays, and prefaulting grows to every page touched.
 */
#include "brannox/sysmem/huge_pages.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brannox::sysmem {

namespace {
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kHuge = kHugePage;
constexpr std::size_t page_rounded(std::size_t bytes) {
    return (bytes + kPage - 1) & ~std::size_t{kPage - 1};
}
}  // namespace

void* map_aligned(std::size_t bytes, bool huge) {
    const std::size_t length = page_rounded(bytes);
#if defined(__linux__)
    // Mapped a huge page longer, then the unaligned ends are given back. Huge pages can then
    // back all of it, its first megabytes too (a block filled from its start would otherwise
    // fault those in 4 KiB at a time).
    void* raw =
        mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    // Mapping one huge page longer guarantees an aligned start with length bytes after it, and the
    // two trims give back exactly kHuge. For example, a mapping at S + 0x1000 (S aligned) gives
    // aligned = S + 0x200000, trimming 0x1FF000 in front and 0x1000 behind.
    const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + length;
    const std::uintptr_t end = start + length + kHuge;
    if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
    if (huge) advise_huge_pages(reinterpret_cast<void*>(aligned), length);
    return reinterpret_cast<void*>(aligned);
#else
    (void)huge;
    // aligned_alloc takes a size that is a multiple of the alignment, hence the rounding up to
    // whole huge pages.
    void* p = std::aligned_alloc(kHuge, (length + kHuge - 1) & ~std::size_t{kHuge - 1});
    if (!p) throw std::bad_alloc();
    return p;
#endif
}

void unmap(void* block, std::size_t bytes) noexcept {
#if defined(__linux__)
    munmap(block, page_rounded(bytes));
#else
    (void)bytes;
    std::free(block);
#endif
}

void advise_huge_pages(const void* block, std::size_t bytes) noexcept {
#if defined(__linux__)
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
    // first rounds up and last rounds down. A block at base + 4096 of kHuge bytes therefore gives
    // first == last and is not advised.
    const std::uintptr_t last = (start + bytes) & ~(kHuge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void release_unused_pages(void* block, std::size_t used, std::size_t bytes) noexcept {
#if defined(__linux__)
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    // used rounds up, so the page holding its last byte stays: used = 4106 keeps pages 0 and 1 of
    // an aligned block.
    const std::uintptr_t first = (start + used + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (start + bytes) & ~(kPage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
    (void)block;
    (void)used;
    (void)bytes;
#endif
}

// released_ starts at the first page boundary at or after the block, so nothing before it is ever
// released. end_ covers the room, or the bytes if they are longer.
ReadOnceRelease::ReadOnceRelease(const void* block, std::size_t bytes, std::size_t room) noexcept
    : start_(reinterpret_cast<std::uintptr_t>(block)),
      released_((start_ + kPage - 1) & ~(kPage - 1)),
      bytes_(bytes),
      end_(start_ + std::max(bytes, room)) {}

void ReadOnceRelease::read_to(std::size_t offset, std::size_t kept) noexcept {
    const std::uintptr_t used = start_ + kept;
    std::uintptr_t from, upto;
    // At the end, from ignores released_: pages kept for the writing but past the final kept are
    // released too.
    if (offset >= bytes_) {
        // Everything past what is still used, kept earlier or not, to the end of the room.
        from = (used + kPage - 1) & ~(kPage - 1);
        upto = end_ & ~(kPage - 1);
    } else {
        // Whole huge pages only, none of which holds what is still used.
        from = std::max(released_, (used + kHuge - 1) & ~(kHuge - 1));
        upto = (start_ + offset) & ~(kHuge - 1);
    }
    if (upto <= from) return;
    release_unused_pages(reinterpret_cast<void*>(from), 0, upto - from);
    // released_ only grows, so a smaller offset later gives upto <= from and changes nothing.
    released_ = std::max(released_, upto);
}

void prefault(void* block, std::size_t bytes) noexcept {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;  // from Linux 5.14 on
#endif
    // A system without it answers EINVAL once, and is not asked again.
    static std::atomic<bool> unsupported{false};
    if (bytes == 0 || unsupported.load(std::memory_order_relaxed)) return;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = start & ~(kPage - 1);
    const std::uintptr_t last = (start + bytes + kPage - 1) & ~(kPage - 1);
    // Only EINVAL is latched; other failures are tried again on the next call.
    if (madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0 &&
        errno == EINVAL)
        unsupported.store(true, std::memory_order_relaxed);
#else
    (void)block;
    (void)bytes;
#endif
}

void* allocate(std::size_t bytes, std::size_t mapped_from) {
#if defined(__linux__)
    if (bytes >= mapped_from) return map_aligned(bytes);
#else
    (void)mapped_from;
#endif
    return ::operator new(bytes);
}

// Must get the same bytes and mapped_from as allocate, since the size test alone chooses between
// munmap and operator delete.
void release(void* block, std::size_t bytes, std::size_t mapped_from) noexcept {
#if defined(__linux__)
    if (bytes >= mapped_from) {
        unmap(block, bytes);
        return;
    }
#else
    (void)bytes;
    (void)mapped_from;
#endif
    ::operator delete(block);
}

}  // namespace brannox::sysmem
