/*
 * Connects a client to an OPC UA server and reads and writes node values on its behalf, refusing
 * any security setting other than None. opcua_connect turns the configured security texts into a
 * mode and policy, fetches the server's endpoints, picks one and starts a Session whose event loop
 * runs on a background task; the client holds that session and loop until opcua_disconnect stops
 * both. Reads and writes take node ids as text, parse them into NodeIds, send one request and hand
 * results back by position, converting values between Variant and JSON. They fail with "Not
 * connected" on a client that holds no session.
 */
#include "brannox/opcua/opcua_client.hpp"

#include <cmath>
#include <iostream>
#include <limits>

#include "brannox/saturate.hpp"
#include "brannox/utf8.hpp"

namespace brannox::opcua {
namespace {

constexpr std::string_view kApplicationName = "OPC UA Wayfarer Client";
constexpr std::string_view kApplicationUri = "urn:opcua-wayfarer-client";

// Lowers only the ASCII letters A to Z; every other byte, including those of multi-byte UTF-8
// characters, passes unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Settings compare after trimming white space and lowering case, so " Sign " and "SIGN" read
// alike.
std::string normalized_setting(std::string_view text) {
    return ascii_lower(trim_white_space(text));
}

// An unsigned decimal number with at most one leading "+", as the node-id texts write them.
template <typename T>
Result<T> parse_unsigned(std::string_view text) {
    // Both an empty text and a lone "+" fail, and only one "+" is stripped, so "++5" fails on the
    // second sign.
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) return fail("invalid digit found in string");
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // The bound is checked after every digit. Example for std::uint16_t: "65535" passes, while
        // "65536" fails once its last digit lifts the value past the limit.
        if (value > std::numeric_limits<T>::max())
            return fail("number too large to fit in target type");
    }
    return static_cast<T>(value);
}

// Progress lines go to standard error with a fixed prefix; std::endl flushes each one so it shows
// at once.
void progress(std::string_view line) { std::cerr << "[OPCUA-CLIENT] " << line << std::endl; }

// Renders items as a bracketed, comma-separated list of double-quoted strings, e.g. a and b as
// ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"' + items[i] + '"';
    }
    return out + "]";
}

// The names json_to_variant knows, by built-in type id (1 and 4 to 12).
std::string_view builtin_type_name(std::uint32_t id) {
    switch (id) {
        case 1:
            return "Boolean";
        case 4:
            return "Int16";
        case 5:
            return "UInt16";
        case 6:
            return "Int32";
        case 7:
            return "UInt32";
        case 8:
            return "Int64";
        case 9:
            return "UInt64";
        case 10:
            return "Float";
        case 11:
            return "Double";
        case 12:
            return "String";
        default:
            return "";
    }
}

// The DateTime ticks of 9999-12-31 23:59:59 UTC, the last time the standard represents.
constexpr std::int64_t kMaxDateTime = (253402300799LL + 11644473600LL) * 10'000'000LL;

// Stops a session's event loop: a session that is up is closed on the server and then the
// channel, each within the request time-out; one that is not up yet, or a loop that takes
// longer, has its connection cut. Waits for the loop to end.
void stop_event_loop(Session& session, net::BackgroundTask& loop) {
    // The stop request comes first so the loop can see it while the session closes.
    loop.request_stop();
    // A session that never came up has nothing to close on the server, so its connection is cut at
    // once.
    if (!session.connected()) session.abort();
    // Closing the session and then the channel can each take up to one request time-out, plus a
    // second of slack; with a 5 s time-out the wait is 11 s before the connection is cut.
    if (!session.wait_closed(2 * session.request_timeout() + std::chrono::seconds(1)))
        session.abort();
    loop.stop();
}

}  // namespace

// Any text not listed, including "none" and the empty string, gives None. Example: " Encrypt "
// trims and lowers to "encrypt" and gives SignAndEncrypt.
MessageSecurityMode parse_security_mode(std::string_view text) {
    const std::string t = normalized_setting(text);
    if (t == "sign") return MessageSecurityMode::Sign;
    if (t == "encrypt" || t == "signencrypt" || t == "signandencrypt" || t == "sign_and_encrypt")
        return MessageSecurityMode::SignAndEncrypt;
    return MessageSecurityMode::None;
}

// Each known policy matches by its full URI, by the part after '#', or by that part with
// underscores removed, all without case. A text that matches none gives policy::None, so an
// unknown name is taken as no security rather than as an error.
std::string_view parse_security_policy(std::string_view text) {
    const std::string t = normalized_setting(text);
    for (std::string_view uri : {policy::Basic128Rsa15, policy::Basic256, policy::Basic256Sha256,
                                 policy::Aes128_Sha256_RsaOaep, policy::Aes256_Sha256_RsaPss}) {
        // Without a '#', find gives npos and adding 1 wraps to 0, so the whole URI serves as the
        // short name.
        const std::string_view short_name = uri.substr(uri.find('#') + 1);
        std::string no_underscores;
        for (char c : ascii_lower(short_name))
            if (c != '_') no_underscores += c;
        if (t == ascii_lower(uri) || t == no_underscores || t == ascii_lower(short_name))
            return uri;
    }
    return policy::None;
}

// Accepts "ns=<namespace>;<id>", where the namespace must fit 16 bits. The id is a string after
// "s=" or "s", a number after "i=" or "i", or otherwise the whole rest as a string. Example:
// "ns=2;i=85" is numeric 85 and "ns=2;Temp" is the string "Temp".
Result<NodeId> parse_node_id(std::string_view text) {
    if (text.substr(0, 3) != "ns=") return fail("missing ns=");
    const std::size_t semi = text.find(';', 3);
    if (semi == std::string_view::npos) return fail("missing ;");
    auto ns = parse_unsigned<std::uint16_t>(text.substr(3, semi - 3));
    if (!ns) return fail(std::move(ns.error()));
    std::string_view id = text.substr(semi + 1);
    // A numeric id must fit 32 bits; "i=abc" fails rather than falling back to a string.
    auto numeric = [&](std::string_view digits) -> Result<NodeId> {
        auto n = parse_unsigned<std::uint32_t>(digits);
        if (!n) return fail(std::move(n.error()));
        return NodeId::number(*ns, *n);
    };
    // "s=" and "i=" are tested before the bare letters, since "s=x" also starts with "s" and would
    // otherwise keep the "=" in the name.
    if (id.starts_with("s=")) return NodeId::string(*ns, std::string(id.substr(2)));
    if (id.starts_with("s")) return NodeId::string(*ns, std::string(id.substr(1)));
    if (id.starts_with("i=")) return numeric(id.substr(2));
    if (id.starts_with("i")) return numeric(id.substr(1));
    return NodeId::string(*ns, std::string(id));
}

// A clock set before 1970 gives 0 rather than a wrapped unsigned value.
std::uint64_t unix_time_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- connect ---------------------------------------------------------------------------------

Result<OpcUaClient> opcua_connect(const OpcUaClientConfig& config, const ConnectOptions& options) {
    // A user name identity counts only when the name is not blank and a password is present, even
    // an empty one.
    const bool user_identity = config.username && !trim_white_space(*config.username).empty() &&
                               config.password.has_value();
    const MessageSecurityMode mode = parse_security_mode(config.security_mode);
    const std::string_view policy_uri = parse_security_policy(config.security_policy);
    progress("Connecting to " + config.endpoint_url + " (" + std::string(policy_uri) + " / " +
             std::string(security_mode_name(mode)) + ")");

    // This stack speaks only the policy None: no certificate is made or kept, and a password
    // would travel in the clear, so both are refused before anything is sent.
    std::vector<std::string> refused;
    // All refusals are gathered first so the error names every unsupported setting at once.
    if (policy_uri != policy::None)
        refused.push_back("Security policy " + std::string(policy_uri) +
                          " is not supported (only " + std::string(policy::None) + ")");
    if (mode != MessageSecurityMode::None)
        refused.push_back("Message security mode " + std::string(security_mode_name(mode)) +
                          " is not supported (only None)");
    if (user_identity)
        refused.push_back(
            "User name identity is not supported without encryption: the password would be sent "
            "in the clear");
    if (!refused.empty()) {
        progress("Failed to create client: " + quoted_list(refused));
        return fail("Failed to create client: " + quoted_list(refused));
    }
    progress("Client created, resolving matching endpoint...");

    // Every connect failure is logged and returned with the same "Failed to connect" prefix.
    auto connect_failed = [](const StatusError& e) -> Result<OpcUaClient> {
        progress("Failed to connect: " + e.text());
        return fail("Failed to connect: " + e.text());
    };
    auto target = parse_endpoint_url(config.endpoint_url);
    if (!target) return connect_failed(target.error());
    const StatusError no_match{status::BadTcpEndpointUrlInvalid,
                               "Cannot find matching endpoint for " + config.endpoint_url};
    auto endpoints = get_endpoints(config.endpoint_url, options.channel);
    // A server without an endpoint for the policy None refuses even the channel that would
    // fetch its endpoints: that refusal says that none matches.
    if (!endpoints && endpoints.error().code == status::BadSecurityPolicyRejected)
        return connect_failed(no_match);
    if (!endpoints) return connect_failed(endpoints.error());
    // chosen points into the local endpoints list, which stays alive until the end of this
    // function.
    const EndpointDescription* chosen =
        select_endpoint(*endpoints, config.endpoint_url, policy_uri, mode);
    if (!chosen) return connect_failed(no_match);

    SessionSettings settings;
    settings.application_name = kApplicationName;
    settings.application_uri = kApplicationUri;
    settings.session_name = kApplicationName;
    settings.requested_session_timeout_ms = options.requested_session_timeout_ms;
    settings.channel = options.channel;
    // The session is shared so that both the event loop's lambda and the returned client keep it
    // alive.
    auto session =
        std::make_shared<Session>(settings, std::move(*target), config.endpoint_url, *chosen);

    progress("Session built, spawning event loop...");
    // The loop runs session->run until its stop token is requested.
    net::BackgroundTask loop([session](std::stop_token stop) { session->run(stop); });
    progress("Event loop spawned, waiting for connection (10s timeout)...");
    // The outcome has three cases: connected, reported not connected, or the wait ran out; only
    // the first keeps the loop running.
    const Session::Wait outcome = session->wait_for_connection(options.activation_wait);
    if (outcome == Session::Wait::Connected) {
        progress("Connected successfully!");
        OpcUaClient client;
        client.config = config;
        client.session = std::move(session);
        client.event_loop = std::move(loop);
        // state is 1 while a session is held; opcua_disconnect sets it back to 0.
        client.state = 1;
        return client;
    }
    // The loop must not go on holding a socket, or a session on the server, for nobody.
    stop_event_loop(*session, loop);
    if (outcome == Session::Wait::NotConnected) {
        progress("wait_for_connection returned false");
        return fail("Connection failed \u2014 session reported not connected");
    }
    progress("Connection timeout after 10s");
    return fail(
        "Connection timeout after 10s \u2014 ensure server is reachable and the security "
        "policy/mode matches an endpoint it offers");
}

// Fails with "Not connected" when no session is held, which is the case before connecting and
// after opcua_disconnect.
Result<std::shared_ptr<Session>> opcua_session(const OpcUaClient& client) {
    if (!client.session) return fail("Not connected");
    return client.session;
}

// Any session is closed through stop_event_loop; the loop is stopped even when no session is held,
// then the session is released and state cleared.
void opcua_disconnect(OpcUaClient& client) {
    if (client.session) stop_event_loop(*client.session, client.event_loop);
    client.event_loop.stop();
    client.session.reset();
    client.state = 0;
}

// ---- read and write --------------------------------------------------------------------------

namespace {

// The results given back to the nodes by position: each node whose id parses takes the next
// result while there are any; the others get nothing.
template <typename Each>
void distribute(const std::vector<OpcUaNode>& nodes, const std::vector<DataValue>& results,
                Each&& each) {
    // next counts the results used and advances only for nodes whose id parses, matching how
    // opcua_read_requests skipped the others. Example: nodes A, a bad id and B with results rA and
    // rB give A rA, the bad node nothing, and B rB. If fewer results come back than were asked
    // for, the last parsable nodes get none.
    std::size_t next = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const DataValue* r = nullptr;
        const bool parses = parse_node_id(nodes[i].node_id).ok();
        if (parses && next < results.size()) r = &results[next++];
        each(i, parses, r);
    }
}

}  // namespace

// Builds one request per node whose id parses, in node order; nodes that fail to parse are dropped
// without error, which distribute relies on to line the results up.
std::vector<ReadValueId> opcua_read_requests(const std::vector<OpcUaNode>& nodes,
                                             std::uint32_t attribute) {
    std::vector<ReadValueId> requests;
    for (const auto& n : nodes)
        if (auto id = parse_node_id(n.node_id))
            requests.push_back(ReadValueId{std::move(*id), attribute});
    return requests;
}

// One entry per node, each with a null value and the same timestamp, so nodes left without a
// result still appear in order.
std::vector<OpcUaNodeValue> opcua_null_results(const std::vector<OpcUaNode>& nodes,
                                               std::uint64_t timestamp_ms) {
    std::vector<OpcUaNodeValue> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) out.push_back({n.node_id, n.name, nullptr, timestamp_ms});
    return out;
}

Result<std::vector<OpcUaNodeValue>> opcua_read(const OpcUaClient& client,
                                               const std::vector<OpcUaNode>& nodes) {
    auto session = opcua_session(client);
    if (!session) return fail(std::move(session.error()));
    // One timestamp for the whole batch, taken before the request is sent.
    const std::uint64_t timestamp = unix_time_ms();
    const auto requests = opcua_read_requests(nodes, kAttributeValue);
    std::vector<OpcUaNodeValue> out = opcua_null_results(nodes, timestamp);
    // With no parsable id no request is sent and every node keeps its null value.
    if (requests.empty()) return out;
    auto results = (*session)->read(requests, 0, TimestampsToReturn::Both);
    // A failed request fails the whole call; per-node errors arrive as statuses instead.
    if (!results) return fail("Read failed: " + status_text(results.error().code));
    distribute(nodes, *results, [&](std::size_t i, bool, const DataValue* r) {
        if (!r) return;
        // The status is copied even when the value is missing, so a Bad result shows as a status
        // with a null value.
        out[i].status = r->status;
        if (r->value) out[i].value = variant_to_json(*r->value);
    });
    return out;
}

Result<std::vector<std::optional<std::string>>> opcua_read_data_types(
    const OpcUaClient& client, const std::vector<OpcUaNode>& nodes) {
    auto session = opcua_session(client);
    if (!session) return fail(std::move(session.error()));
    const auto requests = opcua_read_requests(nodes, kAttributeDataType);
    // Each slot starts as an empty string. A node whose id does not parse, or whose type is not
    // one builtin_type_name knows, ends with "", while one with no result or a Bad status ends as
    // nullopt. Example: a DataType of namespace 0, id 6 gives "Int32"; an unlisted id such as 3
    // gives "".
    std::vector<std::optional<std::string>> out(nodes.size(), std::string());
    if (requests.empty()) return out;
    auto results = (*session)->read(requests, 0, TimestampsToReturn::Neither);
    if (!results) return fail("Read failed: " + status_text(results.error().code));
    distribute(nodes, *results, [&](std::size_t i, bool parses, const DataValue* r) {
        if (!parses) return;
        if (!r || is_bad(r->status)) {
            out[i].reset();
            return;
        }
        // Only a scalar NodeId in namespace 0 with a numeric id names a built-in type; anything
        // else leaves the "" in place.
        if (r->value && r->value->type == BuiltinType::NodeId && !r->value->array) {
            const NodeId& t = r->value->node_id;
            if (t.namespace_index == 0 && t.kind == NodeId::Kind::Numeric)
                out[i] = std::string(builtin_type_name(t.numeric));
        }
    });
    return out;
}

Result<Ok> opcua_write(const OpcUaClient& client, const OpcUaNode& node,
                       const OpcUaNodeValue& value) {
    auto session = opcua_session(client);
    if (!session) return fail(std::move(session.error()));
    auto id = parse_node_id(node.node_id);
    if (!id) return fail("Invalid node ID: " + id.error());
    // The JSON value is converted by the node's configured type name, so a mismatch fails before
    // any request is sent.
    auto variant = json_to_variant(value.value, node.data_type);
    if (!variant) return fail("Value conversion failed: " + variant.error());
    WriteValue w;
    w.node_id = std::move(*id);
    w.attribute_id = kAttributeValue;
    w.value.value = std::move(*variant);
    w.value.status = status::Good;
    // The status is sent along with the value, set to Good, together with a source timestamp of
    // now.
    w.value.encode_status = true;
    w.value.source_timestamp = now_datetime();
    // One node, one result: an empty result list counts as success, otherwise the first code
    // decides.
    auto results = (*session)->write({w});
    if (!results) return fail("Write failed: " + status_text(results.error().code));
    if (!results->empty() && is_bad(results->front()))
        return fail("Write rejected: " + status_text(results->front()));
    return Ok{};
}

// ---- conversions -----------------------------------------------------------------------------

nlohmann::json variant_to_json(const Variant& v) {
    // Arrays, and any type not listed below, map to JSON null.
    if (v.array) return nullptr;
    switch (v.type) {
        case BuiltinType::Boolean:
            return v.int_value != 0;
        case BuiltinType::SByte:
        case BuiltinType::Int16:
        case BuiltinType::Int32:
        case BuiltinType::Int64:
            return v.int_value;
        case BuiltinType::Byte:
        case BuiltinType::UInt16:
        case BuiltinType::UInt32:
        case BuiltinType::UInt64:
            return v.uint_value;
        case BuiltinType::Float:
        case BuiltinType::Double:
            // JSON has no NaN or infinity, so non-finite reals become null.
            if (!std::isfinite(v.real_value)) return nullptr;
            return v.real_value;
        case BuiltinType::String:
            // A JSON text must be valid UTF-8; a server's bytes need not be.
            return v.string_value ? utf8_lossy(*v.string_value) : std::string();
        case BuiltinType::DateTime:
            // DateTime ticks are clamped: a time before the base becomes 0 and one past
            // kMaxDateTime becomes the largest int64, while values in between pass unchanged.
            if (v.int_value < 0) return std::int64_t{0};
            if (v.int_value > kMaxDateTime) return std::numeric_limits<std::int64_t>::max();
            return v.int_value;
        default:
            return nullptr;
    }
}

Result<Variant> json_to_variant(const nlohmann::json& value, std::string_view type_name) {
    // Each branch checks the JSON kind first, then the range of the named type; a wrong kind gives
    // an "expected ..." error and a value outside the type gives "value out of range".
    auto out_of_range = [&] { return fail("value out of range for " + std::string(type_name)); };
    if (type_name == "Boolean") {
        // Only JSON true and false are accepted; 0 and 1 are not.
        if (!value.is_boolean()) return fail("expected bool");
        return Variant::boolean(value.get<bool>());
    }
    if (type_name == "Int16" || type_name == "Int32" || type_name == "Int64") {
        if (!value.is_number_integer()) return fail("expected integer");
        // An unsigned JSON number above INT64_MAX cannot become int64_t, so it is refused before
        // the get; Int64 needs no further range check.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return fail("expected integer");
        const auto v = value.get<std::int64_t>();
        if (type_name == "Int16") {
            // Example: 40000 for Int16 is out of range, while -32768 passes.
            if (v < INT16_MIN || v > INT16_MAX) return out_of_range();
            return Variant::signed_int(BuiltinType::Int16, v);
        }
        if (type_name == "Int32") {
            if (v < INT32_MIN || v > INT32_MAX) return out_of_range();
            return Variant::signed_int(BuiltinType::Int32, v);
        }
        return Variant::signed_int(BuiltinType::Int64, v);
    }
    if (type_name == "UInt16" || type_name == "UInt32" || type_name == "UInt64") {
        if (!value.is_number_integer()) return fail("expected unsigned integer");
        // Negative signed JSON numbers are refused; -1 for UInt32, for example, fails with
        // "expected unsigned integer".
        if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
            return fail("expected unsigned integer");
        const auto v = value.get<std::uint64_t>();
        if (type_name == "UInt16") {
            if (v > UINT16_MAX) return out_of_range();
            return Variant::unsigned_int(BuiltinType::UInt16, v);
        }
        if (type_name == "UInt32") {
            if (v > UINT32_MAX) return out_of_range();
            return Variant::unsigned_int(BuiltinType::UInt32, v);
        }
        return Variant::unsigned_int(BuiltinType::UInt64, v);
    }
    if (type_name == "String") {
        if (!value.is_string()) return fail("expected string");
        return Variant::string(value.get<std::string>());
    }
    // Every other type name, including "Float", "Double" and names not listed above, takes this
    // branch and accepts any JSON number, integers included.
    if (!value.is_number()) return fail("expected number");
    const double d = value.get<double>();
    // Float values go through narrow_to_float and are stored widened back to double; any other
    // name reaching here yields a Double.
    if (type_name == "Float")
        return Variant::real(BuiltinType::Float, static_cast<double>(narrow_to_float(d)));
    return Variant::real(BuiltinType::Double, d);
}

}  // namespace brannox::opcua
