// The S7 client against a real S7 server (node-snap7), whose areas are looked at apart from the
// client after writes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "brannox/net/diag.hpp"
#include "brannox/s7/client.hpp"
#include "brannox/testing/snap7_server.hpp"

using namespace brannox::s7;
namespace t = brannox::testing;

namespace {

// Sets only type, area, start and bit; db_number and the other fields keep S7Item's defaults,
// which is why the DataBlock read sets db_number afterwards.
S7Item item(S7DataType type, S7Area area, std::uint16_t start, std::uint8_t bit = 0) {
    S7Item i;
    i.data_type = type;
    i.area = area;
    i.start = start;
    i.bit = bit;
    return i;
}

// Both servers are shared by every test of the suite, one with its own PDU size and one started
// with 240. Each test gets a fresh client_ connected to the first one.
class S7Snap7Test : public ::testing::Test {
  protected:
    // The servers start once per suite, so what one test writes stays for the next; the writes
    // land at flag bytes 100 to 143, apart from the bytes 1 to 27 that the other tests read.
    static void SetUpTestSuite() {
        server_ = new t::Snap7Server();
        small_ = new t::Snap7Server(240);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete small_;
    }
    // A failed ASSERT here ends the test before its body runs, so no test body runs without a
    // connected client_.
    void SetUp() override {
        ASSERT_TRUE(server_->ready()) << "node-snap7 server did not start";
        auto r = client_.connect("127.0.0.1", server_->port(), 0, 2);
        ASSERT_TRUE(r.ok()) << r.error().text();
    }
    // Disconnecting here lets the next test's SetUp connect from scratch on the new fixture's
    // client.
    void TearDown() override { client_.disconnect(); }

    static t::Snap7Server* server_;
    static t::Snap7Server* small_;
    S7Client client_;
};
// Both pointers stay null until SetUpTestSuite runs.
t::Snap7Server* S7Snap7Test::server_ = nullptr;
t::Snap7Server* S7Snap7Test::small_ = nullptr;

}  // namespace

// All nine items go out in a single read call. The expected values are the bytes the server holds
// when it starts, and bits 3 and 4 of flag byte 10 differ.
TEST_F(S7Snap7Test, ReadsEveryKindOfItemInOneJob) {
    const S7Item items[] = {
        item(S7DataType::Bit, S7Area::Flags, 10, 3),  item(S7DataType::Bit, S7Area::Flags, 10, 4),
        item(S7DataType::Byte, S7Area::Flags, 1),     item(S7DataType::Word, S7Area::Flags, 2),
        item(S7DataType::DWord, S7Area::Flags, 20),   item(S7DataType::Word, S7Area::Inputs, 4),
        item(S7DataType::Real, S7Area::Flags, 24),    item(S7DataType::Byte, S7Area::Outputs, 9),
        item(S7DataType::Byte, S7Area::DataBlock, 5),
    };
    // The array is const, so it is copied into a vector in order to give the last (DataBlock) item
    // db_number 1.
    auto with_db = std::vector<S7Item>(std::begin(items), std::end(items));
    with_db.back().db_number = 1;
    auto r = client_.read(with_db);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Word and DWord values are big-endian: flag bytes 2 and 3 (0x02, 0x03) read as the word
    // 0x0203.
    EXPECT_EQ(*r, (std::vector<S7Value>{S7Value::bit(true), S7Value::bit(false), S7Value::byte(1),
                                        S7Value::word(0x0203), S7Value::dword(0xFFFFFFFF),
                                        S7Value::word(0x1234), S7Value::real(1.5f), S7Value::byte(9),
                                        S7Value::byte(5)}));
}

// Each write is checked against the server's own view: the whole MK area comes back as hex, two
// characters per byte. For example, at 120 the check compares characters 240 to 243 with "ffff".
TEST_F(S7Snap7Test, WritesLandWhereTheServerShowsThem) {
    struct Case {
        S7Item item;
        S7Value value;
        std::size_t at;
        const char* bytes;  // the flag bytes at `at` afterwards, hexadecimal
    };
    // The two bit cases show that a bit write changes only its own bit of the byte. Real is IEEE
    // 754 big-endian, so -2.5f is c0200000.
    const Case cases[] = {
        {item(S7DataType::Bit, S7Area::Flags, 100, 1), S7Value::bit(true), 100, "66"},   // 0x64 | 0x02
        {item(S7DataType::Bit, S7Area::Flags, 101, 0), S7Value::bit(false), 101, "64"},  // 0x65 & ~0x01
        {item(S7DataType::Byte, S7Area::Flags, 110), S7Value::byte(0xAB), 110, "ab"},
        {item(S7DataType::Word, S7Area::Flags, 120), S7Value::word(0xFFFF), 120, "ffff"},
        {item(S7DataType::DWord, S7Area::Flags, 130), S7Value::dword(0x01020304), 130, "01020304"},
        {item(S7DataType::Real, S7Area::Flags, 140), S7Value::real(-2.5f), 140, "c0200000"},
    };
    for (const auto& c : cases) {
        auto r = client_.write(c.item, c.value);
        ASSERT_TRUE(r.ok()) << debug_text(c.value) << ": " << r.error().text();
        const std::string flags = server_->area("MK");
        const std::string expected = c.bytes;
        EXPECT_EQ(flags.substr(2 * c.at, expected.size()), expected) << debug_text(c.value);
    }
}

// Flag word 1000 lies outside the server's area. The read names the refused item by its one-based
// place in the request (the second), and the write names no item. The last check shows that a
// refusal leaves the connection open.
TEST_F(S7Snap7Test, AddressesOutsideTheAreaAreRefused) {
    const S7Item items[] = {item(S7DataType::Word, S7Area::Flags, 2),
                            item(S7DataType::Word, S7Area::Flags, 1000)};
    auto r = client_.read(items);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Read failed: S7 Read Var item 2 error: 0x05");
    auto w = client_.write(item(S7DataType::Word, S7Area::Flags, 1000), S7Value::word(1));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), "Write failed: S7 Write Var item error: 0x05");
    EXPECT_TRUE(client_.connected());
}

// 45 words at Outputs 0, 2, …, 88 need three Read Var jobs with either server: 20+20+5 at a PDU
// size of 480 and 16+16+13 at 240. The jobs are counted from the diagnostic messages.
TEST_F(S7Snap7Test, FortyFiveAddressesInThreeJobsOnEitherPduSize) {
    for (auto* server : {server_, small_}) {
        S7Client client;
        ASSERT_TRUE(server->ready());
        ASSERT_TRUE(client.connect("127.0.0.1", server->port(), 0, 2).ok());
        std::vector<S7Item> items;
        for (std::uint16_t i = 0; i < 45; ++i)
            items.push_back(item(S7DataType::Word, S7Area::Outputs, static_cast<std::uint16_t>(2 * i)));
        int jobs = 0;
        // set_sink gives back the sink it replaces; restoring it right after the read stops later
        // events from reaching the captured `jobs`.
        auto previous = brannox::diag::set_sink([&](const brannox::diag::Event& e) {
            if (e.message.rfind("Read Var job:", 0) == 0) ++jobs;
        });
        auto r = client.read(items);
        brannox::diag::set_sink(previous);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(jobs, 3) << "PDU size " << client.pdu_size();
        ASSERT_EQ(r->size(), 45u);
        for (std::size_t i = 0; i < 45; ++i) {
            // Each output byte n holds n, so word i is bytes 2i and 2i+1. For example, i = 5 gives
            // 0x0A0B and i = 44 gives 0x5859.
            const auto b = static_cast<std::uint16_t>((2 * i) & 0xFF);
            EXPECT_EQ((*r)[i], S7Value::word(static_cast<std::uint16_t>(b << 8 | ((b + 1) & 0xFF)))) << i;
        }
    }
    // The client connected to the first server in SetUp has the PDU size 480.
    EXPECT_EQ(client_.pdu_size(), 480);
}

// Records the replies of a real server as seeds for the fuzz target's corpus; run by hand with
// BRANNOX_RECORD_S7_CORPUS=1 after changing what the client asks for.
TEST_F(S7Snap7Test, RecordCorpus) {
    // Recording rewrites files in the corpus directory, so it happens only when the variable is
    // set.
    if (!std::getenv("BRANNOX_RECORD_S7_CORPUS")) GTEST_SKIP() << "recording not asked for";
    std::vector<std::string> replies;
    // Each "reply " event carries a reply as hex after its 6-character prefix.
    auto previous = brannox::diag::set_sink([&](const brannox::diag::Event& e) {
        if (e.message.rfind("reply ", 0) == 0) replies.push_back(e.message.substr(6));
    });
    const S7Item items[] = {item(S7DataType::Bit, S7Area::Flags, 10, 3), item(S7DataType::Byte, S7Area::Flags, 1),
                            item(S7DataType::Word, S7Area::Flags, 2), item(S7DataType::Real, S7Area::Flags, 24),
                            item(S7DataType::DWord, S7Area::Flags, 20)};
    (void)client_.read(items);
    // Five exchanges give five replies in order: a good read, a refused read, a good write, a
    // refused write, and a Setup Communication. That last reply comes from a fresh client, because
    // client_'s own setup happened before the sink was installed.
    const S7Item refused[] = {item(S7DataType::Word, S7Area::Flags, 1000)};
    (void)client_.read(refused);
    (void)client_.write(items[2], S7Value::word(3));
    (void)client_.write(refused[0], S7Value::word(3));
    S7Client fresh;
    (void)fresh.connect("127.0.0.1", server_->port(), 0, 2);
    brannox::diag::set_sink(previous);
    // Selector byte of the fuzz target: 0 setup, 1 read (with the item types), 2 write.
    const std::vector<std::vector<std::uint8_t>> heads = {{1, 5, 0, 1, 2, 4, 3}, {1, 1, 2}, {2}, {2}, {0}};
    ASSERT_EQ(replies.size(), heads.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        // File i gets head i followed by the bytes of reply i.
        std::ofstream out(std::filesystem::path(BRANNOX_FUZZ_CORPUS) / ("snap7-" + std::to_string(i)),
                          std::ios::binary);
        for (auto b : heads[i]) out.put(static_cast<char>(b));
        // Hex pairs are decoded two characters at a time; the k + 1 bound ignores a lone trailing
        // character.
        for (std::size_t k = 0; k + 1 < replies[i].size(); k += 2)
            out.put(static_cast<char>(std::stoi(replies[i].substr(k, 2), nullptr, 16)));
    }
}
