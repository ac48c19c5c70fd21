#pragma once
// The machine's arithmetic, bit-string and shift rules, shared by the instructions one by one,
// the fused fast paths and the built-in functions, so that none of them can compute a different
// result from the others.
//
// Integer arithmetic. When both operands have integer-valued variants (Byte, Int, Dint, Word,
// Dword, Time; Bool is a truth value, not a number here), Add, Sub, Mul, Div and Modulo compute
// exactly on the operands' values in 64 bits, and the result is wrapped to the machine's
// intermediate width of 32 bits, the widest integer a value holds: a Time when an operand is a
// Time, else a Dword when an operand is a Dword, else a Dint. Every narrower variable keeps the
// low bits of what is stored into it (two's complement), so a result stored into a variable of
// the operands' width is the IEC 61131-3 one: INT 32767 + 1 stores -32768, DINT 2147483647 + 1
// stores -2147483648, BYTE 255 + 1 stores 0. Division truncates toward zero, Modulo takes the
// sign of the left operand, and both give 0 for a zero divisor (no error, as a PLC without a
// division trap). With any other operand (a Real, a Bool, a text) both are read as
// single-precision numbers and the result is a Real.
//
// Bit strings. AND, OR, XOR and NOT work bit by bit when an operand is a Byte, Word or Dword
// and neither is a Bool, at the width of the wider bit-string operand (the other operand, as a
// rule a literal, takes that width); the result has that variant. Bool operands, and integers
// without a bit string, stay logical.
//
// Shifts and rotations work at the width of a bit-string value (8, 16 or 32 bits) and give that
// variant; any other value is taken as a 32-bit pattern and gives a Dint. A shift by the width
// or more gives 0, a rotation goes round modulo the width; a negative count counts as a very
// large one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "brannox/stc/value.hpp"
#include "brannox/stc/value_views.hpp"

namespace brannox::rt::detail {

using stc::PlcValue;
using stc::ValueKind;

// The order is that of the fused expressions' node codes (Add 0 ... Div 3).
enum class Arith : std::uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4 };

constexpr bool is_arith_int(ValueKind k) {
    constexpr unsigned kInts = 1u << static_cast<unsigned>(ValueKind::Byte) |
                               1u << static_cast<unsigned>(ValueKind::Int) |
                               1u << static_cast<unsigned>(ValueKind::Dint) |
                               1u << static_cast<unsigned>(ValueKind::Time) |
                               1u << static_cast<unsigned>(ValueKind::Word) |
                               1u << static_cast<unsigned>(ValueKind::Dword);
    return (kInts >> static_cast<unsigned>(k)) & 1u;
}

constexpr ValueKind int_result_kind(ValueKind a, ValueKind b) {
    if (a == ValueKind::Time || b == ValueKind::Time) return ValueKind::Time;
    if (a == ValueKind::Dword || b == ValueKind::Dword) return ValueKind::Dword;
    return ValueKind::Dint;
}

// The low 32 bits, read as signed.
constexpr std::int64_t wrap_i32(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// Exact on operands of at most 32 bits (a product of two Dwords wraps in 64 bits, which keeps
// its low 32 bits right).
constexpr std::int64_t int_arith(Arith op, std::int64_t l, std::int64_t r) {
    const auto a = static_cast<std::uint64_t>(l), b = static_cast<std::uint64_t>(r);
    switch (op) {
        case Arith::Add:
            return static_cast<std::int64_t>(a + b);
        case Arith::Sub:
            return static_cast<std::int64_t>(a - b);
        case Arith::Mul:
            return static_cast<std::int64_t>(a * b);
        case Arith::Div:
            return r == 0 ? 0 : l / r;
        case Arith::Mod:
            return r == 0 ? 0 : l % r;
    }
    return 0;
}

inline PlcValue int_value(ValueKind kind, std::int64_t v) {
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    switch (kind) {
        case ValueKind::Time:
            return PlcValue::Time(static_cast<std::int32_t>(bits));
        case ValueKind::Dword:
            return PlcValue::Dword(bits);
        default:
            return PlcValue::Dint(static_cast<std::int32_t>(bits));
    }
}

inline float real_arith(Arith op, float l, float r) {
    switch (op) {
        case Arith::Add:
            return l + r;
        case Arith::Sub:
            return l - r;
        case Arith::Mul:
            return l * r;
        case Arith::Div:
            // Division by zero gives NaN rather than an infinity.
            return r == 0.0f ? std::numeric_limits<float>::quiet_NaN() : l / r;
        case Arith::Mod:
            return r == 0.0f ? std::numeric_limits<float>::quiet_NaN() : std::fmod(l, r);
    }
    return 0.0f;
}

// `l op r` by the rules above.
inline PlcValue arith(Arith op, const PlcValue& l, const PlcValue& r) {
    const ValueKind lk = l.kind(), rk = r.kind();
    if (lk == ValueKind::Dint && rk == ValueKind::Dint) [[likely]]
        return PlcValue::Dint(static_cast<std::int32_t>(int_arith(op, l.as_dint(), r.as_dint())));
    if (is_arith_int(lk) && is_arith_int(rk))
        return int_value(int_result_kind(lk, rk),
                         int_arith(op, stc::views::as_i64(l), stc::views::as_i64(r)));
    return PlcValue::Real(real_arith(op, stc::views::as_f32(l), stc::views::as_f32(r)));
}

// Width in bits of a bit-string variant; 0 for every other variant.
constexpr unsigned bit_width(ValueKind k) {
    switch (k) {
        case ValueKind::Byte:
            return 8;
        case ValueKind::Word:
            return 16;
        case ValueKind::Dword:
            return 32;
        default:
            return 0;
    }
}

[[gnu::always_inline]] inline PlcValue bit_value(unsigned width, std::uint32_t bits) {
    switch (width) {
        case 8:
            return PlcValue::Byte(static_cast<std::uint8_t>(bits));
        case 16:
            return PlcValue::Word(static_cast<std::uint16_t>(bits));
        default:
            return PlcValue::Dword(bits);
    }
}

// The 32-bit pattern of as_i32, the usual bit strings and Dint straight from the payload.
[[gnu::always_inline]] inline std::uint32_t bits_of(const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Byte:
        case ValueKind::Word:
        case ValueKind::Dword:
        case ValueKind::Dint:
            return static_cast<std::uint32_t>(v.scalar_bits());
        default:
            return static_cast<std::uint32_t>(stc::views::as_i32(v));
    }
}

enum class Logic : std::uint8_t { And, Or, Xor };

inline PlcValue logic(Logic op, const PlcValue& l, const PlcValue& r) {
    const unsigned width = std::max(bit_width(l.kind()), bit_width(r.kind()));
    if (width != 0 && !l.is(ValueKind::Bool) && !r.is(ValueKind::Bool)) {
        const std::uint32_t a = bits_of(l), b = bits_of(r);
        return bit_value(width, op == Logic::And ? a & b : op == Logic::Or ? a | b : a ^ b);
    }
    const bool a = stc::views::as_bool(l), b = stc::views::as_bool(r);
    return PlcValue::Bool(op == Logic::And ? a && b : op == Logic::Or ? a || b : a != b);
}

[[gnu::always_inline]] inline PlcValue logic_not(const PlcValue& v) {
    if (const unsigned width = bit_width(v.kind())) return bit_value(width, ~bits_of(v));
    return PlcValue::Bool(!stc::views::as_bool(v));
}

enum class Shift : std::uint8_t { Shl, Shr, Rol, Ror };

[[gnu::always_inline]] inline PlcValue shift(Shift op, const PlcValue& value,
                                             const PlcValue& count) {
    const unsigned bits = bit_width(value.kind());
    const unsigned width = bits ? bits : 32;
    const std::uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    const std::uint32_t v = bits_of(value) & mask;
    const std::uint32_t c = bits_of(count);
    std::uint32_t out = 0;
    switch (op) {
        case Shift::Shl:
            out = c >= width ? 0 : (v << c) & mask;
            break;
        case Shift::Shr:
            out = c >= width ? 0 : v >> c;
            break;
        case Shift::Rol:
        case Shift::Ror: {
            unsigned k = c % width;
            if (op == Shift::Ror && k != 0) k = width - k;
            out = k == 0 ? v : ((v << k) | (v >> (width - k))) & mask;
            break;
        }
    }
    return bits ? bit_value(width, out) : PlcValue::Dint(static_cast<std::int32_t>(out));
}

}  // namespace brannox::rt::detail
