/*
 * Tests create_driver and the helpers that derive connection settings from a DriverConfig.
 * Protocol words must match exactly. A Modbus config that fails gives a prefixed error and no
 * driver, and one that reaches a listener gives a connected driver. OPC UA endpoint, EtherNet/IP
 * port and MQTT client id fall back to values derived from host, port and process id.
 */
#include "brannox/io/io_manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "brannox/testing/loopback.hpp"

using namespace brannox::io;

// Matching is exact: case, surrounding spaces and the empty string all fail. Even "s7 " and "enip
// " are refused although "s7" and "enip" are listed. The error repeats the word as given.
TEST(DriverFactory, UnknownProtocolWordsAreRefusedByteForByte) {
    // Words of drivers not built yet answer like any other unknown word.
    for (const char* word : {"Modbus", "MODBUS", "modbus ", " modbus", "s7 ", "S7", "ENIP", "enip ",
                             "gpio", "", "MQTT", "mqtt ", "OPCUA", "opcua "}) {
        DriverConfig c;
        c.protocol = word;
        c.host = "127.0.0.1";
        auto r = create_driver(c);
        ASSERT_FALSE(r.ok()) << word;
        EXPECT_EQ(r.error(), std::string("Unknown protocol: ") + word);
    }
    EXPECT_EQ(supported_protocols(),
              (std::vector<std::string_view>{"s7", "enip", "modbus", "mqtt", "opcua"}));
}

// A host name is not resolved: "plc.local" fails address parsing before any connect. A port with
// no listener fails with "Connection refused". Both texts start with "Modbus connect: ".
TEST(DriverFactory, ModbusConnectFailuresCarryTheirPrefixAndGiveNoDriver) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string text;
    };
    const auto closed = brannox::testing::free_port();
    const Case cases[] = {
        {"plc.local", 502,
         "Modbus connect: Invalid config: Invalid address 'plc.local:502': invalid socket address "
         "syntax"},
        {"127.0.0.1", closed, "Modbus connect: Connection failed: Connection refused"},
    };
    for (const auto& c : cases) {
        DriverConfig config;
        config.protocol = "modbus";
        config.host = c.host;
        config.port = c.port;
        config.unit_id = 1;
        auto r = create_driver(config);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.text);
    }
}

// Listener only has to accept the TCP connection for create_driver to return a connected driver. A
// second disconnect must be harmless.
TEST(DriverFactory, ModbusSelectsAConnectedModbusDriver) {
    brannox::testing::Listener device;
    DriverConfig c;
    c.protocol = "modbus";
    c.host = "127.0.0.1";
    c.port = device.port();
    c.unit_id = 3;
    auto r = create_driver(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)->name(), "modbus");
    EXPECT_TRUE((*r)->is_connected());
    (*r)->disconnect();
    EXPECT_FALSE((*r)->is_connected());
    (*r)->disconnect();
}

TEST(DriverFactory, DerivedDefaults) {
    DriverConfig c;
    c.host = "10.0.0.5";
    c.port = 4840;
    EXPECT_EQ(opcua_endpoint(c), "opc.tcp://10.0.0.5:4840/");
    c.opcua_endpoint_url = "opc.tcp://plc:4841/ua";
    EXPECT_EQ(opcua_endpoint(c), "opc.tcp://plc:4841/ua");

    c.port = 0;
    EXPECT_EQ(enip_port(c), 44818);
    c.port = 2222;
    EXPECT_EQ(enip_port(c), 2222);

    EXPECT_EQ(mqtt_client_id(c), "brannox-plc-" + std::to_string(::getpid()));
    c.mqtt_client_id = "line-3";
    EXPECT_EQ(mqtt_client_id(c), "line-3");
}
