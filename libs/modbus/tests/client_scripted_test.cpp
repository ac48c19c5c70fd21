// The client against scripted peers, for what a real server will not do on demand: stay silent,
// answer late, send garbage, refuse one function code.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "brannox/modbus/client.hpp"
#include "brannox/testing/mbap_peer.hpp"

using namespace std::chrono_literals;
using namespace brannox::modbus;
using brannox::testing::MbapRequest;
using brannox::testing::ScriptedPeer;
namespace t = brannox::testing;

namespace {

// A holding-register request with an empty name and a scale of 1.0.
ModbusRequest holding(std::uint16_t address, ModbusDataType type = ModbusDataType::UInt16) {
    return ModbusRequest{"", "holding", 1.0, address, type};
}

void connect(ModbusClient& client, const ScriptedPeer& peer, std::uint8_t unit = 1) {
    auto r =
        client.connect({"127.0.0.1", peer.port(), unit, "brannox-plc", WordOrder::HighWordFirst});
    ASSERT_TRUE(r.ok()) << r.error().text();
}

// Collects every queued traffic entry without blocking.
std::vector<ModbusTrafficEntry> drain(brannox::net::QueueReceiver<ModbusTrafficEntry>& rx) {
    std::vector<ModbusTrafficEntry> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

}  // namespace

TEST(ModbusScripted, RequestFramesCarryIncreasingIdsUnitAndFunction) {
    std::vector<MbapRequest> seen;
    ScriptedPeer peer([&](int fd) {
        for (int i = 0; i < 2; ++i) {
            auto rq = t::read_request(fd);
            if (!rq) return;
            seen.push_back(*rq);
            t::reply_registers(fd, *rq, {std::uint16_t(100 + i), 7});
        }
    });
    ModbusClient client;
    // Unit 17 lets the test check that the configured unit id appears in the frame.
    connect(client, peer, 17);
    auto v = client.read({holding(40, ModbusDataType::Int32)});
    auto w = client.read({holding(41)});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].tid, static_cast<std::uint16_t>(seen[0].tid + 1));
    EXPECT_EQ(seen[0].protocol, 0);
    EXPECT_EQ(seen[0].unit, 17);
    EXPECT_EQ(seen[0].fc, 3);
    // The request data begins with the start address followed by the quantity, here 2 for one
    // Int32.
    EXPECT_EQ(seen[0].word(0), 40);
    EXPECT_EQ(seen[0].word(2), 2);
    // With HighWordFirst, the words {100, 7} decode as 100 * 65536 + 7.
    EXPECT_EQ(v[0].number, 100 * 65536.0 + 7);
    EXPECT_EQ(w[0].number, 101);
}

TEST(ModbusScripted, SilentDeviceTimesOutToNanAndTheReadGoesOnWithTheNextSpan) {
    ScriptedPeer peer([](int fd) {
        auto first = t::read_request(fd);  // never answered
        // Addresses 10 and 20 are not contiguous, so the client sends a second request after the
        // first times out. The peer waits long enough to see it.
        auto second = t::read_request(fd, 15000);
        if (second) t::reply_registers(fd, *second, {55});
    });
    ModbusClient client;
    connect(client, peer);
    auto t0 = std::chrono::steady_clock::now();
    auto v = client.read({holding(10), holding(20)});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_EQ(v.size(), 2u);
    EXPECT_TRUE(std::isnan(v[0].number));
    EXPECT_EQ(v[1].number, 55);
    EXPECT_EQ(v[1].kind, ModbusValue::Kind::F64);
    // The elapsed time shows one full time-out for the silent span, followed by a prompt answer
    // for the second.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
}

TEST(ModbusScripted, LateReplyIsNotTakenForTheAnswerToTheNextRequest) {
    ScriptedPeer peer([](int fd) {
        auto first = t::read_request(fd);
        if (!first) return;
        std::this_thread::sleep_for(5500ms);  // after the client's time-out
        // This reply carries the first transaction id. The client reads it while waiting for the
        // second id, drops it, and then takes 222.
        t::reply_registers(fd, *first, {111});
        auto second = t::read_request(fd);
        if (second) t::reply_registers(fd, *second, {222});
    });
    ModbusClient client;
    connect(client, peer);
    auto first = client.read({holding(10)});
    EXPECT_TRUE(std::isnan(first[0].number));
    auto second = client.read({holding(10)});
    EXPECT_EQ(second[0].number, 222);
}

TEST(ModbusScripted, WriteTimeoutNamesTheRequest) {
    ScriptedPeer peer([](int fd) {
        t::read_request(fd);
        std::this_thread::sleep_for(6s);
    });
    ModbusClient client;
    connect(client, peer);
    auto r = client.write(holding(3), ModbusValue::u16(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, brannox::DriverError::Kind::Timeout);
    // The request name is empty, so the message shows ''.
    EXPECT_EQ(r.error().text(), "Timeout: Write timeout for tag ''");
}

TEST(ModbusScripted, MalformedFrameFailsTheRequestAndTheNextOneWorks) {
    ScriptedPeer peer([](int fd) {
        auto a = t::read_request(fd);
        if (!a) return;
        // A non-zero protocol id makes the client drop buffered bytes and fail the read with NaN.
        t::write_bytes(fd, t::mbap_frame(a->tid, a->unit, a->fc, {2, 0, 9}, /*protocol=*/0x1234));
        auto b = t::read_request(fd);
        if (!b) return;
        // A header whose length is 0 fails the write with the header text. The connection stays
        // open, and the next read succeeds.
        t::write_bytes(fd, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01});  // length 0
        auto c = t::read_request(fd);
        if (c) t::reply_registers(fd, *c, {77});
    });
    ModbusClient client;
    connect(client, peer);
    EXPECT_TRUE(std::isnan(client.read({holding(1)})[0].number));
    auto w = client.write(holding(1), ModbusValue::u16(5));
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, brannox::DriverError::Kind::WriteFailed);
    EXPECT_EQ(w.error().text(), "Write failed: Malformed reply header (protocol id 0, length 0)");
    EXPECT_EQ(client.read({holding(1)})[0].number, 77);
    EXPECT_TRUE(client.connected());
}

TEST(ModbusScripted, ReplyWithWrongFunctionCodeOrByteCountIsRefused) {
    ScriptedPeer peer([](int fd) {
        auto a = t::read_request(fd);
        if (!a) return;
        // Neither the requested code nor its exception form comes back, so the reply is Failed.
        t::write_bytes(fd, t::mbap_frame(a->tid, a->unit, 4, {2, 0, 9}));  // asked 3, got 4
        auto b = t::read_request(fd);
        if (!b) return;
        t::write_bytes(fd, t::mbap_frame(b->tid, b->unit, 3, {4, 0, 9}));  // claims 4 bytes, has 2
    });
    ModbusClient client;
    connect(client, peer);
    EXPECT_TRUE(std::isnan(client.read({holding(1)})[0].number));
    EXPECT_TRUE(std::isnan(client.read({holding(1)})[0].number));
}

// The three contiguous holdings merge into one read of 3. Only two words return, so the third
// request's offset falls past the end.
TEST(ModbusScripted, ShortAnswerGivesNanBeyondTheWordsReceived) {
    ScriptedPeer peer([](int fd) {
        auto rq = t::read_request(fd);
        if (rq) t::reply_registers(fd, *rq, {1, 2});  // asked for 3
    });
    ModbusClient client;
    connect(client, peer);
    auto v = client.read({holding(0), holding(1), holding(2)});
    EXPECT_EQ(v[0].number, 1);
    EXPECT_EQ(v[1].number, 2);
    EXPECT_TRUE(std::isnan(v[2].number));
}

TEST(ModbusScripted, CoilWriteFallsBackToMultipleCoilsWhenSingleIsRefused) {
    std::vector<MbapRequest> seen;
    ScriptedPeer peer([&](int fd) {
        auto a = t::read_request(fd);
        if (!a) return;
        seen.push_back(*a);
        t::reply_exception(fd, *a, 1);  // no function 5 here
        auto b = t::read_request(fd);
        if (!b) return;
        seen.push_back(*b);
        t::reply_write_echo(fd, *b);
    });
    ModbusClient client;
    connect(client, peer);
    auto [tx, rx] = brannox::net::make_queue<ModbusTrafficEntry>();
    client.attach_trace(tx);
    auto r = client.write(ModbusRequest{"", "coil", 1.0, 9, ModbusDataType::UInt16},
                          ModbusValue::u16(1));
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].fc, 5);
    EXPECT_EQ(seen[0].data, (std::vector<std::uint8_t>{0, 9, 0xFF, 0x00}));
    EXPECT_EQ(seen[1].fc, 15);
    // Address 9, quantity 1, byte count 1, coil bit 1: the multiple-coil form of the same write.
    EXPECT_EQ(seen[1].data, (std::vector<std::uint8_t>{0, 9, 0, 1, 1, 1}));
    auto trace = drain(rx);
    // Writes trace only their TX entries, so two attempts give two entries.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].direction, "TX");
    EXPECT_EQ(trace[0].function_code, 5);
    EXPECT_EQ(trace[0].detail, "coil=ON");
    EXPECT_EQ(trace[1].function_code, 15);
    EXPECT_EQ(trace[1].detail, "(retry with FC0F)");
    EXPECT_EQ(trace[1].address, 9);
    EXPECT_EQ(trace[1].quantity, 1);
    // The timestamp comes from the wall clock in milliseconds.
    EXPECT_GT(trace[0].timestamp_ms, 1'600'000'000'000u);
}

TEST(ModbusScripted, ExceptionNames) {
    const std::pair<int, const char*> names[] = {
        {1, "IllegalFunction"},      {2, "IllegalDataAddress"},
        {3, "IllegalDataValue"},     {4, "ServerDeviceFailure"},
        {5, "Acknowledge"},          {6, "ServerDeviceBusy"},
        {8, "MemoryParityError"},    {10, "GatewayPathUnavailable"},
        {11, "GatewayTargetDevice"}, {7, "Custom(7)"},
        {200, "Custom(200)"}};
    // Codes 7 and 200 have no name and fall through to Custom(n).
    for (auto [code, name] : names) EXPECT_EQ(exception_name(std::uint8_t(code)), name);
}

TEST(ModbusScripted, WriteWithoutConnectionIsNotConnected) {
    ModbusClient client;
    auto r = client.write(holding(1), ModbusValue::u16(1));
    ASSERT_FALSE(r.ok());
    // Without connect, connection_ is null and write returns before any I/O.
    EXPECT_EQ(r.error().text(), "Not connected");
}

TEST(ModbusScripted, ConnectRefusesNonNumericHosts) {
    struct Case {
        const char* host;
        const char* text;
    };
    const Case cases[] = {
        {"localhost",
         "Invalid config: Invalid address 'localhost:502': invalid socket address syntax"},
        {"::1", "Invalid config: Invalid address '::1:502': invalid socket address syntax"},
        {"", "Invalid config: Invalid address ':502': invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        ModbusClient client;
        auto r = client.connect({c.host, 502, 1, "brannox-plc", WordOrder::HighWordFirst});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.text);
        // connection_ is only set at the end of a successful connect, so a refused address leaves
        // the client unconnected.
        EXPECT_FALSE(client.connected());
    }
}

TEST(ModbusScripted, ConnectToAnUnansweringDeviceIsBoundedByTheRequestLimit) {
    brannox::testing::Listener backlog_full(0);
    // Fill the accept queue of a listener that never accepts: later handshakes go unanswered.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(backlog_full.port());
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
        std::this_thread::sleep_for(50ms);
    }
    ModbusClient client;
    // connect is bounded by its deadline: the handshake never completes, so it ends with a
    // time-out between 4.9 and 7 seconds.
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.connect(
        {"127.0.0.1", backlog_full.port(), 1, "brannox-plc", WordOrder::HighWordFirst});
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Connection failed: connect timed out");
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
    for (int fd : fillers) ::close(fd);
}
