/*
 * Converts between the runtime's values and S7 items and values, and wraps an S7 client in a
 * driver that reads input addresses and writes output pairs. s7_item_for turns each address into a
 * one-element item. Reads pass the client's values through plc_value_from_s7. Writes first pass
 * each value through s7_value_for, which checks it against the address width. connect must succeed
 * before reading or writing, since both fail with "S7 not connected" otherwise.
 */
#include "brannox/io/io_s7.hpp"

#include <cstdint>
#include <limits>
#include <optional>

namespace brannox::io {

using s7::S7DataType;
using s7::S7Item;
using s7::S7Value;
using stc::PlcValue;
using stc::ValueKind;

namespace {

// Width text for error messages; a size outside the enum falls back to "word".
const char* width_name(IoSize size) {
    switch (size) {
        case IoSize::Bit:
            return "bit";
        case IoSize::Byte:
            return "byte";
        case IoSize::Word:
            return "word";
        case IoSize::DWord:
            return "double word";
        case IoSize::Real:
            return "real";
    }
    return "word";
}

// DWord and Real both reach the default and count as 32 bits.
unsigned width_bits(IoSize size) {
    switch (size) {
        case IoSize::Bit:
            return 1;
        case IoSize::Byte:
            return 8;
        case IoSize::Word:
            return 16;
        default:
            return 32;
    }
}

// The integer a value of an integer kind holds; nothing for the other kinds.
std::optional<std::int64_t> integer_of(const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Bool:
            return v.as_bool() ? 1 : 0;
        case ValueKind::Byte:
            return v.as_byte();
        case ValueKind::Int:
            return v.as_int();
        case ValueKind::Word:
            return v.as_word();
        case ValueKind::Dint:
            return v.as_dint();
        default:
            return std::nullopt;
    }
}

// The value written when a kind that is neither an integer nor a Real, such as a String, goes to
// an address.
S7Value zero_of(IoSize size) {
    switch (size) {
        case IoSize::Bit:
            return S7Value::bit(false);
        case IoSize::Byte:
            return S7Value::byte(0);
        case IoSize::Word:
            return S7Value::word(0);
        case IoSize::DWord:
            return S7Value::dword(0);
        case IoSize::Real:
            return S7Value::real(0.0f);
    }
    return S7Value::byte(0);
}

}  // namespace

// db_number is always 0 and count is always 1, and the index is cut to 16 bits.
S7Item s7_item_for(const IoAddress& a) {
    S7Item item;
    item.db_number = 0;
    item.start = static_cast<std::uint16_t>(a.index);
    item.count = 1;
    // The S7 area enum is offset by one from the I/O area, so area 0 becomes S7 area 1.
    item.area = static_cast<s7::S7Area>(static_cast<std::uint8_t>(a.area) + 1);
    // The numeric IoSize is reused as the S7 data type, so the two enums must keep the same order.
    item.data_type = static_cast<S7DataType>(a.size);
    // An address without a bit uses bit 0.
    item.bit = a.bit ? static_cast<std::uint8_t>(*a.bit) : 0;
    return item;
}

// A 32-bit value becomes a Dint through a signed cast, so 0xFFFFFFFF reads back as -1. Any other
// alternative gives Dint(0).
PlcValue plc_value_from_s7(const S7Value& value) {
    return std::visit(
        [](const auto& v) -> PlcValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) return PlcValue::Bool(v);
            else if constexpr (std::is_same_v<T, std::uint8_t>) return PlcValue::Byte(v);
            else if constexpr (std::is_same_v<T, std::uint16_t>) return PlcValue::Word(v);
            else if constexpr (std::is_same_v<T, std::uint32_t>) return PlcValue::Dint(static_cast<std::int32_t>(v));
            else if constexpr (std::is_same_v<T, float>) return PlcValue::Real(v);
            else return PlcValue::Dint(0);
        },
        value.v);
}

Result<S7Value> s7_value_for(const PlcValue& value, const IoAddress& address) {
    const std::optional<std::int64_t> n = integer_of(value);
    // A Real address takes a Real as it is and an integer converted to float, which can lose
    // precision above 2^24. Any other kind writes 0.0.
    if (address.size == IoSize::Real) {
        if (value.is(ValueKind::Real)) return S7Value::real(value.as_real());
        if (n) return S7Value::real(static_cast<float>(*n));
        return S7Value::real(0.0f);
    }
    if (!n) {
        // A Real would lose its fraction or its bits at an integer width: refuse rather than
        // write something else.
        if (value.is(ValueKind::Real))
            return fail("S7 write: a Real value does not fit a " + std::string(width_name(address.size)) +
                        " address");
        return zero_of(address.size);
    }
    // The accepted range covers both the signed and unsigned reading of the width. For a Word,
    // bits is 16, so the range is -32768..65535. For a Bit it is -1..1, and -1 sets the bit.
    const unsigned bits = width_bits(address.size);
    const std::int64_t lowest = -(std::int64_t{1} << (bits - 1));
    const std::int64_t highest = (std::int64_t{1} << bits) - 1;
    if (*n < lowest || *n > highest)
        return fail("S7 write: value " + std::to_string(*n) + " does not fit a " + width_name(address.size) +
                    " address");
    // Casting to unsigned and then narrowing keeps the two's-complement low bits: -1 becomes 0xFF
    // for a Byte and 0xFFFF for a Word.
    const auto low = static_cast<std::uint64_t>(*n);
    switch (address.size) {
        case IoSize::Bit:
            return S7Value::bit((low & 1) != 0);
        case IoSize::Byte:
            return S7Value::byte(static_cast<std::uint8_t>(low));
        case IoSize::Word:
            return S7Value::word(static_cast<std::uint16_t>(low));
        // Only DWord reaches here, because Real returned earlier.
        default:
            return S7Value::dword(static_cast<std::uint32_t>(low));
    }
}

S7Driver::S7Driver(std::string host, std::uint16_t port, std::uint8_t rack, std::uint8_t slot)
    : host_(std::move(host)), port_(port), rack_(rack), slot_(slot) {}

S7Driver::~S7Driver() = default;

// The client's error text is kept behind an "S7 connect: " prefix.
Result<Ok> S7Driver::connect() {
    auto r = client_.connect(host_, port_, rack_, slot_);
    if (!r) return fail("S7 connect: " + r.error().text());
    return Ok{};
}

bool S7Driver::is_connected() const { return client_.connected(); }

// One item per address, in the caller's order. The result has one value for each value the client
// returns, in the client's order.
Result<std::vector<PlcValue>> S7Driver::read_inputs(const std::vector<IoAddress>& addresses) {
    if (!client_.connected()) return fail("S7 not connected");
    std::vector<S7Item> items;
    items.reserve(addresses.size());
    for (const auto& a : addresses) items.push_back(s7_item_for(a));
    auto values = client_.read(items);
    if (!values) return fail("S7 read: " + values.error().text());
    std::vector<PlcValue> out;
    out.reserve(values->size());
    for (const auto& v : *values) out.push_back(plc_value_from_s7(v));
    return out;
}

// Outputs are encoded and written one at a time. The first encoding or write failure stops the
// loop, and writes already made stay on the device.
Result<Ok> S7Driver::write_outputs(const std::vector<OutputPair>& outputs) {
    if (!client_.connected()) return fail("S7 not connected");
    for (const auto& [address, value] : outputs) {
        auto encoded = s7_value_for(value, address);
        if (!encoded) return fail(std::move(encoded.error()));
        auto r = client_.write(s7_item_for(address), *encoded);
        if (!r) return fail("S7 write: " + r.error().text());
    }
    return Ok{};
}

// Does nothing when not connected, and ignores the client's result.
void S7Driver::disconnect() {
    if (!client_.connected()) return;
    (void)client_.disconnect();  // the driver is disconnected whatever the outcome
}

}  // namespace brannox::io
