#pragma once
// The three views through which every instruction reads an operand, whatever its variant.

#include <cmath>
#include <cstdint>
#include <limits>

#include "brannox/stc/value.hpp"

namespace brannox::rt::detail {

using stc::PlcValue;
using stc::ValueKind;

// Truncation toward zero with saturation to the signed 32-bit range; NaN gives 0.
inline std::int32_t saturate_i32(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(f);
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
            // Bool, Byte, Int, Dint, Time, Word, Dword: the payload is stored zero-extended
            // in its own width, so not zero means true.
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

}  // namespace brannox::rt::detail
