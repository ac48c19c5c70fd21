/*
 * Converts between 16-bit Modbus register words and numbers. registers_to_value decodes one, two
 * or four words into a double, and value_to_registers encodes in reverse, saturating the integer
 * types. Every 32-bit quantity passes through one WordOrder mapping. A 64-bit float applies that
 * mapping separately to each 32-bit half and always places the high half first.
 */
#include "brannox/modbus/types.hpp"

#include <bit>
#include <limits>

#include "brannox/saturate.hpp"

namespace brannox::modbus {
namespace {

// Swaps the two bytes of a word: 0x1234 becomes 0x3412.
constexpr std::uint16_t swap_bytes(std::uint16_t w) {
    return static_cast<std::uint16_t>((w << 8) | (w >> 8));
}

// Example with r0 = 0x0001 and r1 = 0x0002: HighWordFirst gives 0x00010002, LowWordFirst gives
// 0x00020001, and ByteSwapped gives 0x01000200.
std::uint32_t registers_to_u32(std::uint16_t r0, std::uint16_t r1, WordOrder order) {
    switch (order) {
        case WordOrder::HighWordFirst:
            break;
        case WordOrder::LowWordFirst:
            std::swap(r0, r1);
            break;
        case WordOrder::ByteSwapped:
            r0 = swap_bytes(r0);
            r1 = swap_bytes(r1);
            break;
    }
    return (std::uint32_t{r0} << 16) | r1;
}

}  // namespace

// The inverse of registers_to_u32 for each order, so encoding and then decoding returns the same
// 32-bit value.
std::array<std::uint16_t, 2> u32_to_registers(std::uint32_t p, WordOrder order) {
    auto hi = static_cast<std::uint16_t>(p >> 16);
    auto lo = static_cast<std::uint16_t>(p);
    switch (order) {
        case WordOrder::HighWordFirst:
            return {hi, lo};
        case WordOrder::LowWordFirst:
            return {lo, hi};
        case WordOrder::ByteSwapped:
            return {swap_bytes(hi), swap_bytes(lo)};
    }
    return {hi, lo};
}

double registers_to_value(std::span<const std::uint16_t> r, ModbusDataType type, WordOrder order) {
    // Too few words for the type yields NaN rather than reading past the span.
    if (r.size() < register_count(type)) return std::numeric_limits<double>::quiet_NaN();
    switch (type) {
        case ModbusDataType::Int16:
            // Two's-complement view: 0xFFFE decodes as -2.
            return static_cast<std::int16_t>(r[0]);
        case ModbusDataType::UInt16:
            return r[0];
        case ModbusDataType::Int32:
            return static_cast<std::int32_t>(registers_to_u32(r[0], r[1], order));
        case ModbusDataType::Float32:
            return std::bit_cast<float>(registers_to_u32(r[0], r[1], order));
        case ModbusDataType::Float64: {
            std::uint64_t hi = registers_to_u32(r[0], r[1], order);
            std::uint64_t lo = registers_to_u32(r[2], r[3], order);
            return std::bit_cast<double>((hi << 32) | lo);
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

std::vector<std::uint16_t> value_to_registers(double v, ModbusDataType type, WordOrder order) {
    switch (type) {
        case ModbusDataType::Int16:
            // Saturates before reinterpreting. For example, -2 becomes 0xFFFE, and 70000 written
            // as UInt16 becomes 65535.
            return {static_cast<std::uint16_t>(saturating_cast<std::int16_t>(v))};
        case ModbusDataType::UInt16:
            return {saturating_cast<std::uint16_t>(v)};
        case ModbusDataType::Int32: {
            auto p = static_cast<std::uint32_t>(saturating_cast<std::int32_t>(v));
            auto w = u32_to_registers(p, order);
            return {w[0], w[1]};
        }
        case ModbusDataType::Float32: {
            auto w = u32_to_registers(std::bit_cast<std::uint32_t>(narrow_to_float(v)), order);
            return {w[0], w[1]};
        }
        case ModbusDataType::Float64: {
            // The double's own bit pattern is split into 32-bit halves with no rounding.
            auto q = std::bit_cast<std::uint64_t>(v);
            auto hi = u32_to_registers(static_cast<std::uint32_t>(q >> 32), order);
            auto lo = u32_to_registers(static_cast<std::uint32_t>(q), order);
            return {hi[0], hi[1], lo[0], lo[1]};
        }
    }
    return {};
}

}  // namespace brannox::modbus
