/*
 * Creates I/O drivers from a DriverConfig by looking up its protocol word in a fixed table. Each
 * entry constructs its driver and connects it before handing it out, so callers receive either a
 * connected driver or the connect error. The table also yields the list of supported words.
 * Helpers fill in defaults for the EtherNet/IP port, the OPC UA endpoint and the MQTT client id
 * when the configuration leaves them empty.
 */
#include "brannox/io/io_manager.hpp"

#include <unistd.h>

#include <functional>

#include "brannox/io/io_enip.hpp"
#include "brannox/io/io_modbus.hpp"
#include "brannox/io/io_mqtt.hpp"
#include "brannox/io/io_opcua.hpp"
#include "brannox/io/io_s7.hpp"

namespace brannox::io {
namespace {

using Build = std::function<Result<std::unique_ptr<IoDriver>>(const DriverConfig&)>;

template <typename Driver>
Result<std::unique_ptr<IoDriver>> connected(std::unique_ptr<Driver> driver) {
    auto r = driver->connect();
    // On failure the unique_ptr still owns the driver, so it is destroyed on return and only the
    // error travels on.
    if (!r) return fail(std::move(r.error()));  // the driver is released here
    return std::unique_ptr<IoDriver>(std::move(driver));
}

struct Entry {
    std::string_view protocol;
    Build build;
};

// One line per driver; a protocol word not listed is unknown.
const std::vector<Entry>& table() {
    // This is a function-local static built on first use. create_driver and supported_protocols
    // read the same table, so they always agree on the words and their order.
    static const std::vector<Entry> entries = {
        {"s7",
         [](const DriverConfig& c) {
             return connected(std::make_unique<S7Driver>(c.host, c.port, c.s7_rack, c.s7_slot));
         }},
        {"enip",
         [](const DriverConfig& c) { return connected(std::make_unique<EnipDriver>(c.host, enip_port(c))); }},
        {"modbus",
         [](const DriverConfig& c) {
             return connected(std::make_unique<ModbusDriver>(c.host, c.port, c.unit_id));
         }},
        {"mqtt",
         [](const DriverConfig& c) {
             return connected(std::make_unique<MqttDriver>(c.host, c.port, mqtt_client_id(c),
                                                           c.mqtt_topic_prefix));
         }},
        {"opcua",
         [](const DriverConfig& c) {
             return connected(std::make_unique<OpcUaDriver>(opcua_endpoint(c)));
         }},
    };
    return entries;
}

}  // namespace

Result<std::unique_ptr<IoDriver>> create_driver(const DriverConfig& config) {
    // The comparison is exact and case-sensitive, so "S7" is reported as an unknown protocol.
    for (const auto& e : table())
        if (e.protocol == config.protocol) return e.build(config);
    return fail("Unknown protocol: " + config.protocol);
}

std::vector<std::string_view> supported_protocols() {
    std::vector<std::string_view> words;
    for (const auto& e : table()) words.push_back(e.protocol);
    return words;
}

std::uint16_t enip_port(const DriverConfig& config) {
    // A port of 0 means none was given, and 44818 is the registered EtherNet/IP port.
    return config.port == 0 ? std::uint16_t{44818} : config.port;
}

std::string opcua_endpoint(const DriverConfig& config) {
    if (!config.opcua_endpoint_url.empty()) return config.opcua_endpoint_url;
    return "opc.tcp://" + config.host + ":" + std::to_string(config.port) + "/";
}

std::string mqtt_client_id(const DriverConfig& config) {
    if (!config.mqtt_client_id.empty()) return config.mqtt_client_id;
    // The process id keeps ids apart for several runtimes on one host, e.g. "brannox-plc-4211".
    return "brannox-plc-" + std::to_string(::getpid());
}

}  // namespace brannox::io
