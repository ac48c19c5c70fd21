#pragma once
// How a number occupies 16-bit Modbus registers, and the conversions both ways.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace brannox::modbus {

enum class ModbusDataType : std::uint8_t {
    Int16 = 0,    // one register, signed
    UInt16 = 1,   // one register, unsigned
    Int32 = 2,    // two registers, signed
    Float32 = 3,  // two registers, IEEE single precision
    Float64 = 4,  // four registers, IEEE double precision
};

// Order of the registers of a multi-register value. For 64-bit values the order applies within
// each 32-bit half and the more significant half always comes first.
enum class WordOrder : std::uint8_t {
    HighWordFirst = 0,
    LowWordFirst = 1,
    ByteSwapped = 2,  // high word first, the two bytes of every register exchanged
};

constexpr unsigned register_count(ModbusDataType t) noexcept {
    switch (t) {
        case ModbusDataType::Int16:
        case ModbusDataType::UInt16:
            return 1;
        case ModbusDataType::Int32:
        case ModbusDataType::Float32:
            return 2;
        case ModbusDataType::Float64:
            return 4;
    }
    return 1;
}

// NaN when fewer registers than the type needs are given; extra registers are ignored.
double registers_to_value(std::span<const std::uint16_t> registers, ModbusDataType type,
                          WordOrder order);
// As many registers as the type occupies. Integer types drop the fraction and saturate (NaN
// writes 0); Float32 rounds to single precision without clamping.
std::vector<std::uint16_t> value_to_registers(double value, ModbusDataType type, WordOrder order);
std::array<std::uint16_t, 2> u32_to_registers(std::uint32_t pattern, WordOrder order);

}  // namespace brannox::modbus
