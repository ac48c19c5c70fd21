#include "brannox/frontend/tree_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "brannox/frontend/parser.hpp"
#include "tree_dump.hpp"

namespace bf = brannox::frontend;

namespace {

// A program whose tree fills many chunks of tree memory; statement i names variable v<i>.
std::string large_program(std::size_t statements) {
    std::string text = "PROGRAM P\n";
    for (std::size_t i = 0; i < statements; ++i) {
        const std::string v = "v" + std::to_string(i);
        text += "IF " + v + " > 0 THEN " + v + " := (" + v + " - 1) * 2; f(x := " + v +
                ", y := 3); ELSE " + v + " := a[" + v + ", 2].b; END_IF;\n";
    }
    return text + "END_PROGRAM\n";
}

std::string dump_of_statement(std::size_t i) {
    const std::string v = "v" + std::to_string(i);
    auto pou = bf::parse_pou("PROGRAM P\nIF " + v + " > 0 THEN " + v + " := (" + v +
                             " - 1) * 2; f(x := " + v + ", y := 3); ELSE " + v + " := a[" + v +
                             ", 2].b; END_IF;\nEND_PROGRAM\n");
    return pou ? bf::testing::dump(pou.value().body.front()) : "no parse";
}

// Every statement of a tree made by large_program is intact.
void expect_intact(const bf::Pou& pou, std::size_t statements) {
    ASSERT_EQ(pou.body.size(), statements);
    for (std::size_t i : {std::size_t{0}, statements / 2, statements - 1})
        EXPECT_EQ(bf::testing::dump(pou.body[i]), dump_of_statement(i)) << "statement " << i;
}

// Gives this thread a chunk to allocate from, so that counts of chunks taken afterwards do not
// depend on whether an earlier test did.
void warm_up() { (void)bf::parse_pou("PROGRAM P\nx := 1;\nEND_PROGRAM\n"); }

TEST(TreeMemory, ALargeTreeGivesItsChunksBackWhenDropped) {
    constexpr std::size_t kStatements = 20'000;
    const std::string text = large_program(kStatements);
    warm_up();
    const std::size_t before = bf::tree_memory::chunks_in_use();
    {
        auto pou = bf::parse_pou(text);
        ASSERT_TRUE(pou.ok());
        EXPECT_GT(bf::tree_memory::chunks_in_use(), before + 2);
        expect_intact(pou.value(), kStatements);
    }
    // At most the chunk this thread allocates from stays.
    EXPECT_LE(bf::tree_memory::chunks_in_use(), before + 1);
}

// Trees built on threads that have ended are read and dropped on another thread, in an order
// unrelated to the one they were built in.
TEST(TreeMemory, TreesOutliveTheThreadsThatBuiltThem) {
    constexpr std::size_t kStatements = 8'000;
    constexpr int kThreads = 4;
    const std::string text = large_program(kStatements);
    warm_up();
    const std::size_t before = bf::tree_memory::chunks_in_use();
    std::vector<bf::Pou> trees(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                auto pou = bf::parse_pou(text);
                if (pou.ok()) trees[t] = std::move(pou).value();
            });
        }
        for (auto& th : threads) th.join();
    }
    for (const bf::Pou& pou : trees) expect_intact(pou, kStatements);
    trees[2] = bf::Pou{};
    trees[0].body.erase(trees[0].body.begin(), trees[0].body.begin() + kStatements / 2);
    trees[3] = bf::Pou{};
    trees.clear();
    EXPECT_EQ(bf::tree_memory::chunks_in_use(), before);
}

TEST(TreeMemory, ListsLargerThanSmallBlocksAndTinyNodesMix) {
    warm_up();
    const std::size_t before = bf::tree_memory::chunks_in_use();
    {
        bf::TreeVector<bf::Expression> list;
        for (int i = 0; i < 10'000; ++i) {
            list.emplace_back(bf::expr::IntLiteral{i}, bf::Span{});
            if (i % 3 == 0) list.shrink_to_fit();
        }
        std::vector<bf::TreePtr<bf::Expression>> nodes;
        for (int i = 0; i < 100'000; ++i)
            nodes.push_back(
                bf::make_tree_node<bf::Expression>(bf::expr::BoolLiteral{true}, bf::Span{}));
        for (std::size_t i = 0; i < nodes.size(); i += 2) nodes[i].reset();
        ASSERT_EQ(list.size(), 10'000u);
        EXPECT_EQ(list.back().as<bf::expr::IntLiteral>()->value, 9'999);
        EXPECT_TRUE(nodes[1]->as<bf::expr::BoolLiteral>()->value);
    }
    EXPECT_LE(bf::tree_memory::chunks_in_use(), before + 1);
}

}  // namespace

// Blocks made after start_new_chunk come from a chunk of their own, which starts over from its
// first block once they are all released, although a block made before it lives on: statements
// read one at a time behind long-lived declarations reuse the same few pages.
TEST(TreeMemory, ANewChunkStartsOverBehindLongLivedBlocks) {
    namespace tm = bf::tree_memory;
    warm_up();
    constexpr std::uintptr_t kChunk = std::uintptr_t{2} << 20;
    auto chunk = [&](void* p) { return reinterpret_cast<std::uintptr_t>(p) & ~(kChunk - 1); };
    void* kept = tm::allocate(64);
    tm::start_new_chunk();
    void* first = tm::allocate(64);
    void* second = tm::allocate(200);
    EXPECT_NE(chunk(first), chunk(kept));
    EXPECT_EQ(chunk(second), chunk(first));
    tm::release(second, 200);
    tm::release(first, 64);
    void* again = tm::allocate(64);
    EXPECT_EQ(again, first);
    tm::release(again, 64);
    tm::release(kept, 64);
}
