#pragma once
// The OPC UA client of the I/O manager: connecting to a server's endpoint, reading and writing
// node values as JSON values, the node-id and security texts, and letting go of the session.
// Failures are texts ("Read failed: BadTimeout"); the driver prefixes them with its operation.

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/net/task.hpp"
#include "brannox/opcua/session.hpp"
#include "brannox/opcua/types.hpp"
#include "brannox/result.hpp"

namespace brannox::opcua {

struct OpcUaClientConfig {
    std::string endpoint_url;
    std::string security_policy;  // empty: None
    std::string security_mode;    // empty: None
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// One node to read or write. `data_type` names the built-in type a write converts to.
struct OpcUaNode {
    std::string node_id;
    std::string name;
    std::string data_type;
};

// One node's value. `status` is the status the server gave the value in a read (Good for a
// node left out of the request or without a result).
struct OpcUaNodeValue {
    std::string node_id;
    std::string name;
    nlohmann::json value;
    std::uint64_t timestamp_ms = 0;
    StatusCode status = status::Good;
};

// What the connect may be told beyond the configuration; the defaults are the product's.
struct ConnectOptions {
    std::chrono::milliseconds activation_wait{10'000};
    double requested_session_timeout_ms = 60'000;
    ChannelSettings channel;
};

// An open connection: the session and the task that runs its event loop.
struct OpcUaClient {
    OpcUaClientConfig config;
    std::shared_ptr<Session> session;
    net::BackgroundTask event_loop;
    std::uint32_t state = 0;  // 1 while a session is held
};

MessageSecurityMode parse_security_mode(std::string_view text);
// The URI of the policy the text names (short names and URIs in any letter case); None otherwise.
std::string_view parse_security_policy(std::string_view text);
// "ns=<u16>;<identifier>" with s=, s, i=, i or a bare string identifier. Errors: "missing ns=",
// "missing ;", "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".
Result<NodeId> parse_node_id(std::string_view text);

// Connects with progress lines on standard error. Errors: "Failed to create client: [...]",
// "Failed to connect: {}", "Connection failed — session reported not connected",
// "Connection timeout after 10s — ...".
Result<OpcUaClient> opcua_connect(const OpcUaClientConfig& config,
                                  const ConnectOptions& options = {});

// The session, or "Not connected".
Result<std::shared_ptr<Session>> opcua_session(const OpcUaClient& client);

// A read request for each node whose id parses, in order; the others are left out.
std::vector<ReadValueId> opcua_read_requests(const std::vector<OpcUaNode>& nodes,
                                             std::uint32_t attribute = kAttributeValue);
// One null value per node, with its id and name and the given time.
std::vector<OpcUaNodeValue> opcua_null_results(const std::vector<OpcUaNode>& nodes,
                                               std::uint64_t timestamp_ms);

// One value per node, in order, from one Read of the Value attributes (none when no node id
// parses). Errors: "Not connected", "Read failed: {}".
Result<std::vector<OpcUaNodeValue>> opcua_read(const OpcUaClient& client,
                                               const std::vector<OpcUaNode>& nodes);

// The built-in type name of each node's DataType (one Read of attribute 14), in node order:
// the names json_to_variant knows for Boolean and Int16 to String, "" for any other type, for
// an id that does not parse and for a node the server refuses (nothing when that was a Bad
// status). Errors as opcua_read.
Result<std::vector<std::optional<std::string>>> opcua_read_data_types(
    const OpcUaClient& client, const std::vector<OpcUaNode>& nodes);

// Writes one value in one Write. Errors: "Not connected", "Invalid node ID: {}",
// "Value conversion failed: {}", "Write failed: {}", "Write rejected: {}".
Result<Ok> opcua_write(const OpcUaClient& client, const OpcUaNode& node,
                       const OpcUaNodeValue& value);

// Stops the event loop, closes the session on the server, the channel and the socket, and
// waits for the loop, each step bounded; afterwards the client holds no session.
void opcua_disconnect(OpcUaClient& client);

nlohmann::json variant_to_json(const Variant& v);
// Error texts: "expected bool", "expected integer", "expected unsigned integer",
// "expected number", "expected string", "value out of range for {type}".
Result<Variant> json_to_variant(const nlohmann::json& value, std::string_view type_name);

// Milliseconds since 1970-01-01 UTC; 0 for a clock before it.
std::uint64_t unix_time_ms();

}  // namespace brannox::opcua
