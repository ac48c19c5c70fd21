#pragma once

// Storage for the nodes and lists of syntax trees.
//
// A parse makes a few hundred thousand small blocks for a large program and drops them all
// together. Small blocks come from large chunks by bumping a per-thread cursor: no per-block
// header, no free-list work, and freeing a block only counts it off its chunk. A chunk goes back
// to the system when its last block is freed and the thread has moved on to another chunk (one
// such chunk is kept back for the next refill), so trees may be moved between threads and
// destroyed in any order. Chunks use huge pages where the
// system offers them. Blocks larger than kLargestSmallBlock (long lists) come from the general
// heap, those of a huge page or more mapped on their own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace brannox::frontend {

namespace tree_memory {

inline constexpr std::size_t kLargestSmallBlock = 2048;
inline constexpr std::size_t kBlockAlignment = 8;

// `size` is at most kLargestSmallBlock; the block is aligned to kBlockAlignment.
void* allocate_small(std::size_t size);
void release_small(void* block) noexcept;
// Blocks larger than kLargestSmallBlock: from the general heap, or mapped on their own with huge
// pages when they are a huge page or more (the long lists of a large program, which grow by
// doubling and would otherwise fault in every 4 KiB page of each new copy).
void* allocate_large(std::size_t size);
void release_large(void* block, std::size_t size) noexcept;
// Makes this thread take its next small block from another chunk than the one it is filling,
// so that blocks made from here on, if all released, leave a chunk empty that can start over.
void start_new_chunk() noexcept;
// Chunks the process holds at the moment, in all threads.
std::size_t chunks_in_use() noexcept;

// Bytes of blocks this thread has allocated less those it has released (a block released on
// another thread counts there), so a parse can tell how much its tree has grown.
// Initial-exec, as every thread-local of tree memory: position-independent code would otherwise
// call into the dynamic linker on each access.
[[gnu::tls_model("initial-exec")]] inline thread_local std::int64_t t_net_bytes = 0;
inline std::int64_t thread_net_bytes() noexcept { return t_net_bytes; }

inline void* allocate(std::size_t size) {
    t_net_bytes += static_cast<std::int64_t>(size);
    return size <= kLargestSmallBlock ? allocate_small(size) : allocate_large(size);
}
// `size` is the size the block was allocated with.
inline void release(void* block, std::size_t size) noexcept {
    t_net_bytes -= static_cast<std::int64_t>(size);
    if (size <= kLargestSmallBlock)
        release_small(block);
    else
        release_large(block, size);
}

}  // namespace tree_memory

// Allocator of the tree's lists. It has no state: all of them are equal and interchangeable.
template <class T>
struct TreeAllocator {
    using value_type = T;

    TreeAllocator() noexcept = default;
    template <class U>
    TreeAllocator(const TreeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= tree_memory::kBlockAlignment);
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(tree_memory::allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { tree_memory::release(p, n * sizeof(T)); }

    friend bool operator==(const TreeAllocator&, const TreeAllocator&) noexcept { return true; }
};

// Deleter of a tree node made by make_tree_node.
template <class T>
struct TreeDelete {
    void operator()(T* p) const noexcept {
        p->~T();
        tree_memory::release(p, sizeof(T));
    }
};

template <class T>
using TreePtr = std::unique_ptr<T, TreeDelete<T>>;

template <class T, class... Args>
TreePtr<T> make_tree_node(Args&&... args) {
    static_assert(alignof(T) <= tree_memory::kBlockAlignment);
    void* block = tree_memory::allocate(sizeof(T));
    try {
        return TreePtr<T>(::new (block) T(std::forward<Args>(args)...));
    } catch (...) {
        tree_memory::release(block, sizeof(T));
        throw;
    }
}

}  // namespace brannox::frontend
