// The I/O driver commands through the real dispatcher: without a device, and against the
// pymodbus test server on a free port of 127.0.0.1.

#include "brannox/app/io/io_commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "brannox/app/testing/harness.hpp"
#include "brannox/testing/modbus_server.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

// The status reply when no driver is kept: not connected, with the modbus protocol, an empty host
// and zero port and unit id. A failed configure and a disconnect must both leave the status at
// exactly this text.
constexpr const char* kNothing =
    R"(ok:{"connected":false,"protocol":"modbus","host":"","port":0,"unit_id":0,"error":null})";

std::string config_args(const char* protocol, std::uint16_t port) {
    return nlohmann::json{
        {"config", {{"protocol", protocol}, {"host", "127.0.0.1"}, {"port", port}, {"unit_id", 1}}}}
        .dump();
}

// Fixed notation with no trailing zeros and no exponent. 1e21 and 1.5e-7 are the cases where a
// default stream would switch to an exponent, and NaN and the infinities get fixed words.
TEST(PlainNumberText, IsTheShortestTextWithoutExponent) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {3.0, "3"},
        {3.7, "3.7"},
        {-5.0, "-5"},
        {1e10, "10000000000"},
        {0.0001, "0.0001"},
        {-0.25, "-0.25"},
        {123.456, "123.456"},
        {1.5e-7, "0.00000015"},
        {1e21, "1000000000000000000000"},
        {0.1, "0.1"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    // Streaming the expected text names the failing case, since the loop alone would not.
    for (const auto& c : cases) EXPECT_EQ(plain_number_text(c.value), c.text) << c.text;
}

// With no driver, each command replies with "ok:" and carries the failure as a field of its record
// rather than as an error reply.
TEST(IoCommands, WithoutADeviceAnswersInsideTheRecords) {
    Harness h;
    EXPECT_EQ(h.call("get_io_status"), kNothing);
    EXPECT_EQ(h.call("disconnect_io_driver"), kNothing);
    EXPECT_EQ(
        h.call("io_test_read", R"({"address":7})"),
        R"(ok:{"success":false,"address":7,"value":"","error":"Not connected to any device"})");
    EXPECT_EQ(
        h.call("io_test_write", R"({"address":7,"value":1})"),
        R"(ok:{"success":false,"address":7,"value":"","error":"Not connected to any device"})");
    // A fresh state has no stored mappings, so the list is empty rather than null.
    EXPECT_EQ(h.call("get_io_mappings"), "ok:[]");

    // A protocol no driver speaks: the factory's failure comes back in the status, and nothing
    // is kept.
    EXPECT_EQ(
        h.call("configure_io_driver", config_args("gpio", 502).c_str()),
        R"(ok:{"connected":false,"protocol":"gpio","host":"127.0.0.1","port":502,"unit_id":1,"error":"Unknown protocol: gpio"})");
    // The unknown protocol must not have replaced the empty driver, so the status is back to the
    // defaults.
    EXPECT_EQ(h.call("get_io_status"), kNothing);
}

// A missing key and a badly typed or out-of-range value are refused before the command runs. Each
// comes back as an "error:" reply with the reader's own text. An array `config` is read by
// position, so two elements against the record's ten fields are refused by length.
TEST(IoCommands, ArgumentErrorsAnswerTheReadersTexts) {
    Harness h;
    struct Case {
        const char* command;
        const char* args;
        const char* reply;
    } cases[] = {
        {"configure_io_driver", R"({})",
         "error:command configure_io_driver missing required key config"},
        {"configure_io_driver", R"({"config":{"host":"127.0.0.1","port":502}})",
         "error:invalid args `config` for command `configure_io_driver`: missing field "
         "`protocol`"},
        {"configure_io_driver", R"({"config":{"protocol":"modbus","host":"h","port":70000}})",
         "error:invalid args `config` for command `configure_io_driver`: invalid value: integer "
         "`70000`, expected u16"},
        {"configure_io_driver", R"({"config":["modbus","127.0.0.1"]})",
         "error:invalid args `config` for command `configure_io_driver`: invalid length 2, "
         "expected struct IoDriverConfig with 10 elements"},
        {"io_test_read", R"({})", "error:command io_test_read missing required key address"},
        {"io_test_read", R"({"address":65536})",
         "error:invalid args `address` for command `io_test_read`: invalid value: integer "
         "`65536`, expected u16"},
        {"io_test_write", R"({"address":1})",
         "error:command io_test_write missing required key value"},
        {"io_test_write", R"({"address":1,"value":"2"})",
         "error:invalid args `value` for command `io_test_write`: invalid type: string \"2\", "
         "expected f64"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args), c.reply) << c.args;
    // None of the refused configure calls may have left a driver behind.
    EXPECT_EQ(h.call("get_io_status"), kNothing);
}

TEST(IoCommands, StoredMappingsAreListedInTheirFieldOrder) {
    Harness h;
    std::promise<void> stored;
    // Stores the mappings under the io_mappings lock on the app's runtime, as a command would. The
    // state and the promise are taken by reference; the test blocks on the future below, so both
    // outlive the coroutine.
    h.app().runtime().spawn([](AppState& s, std::promise<void>& done) -> Task<void> {
        auto mappings = co_await s.io_mappings->lock();
        mappings->push_back({"start", "input", "%IX0.0", "plc1", "coil:0"});
        mappings->push_back({"speed", "output", "%QW2", "plc1", ""});
        done.set_value();
    }(h.state(), stored));
    // Waits until both rows are stored, so get_io_mappings cannot run before them.
    stored.get_future().get();
    EXPECT_EQ(
        h.call("get_io_mappings"),
        R"(ok:[{"variable":"start","direction":"input","address":"%IX0.0","driver_id":"plc1","protocol_address":"coil:0"},)"
        R"({"variable":"speed","direction":"output","address":"%QW2","driver_id":"plc1","protocol_address":""}])");
}

TEST(IoCommands, ConfigureReadWriteAndDisconnectAModbusDevice) {
    brannox::testing::PymodbusServer server;
    // Every later call needs the server, so the test stops here if it did not start.
    ASSERT_TRUE(server.ready());
    Harness h;
    const std::string args = config_args("modbus", server.port());
    // The server picks its own free port, so the expected replies splice in its text.
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(h.call("configure_io_driver", args.c_str()),
              R"(ok:{"connected":true,"protocol":"modbus","host":"127.0.0.1","port":)" + port +
                  R"(,"unit_id":1,"error":null})");
    EXPECT_EQ(h.value("get_io_status")["connected"], true);

    // Test address n is the memory word %MWn, holding register n + 1000 of the server.
    EXPECT_EQ(h.call("io_test_read", R"({"address":5})"),
              R"j(ok:{"success":true,"address":5,"value":"Real(4242.0)","error":null})j");
    // Written truncated toward zero; the reply shows the value as given.
    EXPECT_EQ(h.call("io_test_write", R"({"address":10,"value":3.7})"),
              R"(ok:{"success":true,"address":10,"value":"3.7","error":null})");
    // Reading the register back gives 3, not 3.7: the device holds only the truncated whole
    // number.
    EXPECT_EQ(h.value("io_test_read", R"({"address":10})")["value"], "Real(3.0)");
    // A register the device does not have: its refusal, inside the result.
    EXPECT_EQ(h.call("io_test_write", R"({"address":100,"value":1})"),
              "ok:{\"success\":false,\"address\":100,\"value\":\"\",\"error\":\"Modbus write: "
              "Write failed: Device rejected write (IllegalDataAddress) \u2014 device may not "
              "support writes\"}");

    // The disconnect reply still echoes the settings of the driver it dropped, with connected now
    // false. Only the status that follows returns to the defaults.
    EXPECT_EQ(h.call("disconnect_io_driver"),
              R"(ok:{"connected":false,"protocol":"modbus","host":"127.0.0.1","port":)" + port +
                  R"(,"unit_id":1,"error":null})");
    EXPECT_EQ(h.call("get_io_status"), kNothing);
    // Once disconnected, reads fail again with the same error they gave before any driver was
    // configured.
    EXPECT_EQ(h.value("io_test_read", R"({"address":5})")["error"], "Not connected to any device");
}

}  // namespace
}  // namespace brannox::app
