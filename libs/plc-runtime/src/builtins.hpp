#pragma once
// Built-in functions of Structured Text (mathematics, strings, conversions, selection): each
// takes its arguments in written order (a fixed number, CONCAT two or more) and gives one
// result.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "brannox/stc/opcode.hpp"
#include "brannox/stc/value.hpp"
#include "brannox/stc/value_views.hpp"

namespace brannox::rt::detail {

// Number of values the built-in pops; 0 for opcodes that are not fixed-arity built-ins (CONCAT
// pops as many as its operand counts).
constexpr int builtin_arity(stc::Opcode op) {
    switch (op) {
        case stc::Opcode::Sqrt:
        case stc::Opcode::Ln:
        case stc::Opcode::Log:
        case stc::Opcode::Exp:
        case stc::Opcode::Sin:
        case stc::Opcode::Cos:
        case stc::Opcode::Tan:
        case stc::Opcode::Asin:
        case stc::Opcode::Acos:
        case stc::Opcode::Atan:
        case stc::Opcode::Abs:
        case stc::Opcode::Trunc:
        case stc::Opcode::Floor:
        case stc::Opcode::Ceil:
        case stc::Opcode::StrLen:
        case stc::Opcode::IntToReal:
        case stc::Opcode::RealToInt:
        case stc::Opcode::IntToBool:
        case stc::Opcode::BoolToInt:
        case stc::Opcode::IntToString:
        case stc::Opcode::RealToString:
        case stc::Opcode::StringToInt:
        case stc::Opcode::StringToReal:
        case stc::Opcode::WordToInt:
        case stc::Opcode::DwordToInt:
        case stc::Opcode::IntToWord:
        case stc::Opcode::IntToDword:
        case stc::Opcode::DwordToReal:
        case stc::Opcode::RealToDword:
            return 1;
        case stc::Opcode::Expt:
        case stc::Opcode::StrLeft:
        case stc::Opcode::StrRight:
        case stc::Opcode::StrFind:
        case stc::Opcode::Max:
        case stc::Opcode::Min:
            return 2;
        case stc::Opcode::StrMid:
        case stc::Opcode::StrInsert:
        case stc::Opcode::StrDelete:
        case stc::Opcode::Sel:
        case stc::Opcode::Limit:
            return 3;
        case stc::Opcode::StrReplace:
            return 4;
        default:
            return 0;
    }
}

// args[0] is the first argument as written (the deepest on the stack), `count` arguments in
// all (the fixed arity, or CONCAT's argument count). The arguments may be moved from. When
// the result cannot be built (a text longer than kMaxTextBytes) sets `error` and answers an
// empty value; `error` is left alone otherwise.
stc::PlcValue call_builtin(stc::Opcode op, stc::PlcValue* args, std::size_t count,
                           std::string& error);

// The text built-ins (LEN, LEFT, RIGHT, MID, CONCAT, INSERT, DELETE, REPLACE, FIND) read
// their arguments only: call_text_builtin takes them where they are, as call_builtin's
// arguments in the same order.
bool is_text_builtin(stc::Opcode op);
stc::PlcValue call_text_builtin(stc::Opcode op, const stc::PlcValue* const* args,
                                std::size_t count, std::string& error);
// What LEN answers of the text LEFT, RIGHT, MID or CONCAT gives, without building that text;
// false for the other built-ins and for a CONCAT result longer than kMaxTextBytes (which the
// built-in itself reports).
bool text_result_length(stc::Opcode op, const stc::PlcValue* const* args, std::size_t count,
                        std::int32_t& out);
// The text LEFT, RIGHT, MID or CONCAT gives, written into `out`, which may be the text of the
// first argument; false, with `out` unchanged, for the other built-ins, a CONCAT of more than
// four arguments or with a result longer than kMaxTextBytes, and a CONCAT whose later
// argument is `out` itself.
bool text_builtin_into(stc::Opcode op, const stc::PlcValue* const* args, std::size_t count,
                       std::string& out);

// REAL to integer: to the nearest integer, halfway cases to the even one (the rounding IEC
// 60559 uses by default), saturated to 32 bits; NaN gives 0.
inline std::int32_t round_to_i32(float f) { return stc::views::saturate_i32(std::nearbyint(f)); }

// The conversions between numbers, truth values and bit strings (always inline: the machine's
// fast ops run them too, and a call would put the value through memory). False for every
// other opcode.
[[gnu::always_inline]] inline bool numeric_conversion(stc::Opcode op, const stc::PlcValue& v, stc::PlcValue& out) {
    using stc::Opcode;
    using stc::PlcValue;
    using stc::ValueKind;
    using namespace stc::views;
    switch (op) {
        case Opcode::IntToReal:
            out = PlcValue::Real(static_cast<float>(as_i32(v)));
            return true;
        case Opcode::RealToInt:
            out = PlcValue::Dint(round_to_i32(as_f32(v)));
            return true;
        case Opcode::IntToBool:
            out = PlcValue::Bool(as_i32(v) != 0);
            return true;
        case Opcode::BoolToInt:
            out = PlcValue::Dint(as_bool(v) ? 1 : 0);
            return true;
        case Opcode::WordToInt:
            out = PlcValue::Dint(v.is(ValueKind::Word) ? v.as_word() : as_i32(v));
            return true;
        case Opcode::DwordToInt:
            out = PlcValue::Dint(as_i32(v));  // a Dword's bits read as signed
            return true;
        case Opcode::IntToWord:
            out = PlcValue::Word(static_cast<std::uint16_t>(as_i32(v)));
            return true;
        case Opcode::IntToDword:
            out = PlcValue::Dword(static_cast<std::uint32_t>(as_i32(v)));
            return true;
        case Opcode::DwordToReal:
            out = PlcValue::Real(std::bit_cast<float>(
                v.is(ValueKind::Dword) ? v.as_dword() : static_cast<std::uint32_t>(as_i32(v))));
            return true;
        case Opcode::RealToDword:
            out = PlcValue::Dword(std::bit_cast<std::uint32_t>(as_f32(v)));
            return true;
        default:
            return false;
    }
}

}  // namespace brannox::rt::detail
