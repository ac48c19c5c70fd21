#pragma once
// The OPC UA driver: every direct address is a string node of namespace 2,
//   %IW3 -> ns=2;s=Input.3      %MX10.5 -> ns=2;s=Memory.10.5      (names Input_3, Memory_10)
// read and written as JSON values through the OPC UA client. Writes convert to the node's own
// data type, which is read once per connection.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "brannox/io/io_manager.hpp"
#include "brannox/opcua/opcua_client.hpp"

namespace brannox::io {

opcua::OpcUaNode opcua_node_for(const IoAddress& address);

// The runtime's value of a JSON value read, and the JSON value written for a runtime value.
stc::PlcValue plc_value_from_json(const nlohmann::json& value);
nlohmann::json json_from_plc_value(const stc::PlcValue& value);

class OpcUaDriver final : public IoDriver {
  public:
    explicit OpcUaDriver(std::string endpoint_url, opcua::ConnectOptions options = {});
    ~OpcUaDriver() override;

    // Called once by the factory: "OPC-UA connect: {}" on failure.
    Result<Ok> connect();

    Result<std::vector<stc::PlcValue>> read_inputs(
        const std::vector<IoAddress>& addresses) override;
    Result<Ok> write_outputs(const std::vector<OutputPair>& outputs) override;
    std::string_view name() const override { return "opcua"; }
    // True only while the session's connection is up.
    bool is_connected() const override;
    void disconnect() override;

    const std::string& endpoint_url() const { return endpoint_url_; }

  private:
    std::string endpoint_url_;
    opcua::ConnectOptions options_;
    std::optional<opcua::OpcUaClient> client_;
    // The data type name of each node written so far on this connection.
    std::unordered_map<std::string, std::string> data_types_;
};

}  // namespace brannox::io
