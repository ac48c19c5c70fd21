/*
 * Tests the Modbus I/O driver. One part covers mapping addresses to registers and converting
 * values both ways. Another runs reads and writes against a pymodbus server started once per
 * suite. Scripted peers cover a write rejected mid-list and a device that never answers.
 * peek_holding reads registers past the driver with libmodbus, only in builds that define
 * BRANNOX_HAVE_LIBMODBUS.
 */
#include "brannox/io/io_modbus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "brannox/testing/libmodbus_peek.hpp"
#include "brannox/testing/mbap_peer.hpp"
#include "brannox/testing/modbus_server.hpp"
#include "io_test_support.hpp"

using namespace std::chrono_literals;
using namespace brannox::io;
using namespace brannox::io::test_support;
using brannox::stc::plc_value_debug_text;
using brannox::stc::PlcValue;
namespace t = brannox::testing;

namespace {

std::unique_ptr<IoDriver> connect_driver(std::uint16_t port) {
    // Every driver in this file talks to unit id 1.
    return factory_driver("modbus", port, [](DriverConfig& c) { c.unit_id = 1; });
}

}  // namespace

// Input addresses map to input registers, while Output and Memory map to holding registers, Memory
// offset by 1000. The register number wraps at 65536: Memory 65000 gives 66000 - 65536 = 464, and
// Output 65539 gives 3. DWord maps to Int32 and every other size to UInt16, a bit address reading
// its whole register. Scale stays 1.0 and the name empty.
TEST(ModbusRegisterFor, MapsAreasSizesAndWrapsTheAddressSpace) {
    struct Case {
        IoAddress address;
        const char* type;
        std::uint16_t reg;
        brannox::modbus::ModbusDataType data_type;
    };
    using DT = brannox::modbus::ModbusDataType;
    const Case cases[] = {
        {addr(IoArea::Input, IoSize::Word, 5), "input", 5, DT::UInt16},
        {addr(IoArea::Output, IoSize::Word, 5), "holding", 5, DT::UInt16},
        {addr(IoArea::Memory, IoSize::Word, 5), "holding", 1005, DT::UInt16},
        {addr(IoArea::Memory, IoSize::DWord, 10), "holding", 1010, DT::Int32},
        {addr(IoArea::Input, IoSize::DWord, 4), "input", 4, DT::Int32},
        {addr(IoArea::Input, IoSize::Bit, 0, 3), "input", 0, DT::UInt16},
        {addr(IoArea::Output, IoSize::Byte, 7), "holding", 7, DT::UInt16},
        {addr(IoArea::Output, IoSize::Real, 8), "holding", 8, DT::UInt16},
        {addr(IoArea::Memory, IoSize::Word, 0), "holding", 1000, DT::UInt16},
        {addr(IoArea::Memory, IoSize::Word, 65000), "holding", 464, DT::UInt16},
        {addr(IoArea::Output, IoSize::Word, 65536 + 3), "holding", 3, DT::UInt16},
    };
    for (const auto& c : cases) {
        auto r = modbus_register_for(c.address);
        EXPECT_EQ(r.register_type, c.type);
        EXPECT_EQ(r.address, c.reg);
        EXPECT_EQ(r.data_type, c.data_type);
        EXPECT_EQ(r.scale, 1.0);
        EXPECT_EQ(r.name, "");
    }
}

// Outbound, Bool, Byte and Word go as U16, Int as I16, Dint as I32 and Real as F32. Dword, Time
// and String fall back to U16 0. Inbound, a double becomes Real, and 1e300 overflows float to
// infinity. Bit 21 is taken modulo 16, giving bit 5, and 0x20 has bit 5 set, so it reads true.
// U16, I16 and I32 become Word, Int and Dint.
TEST(ModbusValues, ConversionsBothWays) {
    using brannox::modbus::ModbusValue;
    using K = ModbusValue::Kind;
    struct Out {
        PlcValue value;
        K kind;
        double number;
    };
    const Out outs[] = {
        {PlcValue::Bool(true), K::U16, 1},        {PlcValue::Bool(false), K::U16, 0},
        {PlcValue::Byte(200), K::U16, 200},       {PlcValue::Int(-1), K::I16, -1},
        {PlcValue::Dint(-70000), K::I32, -70000}, {PlcValue::Real(3.5f), K::F32, 3.5},
        {PlcValue::Word(65535), K::U16, 65535},   {PlcValue::Dword(9), K::U16, 0},
        {PlcValue::Time(5), K::U16, 0},           {PlcValue::String("x"), K::U16, 0},
    };
    for (const auto& o : outs) {
        auto m = modbus_value_from_plc(o.value);
        EXPECT_EQ(m.kind, o.kind) << plc_value_debug_text(o.value);
        EXPECT_EQ(m.number, o.number) << plc_value_debug_text(o.value);
    }
    auto word = addr(IoArea::Input, IoSize::Word, 0);
    auto bit5 = addr(IoArea::Input, IoSize::Bit, 0, 21);  // bit number taken modulo 16
    EXPECT_EQ(plc_value_from_modbus(ModbusValue::f64(7), word), PlcValue::Real(7));
    EXPECT_EQ(plc_value_from_modbus(ModbusValue::f64(1e300), word),
              PlcValue::Real(std::numeric_limits<float>::infinity()));
    EXPECT_EQ(plc_value_from_modbus(ModbusValue::u16(0x20), bit5), PlcValue::Bool(true));
    EXPECT_EQ(plc_value_from_modbus(ModbusValue::u16(0x20), word), PlcValue::Word(0x20));
    EXPECT_EQ(plc_value_from_modbus(ModbusValue::i16(-3), word), PlcValue::Int(-3));
    EXPECT_EQ(plc_value_from_modbus(ModbusValue::i32(-3), word), PlcValue::Dint(-3));
}

// The server lives for the whole suite, so register values written by one test can be seen by
// later tests; each test gets its own connected driver.
class ModbusDriverServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new t::PymodbusServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->ready()) << "pymodbus server did not start";
        driver_ = connect_driver(server_->port());
        ASSERT_TRUE(driver_);
    }
    static std::vector<std::uint16_t> peek_holding(int address, int count) {
        return t::peek_holding(server_->port(), address, count);
    }
    static t::PymodbusServer* server_;
    std::unique_ptr<IoDriver> driver_;
};
t::PymodbusServer* ModbusDriverServerTest::server_ = nullptr;

// Unlike plc_value_from_modbus, every value read through the driver comes back as a Real. High
// word first, 0x0001 0x0002 reads as 65538, and 0xFFFF 0xFFFE as -2. A register the server refuses
// reads as NaN while the call as a whole still succeeds.
TEST_F(ModbusDriverServerTest, ReadsDirectAddressesAsReals) {
    auto r = driver_->read_inputs({
        mw(5),                                   // holding 1005
        addr(IoArea::Input, IoSize::DWord, 4),   // input 4-5 as Int32, high word first
        addr(IoArea::Input, IoSize::DWord, 6),   // 0xFFFF 0xFFFE
        addr(IoArea::Input, IoSize::Bit, 2, 3),  // the whole input register 2
        qw(7),
        mw(500),  // holding 1500: refused by the server
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"Real(4242.0)", "Real(65538.0)", "Real(-2.0)",
                                                   "Real(2.0)", "Real(7.0)", "Real(NaN)"}));
    auto empty = driver_->read_inputs({});
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// Outbound values are adjusted to fit: negative Int clamps to 0, Real truncates, and Dword writes
// 0. -70000 is 0xFFFEEE90, so registers 1020 and 1021 hold 0xFFFE then 0xEE90, high word first.
// Read back through the driver, each one is a Real.
TEST_F(ModbusDriverServerTest, WritesLandInTheServersRegisters) {
    auto r = driver_->write_outputs({
        {mw(10), PlcValue::Dint(42)},       // holding 1010
        {qw(50), PlcValue::Int(-1)},        // clamps to 0
        {qw(51), PlcValue::Real(3.7f)},     // truncates to 3
        {qw(52), PlcValue::Dword(123456)},  // not a register kind: 0
        {addr(IoArea::Memory, IoSize::DWord, 20), PlcValue::Dint(-70000)},  // 1020-1021
    });
    ASSERT_TRUE(r.ok()) << r.error();
    auto back = driver_->read_inputs(
        {mw(10), qw(50), qw(51), qw(52), addr(IoArea::Memory, IoSize::DWord, 20)});
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(texts(*back), (std::vector<std::string>{"Real(42.0)", "Real(0.0)", "Real(3.0)",
                                                      "Real(0.0)", "Real(-70000.0)"}));
#ifdef BRANNOX_HAVE_LIBMODBUS
    EXPECT_EQ(peek_holding(1010, 1), (std::vector<std::uint16_t>{42}));
    EXPECT_EQ(peek_holding(50, 3), (std::vector<std::uint16_t>{0, 3, 0}));
    EXPECT_EQ(peek_holding(1020, 2), (std::vector<std::uint16_t>{0xFFFE, 0xEE90}));
#endif
}

// Pairs are written in order: 1099 takes 9 before the write to 1100 is rejected. The failure
// leaves the connection up.
TEST_F(ModbusDriverServerTest, RejectedWriteStopsTheListWithLayeredText) {
    auto r = driver_->write_outputs({{mw(99), PlcValue::Int(9)}, {mw(100), PlcValue::Int(8)}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error(),
        "Modbus write: Write failed: Device rejected write (IllegalDataAddress) \u2014 device "
        "may not support writes");
    EXPECT_TRUE(driver_->is_connected());
#ifdef BRANNOX_HAVE_LIBMODBUS
    EXPECT_EQ(peek_holding(1099, 1), (std::vector<std::uint16_t>{9}));
#endif
}

// Once disconnected, reads still succeed, with Dint 0 for each address (neither NaN nor Real),
// while writes fail.
TEST_F(ModbusDriverServerTest, AfterDisconnectReadsGiveZerosAndWritesFail) {
    driver_->disconnect();
    EXPECT_FALSE(driver_->is_connected());
    driver_->disconnect();
    auto r = driver_->read_inputs({mw(1), mw(2), mw(3)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"Dint(0)", "Dint(0)", "Dint(0)"}));
    auto w = driver_->write_outputs({{mw(1), PlcValue::Dint(1)}});
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "Modbus write: Not connected");
}

TEST(ModbusDriverScripted, LaterPairsAreNotSentAfterARejectedWrite) {
    std::vector<std::uint16_t> written;
    // The peer records the first word of each request. It answers with exception code 2 when that
    // word is 1 and echoes every other request.
    t::ScriptedPeer peer([&](int fd) {
        while (auto rq = t::read_request(fd, 2000)) {
            written.push_back(rq->word(0));
            if (rq->word(0) == 1)
                t::reply_exception(fd, *rq, 2);
            else
                t::reply_write_echo(fd, *rq);
        }
    });
    {
        auto driver = connect_driver(peer.port());
        ASSERT_TRUE(driver);
        auto r = driver->write_outputs(
            {{qw(0), PlcValue::Int(1)}, {qw(1), PlcValue::Int(2)}, {qw(2), PlcValue::Int(3)}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(),
                  "Modbus write: Write failed: Device rejected write (IllegalDataAddress) \u2014 "
                  "device may not support writes");
    }  // releasing the driver closes the connection and ends the peer's loop
    std::this_thread::sleep_for(100ms);
    // {0, 1} means the write stopped after the rejected second pair, so qw(2) was never sent.
    EXPECT_EQ(written, (std::vector<std::uint16_t>{0, 1}));
}

// The peer takes one request and sleeps without replying. The driver's read gives up, reports NaN
// for that address instead of an error, and stays connected.
TEST(ModbusDriverScripted, SilentDeviceReadsAsNan) {
    t::ScriptedPeer peer([](int fd) {
        t::read_request(fd, 8000);
        std::this_thread::sleep_for(6s);
    });
    auto driver = connect_driver(peer.port());
    ASSERT_TRUE(driver);
    auto r = driver->read_inputs({mw(1)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(texts(*r), std::vector<std::string>{"Real(NaN)"});
    EXPECT_TRUE(driver->is_connected());
}
