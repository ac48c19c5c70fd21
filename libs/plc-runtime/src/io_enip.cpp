/*
 * Links the runtime's I/O areas to an EtherNet/IP device. Each address becomes one named tag, and
 * values are converted both ways between PlcValue and CipValue. read_inputs reads every tag in a
 * single client call and converts the answers in the order the client returns them. write_outputs
 * writes each pair as its own request and stops at the first failure. Reads and writes both fail
 * with "not connected" until connect has succeeded, and each conversion falls back to a DINT zero
 * for kinds it does not map.
 */
#include "brannox/io/io_enip.hpp"

namespace brannox::io {

using enip::CipValue;
using enip::EnipTagRequest;
using stc::PlcValue;
using stc::ValueKind;

std::string enip_tag_name(const IoAddress& a) {
    // Any area other than Input and Output takes the letter M. For example, Output index 3 bit 5
    // gives "O3_5", and Memory index 12 without a bit gives "M12".
    const char* letter = a.area == IoArea::Input ? "I" : a.area == IoArea::Output ? "O" : "M";
    std::string name = letter + std::to_string(a.index);
    if (a.bit) name += "_" + std::to_string(*a.bit);
    return name;
}

// A SINT keeps its bit pattern in a Byte, so -1 reads as 255. The other mapped alternatives keep
// their value in the matching kind.
PlcValue plc_value_from_cip(const CipValue& value) {
    return std::visit(
        [](const auto& v) -> PlcValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return PlcValue::Bool(v);
            else if constexpr (std::is_same_v<T, std::int8_t>) return PlcValue::Byte(static_cast<std::uint8_t>(v));
            else if constexpr (std::is_same_v<T, std::int16_t>) return PlcValue::Int(v);
            else if constexpr (std::is_same_v<T, std::int32_t>) return PlcValue::Dint(v);
            else if constexpr (std::is_same_v<T, float>) return PlcValue::Real(v);
            else if constexpr (std::is_same_v<T, std::string>) return PlcValue::String(v);
            else return PlcValue::Dint(0);  // LINT, DWORD and every other type
        },
        value.v);
}

CipValue cip_value_from_plc(const PlcValue& v) {
    // Byte and Word go out as the signed CIP type of the same width with the same bits, so Word
    // 65535 is written as INT -1.
    switch (v.kind()) {
        case ValueKind::Bool:
            return CipValue::boolean(v.as_bool());
        case ValueKind::Byte:
            return CipValue::sint(static_cast<std::int8_t>(v.as_byte()));
        case ValueKind::Int:
            return CipValue::int16(v.as_int());
        case ValueKind::Word:
            return CipValue::int16(static_cast<std::int16_t>(v.as_word()));
        case ValueKind::Dint:
            return CipValue::dint(v.as_dint());
        case ValueKind::Real:
            return CipValue::real(v.as_real());
        case ValueKind::String:
            return CipValue::string(v.text());
        default:
            return CipValue::dint(0);  // Time, Dword, Array, Struct, Enum
    }
}

EnipDriver::EnipDriver(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

EnipDriver::~EnipDriver() = default;

Result<Ok> EnipDriver::connect() {
    auto r = client_.connect(host_, port_);
    if (!r) return fail("EtherNet/IP connect: " + r.error().text());
    return Ok{};
}

bool EnipDriver::is_connected() const { return client_.connected(); }

Result<std::vector<PlcValue>> EnipDriver::read_inputs(const std::vector<IoAddress>& addresses) {
    if (!client_.connected()) return fail("EtherNet/IP not connected");
    std::vector<EnipTagRequest> tags;
    tags.reserve(addresses.size());
    // There is one request per address, in address order. The result holds as many values as the
    // client answers, with no check that this equals the address count.
    for (const auto& a : addresses) tags.push_back({enip_tag_name(a), std::nullopt, 1});
    auto values = client_.read(tags);
    if (!values) return fail("ENIP read: " + values.error().text());
    std::vector<PlcValue> out;
    out.reserve(values->size());
    for (const auto& v : *values) out.push_back(plc_value_from_cip(v));
    return out;
}

Result<Ok> EnipDriver::write_outputs(const std::vector<OutputPair>& outputs) {
    if (!client_.connected()) return fail("EtherNet/IP not connected");
    for (const auto& [address, value] : outputs) {
        // Tags are written one by one, so the pairs written before a failed write stay written on
        // the device.
        auto r = client_.write({enip_tag_name(address), std::nullopt, 1}, cip_value_from_plc(value));
        if (!r) return fail("ENIP write: " + r.error().text());
    }
    return Ok{};
}

void EnipDriver::disconnect() {
    // The disconnect result is dropped, and an unconnected driver is left as it is.
    if (!client_.connected()) return;
    (void)client_.disconnect();
}

}  // namespace brannox::io
