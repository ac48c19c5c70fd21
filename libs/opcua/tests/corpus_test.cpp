// The fuzz target's seed corpus, recorded from node-opcua talking to this client, decodes in the
// normal test run: every reply of every recorded stream decodes, and the target runs on each.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "decode_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(FuzzCorpus, RecordedServerStreamsDecodeWhole) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BRANNOX_OPCUA_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        const auto report = brannox::opcua::fuzzing::decode_server_stream(bytes);
        EXPECT_FALSE(report.failed) << entry.path();
        EXPECT_GE(report.replies, 2) << entry.path();
        EXPECT_EQ(report.decoded, report.replies) << entry.path();
        // The fuzz target itself, with both receive buffers.
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++files;
    }
    EXPECT_GE(files, 4);
}
