#pragma once
// The one synchronous interface through which the application reaches a field device, the
// direct addresses every driver maps to its protocol, and the factory that turns a driver
// configuration into a connected driver.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/stc/value.hpp"

namespace brannox::io {

enum class IoArea : std::uint8_t { Input = 0, Output = 1, Memory = 2 };
enum class IoSize : std::uint8_t { Bit = 0, Byte = 1, Word = 2, DWord = 3, Real = 4 };

// A direct address such as %IW5, %QX0.3 or %MD10.
struct IoAddress {
    std::optional<std::uint64_t> bit;
    std::uint64_t index = 0;  // byte, word or register number, as the driver reads it
    IoArea area = IoArea::Memory;
    IoSize size = IoSize::Word;

    friend bool operator==(const IoAddress&, const IoAddress&) = default;
};

using OutputPair = std::pair<IoAddress, stc::PlcValue>;

// Every failure is one text for the user ("Modbus write: ..."); callers never look beyond it.
// read_inputs, write_outputs and disconnect may block on the network and are called where
// blocking is allowed; name and is_connected never wait. One caller at a time.
class IoDriver {
  public:
    virtual ~IoDriver() = default;

    // One value per address, in address order.
    virtual Result<std::vector<stc::PlcValue>> read_inputs(
        const std::vector<IoAddress>& addresses) = 0;
    virtual Result<Ok> write_outputs(const std::vector<OutputPair>& outputs) = 0;
    // "s7", "opcua", "mqtt", "modbus" or "enip".
    virtual std::string_view name() const = 0;
    virtual bool is_connected() const = 0;
    // Leaves the driver not connected; it cannot fail and does nothing the second time.
    virtual void disconnect() = 0;
};

// What the factory reads of a driver configuration.
struct DriverConfig {
    std::string protocol;
    std::string host;
    std::uint16_t port = 0;
    std::uint8_t unit_id = 0;
    std::uint8_t s7_rack = 0;
    std::uint8_t s7_slot = 0;
    std::string opcua_endpoint_url;
    std::string mqtt_topic_prefix;
    std::string mqtt_client_id;
};

// A connected driver for `config.protocol` (compared byte for byte), or the failure text:
// "Unknown protocol: {}" or the driver's connect text ("Modbus connect: {}", ...). Blocks until
// the connect has finished. The caller owns the driver; the factory keeps no reference.
Result<std::unique_ptr<IoDriver>> create_driver(const DriverConfig& config);

// The protocol words the factory builds a driver for, in the order it tries them.
std::vector<std::string_view> supported_protocols();

// Settings the factory derives where the configuration leaves them empty or 0.
std::uint16_t enip_port(const DriverConfig& config);     // 0 stands for 44818
std::string opcua_endpoint(const DriverConfig& config);  // "opc.tcp://{host}:{port}/"
std::string mqtt_client_id(const DriverConfig& config);  // "brannox-plc-{pid}"

}  // namespace brannox::io
