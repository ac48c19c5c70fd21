/*
 * Tests the S7 I/O driver at three levels: the pure mapping from I/O addresses and PLC values to
 * S7 items and values, a driver built through the factory against a shared node-snap7 server, and
 * failure paths against a port with no listener or a scripted peer. Drivers come from s7_driver,
 * which uses the same factory as other drivers with rack 0 and slot 2. The server is started once
 * per suite and outlives each test's driver, so memory written by one test stays there for later
 * ones. Flag memory is inspected as hex text with two characters per byte.
 */
#include "brannox/io/io_s7.hpp"

#include <gtest/gtest.h>

#include "brannox/net/diag.hpp"
#include "brannox/testing/snap7_server.hpp"
#include "brannox/testing/tpkt_peer.hpp"
#include "io_test_support.hpp"

using namespace brannox::io;
using namespace brannox::io::test_support;
using brannox::s7::S7Area;
using brannox::s7::S7DataType;
using brannox::s7::S7Value;
using brannox::stc::plc_value_debug_text;
using brannox::stc::PlcValue;
namespace t = brannox::testing;

namespace {

std::unique_ptr<IoDriver> s7_driver(std::uint16_t port) {
    return factory_driver("s7", port, [](DriverConfig& c) {
        c.s7_rack = 0;
        c.s7_slot = 2;
    });
}

}  // namespace

// Each address maps to an item of count 1 with db_number 0: Memory goes to Flags, Input to Inputs
// and Output to Outputs, and the bit is kept only for bit addresses. The index is cut to 16 bits,
// so MW70000 starts at 70000 - 65536 = 4464.
TEST(S7Items, AddressesMapToAreaStartTypeAndBit) {
    struct Case {
        IoAddress address;
        S7Area area;
        S7DataType type;
        std::uint16_t start;
        std::uint8_t bit;
    };
    const Case cases[] = {
        {addr(IoArea::Memory, IoSize::Bit, 10, 3), S7Area::Flags, S7DataType::Bit, 10, 3},
        {addr(IoArea::Input, IoSize::Word, 4), S7Area::Inputs, S7DataType::Word, 4, 0},
        {addr(IoArea::Output, IoSize::DWord, 8), S7Area::Outputs, S7DataType::DWord, 8, 0},
        {addr(IoArea::Memory, IoSize::Real, 24), S7Area::Flags, S7DataType::Real, 24, 0},
        {mw(70000), S7Area::Flags, S7DataType::Word, 4464, 0},  // the low 16 bits
    };
    for (const auto& c : cases) {
        auto i = s7_item_for(c.address);
        EXPECT_EQ(i.area, c.area);
        EXPECT_EQ(i.data_type, c.type);
        EXPECT_EQ(i.start, c.start);
        EXPECT_EQ(i.bit, c.bit);
        EXPECT_EQ(i.db_number, 0);
        EXPECT_EQ(i.count, 1);
    }
    // Reading back, a DWord reinterprets its bits as a signed Dint, so 0xFFFFFFFF becomes -1; a
    // Word stays a Word, and an S7 string reads as Dint(0).
    EXPECT_EQ(plc_value_from_s7(S7Value::dword(0xFFFFFFFF)), PlcValue::Dint(-1));
    EXPECT_EQ(plc_value_from_s7(S7Value::word(65535)), PlcValue::Word(65535));
    EXPECT_EQ(plc_value_from_s7(S7Value::string("x")), PlcValue::Dint(0));
}

// An integer is accepted if it fits the signed or unsigned range of the width and is sent as the
// unsigned bit pattern: for a word, -32768 becomes 0x8000 = 32768, while 65536 and -32769 are
// refused. A bit takes only 0 or 1, a Real cannot go to an integer address though an integer can
// go to a Real one, and Dword, Time and String values come out as zero of the address width.
TEST(S7Values, WrittenAtTheWidthOfTheAddress) {
    const auto bit = addr(IoArea::Memory, IoSize::Bit, 0, 3);
    const auto byte = addr(IoArea::Memory, IoSize::Byte, 0);
    const auto dword = addr(IoArea::Memory, IoSize::DWord, 0);
    const auto real = addr(IoArea::Memory, IoSize::Real, 0);
    struct Case {
        PlcValue value;
        IoAddress address;
        std::string expected;  // the S7 value's debug text, or the refusal
    };
    const Case cases[] = {
        {PlcValue::Dint(42), mw(50), "Word(42)"},
        {PlcValue::Dint(-1), mw(50), "Word(65535)"},
        {PlcValue::Dint(65535), mw(50), "Word(65535)"},
        {PlcValue::Dint(-32768), mw(50), "Word(32768)"},
        {PlcValue::Dint(65536), mw(50), "S7 write: value 65536 does not fit a word address"},
        {PlcValue::Dint(-32769), mw(50), "S7 write: value -32769 does not fit a word address"},
        {PlcValue::Int(-1), mw(50), "Word(65535)"},
        {PlcValue::Bool(true), mw(50), "Word(1)"},
        {PlcValue::Bool(true), bit, "Bit(true)"},
        {PlcValue::Dint(1), bit, "Bit(true)"},
        {PlcValue::Dint(2), bit, "S7 write: value 2 does not fit a bit address"},
        {PlcValue::Int(-128), byte, "Byte(128)"},
        {PlcValue::Int(300), byte, "S7 write: value 300 does not fit a byte address"},
        {PlcValue::Dint(-1), dword, "DWord(4294967295)"},
        {PlcValue::Word(7), dword, "DWord(7)"},
        {PlcValue::Real(1.5f), real, "Real(1.500000)"},
        {PlcValue::Dint(5), real, "Real(5.000000)"},
        {PlcValue::Real(1.5f), mw(50), "S7 write: a Real value does not fit a word address"},
        {PlcValue::Dword(5), byte, "Byte(0)"},
        {PlcValue::Time(100), mw(50), "Word(0)"},
        {PlcValue::String("x"), bit, "Bit(false)"},
    };
    for (const auto& c : cases) {
        auto r = s7_value_for(c.value, c.address);
        // Both outcomes become one string, so one expectation covers values and refusals; the PLC
        // value's debug text labels a failing case.
        EXPECT_EQ(r.ok() ? brannox::s7::debug_text(*r) : r.error(), c.expected) << plc_value_debug_text(c.value);
    }
}

// One server serves the whole suite, created in SetUpTestSuite and deleted after it; each test
// gets its own driver, and SetUp stops the test if the server did not come up.
class S7DriverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new t::Snap7Server(); }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        ASSERT_TRUE(server_->ready()) << "node-snap7 server did not start";
        driver_ = s7_driver(server_->port());
        ASSERT_TRUE(driver_);
    }
    static t::Snap7Server* server_;
    std::unique_ptr<IoDriver> driver_;
};
t::Snap7Server* S7DriverTest::server_ = nullptr;

TEST_F(S7DriverTest, ReadsDirectAddresses) {
    EXPECT_EQ(driver_->name(), "s7");
    // One read may mix areas and widths; results come back in request order and converted as in
    // the mapping tests, so the DWord at MD20 reads as a signed Dint.
    auto r = driver_->read_inputs({addr(IoArea::Memory, IoSize::Bit, 10, 3), addr(IoArea::Memory, IoSize::Byte, 1),
                                   mw(2), addr(IoArea::Memory, IoSize::DWord, 20), addr(IoArea::Input, IoSize::Word, 4),
                                   addr(IoArea::Memory, IoSize::Real, 24)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"Bool(true)", "Byte(1)", "Word(515)", "Dint(-1)", "Word(4660)",
                                                   "Real(1.5)"}));
}

TEST_F(S7DriverTest, WritesLandAtTheirAddressesWidth) {
    // MW50 is written last, after five writes that fill MB60 through MB71 without gaps: bit 60.0,
    // byte 61, word 62, dword 64 and real 68.
    auto w = driver_->write_outputs({{addr(IoArea::Memory, IoSize::Bit, 60, 0), PlcValue::Bool(true)},
                                     {addr(IoArea::Memory, IoSize::Byte, 61), PlcValue::Byte(0xAB)},
                                     {mw(62), PlcValue::Int(-1)},
                                     {addr(IoArea::Memory, IoSize::DWord, 64), PlcValue::Dint(-70000)},
                                     {addr(IoArea::Memory, IoSize::Real, 68), PlcValue::Real(-2.5f)},
                                     {mw(50), PlcValue::Dint(42)}});
    ASSERT_TRUE(w.ok()) << w.error();
    const std::string flags = server_->area("MK");
    EXPECT_EQ(flags.substr(100, 4), "002a");  // MW50: the word 42, MB52 untouched
    EXPECT_EQ(flags.substr(104, 2), "34");
    // Offset 120 is MB60, and 24 characters cover the twelve bytes through MB71.
    EXPECT_EQ(flags.substr(120, 24), "3dabfffffffeee90c0200000");
}

TEST_F(S7DriverTest, RefusedAddressesFailAndLaterWritesAreNotSent) {
    // The server rejects the second item, MW1000, with 0x05, and the whole read fails rather than
    // giving partial values.
    auto r = driver_->read_inputs({mw(2), mw(1000)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "S7 read: Read failed: S7 Read Var item 2 error: 0x05");
    int jobs = 0;
    // The sink counts each Write Var job the driver logs; the previous sink is kept so it can be
    // restored at the end.
    auto previous = brannox::diag::set_sink([&](const brannox::diag::Event& e) {
        if (e.message.rfind("Write Var job:", 0) == 0) ++jobs;
    });
    auto w = driver_->write_outputs({{mw(80), PlcValue::Word(1)}, {mw(1000), PlcValue::Word(2)}, {mw(82), PlcValue::Word(3)}});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "S7 write: Write failed: S7 Write Var item error: 0x05");
    // Two jobs means MW80 and the refused MW1000 were each sent on their own and the driver
    // stopped at the first failure.
    EXPECT_EQ(jobs, 2);
    // Offset 160 is MB80: MW80 holds the written 1, while MW82 keeps its earlier content.
    EXPECT_EQ(server_->area("MK").substr(160, 8), "00015253");  // the third never landed
    // A value too wide for its address is refused before anything is sent.
    auto wide = driver_->write_outputs({{mw(84), PlcValue::Dint(70000)}});
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error(), "S7 write: value 70000 does not fit a word address");
    // Still two, because the width check runs before any job is sent.
    EXPECT_EQ(jobs, 2);
    brannox::diag::set_sink(previous);
    // Item errors leave the connection up.
    EXPECT_TRUE(driver_->is_connected());
}

TEST_F(S7DriverTest, DisconnectTwiceThenNotConnected) {
    // A second disconnect does nothing more; afterwards read and write fail with the same text,
    // even for an empty write list.
    driver_->disconnect();
    EXPECT_FALSE(driver_->is_connected());
    driver_->disconnect();
    EXPECT_EQ(driver_->read_inputs({mw(2)}).error(), "S7 not connected");
    EXPECT_EQ(driver_->write_outputs({}).error(), "S7 not connected");
}

TEST(S7DriverFactory, ConnectFailuresCarryTheirPrefix) {
    // The factory connects at once, so a port with no listener makes create_driver itself fail,
    // with the S7 connect prefix over the client's text.
    const auto closed = t::free_port();
    DriverConfig c;
    c.protocol = "s7";
    c.host = "127.0.0.1";
    c.port = closed;
    auto r = create_driver(c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "S7 connect: Connection failed: 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
}

TEST(S7DriverFaults, SilentPlcEndsTheReadWithATimeoutText) {
    // The peer accepts the S7 connection through accept_s7 and then runs its read_job calls; the
    // read under test has to end by the client's own timeout.
    t::ScriptedPeer peer([](int fd) {
        if (!t::accept_s7(fd)) return;
        t::read_job(fd);
        t::read_job(fd, 8000);
    });
    auto driver = s7_driver(peer.port());
    ASSERT_TRUE(driver);
    auto* s7 = dynamic_cast<S7Driver*>(driver.get());
    ASSERT_NE(s7, nullptr);
    // Reaching the client needs the concrete S7Driver; the 600 ms set here is echoed in the error
    // text.
    s7->client().set_timeout(std::chrono::milliseconds(600));
    auto r = driver->read_inputs({mw(5)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "S7 read: Timeout: S7 read timeout (600ms)");
    // A driver whose read timed out can still be disconnected and then reports not connected.
    driver->disconnect();
    EXPECT_FALSE(driver->is_connected());
}
