#pragma once
// EtherNet/IP explicit-messaging client for one target: RegisterSession, Read Tag and Write Tag
// carried unconnected in SendRRData, UnRegisterSession. One exchange at a time per connection;
// the connect and every tag are bounded by a time limit (5 seconds unless a test shortens it),
// a reply is taken only when it echoes the request's sender context, and every frame can be
// reported to an optional trace queue.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/enip/cip.hpp"
#include "brannox/net/driver_error.hpp"
#include "brannox/net/queue.hpp"
#include "brannox/result.hpp"

namespace brannox::enip {

// One traced frame, header included.
struct TrafficEntry {
    Bytes data;
    std::uint64_t timestamp_ms = 0;
    std::uint32_t session_handle = 0;
    std::uint16_t command = 0;
    std::uint8_t direction = 0;  // 0 sent, 1 received
};

// One tag of a read or write.
struct EnipTagRequest {
    std::string name;
    std::optional<std::uint16_t> data_type;  // the drivers leave it absent
    std::uint16_t elements = 1;
};

class EnipClient {
  public:
    static constexpr std::chrono::milliseconds kTimeout{5000};

    EnipClient();
    ~EnipClient();
    EnipClient(const EnipClient&) = delete;
    EnipClient& operator=(const EnipClient&) = delete;

    void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }
    // Reports every frame sent and received from now on.
    void attach_trace(net::QueueSender<TrafficEntry> sink);

    // Resolves `host`, connects to its addresses in order and registers a session, all within
    // the limit; replaces any connection held.
    Result<Ok, DriverError> connect(std::string_view host, std::uint16_t port);
    // The same with the addresses given, tried in order; `address_text` names the target.
    Result<Ok, DriverError> connect_addresses(const std::string& address_text,
                                              std::span<const std::string> addresses);

    bool connected() const;
    std::uint32_t session_handle() const;

    // The tags one after another, each within the limit; the first failure ends the read.
    Result<std::vector<CipValue>, DriverError> read(std::span<const EnipTagRequest> tags);
    Result<Ok, DriverError> write(const EnipTagRequest& tag, const CipValue& value);
    // Sends UnRegisterSession and closes; always succeeds.
    Result<Ok, DriverError> disconnect();

  private:
    struct Connection;
    Result<Ok, DriverError> connect_until(const std::string& address_text,
                                          std::span<const std::string> addresses,
                                          std::chrono::steady_clock::time_point deadline);
    std::chrono::milliseconds timeout_ = kTimeout;
    std::optional<net::QueueSender<TrafficEntry>> trace_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace brannox::enip
