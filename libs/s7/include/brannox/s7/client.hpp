#pragma once
// S7 client for one PLC over ISO-on-TCP: the COTP connection and Setup Communication, Read Var
// jobs split to the negotiated PDU size, Write Var, and disconnect. One exchange at a time per
// connection; the connect and every exchange are bounded by a time limit (5 seconds unless a
// test shortens it), and a reply is taken only when it echoes the request's PDU reference.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/net/driver_error.hpp"
#include "brannox/net/tcp.hpp"
#include "brannox/result.hpp"
#include "brannox/s7/frames.hpp"

namespace brannox::s7 {

class S7Client {
  public:
    static constexpr std::chrono::milliseconds kTimeout{5000};

    S7Client();
    ~S7Client();
    S7Client(const S7Client&) = delete;
    S7Client& operator=(const S7Client&) = delete;

    // The limit of the whole connect and of every exchange.
    void set_timeout(std::chrono::milliseconds limit) { timeout_ = limit; }

    // Resolves `host` (a name or a literal of either family) and connects to its addresses in
    // order, then runs the COTP and Setup Communication handshakes; replaces any connection.
    Result<Ok, DriverError> connect(std::string_view host, std::uint16_t port, std::uint8_t rack,
                                    std::uint8_t slot);
    // The same with the addresses given ("127.0.0.1:102", "[::1]:102"), tried in order;
    // `address_text` names the target in error texts.
    Result<Ok, DriverError> connect_addresses(const std::string& address_text,
                                              std::span<const std::string> addresses,
                                              std::uint8_t rack, std::uint8_t slot);

    bool connected() const;
    std::uint16_t pdu_size() const;

    // One value per item, in item order, read in as few Read Var jobs as the PDU size allows.
    Result<std::vector<S7Value>, DriverError> read(std::span<const S7Item> items);
    Result<Ok, DriverError> write(const S7Item& item, const S7Value& value);
    // Shuts the connection down; always succeeds, and the client is not connected afterwards.
    Result<Ok, DriverError> disconnect();

  private:
    struct Connection;
    Result<Ok, DriverError> connect_until(const std::string& address_text,
                                          std::span<const std::string> addresses,
                                          std::uint8_t rack, std::uint8_t slot,
                                          net::Clock::time_point deadline);
    std::chrono::milliseconds timeout_ = kTimeout;
    std::unique_ptr<Connection> connection_;
};

}  // namespace brannox::s7
