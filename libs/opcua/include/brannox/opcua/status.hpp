#pragma once
// OPC UA status codes: the standard's names, their text form with the flag bits, and the error
// value of the client stack (a status code with an optional detail text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brannox::opcua {

using StatusCode = std::uint32_t;

namespace status {
inline constexpr StatusCode Good = 0x00000000;
inline constexpr StatusCode BadUnexpectedError = 0x80010000;
inline constexpr StatusCode BadCommunicationError = 0x80050000;
inline constexpr StatusCode BadEncodingError = 0x80060000;
inline constexpr StatusCode BadDecodingError = 0x80070000;
inline constexpr StatusCode BadUnknownResponse = 0x80090000;
inline constexpr StatusCode BadTimeout = 0x800A0000;
inline constexpr StatusCode BadServiceUnsupported = 0x800B0000;
inline constexpr StatusCode BadNothingToDo = 0x800F0000;
inline constexpr StatusCode BadIdentityTokenInvalid = 0x80200000;
inline constexpr StatusCode BadSecureChannelIdInvalid = 0x80220000;
inline constexpr StatusCode BadSessionIdInvalid = 0x80250000;
inline constexpr StatusCode BadNodeIdUnknown = 0x80340000;
inline constexpr StatusCode BadNotWritable = 0x803B0000;
inline constexpr StatusCode BadSecurityPolicyRejected = 0x80550000;
inline constexpr StatusCode BadTypeMismatch = 0x80740000;
inline constexpr StatusCode BadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr StatusCode BadTcpMessageTooLarge = 0x80800000;
inline constexpr StatusCode BadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr StatusCode BadSecureChannelClosed = 0x80860000;
inline constexpr StatusCode BadConfigurationError = 0x80890000;
inline constexpr StatusCode BadNotConnected = 0x808A0000;
inline constexpr StatusCode BadConnectionClosed = 0x80AE0000;
inline constexpr StatusCode BadRequestTooLarge = 0x80B80000;
inline constexpr StatusCode BadResponseTooLarge = 0x80B90000;
}  // namespace status

// Severity is the top two bits: 00 good, 01 uncertain, 10 and 11 bad.
constexpr bool is_bad(StatusCode code) { return (code & 0x80000000u) != 0; }
constexpr bool is_uncertain(StatusCode code) { return (code & 0xC0000000u) == 0x40000000u; }

// The standard's symbolic name of the code's upper 16 bits, or nothing for an unknown code.
std::optional<std::string_view> status_name(StatusCode code);

// "Good" for 0; otherwise the name ("0x80FF0000" for an unknown code) followed by ", " and the
// name of every flag bit that is set: "BadNotWritable", "GoodOverload, StructureChanged",
// "Good, LimitHigh, Overflow".
std::string status_text(StatusCode code);

// A failure of the client stack: the status and what went wrong. Displays as "Name: detail",
// or as the status text alone when there is no detail.
struct StatusError {
    StatusCode code = status::BadUnexpectedError;
    std::string detail;

    std::string text() const;
};

}  // namespace brannox::opcua
