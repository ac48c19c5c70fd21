#pragma once
// The fast ops of scans without breakpoints: one op at the first instruction of a short run of
// instructions does their work at once, reading its operands where they are (a variable, a
// constant or the stack top) instead of pushing them first, and putting its result where the
// run puts it (pushed, stored into a variable, or tested by a conditional jump).
//
// An op is chosen by what the instructions are, never by what the program computes: every
// binary operation, comparison, logic operation, shift, negation, array element and structure
// field access has its fast forms. Each computes inline the variants it was chosen for (two
// Int/Dint integers, two Reals, two Bools, two bit strings of one width); a value of any other
// variant, which the static guess at decode time did not foresee, makes it run its first
// instruction alone instead (`plain`), and the instructions one by one do the rest. So the
// results, the stack and every variable are at each op's end what the instructions give.
//
// Forms of a binary operation (the letters: where the left and the right operand are, then
// where the result goes):
//   VVp  both operands are variables or constants (x, y); the result is pushed
//   VVs  the same, the result stored into slot z
//   VVj  the same, a conditional jump to z when the result is FALSE
//   SVt  the left operand is the stack top, the right one y; the result replaces the top
//   SVs  the same, the top popped and the result stored into slot z
//   SVj  the same, the top popped and a conditional jump to z
//   SSs  both operands on the stack; both popped, the result stored into slot z
//   SSj  both popped, a conditional jump to z
//   SSp  both on the stack, the result replaces them
//   VVsb VVs followed by the jump back of a loop (to k), taken at once
//   VVsbC  a loop's step, an Add or Sub VVsb whose jump back reaches the loop's test, an integer
//          comparison VVj of kind C: the test is done at once too (when its operands are not
//          two integers, its own op runs)
// (Arithmetic and shifts give numbers, so they have no jump forms; comparisons no store forms,
// a stored comparison being rare.)

#include <algorithm>
#include <bit>
#include <cstdint>

#include "arith.hpp"
#include "brannox/stc/value.hpp"
#include "brannox/stc/value_views.hpp"

namespace brannox::rt::fast {

using stc::PlcValue;
using stc::ValueKind;

// clang-format off
#define BRANNOX_FAST_ARITH(F, X) F(X, AddI) F(X, AddR) F(X, SubI) F(X, SubR) F(X, MulI) \
    F(X, MulR) F(X, DivI) F(X, DivR) F(X, ModI)
#define BRANNOX_FAST_SHIFT(F, X) F(X, Shl) F(X, Shr) F(X, Rol) F(X, Ror)
#define BRANNOX_FAST_COMPARE(F, X) F(X, EqI) F(X, EqR) F(X, NeI) F(X, NeR) F(X, LtI) F(X, LtR) \
    F(X, LeI) F(X, LeR) F(X, GtI) F(X, GtR) F(X, GeI) F(X, GeR)
#define BRANNOX_FAST_LOGIC(F, X) F(X, AndB) F(X, AndW) F(X, OrB) F(X, OrW) F(X, XorB) F(X, XorW) \
    F(X, AndNB) F(X, OrNB)
#define BRANNOX_FAST_NUMBER_FORMS(X, K) X(K##VVp) X(K##VVs) X(K##SVt) X(K##SVs) X(K##SSs) \
    X(K##SSp) X(K##VVsb)
#define BRANNOX_FAST_SHIFT_FORMS(X, K) X(K##VVp) X(K##VVs) X(K##SVt)
#define BRANNOX_FAST_COMPARE_FORMS(X, K) X(K##VVp) X(K##VVj) X(K##SVt) X(K##SVj) X(K##SSj) \
    X(K##SSp)
#define BRANNOX_FAST_LOGIC_FORMS(X, K) X(K##VVp) X(K##VVs) X(K##VVj) X(K##SVt) X(K##SVs) \
    X(K##SVj) X(K##SSs) X(K##SSj) X(K##SSp)
// AndNB and OrNB are a truth value AND (OR) the negation of the right operand: a normally
// closed contact in series (in parallel), `a AND NOT b`, also written `NOT b AND a`.
// Unary: Vp (a variable or constant, pushed), Vs (stored), Vj (tested), Ss and Sj (the stack
// top, popped and stored or tested), St (the stack top replaced). Then: a truth-valued variable tested by a jump, array
// elements read (pushed, stored or tested) and written, structure fields read (pushed or
// stored) and written (an element also with a
// value computed in between: ElemRefVp pushes the index, ElemStoreS stores the value), a variable or constant
// copied into a variable, a constant pushed, the jump table of a CASE, and a conversion
// between numbers, truth values and bit strings of the stack top (in place) or of a variable
// (pushed), and a text built-in of variables and constants (pushed or stored; one giving an
// integer, LEN or FIND or LEN of a text result, also added to or subtracted from the stack top,
// SVt and SVs as in the binary forms), and a statement storing an expression of bit-string
// operations, conversions and integer sums over variables and constants (BitsVs, below).
// Forms with a constant right operand, its value in k (an integer, or a REAL's bits); y still
// points at the constant: VKp pushed, VKs stored into slot z, VKj tested; with the stack top
// as the left operand, SKt replacing it, SKs stored and SKj tested.
#define BRANNOX_FAST_ARITH_K_FORMS(X, K) X(K##VKp) X(K##VKs) X(K##SKt) X(K##SKs)
#define BRANNOX_FAST_COMPARE_K_FORMS(X, K) X(K##VKp) X(K##VKj) X(K##SKt) X(K##SKj)
#define BRANNOX_FAST_OPS(X) \
    BRANNOX_FAST_ARITH(BRANNOX_FAST_NUMBER_FORMS, X) \
    BRANNOX_FAST_ARITH(BRANNOX_FAST_ARITH_K_FORMS, X) \
    BRANNOX_FAST_COMPARE(BRANNOX_FAST_COMPARE_K_FORMS, X) \
    BRANNOX_FAST_SHIFT(BRANNOX_FAST_SHIFT_FORMS, X) \
    BRANNOX_FAST_COMPARE(BRANNOX_FAST_COMPARE_FORMS, X) \
    BRANNOX_FAST_LOGIC(BRANNOX_FAST_LOGIC_FORMS, X) \
    X(NotBVp) X(NotBVs) X(NotBVj) X(NotBSs) X(NotBSj) X(NotBSt) X(NotWVp) X(NotWVs) X(NotWSs) \
    X(NegVp) X(NegVs) X(NegSs) \
    X(TestVar) X(ElemLoadVp) X(ElemLoadVs) X(ElemLoadVj) X(ElemStoreV) X(ElemRefVp) X(ElemStoreS) \
    X(FieldLoadVp) X(FieldLoadVs) \
    X(FieldStoreV) X(FieldStoreS) X(CopyVs) X(PushK) X(CaseJump) X(CaseJumpNear) X(ConvSt) X(ConvVp) \
    X(TextCallVp) X(TextCallVs) X(TextAddSVt) X(TextAddSVs) X(TextSubSVt) X(TextSubSVs) X(BitsVs) \
    BRANNOX_FAST_STEP(BRANNOX_FAST_STEP_OP, X) BRANNOX_FAST_ARITH_TEST(BRANNOX_FAST_ARITH_TEST_OP, X) \
    BRANNOX_FAST_TREE(BRANNOX_FAST_TREE_OP, X)
// A variable plus or minus an arithmetic of two leaves, stored (`y := a + b * c`,
// `sum := sum + x MOD 7`): the outer operation's kind, then the inner one's; the variable is the
// first instruction's operand and the inner operands x and y (VVs), or the variable in y and the
// inner operands x and the constant k (VKs).
#define BRANNOX_FAST_TREE(F, X) \
    BRANNOX_FAST_TREE_OF_I(F, X, AddI) BRANNOX_FAST_TREE_OF_I(F, X, SubI) \
    BRANNOX_FAST_TREE_OF_R(F, X, AddR) BRANNOX_FAST_TREE_OF_R(F, X, SubR)
#define BRANNOX_FAST_TREE_OF_I(F, X, O) F(X, O, AddI) F(X, O, SubI) F(X, O, MulI) F(X, O, DivI) \
    F(X, O, ModI)
#define BRANNOX_FAST_TREE_OF_R(F, X, O) F(X, O, AddR) F(X, O, SubR) F(X, O, MulR) F(X, O, DivR)
#define BRANNOX_FAST_TREE_OP(X, O, I) X(T##O##I##VVs) X(T##O##I##VKs)
// An integer sum, difference or remainder of two variables or constants compared at once with
// an integer constant (in k), pushed or tested (`i MOD 3 = 0`), or tested against the variable
// loaded before them (VVVj, the variable's slot the first instruction's operand: `j <= 100 - i`):
// the arithmetic's kind, then the comparison's.
#define BRANNOX_FAST_ARITH_TEST(F, X) \
    BRANNOX_FAST_ARITH_TEST_OF(F, X, AddI) BRANNOX_FAST_ARITH_TEST_OF(F, X, SubI) \
    BRANNOX_FAST_ARITH_TEST_OF(F, X, ModI)
#define BRANNOX_FAST_ARITH_TEST_OF(F, X, A) F(X, A, EqI) F(X, A, NeI) F(X, A, LtI) F(X, A, LeI) \
    F(X, A, GtI) F(X, A, GeI)
#define BRANNOX_FAST_ARITH_TEST_OP(X, A, C) X(A##C##VVKp) X(A##C##VVKj) X(A##C##VVVj)
// The loop steps: the step's kind, then the test's.
#define BRANNOX_FAST_STEP(F, X) F(X, AddI, EqI) F(X, AddI, NeI) F(X, AddI, LtI) F(X, AddI, LeI) \
    F(X, AddI, GtI) F(X, AddI, GeI) F(X, SubI, EqI) F(X, SubI, NeI) F(X, SubI, LtI) \
    F(X, SubI, LeI) F(X, SubI, GtI) F(X, SubI, GeI)
#define BRANNOX_FAST_STEP_OP(X, K, C) X(K##VVsb##C)
// clang-format on

// An integer of the usual signed variants (Int, Dint): its value, the low 32 bits of the
// payload in both.
[[gnu::always_inline]] inline bool int_value(const PlcValue& v, std::int64_t& out) {
    const auto k = static_cast<unsigned>(v.kind()) - static_cast<unsigned>(ValueKind::Int);
    if (k > 1u) return false;  // Int = 2, Dint = 3
    out = static_cast<std::int32_t>(v.scalar_bits());
    return true;
}

// Two integers of the usual signed variants: their values.
[[gnu::always_inline]] inline bool int_pair(const PlcValue& l, const PlcValue& r, std::int64_t& a,
                                            std::int64_t& b) {
    const auto lk = static_cast<unsigned>(l.kind()) - static_cast<unsigned>(ValueKind::Int);
    const auto rk = static_cast<unsigned>(r.kind()) - static_cast<unsigned>(ValueKind::Int);
    if ((lk | rk) > 1u) return false;  // Int = 2, Dint = 3
    a = static_cast<std::int32_t>(l.scalar_bits());
    b = static_cast<std::int32_t>(r.scalar_bits());
    return true;
}

// The kinds of operation. Each has eval (false: a variant it does not compute inline), the
// value it pushes, the store into a variable and, for truth values, the test.
template <detail::Arith A>
struct IntArith {
    using T = std::int64_t;
    [[gnu::always_inline]] static T apply(std::int64_t a, std::int64_t b) {
        if constexpr (A == detail::Arith::Div || A == detail::Arith::Mod) {
            // In 32 bits, which divides faster: only -2^31 / -1 leaves that range (it wraps to
            // itself, its remainder is 0).
            const auto x = static_cast<std::int32_t>(a), y = static_cast<std::int32_t>(b);
            if (y == 0 || y == -1) return A == detail::Arith::Mod || y == 0 ? 0 : detail::wrap_i32(-a);
            return A == detail::Arith::Div ? x / y : x % y;
        } else {
            return detail::wrap_i32(detail::int_arith(A, a, b));
        }
    }
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        std::int64_t a, b;
        if (!int_pair(l, r, a, b)) return false;
        out = apply(a, b);
        return true;
    }
    // The right operand the integer constant k.
    [[gnu::always_inline]] static bool eval_k(const PlcValue& l, std::int32_t k, T& out) {
        std::int64_t a;
        if (!int_value(l, a)) return false;
        out = apply(a, k);
        return true;
    }
    // The right operand an integer computed already.
    [[gnu::always_inline]] static bool eval_l(const PlcValue& l, T r, T& out) {
        std::int64_t a;
        if (!int_value(l, a)) return false;
        out = apply(a, r);
        return true;
    }
    [[gnu::always_inline]] static PlcValue value(T v) {
        return PlcValue::Dint(static_cast<std::int32_t>(v));
    }
};

template <detail::Arith A>
struct RealArith {
    using T = float;
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        if (!l.is(ValueKind::Real) || !r.is(ValueKind::Real)) return false;
        out = detail::real_arith(A, l.as_real(), r.as_real());
        return true;
    }
    // The right operand the REAL constant whose bits are k.
    [[gnu::always_inline]] static bool eval_k(const PlcValue& l, std::int32_t k, T& out) {
        if (!l.is(ValueKind::Real)) return false;
        out = detail::real_arith(A, l.as_real(), std::bit_cast<float>(k));
        return true;
    }
    // The right operand a REAL computed already.
    [[gnu::always_inline]] static bool eval_l(const PlcValue& l, T r, T& out) {
        if (!l.is(ValueKind::Real)) return false;
        out = detail::real_arith(A, l.as_real(), r);
        return true;
    }
    [[gnu::always_inline]] static PlcValue value(T v) { return PlcValue::Real(v); }
};

template <detail::Shift S>
struct Shifts {
    using T = PlcValue;
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        if (l.is_heap() || r.is_heap()) return false;  // only scalars are replaced in place
        out = detail::shift(S, l, r);
        return true;
    }
    [[gnu::always_inline]] static PlcValue value(T v) { return v; }
};

enum class Cmp : std::uint8_t { Eq, Ne, Lt, Le, Gt, Ge };
template <Cmp C, typename V>
[[gnu::always_inline]] inline bool compare(V l, V r) {
    switch (C) {
        case Cmp::Eq:
            return l == r;
        case Cmp::Ne:
            return l != r;
        case Cmp::Lt:
            return l < r;
        case Cmp::Le:
            return l <= r;
        case Cmp::Gt:
            return l > r;
        case Cmp::Ge:
            return l >= r;
    }
    return false;
}

struct Truth {
    using T = bool;
    [[gnu::always_inline]] static PlcValue value(T v) { return PlcValue::Bool(v); }
    [[gnu::always_inline]] static bool truth(T v) { return v; }
};

template <Cmp C>
struct IntCompare : Truth {
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        std::int64_t a, b;
        if (!int_pair(l, r, a, b)) return false;
        out = compare<C>(a, b);
        return true;
    }
    [[gnu::always_inline]] static bool eval_k(const PlcValue& l, std::int32_t k, T& out) {
        std::int64_t a;
        if (!int_value(l, a)) return false;
        out = compare<C>(a, std::int64_t{k});
        return true;
    }
    [[gnu::always_inline]] static bool test(std::int64_t a, std::int64_t b) {
        return compare<C>(a, b);
    }
};

template <Cmp C>
struct RealCompare : Truth {
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        if (!l.is(ValueKind::Real) || !r.is(ValueKind::Real)) return false;
        out = compare<C>(l.as_real(), r.as_real());
        return true;
    }
    [[gnu::always_inline]] static bool eval_k(const PlcValue& l, std::int32_t k, T& out) {
        if (!l.is(ValueKind::Real)) return false;
        out = compare<C>(l.as_real(), std::bit_cast<float>(k));
        return true;
    }
};

template <detail::Logic L>
[[gnu::always_inline]] inline std::uint32_t logic_bits(std::uint32_t a, std::uint32_t b) {
    return L == detail::Logic::And ? a & b : L == detail::Logic::Or ? a | b : a ^ b;
}

template <detail::Logic L>
struct BoolLogic : Truth {
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        if (!l.is(ValueKind::Bool) || !r.is(ValueKind::Bool)) return false;
        out = logic_bits<L>(l.as_bool(), r.as_bool()) != 0;
        return true;
    }
};

// Two bit strings of one width (the code generator gives a literal the other operand's width),
// or a bit string and an Int or Dint (a literal written without a type), which gives the bit
// string's width.
[[gnu::always_inline]] inline bool bits_or_integer(ValueKind k) {
    return detail::bit_width(k) != 0 || k == ValueKind::Int || k == ValueKind::Dint;
}
template <detail::Logic L>
struct BitLogic {
    using T = PlcValue;
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        const ValueKind lk = l.kind(), rk = r.kind();
        if (lk == rk) [[likely]] {
            if (detail::bit_width(lk) == 0) return false;
            out = detail::bit_value(detail::bit_width(lk),
                                    logic_bits<L>(static_cast<std::uint32_t>(l.scalar_bits()),
                                                  static_cast<std::uint32_t>(r.scalar_bits())));
            return true;
        }
        const unsigned width = std::max(detail::bit_width(lk), detail::bit_width(rk));
        if (width == 0 || !bits_or_integer(lk) || !bits_or_integer(rk)) return false;
        out = detail::bit_value(width, logic_bits<L>(detail::bits_of(l), detail::bits_of(r)));
        return true;
    }
    [[gnu::always_inline]] static PlcValue value(T v) { return v; }
    [[gnu::always_inline]] static bool truth(const T& v) { return stc::views::as_bool(v); }
};

// A truth value and the negation of another: `l AND NOT r`, `l OR NOT r`.
template <detail::Logic L>
struct BoolLogicNot : Truth {
    [[gnu::always_inline]] static bool eval(const PlcValue& l, const PlcValue& r, T& out) {
        if (!l.is(ValueKind::Bool) || !r.is(ValueKind::Bool)) return false;
        out = logic_bits<L>(l.as_bool(), !r.as_bool()) != 0;
        return true;
    }
};

struct BoolNot : Truth {
    [[gnu::always_inline]] static bool eval(const PlcValue& v, T& out) {
        if (!v.is(ValueKind::Bool)) return false;
        out = !v.as_bool();
        return true;
    }
};

struct BitNot {
    using T = PlcValue;
    [[gnu::always_inline]] static bool eval(const PlcValue& v, T& out) {
        if (detail::bit_width(v.kind()) == 0) return false;
        out = detail::logic_not(v);
        return true;
    }
    [[gnu::always_inline]] static PlcValue value(T v) { return v; }
};

// Negation keeps the variant (Int, Dint, Real), as the instruction does.
struct Negate {
    using T = PlcValue;
    [[gnu::always_inline]] static bool eval(const PlcValue& v, T& out) {
        switch (v.kind()) {
            case ValueKind::Int:
                out = PlcValue::Int(
                    static_cast<std::int16_t>(0u - static_cast<std::uint16_t>(v.as_int())));
                return true;
            case ValueKind::Dint:
                out = PlcValue::Dint(
                    static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v.as_dint())));
                return true;
            case ValueKind::Real:
                out = PlcValue::Real(
                    std::bit_cast<float>(std::bit_cast<std::uint32_t>(v.as_real()) ^ 0x80000000u));
                return true;
            default:
                return false;
        }
    }
    [[gnu::always_inline]] static PlcValue value(T v) { return v; }
};

// The kinds by the names of the ops.
using detail::Arith;
using detail::Logic;
using detail::Shift;
using AddI = IntArith<Arith::Add>;
using SubI = IntArith<Arith::Sub>;
using MulI = IntArith<Arith::Mul>;
using DivI = IntArith<Arith::Div>;
using ModI = IntArith<Arith::Mod>;
using AddR = RealArith<Arith::Add>;
using SubR = RealArith<Arith::Sub>;
using MulR = RealArith<Arith::Mul>;
using DivR = RealArith<Arith::Div>;
using Shl = Shifts<Shift::Shl>;
using Shr = Shifts<Shift::Shr>;
using Rol = Shifts<Shift::Rol>;
using Ror = Shifts<Shift::Ror>;
using EqI = IntCompare<Cmp::Eq>;
using NeI = IntCompare<Cmp::Ne>;
using LtI = IntCompare<Cmp::Lt>;
using LeI = IntCompare<Cmp::Le>;
using GtI = IntCompare<Cmp::Gt>;
using GeI = IntCompare<Cmp::Ge>;
using EqR = RealCompare<Cmp::Eq>;
using NeR = RealCompare<Cmp::Ne>;
using LtR = RealCompare<Cmp::Lt>;
using LeR = RealCompare<Cmp::Le>;
using GtR = RealCompare<Cmp::Gt>;
using GeR = RealCompare<Cmp::Ge>;
using AndB = BoolLogic<Logic::And>;
using OrB = BoolLogic<Logic::Or>;
using XorB = BoolLogic<Logic::Xor>;
using AndW = BitLogic<Logic::And>;
using OrW = BitLogic<Logic::Or>;
using XorW = BitLogic<Logic::Xor>;
using AndNB = BoolLogicNot<Logic::And>;
using OrNB = BoolLogicNot<Logic::Or>;

// BitsVs: a statement `v := e` whose expression e holds at least one bit-string operation
// and only the operations below, on integer and bit-string variants (Byte, Int, Dint, Word,
// Dword), is computed in 32-bit registers by the steps of bits_items_ from k on. Each register
// holds the bits as_i32 gives of the value it stands for. The variants of all operands are
// known when the op is chosen (a variable's is checked as it is read: another one runs the
// instructions instead), so is every width, and each step computes what its instruction does.
// The steps keep their values on a small stack, the top in a register:
//   Load       push the variable x (of the variant `kind`)
//   LoadK      push the constant imm
//   B          for B of And Or Xor Add Sub Mul: the top but one B the top, & mask (the wider
//              bit string's width; all bits for the sums), replacing both
//   BK BV      the top B the constant imm, or B the variable x
//   BVK        push x B imm
//   Not NotV   ~top & mask; push ~x & mask
//   Shl Shr Rol Ror  the top but one shifted by the top, at `width` bits
//   ShlK ShrK RolK   the top shifted by imm (below the width; a rotation turned to the left),
//   ShlVK ShrVK RolVK  or x, pushed
//   SetK       the top replaced by imm (a shift by the width or more)
//   End        the top is the result, of the variant `kind` (`width`: its bit width), for
//              the variable x; imm: the instructions of the statement
//   EndNext    the same, stored into x at once when x has that variant, and on with the
//              steps of the next statement, a BitsVs too (x of another variant: the run stops
//              before the statement, which its instructions then compute)
// Operands of AND, OR, XOR, + and * may swap so that a variable or constant comes right.
// clang-format off
#define BRANNOX_BITS_BINARY(F, X) F(X, And) F(X, Or) F(X, Xor) F(X, Add) F(X, Sub) F(X, Mul)
#define BRANNOX_BITS_FORMS(X, B) X(B) X(B##K) X(B##V) X(B##VK)
#define BRANNOX_BITS_STEPS(X) X(Load) X(LoadK) X(Not) X(NotV) X(SetK) X(Shl) X(Shr) X(Rol) \
    X(Ror) X(ShlK) X(ShrK) X(RolK) X(ShlVK) X(ShrVK) X(RolVK) \
    BRANNOX_BITS_BINARY(BRANNOX_BITS_FORMS, X) X(EndNext) X(End)
// clang-format on
enum class BitsStep : std::uint8_t {
#define BRANNOX_BITS_ENUM(name) name,
    BRANNOX_BITS_STEPS(BRANNOX_BITS_ENUM)
#undef BRANNOX_BITS_ENUM
};
constexpr int kBitsRegisters = 8;

struct BitsItem {
    BitsStep step = BitsStep::End;
    ValueKind kind = ValueKind::Dint;  // the variable's variant; End: the result's
    std::uint8_t width = 32;           // shifts and End: the bit width
    std::uint32_t imm = 0;             // a constant operand, a count; End: the instructions
    std::uint32_t mask = 0xFFFFFFFFu;  // the result's bits
    PlcValue* x = nullptr;             // the variable read, or stored to
};

template <BitsStep B>
[[gnu::always_inline]] inline std::uint32_t bits_apply(std::uint32_t a, std::uint32_t b) {
    switch (B) {
        case BitsStep::And:
            return a & b;
        case BitsStep::Or:
            return a | b;
        case BitsStep::Xor:
            return a ^ b;
        case BitsStep::Add:
            return a + b;
        case BitsStep::Sub:
            return a - b;
        default:
            return a * b;
    }
}

// detail::shift at the value's width, with the value's bits within it already.
[[gnu::always_inline]] inline std::uint32_t bits_shift(BitsStep s, std::uint32_t v,
                                                      std::uint32_t c, unsigned width,
                                                      std::uint32_t mask) {
    switch (s) {
        case BitsStep::Shl:
            return c >= width ? 0 : (v << c) & mask;
        case BitsStep::Shr:
            return c >= width ? 0 : v >> c;
        default: {
            unsigned k = c % width;
            if (s == BitsStep::Ror && k != 0) k = width - k;
            return k == 0 ? v : ((v << k) | (v >> (width - k))) & mask;
        }
    }
}

// Runs the steps from `it` on: their End, with the result in `out`; nullptr when a variable
// has another variant than the steps were chosen for. `done` counts the instructions of the
// statements stored (those before the End, or before the statement that stopped the run).
// Out of the dispatch loop, where the
// registers and the step pointer stay in machine registers; each step jumps to the next one's
// code itself, which the branch predictor follows far better than one shared jump.
[[gnu::noinline]] inline const BitsItem* run_bits(const BitsItem* it, std::uint32_t& out,
                                                  std::uint32_t& done) {
    static void* const kSteps[] = {
#define BRANNOX_BITS_LABEL(name) &&name,
        BRANNOX_BITS_STEPS(BRANNOX_BITS_LABEL)
#undef BRANNOX_BITS_LABEL
    };
    std::uint32_t regs[kBitsRegisters + 1];
    std::uint32_t* below = regs;  // the registers under the top: regs[1, below]
    std::uint32_t top = 0, x = 0;
#define BITS_NEXT()                                        \
    do {                                                   \
        ++it;                                              \
        goto* kSteps[static_cast<std::uint8_t>(it->step)]; \
    } while (0)
// The low 32 bits of the payload: an Int's is its value sign-extended, as as_i32 gives it.
#define BITS_READ()                                          \
    do {                                                     \
        const PlcValue& v_ = *it->x;                         \
        if (v_.kind() != it->kind) return nullptr;           \
        x = static_cast<std::uint32_t>(v_.scalar_bits());    \
    } while (0)
    goto* kSteps[static_cast<std::uint8_t>(it->step)];
Load:
    BITS_READ();
    *++below = top;
    top = x;
    BITS_NEXT();
LoadK:
    *++below = top;
    top = it->imm;
    BITS_NEXT();
Not:
    top = ~top & it->mask;
    BITS_NEXT();
NotV:
    BITS_READ();
    *++below = top;
    top = ~x & it->mask;
    BITS_NEXT();
SetK:
    top = it->imm;
    BITS_NEXT();
Shl:
Shr:
Rol:
Ror : {
    const std::uint32_t v = *below--;
    top = bits_shift(it->step, v, top, it->width, it->mask);
    BITS_NEXT();
}
ShlK:
    top = (top << it->imm) & it->mask;
    BITS_NEXT();
ShrK:
    top >>= it->imm;
    BITS_NEXT();
RolK:
    top = ((top << it->imm) | (top >> (it->width - it->imm))) & it->mask;
    BITS_NEXT();
ShlVK:
    BITS_READ();
    *++below = top;
    top = (x << it->imm) & it->mask;
    BITS_NEXT();
ShrVK:
    BITS_READ();
    *++below = top;
    top = x >> it->imm;
    BITS_NEXT();
RolVK:
    BITS_READ();
    *++below = top;
    top = ((x << it->imm) | (x >> (it->width - it->imm))) & it->mask;
    BITS_NEXT();
#define BITS_BINARY(X, B)                                                  \
    B:                                                                     \
    top = bits_apply<BitsStep::B>(*below--, top) & it->mask;               \
    BITS_NEXT();                                                           \
    B##K:                                                                  \
    top = bits_apply<BitsStep::B>(top, it->imm) & it->mask;                \
    BITS_NEXT();                                                           \
    B##V:                                                                  \
    BITS_READ();                                                           \
    top = bits_apply<BitsStep::B>(top, x) & it->mask;                      \
    BITS_NEXT();                                                           \
    B##VK:                                                                 \
    BITS_READ();                                                           \
    *++below = top;                                                        \
    top = bits_apply<BitsStep::B>(x, it->imm) & it->mask;                  \
    BITS_NEXT();
    BRANNOX_BITS_BINARY(BITS_BINARY, _)
#undef BITS_BINARY
EndNext : {
    PlcValue& dst = *it->x;
    if (dst.kind() != it->kind) return nullptr;
    dst = it->kind == ValueKind::Dint ? PlcValue::Dint(static_cast<std::int32_t>(top))
                                      : detail::bit_value(it->width, top);
    done += it->imm;
    // The next statement starts on empty registers: each one's first load pushes the top, so
    // without this every statement of a long run would take a register more.
    below = regs;
    BITS_NEXT();
}
End:
    out = top;
    return it;
#undef BITS_NEXT
#undef BITS_READ
}

// An array index with the usual Int or Dint variant, plus the offset the index expression adds
// (as the instructions compute it, modulo 2^32); false for any other variant.
[[gnu::always_inline]] inline bool element_index(const PlcValue& v, std::int32_t offset,
                                                 std::uint32_t& out) {
    std::int64_t i;
    if (!int_value(v, i)) return false;
    out = static_cast<std::uint32_t>(i) + static_cast<std::uint32_t>(offset);
    return true;
}

}  // namespace brannox::rt::fast
