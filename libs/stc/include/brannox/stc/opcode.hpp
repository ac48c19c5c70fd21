#pragma once
// The instruction set. One table defines every opcode: its byte value, its name and its group.
// The declaration index (what the binary encoding writes) is the position in this table, which
// is also ascending byte-value order. Stack effects are written as (pops -- pushes), the first
// pop being the value pushed last.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brannox::stc {

// X(Name, byte, group)
#define BRANNOX_OPCODES(X)                                                                   \
    /* push: ( -- v ) */                                                                     \
    X(PushBool, 0x01, Push)   /* ( -- Bool ) true when operand present and not zero */       \
    X(PushInt, 0x02, Push)    /* ( -- Int ) low 16 bits of operand */                        \
    X(PushReal, 0x03, Push)   /* ( -- Real ) operand bits as f32 */                          \
    X(PushTime, 0x04, Push)   /* ( -- Time ) operand milliseconds */                         \
    X(PushDint, 0x05, Push)   /* ( -- Dint ) operand */                                      \
    X(PushEnum, 0x06, Push)   /* ( -- Enum ) name_constants[operand] */                      \
    X(PushString, 0x07, Push) /* ( -- String ) name_constants[operand] */                    \
    /* variables and I/O */                                                                  \
    X(LoadVar, 0x10, Variables)  /* ( -- v ) slot operand */                                 \
    X(StoreVar, 0x11, Variables) /* ( v -- ) slot operand */                                 \
    X(LoadIo, 0x12, Variables)   /* ( -- v ) image element at encoded address operand */     \
    X(StoreIo, 0x13, Variables)  /* ( v -- ) image element at encoded address operand */     \
    /* arithmetic: ( right left -- Real ) */                                                 \
    X(Add, 0x20, Arithmetic)                                                                 \
    X(Sub, 0x21, Arithmetic)                                                                 \
    X(Mul, 0x22, Arithmetic)                                                                 \
    X(Div, 0x23, Arithmetic)                                                                 \
    X(Modulo, 0x24, Arithmetic)                                                              \
    X(Pow, 0x25, Arithmetic)                                                                 \
    X(Neg, 0x26, Arithmetic) /* ( v -- -v ) Int, Dint or Real */                             \
    /* comparison: ( right left -- Bool ) */                                                 \
    X(Eq, 0x30, Comparison)                                                                  \
    X(Ne, 0x31, Comparison)                                                                  \
    X(Lt, 0x32, Comparison)                                                                  \
    X(Le, 0x33, Comparison)                                                                  \
    X(Gt, 0x34, Comparison)                                                                  \
    X(Ge, 0x35, Comparison)                                                                  \
    /* logic and bits */                                                                     \
    X(And, 0x40, Logic) /* ( right left -- Bool ) */                                         \
    X(Or, 0x41, Logic)  /* ( right left -- Bool ) */                                         \
    X(Xor, 0x42, Logic) /* ( right left -- Bool ) */                                         \
    X(Not, 0x43, Logic) /* ( v -- Bool ) */                                                  \
    X(Shl, 0x44, Logic) /* ( count value -- Dint ) */                                        \
    X(Shr, 0x45, Logic) /* ( count value -- Dint ) */                                        \
    X(Rol, 0x46, Logic) /* ( count value -- Dint ) */                                        \
    X(Ror, 0x47, Logic) /* ( count value -- Dint ) */                                        \
    /* control */                                                                            \
    X(Jump, 0x50, Control)        /* ( -- ) pc += operand */                                 \
    X(JumpIfFalse, 0x51, Control) /* ( cond -- ) pc += operand when cond is false */         \
    X(Call, 0x52, Control)        /* ( -- ) no effect */                                     \
    X(CallPou, 0x53, Control)     /* ( args.. -- ) enter the POU named name_constants[op] */ \
    X(Return, 0x54, Control)      /* ( -- ) back to the caller, or end of run */             \
    /* standard function blocks: operand = instance number */                                \
    X(TonCall, 0x60, FunctionBlocks)   /* ( PT IN -- Q ) */                                  \
    X(TofCall, 0x61, FunctionBlocks)   /* ( PT IN -- Q ) */                                  \
    X(TpCall, 0x62, FunctionBlocks)    /* ( PT IN -- Q ) */                                  \
    X(CtuCall, 0x63, FunctionBlocks)   /* ( PV R CU -- Q ) */                                \
    X(CtdCall, 0x64, FunctionBlocks)   /* ( PV LD CD -- Q ) */                               \
    X(RTrigCall, 0x65, FunctionBlocks) /* ( CLK -- Q ) */                                    \
    X(FTrigCall, 0x66, FunctionBlocks) /* ( CLK -- Q ) */                                    \
    X(CtudCall, 0x67, FunctionBlocks)  /* ( PV LD R CD CU -- QU ) */                         \
    /* mathematics: ( x -- Real ) unless noted */                                            \
    X(Sqrt, 0x70, Mathematics)                                                               \
    X(Ln, 0x71, Mathematics)                                                                 \
    X(Log, 0x72, Mathematics)                                                                \
    X(Exp, 0x73, Mathematics)                                                                \
    X(Sin, 0x74, Mathematics)                                                                \
    X(Cos, 0x75, Mathematics)                                                                \
    X(Tan, 0x76, Mathematics)                                                                \
    X(Asin, 0x77, Mathematics)                                                               \
    X(Acos, 0x78, Mathematics)                                                               \
    X(Atan, 0x79, Mathematics)                                                               \
    X(Abs, 0x7A, Mathematics)                                                                \
    X(Trunc, 0x7B, Mathematics)                                                              \
    X(Floor, 0x7C, Mathematics)                                                              \
    X(Ceil, 0x7D, Mathematics)                                                               \
    X(Expt, 0x7E, Mathematics) /* ( exponent base -- Real ) */                               \
    /* strings */                                                                            \
    X(StrLen, 0x80, Strings)     /* ( s -- Dint ) */                                         \
    X(StrLeft, 0x81, Strings)    /* ( n s -- String ) */                                     \
    X(StrRight, 0x82, Strings)   /* ( n s -- String ) */                                     \
    X(StrMid, 0x83, Strings)     /* ( pos n s -- String ) */                                 \
    X(Concat, 0x84, Strings)     /* ( args.. -- String ) operand = argument count */         \
    X(StrInsert, 0x85, Strings)  /* ( pos s2 s1 -- String ) */                               \
    X(StrDelete, 0x86, Strings)  /* ( pos n s -- String ) */                                 \
    X(StrReplace, 0x87, Strings) /* ( pos n s2 s1 -- String ) */                             \
    X(StrFind, 0x88, Strings)    /* ( s2 s1 -- Dint ) */                                     \
    /* conversions: ( x -- y ) */                                                            \
    X(IntToReal, 0x90, Conversions)                                                          \
    X(RealToInt, 0x91, Conversions)                                                          \
    X(IntToBool, 0x92, Conversions)                                                          \
    X(BoolToInt, 0x93, Conversions)                                                          \
    X(IntToString, 0x94, Conversions)                                                        \
    X(RealToString, 0x95, Conversions)                                                       \
    X(StringToInt, 0x96, Conversions)                                                        \
    X(StringToReal, 0x97, Conversions)                                                       \
    X(WordToInt, 0x98, Conversions)                                                          \
    X(DwordToInt, 0x99, Conversions)                                                         \
    X(IntToWord, 0x9A, Conversions)                                                          \
    X(IntToDword, 0x9B, Conversions)                                                         \
    X(DwordToReal, 0x9C, Conversions)                                                        \
    X(RealToDword, 0x9D, Conversions)                                                        \
    /* selection */                                                                          \
    X(Sel, 0xA0, Selection)   /* ( in1 in0 g -- v ) */                                       \
    X(Mux, 0xA1, Selection)   /* ( inN..in0 k -- v ) operand = number of inputs */           \
    X(Limit, 0xA2, Selection) /* ( mx in mn -- v ) */                                        \
    X(Max, 0xA3, Selection)   /* ( b a -- v ) */                                             \
    X(Min, 0xA4, Selection)   /* ( b a -- v ) */                                             \
    X(Move, 0xA5, Selection)  /* ( v -- v ) */                                               \
    /* arrays and structures */                                                              \
    X(LoadArrayIndex, 0xB0, Aggregates)   /* ( index array -- element ) */                   \
    X(StoreArrayIndex, 0xB1, Aggregates)  /* ( value index array -- array ) */               \
    X(ArrayLen, 0xB2, Aggregates)         /* ( v -- Dint ) */                                \
    X(LoadStructField, 0xB3, Aggregates)  /* ( struct -- field ) operand = field index */    \
    X(StoreStructField, 0xB4, Aggregates) /* ( struct value -- struct ) operand = field */   \
    /* end */                                                                                \
    X(Halt, 0xFF, End) /* ( -- ) end of the run */

enum class OpcodeGroup : std::uint8_t {
    Push,
    Variables,
    Arithmetic,
    Comparison,
    Logic,
    Control,
    FunctionBlocks,
    Mathematics,
    Strings,
    Conversions,
    Selection,
    Aggregates,
    End,
};

// The enumerator's value is the byte value.
enum class Opcode : std::uint8_t {
#define BRANNOX_OPCODE_ENUM(name, byte, group) name = byte,
    BRANNOX_OPCODES(BRANNOX_OPCODE_ENUM)
#undef BRANNOX_OPCODE_ENUM
};

struct OpcodeInfo {
    Opcode opcode;
    std::uint8_t byte;
    std::string_view name;
    OpcodeGroup group;
};

inline constexpr std::array kOpcodeTable = {
#define BRANNOX_OPCODE_INFO(name, byte, group) \
    OpcodeInfo{Opcode::name, byte, #name, OpcodeGroup::group},
    BRANNOX_OPCODES(BRANNOX_OPCODE_INFO)
#undef BRANNOX_OPCODE_INFO
};

inline constexpr std::size_t kOpcodeCount = kOpcodeTable.size();

namespace detail {
// byte value -> declaration index + 1 (0 = not an opcode)
inline constexpr std::array<std::uint8_t, 256> kByteToIndex = [] {
    std::array<std::uint8_t, 256> t{};
    for (std::size_t i = 0; i < kOpcodeTable.size(); ++i)
        t[kOpcodeTable[i].byte] = static_cast<std::uint8_t>(i + 1);
    return t;
}();
}  // namespace detail

// Declaration index 0..94 of an opcode.
constexpr std::uint32_t opcode_index(Opcode op) {
    return detail::kByteToIndex[static_cast<std::uint8_t>(op)] - 1u;
}
constexpr std::uint8_t opcode_byte(Opcode op) { return static_cast<std::uint8_t>(op); }
constexpr std::string_view opcode_name(Opcode op) { return kOpcodeTable[opcode_index(op)].name; }
constexpr OpcodeGroup opcode_group(Opcode op) { return kOpcodeTable[opcode_index(op)].group; }

// The opcode with this byte value, if there is one.
constexpr std::optional<Opcode> opcode_from_byte(std::uint8_t byte) {
    if (detail::kByteToIndex[byte] == 0) return std::nullopt;
    return static_cast<Opcode>(byte);
}
constexpr std::optional<Opcode> opcode_from_index(std::uint32_t index) {
    if (index >= kOpcodeTable.size()) return std::nullopt;
    return kOpcodeTable[index].opcode;
}
std::optional<Opcode> opcode_from_name(std::string_view name);

}  // namespace brannox::stc
