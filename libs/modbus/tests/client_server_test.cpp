// The client against a real, independent Modbus/TCP server (pymodbus); libmodbus, a second
// independent implementation, looks at the server's registers after writes.

#include <gtest/gtest.h>

#include <cmath>

#include "brannox/modbus/client.hpp"
#include "brannox/testing/libmodbus_peek.hpp"
#include "brannox/testing/modbus_server.hpp"

using namespace brannox::modbus;

namespace {

class ModbusServerTest : public ::testing::Test {
  protected:
    // One server serves the whole suite. Each test gets a fresh fixture, and with it its own
    // client connection.
    static void SetUpTestSuite() { server_ = new brannox::testing::PymodbusServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(server_->ready())
            << "pymodbus server did not start (python3-pymodbus missing?)";
        auto r = client_.connect(
            {"127.0.0.1", server_->port(), 1, "brannox-plc", WordOrder::HighWordFirst});
        ASSERT_TRUE(r.ok()) << r.error().text();
    }

    static ModbusRequest rq(const char* type, std::uint16_t address,
                            ModbusDataType dt = ModbusDataType::UInt16, double scale = 1.0) {
        return ModbusRequest{"", type, scale, address, dt};
    }

    // Keeps only the numeric part of each value, in request order.
    std::vector<double> numbers(const std::vector<ModbusRequest>& requests) {
        std::vector<double> out;
        for (auto& v : client_.read(requests)) out.push_back(v.number);
        return out;
    }

    // Reads the server's registers through a second Modbus implementation, independent of the
    // client under test.
    static std::vector<std::uint16_t> peek_holding(int address, int count) {
        return brannox::testing::peek_holding(server_->port(), address, count);
    }

    static brannox::testing::PymodbusServer* server_;
    ModbusClient client_;
};
brannox::testing::PymodbusServer* ModbusServerTest::server_ = nullptr;

}  // namespace

TEST_F(ModbusServerTest, ReadsEveryRegisterKindAndDataType) {
    auto v = numbers({
        rq("holding", 1005),
        rq("input", 4, ModbusDataType::Int32),
        rq("input", 6, ModbusDataType::Int32),
        rq("input", 10, ModbusDataType::Float32),
        rq("coil", 0),
        rq("coil", 1),
        rq("coil", 3),
        rq("discrete", 0),
        rq("discrete", 1),
        rq("holding", 20, ModbusDataType::UInt16, 0.5),
    });
    // The merge rules give one holding span, two input spans (4 to 8, then 10), two coil spans (0
    // to 2, then 3), one discrete span and one more holding span. The 0.5 scale turns a raw 20
    // into 10.
    EXPECT_EQ(v, (std::vector<double>{4242, 65538, -2, 1.5, 1, 0, 1, 0, 1, 10}));
}

TEST_F(ModbusServerTest, NeighbouringRequestsShareOneReadAndIllegalSpansGiveNan) {
    auto [tx, rx] = brannox::net::make_queue<ModbusTrafficEntry>();
    client_.attach_trace(tx);
    auto v = numbers({rq("holding", 1000), rq("holding", 1001), rq("holding", 1002),
                      rq("holding", 5000), rq("input", 0)});
    ASSERT_EQ(v.size(), 5u);
    EXPECT_EQ(v[0], 1000);
    EXPECT_EQ(v[2], 1002);
    EXPECT_TRUE(std::isnan(v[3]));  // refused by the server: illegal data address
    EXPECT_EQ(v[4], 0);
    std::vector<ModbusTrafficEntry> trace;
    while (auto e = rx.try_recv()) trace.push_back(*e);
    ASSERT_EQ(trace.size(), 5u);  // TX, RX, TX (refused, no RX), TX, RX
    EXPECT_EQ(trace[0].direction, "TX");
    EXPECT_EQ(trace[0].function_code, 3);
    EXPECT_EQ(trace[0].address, 1000);
    EXPECT_EQ(trace[0].quantity, 3);
    EXPECT_EQ(trace[0].detail, "count=3");
    EXPECT_EQ(trace[1].direction, "RX");
    // 1000, 1001 and 1002 formatted as hex words.
    EXPECT_EQ(trace[1].detail, R"(["0x03E8", "0x03E9", "0x03EA"])");
    EXPECT_EQ(trace[2].address, 5000);
    EXPECT_EQ(trace[3].function_code, 4);
}

TEST_F(ModbusServerTest, SpansFollowListOrderTypeAndOverlap) {
    struct Span {
        std::uint8_t fc;
        std::uint16_t start, quantity;
        bool operator==(const Span&) const = default;
    };
    struct Case {
        std::vector<ModbusRequest> requests;
        std::vector<Span> spans;
        std::vector<double> values;
    };
    using DT = ModbusDataType;
    const Case cases[] = {
        // Overlap: the second request decodes register 1001 alone.
        {{rq("holding", 1000, DT::Int32), rq("holding", 1001)},
         {{3, 1000, 2}},
         {1000 * 65536.0 + 1001, 1001}},
        {{rq("holding", 10), rq("holding", 12)}, {{3, 10, 1}, {3, 12, 1}}, {10, 12}},
        {{rq("input", 5), rq("holding", 6)}, {{4, 5, 1}, {3, 6, 1}}, {2, 6}},
        {{rq("holding", 10), rq("holding", 5)}, {{3, 10, 1}, {3, 5, 1}}, {10, 5}},
        {{rq("holding", 10), rq("holding", 11), rq("holding", 10)}, {{3, 10, 2}}, {10, 11, 10}},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = brannox::net::make_queue<ModbusTrafficEntry>();
        // Attaching again replaces the sink, so each case's queue sees only its own traffic.
        client_.attach_trace(tx);
        EXPECT_EQ(numbers(c.requests), c.values);
        std::vector<Span> spans;
        while (auto e = rx.try_recv())
            if (e->direction == "TX") spans.push_back({e->function_code, e->address, e->quantity});
        EXPECT_EQ(spans, c.spans);
    }
}

TEST_F(ModbusServerTest, LongRunsAreSplitIntoReadsTheDeviceAccepts) {
    std::vector<ModbusRequest> requests;
    for (std::uint16_t a = 0; a < 130; ++a) requests.push_back(rq("holding", a));
    for (std::uint16_t a = 0; a < 100; ++a) requests.push_back(rq("coil", a));
    auto [tx, rx] = brannox::net::make_queue<ModbusTrafficEntry>();
    client_.attach_trace(tx);
    auto v = numbers(requests);
    for (std::uint16_t a = 0; a < 130; ++a) ASSERT_EQ(v[a], a);
    for (std::uint16_t a = 0; a < 100; ++a) ASSERT_EQ(v[130 + a], a % 3 == 0 ? 1 : 0);
    std::vector<std::uint16_t> quantities;
    while (auto e = rx.try_recv())
        if (e->direction == "TX") quantities.push_back(e->quantity);
    // 130 holdings split at the register cap into 125 and 5. The 100 coils fit one bit read.
    EXPECT_EQ(quantities, (std::vector<std::uint16_t>{125, 5, 100}));
}

TEST_F(ModbusServerTest, WritesLandInTheServersRegisters) {
    ASSERT_TRUE(client_.write(rq("holding", 1010), ModbusValue::u16(777)).ok());
    ASSERT_TRUE(
        client_.write(rq("holding", 1020, ModbusDataType::Int32), ModbusValue::i32(-2)).ok());
    ASSERT_TRUE(
        client_.write(rq("holding", 1030, ModbusDataType::Float32), ModbusValue::f32(1.5f)).ok());
    // 70000 saturates to 65535 when written as UInt16.
    ASSERT_TRUE(client_.write(rq("holding", 1040), ModbusValue::f64(70000)).ok());  // clamps
    ASSERT_TRUE(client_.write(rq("coil", 2), ModbusValue::u16(1)).ok());
    EXPECT_EQ(numbers({rq("holding", 1010), rq("holding", 1020, ModbusDataType::Int32)}),
              (std::vector<double>{777, -2}));
#ifdef BRANNOX_HAVE_LIBMODBUS
    EXPECT_EQ(peek_holding(1010, 1), (std::vector<std::uint16_t>{777}));
    // -2 as Int32 with HighWordFirst is 0xFFFF then 0xFFFE, and 1.5f is 0x3FC00000.
    EXPECT_EQ(peek_holding(1020, 2), (std::vector<std::uint16_t>{0xFFFF, 0xFFFE}));
    EXPECT_EQ(peek_holding(1030, 2), (std::vector<std::uint16_t>{0x3FC0, 0x0000}));
    EXPECT_EQ(peek_holding(1040, 1), (std::vector<std::uint16_t>{65535}));
    EXPECT_EQ(brannox::testing::peek_coil(server_->port(), 2), 1);
#endif
}

TEST_F(ModbusServerTest, RejectedWriteNamesTheException) {
    // The server refuses address 5000, so the exception name appears in the error. The connection
    // survives.
    auto r = client_.write(rq("holding", 5000), ModbusValue::u16(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, brannox::DriverError::Kind::WriteFailed);
    EXPECT_EQ(r.error().text(),
              "Write failed: Device rejected write (IllegalDataAddress) \u2014 device may not "
              "support writes");
    EXPECT_TRUE(client_.connected());
}

TEST_F(ModbusServerTest, DisconnectClosesTheConnection) {
    EXPECT_TRUE(client_.disconnect().ok());
    EXPECT_FALSE(client_.connected());
    // A second disconnect finds no connection and returns Ok. A read after disconnecting gives
    // NaN.
    EXPECT_TRUE(client_.disconnect().ok());
    EXPECT_TRUE(std::isnan(numbers({rq("holding", 1)})[0]));
}
