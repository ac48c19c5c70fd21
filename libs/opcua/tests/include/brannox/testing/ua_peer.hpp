/*
 * A scripted UA-TCP peer for client tests. UaScriptedServer runs one thread that accepts loopback
 * connections one at a time and wraps each socket in a UaPeerConnection. That connection must take
 * the Hello first; then it reads whole chunks by their 8-byte header, parses each into a
 * UaRequest, and answers with bodies built by UaReply inside MSG or OPN chunks. The test thread
 * reads the request counts and copies through a mutex. The hook and the serve loop share the
 * hang_up flag, which is reset after every connection.
 */
#pragma once
// A scripted UA-TCP server on 127.0.0.1 for the client's tests: it accepts connections one after
// another and answers Hello, OpenSecureChannel, GetEndpoints, CreateSession, ActivateSession,
// Read, Write and CloseSession as a plain server would, unless the test's hook answers a request
// itself (late, cut, malformed, or not at all). It counts the requests it received by type.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brannox/opcua/binary.hpp"
#include "brannox/opcua/messages.hpp"
#include "brannox/testing/loopback.hpp"

namespace brannox::testing {

// One parsed request. The body keeps everything from the type id on, so read_nodes and written can
// decode it again after skip_request_header.
struct UaRequest {
    std::string message_type;  // "MSG", "OPN", "CLO"
    std::uint32_t request_id = 0;
    std::uint32_t type_id = 0;
    std::uint32_t request_handle = 0;
    std::vector<std::uint8_t> body;  // from the type id on
};

// Builds reply bodies: the type id and a response header, then the fields.
class UaReply {
  public:
    // Copying is deleted because e_ is built on bytes_ and writes into it; a copy's encoder would
    // still write into the source object's vector.
    UaReply(const UaReply&) = delete;
    // Writes the response header in wire order: the response type's node id, the timestamp, the
    // echoed request handle, the service result, an empty diagnostics mask, a null string table
    // and an empty additional header.
    UaReply(std::uint32_t type_id, std::uint32_t handle, opcua::StatusCode result = 0)
        : e_(bytes_) {
        e_.node_id(opcua::NodeId::number(0, type_id));
        e_.i64(opcua::now_datetime());
        e_.u32(handle);
        e_.u32(result);
        e_.u8(0);         // no diagnostics
        e_.null_array();  // string table
        e_.empty_extension_object();
    }
    opcua::Encoder& e() { return e_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

  private:
    // Declared before e_ so the vector exists when the encoder is built on it.
    std::vector<std::uint8_t> bytes_;
    opcua::Encoder e_;
};

// Does not own its socket: serve shuts down and closes the fd. channel_id and token_id are public
// so a hook can make later chunks carry other values.
class UaPeerConnection {
  public:
    explicit UaPeerConnection(int fd) : fd_(fd) {}

    int fd() const { return fd_; }
    std::uint32_t channel_id = 7;
    std::uint32_t token_id = 1;

    // One whole chunk (header included), or nothing when the client closed or went quiet.
    std::optional<std::vector<std::uint8_t>> read_chunk(int ms = 15000) {
        // The 8-byte header holds the three type letters, the chunk type letter and a
        // little-endian size. For example, size bytes 1C 00 00 00 give 28, so 20 more bytes are
        // read.
        auto header = read_bytes(fd_, 8, ms);
        if (header.empty()) return std::nullopt;
        const std::uint32_t size = header[4] | header[5] << 8 | header[6] << 16 |
                                   static_cast<std::uint32_t>(header[7]) << 24;
        // A size below 8 cannot cover its own header. Sizes above 16 MiB are refused, so a garbled
        // header cannot request a huge read.
        if (size < 8 || size > (1u << 24)) return std::nullopt;
        auto rest = read_bytes(fd_, size - 8, ms);
        // A short read means the client closed the socket or stayed quiet past `ms`. It is treated
        // the same as a missing header.
        if (rest.size() != size - 8) return std::nullopt;
        header.insert(header.end(), rest.begin(), rest.end());
        return header;
    }

    // The ACK is always 28 bytes: the 8-byte header plus five u32 fields (protocol version 0,
    // receive and send buffer sizes, and the two zero limits). That is why its size is written
    // into the header in advance.
    bool accept_hello(std::uint32_t receive_buffer = 65535) {
        auto hello = read_chunk();
        if (!hello || std::string(hello->begin(), hello->begin() + 3) != "HEL") return false;
        std::vector<std::uint8_t> ack = {'A', 'C', 'K', 'F', 28, 0, 0, 0};
        opcua::Encoder e(ack);
        e.u32(0);
        e.u32(receive_buffer);
        e.u32(receive_buffer);
        e.u32(0);  // no message size limit
        e.u32(0);  // no chunk count limit
        write_bytes(fd_, ack);
        return true;
    }

    // The ERR size field is left at zero and patched by set_size once the code and reason are
    // appended.
    void send_error(opcua::StatusCode code, const std::string& reason) {
        std::vector<std::uint8_t> err = {'E', 'R', 'R', 'F', 0, 0, 0, 0};
        opcua::Encoder e(err);
        e.u32(code);
        e.string(reason);
        set_size(err, 0);
        write_bytes(fd_, err);
    }

    // Skips the security header, which differs by chunk type. OPN carries the asymmetric header
    // (policy URI, certificate, thumbprint), while MSG and CLO carry only a token id. Then come
    // the sequence header and the request header. A decode failure returns nothing, just like a
    // timeout, and the chunk it consumed is lost.
    std::optional<UaRequest> next_request(int ms = 15000) {
        auto chunk = read_chunk(ms);
        if (!chunk) return std::nullopt;
        UaRequest r;
        r.message_type.assign(chunk->begin(), chunk->begin() + 3);
        try {
            opcua::Decoder d(std::span<const std::uint8_t>(*chunk).subspan(8));
            d.u32();  // channel id
            if (r.message_type == "OPN") {
                d.string();
                d.byte_string();
                d.byte_string();
            } else {
                d.u32();  // token id
            }
            d.u32();  // sequence number
            r.request_id = d.u32();
            r.body.assign(chunk->begin() + 8 + static_cast<std::ptrdiff_t>(d.position()),
                          chunk->end());
            opcua::Decoder b(r.body);
            r.type_id = b.node_id().numeric;
            b.node_id();  // authentication token
            b.i64();
            r.request_handle = b.u32();
        } catch (const opcua::DecodeFailure&) {
            return std::nullopt;
        }
        return r;
    }

    // A MSG chunk (or an abort) with `body` for `request_id`.
    void send_msg(std::uint32_t request_id, const std::vector<std::uint8_t>& body,
                  char chunk_type = 'F') {
        write_bytes(fd_, msg_chunk(request_id, body, chunk_type));
    }
    // `body` cut into chunks of at most `per_chunk` bytes.
    void send_chunked(std::uint32_t request_id, const std::vector<std::uint8_t>& body,
                      std::size_t per_chunk) {
        // Example: a 10-byte body with per_chunk 4 is sent as parts of 4, 4 and 2 bytes, typed C,
        // C and F. An empty body sends no chunk at all.
        for (std::size_t at = 0; at < body.size(); at += per_chunk) {
            const std::size_t n = std::min(per_chunk, body.size() - at);
            const std::vector<std::uint8_t> part(
                body.begin() + static_cast<std::ptrdiff_t>(at),
                body.begin() + static_cast<std::ptrdiff_t>(at + n));
            send_msg(request_id, part, at + n == body.size() ? 'F' : 'C');
        }
    }
    // Builds without sending, so a hook can write part of it or change it. It still uses up a
    // sequence number, because sequence_ is incremented here.
    std::vector<std::uint8_t> msg_chunk(std::uint32_t request_id,
                                        const std::vector<std::uint8_t>& body,
                                        char chunk_type = 'F') {
        std::vector<std::uint8_t> chunk = {'M', 'S', 'G', static_cast<std::uint8_t>(chunk_type),
                                           0,   0,   0,   0};
        opcua::Encoder e(chunk);
        e.u32(channel_id);
        e.u32(token_id);
        e.u32(++sequence_);
        e.u32(request_id);
        chunk.insert(chunk.end(), body.begin(), body.end());
        set_size(chunk, 0);
        return chunk;
    }

    // The body holds server protocol version 0 and a security token (channel id, token id,
    // creation time, lifetime), followed by a null server nonce. The chunk uses the asymmetric
    // header with policy None and null certificate and thumbprint.
    void send_open_response(const UaRequest& r, std::uint32_t lifetime_ms = 3'600'000) {
        UaReply reply(opcua::msg::OpenSecureChannelResponse, r.request_handle);
        reply.e().u32(0);
        reply.e().u32(channel_id);
        reply.e().u32(token_id);
        reply.e().i64(opcua::now_datetime());
        reply.e().u32(lifetime_ms);
        reply.e().null_string();
        const auto body = reply.take();
        std::vector<std::uint8_t> chunk = {'O', 'P', 'N', 'F', 0, 0, 0, 0};
        opcua::Encoder e(chunk);
        e.u32(channel_id);
        e.string(opcua::policy::None);
        e.null_string();
        e.null_string();
        e.u32(++sequence_);
        e.u32(r.request_id);
        chunk.insert(chunk.end(), body.begin(), body.end());
        set_size(chunk, 0);
        write_bytes(fd_, chunk);
    }

    // The plain answer to each request; false for CloseSecureChannel (the end of the talk).
    bool answer(const UaRequest& r, const std::string& endpoint_url) {
        namespace m = opcua::msg;
        // CLO has no reply. Returning false makes serve close the connection.
        if (r.message_type == "CLO") return false;
        if (r.message_type == "OPN") {
            send_open_response(r);
            return true;
        }
        // Assumes every handled response id is its request id plus 3. In the default case this
        // reply is dropped and a ServiceFault is sent instead.
        UaReply reply(r.type_id + 3, r.request_handle);
        auto& e = reply.e();
        switch (r.type_id) {
            // One EndpointDescription: the URL the client used, the application description, no
            // certificate, mode None, policy None, one anonymous user token policy, the binary
            // transport profile and security level 0.
            case m::GetEndpointsRequest:
                e.i32(1);
                e.string(endpoint_url);
                e.string("urn:test:server");
                e.string("urn:test:product");
                e.localized_text("Test server");
                e.u32(0);
                e.null_string();
                e.null_string();
                e.null_array();
                e.null_string();  // certificate
                e.u32(1);         // mode None
                e.string(opcua::policy::None);
                e.i32(1);
                e.string("anonymous-policy");
                e.u32(0);
                e.null_string();
                e.null_string();
                e.null_string();
                e.string("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
                e.u8(0);
                break;
            // Session id ns=1;i=99 and an opaque authentication token, with a revised timeout of
            // 60000 ms. The nonce, certificate, endpoint and signature fields are all null.
            case m::CreateSessionRequest:
                e.node_id(opcua::NodeId::number(1, 99));
                e.node_id(opcua::NodeId{0, opcua::NodeId::Kind::Opaque, 0, "token-bytes"});
                e.f64(60'000);
                e.null_string();
                e.null_string();
                e.null_array();
                e.null_array();
                e.null_string();
                e.null_string();
                e.u32(0);
                break;
            case m::ActivateSessionRequest:
                e.null_string();
                e.null_array();
                e.null_array();
                break;
            case m::ReadRequest: {
                // Every node reads as the Int32 7.
                const auto nodes = read_nodes(r);
                // The result count follows the request, so a Read of three nodes returns three
                // Int32 values of 7.
                e.i32(static_cast<std::int32_t>(nodes.size()));
                for (std::size_t i = 0; i < nodes.size(); ++i) {
                    opcua::DataValue dv;
                    dv.value = opcua::Variant::signed_int(opcua::BuiltinType::Int32, 7);
                    e.data_value(dv);
                }
                e.null_array();
                break;
            }
            // Always one Good result, however many values the request wrote.
            case m::WriteRequest:
                e.i32(1);
                e.u32(0);
                e.null_array();
                break;
            case m::CloseSessionRequest:
                break;
            default:
                send_msg(r.request_id, UaReply(m::ServiceFault, r.request_handle,
                                               opcua::status::BadServiceUnsupported)
                                           .take());
                return true;
        }
        send_msg(r.request_id, reply.take());
        return true;
    }

    // The nodes (and attribute ids) of a Read request.
    static std::vector<std::pair<opcua::NodeId, std::uint32_t>> read_nodes(const UaRequest& r) {
        // After the header come maxAge (double) and timestamps-to-return (u32). Then each
        // ReadValueId is read as node id, attribute id, index range and data encoding.
        opcua::Decoder d(r.body);
        skip_request_header(d);
        d.f64();
        d.u32();
        std::vector<std::pair<opcua::NodeId, std::uint32_t>> out(d.array_length());
        for (auto& [id, attribute] : out) {
            id = d.node_id();
            attribute = d.u32();
            d.string();
            d.qualified_name();
        }
        return out;
    }

    // The first value of a Write request.
    static std::pair<opcua::NodeId, opcua::DataValue> written(const UaRequest& r) {
        // The WriteValue count is read and ignored, and only the first entry is decoded: node id,
        // attribute id, index range, then its DataValue.
        opcua::Decoder d(r.body);
        skip_request_header(d);
        d.array_length();
        auto id = d.node_id();
        d.u32();
        d.string();
        return {id, d.data_value()};
    }

  private:
    // Skips the type node id, then the request header: authentication token, timestamp, request
    // handle, return diagnostics, audit entry id, timeout hint and additional header.
    static void skip_request_header(opcua::Decoder& d) {
        d.node_id();  // type
        d.node_id();
        d.i64();
        d.u32();
        d.u32();
        d.string();
        d.u32();
        d.extension_object();
    }
    // Writes the length from `at` to the end, little-endian, into the four bytes after the type
    // letters. For example, a 300-byte chunk gets 2C 01 00 00.
    static void set_size(std::vector<std::uint8_t>& chunk, std::size_t at) {
        const auto n = static_cast<std::uint32_t>(chunk.size() - at);
        for (int i = 0; i < 4; ++i)
            chunk[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    int fd_;
    std::uint32_t sequence_ = 50;
};

// Accepts connections until it is destroyed; each runs `hook` first for every request (true:
// handled), else the plain answer. Connection 0 is the client's discovery, 1 its session.
class UaScriptedServer {
  public:
    using Hook = std::function<bool(UaPeerConnection&, const UaRequest&, int connection)>;

    // The thread starts in the constructor body, after every member (the listener included) has
    // been constructed.
    explicit UaScriptedServer(Hook hook = {}) : hook_(std::move(hook)) {
        thread_ = std::thread([this] { serve(); });
    }
    // Closing the listener ends any pending accept. serve checks stopping_ between 200 ms accepts
    // and 500 ms reads, so joining can take up to about that long.
    ~UaScriptedServer() {
        stopping_ = true;
        listener_.close();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return listener_.port(); }
    std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port()) + "/"; }
    // Locked because the serve thread updates counts_ while the test reads it.
    int count(std::uint32_t type_id) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(type_id);
        return it == counts_.end() ? 0 : it->second;
    }
    std::vector<UaRequest> requests(std::uint32_t type_id) const {
        std::lock_guard lock(mutex_);
        std::vector<UaRequest> out;
        for (const auto& r : seen_)
            if (r.type_id == type_id) out.push_back(r);
        return out;
    }
    // Set by a hook to send nothing more and close the connection.
    std::atomic<bool> hang_up{false};

  private:
    // `index` counts every accepted connection, including one whose Hello fails. Hooks use it to
    // tell discovery from session.
    void serve() {
        for (int index = 0; !stopping_; ++index) {
            int fd = -1;
            while (!stopping_ && fd < 0) fd = listener_.accept(200);
            // fd stays negative only when stopping_ was set during the accept wait.
            if (fd < 0) return;
            UaPeerConnection c(fd);
            if (c.accept_hello()) {
                while (!stopping_) {
                    // Waits at most 500 ms so that stopping_ and hang_up are checked regularly.
                    auto r = c.next_request(500);
                    if (!r) {
                        char probe;
                        // When nothing arrives, a zero-byte peek means the client closed in an
                        // orderly way. Otherwise the wait was a timeout or a dropped unparsable
                        // chunk, and the loop goes on unless hang_up was set.
                        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
                        if (hang_up) break;
                        continue;
                    }
                    {
                        // Recorded before the hook runs, so requests a hook answers itself are
                        // counted too.
                        std::lock_guard lock(mutex_);
                        ++counts_[r->type_id];
                        seen_.push_back(*r);
                    }
                    if (hook_ && hook_(c, *r, index)) {
                        if (hang_up) break;
                        continue;
                    }
                    // Only a CLO makes answer return false.
                    if (!c.answer(*r, url())) break;
                }
            }
            // Reset after every connection, so a hang-up never carries over to the next one.
            hang_up = false;
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    Hook hook_;
    Listener listener_;
    std::atomic<bool> stopping_{false};
    // Mutable so the const count and requests methods can lock it.
    mutable std::mutex mutex_;
    // Keyed by the body's type id, so OPN and CLO requests are counted under their request types
    // too.
    std::map<std::uint32_t, int> counts_;
    std::vector<UaRequest> seen_;
    std::thread thread_;
};

}  // namespace brannox::testing
