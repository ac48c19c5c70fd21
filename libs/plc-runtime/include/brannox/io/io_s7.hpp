#pragma once
// The S7 driver: every direct address is one item of the S7 client.
//   %I -> process inputs, %Q -> process outputs, %M -> flags; X bit, B byte, W word, D double word;
//   the start is the address number (low 16 bits), data block 0.
// A value is written at the width of its address, never at the width of its kind.

#include <memory>
#include <string>

#include "brannox/io/io_manager.hpp"
#include "brannox/s7/client.hpp"

namespace brannox::io {

s7::S7Item s7_item_for(const IoAddress& address);
stc::PlcValue plc_value_from_s7(const s7::S7Value& value);
// The value at the address's width: integers by their low bits when they fit the width signed
// or unsigned; Time, String, Dword and the structured kinds as 0; anything else refused.
Result<s7::S7Value> s7_value_for(const stc::PlcValue& value, const IoAddress& address);

class S7Driver final : public IoDriver {
  public:
    S7Driver(std::string host, std::uint16_t port, std::uint8_t rack, std::uint8_t slot);
    ~S7Driver() override;

    // Called once by the factory: "S7 connect: {}" on failure.
    Result<Ok> connect();

    Result<std::vector<stc::PlcValue>> read_inputs(const std::vector<IoAddress>& addresses) override;
    Result<Ok> write_outputs(const std::vector<OutputPair>& outputs) override;
    std::string_view name() const override { return "s7"; }
    bool is_connected() const override;
    void disconnect() override;

    s7::S7Client& client() { return client_; }

  private:
    std::string host_;
    std::uint16_t port_;
    std::uint8_t rack_;
    std::uint8_t slot_;
    s7::S7Client client_;
};

}  // namespace brannox::io
