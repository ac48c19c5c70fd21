#pragma once
// UA-TCP and the secure channel with the security policy None: the endpoint URL, the chunk
// reader that cuts the server's byte stream into checked chunks, the reassembly of a reply from
// its chunks, and the channel itself (Hello/Acknowledge, open, renew, requests matched to their
// replies by request id, close).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/net/tcp.hpp"
#include "brannox/opcua/status.hpp"
#include "brannox/result.hpp"

namespace brannox::opcua {

// opc.tcp://host[:port][/path]; the port defaults to 4840, an IPv6 host stands in brackets.
struct EndpointUrl {
    std::string host;  // without brackets
    std::uint16_t port = 4840;
};

// BadTcpEndpointUrlInvalid for another scheme, a missing host or a port beyond 65535.
Result<EndpointUrl, StatusError> parse_endpoint_url(std::string_view url);

// The form in which two endpoint URLs are compared: lower case, no trailing "/", port 4840
// written out when the URL has none.
std::string normalize_endpoint_url(std::string_view url);

// What this side accepts; announced in the Hello.
struct TransportLimits {
    std::uint32_t receive_buffer_size = 65535;
    std::uint32_t send_buffer_size = 65535;
    std::uint32_t max_message_size = 16u << 20;
    // The chunk count that carries a message of max_message_size in receive buffers.
    std::uint32_t max_chunk_count() const;
};

// Bytes of a MSG or CLO chunk before its body: the 8-byte header, the channel id, the token id,
// the sequence number and the request id.
inline constexpr std::size_t kSymmetricHeaderSize = 24;

struct Chunk {
    std::array<char, 3> type{};       // "ACK", "ERR", "MSG", "OPN", "CLO"
    char chunk_type = 'F';            // 'F' final, 'C' continued, 'A' abort
    std::vector<std::uint8_t> bytes;  // the whole chunk, header included

    std::string_view type_text() const { return {type.data(), type.size()}; }
};

// Cuts a byte stream into chunks. Refuses a chunk larger than the receive buffer
// (BadTcpMessageTooLarge), one smaller than its header, or of an unknown message type
// (BadDecodingError). It never buffers more than one chunk.
class ChunkReader {
  public:
    explicit ChunkReader(std::uint32_t receive_buffer_size) : limit_(receive_buffer_size) {}

    // How many more bytes the current chunk needs (never 0).
    std::size_t wanted() const;
    // Takes at most wanted() bytes; gives a chunk when one is complete.
    Result<std::optional<Chunk>, StatusError> append(std::span<const std::uint8_t> bytes);
    // Drops a chunk begun but not finished.
    void reset();

  private:
    std::uint32_t limit_;
    std::vector<std::uint8_t> buffer_;
    std::uint32_t expected_ = 0;  // the chunk's size once its header is in
};

// The security and sequence fields of a MSG, OPN or CLO chunk, and its body.
struct SecureChunk {
    char chunk_type = 'F';
    std::uint32_t channel_id = 0;
    std::uint32_t token_id = 0;  // 0 for OPN
    std::uint32_t sequence_number = 0;
    std::uint32_t request_id = 0;
    std::span<const std::uint8_t> body;
};
Result<SecureChunk, StatusError> parse_secure_chunk(const Chunk& chunk);

// An ERR message or an abort chunk's body: the error and its reason.
StatusError parse_error_body(std::span<const std::uint8_t> body);

// Collects the chunks of one reply: the body of every 'C' chunk, up to the final 'F'. An abort
// chunk ends the reply with its error; too many chunks or too many bytes give
// BadTcpMessageTooLarge.
class ReplyAssembler {
  public:
    ReplyAssembler(std::uint32_t max_message_size, std::uint32_t max_chunk_count)
        : max_size_(max_message_size), max_chunks_(max_chunk_count) {}

    // Nothing while the reply goes on; the whole body after the final chunk.
    Result<std::optional<std::vector<std::uint8_t>>, StatusError> add(const SecureChunk& chunk);
    void reset();

  private:
    std::uint32_t max_size_;
    std::uint32_t max_chunks_;
    std::vector<std::uint8_t> body_;
    std::uint32_t chunks_ = 0;
};

struct ChannelSettings {
    TransportLimits limits;
    std::uint32_t requested_lifetime_ms = 3'600'000;
    std::chrono::milliseconds timeout{5000};  // the connect, and every exchange
};

// One secure channel over one TCP connection, used by one thread at a time (the caller holds
// the session's exchange lock); only abort() may come from another thread.
class SecureChannel {
  public:
    explicit SecureChannel(ChannelSettings settings = {});

    // Connects (name lookup and TCP connect), exchanges Hello and Acknowledge, and opens the
    // channel; all bounded by the settings' timeout.
    Result<Ok, StatusError> open(const EndpointUrl& target, std::string_view endpoint_url);
    // Asks for a new token when 75% of the lifetime has passed.
    bool renew_due() const;
    Result<Ok, StatusError> renew();

    // Sends one request body (type id first) and waits for the reply with the same request id;
    // replies to other ids (late ones) are dropped. A time-out (BadTimeout) or an aborted
    // reply leaves the channel open; every other failure closes it.
    Result<std::vector<std::uint8_t>, StatusError> exchange(std::span<const std::uint8_t> body);

    // While nobody waits for a reply: takes what the server sent (a late reply is dropped, an
    // ERR message closes) and notices a closed connection. Fails once the channel is closed.
    Result<Ok, StatusError> service_idle();

    // Sends CloseSecureChannel (best effort) and closes the connection.
    void close();
    // From any thread: ends a waiting exchange at once and closes.
    void abort() noexcept;
    // Closes after a failure that leaves the stream unusable.
    void fail_closed();

    bool is_open() const { return open_; }
    std::uint32_t next_request_handle() { return ++request_handle_; }
    std::uint32_t channel_id() const { return channel_id_; }
    std::uint32_t token_id() const { return token_id_; }
    std::chrono::milliseconds timeout() const { return settings_.timeout; }

  private:
    Result<Ok, StatusError> send_message(const char type[3], std::uint32_t request_id,
                                         std::span<const std::uint8_t> body,
                                         net::Clock::time_point deadline);
    Result<Chunk, StatusError> read_chunk(net::Clock::time_point deadline);
    Result<std::vector<std::uint8_t>, StatusError> await_reply(std::uint32_t request_id,
                                                               net::Clock::time_point deadline);
    Result<Ok, StatusError> open_channel(bool renew, net::Clock::time_point deadline);
    std::uint32_t next_sequence();

    ChannelSettings settings_;
    net::TcpConnection tcp_;
    ChunkReader reader_;
    std::atomic<bool> open_{false};
    // What the server accepts, from its Acknowledge.
    std::uint32_t peer_receive_buffer_ = 8192;
    std::uint32_t peer_max_message_size_ = 0;
    std::uint32_t peer_max_chunk_count_ = 0;
    std::uint32_t channel_id_ = 0;
    std::uint32_t token_id_ = 0;
    std::uint32_t previous_token_id_ = 0;
    net::Clock::time_point token_created_{};
    std::chrono::milliseconds token_lifetime_{0};
    std::uint32_t sequence_ = 0;
    std::uint32_t request_id_ = 0;
    std::uint32_t request_handle_ = 0;
};

}  // namespace brannox::opcua
