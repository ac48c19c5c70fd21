#pragma once
// The views through which the machine reads an operand, whatever its variant, and the
// conversion that keeps a variable's variant when a value of another numeric variant is stored
// into it. The code generator converts initial values with the same views, so a constant and
// the same value computed at run time agree.

#include <cmath>
#include <cstdint>
#include <limits>

#include "brannox/stc/value.hpp"

namespace brannox::stc::views {

// Truncation toward zero with saturation to the signed 32-bit range; NaN gives 0.
inline std::int32_t saturate_i32(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
}

// Truncation toward zero with saturation to the signed 64-bit range; NaN gives 0.
inline std::int64_t saturate_i64(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
    if (f <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
}

inline std::int32_t as_i32(const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Bool:
            return v.as_bool() ? 1 : 0;
        case ValueKind::Byte:
            return v.as_byte();
        case ValueKind::Int:
            return v.as_int();
        case ValueKind::Dint:
            return v.as_dint();
        case ValueKind::Real:
            return saturate_i32(v.as_real());
        case ValueKind::Time:
            return v.as_time();
        case ValueKind::Word:
            return v.as_word();
        case ValueKind::Dword:
            return static_cast<std::int32_t>(v.as_dword());
        default:
            return 0;
    }
}

inline float as_f32(const PlcValue& v) {
    if (v.kind() == ValueKind::Real) return v.as_real();
    if (v.kind() == ValueKind::Dint) return static_cast<float>(v.as_dint());
    switch (v.kind()) {
        case ValueKind::Bool:
            return v.as_bool() ? 1.0f : 0.0f;
        case ValueKind::Byte:
            return v.as_byte();
        case ValueKind::Int:
            return v.as_int();
        case ValueKind::Time:
            return static_cast<float>(v.as_time());
        case ValueKind::Word:
            return v.as_word();
        case ValueKind::Dword:
            return static_cast<float>(v.as_dword());
        default:
            return 0.0f;
    }
}

inline bool as_bool(const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Real:
            return v.as_real() != 0.0f;  // NaN counts as true
        case ValueKind::String:
        case ValueKind::Enum:
            return !v.text().empty();
        case ValueKind::Array:
            return !v.items().empty();
        case ValueKind::Struct:
            return !v.fields().empty();
        default:
            // Bool, Byte, Int, Dint, Time, Word, Dword: the payload is not zero exactly when
            // the value is not (an Int's is sign-extended to 32 bits, the others are stored
            // zero-extended in their own width).
            return v.scalar_bits() != 0;
    }
}

// Integer-valued variants compare exactly; their value as a 64-bit integer (Dword unsigned).
inline bool is_integer_kind(ValueKind k) {
    return k == ValueKind::Bool || k == ValueKind::Byte || k == ValueKind::Int ||
           k == ValueKind::Dint || k == ValueKind::Time || k == ValueKind::Word ||
           k == ValueKind::Dword;
}
inline std::int64_t as_i64(const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Int:
            return v.as_int();
        case ValueKind::Dint:
            return v.as_dint();
        case ValueKind::Time:
            return v.as_time();
        default:  // Bool, Byte, Word, Dword: unsigned payload
            return static_cast<std::int64_t>(v.scalar_bits());
    }
}

// The variants a variable keeps across stores: numbers (not Bool, which keeps its own rule).
inline bool is_numeric_kind(ValueKind k) {
    return k == ValueKind::Byte || k == ValueKind::Int || k == ValueKind::Dint ||
           k == ValueKind::Word || k == ValueKind::Dword || k == ValueKind::Time ||
           k == ValueKind::Real;
}

// `v` (a numeric variant or Bool) as a value of the numeric variant `kind`: Real through the
// as_f32 view; integers truncate a Real toward zero (NaN 0, saturated to 64 bits) and keep the
// low bits of the target's width, two's complement.
inline PlcValue convert_numeric(ValueKind kind, const PlcValue& v) {
    if (kind == ValueKind::Real) return PlcValue::Real(as_f32(v));
    const std::int64_t x = v.is(ValueKind::Real) ? saturate_i64(v.as_real()) : as_i64(v);
    const auto bits = static_cast<std::uint64_t>(x);
    switch (kind) {
        case ValueKind::Byte:
            return PlcValue::Byte(static_cast<std::uint8_t>(bits));
        case ValueKind::Int:
            return PlcValue::Int(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
        case ValueKind::Word:
            return PlcValue::Word(static_cast<std::uint16_t>(bits));
        case ValueKind::Dint:
            return PlcValue::Dint(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
        case ValueKind::Time:
            return PlcValue::Time(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
        case ValueKind::Dword:
            return PlcValue::Dword(static_cast<std::uint32_t>(bits));
        default:
            return v;
    }
}

// Slow path of store_keeping_kind: the variants differ.
inline void store_converting(PlcValue& dst, PlcValue&& v) {
    const ValueKind k = dst.kind();
    if (is_numeric_kind(k) && (is_numeric_kind(v.kind()) || v.is(ValueKind::Bool)))
        dst = convert_numeric(k, v);
    else
        dst = std::move(v);
}

// Stores `v` into a variable (or an element or field of one): a numeric variable keeps its
// variant, everything else takes the value as it comes.
inline void store_keeping_kind(PlcValue& dst, PlcValue&& v) {
    if (dst.kind() == v.kind()) [[likely]]
        dst = std::move(v);
    else
        store_converting(dst, std::move(v));
}

}  // namespace brannox::stc::views
