/*
 * Tests the conversions between doubles and Modbus register words from brannox/modbus/types.hpp
 * against fixed expected words for every data type and word order. Decoding is checked for sign
 * handling, the three word orders, NaN when too few registers are given, and ignoring of extra
 * registers. Encoding is checked for clamping, truncation toward zero, the mapping of NaN, and
 * float overflow to infinity. A round-trip test predicts each type's own narrowing and expects
 * decoding the encoded value to give exactly that.
 */
#include "brannox/modbus/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace brannox::modbus;
using Regs = std::vector<std::uint16_t>;
constexpr auto H = WordOrder::HighWordFirst;
constexpr auto L = WordOrder::LowWordFirst;
constexpr auto B = WordOrder::ByteSwapped;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(RegisterCount, ByType) {
    EXPECT_EQ(register_count(ModbusDataType::Int16), 1u);
    EXPECT_EQ(register_count(ModbusDataType::UInt16), 1u);
    EXPECT_EQ(register_count(ModbusDataType::Int32), 2u);
    EXPECT_EQ(register_count(ModbusDataType::Float32), 2u);
    EXPECT_EQ(register_count(ModbusDataType::Float64), 4u);
}

TEST(RegistersToValue, EveryTypeAndWordOrder) {
    struct Case {
        Regs regs;
        ModbusDataType type;
        WordOrder order;
        double want;
    };
    // The expected values trace the order rules. Words 0x0001, 0x0002 read high-first give
    // 1*65536+2 = 65538 and low-first 2*65536+1 = 131073. Byte-swapped, they read as 0x0100,
    // 0x0200 and give 256*65536+512 = 16777728.
    const Case cases[] = {
        {{0xFFFF}, ModbusDataType::Int16, H, -1},
        {{0xFFFF}, ModbusDataType::UInt16, H, 65535},
        {{0x8000}, ModbusDataType::Int16, L, -32768},  // 16-bit types ignore the order
        {{0x0001, 0x0002}, ModbusDataType::Int32, H, 65538},
        {{0x0001, 0x0002}, ModbusDataType::Int32, L, 131073},
        {{0x0001, 0x0002}, ModbusDataType::Int32, B, 16777728},
        {{0xFFFF, 0xFFFE}, ModbusDataType::Int32, H, -2},
        {{0x3F80, 0x0000}, ModbusDataType::Float32, H, 1.0},
        {{0x0000, 0x3F80}, ModbusDataType::Float32, L, 1.0},
        {{0x803F, 0x0000}, ModbusDataType::Float32, B, 1.0},
        {{0x3FF0, 0, 0, 0}, ModbusDataType::Float64, H, 1.0},
        {{0, 0x3FF0, 0, 0}, ModbusDataType::Float64, L, 1.0},
        {{0xF03F, 0, 0, 0}, ModbusDataType::Float64, B, 1.0},
        // 0x400921FB54442D18 is pi: LowFirst swaps the words within each half only.
        {{0x21FB, 0x4009, 0x2D18, 0x5444}, ModbusDataType::Float64, L, 3.141592653589793},
        {{0x0001, 0x0002, 0x9999}, ModbusDataType::Int32, H, 65538},  // extra registers ignored
    };
    // The streamed type and order identify the failing case, since EXPECT_EQ alone shows only the
    // two values.
    for (const auto& c : cases) {
        EXPECT_EQ(registers_to_value(c.regs, c.type, c.order), c.want)
            << "type " << int(c.type) << " order " << int(c.order);
    }
}

// A type that needs more words than are given yields NaN instead of a value: Float64 needs four,
// so three give NaN.
TEST(RegistersToValue, TooFewRegistersGiveNan) {
    EXPECT_TRUE(std::isnan(registers_to_value(Regs{}, ModbusDataType::UInt16, H)));
    EXPECT_TRUE(std::isnan(registers_to_value(Regs{1}, ModbusDataType::Int32, H)));
    EXPECT_TRUE(std::isnan(registers_to_value(Regs{1}, ModbusDataType::Float32, L)));
    EXPECT_TRUE(std::isnan(registers_to_value(Regs{1, 2, 3}, ModbusDataType::Float64, H)));
}

TEST(ValueToRegisters, EncodingsClampingAndNan) {
    struct Case {
        double value;
        ModbusDataType type;
        WordOrder order;
        Regs want;
    };
    // Integer targets clamp to their range and truncate toward zero. 12.9 becomes 12, and -1.9
    // becomes -1, which is 0xFFFF as Int16. NaN becomes 0, while +inf saturates like any large
    // value.
    const Case cases[] = {
        {70000, ModbusDataType::UInt16, H, {65535}},
        {-5, ModbusDataType::UInt16, H, {0}},
        {12.9, ModbusDataType::UInt16, H, {12}},
        {kNan, ModbusDataType::UInt16, H, {0}},
        {kInf, ModbusDataType::UInt16, H, {65535}},
        {-40000, ModbusDataType::Int16, H, {0x8000}},
        {40000, ModbusDataType::Int16, H, {0x7FFF}},
        {-1.9, ModbusDataType::Int16, H, {0xFFFF}},
        {kNan, ModbusDataType::Int16, H, {0}},
        {65538, ModbusDataType::Int32, H, {0x0001, 0x0002}},
        {65538, ModbusDataType::Int32, L, {0x0002, 0x0001}},
        {65538, ModbusDataType::Int32, B, {0x0100, 0x0200}},
        {-2, ModbusDataType::Int32, H, {0xFFFF, 0xFFFE}},
        {1e10, ModbusDataType::Int32, H, {0x7FFF, 0xFFFF}},
        {-1e10, ModbusDataType::Int32, H, {0x8000, 0x0000}},
        {-kInf, ModbusDataType::Int32, H, {0x8000, 0x0000}},
        {kNan, ModbusDataType::Int32, L, {0, 0}},
        {1.0, ModbusDataType::Float32, H, {0x3F80, 0x0000}},
        {1.0, ModbusDataType::Float32, L, {0x0000, 0x3F80}},
        {1.0, ModbusDataType::Float32, B, {0x803F, 0x0000}},
        {1e39, ModbusDataType::Float32, H, {0x7F80, 0x0000}},   // beyond float range: +inf
        {-1e39, ModbusDataType::Float32, H, {0xFF80, 0x0000}},  // -inf
        {1.0, ModbusDataType::Float64, H, {0x3FF0, 0, 0, 0}},
        {1.0, ModbusDataType::Float64, L, {0, 0x3FF0, 0, 0}},
        {1.0, ModbusDataType::Float64, B, {0xF03F, 0, 0, 0}},
        {3.141592653589793, ModbusDataType::Float64, L, {0x21FB, 0x4009, 0x2D18, 0x5444}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_to_registers(c.value, c.type, c.order), c.want)
            << c.value << " type " << int(c.type) << " order " << int(c.order);
    }
    // NaN for Float32 is checked by decoding it, because its exact bit pattern is not pinned down
    // and NaN never compares equal.
    auto nan32 = value_to_registers(kNan, ModbusDataType::Float32, H);
    EXPECT_TRUE(std::isnan(registers_to_value(nan32, ModbusDataType::Float32, H)));
}

// Each expectation mirrors the encoder's narrowing. 65535.9 clamps to 32767 as Int16, truncates to
// 65535 as UInt16, and becomes the nearest float as Float32.
TEST(ValueToRegisters, RoundTripsAfterTheTypesOwnNarrowing) {
    const double values[] = {0.0,     1.0,          -1.0,    123.456, -32768.4,
                             65535.9, 2147483647.0, -7.25e5, 1e-3};
    for (auto type : {ModbusDataType::Int16, ModbusDataType::UInt16, ModbusDataType::Int32,
                      ModbusDataType::Float32, ModbusDataType::Float64}) {
        for (auto order : {H, L, B}) {
            for (double v : values) {
                double expect = v;
                switch (type) {
                    case ModbusDataType::Int16:
                        expect = std::trunc(std::clamp(v, -32768.0, 32767.0));
                        break;
                    case ModbusDataType::UInt16:
                        expect = std::trunc(std::clamp(v, 0.0, 65535.0));
                        break;
                    // Int32 needs no clamp here because every listed value fits in 32 bits;
                    // 2147483647.0 is exactly the maximum.
                    case ModbusDataType::Int32:
                        expect = std::trunc(v);
                        break;
                    case ModbusDataType::Float32:
                        // The expectation is the value rounded to float and widened back, so
                        // 123.456 keeps only float precision.
                        expect = static_cast<float>(v);
                        break;
                    case ModbusDataType::Float64:
                        break;
                }
                EXPECT_EQ(registers_to_value(value_to_registers(v, type, order), type, order),
                          expect)
                    << v << " type " << int(type) << " order " << int(order);
            }
        }
    }
}

// u32_to_registers returns a fixed pair of words. Byte-swapped order keeps the high word first but
// swaps the bytes inside each word, so 0x1234 becomes 0x3412.
TEST(U32ToRegisters, SplitsByOrder) {
    EXPECT_EQ(u32_to_registers(0x12345678, H), (std::array<std::uint16_t, 2>{0x1234, 0x5678}));
    EXPECT_EQ(u32_to_registers(0x12345678, L), (std::array<std::uint16_t, 2>{0x5678, 0x1234}));
    EXPECT_EQ(u32_to_registers(0x12345678, B), (std::array<std::uint16_t, 2>{0x3412, 0x7856}));
}
