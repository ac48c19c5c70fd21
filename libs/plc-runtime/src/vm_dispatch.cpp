/*
 * Interprets compiled PLC instructions with computed-goto dispatch, in one template loop
 * instantiated per mode. Fast mode jumps through per-instruction label offsets stored in code_.
 * The other modes dispatch the plain form in plain_code_ through an opcode-indexed label table,
 * and can stop at breakpoints, line steps, an instruction limit or a single resumed instruction.
 * Every exit writes the stack height, the remaining watchdog budget and the stop position back
 * into the Vm (sp_, budget_, current_pc_), so a later run can continue from there. run_fast
 * alternates Fast and Resume runs for as long as a run ends with Exit::Switch.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "brannox/rt/vm.hpp"
#include "builtins.hpp"
#include "vm_values.hpp"

namespace brannox::rt {

using stc::Opcode;
using stc::ValueKind;
using namespace detail;
using namespace stc::views;
using namespace vm_detail;

namespace {

// Instructions between two looks at the clock inside a scan (counted at backward jumps and
// calls, the only ways a scan can run for long).
constexpr std::int64_t kWatchdogBudget = 16384;

// The message names the limit from kMaxOperandStack, so it stays in step with the check done when
// the stack grows.
std::string stack_overflow_text() {
    return "Operand stack overflow: more than " + std::to_string(kMaxOperandStack) + " values";
}
std::string call_overflow_text() {
    return "Call stack overflow: more than " + std::to_string(kMaxCallDepth) + " nested POU calls";
}

}  // namespace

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
Vm::Exit Vm::run(std::uint64_t start_pc, bool test_first, std::uint64_t limit, bool step) {
    // Opcode-indexed table of label addresses, built from the BRANNOX_VM_OPS X-macro with the GCC
    // labels-as-values extension. Its order must match the numbering of the opcodes, because
    // ip->plain and op.op index it directly.
    static void* const kLabels[] = {
#define BRANNOX_VM_LABEL(name) &&op_##name,
        BRANNOX_VM_OPS(BRANNOX_VM_LABEL)
#undef BRANNOX_VM_LABEL
    };
    // Scans without breakpoints jump straight to the code each op names (one load, no table).
    char* const first_label = static_cast<char*>(&&op_PushBool);
    // Runs once per Vm, guarded by handlers_ready_. Each op's label is stored as a 32-bit offset
    // from op_PushBool, so the fast dispatch adds ip->handler to first_label with no table lookup.
    if (M == Mode::Fast && !handlers_ready_) {
        // The ends after the program's own (code_ is longer) are never displaced.
        const std::size_t end = code_.size(), program = displaced_.size();
        for (std::size_t i = 0; i < end; ++i) {
            // Entries flagged in displaced_ carry operands for the fast op in front of them, not
            // an opcode, so writing a handler into them would corrupt those operands.
            if (i < program && displaced_[i]) continue;  // a fast op's operands
            Op& op = code_[i];
            op.handler = static_cast<std::int32_t>(
                static_cast<char*>(kLabels[static_cast<std::uint16_t>(op.op)]) - first_label);
        }
        handlers_ready_ = true;
    }
    // The plain form is built lazily, the first time any mode other than Fast runs.
    if (M != Mode::Fast && plain_code_.empty()) build_plain();
    // Fast and the other modes run over different arrays, so a pc is an index into whichever array
    // is in use. Both arrays must therefore keep the same instruction numbering.
    const Op* const code = M == Mode::Fast ? code_.data() : plain_code_.data();
    const fast::BitsItem* const bits_items = bits_items_.data();
    const std::uint64_t n = instruction_count_;
    // The breakpoint flags exist once a breakpoint is set or the debugger runs.
    constexpr bool kStops = M == Mode::Breakpoints || M == Mode::Debug;
    // Sized one past the instruction count, so that bp[pc] is also valid at pc == n, the
    // instruction reached by running off the end.
    if (kStops && bp_flags_.empty()) bp_flags_.assign(instruction_count_ + 1, 0);
    const std::uint8_t* const bp = bp_flags_.data();
    if (M == Mode::Debug && line_of_.empty()) {
        line_of_.assign(instruction_count_ + 1, kNoLine);
        for (std::size_t r = 0; r + 1 < line_runs_.size(); ++r)
            std::fill(line_of_.begin() + line_runs_[r].instruction,
                      line_of_.begin() + line_runs_[r + 1].instruction, line_runs_[r].line);
    }
    const std::uint32_t* const line_of = line_of_.data();
    const InterruptRequests* const interrupts = interrupts_.get();
    PlcValue* const slots = memory_.values_.data();
    PlcValue* base = stack_.data();
    PlcValue* sp = base + sp_;
    // top is one past the last allocated slot. VM_ROOM compares sp to it before every push.
    PlcValue* top = base + stack_.size();
    // A scan without breakpoints keeps its budget across the hand-overs to the plain form, so
    // that a loop handing over at every turn still looks at the clock.
    std::int64_t budget = M == Mode::Fast || M == Mode::Resume ? budget_ : kWatchdogBudget;
    // Resume: the instruction displaced after the first, which the plain form runs too.
    const std::uint64_t resume_through =
        M == Mode::Resume && start_pc + 1 < displaced_.size() && displaced_[start_pc + 1]
            ? start_pc + 1
            : start_pc;
    // Debug only: counts instructions executed, so a run can pause once `limit` is reached.
    std::uint64_t executed = 0;
    // Debug: while resuming, breakpoints on the line the run resumes on are passed over until
    // an instruction of another line runs, so continue moves on to the next breakpoint.
    bool skipping = false;
    std::uint64_t skip_line = kNoLine;
    // Step: the line it started on; it stops before an instruction of another line.
    // (A step stops on no line at Halt, the program's end.)
#define VM_STEP_LINE(at) (code[at].source == Opcode::Halt ? kNoLine : line_of[at])
    // A step that starts at Halt has kNoLine as its line. Its first instruction on any real line
    // then differs and stops the step.
    const std::uint64_t step_line = step ? VM_STEP_LINE(start_pc) : kNoLine;
    // Only end exits report stop_pc: the instruction that ended the run, not the next one.
    std::uint64_t stop_pc = start_pc;
    const Op* ip = code + start_pc;
    // The index of the instruction at ip.
#define pc (static_cast<std::uint64_t>(ip - code))

// Publishes the stack height to sp_. This is needed before any code that reads or changes the
// stack through the Vm, and before every exit.
#define VM_SAVE() (sp_ = static_cast<std::size_t>(sp - base))
// Any op that finds fewer than k values on the stack empties the whole stack and ends the run with
// a "Stack underflow" error.
#define VM_NEED(k)                                                                             \
    do {                                                                                       \
        if (static_cast<std::size_t>(sp - base) < static_cast<std::size_t>(k)) goto underflow; \
    } while (0)
// grow_stack may reallocate stack_, so base, sp and top are reloaded from the new storage. A
// failed growth ends the run with the overflow error.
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
// Relies on the slot at sp already holding an empty value, as VM_POP leaves it.
#define VM_PUSH(value) (new (sp++) PlcValue(value))
// `value` must not read `dst`: it is destroyed first.
#define VM_SET(dst, value)           \
    do {                             \
        PlcValue& dst_ = (dst);      \
        dst_.~PlcValue();            \
        new (&dst_) PlcValue(value); \
    } while (0)
// Debug checks come in a fixed order. First, skipping ends once an instruction of another line
// comes up. Then a breakpoint stops the run, then a step that reached a new line, then the
// instruction limit. The limit never pauses at pc == n. Resume leaves the loop as soon as any
// instruction other than resume_through comes up.
#define VM_FETCH()                                                           \
    do {                                                                     \
        if constexpr (M == Mode::Debug) {                                    \
            if (skipping && line_of[pc] != skip_line) skipping = false;      \
            if (bp[pc] && !skipping) goto breakpoint_exit;                   \
            if (step) {                                                      \
                const std::uint64_t line_ = VM_STEP_LINE(pc);                \
                if (line_ != kNoLine && line_ != step_line) goto pause_exit; \
            }                                                                \
            if (executed >= limit && pc < n) goto pause_exit;                \
            ++executed;                                                      \
        } else if constexpr (M == Mode::Breakpoints) {                       \
            if (bp[pc]) goto breakpoint_exit;                                \
        } else if constexpr (M == Mode::Resume) {                            \
            if (pc != resume_through) goto switch_exit;                      \
        }                                                                    \
        if constexpr (M == Mode::Fast)                                       \
            goto*(first_label + ip->handler);                                \
        else                                                                 \
            goto* kLabels[static_cast<std::uint16_t>(ip->plain)];            \
    } while (0)
// Every op ends with a goto, so control never falls through from one label into the next.
#define VM_NEXT()   \
    do {            \
        ++ip;       \
        VM_FETCH(); \
    } while (0)
// cost is subtracted, and once the budget drops below zero it is refilled. Interrupt requests are
// checked before the clock, so a pending request ends the run with Interrupted even when the cycle
// time is also exceeded. watchdog_t_ records the time measured.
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
// Stores the message and leaves through error_exit, which saves the stack and the pc of the
// failing op.
#define VM_ERROR(text)   \
    do {                 \
        error_ = (text); \
        goto error_exit; \
    } while (0)

    // Builtin tells a failure by error_ turning non-empty, so error_ must start out empty.
    error_.clear();
    // First instruction: a fresh run tests its breakpoint; a resumed run executes it.
    if (M == Mode::Debug && !test_first) {
        // A resumed Debug run passes over breakpoints on its current line until execution reaches
        // another line.
        skipping = true;
        skip_line = line_of[pc];
    }
    if constexpr (kStops) {
        // Only a fresh run tests the first instruction. A run resumed from a breakpoint would
        // otherwise stop at once on the same instruction.
        if (test_first && bp[pc]) goto breakpoint_exit;
    }
    // Counts the first instruction, which is dispatched below without going through VM_FETCH.
    if constexpr (M == Mode::Debug) ++executed;
    // The first dispatch skips VM_FETCH, so Resume always executes start_pc itself.
    if constexpr (M == Mode::Fast)
        goto*(first_label + ip->handler);
    else
        goto* kLabels[static_cast<std::uint16_t>(ip->plain)];

op_PushBool:
    VM_ROOM();
    VM_PUSH(PlcValue::Bool(ip->a != 0));
    VM_NEXT();
op_PushInt:
    VM_ROOM();
    // Operand a is truncated to 16 bits. For example, 70000 becomes 4464.
    VM_PUSH(PlcValue::Int(static_cast<std::int16_t>(ip->a)));
    VM_NEXT();
op_PushReal:
    VM_ROOM();
    // std::bit_cast requires ip->a to be the same size as a float. The operand carries the float's
    // raw bits.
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
    VM_PUSH(slots[ip->a]);
    VM_NEXT();
op_LoadVarForced:
    VM_ROOM();
    // Reads through forced_values_, so the forced value is the one loaded instead of the slot.
    VM_PUSH(*memory_.forced_values_[ip->a]);
    VM_NEXT();
op_LoadVarBad:
    // Reached when an instruction's slot operand is out of range. The error names the index from
    // operand_index.
    VM_ERROR("LoadVar: slot " + std::to_string(operand_index(ip->a)) + " out of range");
op_StoreVar:
    VM_NEED(1);
    --sp;
    store_value(slots[ip->a], std::move(*sp));  // leaves no text or aggregate behind
    VM_NEXT();
op_StoreVarDrop:
    VM_NEED(1);
    VM_POP();
    VM_NEXT();
op_StoreVarBad:
    VM_NEED(1);
    VM_POP();
    VM_ERROR("Variable index " + std::to_string(operand_index(ip->a)) + " out of range");
// Codes below kIoDint0 address an image and an entry within it. For example, b = 2 * kImageSize +
// 5 reads image 2, entry 5. Exactly kIoDint0 reads as Dint 0, and any code above it reads as Bool
// false.
op_LoadIo:
    VM_ROOM();
    if (ip->b < kIoDint0)
        VM_PUSH(memory_.images_[ip->b / kImageSize][ip->b % kImageSize]);
    else
        VM_PUSH(ip->b == kIoDint0 ? PlcValue::Dint(0) : PlcValue::Bool(false));
    VM_NEXT();
op_StoreIo:
    VM_NEED(1);
    // Stores to codes at or above kIoDint0 are discarded, but the value is still popped.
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
    // The Real fast path computes the result before popping, because VM_POP destroys sp[-1]. The
    // general path goes through arith for every other mix of kinds.
    VM_ARITH(Add, Arith::Add)
    VM_ARITH(Sub, Arith::Sub)
    VM_ARITH(Mul, Arith::Mul)
    VM_ARITH(Div, Arith::Div)
    VM_ARITH(Modulo, Arith::Mod)
#undef VM_ARITH
op_Pow : {
    VM_NEED(2);
    // Both operands are converted to float and the result is always Real, whatever kinds were
    // pushed.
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
            // Negates through unsigned wrap-around, which avoids signed overflow: Int -32768 stays
            // -32768, and Dint behaves the same way at its minimum.
            v = PlcValue::Int(
                static_cast<std::int16_t>(0u - static_cast<std::uint16_t>(v.as_int())));
            break;
        case ValueKind::Dint:
            v = PlcValue::Dint(
                static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(v.as_dint())));
            break;
        case ValueKind::Real:
            // Flips the IEEE sign bit, so 0.0 becomes -0.0 and NaN keeps its payload.
            v = PlcValue::Real(
                std::bit_cast<float>(std::bit_cast<std::uint32_t>(v.as_real()) ^ 0x80000000u));
            break;
        // The message is built before the pop, because the pop destroys v.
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
    // Two integer operands, Int or Dint in any mix, are compared as integers. Every other pair
    // goes through compare_values with the operator wrapped in a lambda.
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
    // Bool values take the inline path. Any other kind goes through logic_not.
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
    // Every shift and rotate goes through shift(), with the value below the count on the stack.
    VM_SHIFT(Shl)
    VM_SHIFT(Shr)
    VM_SHIFT(Rol)
    VM_SHIFT(Ror)
#undef VM_SHIFT

op_Jump:
    // Forward jumps are not charged to the budget, because they cannot repeat without a backward
    // jump or a call.
    ip = code + ip->b;
    VM_FETCH();
op_JumpBack:
    // The cost is the length of the loop body. For example, a jump at 120 back to 100 charges 21,
    // so a long loop reaches the clock check sooner.
    VM_BUDGET(pc - ip->b + 1);
    ip = code + ip->b;
    VM_FETCH();
op_JumpOut:
    // Ends the scan here and reports this instruction as the stop position.
    stop_pc = pc;
    goto end_exit;
op_JumpIfFalse : {
    VM_NEED(1);
    const bool c = as_bool(sp[-1]);
    VM_POP();
    // The condition is popped before the test. A true condition continues with the next
    // instruction.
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
// A false condition ends the scan. A true one continues inline.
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
    // The depth check comes first, so a failed call leaves the stack and the frames untouched.
    if (frames_.size() >= kMaxCallDepth) VM_ERROR(call_overflow_text());
    // The arguments of a call statement are pushed before the call and nothing in the called
    // POU consumes them: they are dropped here, so repeated calls do not pile them up.
    PlcValue* const frame_base = base + (frames_.empty() ? 0 : frames_.back().stack_base);
    while (sp > frame_base) VM_POP();
    // Records the return pc and the stack height after the arguments were dropped. Return cuts the
    // stack back to this height.
    frames_.push_back(Frame{pc + 1, static_cast<std::size_t>(sp - base)});
    // Each call is charged a flat 16, so recursion or call-heavy loops also reach the clock check.
    VM_BUDGET(16);
    // A target outside the program ends the scan at the call instead of jumping past the code.
    if (ip->b >= n) {
        stop_pc = pc;
        goto end_exit;
    }
    ip = code + ip->b;
    VM_FETCH();
}
op_Return:
// Return and Halt share one body. At the outermost level, with no frames, either one ends the
// scan.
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
    // A return pc outside the program ends the scan, as for a call target.
    if (f.return_pc >= n) {
        stop_pc = pc;
        goto end_exit;
    }
    ip = code + f.return_pc;
    VM_FETCH();
}

op_FbCall : {
    // fb_call works on the stack through sp_, so sp is saved first and re-read from sp_
    // afterwards.
    VM_SAVE();
    {
        auto r = fb_call(*ip);
        sp = base + sp_;
        if (!r) VM_ERROR(std::move(r.error()));
    }
    VM_NEXT();
}

op_Builtin : {
    const auto k = static_cast<std::size_t>(ip->a);  // the argument count
    // ip->a gives the argument count. The arguments are the top k values, oldest first, passed as
    // a pointer into the stack.
    VM_NEED(k);
    {
        // error_ is empty while the run goes on: a built-in sets it only when it fails.
        PlcValue result = call_builtin(ip->source, sp - k, k, error_);
        // The arguments are popped whether or not the built-in failed, so an error leaves none of
        // them behind.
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
    // Checks the count before VM_NEED, so a zero count still pushes its result.
    if (m == 0) {
        VM_ROOM();
        VM_PUSH(PlcValue::Dint(0));
        VM_NEXT();
    }
    VM_NEED(m);
    PlcValue* const args = sp - m;
    // The selector is read as unsigned, so a negative one becomes huge and selects the Dint 0
    // default. For example, with m = 4 the selector 2 picks args[3], while 3 or -1 give Dint 0.
    const auto k = static_cast<std::uint32_t>(as_i32(args[0]));
    {
        // The chosen input is moved out before the pops destroy the arguments.
        PlcValue result = k < m - 1 ? std::move(args[1 + k]) : PlcValue::Dint(0);
        while (sp > args) VM_POP();
        VM_PUSH(std::move(result));
    }
    VM_NEXT();
}

op_LoadArrayIndex : {
    VM_NEED(2);
    PlcValue& arr = sp[-2];
    // A negative index becomes a large unsigned value and so falls out of range. An out-of-range
    // read yields Dint 0 instead of an error.
    const auto index = static_cast<std::uint32_t>(as_i32(sp[-1]));
    VM_POP();
    // The index is already popped here, so the error path pops only the array.
    if (!arr.is(ValueKind::Array)) {
        std::string text = "LoadArrayIndex: not an array, got " + std::string(type_name_of(arr));
        VM_POP();
        VM_ERROR(std::move(text));
    }
    const auto& items = arr.items();
    {
        // The element is copied before it is assigned over arr, because the assignment releases
        // the items it came from.
        PlcValue element = index < items.size() ? items[index] : PlcValue::Dint(0);
        arr = std::move(element);
    }
    VM_NEXT();
}
op_StoreArrayIndex:
op_StoreArrayIndexInPlace : {
    // The stack holds the array at -3, the index at -2 and the value at -1.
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
    // The in-place variant empties the variable slot named by ip->b when that slot holds an array
    // with matching scalar_bits. The StoreVar that follows must put the array back.
    if (ip->plain == XOp::StoreArrayIndexInPlace) {
        // The StoreVar that follows puts the array back; nothing can observe the slot in
        // between unless the run stops there.
        bool safe = true;
        // In Breakpoints mode the slot is left alone if a breakpoint sits on the next instruction,
        // because the run would stop with the slot empty.
        if constexpr (M == Mode::Breakpoints) safe = !bp[pc + 1];
        if constexpr (M == Mode::Debug) safe = false;  // a step or a limit may stop there
        PlcValue& slot = slots[ip->b];
        if (safe && slot.is(ValueKind::Array) && slot.scalar_bits() == arr.scalar_bits())
            slot = PlcValue();
    }
    // An out-of-range index stores nothing, but the value is still popped. store_keeping_kind
    // keeps the element's existing kind.
    if (index < arr.items().size()) store_keeping_kind(arr.items_mut()[index], std::move(sp[-1]));
    // Pops the value and the index. The changed array stays on top for the following StoreVar.
    VM_POP();
    VM_POP();
    VM_NEXT();
}
op_ArrayLen : {
    VM_NEED(1);
    // A non-array yields length 0 instead of an error.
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
    // The operand is sign-extended before the unsigned cast, so a negative field index falls out
    // of range and reads as Dint 0.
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
    // The stack holds the value at -2 and the struct at -1.
    VM_NEED(2);
    PlcValue& st = sp[-1];
    if (!st.is(ValueKind::Struct)) {
        std::string text = "StoreStructField: not a struct, got " + std::string(type_name_of(st));
        VM_POP();
        VM_POP();
        VM_ERROR(std::move(text));
    }
    // Same slot emptying as the in-place array store, with the same breakpoint and Debug
    // restrictions.
    if (ip->plain == XOp::StoreStructFieldInPlace) {
        bool safe = true;
        if constexpr (M == Mode::Breakpoints) safe = !bp[pc + 1];
        if constexpr (M == Mode::Debug) safe = false;  // a step or a limit may stop there
        PlcValue& slot = slots[ip->b];
        if (safe && slot.is(ValueKind::Struct) && slot.scalar_bits() == st.scalar_bits())
            slot = PlcValue();
    }
    const auto field = static_cast<std::uint64_t>(static_cast<std::int64_t>(ip->a));
    // An out-of-range field stores nothing.
    if (field < st.fields().size())
        store_keeping_kind(st.fields_mut()[field].value, std::move(sp[-2]));
    // Moves the struct down over the consumed value and drops one stack entry, which leaves the
    // struct on top.
    sp[-2] = std::move(st);
    --sp;
    VM_NEXT();
}

#include "vm_fast_ops.inc"

// Debug counted the fetch of this pseudo-instruction, so it is uncounted here. A limit that runs
// out exactly at the end then still reads as reached.
op_End:
    // Reached by running past the last instruction.
    if constexpr (M == Mode::Debug) --executed;
    // Reports the last real instruction, or 0 for an empty program.
    stop_pc = n == 0 ? 0 : n - 1;
    goto end_exit;

// End is reported at stop_pc. The other exits report pc, the instruction not yet executed, where a
// later run resumes.
end_exit:
    VM_SAVE();
    budget_ = budget;
    current_pc_ = stop_pc;
    return Exit::End;
pause_exit:
    VM_SAVE();
    budget_ = budget;
    current_pc_ = pc;
    return Exit::Paused;
breakpoint_exit:
    VM_SAVE();
    budget_ = budget;
    current_pc_ = pc;
    return Exit::Breakpoint;
watchdog_exit:
    VM_SAVE();
    budget_ = budget;
    current_pc_ = pc;
    return Exit::Watchdog;
interrupt_exit:
    VM_SAVE();
    budget_ = budget;
    current_pc_ = pc;
    return Exit::Interrupted;
// After an underflow the whole operand stack is cleared, so the next run starts empty.
underflow:
    while (sp > base) VM_POP();
    error_ = "Stack underflow";
    goto error_exit;
// Reached only from VM_ROOM when grow_stack fails. The stack keeps its contents.
overflow:
    error_ = stack_overflow_text();
    goto error_exit;
error_exit:
    VM_SAVE();
    budget_ = budget;
    current_pc_ = pc;
    return Exit::Error;
// Only Resume reaches this exit. run_fast continues the scan in Fast mode at current_pc_.
switch_exit:
    VM_SAVE();
    budget_ = budget;
    current_pc_ = pc;
    return Exit::Switch;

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
#undef VM_STEP_LINE
#undef pc
}
#pragma GCC diagnostic pop

// One explicit instantiation per mode, so the template body can stay in this file.
template Vm::Exit Vm::run<Vm::Mode::Fast>(std::uint64_t, bool, std::uint64_t, bool);
template Vm::Exit Vm::run<Vm::Mode::Breakpoints>(std::uint64_t, bool, std::uint64_t, bool);
template Vm::Exit Vm::run<Vm::Mode::Debug>(std::uint64_t, bool, std::uint64_t, bool);
template Vm::Exit Vm::run<Vm::Mode::Resume>(std::uint64_t, bool, std::uint64_t, bool);

Vm::Exit Vm::run_fast() {
    // A fresh scan starts with a full budget. Fast and Resume then carry it over through budget_.
    budget_ = kWatchdogBudget;
    // Runs from instruction 0, testing the first instruction. There is no limit and no step, and
    // neither applies outside Debug.
    Exit e = run<Mode::Fast>(0, true, 0, false);
    // Each Switch exit hands over at current_pc_: one plain Resume run, then back to Fast. The
    // loop continues until an exit other than Switch comes back.
    while (e == Exit::Switch) {
        e = run<Mode::Resume>(current_pc_, false, 0, false);
        if (e == Exit::Switch) e = run<Mode::Fast>(current_pc_, false, 0, false);
    }
    return e;
}

}  // namespace brannox::rt
