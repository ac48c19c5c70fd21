#pragma once
// Modbus/TCP client for one device and one unit id: MBAP framing with transaction ids, function
// codes 1 to 6, 15 and 16, the standard exception codes, merged read spans, a 5-second limit on
// the connect and on every exchange, and an optional trace of the frames.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/modbus/types.hpp"
#include "brannox/net/driver_error.hpp"
#include "brannox/net/queue.hpp"
#include "brannox/net/tcp.hpp"
#include "brannox/result.hpp"

namespace brannox::modbus {

// One register or coil request.
struct ModbusRequest {
    std::string name;           // used only in the write time-out text
    std::string register_type;  // "coil", "discrete", "input"; any other text: holding registers
    double scale = 1.0;         // factor applied to every value read
    std::uint16_t address = 0;  // first register or coil
    ModbusDataType data_type = ModbusDataType::UInt16;
};

// A number of one of the client's kinds; as a number each is widened exactly to a double.
struct ModbusValue {
    enum class Kind : std::uint8_t { U16, I16, I32, F32, F64 };
    Kind kind = Kind::F64;
    double number = 0.0;

    static ModbusValue u16(std::uint16_t v) { return {Kind::U16, double(v)}; }
    static ModbusValue i16(std::int16_t v) { return {Kind::I16, double(v)}; }
    static ModbusValue i32(std::int32_t v) { return {Kind::I32, double(v)}; }
    static ModbusValue f32(float v) { return {Kind::F32, double(v)}; }
    static ModbusValue f64(double v) { return {Kind::F64, v}; }
};

struct ModbusTrafficEntry {
    std::string direction;  // "TX" or "RX"
    std::string detail;
    std::uint64_t timestamp_ms = 0;
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    std::uint8_t function_code = 0;
};

struct ModbusClientConfig {
    std::string host;  // numeric IPv4, or IPv6 in square brackets
    std::uint16_t port = 502;
    std::uint8_t unit_id = 1;
    std::string client_name;  // names the client locally; never sent
    WordOrder word_order = WordOrder::HighWordFirst;
};

// Exception names by Modbus exception code ("IllegalDataAddress", ..., "Custom(7)").
std::string exception_name(std::uint8_t code);

// A device never accepts more than this many registers or bits in one read.
inline constexpr unsigned kMaxReadRegisters = 125;
inline constexpr unsigned kMaxReadBits = 2000;

class ModbusClient {
  public:
    static constexpr std::chrono::seconds kTimeout{5};

    ModbusClient();
    ~ModbusClient();
    ModbusClient(const ModbusClient&) = delete;
    ModbusClient& operator=(const ModbusClient&) = delete;

    // Connects (replacing any connection held); the connect is bounded by kTimeout too.
    Result<Ok, DriverError> connect(const ModbusClientConfig& config);
    bool connected() const;

    // One value (always F64) per request, in order; a span the device does not answer gives NaN
    // for each of its requests. Without a connection every value is NaN.
    std::vector<ModbusValue> read(const std::vector<ModbusRequest>& requests);
    Result<Ok, DriverError> write(const ModbusRequest& request, ModbusValue value);
    // Closes the connection; the client is disconnected afterwards whatever the outcome.
    Result<Ok, DriverError> disconnect();

    // Sends a record of every frame to `sink` from now on (while connected).
    void attach_trace(net::QueueSender<ModbusTrafficEntry> sink);

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    std::uint8_t unit_id() const { return unit_id_; }

  private:
    struct Connection;
    std::string host_;
    std::uint16_t port_ = 0;
    std::uint8_t unit_id_ = 0;
    std::unique_ptr<Connection> connection_;
};

}  // namespace brannox::modbus
