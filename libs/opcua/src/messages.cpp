/*
 * Turns OPC UA service requests into binary message bodies and parses the matching replies back
 * into result structs. Each encode function runs a writer through build, which emits the request
 * header tagged with the request's type id and then the service fields in their wire order. Each
 * decode_ function hands a field reader to decode_reply, which checks the leading type id and
 * turns a ServiceFault or a Bad service result into a StatusError before any service field is
 * read. Repeated fields are read to their end so the decoder stays aligned, but only up to a cap
 * of them are kept.
 */
#include "brannox/opcua/messages.hpp"

namespace brannox::opcua {
namespace {

// Writes the request header fields in the order the standard fixes: the request's type id as a
// namespace-0 numeric id, then the session token, the current time, the caller's handle, the
// diagnostics mask, the audit entry id, the time-out hint and an empty additional header. Every
// encoder below calls it first, so a change here shifts every request body.
void header(Encoder& e, std::uint32_t type_id, const RequestHeader& h) {
    e.node_id(NodeId::number(0, type_id));
    e.node_id(h.authentication_token);
    e.i64(now_datetime());
    e.u32(h.request_handle);
    e.u32(0);  // no diagnostics
    e.null_string();
    e.u32(h.timeout_hint_ms);
    e.empty_extension_object();
}

// Only the URIs, the name and the type come from the caller; the three trailing fields are always
// written null.
void application_description(Encoder& e, const ApplicationDescription& a) {
    e.string(a.application_uri);
    e.string(a.product_uri);
    e.localized_text(a.application_name);
    e.u32(a.application_type);
    e.null_string();  // gateway server
    e.null_string();  // discovery profile
    e.null_array();   // discovery URLs
}

// With no security there is nothing to sign, so the SignatureData is written with both of its
// fields null.
void null_signature(Encoder& e) {
    e.null_string();  // algorithm
    e.null_string();  // signature
}

// Reads a response header after the caller has consumed its type id. Diagnostics, the string table
// and the additional header are read only to move past them; without this step the service fields
// would be read from the wrong offset.
ResponseHeader response_header(Decoder& d) {
    ResponseHeader h;
    h.timestamp = d.i64();
    h.request_handle = d.u32();
    h.service_result = d.u32();
    d.diagnostic_info();
    // The string table is an array of strings; each one is read and dropped.
    for (std::size_t i = 0, n = d.array_length(); i < n; ++i) d.string();
    d.extension_object();
    return h;
}

// Mirror of the encoder above: a null URI becomes an empty string, and the gateway, the profile
// and the discovery URLs are consumed and discarded.
ApplicationDescription application_description(Decoder& d) {
    ApplicationDescription a;
    a.application_uri = d.string_or_empty();
    a.product_uri = d.string_or_empty();
    a.application_name = d.localized_text();
    a.application_type = d.u32();
    d.string();  // gateway server
    d.string();  // discovery profile
    for (std::size_t i = 0, n = d.array_length(); i < n; ++i) d.string();
    return a;
}

// Reads one EndpointDescription in wire order, skipping the certificate and the issued-token
// fields. User token policies past kMaxUserTokenPolicies are still decoded, so the transport
// profile and security level that follow are read from the right place, but they are not stored.
EndpointDescription endpoint_description(Decoder& d) {
    EndpointDescription e;
    e.endpoint_url = d.string_or_empty();
    e.server = application_description(d);
    d.byte_string();  // server certificate
    e.security_mode = static_cast<MessageSecurityMode>(d.u32());
    e.security_policy_uri = d.string_or_empty();
    const std::size_t tokens = d.array_length();
    for (std::size_t i = 0; i < tokens; ++i) {
        UserTokenPolicy p;
        p.policy_id = d.string_or_empty();
        p.token_type = static_cast<UserTokenType>(d.u32());
        d.string();  // issued token type
        d.string();  // issuer endpoint URL
        p.security_policy_uri = d.string_or_empty();
        // Example: with a cap of 2 and 5 policies on the wire, all 5 are read and the first 2 are
        // kept.
        if (e.user_identity_tokens.size() < kMaxUserTokenPolicies)
            e.user_identity_tokens.push_back(std::move(p));
    }
    e.transport_profile_uri = d.string_or_empty();
    e.security_level = d.u8();
    return e;
}

// Reads a StatusCode array whole but returns at most keep of its entries, the first ones. Example:
// 4 codes on the wire with keep 2 give a vector of the first 2 and leave the decoder after the
// fourth.
std::vector<StatusCode> status_codes(Decoder& d, std::size_t keep) {
    std::vector<StatusCode> out;
    for (std::size_t i = 0, n = d.array_length(); i < n; ++i) {
        const StatusCode s = d.u32();
        if (out.size() < keep) out.push_back(s);
    }
    return out;
}

// Skips an array of DiagnosticInfo; nothing from it is kept.
void diagnostic_infos(Decoder& d) {
    for (std::size_t i = 0, n = d.array_length(); i < n; ++i) d.diagnostic_info();
}

// Decodes a reply of type `expected`: the type id, the response header, then `fields`.
template <typename T, typename Fields>
Result<T, StatusError> decode_reply(std::span<const std::uint8_t> body, std::uint32_t expected,
                                    Fields&& fields) {
    // Any DecodeFailure thrown by the decoder, including one from inside fields, ends in the catch
    // below as BadDecodingError with the failure's detail.
    try {
        Decoder d(body);
        const NodeId type = d.node_id();
        // Only a namespace-0 numeric id can name a standard message type here; any other id falls
        // to the unexpected-type error below.
        const bool numeric0 = type.kind == NodeId::Kind::Numeric && type.namespace_index == 0;
        // A ServiceFault carries only a response header. Its result is passed on when it is Bad; a
        // fault whose result is not Bad is reported as BadUnknownResponse, so the caller always
        // gets a Bad code.
        if (numeric0 && type.numeric == msg::ServiceFault) {
            const ResponseHeader h = response_header(d);
            return unexpected(StatusError{
                is_bad(h.service_result) ? h.service_result : status::BadUnknownResponse,
                is_bad(h.service_result) ? "" : "ServiceFault without a Bad result"});
        }
        // A reply of another type, such as a read reply where a write reply was expected, is a
        // decoding error rather than a service error.
        if (!numeric0 || type.numeric != expected)
            return unexpected(StatusError{status::BadDecodingError,
                                          "unexpected reply type " + std::to_string(type.numeric)});
        T reply;
        reply.header = response_header(d);
        // A Bad service result stops decoding here: nothing after the header is read, and the
        // error carries the code with an empty text.
        if (is_bad(reply.header.service_result))
            return unexpected(StatusError{reply.header.service_result, {}});
        // fields runs only once the header is good, and reads the service-specific part into
        // reply.
        fields(d, reply);
        return reply;
    } catch (const DecodeFailure& f) {
        return unexpected(StatusError{status::BadDecodingError, f.detail});
    }
}

// Runs a writer against a fresh buffer and returns that buffer as the message body; in every
// caller here the writer starts with the request header.
std::vector<std::uint8_t> build(auto&& write) {
    std::vector<std::uint8_t> out;
    Encoder e(out);
    write(e);
    return out;
}

}  // namespace

// The request type is 1 when renewing and 0 for a new channel; the mode is fixed at None to match
// the empty client nonce.
std::vector<std::uint8_t> encode(const OpenSecureChannelRequest& r) {
    return build([&](Encoder& e) {
        header(e, msg::OpenSecureChannelRequest, r.header);
        e.u32(0);                // client protocol version
        e.u32(r.renew ? 1 : 0);  // issue or renew
        e.u32(static_cast<std::uint32_t>(MessageSecurityMode::None));
        e.byte_string({});  // no client nonce without security
        e.u32(r.requested_lifetime_ms);
    });
}

// Closing a channel carries nothing but the header.
std::vector<std::uint8_t> encode_close_secure_channel(const RequestHeader& h) {
    return build([&](Encoder& e) { header(e, msg::CloseSecureChannelRequest, h); });
}

// Asks for the endpoints at url, sending no locales and no profile filter.
std::vector<std::uint8_t> encode_get_endpoints(const RequestHeader& h, std::string_view url) {
    return build([&](Encoder& e) {
        header(e, msg::GetEndpointsRequest, h);
        e.string(url);
        e.null_array();  // locales
        e.null_array();  // profile URIs
    });
}

// The client nonce comes from the caller; the certificate goes out null because none is kept, and
// the requested time-out is written as a Double in milliseconds.
std::vector<std::uint8_t> encode(const CreateSessionRequest& r) {
    return build([&](Encoder& e) {
        header(e, msg::CreateSessionRequest, r.header);
        application_description(e, r.client);
        e.string(r.server_uri);
        e.string(r.endpoint_url);
        e.string(r.session_name);
        e.byte_string(r.client_nonce);
        e.null_string();  // no client certificate
        e.f64(r.requested_session_timeout_ms);
        e.u32(r.max_response_message_size);
    });
}

// Anonymous activation: no client signature, certificates or locales, then the identity token,
// then an empty user token signature.
std::vector<std::uint8_t> encode(const ActivateSessionRequest& r) {
    return build([&](Encoder& e) {
        header(e, msg::ActivateSessionRequest, r.header);
        null_signature(e);  // client signature
        e.null_array();     // software certificates
        e.null_array();     // locales
        // The anonymous identity token as an extension object with a binary body.
        e.node_id(NodeId::number(0, msg::AnonymousIdentityToken));
        e.u8(0x01);
        // The token body is encoded into its own buffer first because the byte string needs its
        // length ahead of its bytes; the body holds only the policy id.
        std::vector<std::uint8_t> token;
        Encoder(token).string(r.anonymous_policy_id);
        e.byte_string(token);
        null_signature(e);  // user token signature
    });
}

// Each ReadValueId is the node, the attribute, a null index range and a data-encoding qualified
// name. The count is written as Int32 because arrays carry a signed length.
std::vector<std::uint8_t> encode_read(const RequestHeader& h, double max_age_ms,
                                      TimestampsToReturn timestamps,
                                      const std::vector<ReadValueId>& nodes) {
    return build([&](Encoder& e) {
        header(e, msg::ReadRequest, h);
        e.f64(max_age_ms);
        e.u32(static_cast<std::uint32_t>(timestamps));
        e.i32(static_cast<std::int32_t>(nodes.size()));
        for (const auto& n : nodes) {
            e.node_id(n.node_id);
            e.u32(n.attribute_id);
            e.null_string();  // index range
            e.u16(0);         // data encoding: the default
            // The name half of the data-encoding qualified name, left null.
            e.null_string();
        }
    });
}

// Same layout as the read request, except each entry carries the DataValue to write in place of a
// data encoding.
std::vector<std::uint8_t> encode_write(const RequestHeader& h,
                                       const std::vector<WriteValue>& nodes) {
    return build([&](Encoder& e) {
        header(e, msg::WriteRequest, h);
        e.i32(static_cast<std::int32_t>(nodes.size()));
        for (const auto& n : nodes) {
            e.node_id(n.node_id);
            e.u32(n.attribute_id);
            e.null_string();  // index range
            e.data_value(n.value);
        }
    });
}

// The flag asks the server to delete the session's subscriptions as well.
std::vector<std::uint8_t> encode_close_session(const RequestHeader& h, bool delete_subscriptions) {
    return build([&](Encoder& e) {
        header(e, msg::CloseSessionRequest, h);
        e.boolean(delete_subscriptions);
    });
}

// Keeps the channel id, the token id, the server's creation time and the lifetime the server
// granted; the protocol version and nonce are read only to move past them.
Result<OpenSecureChannelResponse, StatusError> decode_open_secure_channel(
    std::span<const std::uint8_t> body) {
    return decode_reply<OpenSecureChannelResponse>(body, msg::OpenSecureChannelResponse,
                                                   [](Decoder& d, OpenSecureChannelResponse& r) {
                                                       d.u32();  // server protocol version
                                                       r.channel_id = d.u32();
                                                       r.token_id = d.u32();
                                                       r.created_at = d.i64();
                                                       r.revised_lifetime_ms = d.u32();
                                                       d.byte_string();  // server nonce
                                                   });
}

// Reads every endpoint so the decoder reaches the end, keeping at most kMaxEndpoints of them, the
// first ones.
Result<GetEndpointsResponse, StatusError> decode_get_endpoints(std::span<const std::uint8_t> body) {
    return decode_reply<GetEndpointsResponse>(
        body, msg::GetEndpointsResponse, [](Decoder& d, GetEndpointsResponse& r) {
            for (std::size_t i = 0, n = d.array_length(); i < n; ++i) {
                auto e = endpoint_description(d);
                if (r.endpoints.size() < kMaxEndpoints) r.endpoints.push_back(std::move(e));
            }
        });
}

// Keeps the session id, the authentication token, the revised time-out and the request size limit;
// the nonce, certificate, endpoint list, software certificates and server signature are read and
// dropped in wire order because the size limit comes after them.
Result<CreateSessionResponse, StatusError> decode_create_session(
    std::span<const std::uint8_t> body) {
    return decode_reply<CreateSessionResponse>(
        body, msg::CreateSessionResponse, [](Decoder& d, CreateSessionResponse& r) {
            r.session_id = d.node_id();
            r.authentication_token = d.node_id();
            r.revised_session_timeout_ms = d.f64();
            d.byte_string();  // server nonce
            d.byte_string();  // server certificate
            for (std::size_t i = 0, n = d.array_length(); i < n; ++i) endpoint_description(d);
            for (std::size_t i = 0, n = d.array_length(); i < n; ++i) {
                d.byte_string();  // software certificate
                d.byte_string();  // its signature
            }
            d.string();       // server signature: algorithm
            d.byte_string();  // and signature
            r.max_request_message_size = d.u32();
        });
}

// The results, capped at kMaxResults, are the only data kept from the service fields.
Result<ActivateSessionResponse, StatusError> decode_activate_session(
    std::span<const std::uint8_t> body) {
    return decode_reply<ActivateSessionResponse>(body, msg::ActivateSessionResponse,
                                                 [](Decoder& d, ActivateSessionResponse& r) {
                                                     d.byte_string();  // server nonce
                                                     r.results = status_codes(d, kMaxResults);
                                                     diagnostic_infos(d);
                                                 });
}

// Results beyond max_results are read and dropped, as are the diagnostics; with max_results 0 the
// reply still decodes but results stays empty.
Result<ReadResponse, StatusError> decode_read(std::span<const std::uint8_t> body,
                                              std::size_t max_results) {
    return decode_reply<ReadResponse>(body, msg::ReadResponse, [&](Decoder& d, ReadResponse& r) {
        for (std::size_t i = 0, n = d.array_length(); i < n; ++i) {
            DataValue v = d.data_value();
            if (r.results.size() < max_results) r.results.push_back(std::move(v));
        }
        diagnostic_infos(d);
    });
}

Result<WriteResponse, StatusError> decode_write(std::span<const std::uint8_t> body,
                                                std::size_t max_results) {
    return decode_reply<WriteResponse>(body, msg::WriteResponse, [&](Decoder& d, WriteResponse& r) {
        // status_codes applies the same max_results cap to the per-node write results.
        r.results = status_codes(d, max_results);
        diagnostic_infos(d);
    });
}

// Only the header matters: decode_reply's type and result checks are the whole decode.
Result<CloseSessionResponse, StatusError> decode_close_session(std::span<const std::uint8_t> body) {
    return decode_reply<CloseSessionResponse>(body, msg::CloseSessionResponse,
                                              [](Decoder&, CloseSessionResponse&) {});
}

// Peeks at the type id of a body without decoding the rest; a body too short for a node id, or one
// whose id is not namespace-0 numeric, gives nullopt rather than an error.
std::optional<std::uint32_t> body_type_id(std::span<const std::uint8_t> body) {
    try {
        Decoder d(body);
        NodeId id = d.node_id();
        if (id.kind != NodeId::Kind::Numeric || id.namespace_index != 0) return std::nullopt;
        return id.numeric;
    } catch (const DecodeFailure&) {
        return std::nullopt;
    }
}

}  // namespace brannox::opcua
