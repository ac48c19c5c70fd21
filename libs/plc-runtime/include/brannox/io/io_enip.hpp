#pragma once
// The EtherNet/IP driver: every direct address is one symbolic tag named after its area letter
// (I, O, M), its number and its bit: %IW5 is I5, %QX2.7 is O2_7, %MD100 is M100.

#include <memory>
#include <string>

#include "brannox/enip/client.hpp"
#include "brannox/io/io_manager.hpp"

namespace brannox::io {

std::string enip_tag_name(const IoAddress& address);
stc::PlcValue plc_value_from_cip(const enip::CipValue& value);
enip::CipValue cip_value_from_plc(const stc::PlcValue& value);

class EnipDriver final : public IoDriver {
  public:
    EnipDriver(std::string host, std::uint16_t port);
    ~EnipDriver() override;

    // Called once by the factory: "EtherNet/IP connect: {}" on failure.
    Result<Ok> connect();

    Result<std::vector<stc::PlcValue>> read_inputs(const std::vector<IoAddress>& addresses) override;
    Result<Ok> write_outputs(const std::vector<OutputPair>& outputs) override;
    std::string_view name() const override { return "enip"; }
    bool is_connected() const override;
    void disconnect() override;

    enip::EnipClient& client() { return client_; }

  private:
    std::string host_;
    std::uint16_t port_;
    enip::EnipClient client_;
};

}  // namespace brannox::io
