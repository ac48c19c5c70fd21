#pragma once
// Value helpers shared by the decoding pass and the dispatch loop: stores that keep a
// variable's variant, comparisons, and the register evaluation of fused expressions. Each
// computes what the instructions one by one compute. Inline: they are on the hot path.

#include <cstdint>
#include <utility>

#include "arith.hpp"
#include "brannox/stc/value_views.hpp"
#include "vm_ops.hpp"

namespace brannox::rt::vm_detail {

using stc::ValueKind;
using namespace brannox::rt::detail;
using namespace stc::views;

// Each file that includes these keeps its own copies (internal linkage), as when they were
// local to one file: the inliner then treats them exactly as before, and the dispatch loop
// compiles to the same code.
namespace {

// store_keeping_kind of a Real result, with the common integer targets inline: within the
// 32-bit range truncating a float directly gives what the 64-bit saturation and wrap give.
inline void store_real(PlcValue& dst, float r) {
    const bool in_range = r > -2147483648.0f && r < 2147483648.0f;  // false for NaN
    switch (dst.kind()) {
        case ValueKind::Real:
            dst = PlcValue::Real(r);
            return;
        case ValueKind::Dint:
            if (in_range) {
                dst = PlcValue::Dint(static_cast<std::int32_t>(r));
                return;
            }
            break;
        case ValueKind::Int:
            if (in_range) {
                dst = PlcValue::Int(static_cast<std::int16_t>(
                    static_cast<std::uint16_t>(static_cast<std::int32_t>(r))));
                return;
            }
            break;
        default:
            break;
    }
    store_converting(dst, PlcValue::Real(r));
}

// The signed variants that counters and indexes usually have: compared exactly, as
// compare_values does for all integer variants.
inline bool is_int_or_dint(const PlcValue& v) {
    return v.kind() == ValueKind::Dint || v.kind() == ValueKind::Int;
}
inline std::int32_t int_or_dint(const PlcValue& v) {
    return v.kind() == ValueKind::Int ? v.as_int() : v.as_dint();
}

template <typename Cmp>
bool compare_values(const PlcValue& l, const PlcValue& r, Cmp cmp) {
    const ValueKind lk = l.kind(), rk = r.kind();
    if (is_integer_kind(lk) && is_integer_kind(rk)) return cmp(as_i64(l), as_i64(r));
    if (lk == rk && (lk == ValueKind::String || lk == ValueKind::Enum))
        return cmp(std::string_view(l.text()).compare(r.text()), 0);
    return cmp(as_f32(l), as_f32(r));
}

// What StoreVar does with a value: a numeric variable keeps its variant, with the usual
// Real and Dint cases inline.
[[gnu::always_inline]] inline void store_value(PlcValue& dst, PlcValue&& v) {
    if (dst.kind() == v.kind()) [[likely]] {
        dst = std::move(v);
    } else if (v.is(ValueKind::Real)) {
        store_real(dst, v.as_real());
    } else if (v.is(ValueKind::Dint) && dst.is(ValueKind::Real)) {
        dst = PlcValue::Real(static_cast<float>(v.as_dint()));
    } else {
        store_converting(dst, std::move(v));
    }
}

// The fused paths compute Int and Dint operands in 64-bit registers: arith() gives a Dint for
// every operation on them, so each node's result is wrapped to 32 bits, and the registers hold
// exactly the values the instructions one by one would push.
inline bool int_leaf(const PlcValue& v, std::int64_t& out) {
    if (v.kind() == ValueKind::Dint) {
        out = v.as_dint();
        return true;
    }
    if (v.kind() == ValueKind::Int) {
        out = v.as_int();
        return true;
    }
    return false;
}
inline std::int64_t int_apply(std::uint8_t op, std::int64_t l, std::int64_t r) {
    return wrap_i32(int_arith(static_cast<Arith>(op & 3), l, r));
}
// store_value of a Dint result.
inline void store_dint(PlcValue& dst, std::int64_t v) {
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    if (dst.kind() == ValueKind::Dint)
        dst = PlcValue::Dint(static_cast<std::int32_t>(bits));
    else if (dst.kind() == ValueKind::Int)
        dst = PlcValue::Int(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
    else
        store_converting(dst, PlcValue::Dint(static_cast<std::int32_t>(bits)));
}

// real_arith of a node (never Mod), by the node code's low bits.
inline float expr_apply(std::uint8_t op, float l, float r) {
    switch (op & 3) {
        case kExprAdd:
            return l + r;
        case kExprSub:
            return l - r;
        case kExprMul:
            return l * r;
        default:
            return real_arith(Arith::Div, l, r);
    }
}

template <typename T>
inline bool expr_compare(std::uint8_t cmp, T l, T r) {
    switch (cmp) {
        case kCmpEq:
            return l == r;
        case kCmpNe:
            return l != r;
        case kCmpLt:
            return l < r;
        case kCmpLe:
            return l <= r;
        case kCmpGt:
            return l > r;
        default:
            return l >= r;
    }
}
// The comparison instructions on two values.
inline bool compare_by(std::uint8_t cmp, const PlcValue& l, const PlcValue& r) {
    if (is_int_or_dint(l) && is_int_or_dint(r))
        return expr_compare<std::int64_t>(cmp, int_or_dint(l), int_or_dint(r));
    return compare_values(l, r, [cmp](auto x, auto y) { return expr_compare(cmp, x, y); });
}

// The leaves of a fused expression into registers: as integers (int_leaf, which refuses a leaf
// that is not an Int or a Dint) or as floats (as_f32); unrolled for the usual small counts.
inline bool load_leaf(const PlcValue& v, std::int64_t& out) { return int_leaf(v, out); }
inline bool load_leaf(const PlcValue& v, float& out) {
    out = as_f32(v);
    return true;
}
template <unsigned N, typename T>
[[gnu::always_inline]] inline bool load_leaves(const PlcValue* const* leaf, T* regs) {
    bool ok = true;
#pragma GCC unroll 8
    for (unsigned k = 0; k < N; ++k) ok &= load_leaf(*leaf[k], regs[k]);
    return ok;
}
template <typename T>
inline bool load_leaves(const PlcValue* const* leaf, T* regs, unsigned n) {
    switch (n) {
        case 1:
            return load_leaves<1>(leaf, regs);
        case 2:
            return load_leaves<2>(leaf, regs);
        case 3:
            return load_leaves<3>(leaf, regs);
        case 4:
            return load_leaves<4>(leaf, regs);
        case 5:
            return load_leaves<5>(leaf, regs);
        default:
            for (unsigned k = 0; k < n; ++k)
                if (!load_leaf(*leaf[k], regs[k])) return false;
            return true;
    }
}

// One node: the previous node's result stays in `acc`, so a chain does not go through memory.
template <bool Float, typename T>
[[gnu::always_inline]] inline T eval_node(const Vm::ExprNode& node, const T* regs, T acc) {
    const T l = node.op & kExprLeftAcc ? acc : regs[node.l];
    const T r = node.op & kExprRightAcc ? acc : regs[node.r];
    if constexpr (Float) {
        return expr_apply(node.op, l, r);
    } else {
        return int_apply(node.op, l, r);
    }
}
// The nodes of an expression whose `nl` leaves are in regs; answers the last node's value.
template <bool Float, typename T>
inline T eval_nodes(const Vm::ExprNode* node, T* regs, unsigned nl, unsigned n) {
    T* const out = regs + nl;
    switch (n) {
        case 1:
            return out[0] = eval_node<Float>(node[0], regs, T{});
        case 2: {
            T acc = out[0] = eval_node<Float>(node[0], regs, T{});
            return out[1] = eval_node<Float>(node[1], regs, acc);
        }
        case 3: {
            T acc = out[0] = eval_node<Float>(node[0], regs, T{});
            acc = out[1] = eval_node<Float>(node[1], regs, acc);
            return out[2] = eval_node<Float>(node[2], regs, acc);
        }
        default: {
            T acc{};
            for (unsigned k = 0; k < n; ++k) acc = out[k] = eval_node<Float>(node[k], regs, acc);
            return acc;
        }
    }
}

// In floats every node must have a float operand: a node of two integer leaves would compute
// in integers. The guards are the nodes of two leaves that may both be integers.
inline bool float_exact(const Vm::ExprNode* guard, unsigned n, const PlcValue* const* leaves) {
    for (unsigned k = 0; k < n; ++k)
        if (is_arith_int(leaves[guard[k].l]->kind()) && is_arith_int(leaves[guard[k].r]->kind()))
            return false;
    return true;
}

// The nodes of an expression on the machine's values, each by arith() as its instruction
// computes it: for the mixes of variants that neither register path covers. `out` receives a
// value per node; answers the last.
[[gnu::noinline]] inline const PlcValue& eval_values(const Vm::ExprNode* node, unsigned n,
                                                     const PlcValue* const* leaves, unsigned nl,
                                                     PlcValue* out) {
    const auto reg = [&](std::uint8_t r) -> const PlcValue& {
        return r < nl ? *leaves[r] : out[r - nl];
    };
    for (unsigned k = 0; k < n; ++k)
        out[k] = arith(static_cast<Arith>(node[k].op & 3), reg(node[k].l), reg(node[k].r));
    return out[n - 1];
}

// One group of a sum's terms: plain leaves or products of two, added or subtracted; modulo
// 2^64, which keeps the low 32 bits of the sum right.
template <bool Product, bool Subtract>
[[gnu::always_inline]] inline const Vm::ExprNode* sum_group(const Vm::ExprNode* term, unsigned n,
                                                            const std::int64_t* regs,
                                                            std::uint64_t& acc) {
#pragma GCC unroll 4
    for (unsigned j = 0; j < n; ++j, ++term) {
        const auto v = Product ? static_cast<std::uint64_t>(regs[term->l]) *
                                     static_cast<std::uint64_t>(regs[term->r])
                               : static_cast<std::uint64_t>(regs[term->l]);
        acc = Subtract ? acc - v : acc + v;
    }
    return term;
}

// as_i32 of an array index, the usual Int and Dint inline.
inline std::uint32_t index_of(const PlcValue& v) {
    if (v.kind() == ValueKind::Int) return static_cast<std::uint32_t>(v.as_int());
    if (v.kind() == ValueKind::Dint) return static_cast<std::uint32_t>(v.as_dint());
    return static_cast<std::uint32_t>(as_i32(v));
}
// as_bool, the usual Bool inline.
inline bool truth(const PlcValue& v) {
    if (v.kind() == ValueKind::Bool) return v.as_bool();
    return as_bool(v);
}

// `dst := x op y` (Add, Sub or Mul) as the instructions compute and store it.
inline void store_arith(PlcValue& dst, std::uint8_t op, const PlcValue& x, const PlcValue& y) {
    std::int64_t a, b;
    if (int_leaf(x, a) && int_leaf(y, b)) {
        store_dint(dst, int_apply(op, a, b));
        return;
    }
    if (!is_arith_int(x.kind()) || !is_arith_int(y.kind())) {
        store_real(dst, expr_apply(op, as_f32(x), as_f32(y)));  // what arith() gives then
        return;
    }
    store_value(dst, arith(static_cast<Arith>(op & 3), x, y));
}

}  // namespace

}  // namespace brannox::rt::vm_detail
