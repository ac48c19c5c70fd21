/*
 * Checks and splits a runtime address of the form host[:port], where the host is either a
 * bracketed IPv6 literal or a host name or IPv4 address, and the port is decimal.
 * parse_target_address picks the form by the first character, checks the host with the helpers
 * below and the port with parse_port, and refuses the whole text with "invalid address {text}" on
 * any mismatch.
 */
#include "brannox/app/target/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

namespace brannox::app::target {

namespace {

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A dotted IPv4 text is at most 15 characters; inet_pton needs a NUL-terminated copy, hence the
// std::string.
bool is_ipv4(std::string_view s) {
    if (s.empty() || s.size() > 15) return false;
    in_addr a{};
    return inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool is_ipv6(std::string_view s) {
    if (s.empty() || s.size() > 45) return false;
    in6_addr a{};
    return inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

// Labels of letters, digits, hyphens and underscores, 1 to 63 characters, not beginning or ending
// with a hyphen; a name of digits and dots only must be a well-formed IPv4 address.
bool is_host_name(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    bool numeric = true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        const std::string_view label =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty label refuses a leading or trailing dot and "..".
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!is_alnum(c) && c != '-' && c != '_') return false;
            if (c < '0' || c > '9') numeric = false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !numeric || is_ipv4(s);
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
    // At most five digits keep v below 100000, so it cannot overflow; leading zeros pass, "080"
    // giving 80.
    if (s.empty() || s.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<TargetAddress> parse_target_address(std::string_view text) {
    auto invalid = [&] { return fail("invalid address " + std::string(text)); };
    TargetAddress a;
    a.text = std::string(text);
    std::string_view rest;
    // In "[::1]:8080" the brackets hold the IPv6 host and ":8080" is left as the rest; anything
    // after "]" other than a port is refused.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return invalid();
        const std::string_view inner = text.substr(1, close - 1);
        if (!is_ipv6(inner)) return invalid();
        a.host = std::string(inner);
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the host, so an unbracketed IPv6 text such as "::1" leaves an empty
        // host and is refused.
        const std::size_t colon = text.find(':');
        const std::string_view host = text.substr(0, colon);
        if (!is_host_name(host)) return invalid();
        a.host = std::string(host);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return invalid();
        auto port = parse_port(rest.substr(1));
        if (!port) return invalid();
        a.port = *port;
    }
    return a;
}

}  // namespace brannox::app::target
