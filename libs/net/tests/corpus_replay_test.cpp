// A fuzz target's seed corpus (replies recorded from the peers, and cut and corrupted forms of
// them) replayed through the target in the normal test run; compiled into a library's tests by
// brannox_add_corpus_replay, which names the corpus and the test suite.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(BRANNOX_CORPUS_SUITE, EverySeedRunsThroughTheFuzzTarget) {
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BRANNOX_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        // Every prefix too: a reply cut anywhere must be handled as well as the whole one.
        for (std::size_t n = 0; n <= bytes.size(); ++n)
            EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), n), 0) << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 4u);
}
