#pragma once
// Value helpers shared by the decoding pass and the dispatch loop: stores that keep a
// variable's variant, comparisons, and the stores of the fast ops' results. Each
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
[[gnu::always_inline]] inline void store_real(PlcValue& dst, float r) {
    if (dst.kind() == ValueKind::Real) {  // a REAL variable: nothing to test
        dst = PlcValue::Real(r);
        return;
    }
    const bool in_range = r > -2147483648.0f && r < 2147483648.0f;  // false for NaN
    switch (dst.kind()) {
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
[[gnu::always_inline]] inline bool is_int_or_dint(const PlcValue& v) {
    return v.kind() == ValueKind::Dint || v.kind() == ValueKind::Int;
}
[[gnu::always_inline]] inline std::int32_t int_or_dint(const PlcValue& v) {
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

// store_value of a Dint result (the low 32 bits of v).
[[gnu::always_inline]] inline void store_dint(PlcValue& dst, std::int64_t v) {
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    if (dst.kind() == ValueKind::Dint)
        dst = PlcValue::Dint(static_cast<std::int32_t>(bits));
    else if (dst.kind() == ValueKind::Int)
        dst = PlcValue::Int(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits)));
    else
        store_converting(dst, PlcValue::Dint(static_cast<std::int32_t>(bits)));
}

// A fast op's result into a variable, as StoreVar stores the value the op would push.
[[gnu::always_inline]] inline void fast_store(PlcValue& dst, std::int64_t v) { store_dint(dst, v); }
[[gnu::always_inline]] inline void fast_store(PlcValue& dst, float v) { store_real(dst, v); }
[[gnu::always_inline]] inline void fast_store(PlcValue& dst, bool v) {
    if (dst.is(ValueKind::Bool))
        dst = PlcValue::Bool(v);
    else
        store_value(dst, PlcValue::Bool(v));
}
[[gnu::always_inline]] inline void fast_store(PlcValue& dst, PlcValue&& v) {
    store_value(dst, std::move(v));
}

}  // namespace

}  // namespace brannox::rt::vm_detail
