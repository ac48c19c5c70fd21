#pragma once
// The machine's decoded form, private to the vm*.cpp files.
//
// decode() turns every instruction of the program into one Op in code_, plus an End sentinel
// after the last; fuse() puts a fast op (vm_fast.hpp) on the first Op of each run of
// instructions it can do in one go. Scans without breakpoints dispatch on code_'s `handler`.
// Scans with breakpoints, the debugger and a fast op that cannot compute its operands run the
// plain form (plain_code_): the same instructions decoded again, from the packed copy the
// machine keeps of them, without fast ops, when first needed. The fields of an Op (16 bytes):
//   handler  the code of what a scan without breakpoints runs here, as an offset from the
//            dispatch loop's first label (filled by the first such scan after decoding); until
//            then it holds that op itself (`op`): the instruction's own op, or a fast op doing
//            the work of this instruction and the next len - 1 (those keep their own op, so a
//            jump into the middle of the run still works, but the second: below)
//   plain    the instruction's own op
//   source   the program's opcode (built-ins, function blocks)
//   len      fast ops: the instructions covered
//   a        the instruction's operand, 0 when absent; a built-in's argument count; fast ops:
//            k, a constant right operand, the constant an array index expression adds, a
//            structure field, the target of a loop's jump back, a conversion's opcode, a text
//            call's entry, a bit-string expression's first step (the ops comparing with a
//            variable, VVVj, and adding to one, T..VVs, read that variable's slot here instead)
//   b        the resolved operand: jump or call target, entry of literals_, image element
//            (kIoDint0 / kIoBoolFalse when there is none), or the slot an aggregate store
//            writes back to (variables' loads and stores read their slot from a); fast ops: z,
//            the slot stored to or the target of the conditional jump
// A fast op that reads operands in place (a slot, or an entry of fused_consts_) finds them in
// the room of the op after it (FastOperands: x and y, or a CASE's jump table in the room of y),
// whose instruction only the plain form then holds: `displaced_` marks those. No jump lands on
// one (the fuse step leaves such a run alone), and a fast op whose operands have a variant it
// does not compute inline hands over to the plain form, which runs the op's instruction and
// the one displaced and hands back.
// (The operands as 32-bit offsets from the first slot made the fast ops 4-7% slower, a side
// table of them 10-30% slower.)

#include <cstdint>
#include <limits>

#include "brannox/rt/vm.hpp"
#include "vm_fast.hpp"

namespace brannox::rt {

using stc::Opcode;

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

// The fields are described at the top of this file.
struct alignas(8) Vm::Op {
    union {
        std::int32_t handler = 0;
        XOp op;  // until the handlers are filled in
    };
    std::int32_t a = 0;            // the operand, 0 when absent; a built-in's argument count
    std::uint32_t b = 0;           // target, literal, image element, slot; fast ops: z
    XOp plain = XOp::End;
    std::uint8_t len = 1;          // fast ops: the instructions covered
    Opcode source = Opcode::Halt;  // the program's opcode (built-ins, function blocks)
};
static_assert(sizeof(Vm::Op) == 16);

// The operands a fast op reads in place, in the room of the op after it.
struct FastOperands {
    const PlcValue* x = nullptr;
    union {
        const PlcValue* y = nullptr;
        const std::uint32_t* table;  // CaseJump: its jump table
    };
};
static_assert(sizeof(FastOperands) == sizeof(Vm::Op) && alignof(FastOperands) <= alignof(Vm::Op));

// Switch: from a scan without breakpoints to the plain form (at current_pc_), or back.
enum class Vm::Exit : std::uint8_t { End, Breakpoint, Paused, Error, Watchdog, Interrupted, Switch };
// Resume: the plain form runs the instruction at the start and any displaced one after it, then
// switches back.
enum class Vm::Mode : std::uint8_t { Fast, Breakpoints, Debug, Resume };

namespace vm_detail {

constexpr std::uint32_t kNoLine = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kIoDint0 = 3 * kImageSize;          // LoadIo: no such image
constexpr std::uint32_t kIoBoolFalse = 3 * kImageSize + 1;  // LoadIo: index beyond the image

// An instruction's operand as the index it names (a negative one wraps to a huge index).
constexpr std::uint64_t operand_index(std::int32_t a) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(a));
}

}  // namespace vm_detail

}  // namespace brannox::rt
