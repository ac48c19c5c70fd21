#pragma once
// The Modbus/TCP driver: every direct address is one register request of the Modbus client.
//   %IWn -> input register n      %QWn -> holding register n      %MWn -> holding register n+1000
//   double words (%ID, %QD, %MD) are two registers read as one signed 32-bit value.

#include <memory>
#include <string>

#include "brannox/io/io_manager.hpp"
#include "brannox/modbus/client.hpp"

namespace brannox::io {

modbus::ModbusRequest modbus_register_for(const IoAddress& address);

// A value the client read, as the runtime's value for `address`.
stc::PlcValue plc_value_from_modbus(const modbus::ModbusValue& value, const IoAddress& address);
modbus::ModbusValue modbus_value_from_plc(const stc::PlcValue& value);

class ModbusDriver final : public IoDriver {
  public:
    ModbusDriver(std::string host, std::uint16_t port, std::uint8_t unit_id);
    ~ModbusDriver() override;

    // Called once by the factory: "Modbus connect: {}" on failure.
    Result<Ok> connect();

    Result<std::vector<stc::PlcValue>> read_inputs(
        const std::vector<IoAddress>& addresses) override;
    Result<Ok> write_outputs(const std::vector<OutputPair>& outputs) override;
    std::string_view name() const override { return "modbus"; }
    bool is_connected() const override;
    void disconnect() override;

    modbus::ModbusClient& client() { return client_; }

  private:
    std::string host_;
    std::uint16_t port_;
    std::uint8_t unit_id_;
    modbus::ModbusClient client_;
};

}  // namespace brannox::io
