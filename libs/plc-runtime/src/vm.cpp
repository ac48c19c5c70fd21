#include "brannox/rt/vm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "arith.hpp"
#include "brannox/stc/value_views.hpp"
#include "builtins.hpp"

namespace brannox::rt {

using stc::Opcode;
using stc::ValueKind;
using namespace detail;
using namespace stc::views;

MonotonicClock steady_clock_source() {
    return [] { return std::chrono::steady_clock::now(); };
}

std::string_view RunState::name() const {
    switch (kind) {
        case Kind::Stopped:
            return "stopped";
        case Kind::Running:
            return "running";
        case Kind::Paused:
            return "paused";
        case Kind::Error:
            return "error";
    }
    return "stopped";
}

// The machine's own instruction set: the program's opcodes with their operands resolved once
// (slots checked, jump and call targets computed, image addresses decoded, forced slots and
// in-place aggregate stores marked), plus an end sentinel after the last instruction.
// clang-format off
#define BRANNOX_VM_OPS(X) \
    X(PushBool) X(PushInt) X(PushReal) X(PushTime) X(PushDint) X(PushConst) X(LoadVar) \
    X(LoadVarForced) X(LoadVarBad) X(StoreVar) X(StoreVarDrop) X(StoreVarBad) X(LoadIo) \
    X(StoreIo) X(Add) X(Sub) X(Mul) X(Div) X(Modulo) X(Pow) X(Neg) X(Eq) X(Ne) X(Lt) X(Le) \
    X(Gt) X(Ge) X(And) X(Or) X(Xor) X(Not) X(Shl) X(Shr) X(Rol) X(Ror) X(Jump) X(JumpBack) \
    X(JumpOut) X(JumpIfFalse) X(JumpIfFalseBack) X(JumpIfFalseOut) X(Nop) X(CallPou) X(Return) \
    X(Halt) X(FbCall) X(Builtin) X(Mux) X(LoadArrayIndex) X(StoreArrayIndex) \
    X(StoreArrayIndexInPlace) X(ArrayLen) X(LoadStructField) X(StoreStructField) \
    X(StoreStructFieldInPlace) X(End) X(FuseAdd) X(FuseSub) X(FuseMul) X(FuseAddStore) \
    X(FuseSubStore) X(FuseMulStore) X(FuseTopAdd) X(FuseTopSub) X(FuseTopMul) \
    X(FuseTopAddStore) X(FuseTopSubStore) X(FuseTopMulStore) X(FuseEqJump) X(FuseNeJump) \
    X(FuseLtJump) X(FuseLeJump) X(FuseGtJump) X(FuseGeJump) X(FuseLoadElement) \
    X(FuseElementJump) X(FuseStoreElement) X(BackEq) X(BackNe) X(BackLt) X(BackLe) X(BackGt) \
    X(BackGe) X(ExprStore) X(ExprJump) X(StepEq) X(StepNe) X(StepLt) X(StepLe) X(StepGt) \
    X(StepGe) X(FuseConst)
// clang-format on

enum class XOp : std::uint8_t {
#define BRANNOX_VM_ENUM(name) name,
    BRANNOX_VM_OPS(BRANNOX_VM_ENUM)
#undef BRANNOX_VM_ENUM
};

struct Vm::Op {
    XOp op = XOp::End;
    XOp plain = XOp::End;          // a fused op: the op of its first instruction alone
    Opcode source = Opcode::Halt;  // the program's opcode (built-ins, function blocks)
    std::uint16_t arity = 0;       // built-ins
    std::int32_t a = 0;            // the operand, 0 when absent
    std::uint64_t b = 0;           // target, slot, constant, image element or instance
    // Fused ops only: operands as slots or entries of fused_consts_ (flag bit set), the slot
    // stored to and the jump target.
    std::uint32_t x = 0, y = 0, z = 0;
    std::uint64_t target = 0;
    const PlcValue* px = nullptr;  // x, y and z resolved once the constants are all in place
    const PlcValue* py = nullptr;
    const PlcValue* pz = nullptr;
    bool out = false;  // the jump leaves the program
    // Expressions (ExprStore, ExprJump): the instructions covered, the stack room the plain
    // instructions would need, the leaves and nodes in expr_leaves_ / expr_nodes_, and for a
    // test the registers compared and the comparison. Steps: the arithmetic of the store.
    std::uint32_t len = 0, need = 0;
    std::uint32_t leaf0 = 0, leaves = 0, node0 = 0, nodes = 0;
    std::uint8_t rl = 0, rr = 0, aux = 0;
    std::uint8_t guards = 0;    // the float path's guards, in expr_nodes_ after the nodes
    bool floats_first = false;  // try the float path before the integer one
    // An expression that is a signed sum of leaves and products of two leaves: its terms in
    // expr_nodes_ (sign, factor registers), or none.
    std::uint32_t term0 = 0, terms = 0;
    // The terms by group (leaves added, leaves subtracted, products added, products
    // subtracted) and the leaves they read (the first ones).
    std::uint8_t groups[4] = {0, 0, 0, 0};
    std::uint32_t sum_leaves = 0;
    std::uint64_t sum_base = 0;  // the terms of constants alone, modulo 2^64
    // Fused ops: where their jump goes (target resolved in fast_); steps: the test.
    const Op* to = nullptr;
    // Steps that count a variable by a constant and test it against a constant (a FOR loop):
    // both constants as integers, for the variable's Int or Dint fast path.
    bool counts = false;
    std::int32_t by = 0, limit = 0;
    bool counts_by_slot = false;  // the same, counted by a variable (`by` unused)
};

// One operation of a fused expression over float registers: the leaves' values first, then
// one register per node in order.
struct Vm::ExprNode {
    std::uint8_t op;  // ExprOp
    std::uint8_t l, r;
};

enum class Vm::Exit : std::uint8_t { End, Breakpoint, Paused, Error, Watchdog, Interrupted };
enum class Vm::Mode : std::uint8_t { Fast, Breakpoints, Debug };

namespace {

enum ExprOp : std::uint8_t { kExprAdd, kExprSub, kExprMul, kExprDiv };
// Node flags: an operand is the previous node's result.
constexpr std::uint8_t kExprLeftAcc = 4, kExprRightAcc = 8;
enum ExprCmp : std::uint8_t { kCmpEq, kCmpNe, kCmpLt, kCmpLe, kCmpGt, kCmpGe };
constexpr std::uint32_t kMaxExprLeaves = 32;
constexpr std::uint32_t kMaxExprNodes = 32;
// The register of the integer 1, the second factor of a term that is a plain leaf.
constexpr std::uint8_t kOneRegister = kMaxExprLeaves + kMaxExprNodes;

constexpr std::uint64_t kNoLine = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kIoDint0 = 3 * kImageSize;          // LoadIo: no such image
constexpr std::uint64_t kIoBoolFalse = 3 * kImageSize + 1;  // LoadIo: index beyond the image
// Instructions between two looks at the clock inside a scan (counted at backward jumps and
// calls, the only ways a scan can run for long).
constexpr std::int64_t kWatchdogBudget = 16384;

std::uint64_t image_element(std::int32_t operand, bool store) {
    const auto x = static_cast<std::uint32_t>(operand);
    std::uint64_t image;
    std::uint64_t index;
    if (x <= 0xFFFFFFu) {
        image = store ? 1 : 0;
        index = x;
    } else {
        const std::uint32_t sel = x >> 28;
        if (sel < 1 || sel > 3) return kIoDint0;
        image = sel - 1;
        index = x & 0xFFFFFFu;
    }
    if (index >= kImageSize) return kIoBoolFalse;
    return image * kImageSize + index;
}

std::string stack_overflow_text() {
    return "Operand stack overflow: more than " + std::to_string(kMaxOperandStack) + " values";
}
std::string call_overflow_text() {
    return "Call stack overflow: more than " + std::to_string(kMaxCallDepth) + " nested POU calls";
}

std::string format_ms(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", t);
    return buf;
}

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

Vm::Vm(stc::CompiledProgram program, RuntimeConfig config, MonotonicClock clock)
    : memory_(std::move(program.variable_slots)),
      instructions_(std::move(program.instructions)),
      line_map_(std::move(program.line_map)),
      pou_table_(std::move(program.pou_table)),
      name_constants_(std::move(program.name_constants)),
      config_(config),
      clock_(clock ? std::move(clock) : steady_clock_source()) {
    stack_.resize(256);
    frames_.reserve(16);
    bp_flags_.assign(instructions_.size() + 1, 0);
    line_of_.assign(instructions_.size() + 1, kNoLine);
    for (const auto& e : line_map_)
        if (e.instruction < instructions_.size() && line_of_[e.instruction] == kNoLine)
            line_of_[e.instruction] = e.line;
    step_line_of_ = line_of_;
    for (std::size_t i = 0; i < instructions_.size(); ++i)
        if (instructions_[i].opcode == Opcode::Halt) step_line_of_[i] = kNoLine;
    decode();
}

Vm::Vm(Vm&&) noexcept = default;
Vm& Vm::operator=(Vm&&) noexcept = default;
Vm::~Vm() = default;

Vm Vm::warm_restart(const Vm& old, stc::CompiledProgram program, RuntimeConfig config) {
    auto values = old.snapshot_variables();
    auto fbs = old.snapshot_fb_state();
    Vm vm(std::move(program), config, old.clock_);
    vm.interrupts_ = old.interrupts_;
    if (!values.empty()) vm.restore_variables(values);
    vm.restore_fb_state(fbs);
    return vm;
}

void Vm::decode() {
    const std::uint64_t n = instructions_.size();
    code_.assign(n + 1, Op{});
    literals_.clear();
    const std::size_t slots = memory_.slot_count();
    for (std::uint64_t pc = 0; pc < n; ++pc) {
        const stc::Instruction& in = instructions_[pc];
        Op& op = code_[pc];
        op.source = in.opcode;
        op.a = in.operand.value_or(0);
        const auto index64 = static_cast<std::uint64_t>(static_cast<std::int64_t>(op.a));
        const std::uint64_t target = pc + index64;  // wraps below 0 to a huge index
        switch (in.opcode) {
            case Opcode::PushBool:
                op.op = XOp::PushBool;
                break;
            case Opcode::PushInt:
                op.op = XOp::PushInt;
                break;
            case Opcode::PushReal:
                op.op = XOp::PushReal;
                break;
            case Opcode::PushTime:
                op.op = XOp::PushTime;
                break;
            case Opcode::PushDint:
                op.op = XOp::PushDint;
                break;
            case Opcode::PushString:
            case Opcode::PushEnum: {
                std::string text =
                    index64 < name_constants_.size() ? name_constants_[index64] : std::string();
                literals_.push_back(in.opcode == Opcode::PushString
                                        ? PlcValue::String(std::move(text))
                                        : PlcValue::Enum(std::move(text)));
                op.op = XOp::PushConst;
                op.b = literals_.size() - 1;
                break;
            }
            case Opcode::LoadVar:
                op.b = index64;
                op.op = index64 >= slots             ? XOp::LoadVarBad
                        : memory_.is_forced(index64) ? XOp::LoadVarForced
                                                     : XOp::LoadVar;
                break;
            case Opcode::StoreVar:
                op.b = index64;
                op.op = index64 >= slots             ? XOp::StoreVarBad
                        : memory_.is_forced(index64) ? XOp::StoreVarDrop
                                                     : XOp::StoreVar;
                break;
            case Opcode::LoadIo:
                op.op = XOp::LoadIo;
                op.b = image_element(op.a, false);
                break;
            case Opcode::StoreIo:
                op.op = XOp::StoreIo;
                op.b = image_element(op.a, true);
                break;
#define BRANNOX_VM_SAME(name) \
    case Opcode::name:        \
        op.op = XOp::name;    \
        break;
                BRANNOX_VM_SAME(Add)
                BRANNOX_VM_SAME(Sub)
                BRANNOX_VM_SAME(Mul)
                BRANNOX_VM_SAME(Div)
                BRANNOX_VM_SAME(Modulo)
                BRANNOX_VM_SAME(Pow)
                BRANNOX_VM_SAME(Neg)
                BRANNOX_VM_SAME(Eq)
                BRANNOX_VM_SAME(Ne)
                BRANNOX_VM_SAME(Lt)
                BRANNOX_VM_SAME(Le)
                BRANNOX_VM_SAME(Gt)
                BRANNOX_VM_SAME(Ge)
                BRANNOX_VM_SAME(And)
                BRANNOX_VM_SAME(Or)
                BRANNOX_VM_SAME(Xor)
                BRANNOX_VM_SAME(Not)
                BRANNOX_VM_SAME(Shl)
                BRANNOX_VM_SAME(Shr)
                BRANNOX_VM_SAME(Rol)
                BRANNOX_VM_SAME(Ror)
                BRANNOX_VM_SAME(Return)
                BRANNOX_VM_SAME(Halt)
                BRANNOX_VM_SAME(Mux)
                BRANNOX_VM_SAME(LoadArrayIndex)
                BRANNOX_VM_SAME(ArrayLen)
                BRANNOX_VM_SAME(LoadStructField)
#undef BRANNOX_VM_SAME
            case Opcode::Expt:
                op.op = XOp::Pow;
                break;
            case Opcode::Jump:
            case Opcode::JumpIfFalse: {
                const bool cond = in.opcode == Opcode::JumpIfFalse;
                op.b = target;
                if (target >= n)
                    op.op = cond ? XOp::JumpIfFalseOut : XOp::JumpOut;
                else if (target <= pc)
                    op.op = cond ? XOp::JumpIfFalseBack : XOp::JumpBack;
                else
                    op.op = cond ? XOp::JumpIfFalse : XOp::Jump;
                break;
            }
            case Opcode::Call:
            case Opcode::Move:
                op.op = XOp::Nop;
                break;
            case Opcode::CallPou: {
                // Resolved once: the first POU of exactly that name.
                op.op = XOp::Nop;
                if (index64 < name_constants_.size()) {
                    for (const auto& pou : pou_table_) {
                        if (pou.name == name_constants_[index64]) {
                            op.op = XOp::CallPou;
                            op.b = pou.start;
                            break;
                        }
                    }
                }
                break;
            }
            case Opcode::TonCall:
            case Opcode::TofCall:
            case Opcode::TpCall:
            case Opcode::CtuCall:
            case Opcode::CtdCall:
            case Opcode::CtudCall:
            case Opcode::RTrigCall:
            case Opcode::FTrigCall:
                op.op = XOp::FbCall;
                op.b = index64;
                break;
            case Opcode::StoreArrayIndex:
            case Opcode::StoreStructField: {
                const bool array = in.opcode == Opcode::StoreArrayIndex;
                op.op = array ? XOp::StoreArrayIndex : XOp::StoreStructField;
                // `LoadVar s ... Store*; StoreVar s`: the aggregate is written back to its own
                // slot, so the slot's reference is let go before the element is replaced and
                // the node is changed in place instead of copied.
                if (pc + 1 < n) {
                    const stc::Instruction& next = instructions_[pc + 1];
                    if (next.opcode == Opcode::StoreVar) {
                        const auto s = static_cast<std::uint64_t>(
                            static_cast<std::int64_t>(next.operand.value_or(0)));
                        if (s < slots && !memory_.is_forced(s)) {
                            op.op =
                                array ? XOp::StoreArrayIndexInPlace : XOp::StoreStructFieldInPlace;
                            op.b = s;
                        }
                    }
                }
                break;
            }
            case Opcode::Concat:
                // Two or more arguments: the operand counts them.
                op.op = XOp::Builtin;
                op.arity = static_cast<std::uint16_t>(std::clamp<std::int32_t>(op.a, 2, 0xFFFF));
                break;
            default: {
                const int arity = builtin_arity(in.opcode);
                op.op = XOp::Builtin;
                op.arity = static_cast<std::uint16_t>(arity);
                break;
            }
        }
    }
    code_[n].op = XOp::End;
    for (Op& op : code_) op.plain = op.op;
    fuse();
}

namespace {
constexpr std::uint32_t kConstOperand = 0x80000000u;
}

void Vm::fuse() {
    fast_ = code_;
    fused_consts_.clear();
    const std::size_t n = instructions_.size();
    // An operand a fused op reads without touching the stack: a plain variable or a constant.
    const auto operand = [&](std::size_t pc, std::uint32_t& out) {
        const Op& op = code_[pc];
        switch (op.op) {
            case XOp::LoadVar:
                if (op.b >= kConstOperand) return false;
                out = static_cast<std::uint32_t>(op.b);
                return true;
            case XOp::PushDint:
                fused_consts_.push_back(PlcValue::Dint(op.a));
                break;
            case XOp::PushInt:
                fused_consts_.push_back(PlcValue::Int(static_cast<std::int16_t>(op.a)));
                break;
            case XOp::PushBool:
                fused_consts_.push_back(PlcValue::Bool(op.a != 0));
                break;
            case XOp::PushReal:
                fused_consts_.push_back(PlcValue::Real(std::bit_cast<float>(op.a)));
                break;
            case XOp::PushTime:
                fused_consts_.push_back(PlcValue::Time(op.a));
                break;
            default:
                return false;
        }
        out = kConstOperand | static_cast<std::uint32_t>(fused_consts_.size() - 1);
        return true;
    };
    const auto at = [&](std::size_t pc) { return pc < n ? code_[pc].op : XOp::End; };
    const auto plain_store = [&](std::size_t pc, std::uint32_t& slot) {
        if (at(pc) != XOp::StoreVar || code_[pc].b >= kConstOperand) return false;
        slot = static_cast<std::uint32_t>(code_[pc].b);
        return true;
    };
    const auto arith = [](XOp op, int which) -> std::optional<XOp> {
        // which: 0 two operands, 1 two operands and a store, 2 stack top and an operand, 3 that
        // and a store.
        static constexpr XOp kTable[3][4] = {
            {XOp::FuseAdd, XOp::FuseAddStore, XOp::FuseTopAdd, XOp::FuseTopAddStore},
            {XOp::FuseSub, XOp::FuseSubStore, XOp::FuseTopSub, XOp::FuseTopSubStore},
            {XOp::FuseMul, XOp::FuseMulStore, XOp::FuseTopMul, XOp::FuseTopMulStore}};
        const int row = op == XOp::Add ? 0 : op == XOp::Sub ? 1 : op == XOp::Mul ? 2 : -1;
        if (row < 0) return std::nullopt;
        return kTable[row][which];
    };
    const auto compare = [](XOp op) -> std::optional<XOp> {
        switch (op) {
            case XOp::Eq:
                return XOp::FuseEqJump;
            case XOp::Ne:
                return XOp::FuseNeJump;
            case XOp::Lt:
                return XOp::FuseLtJump;
            case XOp::Le:
                return XOp::FuseLeJump;
            case XOp::Gt:
                return XOp::FuseGtJump;
            case XOp::Ge:
                return XOp::FuseGeJump;
            default:
                return std::nullopt;
        }
    };
    // A forward conditional jump (or one out of the program) ends a fused test.
    const auto forward_jump = [&](std::size_t pc, Op& f) {
        if (at(pc) == XOp::JumpIfFalse) {
            f.target = code_[pc].b;
            f.out = false;
            return true;
        }
        if (at(pc) == XOp::JumpIfFalseOut) {
            f.target = pc;
            f.out = true;
            return true;
        }
        return false;
    };
    // A straight-line tree of plain operands and Add/Sub/Mul/Div that ends in a store or in a
    // comparison with a forward jump, evaluated at once: in integer registers when every leaf
    // is an Int or a Dint, in float registers when every node has a float operand, and on the
    // values node by node otherwise; each gives what the instructions one by one give. At least
    // `min_nodes` operations, so the short shapes keep their own ops.
    expr_leaf_codes_.clear();
    expr_nodes_.clear();
    const auto expression = [&](std::size_t pc, Op& f, std::uint32_t min_nodes) {
        const std::size_t const_mark = fused_consts_.size();
        const std::size_t leaf_mark = expr_leaf_codes_.size();
        const std::size_t node_mark = expr_nodes_.size();
        // Registers while parsing: a leaf number, or kNode + a node number.
        constexpr std::uint32_t kNode = 0x100;
        std::vector<std::uint32_t> stack;
        std::vector<std::uint32_t> nodes;  // op, l, r per node, as parsing registers
        std::uint32_t need = 0;
        std::size_t end = pc;
        for (; end < n; ++end) {
            const XOp op = code_[end].op;
            std::uint32_t code = 0;
            if (op == XOp::Add || op == XOp::Sub || op == XOp::Mul || op == XOp::Div) {
                if (stack.size() < 2 || nodes.size() / 3 >= kMaxExprNodes) break;
                const std::uint32_t r = stack.back();
                stack.pop_back();
                const std::uint32_t l = stack.back();
                stack.pop_back();
                nodes.push_back(op == XOp::Add   ? kExprAdd
                                : op == XOp::Sub ? kExprSub
                                : op == XOp::Mul ? kExprMul
                                                 : kExprDiv);
                nodes.push_back(l);
                nodes.push_back(r);
                stack.push_back(kNode + static_cast<std::uint32_t>(nodes.size() / 3 - 1));
                continue;
            }
            if (!operand(end, code)) break;
            // The same variable read twice is one leaf: nothing in between writes it.
            std::uint32_t leaf = 0;
            const std::size_t count = expr_leaf_codes_.size() - leaf_mark;
            while (leaf < count &&
                   (code & kConstOperand || expr_leaf_codes_[leaf_mark + leaf] != code))
                ++leaf;
            if (leaf == count) {
                if (count >= kMaxExprLeaves) break;
                expr_leaf_codes_.push_back(code);
            }
            stack.push_back(leaf);
            need = std::max<std::uint32_t>(need, static_cast<std::uint32_t>(stack.size()));
        }
        const auto node_count = static_cast<std::uint32_t>(nodes.size() / 3);
        const auto leaf_count = static_cast<std::uint32_t>(expr_leaf_codes_.size() - leaf_mark);
        const auto reg = [&](std::uint32_t r) {
            return static_cast<std::uint8_t>(r >= kNode ? leaf_count + (r - kNode) : r);
        };
        bool ok = false;
        // On floats a node costs about what an op of its own does: short expressions that
        // will most likely run on floats (by the variants the slots and constants have now)
        // keep the shorter fused ops.
        bool ints_likely = true;
        for (std::size_t k = leaf_mark; k < expr_leaf_codes_.size(); ++k) {
            const std::uint32_t code = expr_leaf_codes_[k];
            const PlcValue& v =
                code & kConstOperand ? fused_consts_[code & ~kConstOperand] : memory_.values_[code];
            if (!is_int_or_dint(v)) ints_likely = false;
        }
        if (plain_store(end, f.z) && !is_int_or_dint(memory_.values_[f.z])) ints_likely = false;
        if (!ints_likely) min_nodes = std::max<std::uint32_t>(min_nodes, 3);
        f.floats_first = !ints_likely;
        if (node_count >= min_nodes && node_count > 0) {
            if (stack.size() == 1 && plain_store(end, f.z)) {
                f.op = XOp::ExprStore;
                f.len = static_cast<std::uint32_t>(end + 1 - pc);
                ok = true;
            } else if (stack.size() == 2 && (stack[0] >= kNode || stack[1] >= kNode)) {
                static constexpr std::pair<XOp, ExprCmp> kCmps[] = {
                    {XOp::Eq, kCmpEq}, {XOp::Ne, kCmpNe}, {XOp::Lt, kCmpLt},
                    {XOp::Le, kCmpLe}, {XOp::Gt, kCmpGt}, {XOp::Ge, kCmpGe}};
                for (const auto& [op, cmp] : kCmps) {
                    if (at(end) == op && forward_jump(end + 1, f)) {
                        f.op = XOp::ExprJump;
                        f.aux = cmp;
                        f.rl = reg(stack[0]);
                        f.rr = reg(stack[1]);
                        f.len = static_cast<std::uint32_t>(end + 2 - pc);
                        ok = true;
                    }
                }
            }
        }
        if (!ok) {
            fused_consts_.resize(const_mark);
            expr_leaf_codes_.resize(leaf_mark);
            return false;
        }
        f.need = need;
        f.leaf0 = static_cast<std::uint32_t>(leaf_mark);
        f.leaves = leaf_count;
        f.node0 = static_cast<std::uint32_t>(node_mark);
        f.nodes = node_count;
        for (std::uint32_t k = 0; k < node_count; ++k) {
            const std::uint32_t l = nodes[3 * k + 1], r = nodes[3 * k + 2];
            auto op = static_cast<std::uint8_t>(nodes[3 * k]);
            if (k > 0 && l == kNode + k - 1)
                op |= kExprLeftAcc;
            else if (k > 0 && r == kNode + k - 1)
                op |= kExprRightAcc;
            expr_nodes_.push_back(ExprNode{op, reg(l), reg(r)});
        }
        // The guards of the float path (float_exact), after the nodes: the nodes of two leaves,
        // unless a leaf is a constant that is not an integer.
        const auto float_constant = [&](std::uint32_t leaf) {
            const std::uint32_t code = expr_leaf_codes_[leaf_mark + leaf];
            return (code & kConstOperand) &&
                   !is_arith_int(fused_consts_[code & ~kConstOperand].kind());
        };
        f.guards = 0;
        for (std::uint32_t k = 0; k < node_count; ++k) {
            const std::uint32_t l = nodes[3 * k + 1], r = nodes[3 * k + 2];
            if (l >= kNode || r >= kNode || float_constant(l) || float_constant(r)) continue;
            expr_nodes_.push_back(ExprNode{0, reg(l), reg(r)});
            ++f.guards;
        }
        // The same tree as a signed sum of terms, when it is one.
        std::vector<std::vector<ExprNode>> sums(node_count);
        const auto terms_of = [&](std::uint32_t r, std::vector<ExprNode>& out) {
            if (r < kNode) {
                out.push_back(ExprNode{0, reg(r), kOneRegister});
                return true;
            }
            const std::uint32_t k = r - kNode;
            if (sums[k].empty()) return false;
            out.insert(out.end(), sums[k].begin(), sums[k].end());
            return true;
        };
        for (std::uint32_t k = 0; k < node_count; ++k) {
            const std::uint32_t op = nodes[3 * k], l = nodes[3 * k + 1], r = nodes[3 * k + 2];
            std::vector<ExprNode>& sum = sums[k];
            if (op == kExprMul) {
                if (l < kNode && r < kNode) sum.push_back(ExprNode{0, reg(l), reg(r)});
            } else if (op == kExprAdd || op == kExprSub) {
                std::vector<ExprNode> right;
                if (terms_of(l, sum) && terms_of(r, right)) {
                    for (ExprNode& t : right) t.op ^= static_cast<std::uint8_t>(op == kExprSub);
                    sum.insert(sum.end(), right.begin(), right.end());
                } else {
                    sum.clear();
                }
            }
            if (sum.size() > kMaxExprNodes) sum.clear();
        }
        f.term0 = static_cast<std::uint32_t>(expr_nodes_.size());
        f.terms = 0;
        f.sum_base = 0;
        if (f.op == XOp::ExprStore && !sums[node_count - 1].empty()) {
            // Terms of constants alone are added up once; a constant that is not an Int or a
            // Dint leaves the sum unused.
            bool exact = true;
            const auto constant = [&](std::uint8_t r, std::int64_t& v) {
                if (r == kOneRegister) {
                    v = 1;
                    return true;
                }
                const std::uint32_t code = expr_leaf_codes_[leaf_mark + r];
                if (!(code & kConstOperand)) return false;
                if (!int_leaf(fused_consts_[code & ~kConstOperand], v)) exact = false;
                return true;
            };
            std::vector<ExprNode> kept;
            for (const ExprNode& t : sums[node_count - 1]) {
                std::int64_t a = 0, b = 0;
                if (constant(t.l, a) && constant(t.r, b)) {
                    const std::uint64_t product =
                        static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b);
                    f.sum_base = t.op ? f.sum_base - product : f.sum_base + product;
                } else {
                    kept.push_back(t);
                }
            }
            const auto group = [](const ExprNode& t) {
                return (t.r == kOneRegister ? 0 : 2) + (t.op ? 1 : 0);
            };
            std::stable_sort(kept.begin(), kept.end(), [&](const ExprNode& a, const ExprNode& b) {
                return group(a) < group(b);
            });
            std::uint32_t read = 0;
            for (const ExprNode& t : kept) {
                ++f.groups[group(t)];
                read = std::max<std::uint32_t>(read, t.l + 1u);
                if (t.r != kOneRegister) read = std::max<std::uint32_t>(read, t.r + 1u);
            }
            f.sum_leaves = read;
            if (exact && !kept.empty()) {
                f.terms = static_cast<std::uint32_t>(kept.size());
                expr_nodes_.insert(expr_nodes_.end(), kept.begin(), kept.end());
            } else {
                f.sum_base = 0;
            }
        }
        return true;
    };
    for (std::size_t pc = 0; pc < n; ++pc) {
        Op f = code_[pc];
        std::uint32_t x = 0, y = 0, z = 0;
        const std::size_t mark = fused_consts_.size();
        // A literal of a bit string (the code generator writes `PushDint k; IntToWord`): its
        // value is pushed at once.
        if (at(pc) == XOp::PushDint && at(pc + 1) == XOp::Builtin &&
            (code_[pc + 1].source == Opcode::IntToWord ||
             code_[pc + 1].source == Opcode::IntToDword)) {
            PlcValue literal = PlcValue::Dint(code_[pc].a);
            std::string unused;
            fused_consts_.push_back(call_builtin(code_[pc + 1].source, &literal, 1, unused));
            f.op = XOp::FuseConst;
            f.x = kConstOperand | static_cast<std::uint32_t>(fused_consts_.size() - 1);
            fast_[pc] = f;
            continue;
        }
        bool done = expression(pc, f, 2);
        if (!done && operand(pc, x)) {
            if (operand(pc + 1, y)) {
                f.x = x;
                f.y = y;
                if (auto op = arith(at(pc + 2), 0)) {
                    if (plain_store(pc + 3, z)) {
                        f.op = *arith(at(pc + 2), 1);
                        f.z = z;
                    } else {
                        f.op = *op;
                    }
                    done = true;
                } else if (auto cmp = compare(at(pc + 2)); cmp && forward_jump(pc + 3, f)) {
                    f.op = *cmp;
                    done = true;
                } else if (at(pc + 2) == XOp::LoadArrayIndex && !(x & kConstOperand)) {
                    if (forward_jump(pc + 3, f)) {
                        f.op = XOp::FuseElementJump;
                    } else {
                        f.op = XOp::FuseLoadElement;
                    }
                    done = true;
                } else if (!(x & kConstOperand) && operand(pc + 2, z) &&
                           at(pc + 3) == XOp::StoreArrayIndexInPlace && code_[pc + 3].b == x &&
                           plain_store(pc + 4, x)) {
                    f.op = XOp::FuseStoreElement;
                    f.z = z;
                    done = true;
                }
            }
            if (!done) {
                fused_consts_.resize(mark);
                if (operand(pc, y)) {
                    if (auto op = arith(at(pc + 1), 2)) {
                        f.y = y;
                        if (plain_store(pc + 2, z)) {
                            f.op = *arith(at(pc + 1), 3);
                            f.z = z;
                        } else {
                            f.op = *op;
                        }
                        done = true;
                    }
                }
            }
        }
        if (!done) {
            fused_consts_.resize(mark);
            done = expression(pc, f, 1);
        }
        if (!done) {
            // A loop's jump back to its fused test runs the test at once.
            if (code_[pc].op == XOp::JumpBack) {
                switch (fast_[code_[pc].b].op) {
                    case XOp::FuseEqJump:
                        fast_[pc].op = XOp::BackEq;
                        break;
                    case XOp::FuseNeJump:
                        fast_[pc].op = XOp::BackNe;
                        break;
                    case XOp::FuseLtJump:
                        fast_[pc].op = XOp::BackLt;
                        break;
                    case XOp::FuseLeJump:
                        fast_[pc].op = XOp::BackLe;
                        break;
                    case XOp::FuseGtJump:
                        fast_[pc].op = XOp::BackGt;
                        break;
                    case XOp::FuseGeJump:
                        fast_[pc].op = XOp::BackGe;
                        break;
                    default:
                        break;
                }
            }
            continue;
        }
        fast_[pc] = f;
    }
    // A loop's counting store followed by the jump back to its fused test: one step op that
    // stores, jumps and runs the test.
    for (std::size_t pc = 0; pc < n; ++pc) {
        Op& f = fast_[pc];
        const XOp op = f.op;
        if (op != XOp::FuseAddStore && op != XOp::FuseSubStore && op != XOp::FuseMulStore) continue;
        f.aux = op == XOp::FuseAddStore ? kExprAdd : op == XOp::FuseSubStore ? kExprSub : kExprMul;
        const std::size_t jump = pc + 4;
        if (jump >= n || code_[jump].op != XOp::JumpBack) continue;
        static constexpr std::pair<XOp, XOp> kSteps[] = {
            {XOp::FuseEqJump, XOp::StepEq}, {XOp::FuseNeJump, XOp::StepNe},
            {XOp::FuseLtJump, XOp::StepLt}, {XOp::FuseLeJump, XOp::StepLe},
            {XOp::FuseGtJump, XOp::StepGt}, {XOp::FuseGeJump, XOp::StepGe}};
        for (const auto& [test, step] : kSteps) {
            if (fast_[code_[jump].b].op != test) continue;
            f.op = step;
            f.target = code_[jump].b;
            // The store's own variable and Int or Dint constants on both sides.
            const Op& t = fast_[f.target];
            const auto exact_const = [&](std::uint32_t v, std::int32_t& out) {
                if (!(v & kConstOperand)) return false;
                std::int64_t k = 0;
                if (!int_leaf(fused_consts_[v & ~kConstOperand], k)) return false;
                out = static_cast<std::int32_t>(k);
                return true;
            };
            if (op != XOp::FuseMulStore && f.x == f.z && t.x == f.z && exact_const(t.y, f.limit)) {
                if (exact_const(f.y, f.by)) {
                    f.counts = true;
                    if (op == XOp::FuseSubStore)
                        f.by = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(f.by));
                } else if (op == XOp::FuseAddStore && !(f.y & kConstOperand)) {
                    f.counts_by_slot = true;
                }
            }
            f.need = static_cast<std::uint32_t>(jump - code_[jump].b + 1);  // the jump's cost
        }
    }
    const auto resolve = [&](std::uint32_t v) -> const PlcValue* {
        if (v & kConstOperand) return &fused_consts_[v & ~kConstOperand];
        return v < memory_.values_.size() ? &memory_.values_[v] : nullptr;
    };
    for (Op& f : fast_) {
        if (f.op < XOp::FuseAdd) continue;
        f.to = f.target < fast_.size() ? &fast_[f.target] : nullptr;
        f.px = resolve(f.x);
        f.py = resolve(f.y);
        f.pz = resolve(f.z);
    }
    expr_leaves_.clear();
    for (std::uint32_t code : expr_leaf_codes_) expr_leaves_.push_back(resolve(code));
}

void Vm::clear_stacks() {
    for (std::size_t i = 0; i < sp_; ++i) stack_[i] = PlcValue();
    sp_ = 0;
    frames_.clear();
}

std::size_t Vm::operand_stack_size() const { return sp_; }
std::vector<PlcValue> Vm::operand_stack() const {
    return std::vector<PlcValue>(stack_.begin(), stack_.begin() + static_cast<std::ptrdiff_t>(sp_));
}

bool Vm::grow_stack() {
    if (stack_.size() >= kMaxOperandStack) return false;
    stack_.resize(std::min(stack_.size() * 2, kMaxOperandStack));
    return true;
}

double Vm::elapsed_ms(Instant start) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_() - start).count();
    return static_cast<double>(std::max<std::int64_t>(us, 0)) / 1000.0;
}

// ------------------------------------------------------------------------------------------
// The interpreter loop. One instantiation per mode: Fast (a scan without breakpoints: no test
// per instruction), Breakpoints (a scan that stops at breakpoints) and Debug (step, continue
// and a paused scan going on: breakpoints, the instruction limit, the line being resumed and,
// for a step, the next line). Every mode looks at the clock and the interrupt requests at
// backward jumps and calls.
// ------------------------------------------------------------------------------------------

// Labels of the exits that a mode never takes stay unused.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-label"
template <Vm::Mode M>
[[gnu::flatten]] Vm::Exit Vm::run(std::uint64_t start_pc, bool test_first, std::uint64_t limit,
                                  bool step) {
    static void* const kLabels[] = {
#define BRANNOX_VM_LABEL(name) &&op_##name,
        BRANNOX_VM_OPS(BRANNOX_VM_LABEL)
#undef BRANNOX_VM_LABEL
    };
    const Op* const code = M == Mode::Fast ? fast_.data() : code_.data();
    const std::uint64_t n = instructions_.size();
    const std::uint8_t* const bp = bp_flags_.data();
    const std::uint64_t* const line_of = line_of_.data();
    const std::uint64_t* const step_line_of = step_line_of_.data();
    const InterruptRequests* const interrupts = interrupts_.get();
    PlcValue* const slots = memory_.values_.data();
    const PlcValue* const* const expr_leaves = expr_leaves_.data();
    const ExprNode* const expr_nodes = expr_nodes_.data();
    PlcValue* base = stack_.data();
    PlcValue* sp = base + sp_;
    PlcValue* top = base + stack_.size();
    std::int64_t budget = kWatchdogBudget;
    std::uint64_t executed = 0;
    // Debug: while resuming, breakpoints on the line the run resumes on are passed over until
    // an instruction of another line runs, so continue moves on to the next breakpoint.
    bool skipping = false;
    std::uint64_t skip_line = kNoLine;
    // Step: the line it started on; it stops before an instruction of another line.
    const std::uint64_t step_line = step ? step_line_of[start_pc] : kNoLine;
    std::uint64_t stop_pc = start_pc;
    const Op* ip = code + start_pc;
    // The index of the instruction at ip.
#define pc (static_cast<std::uint64_t>(ip - code))

#define VM_SAVE() (sp_ = static_cast<std::size_t>(sp - base))
#define VM_NEED(k)                                                                             \
    do {                                                                                       \
        if (static_cast<std::size_t>(sp - base) < static_cast<std::size_t>(k)) goto underflow; \
    } while (0)
#define VM_ROOM()                             \
    do {                                      \
        if (sp == top) {                      \
            VM_SAVE();                        \
            if (!grow_stack()) goto overflow; \
            base = stack_.data();             \
            sp = base + sp_;                  \
            top = base + stack_.size();       \
        }                                     \
    } while (0)
// Stack slots at and above sp hold empty values, so a push constructs in place; a pop
// leaves an empty value behind. Both avoid temporaries in the hot paths.
#define VM_POP()             \
    do {                     \
        --sp;                \
        sp->~PlcValue();     \
        new (sp) PlcValue(); \
    } while (0)
#define VM_PUSH(value) (new (sp++) PlcValue(value))
// `value` must not read `dst`: it is destroyed first.
#define VM_SET(dst, value)           \
    do {                             \
        PlcValue& dst_ = (dst);      \
        dst_.~PlcValue();            \
        new (&dst_) PlcValue(value); \
    } while (0)
#define VM_FETCH()                                                           \
    do {                                                                     \
        if constexpr (M == Mode::Debug) {                                    \
            if (skipping && line_of[pc] != skip_line) skipping = false;      \
            if (bp[pc] && !skipping) goto breakpoint_exit;                   \
            if (step) {                                                      \
                const std::uint64_t line_ = step_line_of[pc];                \
                if (line_ != kNoLine && line_ != step_line) goto pause_exit; \
            }                                                                \
            if (executed >= limit && pc < n) goto pause_exit;                \
            ++executed;                                                      \
        } else if constexpr (M == Mode::Breakpoints) {                       \
            if (bp[pc]) goto breakpoint_exit;                                \
        }                                                                    \
        goto* kLabels[static_cast<std::uint8_t>(ip->op)];                    \
    } while (0)
#define VM_NEXT()   \
    do {            \
        ++ip;       \
        VM_FETCH(); \
    } while (0)
#define VM_BUDGET(cost)                                                                      \
    do {                                                                                     \
        budget -= static_cast<std::int64_t>(cost);                                           \
        if (budget < 0) {                                                                    \
            budget = kWatchdogBudget;                                                        \
            if (interrupts && interrupts->load(std::memory_order_relaxed) != 0) [[unlikely]] \
                goto interrupt_exit;                                                         \
            const double t = elapsed_ms(scan_start_);                                        \
            if (t > static_cast<double>(config_.max_cycle_ms)) {                             \
                watchdog_t_ = t;                                                             \
                goto watchdog_exit;                                                          \
            }                                                                                \
        }                                                                                    \
    } while (0)
#define VM_ERROR(text)   \
    do {                 \
        error_ = (text); \
        goto error_exit; \
    } while (0)

    error_.clear();
    // First instruction: a fresh run tests its breakpoint; a resumed run executes it.
    if (M == Mode::Debug && !test_first) {
        skipping = true;
        skip_line = line_of[pc];
    }
    if constexpr (M != Mode::Fast) {
        if (test_first && bp[pc]) goto breakpoint_exit;
    }
    if constexpr (M == Mode::Debug) ++executed;
    goto* kLabels[static_cast<std::uint8_t>(ip->op)];

op_PushBool:
    VM_ROOM();
    VM_PUSH(PlcValue::Bool(ip->a != 0));
    VM_NEXT();
op_PushInt:
    VM_ROOM();
    VM_PUSH(PlcValue::Int(static_cast<std::int16_t>(ip->a)));
    VM_NEXT();
op_PushReal:
    VM_ROOM();
    VM_PUSH(PlcValue::Real(std::bit_cast<float>(ip->a)));
    VM_NEXT();
op_PushTime:
    VM_ROOM();
    VM_PUSH(PlcValue::Time(ip->a));
    VM_NEXT();
op_PushDint:
    VM_ROOM();
    VM_PUSH(PlcValue::Dint(ip->a));
    VM_NEXT();
op_PushConst:
    VM_ROOM();
    VM_PUSH(literals_[ip->b]);
    VM_NEXT();

op_LoadVar:
    VM_ROOM();
    VM_PUSH(slots[ip->b]);
    VM_NEXT();
op_LoadVarForced:
    VM_ROOM();
    VM_PUSH(*memory_.forced_values_[ip->b]);
    VM_NEXT();
op_LoadVarBad:
    VM_ERROR("LoadVar: slot " + std::to_string(ip->b) + " out of range");
op_StoreVar:
    VM_NEED(1);
    --sp;
    store_value(slots[ip->b], std::move(*sp));  // leaves no text or aggregate behind
    VM_NEXT();
op_StoreVarDrop:
    VM_NEED(1);
    VM_POP();
    VM_NEXT();
op_StoreVarBad:
    VM_NEED(1);
    VM_POP();
    VM_ERROR("Variable index " + std::to_string(ip->b) + " out of range");
op_LoadIo:
    VM_ROOM();
    if (ip->b < kIoDint0)
        VM_PUSH(memory_.images_[ip->b / kImageSize][ip->b % kImageSize]);
    else
        VM_PUSH(ip->b == kIoDint0 ? PlcValue::Dint(0) : PlcValue::Bool(false));
    VM_NEXT();
op_StoreIo:
    VM_NEED(1);
    if (ip->b < kIoDint0)
        memory_.images_[ip->b / kImageSize][ip->b % kImageSize] = std::move(*--sp);
    else
        VM_POP();
    VM_NEXT();

// Two Reals, the usual case of a float expression, without a value in between.
#define VM_ARITH(name, kind)                                                      \
    op_##name : {                                                                 \
        VM_NEED(2);                                                               \
        if (sp[-2].is(ValueKind::Real) && sp[-1].is(ValueKind::Real)) {           \
            const float v = real_arith(kind, sp[-2].as_real(), sp[-1].as_real()); \
            VM_POP();                                                             \
            VM_SET(sp[-1], PlcValue::Real(v));                                    \
        } else {                                                                  \
            PlcValue v = arith(kind, sp[-2], sp[-1]);                             \
            VM_POP();                                                             \
            VM_SET(sp[-1], std::move(v));                                         \
        }                                                                         \
        VM_NEXT();                                                                \
    }
    VM_ARITH(Add, Arith::Add)
    VM_ARITH(Sub, Arith::Sub)
    VM_ARITH(Mul, Arith::Mul)
    VM_ARITH(Div, Arith::Div)
    VM_ARITH(Modulo, Arith::Mod)
#undef VM_ARITH
op_Pow : {
    VM_NEED(2);
    const float r = as_f32(sp[-1]);
    const float l = as_f32(sp[-2]);
    VM_POP();
    VM_SET(sp[-1], PlcValue::Real(std::pow(l, r)));
    VM_NEXT();
}

op_Neg : {
    VM_NEED(1);
    PlcValue& v = sp[-1];
    switch (v.kind()) {
        case ValueKind::Int:
            v = PlcValue::Int(
                static_cast<std::int16_t>(0u - static_cast<std::uint16_t>(v.as_int())));
            break;
        case ValueKind::Dint:
            v = PlcValue::Dint(
                static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v.as_dint())));
            break;
        case ValueKind::Real:
            v = PlcValue::Real(
                std::bit_cast<float>(std::bit_cast<std::uint32_t>(v.as_real()) ^ 0x80000000u));
            break;
        default: {
            std::string text = "Neg: invalid type " + stc::plc_value_debug_text(v);
            VM_POP();
            VM_ERROR(std::move(text));
        }
    }
    VM_NEXT();
}

#define VM_COMPARE(name, oper)                                                   \
    op_##name : {                                                                \
        VM_NEED(2);                                                              \
        const PlcValue& l = sp[-2];                                              \
        const PlcValue& r = sp[-1];                                              \
        bool res;                                                                \
        if (is_int_or_dint(l) && is_int_or_dint(r))                              \
            res = int_or_dint(l) oper int_or_dint(r);                            \
        else                                                                     \
            res = compare_values(l, r, [](auto x, auto y) { return x oper y; }); \
        VM_POP();                                                                \
        VM_SET(sp[-1], PlcValue::Bool(res));                                     \
        VM_NEXT();                                                               \
    }
    VM_COMPARE(Eq, ==)
    VM_COMPARE(Ne, !=)
    VM_COMPARE(Lt, <)
    VM_COMPARE(Le, <=)
    VM_COMPARE(Gt, >)
    VM_COMPARE(Ge, >=)
#undef VM_COMPARE

#define VM_LOGIC(name, expr)                                            \
    op_##name : {                                                       \
        VM_NEED(2);                                                     \
        if (sp[-1].is(ValueKind::Bool) && sp[-2].is(ValueKind::Bool)) { \
            const bool r = sp[-1].as_bool(), l = sp[-2].as_bool();      \
            VM_POP();                                                   \
            VM_SET(sp[-1], PlcValue::Bool(expr));                       \
        } else {                                                        \
            PlcValue v = logic(Logic::name, sp[-2], sp[-1]);            \
            VM_POP();                                                   \
            VM_SET(sp[-1], std::move(v));                               \
        }                                                               \
        VM_NEXT();                                                      \
    }
    VM_LOGIC(And, l && r)
    VM_LOGIC(Or, l || r)
    VM_LOGIC(Xor, l != r)
#undef VM_LOGIC
op_Not:
    VM_NEED(1);
    if (sp[-1].is(ValueKind::Bool)) {
        const bool v = sp[-1].as_bool();
        VM_SET(sp[-1], PlcValue::Bool(!v));
    } else {
        PlcValue v = logic_not(sp[-1]);
        VM_SET(sp[-1], std::move(v));
    }
    VM_NEXT();

#define VM_SHIFT(name)                                       \
    op_##name : {                                            \
        VM_NEED(2);                                          \
        {                                                    \
            PlcValue v = shift(Shift::name, sp[-2], sp[-1]); \
            VM_POP();                                        \
            VM_SET(sp[-1], std::move(v));                    \
        }                                                    \
        VM_NEXT();                                           \
    }
    VM_SHIFT(Shl)
    VM_SHIFT(Shr)
    VM_SHIFT(Rol)
    VM_SHIFT(Ror)
#undef VM_SHIFT

op_Jump:
    ip = code + ip->b;
    VM_FETCH();
op_JumpBack:
    VM_BUDGET(pc - ip->b + 1);
    ip = code + ip->b;
    VM_FETCH();
op_JumpOut:
    stop_pc = pc;
    goto end_exit;
op_JumpIfFalse : {
    VM_NEED(1);
    const bool c = as_bool(sp[-1]);
    VM_POP();
    if (c) VM_NEXT();
    ip = code + ip->b;
    VM_FETCH();
}
op_JumpIfFalseBack : {
    VM_NEED(1);
    const bool c = as_bool(sp[-1]);
    VM_POP();
    if (c) VM_NEXT();
    VM_BUDGET(pc - ip->b + 1);
    ip = code + ip->b;
    VM_FETCH();
}
op_JumpIfFalseOut : {
    VM_NEED(1);
    const bool c = as_bool(sp[-1]);
    VM_POP();
    if (c) VM_NEXT();
    stop_pc = pc;
    goto end_exit;
}
op_Nop:
    VM_NEXT();

op_CallPou : {
    if (frames_.size() >= kMaxCallDepth) VM_ERROR(call_overflow_text());
    // The arguments of a call statement are pushed before the call and nothing in the called
    // POU consumes them: they are dropped here, so repeated calls do not pile them up.
    PlcValue* const frame_base = base + (frames_.empty() ? 0 : frames_.back().stack_base);
    while (sp > frame_base) VM_POP();
    frames_.push_back(Frame{pc + 1, static_cast<std::size_t>(sp - base)});
    VM_BUDGET(16);
    if (ip->b >= n) {
        stop_pc = pc;
        goto end_exit;
    }
    ip = code + ip->b;
    VM_FETCH();
}
op_Return:
op_Halt : {
    if (frames_.empty()) {
        stop_pc = pc;
        goto end_exit;
    }
    // Back to the caller: what the called POU left on the stack is dropped with its frame.
    const Frame f = frames_.back();
    frames_.pop_back();
    PlcValue* const keep = base + f.stack_base;
    while (sp > keep) VM_POP();
    if (f.return_pc >= n) {
        stop_pc = pc;
        goto end_exit;
    }
    ip = code + f.return_pc;
    VM_FETCH();
}

op_FbCall : {
    VM_SAVE();
    {
        auto r = fb_call(*ip);
        sp = base + sp_;
        if (!r) VM_ERROR(std::move(r.error()));
    }
    VM_NEXT();
}

op_Builtin : {
    const std::size_t k = ip->arity;
    VM_NEED(k);
    {
        // error_ is empty while the run goes on: a built-in sets it only when it fails.
        PlcValue result = call_builtin(ip->source, sp - k, k, error_);
        for (std::size_t i = 0; i < k; ++i) VM_POP();
        if (!error_.empty()) [[unlikely]]
            goto error_exit;
        VM_PUSH(std::move(result));
    }
    VM_NEXT();
}

op_Mux : {
    // k and m - 1 inputs; a count of 0 (or none) takes nothing and gives Dint 0.
    const std::size_t m = ip->a > 0 ? static_cast<std::size_t>(ip->a) : 0;
    if (m == 0) {
        VM_ROOM();
        VM_PUSH(PlcValue::Dint(0));
        VM_NEXT();
    }
    VM_NEED(m);
    PlcValue* const args = sp - m;
    const auto k = static_cast<std::uint32_t>(as_i32(args[0]));
    {
        PlcValue result = k < m - 1 ? std::move(args[1 + k]) : PlcValue::Dint(0);
        while (sp > args) VM_POP();
        VM_PUSH(std::move(result));
    }
    VM_NEXT();
}

op_LoadArrayIndex : {
    VM_NEED(2);
    PlcValue& arr = sp[-2];
    const auto index = static_cast<std::uint32_t>(as_i32(sp[-1]));
    VM_POP();
    if (!arr.is(ValueKind::Array)) {
        std::string text = "LoadArrayIndex: not an array, got " + std::string(type_name_of(arr));
        VM_POP();
        VM_ERROR(std::move(text));
    }
    const auto& items = arr.items();
    {
        PlcValue element = index < items.size() ? items[index] : PlcValue::Dint(0);
        arr = std::move(element);
    }
    VM_NEXT();
}
op_StoreArrayIndex:
op_StoreArrayIndexInPlace : {
    VM_NEED(3);
    PlcValue& arr = sp[-3];
    if (!arr.is(ValueKind::Array)) {
        std::string text = "StoreArrayIndex: not an array, got " + std::string(type_name_of(arr));
        VM_POP();
        VM_POP();
        VM_POP();
        VM_ERROR(std::move(text));
    }
    const auto index = static_cast<std::uint32_t>(as_i32(sp[-2]));
    if (ip->op == XOp::StoreArrayIndexInPlace) {
        // The StoreVar that follows puts the array back; nothing can observe the slot in
        // between unless the run stops there.
        bool safe = true;
        if constexpr (M == Mode::Breakpoints) safe = !bp[pc + 1];
        if constexpr (M == Mode::Debug) safe = false;  // a step or a limit may stop there
        PlcValue& slot = slots[ip->b];
        if (safe && slot.is(ValueKind::Array) && slot.scalar_bits() == arr.scalar_bits())
            slot = PlcValue();
    }
    if (index < arr.items().size()) store_keeping_kind(arr.items_mut()[index], std::move(sp[-1]));
    VM_POP();
    VM_POP();
    VM_NEXT();
}
op_ArrayLen : {
    VM_NEED(1);
    const auto len =
        static_cast<std::int32_t>(sp[-1].is(ValueKind::Array) ? sp[-1].items().size() : 0);
    VM_SET(sp[-1], PlcValue::Dint(len));
    VM_NEXT();
}
op_LoadStructField : {
    VM_NEED(1);
    PlcValue& st = sp[-1];
    if (!st.is(ValueKind::Struct)) {
        std::string text = "LoadStructField: not a struct, got " + std::string(type_name_of(st));
        VM_POP();
        VM_ERROR(std::move(text));
    }
    const auto field = static_cast<std::uint64_t>(static_cast<std::int64_t>(ip->a));
    const auto& fields = st.fields();
    {
        PlcValue value = field < fields.size() ? fields[field].value : PlcValue::Dint(0);
        st = std::move(value);
    }
    VM_NEXT();
}
op_StoreStructField:
op_StoreStructFieldInPlace : {
    VM_NEED(2);
    PlcValue& st = sp[-1];
    if (!st.is(ValueKind::Struct)) {
        std::string text = "StoreStructField: not a struct, got " + std::string(type_name_of(st));
        VM_POP();
        VM_POP();
        VM_ERROR(std::move(text));
    }
    if (ip->op == XOp::StoreStructFieldInPlace) {
        bool safe = true;
        if constexpr (M == Mode::Breakpoints) safe = !bp[pc + 1];
        if constexpr (M == Mode::Debug) safe = false;  // a step or a limit may stop there
        PlcValue& slot = slots[ip->b];
        if (safe && slot.is(ValueKind::Struct) && slot.scalar_bits() == st.scalar_bits())
            slot = PlcValue();
    }
    const auto field = static_cast<std::uint64_t>(static_cast<std::int64_t>(ip->a));
    if (field < st.fields().size())
        store_keeping_kind(st.fields_mut()[field].value, std::move(sp[-2]));
    sp[-2] = std::move(st);
    --sp;
    VM_NEXT();
}

// Fused sequences (scans without breakpoints only). Each does what its instructions do one
// by one, without the operand stack; where that could differ (a full stack, a value that is
// not an array) it runs its first instruction alone instead.
#define VM_PLAIN() goto* kLabels[static_cast<std::uint8_t>(ip->plain)]
#define VM_SKIP_N(k) \
    do {             \
        ip += (k);   \
        VM_FETCH();  \
    } while (0)
#define VM_BRANCH(cond, k)        \
    do {                          \
        if (cond) VM_SKIP_N(k);   \
        if (ip->out) {            \
            stop_pc = ip->target; \
            goto end_exit;        \
        }                         \
        ip = ip->to;              \
        VM_FETCH();               \
    } while (0)
#define VM_FUSED_ARITH(name)                                  \
    op_Fuse##name : {                                         \
        if (top - sp < 2) VM_PLAIN();                         \
        VM_PUSH(arith(Arith::name, *ip->px, *ip->py));        \
        VM_SKIP_N(3);                                         \
    }                                                         \
    op_Fuse##name##Store : {                                  \
        if (top - sp < 2) VM_PLAIN();                         \
        store_arith(slots[ip->z], ip->aux, *ip->px, *ip->py); \
        VM_SKIP_N(4);                                         \
    }                                                         \
    op_FuseTop##name : {                                      \
        if (sp == base || sp == top) VM_PLAIN();              \
        {                                                     \
            PlcValue v = arith(Arith::name, sp[-1], *ip->py); \
            VM_SET(sp[-1], std::move(v));                     \
        }                                                     \
        VM_SKIP_N(2);                                         \
    }                                                         \
    op_FuseTop##name##Store : {                               \
        if (sp == base || sp == top) VM_PLAIN();              \
        {                                                     \
            PlcValue v = arith(Arith::name, sp[-1], *ip->py); \
            VM_POP();                                         \
            store_value(slots[ip->z], std::move(v));          \
        }                                                     \
        VM_SKIP_N(3);                                         \
    }
    VM_FUSED_ARITH(Add)
    VM_FUSED_ARITH(Sub)
    VM_FUSED_ARITH(Mul)
#undef VM_FUSED_ARITH

#define VM_FUSED_COMPARE(name, oper)                                             \
    op_Fuse##name##Jump : {                                                      \
        if (top - sp < 2) VM_PLAIN();                                            \
        const PlcValue& l = (*ip->px);                                           \
        const PlcValue& r = (*ip->py);                                           \
        bool res;                                                                \
        if (is_int_or_dint(l) && is_int_or_dint(r))                              \
            res = int_or_dint(l) oper int_or_dint(r);                            \
        else                                                                     \
            res = compare_values(l, r, [](auto x, auto y) { return x oper y; }); \
        VM_BRANCH(res, 4);                                                       \
    }                                                                            \
    op_Back##name : VM_BUDGET(pc - ip->b + 1);                                   \
    ip = code + ip->b;                                                           \
    goto op_Fuse##name##Jump;
    VM_FUSED_COMPARE(Eq, ==)
    VM_FUSED_COMPARE(Ne, !=)
    VM_FUSED_COMPARE(Lt, <)
    VM_FUSED_COMPARE(Le, <=)
    VM_FUSED_COMPARE(Gt, >)
    VM_FUSED_COMPARE(Ge, >=)
#undef VM_FUSED_COMPARE

op_FuseConst:
    if (sp == top) VM_PLAIN();
    VM_PUSH(*ip->px);
    VM_SKIP_N(2);

op_FuseLoadElement : {
    const PlcValue& arr = slots[ip->x];
    if (!arr.is(ValueKind::Array) || top - sp < 2) VM_PLAIN();
    const auto index = static_cast<std::uint32_t>(as_i32((*ip->py)));
    const auto& items = arr.items();
    if (index < items.size())
        VM_PUSH(items[index]);
    else
        VM_PUSH(PlcValue::Dint(0));
    VM_SKIP_N(3);
}
op_FuseElementJump : {
    const PlcValue& arr = slots[ip->x];
    if (!arr.is(ValueKind::Array) || top - sp < 2) VM_PLAIN();
    const std::uint32_t index = index_of(*ip->py);
    const auto& items = arr.items();
    VM_BRANCH(index < items.size() ? truth(items[index]) : false, 4);
}
op_FuseStoreElement : {
    PlcValue& arr = slots[ip->x];
    if (!arr.is(ValueKind::Array) || top - sp < 3) VM_PLAIN();
    const std::uint32_t index = index_of(*ip->py);
    if (index < arr.items().size()) {
        PlcValue& element = arr.items_mut()[index];
        const PlcValue& value = *ip->pz;
        if (element.kind() == value.kind() && !value.is_heap())
            VM_SET(element, value);  // the same scalar variant: nothing to retain or release
        else if (element.kind() == value.kind())
            element = value;
        else
            store_converting(element, PlcValue(value));
    }
    VM_SKIP_N(5);
}

// A fused expression: its leaves into registers, then its nodes in order (eval_nodes).
// In integers when every leaf is an Int or a Dint; `ok` tells whether they were.
#define VM_EVAL_INT_EXPR(regs, ok)                                                            \
    do {                                                                                      \
        ok = load_leaves(expr_leaves + ip->leaf0, regs, ip->leaves);                          \
        if (ok) acc = eval_nodes<false>(expr_nodes + ip->node0, regs, ip->leaves, ip->nodes); \
    } while (0)
// A signed sum of terms in integers, when every leaf the terms read is an Int or a Dint: the
// sum modulo 2^64 has the low 32 bits of the tree the terms come from.
#define VM_EVAL_SUM(regs, ok)                                            \
    do {                                                                 \
        ok = load_leaves(expr_leaves + ip->leaf0, regs, ip->sum_leaves); \
        if (!ok) break;                                                  \
        std::uint64_t sum = ip->sum_base;                                \
        const ExprNode* term = expr_nodes + ip->term0;                   \
        term = sum_group<false, false>(term, ip->groups[0], regs, sum);  \
        term = sum_group<false, true>(term, ip->groups[1], regs, sum);   \
        term = sum_group<true, false>(term, ip->groups[2], regs, sum);   \
        sum_group<true, true>(term, ip->groups[3], regs, sum);           \
        acc = wrap_i32(static_cast<std::int64_t>(sum));                  \
    } while (0)
// In floats, when every node has a float operand.
#define VM_FLOAT_EXACT() \
    float_exact(expr_nodes + ip->node0 + ip->nodes, ip->guards, expr_leaves + ip->leaf0)
#define VM_EVAL_EXPR(regs)                                                           \
    do {                                                                             \
        load_leaves(expr_leaves + ip->leaf0, regs, ip->leaves);                      \
        acc = eval_nodes<true>(expr_nodes + ip->node0, regs, ip->leaves, ip->nodes); \
    } while (0)
// The integer path and the float path never both apply (every node of two integers has a
// guard); which is tried first follows the variants the leaves had when the program was loaded.
op_ExprStore : {
    if (static_cast<std::size_t>(top - sp) < ip->need) VM_PLAIN();
    PlcValue& dst = slots[ip->z];
    if (!ip->floats_first || !VM_FLOAT_EXACT()) {
        {
            std::int64_t regs[kMaxExprLeaves + kMaxExprNodes + 1];
            std::int64_t acc = 0;
            bool ok;
            if (ip->terms)
                VM_EVAL_SUM(regs, ok);
            else
                VM_EVAL_INT_EXPR(regs, ok);
            if (ok) {
                store_dint(dst, acc);
                VM_SKIP_N(ip->len);
            }
        }
        if (ip->floats_first || !VM_FLOAT_EXACT()) {
            {
                PlcValue values[kMaxExprNodes];
                PlcValue v = eval_values(expr_nodes + ip->node0, ip->nodes, expr_leaves + ip->leaf0,
                                         ip->leaves, values);
                store_value(dst, std::move(v));
            }
            VM_SKIP_N(ip->len);
        }
    }
    {
        float regs[kMaxExprLeaves + kMaxExprNodes];
        float acc = 0.0f;
        VM_EVAL_EXPR(regs);
        store_real(dst, acc);
    }
    VM_SKIP_N(ip->len);
}
op_ExprJump : {
    if (static_cast<std::size_t>(top - sp) < ip->need) VM_PLAIN();
    if (!ip->floats_first || !VM_FLOAT_EXACT()) {
        {
            std::int64_t regs[kMaxExprLeaves + kMaxExprNodes];
            std::int64_t acc = 0;
            bool ok;
            VM_EVAL_INT_EXPR(regs, ok);
            static_cast<void>(acc);  // a test reads both sides' registers
            if (ok) VM_BRANCH(expr_compare(ip->aux, regs[ip->rl], regs[ip->rr]), ip->len);
        }
        if (ip->floats_first || !VM_FLOAT_EXACT()) {
            bool res;
            {
                // Left by its closing brace, not by a jump, so the values are released.
                PlcValue values[kMaxExprNodes];
                eval_values(expr_nodes + ip->node0, ip->nodes, expr_leaves + ip->leaf0, ip->leaves,
                            values);
                const auto side = [&](std::uint8_t r) -> const PlcValue& {
                    return r < ip->leaves ? *expr_leaves[ip->leaf0 + r] : values[r - ip->leaves];
                };
                res = compare_by(ip->aux, side(ip->rl), side(ip->rr));
            }
            VM_BRANCH(res, ip->len);
        }
    }
    float regs[kMaxExprLeaves + kMaxExprNodes];
    float acc = 0.0f;
    VM_EVAL_EXPR(regs);
    static_cast<void>(acc);
    VM_BRANCH(expr_compare(ip->aux, regs[ip->rl], regs[ip->rr]), ip->len);
}
#undef VM_FLOAT_EXACT
#undef VM_EVAL_EXPR
#undef VM_EVAL_INT_EXPR
#undef VM_EVAL_SUM

// A loop's counting store, its jump back (which counts for the watchdog) and the loop's test.
#define VM_STEP(name, oper)                                                                     \
    op_Step##name : {                                                                           \
        if (top - sp < 2) VM_PLAIN();                                                           \
        PlcValue& counter = slots[ip->z];                                                       \
        std::int64_t now = 0;                                                                   \
        std::int64_t by = ip->by;                                                               \
        const bool counted =                                                                    \
            ip->counts ? int_leaf(counter, now)                                                 \
                       : ip->counts_by_slot && int_leaf(counter, now) && int_leaf(*ip->py, by); \
        if (counted) [[likely]]                                                                 \
            store_dint(counter, wrap_i32(now + by));                                            \
        else                                                                                    \
            store_arith(counter, ip->aux, *ip->px, *ip->py);                                    \
        budget -= ip->need;                                                                     \
        if (budget < 0) [[unlikely]] {                                                          \
            /* The clock is read at the jump's own instruction, as the jump alone does. */      \
            ip += 4;                                                                            \
            budget = 0;                                                                         \
            VM_BUDGET(1);                                                                       \
            ip = code + ip->b;                                                                  \
            goto op_Fuse##name##Jump;                                                           \
        }                                                                                       \
        if (counted) [[likely]] {                                                               \
            const bool res = int_or_dint(counter) oper ip->limit;                               \
            ip = ip->to;                                                                        \
            VM_BRANCH(res, 4);                                                                  \
        }                                                                                       \
        ip = ip->to;                                                                            \
        goto op_Fuse##name##Jump;                                                               \
    }
    VM_STEP(Eq, ==)
    VM_STEP(Ne, !=)
    VM_STEP(Lt, <)
    VM_STEP(Le, <=)
    VM_STEP(Gt, >)
    VM_STEP(Ge, >=)
#undef VM_STEP

#undef VM_PLAIN
#undef VM_SKIP_N
#undef VM_BRANCH

op_End:
    // Reached by running past the last instruction.
    if constexpr (M == Mode::Debug) --executed;
    stop_pc = n == 0 ? 0 : n - 1;
    goto end_exit;

end_exit:
    VM_SAVE();
    current_pc_ = stop_pc;
    return Exit::End;
pause_exit:
    VM_SAVE();
    current_pc_ = pc;
    return Exit::Paused;
breakpoint_exit:
    VM_SAVE();
    current_pc_ = pc;
    return Exit::Breakpoint;
watchdog_exit:
    VM_SAVE();
    current_pc_ = pc;
    return Exit::Watchdog;
interrupt_exit:
    VM_SAVE();
    current_pc_ = pc;
    return Exit::Interrupted;
underflow:
    while (sp > base) VM_POP();
    error_ = "Stack underflow";
    goto error_exit;
overflow:
    error_ = stack_overflow_text();
    goto error_exit;
error_exit:
    VM_SAVE();
    current_pc_ = pc;
    return Exit::Error;

#undef VM_SAVE
#undef VM_NEED
#undef VM_ROOM
#undef VM_POP
#undef VM_PUSH
#undef VM_SET
#undef VM_FETCH
#undef VM_NEXT
#undef VM_BUDGET
#undef VM_ERROR
#undef pc
}
#pragma GCC diagnostic pop

// ------------------------------------------------------------------------------------------
// Standard function blocks.
// ------------------------------------------------------------------------------------------

namespace {

std::int32_t elapsed_ms_i32(Instant now, Instant start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    // Saturates instead of wrapping after 24.8 days.
    if (ms <= 0) return 0;
    if (ms > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(ms);
}

template <typename T>
Result<> grow_to(std::vector<T>& list, std::uint64_t instance, std::string_view what) {
    if (instance >= kMaxFbInstances)
        return fail(std::string(what) + ": instance " + std::to_string(instance) +
                    " beyond the limit of " + std::to_string(kMaxFbInstances) + " instances");
    if (list.size() <= instance) list.resize(instance + 1);
    return Ok{};
}

}  // namespace

Result<> Vm::fb_call(const Op& op) {
    PlcValue* const base = stack_.data();
    PlcValue* sp = base + sp_;
    const auto pops = [&](std::size_t k) -> bool {
        if (sp_ >= k) return true;
        for (std::size_t i = 0; i < sp_; ++i) base[i] = PlcValue();
        sp_ = 0;
        return false;
    };
    switch (op.source) {
        case Opcode::TonCall:
        case Opcode::TofCall:
        case Opcode::TpCall: {
            if (!pops(2)) return fail("Stack underflow");
            const bool in = as_bool(sp[-1]);
            const std::int32_t pt = as_i32(sp[-2]);
            if (auto r = grow_to(timers_, op.b, stc::opcode_name(op.source)); !r) {
                sp[-1] = PlcValue();
                sp[-2] = PlcValue();
                sp_ -= 2;
                return r;
            }
            TimerState& t = timers_[op.b];
            t.kind = op.source == Opcode::TonCall ? 0 : op.source == Opcode::TofCall ? 1 : 2;
            t.pt = pt;
            std::optional<Instant> now_cache;
            const auto now = [&] {
                if (!now_cache) now_cache = clock_();
                return *now_cache;
            };
            // ET runs from the start instant up to PT and stays there, as IEC 61131-3 defines
            // it; answers whether PT has been reached.
            const auto measure = [&] {
                const std::int32_t elapsed = elapsed_ms_i32(now(), *t.start);
                t.et = std::min(elapsed, std::max<std::int32_t>(t.pt, 0));
                return elapsed >= t.pt;
            };
            switch (t.kind) {
                case 0:  // TON
                    if (in) {
                        if (!t.start) t.start = now();
                        t.q = measure();
                    } else {
                        t.start.reset();
                        t.et = 0;
                        t.q = false;
                    }
                    break;
                case 1:  // TOF
                    if (in) {
                        t.q = true;
                        t.start.reset();
                        t.et = 0;
                    } else if (t.prev_in) {
                        t.start = now();
                        if (measure()) t.q = false;
                    } else if (t.start) {
                        if (measure()) t.q = false;
                    }
                    break;
                default:  // TP
                    if (in && !t.prev_in) {
                        t.start = now();
                        t.q = true;
                        if (measure()) t.q = false;
                    } else if (t.start && t.q) {
                        if (measure()) t.q = false;
                    }
                    break;
            }
            t.prev_in = in;
            sp[-2] = PlcValue::Time(t.et);
            sp[-1] = PlcValue::Bool(t.q);
            return Ok{};
        }
        case Opcode::CtuCall:
        case Opcode::CtdCall: {
            if (!pops(3)) return fail("Stack underflow");
            const bool edge_in = as_bool(sp[-1]);  // CU or CD
            const bool reset = as_bool(sp[-2]);    // R or LD
            const std::int32_t pv = as_i32(sp[-3]);
            auto r = grow_to(counters_, op.b, stc::opcode_name(op.source));
            if (!r) {
                for (int i = 1; i <= 3; ++i) sp[-i] = PlcValue();
                sp_ -= 3;
                return r;
            }
            CounterState& c = counters_[op.b];
            c.pv = pv;
            if (op.source == Opcode::CtuCall) {
                if (reset) {
                    c.cv = 0;
                    c.q = false;
                } else {
                    if (edge_in && !c.prev_cu)
                        c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) + 1u);
                    c.q = c.cv >= c.pv;
                }
                c.prev_cu = edge_in;
            } else {
                if (reset) {
                    c.cv = c.pv;
                    c.q = false;
                } else {
                    if (edge_in && !c.prev_cd)
                        c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) - 1u);
                    c.q = c.cv <= 0;
                }
                c.prev_cd = edge_in;
            }
            sp[-3] = PlcValue::Dint(c.cv);
            sp[-2] = PlcValue::Bool(c.q);
            sp[-1] = PlcValue();
            sp_ -= 1;
            return Ok{};
        }
        case Opcode::CtudCall: {
            if (!pops(5)) return fail("Stack underflow");
            const bool cu = as_bool(sp[-1]);
            const bool reset = as_bool(sp[-2]);
            const bool cd = as_bool(sp[-3]);
            const bool load = as_bool(sp[-4]);
            const std::int32_t pv = as_i32(sp[-5]);
            auto r = grow_to(counters_, op.b, "CtudCall");
            if (!r) {
                for (int i = 1; i <= 5; ++i) sp[-i] = PlcValue();
                sp_ -= 5;
                return r;
            }
            CounterState& c = counters_[op.b];
            c.kind = 2;
            c.pv = pv;
            if (reset) {
                c.cv = 0;
            } else if (load) {
                c.cv = c.pv;
            } else {
                if (cu && !c.prev_cu)
                    c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) + 1u);
                if (cd && !c.prev_cd)
                    c.cv = static_cast<std::int32_t>(static_cast<std::uint32_t>(c.cv) - 1u);
            }
            c.q = c.cv >= c.pv;
            c.prev_cu = cu;
            c.prev_cd = cd;
            sp[-5] = PlcValue::Dint(c.cv);
            sp[-4] = PlcValue::Bool(c.q);
            for (int i = 1; i <= 3; ++i) sp[-i] = PlcValue();
            sp_ -= 3;
            return Ok{};
        }
        case Opcode::RTrigCall:
        case Opcode::FTrigCall: {
            if (!pops(1)) return fail("Stack underflow");
            const bool clk = as_bool(sp[-1]);
            if (op.b >= kMaxFbInstances || edge_bits_.size() <= op.b) {
                auto r = grow_to(edge_bits_, op.b, stc::opcode_name(op.source));
                if (!r) {
                    sp[-1] = PlcValue();
                    sp_ -= 1;
                    return r;
                }
            }
            const bool prev = edge_bits_[op.b];
            const bool q = op.source == Opcode::RTrigCall ? (clk && !prev) : (!clk && prev);
            edge_bits_[op.b] = clk;
            sp[-1] = PlcValue::Bool(q);
            return Ok{};
        }
        default:
            return Ok{};
    }
}

// ------------------------------------------------------------------------------------------
// Scan cycle, statistics and watchdog.
// ------------------------------------------------------------------------------------------

std::string Vm::watchdog_error(double t) {
    run_state_ =
        RunState{RunState::Kind::Error, "Cycle time " + format_ms(t) + "ms exceeded watchdog " +
                                            std::to_string(config_.max_cycle_ms) + "ms"};
    return "Watchdog timeout: " + format_ms(t) + "ms";
}

void Vm::count_scan(double t) {
    const auto n = static_cast<double>(cycle_count_);
    avg_cycle_ms_ = (n * avg_cycle_ms_ + t) / (n + 1.0);
    ++cycle_count_;
    last_cycle_ms_ = t;
    if (t > max_cycle_ms_) max_cycle_ms_ = t;
    if (history_.size() < kCycleHistoryLength) {
        history_.push_back(t);
    } else {
        history_[history_head_] = t;
        history_head_ = (history_head_ + 1) % kCycleHistoryLength;
    }
}

CycleStats Vm::stats() const {
    CycleStats s;
    s.cycle_history.reserve(history_.size());
    for (std::size_t i = 0; i < history_.size(); ++i)
        s.cycle_history.push_back(history_[(history_head_ + i) % history_.size()]);
    s.cycle_count = cycle_count_;
    s.last_cycle_ms = last_cycle_ms_;
    s.avg_cycle_ms = avg_cycle_ms_;
    s.max_cycle_ms = max_cycle_ms_;
    return s;
}

// A scan begins at instruction 0 with cleared stacks; its end brings back `completes_to`.
void Vm::begin_scan(RunState::Kind completes_to) {
    scan_start_ = clock_();
    clear_stacks();
    current_pc_ = 0;
    completes_to_ = completes_to;
}

// A paused scan runs on: the time it was paused does not count as its running time.
void Vm::continue_scan() { scan_start_ += clock_() - paused_at_; }

void Vm::suspend_scan() {
    paused_at_ = clock_();
    resume_ = Resume::AtPc;
    run_state_ = RunState{RunState::Kind::Paused, {}};
}

// What a run's exit means for the scan: paused (still in progress), abandoned (an error or an
// interrupt), or ended, counted and checked against the watchdog.
Result<Ok> Vm::end_scan(Exit e) {
    switch (e) {
        case Exit::Breakpoint:
        case Exit::Paused:
            suspend_scan();
            return Ok{};
        case Exit::Error:
            resume_ = Resume::FromStart;
            return fail(error_);
        case Exit::Interrupted:
            resume_ = Resume::FromStart;
            run_state_ = RunState{RunState::Kind::Stopped, {}};
            return Ok{};
        case Exit::End:
        case Exit::Watchdog:
            break;
    }
    resume_ = Resume::FromStart;
    const double t = e == Exit::Watchdog ? watchdog_t_ : elapsed_ms(scan_start_);
    count_scan(t);
    run_state_ = RunState{completes_to_, {}};
    if (e == Exit::Watchdog || t > static_cast<double>(config_.max_cycle_ms))
        return fail(watchdog_error(t));
    return Ok{};
}

Result<CycleStats> Vm::run_scan_cycle() {
    Exit e;
    if (scan_in_progress()) {
        // Finishes the paused scan, up to the next breakpoint.
        continue_scan();
        run_state_ = RunState{RunState::Kind::Running, {}};
        e = run<Mode::Debug>(current_pc_, false, std::numeric_limits<std::uint64_t>::max(), false);
    } else {
        begin_scan(RunState::Kind::Running);
        run_state_ = RunState{RunState::Kind::Running, {}};
        e = breakpoints_.empty() ? run<Mode::Fast>(0, true, 0, false)
                                 : run<Mode::Breakpoints>(0, true, 0, false);
    }
    auto ended = end_scan(e);
    if (!ended) return fail(std::move(ended).error());
    return stats();
}

void Vm::stop() {
    resume_ = Resume::FromStart;
    run_state_ = RunState{RunState::Kind::Stopped, {}};
}

void Vm::hold() { run_state_ = RunState{RunState::Kind::Paused, {}}; }

// ------------------------------------------------------------------------------------------
// Debugger.
// ------------------------------------------------------------------------------------------

Result<DebugOutcome> Vm::run_debug(bool step, std::uint64_t limit) {
    using Kind = DebugOutcome::Kind;
    auto paused_here = [&] {
        suspend_scan();
        if (current_pc_ < instructions_.size() && bp_flags_[current_pc_])
            return DebugOutcome{Kind::BreakpointHit, current_pc_};
        return DebugOutcome{Kind::Paused, current_pc_};
    };
    // Scans of a running machine go back to running when they end; others to stopped.
    const RunState::Kind completes_to = run_state_.kind == RunState::Kind::Running
                                            ? RunState::Kind::Running
                                            : RunState::Kind::Stopped;
    bool fresh = !scan_in_progress() || current_pc_ >= instructions_.size();
    if (fresh) {
        begin_scan(completes_to);
        // A step into a new scan stops before its first instruction.
        if (step && !instructions_.empty()) return paused_here();
    } else {
        continue_scan();
    }
    const Exit e = run<Mode::Debug>(current_pc_, fresh, limit, step);
    auto ended = end_scan(e);
    if (!ended) return fail(std::move(ended).error());
    switch (e) {
        case Exit::Breakpoint:
            return DebugOutcome{Kind::BreakpointHit, current_pc_};
        case Exit::Paused:
            return DebugOutcome{Kind::Paused, current_pc_};
        case Exit::Interrupted:
            return DebugOutcome{Kind::Stopped, current_pc_};
        default:
            break;
    }
    if (!step || instructions_.empty()) return DebugOutcome{Kind::Completed, current_pc_};
    // A step goes on across the end of the scan into the next one.
    begin_scan(completes_to_);
    return paused_here();
}

Result<DebugOutcome> Vm::step() { return run_debug(true, debug_limit_); }

Result<DebugOutcome> Vm::resume() { return run_debug(false, debug_limit_); }

// The instructions of a line that a breakpoint stops at: all of them, but the program's end
// (Halt) only when the line has nothing else, so that a breakpoint on the last statement does
// not stop a second time at the end of the scan.
std::vector<std::uint64_t> Vm::breakpoint_targets(std::uint64_t line) const {
    std::vector<std::uint64_t> all, code;
    for (const auto& e : line_map_) {
        if (e.line != line) continue;
        all.push_back(e.instruction);
        if (e.instruction < instructions_.size() &&
            instructions_[e.instruction].opcode != Opcode::Halt)
            code.push_back(e.instruction);
    }
    return code.empty() ? all : code;
}

void Vm::set_breakpoint_line(std::uint64_t line) {
    for (std::uint64_t index : breakpoint_targets(line)) {
        breakpoints_.insert(index);
        if (index < instructions_.size()) bp_flags_[index] = 1;
    }
}

void Vm::clear_breakpoint_line(std::uint64_t line) {
    for (const auto& e : line_map_) {
        if (e.line != line) continue;
        breakpoints_.erase(e.instruction);
        if (e.instruction < instructions_.size()) bp_flags_[e.instruction] = 0;
    }
}

std::vector<std::uint64_t> Vm::breakpoint_lines() const {
    std::vector<std::uint64_t> lines;
    lines.reserve(breakpoints_.size());
    for (std::uint64_t index : breakpoints_) {
        if (index < instructions_.size()) {
            if (line_of_[index] != kNoLine) lines.push_back(line_of_[index]);
            continue;
        }
        // A line-map entry beyond the instructions: look it up the slow way.
        for (const auto& e : line_map_) {
            if (e.instruction == index) {
                lines.push_back(e.line);
                break;
            }
        }
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

std::optional<std::uint64_t> Vm::current_line() const {
    if (current_pc_ < instructions_.size()) {
        const std::uint64_t line = line_of_[current_pc_];
        if (line == kNoLine) return std::nullopt;
        return line;
    }
    for (const auto& e : line_map_)
        if (e.instruction == current_pc_) return e.line;
    return std::nullopt;
}

// ------------------------------------------------------------------------------------------
// Forcing and warm restart.
// ------------------------------------------------------------------------------------------

Result<> Vm::vm_force_variable(std::string_view name, PlcValue value) {
    auto slot = memory_.find_slot(name);
    const bool was_forced = slot && memory_.is_forced(*slot);
    auto r = memory_.force_variable_by_name(name, std::move(value));
    if (r && !was_forced) decode();
    return r;
}

void Vm::vm_unforce_variable(std::string_view name) {
    auto slot = memory_.find_slot(name);
    if (!slot || !memory_.is_forced(*slot)) return;
    memory_.unforce_variable_by_name(name);
    decode();
}

std::vector<std::pair<std::string, PlcValue>> Vm::snapshot_variables() const {
    std::vector<std::pair<std::string, PlcValue>> out;
    out.reserve(memory_.slot_count());
    for (std::size_t i = 0; i < memory_.slot_count(); ++i)
        out.emplace_back(memory_.slot_name(i), memory_.own_value(i));
    return out;
}

void Vm::restore_variables(const std::vector<std::pair<std::string, PlcValue>>& saved) {
    for (const auto& [name, value] : saved) (void)memory_.set_variable_by_name(name, value);
}

FbSnapshot Vm::snapshot_fb_state() const { return FbSnapshot{timers_, counters_, edge_bits_}; }

void Vm::restore_fb_state(const FbSnapshot& saved) {
    if (timers_.size() < saved.timers.size()) timers_.resize(saved.timers.size());
    std::copy(saved.timers.begin(), saved.timers.end(), timers_.begin());
    if (counters_.size() < saved.counters.size()) counters_.resize(saved.counters.size());
    std::copy(saved.counters.begin(), saved.counters.end(), counters_.begin());
    if (edge_bits_.size() < saved.edge_bits.size()) edge_bits_.resize(saved.edge_bits.size());
    std::copy(saved.edge_bits.begin(), saved.edge_bits.end(), edge_bits_.begin());
}

}  // namespace brannox::rt
