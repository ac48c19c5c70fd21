#pragma once
// The machine's decoded form, private to the vm*.cpp files.
//
// decode() turns every instruction of the program into one Op in code_, plus an End sentinel
// after the last; fuse() copies code_ into fast_ and puts a fused op on the first Op of each
// sequence it can run in one go. Scans without breakpoints run fast_; scans with breakpoints
// and the debugger run code_. The fields of an Op:
//   op       what runs here: the instruction's own op, or in fast_ a fused op doing the work
//            of this instruction and the next ones (those keep their own op, so a jump into
//            the middle of a sequence still works)
//   plain    the instruction's own op, which a fused op runs instead when its guard fails
//            (a full stack, a variant other than the one its fast path is for)
//   source   the program's opcode (built-ins, function blocks)
//   arity    a built-in's argument count
//   a        the instruction's operand, 0 when absent
//   b        the plain op's resolved operand: jump or call target, slot, entry of literals_,
//            image element (kIoDint0 / kIoBoolFalse when there is none) or instance
//   x y z    fused ops: operands as slots, or as entries of fused_consts_ with a flag bit set;
//            z the slot stored to; px py pz the same as pointers, resolved once fused_consts_
//            is complete; target the jump target, `to` its Op in fast_, `out` a jump that
//            leaves the program
//   len need leaf0 leaves node0 nodes rl rr aux guards floats_first
//            fused expressions (ExprStore, ExprJump): instructions covered, stack room the
//            plain instructions would need, leaves in expr_leaves_, nodes (then float guards)
//            in expr_nodes_, the registers compared and the comparison (aux; for a step the
//            arithmetic of its store)
//   term0 terms groups sum_leaves sum_base
//            an expression that is a signed sum of leaves and products of two leaves
//   counts by limit counts_by_slot
//            steps that count a variable and test it against a constant (a FOR loop)

#include <cstdint>
#include <limits>

#include "brannox/rt/vm.hpp"

namespace brannox::rt {

using stc::Opcode;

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

namespace vm_detail {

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

}  // namespace vm_detail

}  // namespace brannox::rt
