#pragma once
// Memory straight from the system for large blocks that are filled from their start (the
// compiler's tree chunks and long lists, the compiled program's instructions, the machine's
// per-instruction arrays): a block is mapped on a 2 MiB boundary with huge pages asked for, so
// that filling it costs a page fault per 2 MiB instead of one per 4 KiB, and a page never
// written (the room a list reserves beyond what it fills) takes no memory. Where the system has
// no such mappings, blocks come from the heap, aligned alike, and the advice does nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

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

// Gives back the pages of a block of `bytes` read once from its start, as the reading goes on,
// in whole huge pages; the rest, up to the end of its `room` (the bytes it may hold), once all
// of it is read. Giving back part of a huge page that is still read splits it into small pages,
// each of which then costs a fault of its own. The block's start may be written over with what
// is read (a shorter form of it): those bytes are kept.
class ReadOnceRelease {
  public:
    ReadOnceRelease(const void* block, std::size_t bytes, std::size_t room) noexcept;
    // The bytes of the block before `offset` are not read again, but those before `kept` are
    // (or will be) written over and stay; at the end (`offset` reaches `bytes`), `kept` is
    // where the bytes still used end. Before the end, kept pages within the range read stay as
    // long as the block: `kept` is best not far below where the writing will end.
    void read_to(std::size_t offset, std::size_t kept = 0) noexcept;

  private:
    std::uintptr_t start_;
    std::uintptr_t released_;  // the pages before it went back
    std::size_t bytes_;
    std::uintptr_t end_;  // of the room
};

// Faults in the pages of [block, block + bytes) for writing, all in one call, for a block about
// to be written whole: a first write to each small page otherwise traps on its own, which on a
// virtual machine costs many microseconds a page. Pages already there stay as they are; the
// contents do not change. Does nothing where the system cannot do that.
void prefault(void* block, std::size_t bytes) noexcept;

// The length to map for a block of `bytes` that is filled whole: one that ends in the second
// half of a huge page (its first one too) is mapped to the end of that page, so that the page
// too can be a huge one (filling it then costs one page fault instead of up to 512, for at most
// half a huge page more memory); one that ends in the first half is mapped as long as it is, its
// part past its last whole huge page in small pages.
constexpr std::size_t filled_length(std::size_t bytes) {
    const std::size_t tail = bytes % kHugePage;
    return tail >= kHugePage / 2 ? bytes - tail + kHugePage : bytes;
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

// An allocator for arrays written whole as soon as they are made (filled with zeros or values,
// or reserved and then filled in one pass): the pages of a block of `PrefaultFrom` bytes and
// more are faulted in at once. Blocks come from the heap. It has no state: all of them are equal.
template <class T, std::size_t PrefaultFrom = std::size_t{16} << 10>
struct PrefaultedAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = PrefaultedAllocator<U, PrefaultFrom>;
    };

    PrefaultedAllocator() noexcept = default;
    template <class U>
    PrefaultedAllocator(const PrefaultedAllocator<U, PrefaultFrom>&) noexcept {}

    T* allocate(std::size_t n) {
        T* const p = std::allocator<T>{}.allocate(n);
        if (n * sizeof(T) >= PrefaultFrom) prefault(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }

    friend bool operator==(const PrefaultedAllocator&, const PrefaultedAllocator&) noexcept {
        return true;
    }
};

// Done filling a list: the pages of its room past its elements go back to the system when its
// block is mapped; a list on the heap is copied at its size instead.
template <class T, std::size_t MappedFrom, bool Filled>
void fit_room(std::vector<T, LargePageAllocator<T, MappedFrom, Filled>>& list) {
    const std::size_t room = list.capacity() * sizeof(T);
    if (room >= MappedFrom)
        release_unused_pages(list.data(), list.size() * sizeof(T), room);
    else
        list.shrink_to_fit();
}

// Many small arrays of one trivial type, each taken once and kept until clear(), that must
// not move: carved in order from blocks that double up to a huge page each, so that a block
// costs one page fault once large instead of one per 4 KiB, and nothing is copied as they grow.
template <class T>
class Arena {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

  public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    Arena(Arena&& other) noexcept { *this = std::move(other); }
    Arena& operator=(Arena&& other) noexcept {
        if (this != &other) {
            clear();
            blocks_.swap(other.blocks_);
            free_ = other.free_;
            left_ = other.left_;
            expected_ = other.expected_;
            prefaulted_ = other.prefaulted_;
            other.free_ = nullptr;
            other.left_ = 0;
            other.prefaulted_ = nullptr;
        }
        return *this;
    }
    ~Arena() { clear(); }

    // The arrays to come will take about `bytes` in all: the first block is made that large,
    // a huge page or more when it comes near one, so that a large arena does not begin with
    // the page faults of small blocks.
    void expect(std::size_t bytes) noexcept { expected_ = bytes; }
    // Room for `count` elements, left as it is (the caller writes all of it). The pages of a
    // block on the heap come in kPrefaultStep at a time as it fills, a call each instead of a
    // fault a page.
    T* allocate(std::size_t count) {
        if (count > left_) grow(count);
        T* const p = free_;
        free_ += count;
        left_ -= count;
        if (reinterpret_cast<unsigned char*>(free_) > prefaulted_) {
            const std::size_t ahead = std::min(kPrefaultStep, left_ * sizeof(T));
            unsigned char* const to = reinterpret_cast<unsigned char*>(free_) + ahead;
            prefault(prefaulted_, static_cast<std::size_t>(to - prefaulted_));
            prefaulted_ = to;
        }
        return p;
    }
    // No more arrays for now: the pages of the last block past them go back to the system
    // when that block is mapped (a later array may still take that room).
    void trim() noexcept {
        if (blocks_.empty() || blocks_.back().bytes < kHugePage) return;
        const Block& b = blocks_.back();
        release_unused_pages(b.data, b.bytes - left_ * sizeof(T), b.bytes);
    }
    void clear() noexcept {
        for (const Block& b : blocks_) release(b.data, b.bytes, kHugePage);
        blocks_.clear();
        free_ = nullptr;
        left_ = 0;
        prefaulted_ = nullptr;
    }

  private:
    struct Block {
        void* data;
        std::size_t bytes;
    };
    static constexpr std::size_t kFirstBlock = std::size_t{16} << 10;
    static constexpr std::size_t kPrefaultStep = std::size_t{64} << 10;
    void grow(std::size_t count) {
        std::size_t bytes = blocks_.empty()                    ? kFirstBlock
                            : blocks_.back().bytes < kHugePage ? blocks_.back().bytes * 2
                                                               : kHugePage;
        if (count > (static_cast<std::size_t>(-1) - kHugePage) / sizeof(T))
            throw std::bad_array_new_length();
        if (blocks_.empty() && expected_ > bytes) bytes = expected_;
        while (bytes < count * sizeof(T)) bytes *= 2;
        if (bytes >= kHugePage / 2) bytes = (bytes + kHugePage - 1) & ~(kHugePage - 1);
        blocks_.reserve(blocks_.size() + 1);
        void* const data = sysmem::allocate(bytes, kHugePage);
        blocks_.push_back({data, bytes});
        free_ = static_cast<T*>(data);
        left_ = bytes / sizeof(T);
        // A mapped block takes huge pages, a fault each: nothing to fault in ahead.
        prefaulted_ = static_cast<unsigned char*>(data) + (bytes >= kHugePage ? bytes : 0);
    }
    std::vector<Block> blocks_;
    T* free_ = nullptr;
    std::size_t left_ = 0;
    std::size_t expected_ = 0;
    unsigned char* prefaulted_ = nullptr;  // the pages of the last block before it are in
};

}  // namespace brannox::sysmem
