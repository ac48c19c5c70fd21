/*
 * Implements the OPC UA binary TCP transport with security policy None. URLs are split and
 * normalized here. Bytes from the socket pass through ChunkReader, which cuts the stream into
 * whole chunks by their 8-byte header, then through parse_secure_chunk, and then through
 * ReplyAssembler, which joins the chunks of one reply. SecureChannel ties these together: open
 * performs the Hello/Acknowledge handshake and OpenSecureChannel, and only after that are
 * exchange, renew, service_idle and close meaningful. Errors that leave the byte stream out of
 * step go through fail_closed.
 */
#include "brannox/opcua/transport.hpp"

#include <algorithm>
#include <cstring>

#include "brannox/net/diag.hpp"
#include "brannox/net/resolve.hpp"
#include "brannox/opcua/binary.hpp"
#include "brannox/opcua/messages.hpp"
#include "brannox/opcua/types.hpp"
#include "brannox/utf8.hpp"

namespace brannox::opcua {
namespace {

constexpr std::string_view kTarget = "brannox::opcua::transport";
constexpr std::string_view kScheme = "opc.tcp://";
// The smallest receive buffer the server may announce in its Acknowledge; open rejects anything
// smaller.
constexpr std::uint32_t kMinBufferSize = 8192;
constexpr std::size_t kMaxUrlLength = 4096;
constexpr StatusCode kBadSecureChannelTokenUnknown = 0x80870000;

// Lowers ASCII letters only; every other byte passes through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is lowered, so prefix must already be lower case, as kScheme is.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

StatusError url_invalid(std::string_view url, std::string_view why) {
    return {status::BadTcpEndpointUrlInvalid,
            "Invalid endpoint URL '" + std::string(url) + "': " + std::string(why)};
}

// path views the text given to split_url and is valid only while that text lives.
struct UrlParts {
    std::string host;
    bool bracketed = false;
    std::optional<std::uint16_t> port;
    std::string_view path;  // from the first "/" after the authority
};

Result<UrlParts, StatusError> split_url(std::string_view url) {
    if (!starts_with_ci(url, kScheme)) return unexpected(url_invalid(url, "not an opc.tcp URL"));
    std::string_view rest = url.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    // Without a slash, substr takes everything after the scheme as the authority.
    std::string_view authority = rest.substr(0, slash);
    UrlParts parts;
    if (slash != std::string_view::npos) parts.path = rest.substr(slash);
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return unexpected(url_invalid(url, "unclosed ["));
        parts.host = std::string(authority.substr(1, close - 1));
        parts.bracketed = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return unexpected(url_invalid(url, "text after the host"));
            port_text = after.substr(1);
            has_port = true;
        }
    } else {
        const std::size_t colon = authority.find(':');
        parts.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            has_port = true;
        }
    }
    // "[]", ":4840" or an empty authority all end here.
    if (parts.host.empty()) return unexpected(url_invalid(url, "no host"));
    if (has_port) {
        // The five-digit cap keeps the sum within unsigned range before the 65535 check.
        if (port_text.empty() || port_text.size() > 5)
            return unexpected(url_invalid(url, "invalid port"));
        unsigned port = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') return unexpected(url_invalid(url, "invalid port"));
            port = port * 10 + static_cast<unsigned>(c - '0');
        }
        if (port > 65535) return unexpected(url_invalid(url, "port beyond 65535"));
        parts.port = static_cast<std::uint16_t>(port);
    }
    return parts;
}

// Reads four bytes as a little-endian value; the caller must ensure the four bytes exist.
std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Writes v little-endian over four existing bytes, to patch a size field after a frame is built.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The smallest size of a chunk of each type the server may send.
std::optional<std::uint32_t> minimum_size(std::string_view type) {
    // An 8-byte header and five 32-bit fields. This guarantees open 20 body bytes for its reads at
    // body offsets 4, 12 and 16.
    if (type == "ACK") return 28;
    // An 8-byte header, a status code and a string length.
    if (type == "ERR") return 16;
    if (type == "MSG" || type == "CLO") return kSymmetricHeaderSize;
    if (type == "OPN") return 8 + 4 + 12 + 8;  // three null strings in the security header
    return std::nullopt;
}

// A time-out becomes BadTimeout with no detail; any other failure keeps the socket's message.
StatusError closed_error(const net::IoOutcome& o) {
    if (o.timed_out()) return {status::BadTimeout, {}};
    return {status::BadConnectionClosed, o.message};
}

}  // namespace

// Uses port 4840 when the URL names none.
Result<EndpointUrl, StatusError> parse_endpoint_url(std::string_view url) {
    auto parts = split_url(url);
    if (!parts) return unexpected(std::move(parts.error()));
    return EndpointUrl{std::move(parts->host), parts->port.value_or(4840)};
}

std::string normalize_endpoint_url(std::string_view url) {
    std::string low(url);
    for (char& c : low) c = lower(c);
    while (!low.empty() && low.back() == '/') low.pop_back();
    auto parts = split_url(low);
    if (!parts) return low;
    std::string out(kScheme);
    out += parts->bracketed ? "[" + parts->host + "]" : parts->host;
    out += ":" + std::to_string(parts->port.value_or(4840));
    out += parts->path;
    return out;
}

// Gives the number of chunks a message of max_message_size needs when each chunk carries
// receive_buffer_size minus the symmetric header. For example, a payload of 1000 per chunk and a
// maximum of 2500 give 3. receive_buffer_size must exceed kSymmetricHeaderSize.
std::uint32_t TransportLimits::max_chunk_count() const {
    const std::uint32_t per_chunk =
        receive_buffer_size - static_cast<std::uint32_t>(kSymmetricHeaderSize);
    return (max_message_size + per_chunk - 1) / per_chunk;
}

// ---- chunk reader ----------------------------------------------------------------------------

std::size_t ChunkReader::wanted() const {
    // Before the header is complete, the reader wants the rest of the 8 header bytes; after that,
    // the rest of the chunk. For example, a buffered header declaring size 100 leaves 92 wanted.
    return expected_ == 0 ? 8 - buffer_.size() : expected_ - buffer_.size();
}

void ChunkReader::reset() {
    buffer_.clear();
    expected_ = 0;
}

// Consumes at most what wanted() reports, so bytes of a following chunk are never taken. Returns a
// chunk once its declared size is reached and nothing while it is still incomplete. On an invalid
// header it resets and returns an error.
Result<std::optional<Chunk>, StatusError> ChunkReader::append(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > wanted()) bytes = bytes.first(wanted());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // The header is validated once, exactly when its eighth byte arrives.
    if (expected_ == 0 && buffer_.size() == 8) {
        const std::string_view type(reinterpret_cast<const char*>(buffer_.data()), 3);
        const char chunk_type = static_cast<char>(buffer_[3]);
        const std::uint32_t size = get32(buffer_.data() + 4);
        auto minimum = minimum_size(type);
        if (!minimum) {
            reset();
            return unexpected(StatusError{status::BadDecodingError, "unknown message type"});
        }
        const bool secure = type == "MSG" || type == "OPN" || type == "CLO";
        // 'F' is allowed for every type; intermediate 'C' and abort 'A' only for MSG, OPN and CLO.
        if (chunk_type != 'F' && !(secure && (chunk_type == 'C' || chunk_type == 'A'))) {
            reset();
            return unexpected(StatusError{status::BadDecodingError, "invalid chunk type"});
        }
        // A declared size above limit_ is refused before any of the chunk's body is stored.
        if (size > limit_) {
            reset();
            return unexpected(StatusError{
                status::BadTcpMessageTooLarge,
                "chunk of " + std::to_string(size) + " bytes exceeds the receive buffer"});
        }
        if (size < *minimum) {
            reset();
            return unexpected(
                StatusError{status::BadDecodingError,
                            "chunk of " + std::to_string(size) + " bytes is too short"});
        }
        // A nonzero expected_ also marks the header as already checked.
        expected_ = size;
        buffer_.reserve(size);
    }
    if (expected_ != 0 && buffer_.size() == expected_) {
        Chunk chunk;
        std::memcpy(chunk.type.data(), buffer_.data(), 3);
        chunk.chunk_type = static_cast<char>(buffer_[3]);
        // Moving the buffer out hands the bytes to the chunk; reset then clears the moved-from
        // buffer for the next chunk.
        chunk.bytes = std::move(buffer_);
        reset();
        return std::optional<Chunk>(std::move(chunk));
    }
    return std::optional<Chunk>();
}

// Reads the security and sequence headers that follow the 8-byte message header. OPN carries the
// asymmetric header, whose three fields are skipped, and no token id; the other types carry a
// token id. body is a span into chunk.bytes, so chunk must outlive the result.
Result<SecureChunk, StatusError> parse_secure_chunk(const Chunk& chunk) {
    try {
        Decoder d(std::span<const std::uint8_t>(chunk.bytes).subspan(8));
        SecureChunk sc;
        sc.chunk_type = chunk.chunk_type;
        sc.channel_id = d.u32();
        if (chunk.type_text() == "OPN") {
            d.string();       // security policy URI
            d.byte_string();  // sender certificate
            d.byte_string();  // receiver thumbprint
        } else {
            sc.token_id = d.u32();
        }
        sc.sequence_number = d.u32();
        sc.request_id = d.u32();
        sc.body = std::span<const std::uint8_t>(chunk.bytes).subspan(8 + d.position());
        return sc;
    } catch (const DecodeFailure& f) {
        return unexpected(StatusError{status::BadDecodingError, f.detail});
    }
}

// Extracts the reason from an ERR body or an abort chunk's body. A bad leading status code is
// returned with its reason text, decoded lossily as UTF-8. A code that is not bad leads to a
// second parse of the same body from its start. A body that matches neither form yields
// BadUnexpectedError, and a body that runs short yields BadDecodingError.
StatusError parse_error_body(std::span<const std::uint8_t> body) {
    try {
        Decoder d(body);
        StatusError e;
        e.code = d.u32();
        if (is_bad(e.code)) {
            e.detail = utf8_lossy(d.string_or_empty());  // shown to the user as text
            return e;
        }
        // Some servers (node-opcua) answer a refused OpenSecureChannel with an ERR message that
        // carries the whole refusal: the asymmetric security header, the sequence header and a
        // ServiceFault. Its service result is the real reason.
        Decoder f(body);
        f.u32();          // channel id
        f.string();       // security policy URI
        f.byte_string();  // sender certificate
        f.byte_string();  // receiver thumbprint
        f.u32();          // sequence number
        f.u32();          // request id
        // Only a ServiceFault is understood; any other type id falls through to the generic error.
        const NodeId type = f.node_id();
        if (type == NodeId::number(0, msg::ServiceFault)) {
            f.i64();  // timestamp
            f.u32();  // request handle
            const StatusCode result = f.u32();
            if (is_bad(result)) return {result, {}};
        }
        return {status::BadUnexpectedError, "malformed error message"};
    } catch (const DecodeFailure&) {
        return {status::BadDecodingError, "malformed error message"};
    }
}

// ---- reply assembly --------------------------------------------------------------------------

void ReplyAssembler::reset() {
    body_.clear();
    chunks_ = 0;
}

// Joins the bodies of one reply's chunks. An abort chunk 'A' discards what was gathered and
// returns the reason in its own body. The count and size are checked before the append, so the
// chunk that would pass max_chunks_ or max_size_ is refused and everything gathered is dropped.
// For example, with a limit of 3 chunks the fourth is refused. Returns nothing until the final 'F'
// chunk, then the whole body.
Result<std::optional<std::vector<std::uint8_t>>, StatusError> ReplyAssembler::add(
    const SecureChunk& chunk) {
    if (chunk.chunk_type == 'A') {
        reset();
        return unexpected(parse_error_body(chunk.body));
    }
    if (++chunks_ > max_chunks_ || body_.size() + chunk.body.size() > max_size_) {
        reset();
        return unexpected(StatusError{status::BadTcpMessageTooLarge, "reply exceeds the limits"});
    }
    body_.insert(body_.end(), chunk.body.begin(), chunk.body.end());
    if (chunk.chunk_type != 'F') return std::optional<std::vector<std::uint8_t>>();
    std::vector<std::uint8_t> whole = std::move(body_);
    reset();
    return std::optional<std::vector<std::uint8_t>>(std::move(whole));
}

// ---- secure channel --------------------------------------------------------------------------

SecureChannel::SecureChannel(ChannelSettings settings)
    : settings_(settings), reader_(settings.limits.receive_buffer_size) {}

// Connects, exchanges Hello and Acknowledge, then opens the secure channel, all under one
// deadline. Every failure after the TCP connect goes through fail_closed, so a failed open leaves
// the channel closed.
Result<Ok, StatusError> SecureChannel::open(const EndpointUrl& target,
                                            std::string_view endpoint_url) {
    if (endpoint_url.size() > kMaxUrlLength)
        return unexpected(url_invalid(endpoint_url.substr(0, 64), "longer than 4096 bytes"));
    const auto deadline = net::deadline_after(settings_.timeout);
    // Leftover bytes from an earlier connection would otherwise be read as the start of the first
    // chunk.
    reader_.reset();
    if (auto o = net::connect_host(tcp_, target.host, target.port, deadline); !o.ok()) {
        if (o.timed_out()) return unexpected(StatusError{status::BadTimeout, o.message});
        return unexpected(StatusError{status::BadCommunicationError, o.message});
    }
    open_ = true;

    // "HEL" with chunk type 'F' and a zero size placeholder; put32 patches the real size once the
    // body is encoded.
    std::vector<std::uint8_t> hello = {'H', 'E', 'L', 'F', 0, 0, 0, 0};
    Encoder e(hello);
    e.u32(0);  // protocol version
    e.u32(settings_.limits.receive_buffer_size);
    e.u32(settings_.limits.send_buffer_size);
    e.u32(settings_.limits.max_message_size);
    e.u32(settings_.limits.max_chunk_count());
    e.string(endpoint_url);
    put32(hello, 4, static_cast<std::uint32_t>(hello.size()));
    if (auto o = tcp_.write_all(hello, deadline); !o.ok()) {
        fail_closed();
        return unexpected(closed_error(o));
    }
    auto chunk = read_chunk(deadline);
    if (!chunk) {
        fail_closed();
        return unexpected(std::move(chunk.error()));
    }
    std::span<const std::uint8_t> body(chunk->bytes);
    body = body.subspan(8);
    if (chunk->type_text() == "ERR") {
        fail_closed();
        return unexpected(parse_error_body(body));
    }
    if (chunk->type_text() != "ACK") {
        fail_closed();
        return unexpected(StatusError{status::BadDecodingError, "expected Acknowledge"});
    }
    // In the Acknowledge body, offset 4 holds the server's receive buffer, 12 its maximum message
    // size and 16 its maximum chunk count.
    const std::uint32_t peer_receive = get32(body.data() + 4);
    peer_max_message_size_ = get32(body.data() + 12);
    peer_max_chunk_count_ = get32(body.data() + 16);
    if (peer_receive < kMinBufferSize) {
        fail_closed();
        return unexpected(
            StatusError{status::BadDecodingError, "server receive buffer below 8192 bytes"});
    }
    // Outgoing chunks are sized to the smaller of the server's receive buffer and this side's send
    // buffer.
    peer_receive_buffer_ = std::min(peer_receive, settings_.limits.send_buffer_size);
    // Channel and token ids restart at zero, so the OpenSecureChannel request carries no id from
    // an earlier connection.
    channel_id_ = 0;
    token_id_ = previous_token_id_ = 0;
    auto opened = open_channel(false, deadline);
    if (!opened) fail_closed();
    return opened;
}

std::uint32_t SecureChannel::next_sequence() {
    // Wraps before the end of the range, to a small number, as the standard asks.
    if (++sequence_ > 0xFFFFFFFFu - 1024) sequence_ = 1;
    return sequence_;
}

// Sends OpenSecureChannel, either new or renewing, and awaits its reply under the given deadline.
// On success it records the channel id, token and lifetime. During a renewal the old token is kept
// as previous_token_id_ so that replies sent under it are still accepted. On a first open both ids
// equal the new token.
Result<Ok, StatusError> SecureChannel::open_channel(bool renew, net::Clock::time_point deadline) {
    OpenSecureChannelRequest request;
    request.header.request_handle = next_request_handle();
    request.header.timeout_hint_ms = static_cast<std::uint32_t>(settings_.timeout.count());
    request.renew = renew;
    request.requested_lifetime_ms = settings_.requested_lifetime_ms;
    const std::uint32_t request_id = ++request_id_;
    // A send failure is returned as it is; send_message has already closed the channel on a failed
    // write.
    if (auto sent = send_message("OPN", request_id, encode(request), deadline); !sent) return sent;
    auto body = await_reply(request_id, deadline);
    if (!body) return unexpected(std::move(body.error()));
    auto reply = decode_open_secure_channel(*body);
    if (!reply) {
        fail_closed();
        return unexpected(std::move(reply.error()));
    }
    // A renewal must keep the channel id; a different id means the server answered for another
    // channel.
    if (renew && reply->channel_id != channel_id_) {
        fail_closed();
        return unexpected(
            StatusError{status::BadSecureChannelIdInvalid, "renewed another channel"});
    }
    channel_id_ = reply->channel_id;
    previous_token_id_ = renew ? token_id_ : reply->token_id;
    token_id_ = reply->token_id;
    token_created_ = net::Clock::now();
    token_lifetime_ = std::chrono::milliseconds(
        reply->revised_lifetime_ms ? reply->revised_lifetime_ms : settings_.requested_lifetime_ms);
    diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
        return std::string(renew ? "renewed" : "opened") + " channel " +
               std::to_string(channel_id_) + " token " + std::to_string(token_id_) + " lifetime " +
               std::to_string(token_lifetime_.count()) + " ms";
    });
    return Ok{};
}

// Renewal falls due at three quarters of the token lifetime, so a lifetime of 600000 ms is due
// after 450000 ms. A zero lifetime or a closed channel never asks for renewal.
bool SecureChannel::renew_due() const {
    if (!open_ || token_lifetime_.count() == 0) return false;
    return net::Clock::now() - token_created_ >= token_lifetime_ * 3 / 4;
}

Result<Ok, StatusError> SecureChannel::renew() {
    if (!open_) return unexpected(StatusError{status::BadConnectionClosed, {}});
    return open_channel(true, net::deadline_after(settings_.timeout));
}

// Frames body as chunks of the given type and writes them in a single call. OPN goes out as one
// 'F' chunk carrying the asymmetric header for policy None. Other types are cut so that each chunk
// fits the server's receive buffer, with 'C' on every chunk but the last, which is 'F'. Each chunk
// takes its own sequence number, and a server limit of zero means no limit for that check.
Result<Ok, StatusError> SecureChannel::send_message(const char type[3], std::uint32_t request_id,
                                                    std::span<const std::uint8_t> body,
                                                    net::Clock::time_point deadline) {
    if (!open_) return unexpected(StatusError{status::BadConnectionClosed, {}});
    const bool asymmetric = std::string_view(type, 3) == "OPN";
    std::vector<std::uint8_t> frame;
    auto chunk = [&](char chunk_type, std::span<const std::uint8_t> part) {
        // The size field starts as zero and is patched at start + 4 once the chunk's body is
        // appended.
        const std::size_t start = frame.size();
        frame.insert(frame.end(),
                     {static_cast<std::uint8_t>(type[0]), static_cast<std::uint8_t>(type[1]),
                      static_cast<std::uint8_t>(type[2]), static_cast<std::uint8_t>(chunk_type), 0,
                      0, 0, 0});
        Encoder e(frame);
        e.u32(channel_id_);
        if (asymmetric) {
            e.string(policy::None);
            e.null_string();  // no sender certificate
            e.null_string();  // no receiver thumbprint
        } else {
            e.u32(token_id_);
        }
        e.u32(next_sequence());
        e.u32(request_id);
        frame.insert(frame.end(), part.begin(), part.end());
        put32(frame, start + 4, static_cast<std::uint32_t>(frame.size() - start));
    };
    if (asymmetric) {
        chunk('F', body);
    } else {
        const std::size_t per_chunk = peer_receive_buffer_ - kSymmetricHeaderSize;
        // At least one chunk is sent, so an empty body still goes out as a single 'F' chunk. For
        // example, a per-chunk payload of 8000 and a body of 20000 bytes give three chunks of
        // 8000, 8000 and 4000.
        const std::size_t count =
            std::max<std::size_t>(1, (body.size() + per_chunk - 1) / per_chunk);
        // The request is refused before anything is written, so the stream stays in step.
        if ((peer_max_chunk_count_ && count > peer_max_chunk_count_) ||
            (peer_max_message_size_ && body.size() > peer_max_message_size_))
            return unexpected(StatusError{status::BadRequestTooLarge,
                                          "request of " + std::to_string(body.size()) +
                                              " bytes exceeds the server's limits"});
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = i * per_chunk;
            chunk(i + 1 == count ? 'F' : 'C',
                  body.subspan(at, std::min(per_chunk, body.size() - at)));
        }
    }
    if (auto o = tcp_.write_all(frame, deadline); !o.ok()) {
        fail_closed();  // a request cut off in the middle leaves the stream unusable
        return unexpected(closed_error(o));
    }
    return Ok{};
}

// Reads until ChunkReader yields one whole chunk. Each read asks only for the bytes that chunk
// still needs, at most 65536, so nothing belonging to the next chunk is pulled off the socket.
// Bytes that arrived with a failing read are still handed to the reader first.
Result<Chunk, StatusError> SecureChannel::read_chunk(net::Clock::time_point deadline) {
    std::vector<std::uint8_t> scratch;
    for (;;) {
        scratch.resize(std::min<std::size_t>(reader_.wanted(), 65536));
        std::size_t got = 0;
        auto o = tcp_.read_some(scratch, deadline, got);
        if (got > 0) {
            auto r = reader_.append(std::span<const std::uint8_t>(scratch.data(), got));
            if (!r) {
                fail_closed();
                return unexpected(std::move(r.error()));
            }
            if (*r) return std::move(**r);
        }
        if (!o.ok()) {
            // A time-out keeps what has arrived, so the stream stays in step for the next reader.
            if (!o.timed_out()) fail_closed();
            return unexpected(closed_error(o));
        }
    }
}

// Reads chunks until the reply for request_id is complete, under the caller's deadline. An ERR, a
// stray ACK, a malformed chunk, or a reply on another channel or with an unknown token closes the
// channel. Chunks for other request ids, such as late replies to requests that timed out, are
// logged and dropped.
Result<std::vector<std::uint8_t>, StatusError> SecureChannel::await_reply(
    std::uint32_t request_id, net::Clock::time_point deadline) {
    ReplyAssembler assembler(settings_.limits.max_message_size, settings_.limits.max_chunk_count());
    for (;;) {
        auto chunk = read_chunk(deadline);
        if (!chunk) return unexpected(std::move(chunk.error()));
        const std::string_view type = chunk->type_text();
        if (type == "ERR") {
            fail_closed();
            return unexpected(
                parse_error_body(std::span<const std::uint8_t>(chunk->bytes).subspan(8)));
        }
        if (type == "ACK") {
            fail_closed();
            return unexpected(StatusError{status::BadDecodingError, "unexpected Acknowledge"});
        }
        auto sc = parse_secure_chunk(*chunk);
        if (!sc) {
            fail_closed();
            return unexpected(std::move(sc.error()));
        }
        // OPN replies skip these checks because a first open does not yet know its channel id or
        // token; open_channel checks a renewal's channel id itself.
        if (type != "OPN") {
            if (sc->channel_id != channel_id_) {
                fail_closed();
                return unexpected(
                    StatusError{status::BadSecureChannelIdInvalid,
                                "reply on channel " + std::to_string(sc->channel_id)});
            }
            // The previous token is accepted so that replies sent just before a renewal still
            // count.
            if (sc->token_id != token_id_ && sc->token_id != previous_token_id_) {
                fail_closed();
                return unexpected(StatusError{kBadSecureChannelTokenUnknown,
                                              "reply with token " + std::to_string(sc->token_id)});
            }
        }
        if (sc->request_id != request_id) {
            diag::emit_lazy(diag::Level::Debug, kTarget, [&] {
                return "dropped a chunk for request " + std::to_string(sc->request_id) +
                       " while waiting for " + std::to_string(request_id);
            });
            continue;
        }
        auto added = assembler.add(*sc);
        if (!added) {
            // An aborted reply ends this request only; a reply beyond the limits ends the channel.
            if (sc->chunk_type != 'A') fail_closed();
            return unexpected(std::move(added.error()));
        }
        if (*added) return std::move(**added);
    }
}

// One deadline covers both sending the request and waiting for its reply, and each call takes a
// new request id.
Result<std::vector<std::uint8_t>, StatusError> SecureChannel::exchange(
    std::span<const std::uint8_t> body) {
    const auto deadline = net::deadline_after(settings_.timeout);
    const std::uint32_t request_id = ++request_id_;
    if (auto sent = send_message("MSG", request_id, body, deadline); !sent)
        return unexpected(std::move(sent.error()));
    return await_reply(request_id, deadline);
}

// Handles input that arrives while no request is waiting, and returns at once if there is none. A
// readable socket yields one chunk, which is checked and then discarded. An ERR, an ACK, a
// malformed chunk or a socket closed by the server ends the channel.
Result<Ok, StatusError> SecureChannel::service_idle() {
    if (!open_) return unexpected(StatusError{status::BadConnectionClosed, {}});
    switch (tcp_.readiness()) {
        case net::TcpConnection::Readiness::Idle:
            return Ok{};
        case net::TcpConnection::Readiness::Closed:
            fail_closed();
            return unexpected(StatusError{status::BadConnectionClosed, "closed by the server"});
        case net::TcpConnection::Readiness::Readable:
            break;
    }
    auto chunk = read_chunk(net::deadline_after(settings_.timeout));
    if (!chunk) return unexpected(std::move(chunk.error()));
    if (chunk->type_text() == "ERR") {
        fail_closed();
        return unexpected(parse_error_body(std::span<const std::uint8_t>(chunk->bytes).subspan(8)));
    }
    if (chunk->type_text() == "ACK") {
        fail_closed();
        return unexpected(StatusError{status::BadDecodingError, "unexpected Acknowledge"});
    }
    if (auto sc = parse_secure_chunk(*chunk); !sc) {
        fail_closed();
        return unexpected(std::move(sc.error()));
    }
    return Ok{};  // a late reply: nobody waits for it any more
}

// On a closed channel only the socket is closed. Otherwise CloseSecureChannel is sent with its own
// request id and deadline, its result is ignored, and the channel is closed locally either way.
void SecureChannel::close() {
    if (!open_) {
        tcp_.close();
        return;
    }
    RequestHeader header;
    header.request_handle = next_request_handle();
    const auto body = encode_close_secure_channel(header);
    // Best effort: the server closes its side on CloseSecureChannel and sends no reply.
    (void)send_message("CLO", ++request_id_, body, net::deadline_after(settings_.timeout));
    fail_closed();
}

// Unlike fail_closed, this aborts the socket instead of closing it and leaves the reader's partial
// chunk in place; open resets the reader before the next connection.
void SecureChannel::abort() noexcept {
    open_ = false;
    tcp_.abort();
}

// Marks the channel closed and closes the socket, so later sends, renewals and idle servicing
// refuse at once. It also drops any partial chunk, so a later open starts clean.
void SecureChannel::fail_closed() {
    open_ = false;
    tcp_.close();
    reader_.reset();
}

}  // namespace brannox::opcua
