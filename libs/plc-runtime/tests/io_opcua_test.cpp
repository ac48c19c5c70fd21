// The OPC UA driver against a real server (node-opcua, started once for this program on a free
// port of 127.0.0.1) and against variants of it that offer other endpoints.

#include "brannox/io/io_opcua.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brannox/testing/opcua_server.hpp"
#include "brannox/testing/ua_peer.hpp"
#include "io_test_support.hpp"

using namespace std::chrono_literals;
using namespace brannox::io;
using namespace brannox::io::test_support;
using brannox::stc::plc_value_debug_text;
using brannox::stc::PlcValue;
namespace t = brannox::testing;

namespace {

// The node-opcua server is started once for the suite and held in a raw static pointer. Setup
// stops with a hint if the peers are not installed. TearDownTestSuite clears the pointer after
// deleting the server.
class OpcUaDriverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(t::node_opcua_installed()) << "run scripts/test-peers first";
        server_ = new t::NodeOpcuaServer();
        ASSERT_TRUE(server_->ready()) << "node-opcua server did not start\n" << server_->log();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Through the factory, with the default URL it makes from host and port.
    static std::unique_ptr<IoDriver> factory_driver() {
        // The qualified name is needed because this static member hides the support function of
        // the same name.
        return brannox::io::test_support::factory_driver("opcua", server_->port());
    }

    static t::NodeOpcuaServer* server_;
};
t::NodeOpcuaServer* OpcUaDriverTest::server_ = nullptr;

}  // namespace

// Node ids follow "ns=2;s=<Area>.<index>". A ".<bit>" is appended only for Bit size, and a missing
// bit is written as 0; other sizes drop the bit. Names use an underscore and never carry the bit,
// data_type stays empty, and every id must parse.
TEST(OpcUaNodeFor, NodeIdsAndNamesByAreaSizeAndBit) {
    struct Case {
        IoAddress address;
        const char* node_id;
        const char* name;
    };
    const Case cases[] = {
        {{std::nullopt, 3, IoArea::Input, IoSize::Word}, "ns=2;s=Input.3", "Input_3"},
        {{5, 10, IoArea::Memory, IoSize::Bit}, "ns=2;s=Memory.10.5", "Memory_10"},
        {{std::nullopt, 7, IoArea::Output, IoSize::Bit}, "ns=2;s=Output.7.0", "Output_7"},
        {{3, 4, IoArea::Output, IoSize::DWord}, "ns=2;s=Output.4", "Output_4"},
        {{std::nullopt, 18446744073709551615ull, IoArea::Memory, IoSize::Real},
         "ns=2;s=Memory.18446744073709551615",
         "Memory_18446744073709551615"},
    };
    for (const auto& c : cases) {
        auto node = opcua_node_for(c.address);
        EXPECT_EQ(node.node_id, c.node_id);
        EXPECT_EQ(node.name, c.name);
        EXPECT_EQ(node.data_type, "");
        EXPECT_TRUE(brannox::opcua::parse_node_id(node.node_id).ok());
    }
}

// Reads keep only the low 32 bits of an integer. For example 4294967297 is 2^32 + 1 and becomes 1,
// and 2^63 − 1 has all low bits set and becomes −1. 2^63 no longer fits a signed 64-bit integer
// and becomes a Real. Text, null and arrays give Dint(0).
TEST(OpcUaValueConversion, JsonToPlcAndBack) {
    using nlohmann::json;
    const std::pair<json, const char*> reads[] = {
        {json(true), "Bool(true)"},
        {json(std::uint64_t{4294967297}), "Dint(1)"},
        {json(std::int64_t{-1}), "Dint(-1)"},
        {json(std::uint64_t{9223372036854775807ull}), "Dint(-1)"},
        {json(std::uint64_t{9223372036854775808ull}), "Real(9.223372e18)"},
        {json(2.5), "Real(2.5)"},
        {json("text"), "Dint(0)"},
        {json(nullptr), "Dint(0)"},
        {json::array({1}), "Dint(0)"},
    };
    for (const auto& [value, text] : reads)
        EXPECT_EQ(plc_value_debug_text(plc_value_from_json(value)), text) << value.dump();

    // Writes give Bool a JSON bool. Byte, Word and the non-negative Dint become unsigned numbers,
    // the negative Int a signed one, and a finite Real a float. NaN, infinity, Dword, Time and
    // String give null.
    const std::pair<PlcValue, json> writes[] = {
        {PlcValue::Bool(true), json(true)},
        {PlcValue::Byte(200), json(std::uint64_t{200})},
        {PlcValue::Word(65535), json(std::uint64_t{65535})},
        {PlcValue::Int(-5), json(std::int64_t{-5})},
        {PlcValue::Dint(7), json(std::uint64_t{7})},
        {PlcValue::Real(1.5f), json(1.5)},
        {PlcValue::Real(std::numeric_limits<float>::quiet_NaN()), json(nullptr)},
        {PlcValue::Real(std::numeric_limits<float>::infinity()), json(nullptr)},
        {PlcValue::Dword(7), json(nullptr)},
        {PlcValue::Time(5), json(nullptr)},
        {PlcValue::String("x"), json(nullptr)},
    };
    for (const auto& [value, expected] : writes) {
        const json got = json_from_plc_value(value);
        EXPECT_EQ(got, expected) << plc_value_debug_text(value);
        // The type check is needed because nlohmann::json compares numbers by value, so a signed 7
        // would equal an unsigned 7.
        EXPECT_EQ(got.type(), expected.type()) << plc_value_debug_text(value);
    }
}

// The URL is never contacted, because connect is not called. Unlike the MQTT driver, reads fail
// here as well as writes.
TEST(OpcUaDriverNotConnected, RefusesReadsAndWrites) {
    OpcUaDriver driver("opc.tcp://127.0.0.1:1/");
    EXPECT_FALSE(driver.is_connected());
    EXPECT_EQ(driver.name(), "opcua");
    EXPECT_EQ(driver.read_inputs({mw(1)}).error(), "OPC-UA not connected");
    EXPECT_EQ(driver.write_outputs({}).error(), "OPC-UA not connected");
    driver.disconnect();  // nothing happens
}

// Memory.1 to Memory.9 on the server hold one value each. Integer nodes come back as Dint and
// float nodes as Real. Memory.8, the server's String node, reads as Dint(0) by the JSON rule
// above.
TEST_F(OpcUaDriverTest, EachTypeReadsAsTheTableSays) {
    auto driver = factory_driver();
    ASSERT_TRUE(driver);
    EXPECT_TRUE(driver->is_connected());
    EXPECT_EQ(driver->name(), "opcua");
    auto values =
        driver->read_inputs({mw(1), mw(2), mw(3), mw(4), mw(5), mw(6), mw(7), mw(8), mw(9)});
    ASSERT_TRUE(values.ok()) << values.error();
    EXPECT_EQ(texts(*values), (std::vector<std::string>{"Bool(true)", "Dint(-123)", "Dint(-70000)",
                                                        "Dint(-294967296)", "Dint(1)", "Real(2.5)",
                                                        "Real(3.25)", "Dint(0)", "Dint(42)"}));
    // A bit address names a node of its own, which this server does not have.
    auto bit = driver->read_inputs({IoAddress{2, 1, IoArea::Memory, IoSize::Bit}});
    // The address names the node "ns=2;s=Memory.2.1", which the server does not know.
    EXPECT_EQ(bit.error(), "OPC-UA read: Read rejected: BadNodeIdUnknown");
    driver->disconnect();
    EXPECT_FALSE(driver->is_connected());
    EXPECT_EQ(driver->read_inputs({mw(1)}).error(), "OPC-UA not connected");
}

// The cases run in order against one driver, so the refused writes to Memory.1 and Memory.4 must
// leave the earlier values, and the read-back shows those values. Each value is converted to its
// node's type: Word 65535 into the UInt64 node and Dint −8 into the Double node. The value 70000
// overflows Memory.11's Int16, so that node stays 0.
TEST_F(OpcUaDriverTest, WritesGoOutInTheNodesOwnTypeAndRefusalsNameTheStatus) {
    auto driver = factory_driver();
    ASSERT_TRUE(driver);
    struct Case {
        std::uint64_t index;
        PlcValue value;
        const char* error;  // nullptr: written
    };
    const Case cases[] = {
        {1, PlcValue::Bool(false), nullptr},
        {2, PlcValue::Int(-32768), nullptr},
        {3, PlcValue::Dint(123456), nullptr},
        {4, PlcValue::Dint(4000), nullptr},
        {5, PlcValue::Word(65535), nullptr},
        {6, PlcValue::Real(0.25f), nullptr},
        {7, PlcValue::Dint(-8), nullptr},
        {11, PlcValue::Dint(70000),
         "OPC-UA write: Value conversion failed: value out of range for Int16"},
        {4, PlcValue::Int(-1), "OPC-UA write: Value conversion failed: expected unsigned integer"},
        {1, PlcValue::Dint(1), "OPC-UA write: Value conversion failed: expected bool"},
        {8, PlcValue::Dint(1), "OPC-UA write: Value conversion failed: expected string"},
        {9, PlcValue::Dint(1), "OPC-UA write: Write rejected: BadNotWritable"},
        {99, PlcValue::Dint(1), "OPC-UA write: Write rejected: BadNodeIdUnknown"},
    };
    for (const auto& c : cases) {
        auto r = driver->write_outputs({{mw(c.index), c.value}});
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.index;
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r.ok()) << c.index << ": " << r.error();
        }
    }
    // node-opcua's own client sees each value in the variable's type.
    const auto back = server_->read_back({"ns=2;s=Memory.1", "ns=2;s=Memory.2", "ns=2;s=Memory.3",
                                          "ns=2;s=Memory.4", "ns=2;s=Memory.5", "ns=2;s=Memory.6",
                                          "ns=2;s=Memory.7", "ns=2;s=Memory.11"});
    EXPECT_EQ(back, (std::vector<std::string>{
                        R"({"dataType":"Boolean","value":false})",
                        R"({"dataType":"Int16","value":-32768})",
                        R"({"dataType":"Int32","value":123456})",
                        R"({"dataType":"UInt32","value":4000})",
                        R"({"dataType":"UInt64","value":"0:65535"})",
                        R"({"dataType":"Float","value":0.25})",
                        R"({"dataType":"Double","value":-8})",
                        R"({"dataType":"Int16","value":0})",
                    }));
    // Reading through the driver turns the written node values back into PLC values.
    auto again = driver->read_inputs({mw(2), mw(6)});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(texts(*again), (std::vector<std::string>{"Dint(-32768)", "Real(0.25)"}));
}

TEST_F(OpcUaDriverTest, ProgressLinesGoToStandardError) {
    ::testing::internal::CaptureStderr();
    auto driver = factory_driver();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(driver);
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(server_->port()) + "/";
    EXPECT_EQ(err,
              "[OPCUA-CLIENT] Connecting to " + url +
                  " (http://opcfoundation.org/UA/SecurityPolicy#None / None)\n"
                  "[OPCUA-CLIENT] Client created, resolving matching endpoint...\n"
                  "[OPCUA-CLIENT] Session built, spawning event loop...\n"
                  "[OPCUA-CLIENT] Event loop spawned, waiting for connection (10s timeout)...\n"
                  "[OPCUA-CLIENT] Connected successfully!\n");
}

TEST_F(OpcUaDriverTest, FifteenConnectAndDisconnectRoundsAllConnect) {
    // The server takes ten connections at most: each disconnect must really close its session.
    for (int round = 0; round < 15; ++round) {
        auto driver = factory_driver();
        ASSERT_TRUE(driver) << "round " << round;
        ASSERT_TRUE(driver->read_inputs({mw(9)}).ok()) << "round " << round;
        driver->disconnect();
    }
}

// Five seconds of idling outlast both the 1 s session timeout and the 2.5 s channel lifetime. The
// driver must still be connected afterwards and able to read Memory.9.
TEST_F(OpcUaDriverTest, AShortSessionAndChannelLifetimeStayAliveWhileIdle) {
    brannox::opcua::ConnectOptions options;
    options.requested_session_timeout_ms = 1000;
    options.channel.requested_lifetime_ms = 2500;  // the server's smallest
    OpcUaDriver driver(server_->url(), options);
    ASSERT_TRUE(driver.connect().ok());
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(driver.is_connected());
    auto values = driver.read_inputs({mw(9)});
    ASSERT_TRUE(values.ok()) << values.error();
    EXPECT_EQ(texts(*values), std::vector<std::string>{"Dint(42)"});
}

// A scheme other than opc.tcp, an empty host, and a port above 65535 each fail as an invalid URL.
// A free port fails with a communication error. Only the start of the error is compared, because
// more text follows the status.
TEST_F(OpcUaDriverTest, BadEndpointUrlsAndAClosedPortFailTheConnect) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://127.0.0.1:4840/", "BadTcpEndpointUrlInvalid"},
        {"opc.tcp://:4840/", "BadTcpEndpointUrlInvalid"},
        {"opc.tcp://127.0.0.1:65536/", "BadTcpEndpointUrlInvalid"},
        {"opc.tcp://127.0.0.1:" + std::to_string(t::free_port()) + "/", "BadCommunicationError"},
    };
    for (const auto& [url, status] : cases) {
        OpcUaDriver driver(url);
        auto r = driver.connect();
        ASSERT_FALSE(r.ok()) << url;
        EXPECT_EQ(r.error().rfind("OPC-UA connect: Failed to connect: " + status, 0), 0u)
            << r.error();
        EXPECT_FALSE(driver.is_connected());
    }
}

TEST(OpcUaDriverServers, SignedOnlyServerHasNoMatchingEndpoint) {
    // Each refused channel makes node-opcua log a warning: the server must live through more
    // than one, and refuse the second connect for the same reason as the first.
    t::NodeOpcuaServer server("signed");
    ASSERT_TRUE(server.ready()) << server.log();
    // The URL, with its trailing slash, appears word for word at the end of the expected error.
    const std::string url = server.url() + "/";
    for (int attempt = 0; attempt < 2; ++attempt) {
        OpcUaDriver driver(url);
        auto r = driver.connect();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(),
                  "OPC-UA connect: Failed to connect: BadTcpEndpointUrlInvalid: Cannot find "
                  "matching endpoint for " +
                      url)
            << "attempt " << attempt << "\n"
            << server.log();
    }
    EXPECT_TRUE(server.running()) << server.log();
}

TEST(OpcUaDriverServers, ManyEndpointsInSmallChunksAndAServerNamedByItsMachine) {
    // Every policy and mode: the endpoint list comes in three chunks of 8 KiB.
    t::NodeOpcuaServer all("all");
    ASSERT_TRUE(all.ready()) << all.log();
    brannox::opcua::ConnectOptions small;
    small.channel.limits.receive_buffer_size = 8192;
    OpcUaDriver driver(all.url(), small);
    auto r = driver.connect();
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << all.log();
    EXPECT_TRUE(driver.read_inputs({mw(9)}).ok());
    driver.disconnect();
    EXPECT_TRUE(all.running()) << all.log();

    // Without a host name the server's endpoints carry the machine's name, not 127.0.0.1.
    // The server warns of the URL that names none of its endpoints, and goes on serving.
    t::NodeOpcuaServer named("nohost");
    ASSERT_TRUE(named.ready()) << named.log();
    OpcUaDriver by_address(named.url() + "/");
    auto c = by_address.connect();
    ASSERT_TRUE(c.ok()) << c.error() << "\n" << named.log();
    auto v = by_address.read_inputs({mw(9)});
    EXPECT_TRUE(v.ok()) << v.error();
    EXPECT_TRUE(named.running()) << named.log();
}

// The driver gets up to 10 seconds, 100 polls of 100 ms, to notice the stopped server. Afterwards
// reads fail with BadConnectionClosed instead of "not connected", and disconnect is still called.
TEST(OpcUaDriverServers, AStoppedServerShowsAsNotConnected) {
    t::NodeOpcuaServer server;
    ASSERT_TRUE(server.ready());
    OpcUaDriver driver(server.url());
    ASSERT_TRUE(driver.connect().ok());
    ASSERT_TRUE(driver.is_connected());
    server.stop();
    for (int i = 0; i < 100 && driver.is_connected(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(driver.is_connected());
    EXPECT_EQ(driver.read_inputs({mw(9)}).error(), "OPC-UA read: Read failed: BadConnectionClosed");
    driver.disconnect();
}

// The handler answers reads of the DataType attribute and all writes, and returns false for any
// other request.
TEST(OpcUaDriverScripted, AFailedSecondWriteLeavesTheThirdUnsentAndTypesAreReadOnce) {
    namespace msg = brannox::opcua::msg;
    using brannox::opcua::NodeId;
    // Every node is an Int16; Memory.2 refuses writes.
    t::UaScriptedServer server([](t::UaPeerConnection& c, const t::UaRequest& r, int) {
        if (r.type_id == msg::ReadRequest) {
            const auto nodes = t::UaPeerConnection::read_nodes(r);
            if (nodes.front().second != brannox::opcua::kAttributeDataType) return false;
            t::UaReply reply(msg::ReadResponse, r.request_handle);
            // The reply is the result count, then one DataValue holding NodeId ns=0;i=4 for each
            // requested node, then an empty diagnostic-info array.
            reply.e().i32(static_cast<std::int32_t>(nodes.size()));
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                brannox::opcua::DataValue dv;
                brannox::opcua::Variant type;
                type.type = brannox::opcua::BuiltinType::NodeId;
                type.node_id = NodeId::number(0, 4);
                dv.value = type;
                reply.e().data_value(dv);
            }
            reply.e().null_array();
            c.send_msg(r.request_id, reply.take());
            return true;
        }
        if (r.type_id != msg::WriteRequest) return false;
        const auto [id, value] = t::UaPeerConnection::written(r);
        t::UaReply reply(msg::WriteResponse, r.request_handle);
        reply.e().i32(1);
        // There is one status per write: BadNotWritable for Memory.2 and 0, meaning Good, for any
        // other node.
        reply.e().u32(id == NodeId::string(2, "Memory.2") ? brannox::opcua::status::BadNotWritable
                                                          : 0);
        reply.e().null_array();
        c.send_msg(r.request_id, reply.take());
        return true;
    });
    OpcUaDriver driver(server.url());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(driver.connect().ok());
    ::testing::internal::GetCapturedStderr();
    auto r = driver.write_outputs(
        {{mw(1), PlcValue::Int(1)}, {mw(2), PlcValue::Int(2)}, {mw(3), PlcValue::Int(3)}});
    // The driver writes one node per request and stops at the first refusal. So only two
    // WriteRequests reach the server and Memory.3 is never sent. The first write carries an Int16,
    // the type the driver read for the node.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "OPC-UA write: Write rejected: BadNotWritable");
    const auto writes = server.requests(msg::WriteRequest);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(t::UaPeerConnection::written(writes[1]).first, NodeId::string(2, "Memory.2"));
    EXPECT_EQ(t::UaPeerConnection::written(writes[0]).second.value->type,
              brannox::opcua::BuiltinType::Int16);
    // The data types were read once, in one request, and are not read again.
    ASSERT_TRUE(driver.write_outputs({{mw(1), PlcValue::Int(4)}}).ok());
    const auto reads = server.requests(msg::ReadRequest);
    // Only reads of the DataType attribute are counted; value reads arrive as ReadRequests too.
    std::size_t type_reads = 0;
    for (const auto& read : reads)
        if (t::UaPeerConnection::read_nodes(read).front().second ==
            brannox::opcua::kAttributeDataType)
            ++type_reads;
    EXPECT_EQ(type_reads, 1u);
    // Read a node of the server: Int32 7 as everywhere.
    auto values = driver.read_inputs({mw(1), mw(2)});
    ASSERT_TRUE(values.ok());
    EXPECT_EQ(texts(*values), (std::vector<std::string>{"Dint(7)", "Dint(7)"}));
    EXPECT_TRUE(driver.write_outputs({}).ok());
}

TEST_F(OpcUaDriverTest, ALongTextGoesOutAndComesBackInSeveralChunks) {
    // 200 kB is more than one chunk either way: what we send is cut to the server's buffer, what
    // it answers is put together again from ours.
    namespace ua = brannox::opcua;
    ua::OpcUaClientConfig config;
    config.endpoint_url = server_->url();
    ::testing::internal::CaptureStderr();
    auto client = ua::opcua_connect(config);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(client.ok()) << client.error();
    std::string text(200'000, 'x');
    // Every seventh character becomes a letter chosen by its position. A chunk that is lost,
    // repeated or reordered therefore changes the text compared at the end.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    // The client API is used directly because json_from_plc_value turns a String into null, so the
    // driver cannot write text. Memory.8 is given its String type here.
    const ua::OpcUaNode node{"ns=2;s=Memory.8", "Memory_8", "String"};
    auto written = ua::opcua_write(*client, node, {node.node_id, node.name, text, 0});
    ASSERT_TRUE(written.ok()) << written.error();
    auto back = ua::opcua_read(*client, {node});
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ((*back)[0].value, nlohmann::json(text));
    ua::opcua_disconnect(*client);
}
