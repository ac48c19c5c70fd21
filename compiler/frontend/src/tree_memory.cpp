#include "brannox/frontend/tree_memory.hpp"

#include <atomic>
#include <cstdint>

#include "brannox/sysmem/huge_pages.hpp"

namespace brannox::frontend::tree_memory {

namespace {

// Chunks are aligned to their size, so a block finds its chunk by masking its address.
constexpr std::size_t kChunkSize = sysmem::kHugePage;

// While a chunk is a thread's cursor, its count holds kCursorBias less the blocks released; the
// cursor counts what it hands out without atomic operations and settles when it moves on, after
// which the count is the number of blocks still live.
constexpr std::uint32_t kCursorBias = std::uint32_t{1} << 31;

struct alignas(64) ChunkHeader {
    std::atomic<std::uint32_t> live{kCursorBias};
};
constexpr std::size_t kFirstBlock = sizeof(ChunkHeader);
static_assert(kChunkSize / kBlockAlignment < kCursorBias);

std::atomic<std::size_t> g_chunks{0};

ChunkHeader* chunk_of(void* block) {
    return reinterpret_cast<ChunkHeader*>(reinterpret_cast<std::uintptr_t>(block) &
                                          ~(std::uintptr_t{kChunkSize} - 1));
}

// One emptied chunk kept back for the next refill on any thread. A compilation that drops each
// statement's tree once its code exists empties a chunk about as fast as it fills the next one:
// the kept chunk is reused while its pages are still mapped and warm, instead of unmapping it and
// faulting in a fresh one.
std::atomic<void*> g_spare{nullptr};

void* map_chunk() {
    if (void* spare = g_spare.exchange(nullptr, std::memory_order_acquire)) return spare;
    // Aligned to its size (the chunk size is that of a huge page), filled from start to end.
    // The first two chunks stay in small pages: a compilation that reads one statement at a
    // time needs no more, one for the declarations and one that starts over with each batch
    // of statements, and each touches only the little of its chunk it uses. A tree larger
    // than that has its further chunks in huge pages.
    return sysmem::map_aligned(kChunkSize, g_chunks.load(std::memory_order_relaxed) >= 2);
}

void unmap_chunk(ChunkHeader* chunk) noexcept {
    chunk->~ChunkHeader();
    g_chunks.fetch_sub(1, std::memory_order_relaxed);
    void* none = nullptr;
    if (g_spare.compare_exchange_strong(none, chunk, std::memory_order_release,
                                        std::memory_order_relaxed))
        return;
    sysmem::unmap(chunk, kChunkSize);
}

void drop(ChunkHeader* chunk, std::uint32_t count) noexcept {
    if (chunk->live.fetch_sub(count, std::memory_order_acq_rel) == count) unmap_chunk(chunk);
}

struct Cursor {
    ChunkHeader* chunk = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    std::uint32_t handed = 0;

    void settle() noexcept {
        if (chunk) drop(chunk, kCursorBias - handed);
        chunk = nullptr;
        handed = 0;
    }

    [[gnu::noinline]] void* refill(std::size_t size);

    void* take(std::size_t size) {
        void* block = next;
        next += size;
        ++handed;
        return block;
    }

    // Whether every block handed out of the chunk has been released (none may be released
    // twice, so no other thread can touch the count then).
    bool emptied() const noexcept {
        return chunk->live.load(std::memory_order_acquire) == kCursorBias - handed;
    }

    // Starts the chunk over from its first block. A compilation that drops each statement's
    // tree before reading the next thus keeps building in the same few warm cache lines rather
    // than walking through the whole chunk.
    void rewind() noexcept {
        chunk->live.store(kCursorBias, std::memory_order_relaxed);
        next = reinterpret_cast<char*>(chunk) + kFirstBlock;
        handed = 0;
    }
};

// Initial-exec: the libraries are built position-independent, and the general model would make
// every access a call; they are only ever linked into executables, never loaded later. The
// cursor itself is trivially destructible, so its accesses need no guard either; the thread's
// chunk is settled at its exit by a second thread-local, which the refill that first gives the
// thread a chunk brings to life.
[[gnu::tls_model("initial-exec")]] thread_local Cursor t_cursor;

struct CursorOwner {
    ~CursorOwner() { t_cursor.settle(); }
};
thread_local CursorOwner t_cursor_owner;

void* Cursor::refill(std::size_t size) {
    static_cast<void>(&t_cursor_owner);
    ChunkHeader* fresh = ::new (map_chunk()) ChunkHeader;
    g_chunks.fetch_add(1, std::memory_order_relaxed);
    settle();
    chunk = fresh;
    next = reinterpret_cast<char*>(fresh) + kFirstBlock;
    end = reinterpret_cast<char*>(fresh) + kChunkSize;
    return take(size);
}

}  // namespace

void* allocate_small(std::size_t size) {
    size = (size + kBlockAlignment - 1) & ~(kBlockAlignment - 1);
    if (size == 0) size = kBlockAlignment;
    Cursor& c = t_cursor;
    if (c.handed != 0 && c.emptied()) c.rewind();
    if (static_cast<std::size_t>(c.end - c.next) < size) return c.refill(size);
    return c.take(size);
}

void release_small(void* block) noexcept { drop(chunk_of(block), 1); }

void start_new_chunk() noexcept {
    Cursor& c = t_cursor;
    c.settle();
    c.next = c.end = nullptr;
}

namespace {
// From one huge page on, as filled_length gives it (a block from half a huge page on is mapped
// to the end of that page).
constexpr std::size_t kMappedBlock = sysmem::kHugePage;
}  // namespace

// Mapped to a whole last huge page when nearly filled: the list of a large program's
// declarations is reserved and then filled whole.
void* allocate_large(std::size_t size) {
    return sysmem::allocate(sysmem::filled_length(size), kMappedBlock);
}

void release_large(void* block, std::size_t size) noexcept {
    sysmem::release(block, sysmem::filled_length(size), kMappedBlock);
}

std::size_t chunks_in_use() noexcept { return g_chunks.load(std::memory_order_relaxed); }

}  // namespace brannox::frontend::tree_memory
