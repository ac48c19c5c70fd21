/*
 * Maps PLC I/O addresses to OPC UA nodes with string ids in namespace 2, and converts values
 * through JSON between PlcValue and the client. Reads request every node in one call and fail as a
 * whole if any node answers with a bad status. Writes first look up the data type of each node not
 * yet seen on this connection, keep it in data_types_, and then write node by node with that type.
 * connect replaces an earlier client and clears the type cache, and disconnect closes the client
 * and clears the cache too.
 */
#include "brannox/io/io_opcua.hpp"

#include <cmath>
#include <limits>

#include "brannox/saturate.hpp"

namespace brannox::io {

using stc::PlcValue;
using stc::ValueKind;

namespace {

std::string_view area_word(IoArea area) {
    // The words are capitalised, unlike the MQTT topic words.
    switch (area) {
        case IoArea::Input:
            return "Input";
        case IoArea::Output:
            return "Output";
        case IoArea::Memory:
            return "Memory";
    }
    return "Memory";
}

}  // namespace

opcua::OpcUaNode opcua_node_for(const IoAddress& a) {
    const std::string area(area_word(a.area));
    const std::string index = std::to_string(a.index);
    opcua::OpcUaNode node;
    node.node_id = "ns=2;s=" + area + "." + index;
    // A Bit-sized address adds the bit number as a third part, 0 when none is set. For example,
    // Input 4 bit 2 gives id "ns=2;s=Input.4.2" and name "Input_4".
    if (a.size == IoSize::Bit) node.node_id += "." + std::to_string(a.bit.value_or(0));
    node.name = area + "_" + index;
    return node;
}

PlcValue plc_value_from_json(const nlohmann::json& v) {
    if (v.is_boolean()) return PlcValue::Bool(v.get<bool>());
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // Unsigned values above the signed 64-bit maximum become a Real. Smaller ones keep their
        // low 32 bits, so 4294967295 reads as Dint -1 and 4294967296 as 0.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return PlcValue::Real(narrow_to_float(static_cast<double>(u)));
        return PlcValue::Dint(static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
    }
    // Signed values also keep only their low 32 bits, so 2^32 + 5 reads as 5 and -1 stays -1.
    if (v.is_number_integer())
        return PlcValue::Dint(static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()))));
    if (v.is_number_float()) return PlcValue::Real(narrow_to_float(v.get<double>()));
    return PlcValue::Dint(0);  // null, text, array, object
}

nlohmann::json json_from_plc_value(const PlcValue& v) {
    // Nonnegative values become unsigned JSON numbers and negative ones signed.
    auto integer = [](std::int64_t x) -> nlohmann::json {
        if (x < 0) return x;
        return static_cast<std::uint64_t>(x);
    };
    switch (v.kind()) {
        case ValueKind::Bool:
            return v.as_bool();
        case ValueKind::Byte:
            return static_cast<std::uint64_t>(v.as_byte());
        case ValueKind::Word:
            return static_cast<std::uint64_t>(v.as_word());
        case ValueKind::Int:
            return integer(v.as_int());
        case ValueKind::Dint:
            return integer(v.as_dint());
        case ValueKind::Real: {
            const double d = v.as_real();
            // NaN and the infinities are sent as JSON null.
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        default:
            return nullptr;  // Time, String, Dword, Array, Struct, Enum
    }
}

OpcUaDriver::OpcUaDriver(std::string endpoint_url, opcua::ConnectOptions options)
    : endpoint_url_(std::move(endpoint_url)), options_(std::move(options)) {}

OpcUaDriver::~OpcUaDriver() { disconnect(); }

Result<Ok> OpcUaDriver::connect() {
    opcua::OpcUaClientConfig config;
    config.endpoint_url = endpoint_url_;  // policy and mode None, anonymous
    auto client = opcua::opcua_connect(config, options_);
    if (!client) return fail("OPC-UA connect: " + client.error());
    // The old client is closed only after a new one has connected, so a failed connect leaves the
    // earlier connection in place.
    if (client_) opcua::opcua_disconnect(*client_);
    client_ = std::move(*client);
    // Cached types belong to the previous connection and would be looked up again.
    data_types_.clear();
    return Ok{};
}

bool OpcUaDriver::is_connected() const {
    // Connected only when a client exists, it has a session, and the session reports itself
    // connected.
    return client_ && client_->session && client_->session->connected();
}

Result<std::vector<PlcValue>> OpcUaDriver::read_inputs(const std::vector<IoAddress>& addresses) {
    if (!client_) return fail("OPC-UA not connected");
    std::vector<opcua::OpcUaNode> nodes;
    nodes.reserve(addresses.size());
    for (const auto& a : addresses) nodes.push_back(opcua_node_for(a));
    auto values = opcua::opcua_read(*client_, nodes);
    if (!values) return fail("OPC-UA read: " + values.error());
    std::vector<PlcValue> out;
    out.reserve(values->size());
    // No partial result is returned: the first bad status ends the whole read.
    for (const auto& v : *values) {
        // A node the server refuses (missing, not readable) must not read as a plain 0.
        if (opcua::is_bad(v.status))
            return fail("OPC-UA read: Read rejected: " + opcua::status_text(v.status));
        out.push_back(plc_value_from_json(v.value));
    }
    return out;
}

Result<Ok> OpcUaDriver::write_outputs(const std::vector<OutputPair>& outputs) {
    if (!client_) return fail("OPC-UA not connected");
    std::vector<opcua::OpcUaNode> nodes;
    nodes.reserve(outputs.size());
    std::vector<opcua::OpcUaNode> unknown;
    for (const auto& [address, value] : outputs) {
        nodes.push_back(opcua_node_for(address));
        // Only nodes without a cached type are queried, so repeated writes to the same nodes need
        // no extra request.
        if (!data_types_.contains(nodes.back().node_id)) unknown.push_back(nodes.back());
    }
    // The server refuses a value of another type than the node's, so writes convert to the
    // node's data type, looked up once per connection.
    if (!unknown.empty()) {
        auto types = opcua::opcua_read_data_types(*client_, unknown);
        if (!types) return fail("OPC-UA write: " + types.error());
        // A node whose type comes back empty is not cached. It is queried again on the next write
        // and written this time without a type.
        for (std::size_t i = 0; i < unknown.size(); ++i)
            if ((*types)[i]) data_types_[unknown[i].node_id] = *(*types)[i];
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        auto& node = nodes[i];
        // The node's data type is set only when it is known; otherwise the node goes out as built.
        if (auto it = data_types_.find(node.node_id); it != data_types_.end())
            node.data_type = it->second;
        opcua::OpcUaNodeValue value{node.node_id, node.name, json_from_plc_value(outputs[i].second),
                                    0};
        // Writes go one at a time, so the nodes written before a failure keep their new values.
        if (auto r = opcua::opcua_write(*client_, node, value); !r)
            return fail("OPC-UA write: " + r.error());
    }
    return Ok{};
}

void OpcUaDriver::disconnect() {
    // Calling this again, or before any connect, does nothing.
    if (!client_) return;
    opcua::opcua_disconnect(*client_);
    client_.reset();
    data_types_.clear();
}

}  // namespace brannox::io
