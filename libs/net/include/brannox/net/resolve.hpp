#pragma once
// Name lookup bounded by a deadline, and connecting to a host by name.
//
// The system's resolver cannot be cancelled, so a lookup runs on a thread of its own; when the
// deadline passes first the caller gets a time-out at once and the lookup's late answer is
// dropped. Numeric addresses (IPv4, IPv6 with or without brackets) are answered without a lookup.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/net/tcp.hpp"
#include "brannox/result.hpp"

namespace brannox::net {

// The socket addresses of `host` at `port`, in the resolver's order, each in the form that
// TcpConnection::connect takes ("127.0.0.1:502", "[::1]:502"). Errors: "invalid host name" for an
// empty host or one holding NUL or blanks, the resolver's own text for a failed lookup, and
// "name lookup timed out" when the deadline passes first.
Result<std::vector<std::string>> resolve_host(std::string_view host, std::uint16_t port,
                                              Clock::time_point deadline);

// True when `host` is a numeric IPv4 or IPv6 address (brackets allowed around IPv6).
bool is_ip_literal(std::string_view host);

// Connects to the first of `addresses` that accepts, trying them in order under one deadline.
// On failure the outcome is that of the last address tried (a time-out once the deadline passed).
IoOutcome connect_any(TcpConnection& connection, std::span<const std::string> addresses,
                      Clock::time_point deadline);

// Looks `host` up and connects to its addresses in order, all under one deadline.
IoOutcome connect_host(TcpConnection& connection, std::string_view host, std::uint16_t port,
                       Clock::time_point deadline);

}  // namespace brannox::net
