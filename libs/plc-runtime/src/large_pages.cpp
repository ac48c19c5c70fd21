/*
 * Hands out large blocks on Linux as anonymous mappings aligned to 2 MiB and advised for huge
 * pages, and everything else through global operator new. release chooses its path by the byte
 * count, so it must be given the same count allocate got.
 */
#include "brannox/rt/large_pages.hpp"

#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brannox::rt::large_pages {

namespace {
// 4 MiB.
constexpr std::size_t kMapped = std::size_t{4} << 20;  // blocks at least this large are mapped
constexpr std::size_t kHuge = std::size_t{2} << 20;
// Rounds up to a multiple of 4096; for example, 4194305 gives 4198400.
constexpr std::size_t page_rounded(std::size_t bytes) { return (bytes + 4095) & ~std::size_t{4095}; }
}  // namespace

void* allocate(std::size_t bytes) {
#if defined(__linux__)
    if (bytes >= kMapped) {
        // Mapped a huge page longer, then trimmed to start on a huge-page boundary.
        const std::size_t length = page_rounded(bytes);
        // The extra 2 MiB guarantees an aligned start with length bytes after it inside the
        // mapping.
        void* raw = mmap(nullptr, length + kHuge, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
        // The unaligned head and the tail past aligned+length are unmapped, so only length bytes
        // remain mapped.
        if (aligned > start) munmap(raw, aligned - start);
        const std::uintptr_t end = start + length + kHuge;
        if (end > aligned + length) munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
        // Only the whole 2 MiB pages are advised; the advice's result is ignored.
        madvise(reinterpret_cast<void*>(aligned), length & ~(kHuge - 1), MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }
#endif
    return ::operator new(bytes);
}

void release(void* block, std::size_t bytes) noexcept {
#if defined(__linux__)
    if (bytes >= kMapped) {
        // Unmaps exactly the trimmed length left mapped by allocate.
        munmap(block, page_rounded(bytes));
        return;
    }
#endif
    ::operator delete(block);
}

}  // namespace brannox::rt::large_pages
