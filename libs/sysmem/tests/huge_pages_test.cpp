// Blocks mapped for huge pages: aligned, whole, advised, given back, and the allocator that
// chooses between them and the heap.
#include "brannox/sysmem/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace brannox::sysmem {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

bool on_huge_boundary(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % kHugePage == 0;
}

#if defined(__linux__)
// The VmFlags line of the mapping that holds `p`, from /proc/self/smaps.
std::string vm_flags_at(const void* p) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-' &&
            line.find(':') > line.find(' ')) {
            inside = at >= from && at < to;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}
bool advised_huge(const void* p) { return vm_flags_at(p).find(" hg") != std::string::npos; }
#endif

TEST(HugePages, MappedBlocksStartOnAHugePageAndCanBeFilledWhole) {
    // Sizes on and off page and huge-page multiples, and one below a huge page.
    for (std::size_t bytes : {kHugePage, kHugePage + 1, 3 * kHugePage - 4096, 5 * kMiB + 123,
                              std::size_t{4096}, std::size_t{100}}) {
        SCOPED_TRACE(bytes);
        void* block = map_aligned(bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(on_huge_boundary(block));
        auto* bytes_of = static_cast<unsigned char*>(block);
        // Fresh memory reads as zero and takes writes at both ends.
        EXPECT_EQ(bytes_of[0], 0);
        EXPECT_EQ(bytes_of[bytes - 1], 0);
        bytes_of[0] = 1;
        bytes_of[bytes - 1] = 2;
        EXPECT_EQ(bytes_of[0] + bytes_of[bytes - 1], 3);
        unmap(block, bytes);
    }
}

#if defined(__linux__)
TEST(HugePages, AdviceCoversWholeHugePagesOnly) {
    // Asked for or not, and advice on a block that does not start on a boundary: only the
    // whole huge pages inside it are advised, nothing when it holds none.
    void* advised = map_aligned(2 * kHugePage);
    void* plain = map_aligned(2 * kHugePage, false);
    EXPECT_TRUE(advised_huge(advised));
    EXPECT_TRUE(advised_huge(static_cast<char*>(advised) + 2 * kHugePage - 1));
    EXPECT_FALSE(advised_huge(plain));

    char* base = static_cast<char*>(plain);
    advise_huge_pages(base + 4096, kHugePage);  // holds no whole huge page
    EXPECT_FALSE(advised_huge(base + kHugePage));
    advise_huge_pages(base + 4096, 2 * kHugePage - 4096);  // holds the second one
    EXPECT_FALSE(advised_huge(base + 4096));
    EXPECT_TRUE(advised_huge(base + kHugePage));
    unmap(advised, 2 * kHugePage);
    unmap(plain, 2 * kHugePage);
}
#endif

TEST(HugePages, UnusedPagesGoBackAndReadAsZeroWhileTheUsedPartStays) {
    const std::size_t bytes = kHugePage + 3 * 4096;
    auto* block = static_cast<unsigned char*>(map_aligned(bytes));
    std::memset(block, 0xAB, bytes);
    // `used` ends inside a page: that page is kept whole.
    const std::size_t used = 4096 + 10;
    release_unused_pages(block, used, bytes);
    EXPECT_EQ(block[0], 0xAB);
    EXPECT_EQ(block[used - 1], 0xAB);
    EXPECT_EQ(block[2 * 4096 - 1], 0xAB);
#if defined(__linux__)
    EXPECT_EQ(block[2 * 4096], 0);
    EXPECT_EQ(block[bytes - 1], 0);
#endif
    block[bytes - 1] = 7;  // still writable
    EXPECT_EQ(block[bytes - 1], 7);
    unmap(block, bytes);
}

TEST(HugePages, AllocateMapsFromItsThresholdOnAndUsesTheHeapBelow) {
    struct Case {
        std::size_t bytes;
        std::size_t mapped_from;
        bool mapped;
    };
    for (const Case& c : {Case{4 * kMiB, 4 * kMiB, true}, Case{4 * kMiB - 1, 4 * kMiB, false},
                          Case{2 * kMiB, 2 * kMiB, true}, Case{64, 2 * kMiB, false}}) {
        SCOPED_TRACE(c.bytes);
        void* block = allocate(c.bytes, c.mapped_from);
        std::memset(block, 1, c.bytes);
#if defined(__linux__)
        EXPECT_EQ(on_huge_boundary(block) && advised_huge(block), c.mapped);
#endif
        release(block, c.bytes, c.mapped_from);
    }
}

TEST(HugePages, FilledBlocksTakeTheirLastHugePageWholeFromItsSecondHalfOn) {
    struct Case {
        std::size_t bytes;
        std::size_t length;
    };
    for (const Case& c :
         {Case{kHugePage / 2 - 1, kHugePage / 2 - 1}, Case{kHugePage / 2, kHugePage},
          Case{kHugePage - 1, kHugePage}, Case{kHugePage, kHugePage},
          Case{kHugePage + kHugePage / 2 - 1, kHugePage + kHugePage / 2 - 1},
          Case{kHugePage + kHugePage / 2, 2 * kHugePage}, Case{3 * kHugePage - 1, 3 * kHugePage},
          Case{64, 64}}) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(filled_length(c.bytes), c.length);
    }
    // Such a list is mapped to the end of its last huge page, which is advised with the rest.
    std::vector<char, LargePageAllocator<char, kHugePage, true>> list(3 * kHugePage - 4096, 'x');
    EXPECT_TRUE(on_huge_boundary(list.data()));
#if defined(__linux__)
    EXPECT_TRUE(advised_huge(list.data() + list.size() - 1));
#endif
}

TEST(HugePages, ListsOnTheAllocatorGrowKeepTheirElementsAndCompareEqual) {
    // Grows from heap blocks into mapped ones and back (shrink_to_fit), through a rebound copy.
    std::vector<std::uint32_t, LargePageAllocator<std::uint32_t, kHugePage>> list;
    for (std::uint32_t i = 0; i < 3 * kHugePage / sizeof(std::uint32_t); ++i) list.push_back(i);
    EXPECT_TRUE(on_huge_boundary(list.data()));
    std::vector<std::uint32_t, LargePageAllocator<std::uint32_t, kHugePage>> copy = list;
    copy.resize(10);
    copy.shrink_to_fit();
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(copy[i], i);
    EXPECT_EQ(list.back(), 3 * kHugePage / sizeof(std::uint32_t) - 1);
    using Rebound = std::allocator_traits<
        LargePageAllocator<std::uint32_t, kHugePage>>::rebind_alloc<std::uint64_t>;
    static_assert(std::is_same_v<Rebound, LargePageAllocator<std::uint64_t, kHugePage>>);
    EXPECT_TRUE(list.get_allocator() == copy.get_allocator());
}

TEST(HugePages, ArenaArraysStayWhereTheyAreAsItGrowsIntoHugePageBlocks) {
    // Arrays of many sizes, one larger than a huge page: each keeps its place and its words
    // while the arena grows past several blocks, and one move hands all of them over.
    Arena<std::uint32_t> arena;
    std::vector<std::pair<std::uint32_t*, std::size_t>> arrays;
    std::size_t total = 0;
    for (std::size_t i = 0; total < 3 * kHugePage / sizeof(std::uint32_t); ++i) {
        const std::size_t count = i == 40 ? kHugePage / sizeof(std::uint32_t) + 3 : 1 + i * 37 % 4099;
        std::uint32_t* const a = arena.allocate(count);
        for (std::size_t w = 0; w < count; ++w) a[w] = static_cast<std::uint32_t>(i * 7919 + w);
        arrays.emplace_back(a, count);
        total += count;
    }
    Arena<std::uint32_t> moved = std::move(arena);
    bool mapped = false;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const auto [a, count] = arrays[i];
        mapped = mapped || on_huge_boundary(a);
        for (std::size_t w = 0; w < count; ++w)
            ASSERT_EQ(a[w], static_cast<std::uint32_t>(i * 7919 + w)) << i << " " << w;
        if (i > 0) {
            EXPECT_TRUE(arrays[i - 1].first + arrays[i - 1].second <= a ||
                        a + count <= arrays[i - 1].first);
        }
    }
#if defined(__linux__)
    EXPECT_TRUE(mapped);  // the later blocks are whole huge pages
#endif
    moved.clear();
    EXPECT_NE(moved.allocate(5), nullptr);
    // Told to expect most of a huge page, it begins with a whole one.
    Arena<std::uint32_t> large;
    large.expect(kHugePage * 3 / 4);
#if defined(__linux__)
    std::uint32_t* const first = large.allocate(1);
    EXPECT_TRUE(on_huge_boundary(first));
#endif
    // What it gave out stays after the rest of its room went back.
    large.allocate(1)[0] = 7;
    std::uint32_t* const third = large.allocate(2);
    third[1] = 9;
    large.trim();
    EXPECT_EQ(third[1], 9u);
    EXPECT_EQ(third[-1], 7u);
}

#if defined(__linux__)
// The pages of [p, p + bytes) that are in memory now.
std::size_t resident_pages(const void* p, std::size_t bytes) {
    const auto start = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{4095};
    const std::size_t span = reinterpret_cast<std::uintptr_t>(p) + bytes - start;
    std::vector<unsigned char> in((span + 4095) / 4096);
    if (mincore(reinterpret_cast<void*>(start), span, in.data()) != 0) return 0;
    std::size_t n = 0;
    for (unsigned char c : in) n += c & 1;
    return n;
}
#endif

TEST(HugePages, PrefaultedPagesAreInMemoryWithTheirContentsUnchanged) {
    // Small pages (a block advised for none) and huge ones; a part that starts and ends
    // inside a page takes in the pages it touches.
    for (bool huge : {false, true}) {
        SCOPED_TRACE(huge);
        const std::size_t bytes = 2 * kHugePage;
        auto* block = static_cast<unsigned char*>(map_aligned(bytes, huge));
        block[0] = 5;
        block[3 * 4096 + 7] = 9;
        prefault(block + 4096 + 100, 3 * 4096);
        EXPECT_EQ(block[0], 5);
        EXPECT_EQ(block[3 * 4096 + 7], 9);
        EXPECT_EQ(block[4096 + 100], 0);
#if defined(__linux__)
        if (!huge) EXPECT_EQ(resident_pages(block, 6 * 4096), 5u);  // pages 0 to 4
        prefault(block, bytes);
        EXPECT_EQ(resident_pages(block, bytes), bytes / 4096);
#endif
        unmap(block, bytes);
    }
    prefault(nullptr, 0);  // nothing to do
    // Lists on the allocator, below and above the size from which it prefaults.
    for (std::size_t n : {std::size_t{10}, std::size_t{100000}}) {
        std::vector<std::uint32_t, PrefaultedAllocator<std::uint32_t>> list(n, 3);
        list.push_back(4);
        EXPECT_EQ(list[n - 1] + list[n], 7u);
#if defined(__linux__)
        if (n * 4 >= (std::size_t{16} << 10))
            EXPECT_EQ(resident_pages(list.data(), list.size() * 4),
                      (reinterpret_cast<std::uintptr_t>(list.data() + list.size()) + 4095) / 4096 -
                          reinterpret_cast<std::uintptr_t>(list.data()) / 4096);
#endif
    }
    // An arena's block on the heap comes in 64 KiB past its last array as it fills.
    Arena<std::uint32_t> arena;
    arena.expect(std::size_t{512} << 10);
    std::uint32_t* const first = arena.allocate(1);
    first[0] = 3;
#if defined(__linux__)
    EXPECT_GE(resident_pages(first, std::size_t{64} << 10), 16u);
#endif
    std::uint32_t* const next = arena.allocate(std::size_t{100} << 10 >> 2);
#if defined(__linux__)
    EXPECT_GE(resident_pages(next, (std::size_t{164} << 10) - 4), 40u);
#endif
    EXPECT_EQ(first[0], 3u);
}

#if defined(__linux__)
TEST(HugePages, ABlockReadOnceGoesBackInWholeHugePagesAndItsTailWithTheRoomAtTheEnd) {
    // Two huge pages and ten small ones filled, each byte holding its page's number, in a room
    // of three huge pages.
    const std::size_t room = 3 * kHugePage, bytes = 2 * kHugePage + 10 * 4096;
    auto* block = static_cast<unsigned char*>(map_aligned(room));
    for (std::size_t i = 0; i < room; ++i) block[i] = static_cast<unsigned char>(i / 4096 + 1);
    const auto kept = [&](std::size_t at) { return block[at] != 0; };
    ReadOnceRelease read(block, bytes, room);
    read.read_to(kHugePage - 1);  // the first huge page not read whole yet
    EXPECT_TRUE(kept(0));
    read.read_to(kHugePage + 4096);  // now it is; the page after it lies in the second
    EXPECT_FALSE(kept(0));
    EXPECT_FALSE(kept(kHugePage - 1));
    EXPECT_TRUE(kept(kHugePage));
    read.read_to(2 * kHugePage + 2 * 4096 + 5);  // the tail stays whole until the end
    EXPECT_FALSE(kept(kHugePage));
    EXPECT_TRUE(kept(2 * kHugePage));
    EXPECT_EQ(block[2 * kHugePage + 2 * 4096 + 5], static_cast<unsigned char>(2 * 512 + 3));
    read.read_to(1);  // behind what went back: nothing changes
    EXPECT_TRUE(kept(bytes - 1));
    read.read_to(bytes);  // the rest, to the end of the room
    EXPECT_FALSE(kept(2 * kHugePage));
    EXPECT_FALSE(kept(room - 1));
    unmap(block, room);
}

// Written over from its start with what is read (a shorter form of it): the pages holding what
// is written stay, whole huge pages of them as the reading goes on, and at the end the pages
// from the one after the last byte still used.
TEST(HugePages, ABlockWrittenOverAsItIsReadKeepsWhatIsWritten) {
    const std::size_t room = 4 * kHugePage, bytes = 3 * kHugePage + 10 * 4096;
    auto* block = static_cast<unsigned char*>(map_aligned(room));
    for (std::size_t i = 0; i < room; ++i) block[i] = 1;
    const auto kept = [&](std::size_t at) { return block[at] != 0; };
    ReadOnceRelease read(block, bytes, room);
    read.read_to(2 * kHugePage + 5, kHugePage + 100);  // the second huge page holds the writing
    EXPECT_TRUE(kept(0));
    EXPECT_TRUE(kept(kHugePage));
    read.read_to(3 * kHugePage + 4096, kHugePage + 100);  // only the third goes back
    EXPECT_TRUE(kept(0));
    EXPECT_TRUE(kept(2 * kHugePage - 1));
    EXPECT_FALSE(kept(2 * kHugePage));
    EXPECT_FALSE(kept(3 * kHugePage - 1));
    EXPECT_TRUE(kept(3 * kHugePage));
    read.read_to(bytes, kHugePage + 3 * 4096 + 1);  // the end: all past the fourth small page
    EXPECT_TRUE(kept(0));
    EXPECT_TRUE(kept(kHugePage + 4 * 4096 - 1));
    EXPECT_FALSE(kept(kHugePage + 4 * 4096));
    EXPECT_FALSE(kept(3 * kHugePage));
    EXPECT_FALSE(kept(room - 1));
    unmap(block, room);
}
#endif

}  // namespace
}  // namespace brannox::sysmem
