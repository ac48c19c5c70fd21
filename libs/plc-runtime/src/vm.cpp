#include "brannox/rt/vm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <optional>

#include "arith.hpp"
#include "brannox/stc/value_views.hpp"
#include "builtins.hpp"
#include "vm_fast.hpp"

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
#define BRANNOX_VM_PLAIN_OPS(X) \
    X(PushBool) X(PushInt) X(PushReal) X(PushTime) X(PushDint) X(PushConst) X(LoadVar) \
    X(LoadVarForced) X(LoadVarBad) X(StoreVar) X(StoreVarDrop) X(StoreVarBad) X(LoadIo) \
    X(StoreIo) X(Add) X(Sub) X(Mul) X(Div) X(Modulo) X(Pow) X(Neg) X(Eq) X(Ne) X(Lt) X(Le) \
    X(Gt) X(Ge) X(And) X(Or) X(Xor) X(Not) X(Shl) X(Shr) X(Rol) X(Ror) X(Jump) X(JumpBack) \
    X(JumpOut) X(JumpIfFalse) X(JumpIfFalseBack) X(JumpIfFalseOut) X(Nop) X(CallPou) X(Return) \
    X(Halt) X(FbCall) X(Builtin) X(Mux) X(LoadArrayIndex) X(StoreArrayIndex) \
    X(StoreArrayIndexInPlace) X(ArrayLen) X(LoadStructField) X(StoreStructField) \
    X(StoreStructFieldInPlace) X(End)
#define BRANNOX_VM_OPS(X) BRANNOX_VM_PLAIN_OPS(X) BRANNOX_FAST_OPS(X)
// clang-format on

enum class XOp : std::uint16_t {
#define BRANNOX_VM_ENUM(name) name,
    BRANNOX_VM_OPS(BRANNOX_VM_ENUM)
#undef BRANNOX_VM_ENUM
};

// One op per instruction, plus the end sentinel. `plain` is the instruction alone, which the
// debugger and scans with breakpoints run; `op` is what a scan without breakpoints runs: the
// same, or a fast op (vm_fast.hpp) doing the work of this instruction and the next len - 1.
// The instructions a fast op covers keep their plain op there, so a jump into the middle of
// its run still works, and a fast op whose operands have a variant it does not compute inline
// runs its plain op.
struct Vm::Op {
    XOp op = XOp::End;
    XOp plain = XOp::End;
    Opcode source = Opcode::Halt;  // the program's opcode (built-ins, function blocks)
    std::uint8_t len = 1;          // fast ops: the instructions covered
    std::uint16_t arity = 0;       // built-ins
    std::int32_t a = 0;            // the operand, 0 when absent
    std::int32_t k = 0;            // fast ops: an element index's offset, a field's index
    std::uint64_t b = 0;           // target, slot, constant, image element or instance
    // Fast ops: their operands (variables or constants), and the slot stored to or the target
    // of the jump.
    const PlcValue* x = nullptr;
    const PlcValue* y = nullptr;
    std::uint32_t z = 0;
};
static_assert(sizeof(Vm::Op) <= 48);

enum class Vm::Exit : std::uint8_t { End, Breakpoint, Paused, Error, Watchdog, Interrupted };
enum class Vm::Mode : std::uint8_t { Fast, Breakpoints, Debug };

namespace {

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
[[gnu::always_inline]] inline void store_real(PlcValue& dst, float r) {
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
[[gnu::always_inline]] inline void fast_store(PlcValue& dst, PlcValue&& v) { store_value(dst, std::move(v)); }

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

// What the choice of a fast op knows of an operand's variant: a variable's (numeric variables
// keep theirs) or a constant's; nothing of a value on the stack.
enum class Guess : std::uint8_t { Unknown, Integer, Real, Bool, Bits, Other };

Guess guess_of(ValueKind k) {
    switch (k) {
        case ValueKind::Int:
        case ValueKind::Dint:
            return Guess::Integer;
        case ValueKind::Real:
            return Guess::Real;
        case ValueKind::Bool:
            return Guess::Bool;
        case ValueKind::Byte:
        case ValueKind::Word:
        case ValueKind::Dword:
            return Guess::Bits;
        default:
            return Guess::Other;
    }
}

// The forms of a binary fast op, in the order of their families' lists in vm_fast.hpp.
enum Form : std::uint8_t { kVVp, kVVs, kVVj, kSVt, kSVs, kSVj, kSSs, kSSj };
constexpr std::int8_t kNumberForms[8] = {0, 1, -1, 2, 3, -1, 4, -1};
constexpr std::int8_t kShiftForms[8] = {0, 1, -1, 2, -1, -1, -1, -1};
constexpr std::int8_t kCompareForms[8] = {0, -1, 1, 2, -1, 3, -1, 4};
constexpr std::int8_t kLogicForms[8] = {0, 1, 2, 3, 4, 5, 6, 7};

struct Binary {
    XOp first;  // the kind's first form
    const std::int8_t* forms;
};

XOp nth(XOp first, int k) { return static_cast<XOp>(static_cast<std::uint16_t>(first) + k); }

// The fast kind of a plain binary op for operands of these guesses, if there is one.
std::optional<Binary> binary_kind(XOp op, Guess l, Guess r) {
    const auto has = [&](Guess g) { return l == g || r == g; };
    const bool numbers = !has(Guess::Bool) && !has(Guess::Bits) && !has(Guess::Other);
    const bool real = has(Guess::Real);
    const auto number = [&](XOp i, XOp f) -> std::optional<Binary> {
        if (!numbers) return std::nullopt;
        return Binary{real ? f : i, kNumberForms};
    };
    const auto compare = [&](XOp i, XOp f) -> std::optional<Binary> {
        if (!numbers) return std::nullopt;
        return Binary{real ? f : i, kCompareForms};
    };
    const auto logic = [&](XOp b, XOp w) -> std::optional<Binary> {
        if (has(Guess::Integer) || has(Guess::Real) || has(Guess::Other)) return std::nullopt;
        if (has(Guess::Bool) && has(Guess::Bits)) return std::nullopt;
        return Binary{has(Guess::Bits) ? w : b, kLogicForms};
    };
    switch (op) {
        case XOp::Add:
            return number(XOp::AddIVVp, XOp::AddRVVp);
        case XOp::Sub:
            return number(XOp::SubIVVp, XOp::SubRVVp);
        case XOp::Mul:
            return number(XOp::MulIVVp, XOp::MulRVVp);
        case XOp::Div:
            return number(XOp::DivIVVp, XOp::DivRVVp);
        case XOp::Modulo:
            if (real) return std::nullopt;
            return number(XOp::ModIVVp, XOp::ModIVVp);
        case XOp::Eq:
            return compare(XOp::EqIVVp, XOp::EqRVVp);
        case XOp::Ne:
            return compare(XOp::NeIVVp, XOp::NeRVVp);
        case XOp::Lt:
            return compare(XOp::LtIVVp, XOp::LtRVVp);
        case XOp::Le:
            return compare(XOp::LeIVVp, XOp::LeRVVp);
        case XOp::Gt:
            return compare(XOp::GtIVVp, XOp::GtRVVp);
        case XOp::Ge:
            return compare(XOp::GeIVVp, XOp::GeRVVp);
        case XOp::And:
            return logic(XOp::AndBVVp, XOp::AndWVVp);
        case XOp::Or:
            return logic(XOp::OrBVVp, XOp::OrWVVp);
        case XOp::Xor:
            return logic(XOp::XorBVVp, XOp::XorWVVp);
        case XOp::Shl:
            return Binary{XOp::ShlVVp, kShiftForms};
        case XOp::Shr:
            return Binary{XOp::ShrVVp, kShiftForms};
        case XOp::Rol:
            return Binary{XOp::RolVVp, kShiftForms};
        case XOp::Ror:
            return Binary{XOp::RorVVp, kShiftForms};
        default:
            return std::nullopt;
    }
}

// Unary fast ops: Vp, Vs, Vj, Ss, Sj (absent forms: End).
struct Unary {
    XOp forms[5];
};
std::optional<Unary> unary_kind(XOp op, Guess g) {
    if (op == XOp::Not) {
        if (g == Guess::Bool || g == Guess::Unknown)
            return Unary{{XOp::NotBVp, XOp::NotBVs, XOp::NotBVj, XOp::NotBSs, XOp::NotBSj}};
        if (g == Guess::Bits)
            return Unary{{XOp::NotWVp, XOp::NotWVs, XOp::End, XOp::NotWSs, XOp::End}};
        return std::nullopt;
    }
    if (op == XOp::Neg && (g == Guess::Integer || g == Guess::Real || g == Guess::Unknown))
        return Unary{{XOp::NegVp, XOp::NegVs, XOp::End, XOp::NegSs, XOp::End}};
    return std::nullopt;
}

}  // namespace

void Vm::fuse() {
    const std::size_t n = instructions_.size();
    PlcValue* const slots = memory_.values_.data();
    // Constants the fast ops read: at most one per push instruction, so the pointers into the
    // list stay valid as it fills.
    std::size_t pushes = 0;
    for (std::size_t pc = 0; pc < n; ++pc) {
        const XOp p = code_[pc].plain;
        pushes += p == XOp::PushBool || p == XOp::PushInt || p == XOp::PushReal ||
                  p == XOp::PushTime || p == XOp::PushDint;
    }
    fused_consts_.clear();
    fused_consts_.reserve(pushes);
    const auto plain = [&](std::size_t pc) { return pc < n ? code_[pc].plain : XOp::End; };
    // A leaf: a plain variable or a constant, read in place; a constant may be converted
    // (`PushDint k; IntToWord` is how a bit-string literal is written), and is then folded.
    const auto constant = [&](std::size_t pc, PlcValue& v) -> std::size_t {
        const Op& op = code_[pc];
        switch (pc < n ? op.plain : XOp::End) {
            case XOp::PushInt:
                v = PlcValue::Int(static_cast<std::int16_t>(op.a));
                break;
            case XOp::PushDint:
                v = PlcValue::Dint(op.a);
                break;
            case XOp::PushReal:
                v = PlcValue::Real(std::bit_cast<float>(op.a));
                break;
            case XOp::PushBool:
                v = PlcValue::Bool(op.a != 0);
                break;
            case XOp::PushTime:
                v = PlcValue::Time(op.a);
                break;
            default:
                return 0;
        }
        std::size_t len = 1;
        while (len < 8 && plain(pc + len) == XOp::Builtin && code_[pc + len].arity == 1 &&
               stc::opcode_group(code_[pc + len].source) == stc::OpcodeGroup::Conversions) {
            std::string error;
            PlcValue converted = call_builtin(code_[pc + len].source, &v, 1, error);
            if (!error.empty()) break;
            v = std::move(converted);
            ++len;
        }
        return len;
    };
    const auto leaf_len = [&](std::size_t pc, Guess& g) -> std::size_t {
        if (plain(pc) == XOp::LoadVar) {
            g = guess_of(slots[code_[pc].b].kind());
            return 1;
        }
        PlcValue v;
        const std::size_t len = constant(pc, v);
        if (len) g = guess_of(v.kind());
        return len;
    };
    const auto leaf = [&](std::size_t pc) -> const PlcValue* {
        if (code_[pc].plain == XOp::LoadVar) return slots + code_[pc].b;
        PlcValue v;
        constant(pc, v);
        fused_consts_.push_back(std::move(v));
        return &fused_consts_.back();
    };
    const auto slot_of = [&](std::size_t pc, XOp want, std::uint64_t& s) {
        if (plain(pc) != want) return false;
        s = code_[pc].b;
        return true;
    };
    const auto int_constant = [&](std::size_t pc, std::int64_t& v) {
        const XOp p = plain(pc);
        if (p == XOp::PushInt) {
            v = static_cast<std::int16_t>(code_[pc].a);
            return true;
        }
        if (p == XOp::PushDint) {
            v = code_[pc].a;
            return true;
        }
        return false;
    };
    const auto emit = [&](std::size_t pc, XOp op, std::size_t len, const PlcValue* x,
                          const PlcValue* y, std::uint64_t z, std::int32_t k = 0) {
        Op& f = code_[pc];
        f.op = op;
        f.len = static_cast<std::uint8_t>(len);
        f.x = x;
        f.y = y;
        f.z = static_cast<std::uint32_t>(z);
        f.k = k;
        return len;
    };
    // A binary op with its operands found already, ending at pc (the op); its result pushed,
    // stored or tested, as the instruction after it says.
    const auto binary = [&](std::size_t first, std::size_t at, const Binary& kind, Form push,
                            Form store, Form jump, const PlcValue* x,
                            const PlcValue* y) -> std::size_t {
        std::uint64_t s = 0;
        if (kind.forms[store] >= 0 && slot_of(at + 1, XOp::StoreVar, s))
            return emit(first, nth(kind.first, kind.forms[store]), at + 2 - first, x, y, s);
        if (kind.forms[jump] >= 0 && plain(at + 1) == XOp::JumpIfFalse)
            return emit(first, nth(kind.first, kind.forms[jump]), at + 2 - first, x, y,
                        code_[at + 1].b);
        if (push == kSSs || kind.forms[push] < 0) return 0;  // both on the stack: the plain op
        return emit(first, nth(kind.first, kind.forms[push]), at + 1 - first, x, y, 0);
    };
    const auto unary = [&](std::size_t first, std::size_t at, const Unary& kind, bool on_stack,
                           const PlcValue* x) -> std::size_t {
        std::uint64_t s = 0;
        const XOp store = kind.forms[on_stack ? 3 : 1];
        const XOp jump = kind.forms[on_stack ? 4 : 2];
        if (store != XOp::End && slot_of(at + 1, XOp::StoreVar, s))
            return emit(first, store, at + 2 - first, x, nullptr, s);
        if (jump != XOp::End && plain(at + 1) == XOp::JumpIfFalse)
            return emit(first, jump, at + 2 - first, x, nullptr, code_[at + 1].b);
        if (on_stack) return 0;
        return emit(first, kind.forms[0], at + 1 - first, x, nullptr, 0);
    };
    // `LoadVar a; index; (constant; Add|Sub)*; LoadArrayIndex` and the element store
    // `LoadVar a; index; (constant; Add|Sub)*; value; StoreArrayIndex; StoreVar a`.
    const auto element = [&](std::size_t pc, std::uint64_t arr) -> std::size_t {
        Guess g;
        const std::size_t li = leaf_len(pc + 1, g);
        if (!li || g != Guess::Integer) return 0;
        std::size_t at = pc + 1 + li;
        std::uint32_t offset = 0;
        std::int64_t c = 0;
        while (at - pc < 200 && int_constant(at, c) &&
               (plain(at + 1) == XOp::Add || plain(at + 1) == XOp::Sub)) {
            offset = plain(at + 1) == XOp::Add ? offset + static_cast<std::uint32_t>(c)
                                               : offset - static_cast<std::uint32_t>(c);
            at += 2;
        }
        const auto k = static_cast<std::int32_t>(offset);
        std::uint64_t s = 0;
        if (plain(at) == XOp::LoadArrayIndex) {
            const PlcValue* const index = leaf(pc + 1);
            if (slot_of(at + 1, XOp::StoreVar, s))
                return emit(pc, XOp::ElemLoadVs, at + 2 - pc, slots + arr, index, s, k);
            return emit(pc, XOp::ElemLoadVp, at + 1 - pc, slots + arr, index, 0, k);
        }
        const std::size_t lv = leaf_len(at, g);
        if (lv && plain(at + lv) == XOp::StoreArrayIndexInPlace && code_[at + lv].b == arr &&
            slot_of(at + lv + 1, XOp::StoreVar, s) && s == arr) {
            const PlcValue* const index = leaf(pc + 1);
            return emit(pc, XOp::ElemStoreV, at + lv + 2 - pc, leaf(at), index, arr, k);
        }
        return 0;
    };
    // `LoadVar s; StoreStructField f; StoreVar s`: the value is on the stack (or a leaf at
    // `value`).
    const auto field_store = [&](std::size_t at, std::size_t first,
                                 const PlcValue* value) -> std::size_t {
        std::uint64_t st = 0, s = 0;
        if (!slot_of(at, XOp::LoadVar, st) || plain(at + 1) != XOp::StoreStructFieldInPlace ||
            code_[at + 1].b != st || !slot_of(at + 2, XOp::StoreVar, s) || s != st)
            return 0;
        return emit(first, value ? XOp::FieldStoreV : XOp::FieldStoreS, at + 3 - first, value,
                    nullptr, st, code_[at + 1].a);
    };
    // The guesses of the values on the stack along straight-line code (what the choice of an
    // op with operands on the stack goes by); a wrong guess costs speed, never a result.
    std::vector<Guess> guesses;
    const auto pop_guess = [&]() {
        if (guesses.empty()) return Guess::Unknown;
        const Guess g = guesses.back();
        guesses.pop_back();
        return g;
    };
    const auto top_guess = [&](std::size_t depth) {
        return guesses.size() > depth ? guesses[guesses.size() - 1 - depth] : Guess::Unknown;
    };
    const auto conversion_guess = [](Opcode op) {
        switch (op) {
            case Opcode::IntToReal:
            case Opcode::DwordToReal:
            case Opcode::StringToReal:
                return Guess::Real;
            case Opcode::RealToInt:
            case Opcode::BoolToInt:
            case Opcode::StringToInt:
            case Opcode::WordToInt:
            case Opcode::DwordToInt:
                return Guess::Integer;
            case Opcode::IntToWord:
            case Opcode::IntToDword:
            case Opcode::RealToDword:
                return Guess::Bits;
            case Opcode::IntToBool:
                return Guess::Bool;
            default:
                return Guess::Other;
        }
    };
    const auto effect = [&](std::size_t pc) {
        const Op& op = code_[pc];
        Guess g;
        switch (op.plain) {
            case XOp::LoadVar:
            case XOp::PushInt:
            case XOp::PushDint:
            case XOp::PushReal:
            case XOp::PushBool:
            case XOp::PushTime:
                leaf_len(pc, g);
                guesses.push_back(g);
                return;
            case XOp::StoreVar:
            case XOp::JumpIfFalse:
                pop_guess();
                return;
            case XOp::Add:
            case XOp::Sub:
            case XOp::Mul:
            case XOp::Div:
            case XOp::Modulo: {
                const Guess r = pop_guess(), l = pop_guess();
                guesses.push_back(l == Guess::Real || r == Guess::Real ? Guess::Real
                                  : (l == Guess::Integer || l == Guess::Unknown) &&
                                          (r == Guess::Integer || r == Guess::Unknown)
                                      ? Guess::Integer
                                      : Guess::Unknown);
                return;
            }
            case XOp::Eq:
            case XOp::Ne:
            case XOp::Lt:
            case XOp::Le:
            case XOp::Gt:
            case XOp::Ge:
                pop_guess();
                pop_guess();
                guesses.push_back(Guess::Bool);
                return;
            case XOp::And:
            case XOp::Or:
            case XOp::Xor: {
                const Guess r = pop_guess(), l = pop_guess();
                guesses.push_back(l == Guess::Bits || r == Guess::Bits   ? Guess::Bits
                                  : l == Guess::Bool || r == Guess::Bool ? Guess::Bool
                                                                         : Guess::Unknown);
                return;
            }
            case XOp::Shl:
            case XOp::Shr:
            case XOp::Rol:
            case XOp::Ror:
                pop_guess();
                g = pop_guess();
                guesses.push_back(g == Guess::Bits ? Guess::Bits : Guess::Unknown);
                return;
            case XOp::Not:
            case XOp::Neg:
                return;  // the variant stays
            case XOp::Builtin:
                for (unsigned i = 0; i < op.arity; ++i) pop_guess();
                guesses.push_back(op.arity == 1 && stc::opcode_group(op.source) ==
                                                       stc::OpcodeGroup::Conversions
                                      ? conversion_guess(op.source)
                                  : stc::opcode_group(op.source) == stc::OpcodeGroup::Mathematics
                                      ? Guess::Real
                                      : Guess::Unknown);
                return;
            case XOp::LoadArrayIndex:
            case XOp::LoadStructField:
                pop_guess();
                if (op.plain == XOp::LoadArrayIndex) pop_guess();
                guesses.push_back(Guess::Unknown);
                return;
            default:
                guesses.clear();  // anything else: nothing known (nor needed) of the stack
                return;
        }
    };
    const auto fuse_at = [&](std::size_t pc) -> std::size_t {
        const XOp p0 = code_[pc].plain;
        Guess g0, g1;
        const std::size_t la = leaf_len(pc, g0);
        if (!la) {
            if (auto kind = binary_kind(p0, top_guess(1), top_guess(0)))
                return binary(pc, pc, *kind, kSSs, kSSs, kSSj, nullptr, nullptr);
            if (auto kind = unary_kind(p0, top_guess(0)))
                return unary(pc, pc, *kind, true, nullptr);
            return 0;
        }
        if (p0 == XOp::LoadVar) {
            const std::uint64_t s = code_[pc].b;
            const ValueKind k = slots[s].kind();
            if (k == ValueKind::Array) return element(pc, s);
            if (k == ValueKind::Struct) {
                if (plain(pc + 1) == XOp::LoadStructField) {
                    std::uint64_t to = 0;
                    if (slot_of(pc + 2, XOp::StoreVar, to))
                        return emit(pc, XOp::FieldLoadVs, 3, slots + s, nullptr, to,
                                    code_[pc + 1].a);
                    return emit(pc, XOp::FieldLoadVp, 2, slots + s, nullptr, 0, code_[pc + 1].a);
                }
                return field_store(pc, pc, nullptr);
            }
            if (k == ValueKind::String || k == ValueKind::Enum) return 0;
        }
        const std::size_t at = pc + la;  // the instruction after the leaf
        if (const std::size_t lb = leaf_len(at, g1)) {
            if (auto kind = binary_kind(plain(at + lb), g0, g1)) {
                const std::size_t len =
                    binary(pc, at + lb, *kind, kVVp, kVVs, kVVj, nullptr, nullptr);
                if (len) {
                    Op& f = code_[pc];
                    f.x = leaf(pc);
                    f.y = leaf(at);
                }
                if (len || la == 1) return len;
            } else if (const std::size_t len = field_store(at, pc, nullptr)) {
                code_[pc].op = XOp::FieldStoreV;
                code_[pc].x = leaf(pc);
                return len;
            }
        }
        const XOp p1 = plain(at);
        if (auto kind = binary_kind(p1, top_guess(0), g0)) {
            const std::size_t len = binary(pc, at, *kind, kSVt, kSVs, kSVj, nullptr, nullptr);
            if (len) code_[pc].y = leaf(pc);
            if (len || la == 1) return len;
        } else if (auto kind = unary_kind(p1, g0)) {
            const std::size_t len = unary(pc, at, *kind, false, nullptr);
            if (len) code_[pc].x = leaf(pc);
            if (len || la == 1) return len;
        } else if (p1 == XOp::JumpIfFalse && g0 == Guess::Bool) {
            return emit(pc, XOp::TestVar, la + 1, leaf(pc), nullptr, code_[at].b);
        }
        std::uint64_t s = 0;
        if (slot_of(at, XOp::StoreVar, s)) return emit(pc, XOp::CopyVs, la + 1, leaf(pc), nullptr, s);
        // A folded constant alone is pushed at once.
        if (la > 1) return emit(pc, XOp::PushK, la, leaf(pc), nullptr, 0);
        return 0;
    };
    for (std::size_t pc = 0; pc < n;) {
        const std::size_t len = std::max<std::size_t>(fuse_at(pc), 1);
        for (std::size_t i = pc; i < pc + len; ++i) effect(i);
        pc += len;
    }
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
Vm::Exit Vm::run(std::uint64_t start_pc, bool test_first, std::uint64_t limit,
                                  bool step) {
    static void* const kLabels[] = {
#define BRANNOX_VM_LABEL(name) &&op_##name,
        BRANNOX_VM_OPS(BRANNOX_VM_LABEL)
#undef BRANNOX_VM_LABEL
    };
    const Op* const code = code_.data();
    const std::uint64_t n = instructions_.size();
    const std::uint8_t* const bp = bp_flags_.data();
    const std::uint64_t* const line_of = line_of_.data();
    const std::uint64_t* const step_line_of = step_line_of_.data();
    const InterruptRequests* const interrupts = interrupts_.get();
    PlcValue* const slots = memory_.values_.data();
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
        goto* kLabels[static_cast<std::uint16_t>(M == Mode::Fast ? ip->op : ip->plain)];         \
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
    goto* kLabels[static_cast<std::uint16_t>(M == Mode::Fast ? ip->op : ip->plain)];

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
    if (ip->plain == XOp::StoreArrayIndexInPlace) {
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
    if (ip->plain == XOp::StoreStructFieldInPlace) {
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

#include "vm_fast_ops.inc"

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
