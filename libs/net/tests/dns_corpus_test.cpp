// The DNS reader's seed corpus (responses of the test responders and broken forms of them)
// replayed through the fuzz target in the normal test run, every prefix of each seed too.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(DnsPacketCorpus, EverySeedRunsThroughTheFuzzTarget) {
    std::size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BRANNOX_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        for (std::size_t n = 0; n <= bytes.size(); ++n)
            EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), n), 0) << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 3u);
}
