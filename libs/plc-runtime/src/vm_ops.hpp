#pragma once
// The machine's decoded form, private to the vm*.cpp files.
//
// decode() turns every instruction of the program into one Op in code_, plus an End sentinel
// after the last; fuse() puts a fast op (vm_fast.hpp) on the first Op of each run of
// instructions it can do in one go. Scans without breakpoints dispatch on `op`; scans with
// breakpoints and the debugger on `plain`. The fields of an Op (32 bytes):
//   handler  the code of what a scan without breakpoints runs here, as an offset from the
//            dispatch loop's first label (filled by the first such scan after decoding); until
//            then it holds that op itself (`op`): the instruction's own op, or a fast op doing
//            the work of this instruction and the next len - 1 (those keep their own op, so a
//            jump into the middle of the run still works)
//   plain    the instruction's own op, which a fast op runs instead when an operand has a
//            variant the op does not compute inline, or the stack holds fewer values
//   source   the program's opcode (built-ins, function blocks)
//   len      fast ops: the instructions covered
//   a        the instruction's operand, 0 when absent; a built-in's argument count
//   b        the plain op's resolved operand: jump or call target, entry of literals_, image
//            element (kIoDint0 / kIoBoolFalse when there is none), or the slot an aggregate
//            store writes back to (variables' loads and stores read their slot from a);
//            fast ops: z, the slot stored to or the target of the conditional jump (the instruction a fast op starts at, a leaf or the operation itself, has
//            no resolved operand of its own, so its plain op never reads b)
//   x y      fast ops: the operands read in place (a slot, or an entry of fused_consts_); a
//            CASE's jump table in the room of y
//   k        fast ops (all of which cover two instructions or more): a constant right operand,
//            the constant an array index expression adds, a structure field, the target of a
//            loop's jump back, a conversion's opcode, a text call's entry; kept in the second
//            instruction's op (head_k), in the room of its x, which an op inside a run never
//            reads (a CASE's one-instruction op finds its first value in its table)
// (The operands as 32-bit offsets from the first slot would make an op of 24 bytes, but the
// add before each operand's load made the fast ops 4-7% slower; a side table of the fast ops'
// operands, 20 bytes an op, 10-30% slower.)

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
struct Vm::Op {
    union {
        std::int32_t handler = 0;
        XOp op;  // until the handlers are filled in
    };
    std::int32_t a = 0;            // the operand, 0 when absent; a built-in's argument count
    std::uint32_t b = 0;           // target, literal, image element, slot; fast ops: z
    XOp plain = XOp::End;
    std::uint8_t len = 1;          // fast ops: the instructions covered
    Opcode source = Opcode::Halt;  // the program's opcode (built-ins, function blocks)
    union {
        const PlcValue* x = nullptr;
        std::int32_t head_k;  // the k of the fast op at the instruction before
    };
    union {
        const PlcValue* y = nullptr;
        const std::uint32_t* table;  // CaseJump: its jump table
    };
};
static_assert(sizeof(Vm::Op) <= 32);

enum class Vm::Exit : std::uint8_t { End, Breakpoint, Paused, Error, Watchdog, Interrupted };
enum class Vm::Mode : std::uint8_t { Fast, Breakpoints, Debug };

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
