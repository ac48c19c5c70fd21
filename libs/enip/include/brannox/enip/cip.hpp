#pragma once
// The wire layer of the EtherNet/IP client: the encapsulation header, the common packet format of
// SendRRData, and the CIP services Read Tag and Write Tag with their data values. All pure
// functions over byte buffers, except the process-wide sender-context counter. Multi-byte fields
// are little-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brannox/result.hpp"

namespace brannox::enip {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kRegisterSession = 0x0065;
inline constexpr std::uint16_t kUnRegisterSession = 0x0066;
inline constexpr std::uint16_t kSendRRData = 0x006F;
inline constexpr std::size_t kHeaderSize = 24;

// CIP type codes the client knows by name.
inline constexpr std::uint8_t kBool = 0xC1, kSint = 0xC2, kInt = 0xC3, kDint = 0xC4, kLint = 0xC5,
                              kReal = 0xCA, kString = 0xD0, kDword = 0xD3;

// A value of a CIP tag: Bool, Sint, Int, Dint, Real, String, or the raw data of another type.
struct CipValue {
    using Raw = Bytes;
    using Variant = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, float, std::string, Raw>;
    Variant v;

    static CipValue boolean(bool b) { return {b}; }
    static CipValue sint(std::int8_t x) { return {x}; }
    static CipValue int16(std::int16_t x) { return {x}; }
    static CipValue dint(std::int32_t x) { return {x}; }
    static CipValue real(float x) { return {x}; }
    static CipValue string(std::string s) { return {std::move(s)}; }
    static CipValue raw(Bytes b) { return {std::move(b)}; }

    friend bool operator==(const CipValue&, const CipValue&) = default;
};
// "Dint(42)", "Raw(01 02)", ... for test messages and diagnostics.
std::string debug_text(const CipValue& value);

// The 24-byte header and the data, with the next value of the process-wide sender context
// (starts at 1; every header takes one).
Bytes encapsulation_header(std::uint16_t command, std::uint32_t session, std::span<const std::uint8_t> data);

struct EncapsulationHeader {
    std::uint16_t command = 0;
    std::uint16_t length = 0;
    std::uint32_t session = 0;
    std::uint32_t status = 0;
    std::uint64_t context = 0;
    std::uint32_t options = 0;
};
EncapsulationHeader parse_encapsulation_header(std::span<const std::uint8_t, kHeaderSize> header);

// The command data of SendRRData: a null address item and an unconnected data item around
// `request`.
Bytes send_rr_data_payload(std::span<const std::uint8_t> request);
// The CIP reply inside a SendRRData reply body.
Result<Bytes> parse_send_rr_data_body(std::span<const std::uint8_t> body);

Bytes build_symbolic_path(std::string_view name);
Bytes build_read_tag_request(std::string_view name, std::uint16_t count);
Bytes build_write_tag_request(std::string_view name, const CipValue& value, std::uint16_t count);

struct EncodedValue {
    std::uint8_t type = 0;
    Bytes bytes;
};
EncodedValue encode_cip_value(const CipValue& value);
Result<CipValue> decode_cip_value(std::uint8_t type, std::span<const std::uint8_t> data);

Result<CipValue> parse_read_tag_response(std::span<const std::uint8_t> reply);
Result<Ok> parse_write_tag_response(std::span<const std::uint8_t> reply);

}  // namespace brannox::enip
