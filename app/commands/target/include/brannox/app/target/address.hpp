#pragma once
// The address of a remote runtime as the user gives it: a host name, an IPv4 address or an IPv6
// address in brackets, optionally followed by ":port" (1 to 65535; 80 when left out). Nothing
// else passes, so the text can go into a URL as it is: no scheme, path, query, user
// information, blank or line break.

#include <cstdint>
#include <string>
#include <string_view>

#include "brannox/result.hpp"

namespace brannox::app::target {

struct TargetAddress {
    std::string text;  // as given; safe inside a URL
    std::string host;  // without brackets
    std::uint16_t port = 80;
};

// Error: "invalid address {}" with the text.
Result<TargetAddress> parse_target_address(std::string_view text);

}  // namespace brannox::app::target
