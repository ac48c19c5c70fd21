#pragma once
// The service messages the client sends and the replies it understands, in the binary encoding.
// A reply body starts with the NodeId of its binary encoding; decoding checks that it is the
// expected reply (a ServiceFault gives its service result) and that every field lies inside the
// body.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brannox/opcua/binary.hpp"
#include "brannox/opcua/status.hpp"
#include "brannox/opcua/types.hpp"
#include "brannox/result.hpp"

namespace brannox::opcua {

// Binary encoding ids of the messages (namespace 0).
namespace msg {
inline constexpr std::uint32_t ServiceFault = 397;
inline constexpr std::uint32_t GetEndpointsRequest = 428;
inline constexpr std::uint32_t GetEndpointsResponse = 431;
inline constexpr std::uint32_t OpenSecureChannelRequest = 446;
inline constexpr std::uint32_t OpenSecureChannelResponse = 449;
inline constexpr std::uint32_t CloseSecureChannelRequest = 452;
inline constexpr std::uint32_t CreateSessionRequest = 461;
inline constexpr std::uint32_t CreateSessionResponse = 464;
inline constexpr std::uint32_t ActivateSessionRequest = 467;
inline constexpr std::uint32_t ActivateSessionResponse = 470;
inline constexpr std::uint32_t CloseSessionRequest = 473;
inline constexpr std::uint32_t CloseSessionResponse = 476;
inline constexpr std::uint32_t ReadRequest = 631;
inline constexpr std::uint32_t ReadResponse = 634;
inline constexpr std::uint32_t WriteRequest = 673;
inline constexpr std::uint32_t WriteResponse = 676;
inline constexpr std::uint32_t AnonymousIdentityToken = 321;
}  // namespace msg

inline constexpr std::uint32_t kAttributeValue = 13;
inline constexpr std::uint32_t kAttributeDataType = 14;

enum class TimestampsToReturn : std::uint32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };
enum class UserTokenType : std::uint32_t {
    Anonymous = 0,
    UserName = 1,
    Certificate = 2,
    Issued = 3
};

struct RequestHeader {
    NodeId authentication_token;
    std::uint32_t request_handle = 0;
    std::uint32_t timeout_hint_ms = 0;
};

struct ResponseHeader {
    std::int64_t timestamp = 0;
    std::uint32_t request_handle = 0;
    StatusCode service_result = status::Good;
};

struct UserTokenPolicy {
    std::string policy_id;
    UserTokenType token_type = UserTokenType::Anonymous;
    std::string security_policy_uri;
};

struct ApplicationDescription {
    std::string application_uri;
    std::string product_uri;
    std::string application_name;
    std::uint32_t application_type = 0;  // 0 server, 1 client, 2 both, 3 discovery server
};

struct EndpointDescription {
    std::string endpoint_url;
    ApplicationDescription server;
    MessageSecurityMode security_mode = MessageSecurityMode::Invalid;
    std::string security_policy_uri;
    std::vector<UserTokenPolicy> user_identity_tokens;
    std::string transport_profile_uri;
    std::uint8_t security_level = 0;
};

struct ReadValueId {
    NodeId node_id;
    std::uint32_t attribute_id = kAttributeValue;
};

struct WriteValue {
    NodeId node_id;
    std::uint32_t attribute_id = kAttributeValue;
    DataValue value;
};

// ---- requests (the body after the sequence header, type id included) -----------------------

struct OpenSecureChannelRequest {
    RequestHeader header;
    bool renew = false;
    std::uint32_t requested_lifetime_ms = 0;
};

struct CreateSessionRequest {
    RequestHeader header;
    ApplicationDescription client;
    std::string server_uri;
    std::string endpoint_url;
    std::string session_name;
    std::vector<std::uint8_t> client_nonce;
    double requested_session_timeout_ms = 0;
    std::uint32_t max_response_message_size = 0;
};

struct ActivateSessionRequest {
    RequestHeader header;
    std::string anonymous_policy_id;
};

std::vector<std::uint8_t> encode(const OpenSecureChannelRequest& r);
std::vector<std::uint8_t> encode_close_secure_channel(const RequestHeader& h);
std::vector<std::uint8_t> encode_get_endpoints(const RequestHeader& h, std::string_view url);
std::vector<std::uint8_t> encode(const CreateSessionRequest& r);
std::vector<std::uint8_t> encode(const ActivateSessionRequest& r);
std::vector<std::uint8_t> encode_read(const RequestHeader& h, double max_age_ms,
                                      TimestampsToReturn timestamps,
                                      const std::vector<ReadValueId>& nodes);
std::vector<std::uint8_t> encode_write(const RequestHeader& h,
                                       const std::vector<WriteValue>& nodes);
std::vector<std::uint8_t> encode_close_session(const RequestHeader& h, bool delete_subscriptions);

// ---- replies ------------------------------------------------------------------------------

struct OpenSecureChannelResponse {
    ResponseHeader header;
    std::uint32_t channel_id = 0;
    std::uint32_t token_id = 0;
    std::int64_t created_at = 0;
    std::uint32_t revised_lifetime_ms = 0;
};

struct GetEndpointsResponse {
    ResponseHeader header;
    std::vector<EndpointDescription> endpoints;
};

struct CreateSessionResponse {
    ResponseHeader header;
    NodeId session_id;
    NodeId authentication_token;
    double revised_session_timeout_ms = 0;
    std::uint32_t max_request_message_size = 0;
};

struct ActivateSessionResponse {
    ResponseHeader header;
    std::vector<StatusCode> results;
};

struct ReadResponse {
    ResponseHeader header;
    std::vector<DataValue> results;
};

struct WriteResponse {
    ResponseHeader header;
    std::vector<StatusCode> results;
};

struct CloseSessionResponse {
    ResponseHeader header;
};

// How many elements of a reply's lists are kept (the rest are decoded and dropped): decoded
// elements take far more room than their bytes on the wire, so a hostile reply must not choose.
inline constexpr std::size_t kMaxResults = 65536;
inline constexpr std::size_t kMaxEndpoints = 4096;
inline constexpr std::size_t kMaxUserTokenPolicies = 256;

// Each fails with BadDecodingError (a malformed body or a reply of another type) or with the
// service result of a ServiceFault or of a reply whose service result is Bad.
Result<OpenSecureChannelResponse, StatusError> decode_open_secure_channel(
    std::span<const std::uint8_t> body);
Result<GetEndpointsResponse, StatusError> decode_get_endpoints(std::span<const std::uint8_t> body);
Result<CreateSessionResponse, StatusError> decode_create_session(
    std::span<const std::uint8_t> body);
Result<ActivateSessionResponse, StatusError> decode_activate_session(
    std::span<const std::uint8_t> body);
// Results beyond `max_results` (the number of nodes asked for) are decoded and dropped.
Result<ReadResponse, StatusError> decode_read(std::span<const std::uint8_t> body,
                                              std::size_t max_results = kMaxResults);
Result<WriteResponse, StatusError> decode_write(std::span<const std::uint8_t> body,
                                                std::size_t max_results = kMaxResults);
Result<CloseSessionResponse, StatusError> decode_close_session(std::span<const std::uint8_t> body);

// The type id a body starts with (a numeric id of namespace 0), or nothing.
std::optional<std::uint32_t> body_type_id(std::span<const std::uint8_t> body);

}  // namespace brannox::opcua
