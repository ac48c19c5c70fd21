#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "brannox/rt/vm.hpp"
#include "brannox/sysmem/huge_pages.hpp"
#include "builtins.hpp"
#include "vm_values.hpp"

namespace brannox::rt {

using stc::Opcode;
using stc::ValueKind;
using namespace detail;
using namespace stc::views;
using namespace vm_detail;

namespace {

std::uint32_t image_element(std::int32_t operand, bool store) {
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
    return static_cast<std::uint32_t>(image * kImageSize + index);
}

// The packed instructions: each its opcode, then its operand zigzag-encoded, 7 bits a byte, the
// low bits first.
std::uint8_t* pack(std::uint8_t* out, Opcode opcode, std::int32_t operand) {
    auto z = (static_cast<std::uint32_t>(operand) << 1) ^ static_cast<std::uint32_t>(operand >> 31);
    out[0] = static_cast<std::uint8_t>(opcode);
    if (z < 0x80) [[likely]] {  // most operands: a small slot, constant or jump
        out[1] = static_cast<std::uint8_t>(z);
        return out + 2;
    }
    ++out;
    while (z >= 0x80) {
        *out++ = static_cast<std::uint8_t>(z | 0x80);
        z >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(z);
    return out;
}

// Reads them back in order, each with the one after it at hand.
class Unpacker {
  public:
    Unpacker(const std::uint8_t* p, std::uint64_t n) : p_(p), left_(n) {
        advance();  // the first, as the one after none
        advance();
    }
    Opcode opcode() const { return opcode_; }
    std::int32_t operand() const { return operand_; }
    // The one after: Halt with no operand past the last.
    Opcode next_opcode() const { return next_opcode_; }
    std::int32_t next_operand() const { return next_operand_; }
    void advance() {
        opcode_ = next_opcode_;
        operand_ = next_operand_;
        next_opcode_ = Opcode::Halt;
        next_operand_ = 0;
        if (left_ == 0) return;
        read(next_opcode_, next_operand_);
        --left_;
    }

  private:
    void read(Opcode& op, std::int32_t& a) {
        op = static_cast<Opcode>(*p_++);
        std::uint32_t z = 0;
        for (unsigned shift = 0;; shift += 7) {
            const std::uint8_t b = *p_++;
            z |= static_cast<std::uint32_t>(b & 0x7F) << shift;
            if (b < 0x80) break;
        }
        a = static_cast<std::int32_t>((z >> 1) ^ (0u - (z & 1)));
    }
    const std::uint8_t* p_;
    std::uint64_t left_;
    Opcode opcode_ = Opcode::Halt, next_opcode_ = Opcode::Halt;
    std::int32_t operand_ = 0, next_operand_ = 0;
};

bool is_text_constant(Opcode op) { return op == Opcode::PushString || op == Opcode::PushEnum; }

// The End ops after the program's end sentinel: the fast op choices read the instructions
// after the ones they found without checking for the end, the furthest 8 (a folded constant's
// conversions) plus a few fixed steps past one.
constexpr std::uint64_t kLookahead = 32;

// What decoding an instruction takes beyond its plain op and its operand.
// The first three are most of a program, and decoded inline.
enum class DecodeKind : std::uint8_t {
    Same,    // nothing (a push of a number, truth value or time is counted)
    Var,     // a variable's load or store: its Bad form past the slots, the next if forced
    Jump,    // b is the target, the op by its direction
    Halt,    // nothing, but a decode of the program notes where it is
    Text,    // a text constant: b is its entry of literals_
    LoadIo,  // b is the image element
    StoreIo,
    CallPou,    // b is the POU's first instruction
    Aggregate,  // StoreArrayIndex, StoreStructField: in place when stored back to the slot
    Concat,     // a counts the arguments
    Builtin,    // a is the argument count
};

struct DecodeEntry {
    XOp op;
    DecodeKind kind;
    std::uint8_t push;   // 1: a number, truth value or time pushed
    std::int32_t arity;  // Builtin: the argument count
};
// The op k after `first` in the list of ops (a form of one kind, or a variable's Forced and Bad).
constexpr XOp nth(XOp first, int k) {
    return static_cast<XOp>(static_cast<std::uint16_t>(first) + k);
}
static_assert(nth(XOp::LoadVar, 1) == XOp::LoadVarForced &&
              nth(XOp::LoadVar, 2) == XOp::LoadVarBad &&
              nth(XOp::StoreVar, 1) == XOp::StoreVarDrop &&
              nth(XOp::StoreVar, 2) == XOp::StoreVarBad);

// By opcode byte; a byte no opcode has decodes as a built-in, as every other built-in does.
constexpr std::array<DecodeEntry, 256> make_decode_table() {
    std::array<DecodeEntry, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = {XOp::Builtin, DecodeKind::Builtin, 0, builtin_arity(static_cast<Opcode>(i))};
    const auto set = [&](Opcode op, XOp x, DecodeKind k = DecodeKind::Same, std::uint8_t push = 0) {
        t[static_cast<std::uint8_t>(op)] = {x, k, push, 0};
    };
#define BRANNOX_VM_PUSH(name) set(Opcode::name, XOp::name, DecodeKind::Same, 1);
    BRANNOX_VM_PUSH(PushBool)
    BRANNOX_VM_PUSH(PushInt)
    BRANNOX_VM_PUSH(PushReal)
    BRANNOX_VM_PUSH(PushTime)
    BRANNOX_VM_PUSH(PushDint)
#undef BRANNOX_VM_PUSH
#define BRANNOX_VM_SAME(name) set(Opcode::name, XOp::name);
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
    BRANNOX_VM_SAME(Mux)
    BRANNOX_VM_SAME(LoadArrayIndex)
    BRANNOX_VM_SAME(ArrayLen)
    BRANNOX_VM_SAME(LoadStructField)
#undef BRANNOX_VM_SAME
    set(Opcode::Halt, XOp::Halt, DecodeKind::Halt);
    set(Opcode::Expt, XOp::Pow);
    set(Opcode::PushString, XOp::PushConst, DecodeKind::Text);
    set(Opcode::PushEnum, XOp::PushConst, DecodeKind::Text);
    set(Opcode::LoadVar, XOp::LoadVar, DecodeKind::Var);
    set(Opcode::StoreVar, XOp::StoreVar, DecodeKind::Var);
    set(Opcode::LoadIo, XOp::LoadIo, DecodeKind::LoadIo);
    set(Opcode::StoreIo, XOp::StoreIo, DecodeKind::StoreIo);
    set(Opcode::Jump, XOp::Jump, DecodeKind::Jump);
    set(Opcode::JumpIfFalse, XOp::JumpIfFalse, DecodeKind::Jump);
    set(Opcode::Call, XOp::Nop);
    set(Opcode::Move, XOp::Nop);
    set(Opcode::CallPou, XOp::Nop, DecodeKind::CallPou);
    for (const Opcode fb :
         {Opcode::TonCall, Opcode::TofCall, Opcode::TpCall, Opcode::CtuCall, Opcode::CtdCall,
          Opcode::CtudCall, Opcode::RTrigCall, Opcode::FTrigCall})
        set(fb, XOp::FbCall);
    set(Opcode::StoreArrayIndex, XOp::StoreArrayIndex, DecodeKind::Aggregate);
    set(Opcode::StoreStructField, XOp::StoreStructField, DecodeKind::Aggregate);
    set(Opcode::Concat, XOp::Builtin, DecodeKind::Concat);
    return t;
}

constexpr std::array<DecodeEntry, 256> kDecode = make_decode_table();

// Whether decode_one() alone decodes the opcode, from it and its operand (else decode_other()).
bool decoded_inline(Opcode opcode) {
    return kDecode[static_cast<std::uint8_t>(opcode)].kind <= DecodeKind::Jump;
}

}  // namespace

// Copied out of memory_ for the decode loop: its byte stores could change memory_ as far as the
// compiler knows, and it would read these again after each.
struct Vm::SlotFacts {
    std::uint64_t count;
    const std::uint8_t* forced;
    std::uint64_t forced_count;
    explicit SlotFacts(const Memory& m)
        : count(m.slot_count()), forced(m.forced_.data()), forced_count(m.forced_.size()) {}
    bool is_forced(std::uint64_t s) const { return s < forced_count && forced[s] != 0; }
};

// The op of the instruction at pc alone, given the instruction after it (an aggregate store
// looks at it) and the entry of literals_ a text constant pushes. Counts the pushes of numbers,
// truth values and times in `pushes`; with `targets`, marks where the jumps land.
[[gnu::always_inline]] inline Vm::Op Vm::decode_one(const SlotFacts& slots, std::uint64_t pc,
                                                    Opcode opcode, std::int32_t operand,
                                                    Opcode next_opcode, std::int32_t next_operand,
                                                    std::uint32_t literal, std::size_t& pushes,
                                                    std::uint64_t* targets) const {
    const DecodeEntry& e = kDecode[static_cast<std::uint8_t>(opcode)];
    Op op;
    op.source = opcode;
    op.a = operand;
    op.op = e.op;
    const auto index64 = static_cast<std::uint64_t>(static_cast<std::int64_t>(op.a));
    pushes += e.push;
    switch (e.kind) {
        case DecodeKind::Same:
        case DecodeKind::Halt:
            break;
        case DecodeKind::Var:
            if (index64 >= slots.count)
                op.op = nth(e.op, 2);
            else if (slots.is_forced(index64))
                op.op = nth(e.op, 1);
            break;
        case DecodeKind::Text:
            op.b = literal;
            break;
        case DecodeKind::LoadIo:
            op.b = image_element(op.a, false);
            break;
        case DecodeKind::StoreIo:
            op.b = image_element(op.a, true);
            break;
        case DecodeKind::Jump: {
            const std::uint64_t n = instruction_count_;
            const bool cond = opcode == Opcode::JumpIfFalse;
            const std::uint64_t target = pc + index64;  // wraps below 0 to a huge index
            op.b = target < n ? static_cast<std::uint32_t>(target) : 0;
            if (target >= n)
                op.op = cond ? XOp::JumpIfFalseOut : XOp::JumpOut;
            else if (target <= pc)
                op.op = cond ? XOp::JumpIfFalseBack : XOp::JumpBack;
            if (targets && target < n) BitList::set(targets, target);
            break;
        }
        case DecodeKind::CallPou:
            // Resolved once: the first POU of exactly that name.
            if (index64 < name_constants_.size()) {
                for (const auto& pou : pou_table_) {
                    if (pou.name == name_constants_[index64]) {
                        op.op = XOp::CallPou;
                        op.b = static_cast<std::uint32_t>(
                            std::min<std::uint64_t>(pou.start, instruction_count_));
                        break;
                    }
                }
            }
            break;
        case DecodeKind::Aggregate:
            // `LoadVar s ... Store*; StoreVar s`: the aggregate is written back to its own slot,
            // so the slot's reference is let go before the element is replaced and the node is
            // changed in place instead of copied.
            if (pc + 1 < instruction_count_ && next_opcode == Opcode::StoreVar) {
                const auto s = static_cast<std::uint64_t>(static_cast<std::int64_t>(next_operand));
                if (s < slots.count && !slots.is_forced(s)) {
                    op.op = opcode == Opcode::StoreArrayIndex ? XOp::StoreArrayIndexInPlace
                                                              : XOp::StoreStructFieldInPlace;
                    op.b = static_cast<std::uint32_t>(s);
                }
            }
            break;
        case DecodeKind::Concat:
            // Two or more arguments: the operand counts them.
            op.a = std::clamp<std::int32_t>(op.a, 2, 0xFFFF);
            break;
        case DecodeKind::Builtin:
            // The operand of any other built-in is unused: it holds the argument count.
            op.a = e.arity;
            break;
    }
    op.plain = op.op;
    return op;
}

// An instruction decode_one() does not decode inline: its text constant entered in literals_,
// a Halt noted.
Vm::Op Vm::decode_other(std::uint64_t pc, Opcode opcode, std::int32_t operand, Opcode next_opcode,
                        std::int32_t next_operand, BitList& targets) {
    std::uint32_t literal = 0;
    if (is_text_constant(opcode)) {
        const auto index = static_cast<std::uint64_t>(static_cast<std::int64_t>(operand));
        std::string text = index < name_constants_.size() ? name_constants_[index] : std::string();
        literal = static_cast<std::uint32_t>(literals_.size());
        literals_.push_back(opcode == Opcode::PushString ? PlcValue::String(std::move(text))
                                                         : PlcValue::Enum(std::move(text)));
    } else if (opcode == Opcode::Halt) {
        halts_.push_back(static_cast<std::uint32_t>(pc));
    }
    std::size_t pushes = 0;  // none of these is a push
    return decode_one(SlotFacts(memory_), pc, opcode, operand, next_opcode, next_operand, literal,
                      pushes, targets.words());
}

// Decodes and packs the program's instructions from pc on, up to `to` or the first that
// decode_other() decodes, and returns where it stopped. It calls nothing, so that what the loop
// keeps stays in registers.
[[gnu::noinline]] std::uint64_t Vm::decode_run(const SlotFacts& slots,
                                               const stc::Instruction* instructions,
                                               std::uint64_t pc, std::uint64_t to, Op* ops,
                                               std::uint8_t*& out_end, std::size_t& pushes_seen,
                                               std::uint64_t* targets) const {
    const SlotFacts facts = slots;
    std::uint8_t* out = out_end;
    std::size_t pushes = pushes_seen;
    for (; pc < to; ++pc) {
        const Opcode opcode = instructions[pc].opcode;
        if (!decoded_inline(opcode)) break;
        const std::int32_t operand = *instructions[pc].operand;
        out = pack(out, opcode, operand);
        ops[pc] = decode_one(facts, pc, opcode, operand, Opcode::Halt, 0, 0, pushes, targets);
    }
    out_end = out;
    pushes_seen = pushes;
    return pc;
}

void Vm::decode(stc::PerInstruction<stc::Instruction>* program) {
    const std::uint64_t n = instruction_count_;
    // Filled in order, so that a page is taken only as it is written: the program's
    // instructions, given back as they are read, and the ops are never held whole at once.
    code_.clear();
    code_.resize(n + 1 + kLookahead);  // left as it is: each op is written once, below
    Op* const ops = code_.data();
    literals_.clear();
    halts_.clear();
    std::size_t pushes = 0;  // constants the fast ops may read
    BitList targets(n + 1);
    const SlotFacts slots(memory_);
    // Most instructions decode inline, from their opcode and operand alone; the rest (and each
    // Halt, noted in halts_) out of line, where an aggregate store looks at the instruction after.
    if (program) {
        // Each instruction is packed as it is read, over the instructions already read: a
        // packed one takes at most the 6 bytes of an instruction, so the packing never reaches
        // one not read yet, and it takes no page of its own.
        static_assert(sizeof(stc::Instruction) == 6);
        const stc::Instruction* const instructions = program->data();
        std::uint8_t* const packing = reinterpret_cast<std::uint8_t*>(program->data());
        std::uint8_t* out = packing;
        // In steps of kStep instructions, after each of which the instructions read go back (in
        // whole huge pages where they lie in them) but for the room the packing is expected to
        // take: what it has taken so far an instruction, and a quarter more.
        constexpr std::size_t kStep = std::size_t{1} << 16;
        sysmem::ReadOnceRelease read(instructions, sizeof(stc::Instruction) * n,
                                     sizeof(stc::Instruction) * program->capacity());
        for (std::uint64_t from = 0; from < n; from += kStep) {
            const std::uint64_t to = std::min<std::uint64_t>(n, from + kStep);
            // The step's ops are all written: their pages come in one call, not a fault each
            // (those past whole huge pages are small ones).
            sysmem::prefault(ops + from, (to - from) * sizeof(Op));
            for (std::uint64_t pc = from; pc < to; ++pc) {
                pc = decode_run(slots, instructions, pc, to, ops, out, pushes, targets.words());
                if (pc == to) break;
                const Opcode opcode = instructions[pc].opcode;
                const std::int32_t operand = *instructions[pc].operand;
                out = pack(out, opcode, operand);
                const bool last = pc + 1 == n;
                ops[pc] = decode_other(pc, opcode, operand,
                                       last ? Opcode::Halt : instructions[pc + 1].opcode,
                                       last ? 0 : *instructions[pc + 1].operand, targets);
            }
            const auto packed = static_cast<std::size_t>(out - packing);
            read.read_to(sizeof(stc::Instruction) * to, packed + (n - to) * packed / to * 5 / 4);
        }
        // The list keeps the packing, in as many elements as it fills; the pages past it went
        // back with the rest of its room (a list on the heap too: copied at its size, element
        // after element, it cost more than the rest of the decode of a small program's texts).
        const auto packed = static_cast<std::size_t>(out - packing);
        packed_ = std::move(*program);
        packed_.resize((packed + sizeof(stc::Instruction) - 1) / sizeof(stc::Instruction));
    } else {
        Unpacker in(reinterpret_cast<const std::uint8_t*>(packed_.data()), n);
        for (std::uint64_t pc = 0; pc < n; ++pc, in.advance())
            ops[pc] = decoded_inline(in.opcode())
                          ? decode_one(slots, pc, in.opcode(), in.operand(), Opcode::Halt, 0, 0,
                                       pushes, targets.words())
                          : decode_other(pc, in.opcode(), in.operand(), in.next_opcode(),
                                         in.next_operand(), targets);
    }
    for (std::uint64_t pc = n; pc < code_.size(); ++pc) {
        ops[pc] = Op{};
        ops[pc].op = XOp::End;
    }
    // Calls land on the POUs' first instructions as jumps land on their targets.
    for (const auto& pou : pou_table_)
        if (pou.start < n) targets.set(pou.start);
    displaced_.assign(n + 1);
    fuse(pushes, targets);
    handlers_ready_ = false;
    // The plain form follows the slots' forces: it is made again when next needed.
    decltype(plain_code_)().swap(plain_code_);
}

void Vm::build_plain() {
    const std::uint64_t n = instruction_count_;
    plain_code_.reserve(n + 1);
    Unpacker in(reinterpret_cast<const std::uint8_t*>(packed_.data()), n);
    const SlotFacts slots(memory_);
    std::uint32_t literal = 0;  // the texts in the order decode() entered them
    std::size_t pushes = 0;
    for (std::uint64_t pc = 0; pc < n; ++pc, in.advance()) {
        plain_code_.push_back(decode_one(slots, pc, in.opcode(), in.operand(), in.next_opcode(),
                                         in.next_operand(), literal, pushes, nullptr));
        if (is_text_constant(in.opcode())) ++literal;
    }
    plain_code_.emplace_back().op = XOp::End;
}

namespace {

using fast::BitsStep;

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
enum Form : std::uint8_t { kVVp, kVVs, kVVj, kSVt, kSVs, kSVj, kSSs, kSSj, kSSp, kVVsb };
constexpr std::int8_t kNumberForms[10] = {0, 1, -1, 2, 3, -1, 4, -1, 5, 6};
constexpr std::int8_t kShiftForms[10] = {0, 1, -1, 2, -1, -1, -1, -1, -1, -1};
constexpr std::int8_t kCompareForms[10] = {0, -1, 1, 2, -1, 3, -1, 4, 5, -1};
constexpr std::int8_t kLogicForms[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1};

// Where a binary op's operands are: two leaves in place, the stack top and a leaf, or the two
// values on top of the stack; the forms pushing, storing and testing its result for each.
enum class Operands : std::uint8_t { VV, SV, SS };
struct OperandForms {
    Form push, store, jump;
};
constexpr OperandForms kOperandForms[] = {
    {kVVp, kVVs, kVVj}, {kSVt, kSVs, kSVj}, {kSSp, kSSs, kSSj}};
struct Binary {
    XOp first;  // the kind's first form
    const std::int8_t* forms;
};

// The fast ops that read no operands in place (from the stack, k, z or a list of their own):
// the op after them keeps its instruction.
// The text calls and the bit-string expressions: they find what they read in a list of their own,
// by k.
constexpr bool reads_a_list(XOp op) { return op >= XOp::TextCallVp && op <= XOp::BitsVs; }
static_assert(static_cast<int>(XOp::BitsVs) - static_cast<int>(XOp::TextCallVp) == 6);

constexpr bool reads_operands(XOp op) {
    if (reads_a_list(op)) return false;
    switch (op) {
#define BRANNOX_NO_OPERANDS_SS(X, K) case XOp::K##SSs: case XOp::K##SSp:
#define BRANNOX_NO_OPERANDS_SK(X, K) case XOp::K##SKt:
#define BRANNOX_NO_OPERANDS_SKs(X, K) case XOp::K##SKs:
#define BRANNOX_NO_OPERANDS_SKj(X, K) case XOp::K##SKj:
#define BRANNOX_NO_OPERANDS_SSj(X, K) case XOp::K##SSj: case XOp::K##SSp:
#define BRANNOX_NO_OPERANDS_LOGIC(X, K) case XOp::K##SSs: case XOp::K##SSj: case XOp::K##SSp:
        BRANNOX_FAST_ARITH(BRANNOX_NO_OPERANDS_SS, _)
        BRANNOX_FAST_ARITH(BRANNOX_NO_OPERANDS_SK, _)
        BRANNOX_FAST_ARITH(BRANNOX_NO_OPERANDS_SKs, _)
        BRANNOX_FAST_COMPARE(BRANNOX_NO_OPERANDS_SK, _)
        BRANNOX_FAST_COMPARE(BRANNOX_NO_OPERANDS_SKj, _)
        BRANNOX_FAST_COMPARE(BRANNOX_NO_OPERANDS_SSj, _)
        BRANNOX_FAST_LOGIC(BRANNOX_NO_OPERANDS_LOGIC, _)
#undef BRANNOX_NO_OPERANDS_SS
#undef BRANNOX_NO_OPERANDS_SK
#undef BRANNOX_NO_OPERANDS_SKs
#undef BRANNOX_NO_OPERANDS_SKj
#undef BRANNOX_NO_OPERANDS_SSj
#undef BRANNOX_NO_OPERANDS_LOGIC
        case XOp::NotBSs:
        case XOp::NotBSj:
        case XOp::NotBSt:
        case XOp::NotWSs:
        case XOp::NegSs:
        case XOp::ElemStoreS:
        case XOp::FieldStoreS:
        case XOp::ConvSt:
            return false;
        default:
            return true;
    }
}

// The fast ops that read a k (in a, which then no longer holds their first instruction's
// operand).
constexpr bool uses_k(XOp op) {
    if (reads_a_list(op)) return true;
    switch (op) {
#define BRANNOX_K_STEP(X, K) case XOp::K##VVsb:
#define BRANNOX_K_LOOP(X, K, C) case XOp::K##VVsb##C:
#define BRANNOX_K_ARITH_TEST(X, A, C) case XOp::A##C##VVKp: case XOp::A##C##VVKj:
#define BRANNOX_K_TREE(X, O, I) case XOp::T##O##I##VKs:
#define BRANNOX_K_ARITH(X, K) case XOp::K##VKp: case XOp::K##VKs: case XOp::K##SKt: case XOp::K##SKs:
#define BRANNOX_K_COMPARE(X, K) case XOp::K##VKp: case XOp::K##VKj: case XOp::K##SKt: case XOp::K##SKj:
        BRANNOX_FAST_ARITH(BRANNOX_K_STEP, _)
        BRANNOX_FAST_STEP(BRANNOX_K_LOOP, _)
        BRANNOX_FAST_ARITH_TEST(BRANNOX_K_ARITH_TEST, _)
        BRANNOX_FAST_TREE(BRANNOX_K_TREE, _)
        BRANNOX_FAST_ARITH(BRANNOX_K_ARITH, _)
        BRANNOX_FAST_COMPARE(BRANNOX_K_COMPARE, _)
#undef BRANNOX_K_STEP
#undef BRANNOX_K_LOOP
#undef BRANNOX_K_ARITH_TEST
#undef BRANNOX_K_TREE
#undef BRANNOX_K_ARITH
#undef BRANNOX_K_COMPARE
        case XOp::ConvVp:
        case XOp::ElemLoadVp:
        case XOp::ElemLoadVs:
        case XOp::ElemLoadVj:
        case XOp::ElemStoreV:
        case XOp::ElemRefVp:
        case XOp::FieldLoadVp:
        case XOp::FieldLoadVs:
        case XOp::FieldStoreV:
        case XOp::FieldStoreS:
            return true;
        default:
            return false;
    }
}

// Where a fast op finds the variable its first instruction loads: in a (it has no k), in y
// (its k takes a), or nowhere (it reads only x and y).
enum class SlotIn : std::uint8_t { None, A, Y };
constexpr SlotIn slot_in(XOp op) {
    switch (op) {
#define BRANNOX_SLOT_VVVJ(X, A, C) case XOp::A##C##VVVj:
        BRANNOX_FAST_ARITH_TEST(BRANNOX_SLOT_VVVJ, _)
#undef BRANNOX_SLOT_VVVJ
#define BRANNOX_SLOT_TREE(X, O, I) case XOp::T##O##I##VVs:
        BRANNOX_FAST_TREE(BRANNOX_SLOT_TREE, _)
#undef BRANNOX_SLOT_TREE
        return SlotIn::A;
#define BRANNOX_SLOT_TREE(X, O, I) case XOp::T##O##I##VKs:
        BRANNOX_FAST_TREE(BRANNOX_SLOT_TREE, _)
#undef BRANNOX_SLOT_TREE
        return SlotIn::Y;
        default:
            return SlotIn::None;
    }
}

// The three above for every op, looked up once per fast op the fuse step places.
struct OpTraits {
    bool operands = false, k = false;
    SlotIn slot = SlotIn::None;
};
constexpr std::size_t kOpCount = static_cast<std::size_t>(XOp::End) + 1 + [] {
    std::size_t n = 0;
#define BRANNOX_COUNT_OP(name) ++n;
    BRANNOX_FAST_OPS(BRANNOX_COUNT_OP)
#undef BRANNOX_COUNT_OP
    return n;
}();
constexpr auto kOpTraits = [] {
    std::array<OpTraits, kOpCount> t{};
    for (std::size_t i = 0; i < kOpCount; ++i) {
        const auto op = static_cast<XOp>(i);
        t[i] = {reads_operands(op), uses_k(op), slot_in(op)};
    }
    return t;
}();
// A REAL divided by a constant power of two whose reciprocal is a normal number is that number
// times the reciprocal, exactly (both scale the exact value by the same power of two and round
// it once): the op multiplies instead, which takes a fraction of a division's time.
void by_reciprocal(Vm::Op& f) {
    XOp mul;
    switch (f.op) {
        case XOp::DivRVKp:
            mul = XOp::MulRVKp;
            break;
        case XOp::DivRVKs:
            mul = XOp::MulRVKs;
            break;
        case XOp::DivRSKt:
            mul = XOp::MulRSKt;
            break;
        case XOp::DivRSKs:
            mul = XOp::MulRSKs;
            break;
        case XOp::TAddRDivRVKs:
            mul = XOp::TAddRMulRVKs;
            break;
        case XOp::TSubRDivRVKs:
            mul = XOp::TSubRMulRVKs;
            break;
        default:
            return;
    }
    const auto bits = static_cast<std::uint32_t>(f.a);
    const std::uint32_t exponent = bits >> 23 & 0xFF;
    // A normal power of two (no fraction bits) whose reciprocal's exponent is normal too.
    if ((bits & 0x7FFFFF) != 0 || exponent < 2 || exponent > 253) return;
    const std::uint32_t reciprocal = (bits & 0x80000000u) | (254 - exponent) << 23;
    f.op = mul;
    f.a = static_cast<std::int32_t>(reciprocal);
}


// The op doing an integer Add, Sub or Modulo and, at once, a comparison (both plain ops), in
// the form 0 (VVKp), 1 (VVKj) or 2 (VVVj); End when there is none.
XOp arith_test_op(XOp arith, XOp cmp, int form) {
    constexpr XOp kArith[] = {XOp::Add, XOp::Sub, XOp::Modulo};
    constexpr XOp kCmp[] = {XOp::Eq, XOp::Ne, XOp::Lt, XOp::Le, XOp::Gt, XOp::Ge};
    const auto a = std::find(std::begin(kArith), std::end(kArith), arith) - std::begin(kArith);
    const auto t = std::find(std::begin(kCmp), std::end(kCmp), cmp) - std::begin(kCmp);
    if (a == 3 || t == 6) return XOp::End;
    return nth(XOp::AddIEqIVVKp, static_cast<int>(a * 6 + t) * 3 + form);
}

// The fast kind of a plain binary op for operands of these guesses, if there is one.
constexpr std::optional<Binary> classify_binary(XOp op, Guess l, Guess r) {
    if (op < XOp::Add || op > XOp::Ror) return std::nullopt;  // no binary operation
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
        // Truth values, or bit strings (with an integer literal: the bit string's width).
        if (has(Guess::Real) || has(Guess::Other)) return std::nullopt;
        if (has(Guess::Bool) && (has(Guess::Bits) || has(Guess::Integer))) return std::nullopt;
        if (has(Guess::Integer) && !has(Guess::Bits)) return std::nullopt;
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

// classify_binary of every binary operation and pair of guesses, looked up instead of worked out:
// the choice of fast ops asks it several times at most instructions.
constexpr std::size_t kGuesses = static_cast<std::size_t>(Guess::Other) + 1;
constexpr std::size_t kBinaryOps =
    static_cast<std::size_t>(XOp::Ror) - static_cast<std::size_t>(XOp::Add) + 1;
struct BinaryEntry {
    XOp first = XOp::End;  // End: no fast form
    std::uint8_t forms = 0;
};
constexpr const std::int8_t* kFormLists[] = {nullptr, kNumberForms, kShiftForms, kCompareForms,
                                             kLogicForms};
constexpr auto kBinaryKinds = [] {
    std::array<BinaryEntry, kBinaryOps * kGuesses * kGuesses> t{};
    for (std::size_t o = 0; o < kBinaryOps; ++o)
        for (std::size_t l = 0; l < kGuesses; ++l)
            for (std::size_t r = 0; r < kGuesses; ++r) {
                const auto kind =
                    classify_binary(static_cast<XOp>(static_cast<std::size_t>(XOp::Add) + o),
                                    static_cast<Guess>(l), static_cast<Guess>(r));
                if (!kind) continue;
                std::uint8_t forms = 0;
                for (std::uint8_t f = 1; f < std::size(kFormLists); ++f)
                    if (kFormLists[f] == kind->forms) forms = f;
                t[(o * kGuesses + l) * kGuesses + r] = {kind->first, forms};
            }
    return t;
}();

std::optional<Binary> binary_kind(XOp op, Guess l, Guess r) {
    if (op < XOp::Add || op > XOp::Ror) return std::nullopt;  // no binary operation
    const BinaryEntry& e =
        kBinaryKinds[((static_cast<std::size_t>(op) - static_cast<std::size_t>(XOp::Add)) *
                          kGuesses +
                      static_cast<std::size_t>(l)) *
                         kGuesses +
                     static_cast<std::size_t>(r)];
    if (e.first == XOp::End) return std::nullopt;
    return Binary{e.first, kFormLists[e.forms]};
}

// The twin of a VV or SV form whose right operand is a constant (VK, SK: the constant in k), and
// whether that constant is a REAL; End when there is none.
struct ConstantForm {
    XOp op;
    bool real;
};
constexpr ConstantForm constant_form_of(XOp op) {
    switch (op) {
// A kind's twin form; a kind named ...R computes REALs.
#define BRANNOX_K_TWIN(K, from, to) \
    case XOp::K##from:              \
        return {XOp::K##to, #K[sizeof #K - 2] == 'R'};
#define BRANNOX_K_ARITH(X, K)   \
    BRANNOX_K_TWIN(K, VVp, VKp) \
    BRANNOX_K_TWIN(K, VVs, VKs) BRANNOX_K_TWIN(K, SVt, SKt) BRANNOX_K_TWIN(K, SVs, SKs)
#define BRANNOX_K_COMPARE(X, K) \
    BRANNOX_K_TWIN(K, VVp, VKp) \
    BRANNOX_K_TWIN(K, VVj, VKj) BRANNOX_K_TWIN(K, SVt, SKt) BRANNOX_K_TWIN(K, SVj, SKj)
        BRANNOX_FAST_ARITH(BRANNOX_K_ARITH, _)
        BRANNOX_FAST_COMPARE(BRANNOX_K_COMPARE, _)
#undef BRANNOX_K_ARITH
#undef BRANNOX_K_COMPARE
#undef BRANNOX_K_TWIN
        default:
            return {XOp::End, false};
    }
}

// The plain ops that read b, so that no fast op can start at one (it would put its z there).
constexpr auto kReadsB = [] {
    std::array<bool, kOpCount> t{};
    for (const XOp op : {XOp::PushConst, XOp::LoadIo, XOp::StoreIo, XOp::Jump, XOp::JumpBack,
                         XOp::JumpIfFalse, XOp::JumpIfFalseBack, XOp::CallPou,
                         XOp::StoreArrayIndexInPlace, XOp::StoreStructFieldInPlace})
        t[static_cast<std::size_t>(op)] = true;
    return t;
}();

// By op, looked up at every two leaves the choice makes a binary op of.
constexpr auto kConstantForms = [] {
    std::array<ConstantForm, kOpCount> t{};
    for (std::size_t i = 0; i < kOpCount; ++i) t[i] = constant_form_of(static_cast<XOp>(i));
    return t;
}();

ConstantForm constant_form(XOp op) { return kConstantForms[static_cast<std::size_t>(op)]; }

// The op storing `v O (l I r)` (O Add or Sub, I an arithmetic; both plain ops) in the form 0
// (VVs) or 1 (VKs), for integers or REALs; End when there is none.
XOp tree_op(XOp outer, XOp inner, bool real, int form) {
    constexpr XOp kInner[] = {XOp::Add, XOp::Sub, XOp::Mul, XOp::Div, XOp::Modulo};
    const auto i = std::find(std::begin(kInner), std::end(kInner), inner) - std::begin(kInner);
    const int o = outer == XOp::Add ? 0 : outer == XOp::Sub ? 1 : -1;
    const int kinds = real ? 4 : 5;  // REALs have no remainder
    if (o < 0 || i >= kinds) return XOp::End;
    return nth(real ? XOp::TAddRAddRVVs : XOp::TAddIAddIVVs,
               (o * kinds + static_cast<int>(i)) * 2 + form);
}

// The fast kind of `l AND NOT r` or `l OR NOT r` (op the plain And or Or) for truth values of
// these guesses, if there is one.
std::optional<Binary> negated_kind(XOp op, Guess l, Guess r) {
    const auto kind = binary_kind(op, l, r);
    if (kind && kind->first == XOp::AndBVVp) return Binary{XOp::AndNBVVp, kLogicForms};
    if (kind && kind->first == XOp::OrBVVp) return Binary{XOp::OrNBVVp, kLogicForms};
    return std::nullopt;
}

// Unary fast ops: Vp, Vs, Vj, Ss, Sj, St (absent forms: End).
struct Unary {
    XOp forms[6];
};
std::optional<Unary> unary_kind(XOp op, Guess g) {
    if (op == XOp::Not) {
        if (g == Guess::Bool || g == Guess::Unknown)
            return Unary{
                {XOp::NotBVp, XOp::NotBVs, XOp::NotBVj, XOp::NotBSs, XOp::NotBSj, XOp::NotBSt}};
        if (g == Guess::Bits)
            return Unary{{XOp::NotWVp, XOp::NotWVs, XOp::End, XOp::NotWSs, XOp::End, XOp::End}};
        return std::nullopt;
    }
    if (op == XOp::Neg && (g == Guess::Integer || g == Guess::Real || g == Guess::Unknown))
        return Unary{{XOp::NegVp, XOp::NegVs, XOp::End, XOp::NegSs, XOp::End, XOp::End}};
    return std::nullopt;
}

// n elements of v from p on, eight bytes at a time.
template <class T>
void fill_elements(T* p, std::size_t n, T v) {
    constexpr std::size_t k = sizeof(std::uint64_t) / sizeof(T);
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < k; ++i) word = word << (8 * sizeof(T)) | v;
    for (; n >= k; n -= k, p += k) std::memcpy(p, &word, sizeof word);
    for (; n != 0; --n) *p++ = v;
}

}  // namespace

void Vm::fuse(std::size_t pushes, const BitList& targets) {
    const std::size_t n = instruction_count_;
    PlcValue* const slots = memory_.values_.data();
    // Constants the fast ops read: at most one per push instruction, so the pointers into the
    // list stay valid as it fills.
    fused_consts_.clear();
    case_tables_.clear();
    // A program that is mostly CASE statements has a few bytes of tables per instruction (the
    // room not filled is given back at the end).
    case_tables_.expect(2 * n);
    text_calls_.clear();
    bits_items_.clear();
    fused_consts_.reserve(pushes);
    Op* const code = code_.data();
    // The operands and k of the fast op being chosen at `head`, written at its end (the
    // operands take the room of the op after the head, which the choice may still read).
    struct Pending {
        std::size_t head = ~std::size_t{0};
        FastOperands operands;
        std::int32_t k = 0;
    } rec;
    // Read unchecked: a choice looks at most kLookahead instructions past the last one it found
    // before the program's end, and the ends there are End.
    const auto plain = [&](std::size_t pc) __attribute__((always_inline)) {
        return code[pc].plain;
    };
    // The value a push of a number, truth value or time pushes; false for any other op.
    const auto pushed = [](const Op& op, PlcValue& v) __attribute__((always_inline)) {
        switch (op.plain) {
            case XOp::PushInt:
                v = PlcValue::Int(static_cast<std::int16_t>(op.a));
                return true;
            case XOp::PushDint:
                v = PlcValue::Dint(op.a);
                return true;
            case XOp::PushReal:
                v = PlcValue::Real(std::bit_cast<float>(op.a));
                return true;
            case XOp::PushBool:
                v = PlcValue::Bool(op.a != 0);
                return true;
            case XOp::PushTime:
                v = PlcValue::Time(op.a);
                return true;
            default:
                return false;
        }
    };
    // A leaf: a plain variable or a constant, read in place; a constant may be converted
    // (`PushDint k; IntToWord` is how a bit-string literal is written), and is then folded.
    const auto constant = [&](std::size_t pc, PlcValue& v) -> std::size_t {
        if (!pushed(code[pc], v)) return 0;
        // Conversions and negations of it are folded (a negative literal is `c; Neg`).
        std::size_t len = 1;
        for (; len < 8; ++len) {
            if (plain(pc + len) == XOp::Neg) {
                PlcValue negated;
                if (!fast::Negate::eval(v, negated)) break;
                v = negated;
                continue;
            }
            if (plain(pc + len) != XOp::Builtin || code[pc + len].a != 1 ||
                stc::opcode_group(code[pc + len].source) != stc::OpcodeGroup::Conversions)
                break;
            std::string error;
            PlcValue converted = call_builtin(code[pc + len].source, &v, 1, error);
            if (!error.empty()) break;
            v = std::move(converted);
        }
        return len;
    };
    // The guess of each slot's variable, and of each push that is a leaf by itself.
    std::vector<Guess> slot_guess(memory_.slot_count());
    for (std::size_t s = 0; s < slot_guess.size(); ++s) slot_guess[s] = guess_of(slots[s].kind());
    constexpr Guess kPushGuess[] = {Guess::Bool, Guess::Integer, Guess::Real, Guess::Other,
                                    Guess::Integer};
    static_assert(XOp::PushInt == XOp{1} && XOp::PushReal == XOp{2} && XOp::PushTime == XOp{3} &&
                  XOp::PushDint == XOp{4});
    // A constant with conversions or negations after it.
    const auto folded_leaf_len = [&](std::size_t pc, Guess& g) -> std::size_t {
        PlcValue v;
        const std::size_t len = constant(pc, v);
        if (len) g = guess_of(v.kind());
        return len;
    };
    const auto leaf_len = [&](std::size_t pc, Guess & g) __attribute__((always_inline)) {
        const XOp p = plain(pc);
        if (p == XOp::LoadVar) {
            g = slot_guess[static_cast<std::size_t>(code[pc].a)];
            return std::size_t{1};
        }
        if (p > XOp::PushDint) return std::size_t{0};
        // A constant without a conversion or negation after it: its variant is the push's own.
        const XOp next = plain(pc + 1);
        if (next == XOp::Builtin || next == XOp::Neg) return folded_leaf_len(pc, g);
        g = kPushGuess[static_cast<std::size_t>(p)];
        return std::size_t{1};
    };
    // One entry per scalar constant (at most 32 bits: its variant and bits), shared by the
    // later uses of the same constant while it stays in its cache line (a repeated constant
    // mostly repeats nearby; one that is not found is entered again).
    struct ConstEntry {
        std::uint64_t key = ~std::uint64_t{0};
        const PlcValue* value = nullptr;
    };
    constexpr std::size_t kConstCache = 1024;
    std::vector<ConstEntry> const_entry(kConstCache);
    const auto constant_leaf = [&](std::size_t pc) -> const PlcValue* {
        PlcValue v;
        // Most constants are a push alone, with nothing to fold after it.
        const XOp next = plain(pc + 1);
        if (next == XOp::Neg || next == XOp::Builtin || !pushed(code[pc], v)) constant(pc, v);
        if (v.is_heap()) {  // a folded text
            fused_consts_.push_back(std::move(v));
            return &fused_consts_.back();
        }
        const std::uint64_t key =
            static_cast<std::uint64_t>(v.kind()) << 32 | (v.scalar_bits() & 0xFFFFFFFFu);
        ConstEntry& e = const_entry[(key * 0x9E3779B97F4A7C15u) >> 54];
        if (e.key != key) {
            fused_consts_.push_back(std::move(v));
            e = {key, &fused_consts_.back()};
        }
        return e.value;
    };
    // (A variable's, the most common, inline where it is asked for.)
    const auto leaf = [&](std::size_t pc) __attribute__((always_inline)) -> const PlcValue* {
        if (code[pc].plain == XOp::LoadVar) return slots + code[pc].a;
        return constant_leaf(pc);
    };
    // The slot of a variable's load or store (which read it from the operand).
    const auto slot_of = [&](std::size_t pc, XOp want, std::uint64_t& s) {
        if (plain(pc) != want) return false;
        s = static_cast<std::uint64_t>(code[pc].a);
        return true;
    };
    const auto int_constant = [&](std::size_t pc, std::int64_t& v) {
        const XOp p = plain(pc);
        if (p == XOp::PushInt) {
            v = static_cast<std::int16_t>(code[pc].a);
            return true;
        }
        if (p == XOp::PushDint) {
            v = code[pc].a;
            return true;
        }
        return false;
    };
    // The conditional jumps a fast op can end with: forward, or back to the top of a REPEAT.
    const auto cond_jump = [&](std::size_t pc) {
        return plain(pc) == XOp::JumpIfFalse || plain(pc) == XOp::JumpIfFalseBack;
    };
    // A loop's step (AddIVVsb, SubIVVsb) whose jump back reaches the loop's test as an integer
    // comparison VVj: the op that does both.
    const auto loop_step = [](XOp step, XOp test) {
        constexpr XOp tests[] = {XOp::EqIVVj, XOp::NeIVVj, XOp::LtIVVj,
                                 XOp::LeIVVj, XOp::GtIVVj, XOp::GeIVVj};
        constexpr XOp constant_tests[] = {XOp::EqIVKj, XOp::NeIVKj, XOp::LtIVKj,
                                          XOp::LeIVKj, XOp::GtIVKj, XOp::GeIVKj};
        if (step != XOp::AddIVVsb && step != XOp::SubIVVsb) return step;
        for (int i = 0; i < 6; ++i)
            if (test == tests[i] || test == constant_tests[i])  // y is the constant in both
                return nth(step == XOp::AddIVVsb ? XOp::AddIVVsbEqI : XOp::SubIVVsbEqI, i);
        return step;
    };
    // A built-in converting between numbers, truth values and bit strings.
    const auto numeric_conversion_at = [&](std::size_t pc) {
        PlcValue probe, out;
        return plain(pc) == XOp::Builtin && code[pc].a == 1 &&
               numeric_conversion(code[pc].source, probe, out);
    };
    const auto emit = [&](std::size_t pc, XOp op, std::size_t len, const PlcValue* x,
                          const PlcValue* y, std::uint64_t z, std::int32_t k = 0) {
        Op& f = code[pc];
        if (kReadsB[static_cast<std::size_t>(f.plain)])
            return std::size_t{0};  // its plain op reads b, which holds the fast op's z
        f.op = op;
        f.len = static_cast<std::uint8_t>(len);
        f.b = static_cast<std::uint32_t>(z);
        rec.head = pc;
        rec.operands.x = x;
        rec.operands.y = y;
        rec.k = k;
        return len;
    };
    // An integer sum, difference or remainder of two leaves (the op at `at`) compared with an
    // integer constant: `l op r; c; cmp` pushed, or tested by the jump after it.
    const auto arith_test = [&](std::size_t first, std::size_t at, XOp arith, const PlcValue* x,
                                const PlcValue* y) -> std::size_t {
        std::int64_t c = 0;
        if (arith == XOp::AddRVVp || arith == XOp::SubRVVp || !int_constant(at + 1, c)) return 0;
        const bool jump = cond_jump(at + 3);
        const XOp op = arith_test_op(plain(at), plain(at + 2), jump ? 1 : 0);
        if (op == XOp::End) return 0;
        const auto k = static_cast<std::int32_t>(c);
        if (jump) return emit(first, op, at + 4 - first, x, y, code[at + 3].b, k);
        return emit(first, op, at + 3 - first, x, y, 0, k);
    };
    // `LoadVar v; l; r; op; cmp; jump`: v compared with an integer sum, difference or remainder
    // of two leaves, and tested.
    // Asked at the LoadVar v (of guess gv) with the leaf l after it (ll instructions, guess gl).
    const auto test_against = [&](std::size_t pc, std::size_t ll, Guess gv,
                                  Guess gl) -> std::size_t {
        Guess gr = Guess::Unknown;
        const std::size_t lr = ll ? leaf_len(pc + 1 + ll, gr) : 0;
        if (!lr || gv != Guess::Integer || gl != Guess::Integer || gr != Guess::Integer) return 0;
        const std::size_t at = pc + 1 + ll + lr;
        const XOp op = arith_test_op(plain(at), plain(at + 1), 2);
        if (op == XOp::End || !cond_jump(at + 2)) return 0;
        return emit(pc, op, at + 3 - pc, leaf(pc + 1), leaf(pc + 1 + ll), code[at + 2].b);
    };
    // A text built-in whose arguments are all variables or constants (`t := CONCAT(s, 'xy')`,
    // `LEN(t)`): called on them where they are, its result pushed or stored; LEN of a text
    // result (`LEN(MID(t, 2, 3))`) counted without the text; an integer result added to or
    // subtracted from the stack top (`n + LEN(t)`, whose guess is `below`).
    const auto text_call = [&](std::size_t pc, Guess below) -> std::size_t {
        std::size_t starts[4];
        std::size_t at = pc, count = 0;
        for (; count < 4; ++count) {
            const XOp p = plain(at);
            Guess g = Guess::Unknown;
            const std::size_t len = p == XOp::PushConst || p == XOp::LoadVar ? 1 : leaf_len(at, g);
            if (!len) break;
            starts[count] = at;
            at += len;
        }
        if (count == 0 || plain(at) != XOp::Builtin || !is_text_builtin(code[at].source) ||
            code[at].a != static_cast<std::int32_t>(count))
            return 0;
        const Opcode op = code[at].source;
        const bool text_result = op != Opcode::StrLen && op != Opcode::StrFind;
        const bool countable = op == Opcode::StrLeft || op == Opcode::StrRight ||
                               op == Opcode::StrMid || op == Opcode::Concat;
        const bool length =
            countable && plain(at + 1) == XOp::Builtin && code[at + 1].source == Opcode::StrLen;
        std::size_t end = at + (length ? 2 : 1);  // the instruction after the call
        TextCall call{op, length, static_cast<std::uint32_t>(count), 0, {}};
        for (std::size_t i = 0; i < count; ++i)
            call.args[i] = plain(starts[i]) == XOp::PushConst ? &literals_[code[starts[i]].b]
                                                              : leaf(starts[i]);
        std::uint64_t s = 0;
        XOp fast = XOp::TextCallVp;
        if ((length || !text_result) && (below == Guess::Integer || below == Guess::Unknown) &&
            (plain(end) == XOp::Add || plain(end) == XOp::Sub)) {
            const bool add = plain(end) == XOp::Add;
            if (slot_of(end + 1, XOp::StoreVar, s)) {
                fast = add ? XOp::TextAddSVs : XOp::TextSubSVs;
                end += 2;
            } else {
                fast = add ? XOp::TextAddSVt : XOp::TextSubSVt;
                end += 1;
            }
        } else if (slot_of(end, XOp::StoreVar, s)) {
            fast = XOp::TextCallVs;
            end += 1;
        }
        // The slot stored to is in the call, not in b: the first instruction may be a PushConst,
        // whose plain op reads b.
        call.z = static_cast<std::uint32_t>(s);
        Op& f = code[pc];
        f.op = fast;
        f.len = static_cast<std::uint8_t>(end - pc);
        rec.head = pc;
        rec.operands = {};
        rec.k = static_cast<std::int32_t>(text_calls_.size());
        text_calls_.push_back(call);
        return std::size_t{f.len};
    };
    // A binary op with its operands found already, ending at pc (the op); its result pushed,
    // stored or tested, as the instruction after it says.
    // (A template on where, so that each of its three callers' forms are known when compiled.)
    const auto binary_at = [&]<Operands where>(std::size_t first, std::size_t at,
                                               const Binary& kind) -> std::size_t {
        constexpr Form push = kOperandForms[static_cast<std::size_t>(where)].push;
        constexpr Form store = kOperandForms[static_cast<std::size_t>(where)].store;
        constexpr Form jump = kOperandForms[static_cast<std::size_t>(where)].jump;
        const PlcValue* const x = nullptr;  // the caller sets the operands read in place
        const PlcValue* const y = nullptr;
        std::uint64_t s = 0;
        if (kind.forms[store] >= 0 && slot_of(at + 1, XOp::StoreVar, s)) {
            // A loop's step: the jump back is taken at once.
            if (store == kVVs && kind.forms[kVVsb] >= 0 && plain(at + 2) == XOp::JumpBack &&
                code[at + 2].b <= 0x7FFFFFFF) {
                const std::uint32_t test = code[at + 2].b;  // fused already: it lies before
                return emit(first, loop_step(nth(kind.first, kind.forms[kVVsb]), code[test].op),
                            at + 3 - first, x, y, s, static_cast<std::int32_t>(test));
            }
            return emit(first, nth(kind.first, kind.forms[store]), at + 2 - first, x, y, s);
        }
        if (kind.forms[jump] >= 0 && cond_jump(at + 1))
            return emit(first, nth(kind.first, kind.forms[jump]), at + 2 - first, x, y,
                        code[at + 1].b);
        if (kind.forms[push] < 0) return 0;
        if constexpr (push == kVVp)
            if (const std::size_t len = arith_test(first, at, kind.first, x, y)) return len;
        return emit(first, nth(kind.first, kind.forms[push]), at + 1 - first, x, y, 0);
    };
    const auto binary = [&](std::size_t first, std::size_t at, const Binary& kind, Operands where)
        __attribute__((always_inline)) {
        switch (where) {
            case Operands::VV:
                return binary_at.template operator()<Operands::VV>(first, at, kind);
            case Operands::SV:
                return binary_at.template operator()<Operands::SV>(first, at, kind);
            case Operands::SS:
                break;
        }
        return binary_at.template operator()<Operands::SS>(first, at, kind);
    };
    const auto unary = [&](std::size_t first, std::size_t at, const Unary& kind, bool on_stack,
                           const PlcValue* x) -> std::size_t {
        std::uint64_t s = 0;
        const XOp store = kind.forms[on_stack ? 3 : 1];
        const XOp jump = kind.forms[on_stack ? 4 : 2];
        if (store != XOp::End && slot_of(at + 1, XOp::StoreVar, s))
            return emit(first, store, at + 2 - first, x, nullptr, s);
        if (jump != XOp::End && cond_jump(at + 1))
            return emit(first, jump, at + 2 - first, x, nullptr, code[at + 1].b);
        if (on_stack)
            return kind.forms[5] == XOp::End ? 0 : emit(first, kind.forms[5], 1, x, nullptr, 0);
        return emit(first, kind.forms[0], at + 1 - first, x, nullptr, 0);
    };
    // The StoreArrayIndex (in place, then StoreVar arr) that takes the value computed from `at`
    // on, when that value is computed by straight-line instructions; 0 when there is none.
    const auto element_store_of = [&](std::size_t at, std::uint64_t arr) -> std::size_t {
        std::int64_t depth = 0;
        for (std::size_t pos = at; pos < n && pos - at < 64; ++pos) {
            const Op& op = code[pos];
            std::uint64_t s = 0;
            if (depth == 1 && op.plain == XOp::StoreArrayIndexInPlace)
                return op.b == arr && slot_of(pos + 1, XOp::StoreVar, s) && s == arr ? pos : 0;
            switch (op.plain) {
                case XOp::PushBool:
                case XOp::PushInt:
                case XOp::PushReal:
                case XOp::PushTime:
                case XOp::PushDint:
                case XOp::PushConst:
                case XOp::LoadVar:
                case XOp::LoadVarForced:
                case XOp::LoadIo:
                    ++depth;
                    break;
                case XOp::Add:
                case XOp::Sub:
                case XOp::Mul:
                case XOp::Div:
                case XOp::Modulo:
                case XOp::Pow:
                case XOp::Eq:
                case XOp::Ne:
                case XOp::Lt:
                case XOp::Le:
                case XOp::Gt:
                case XOp::Ge:
                case XOp::And:
                case XOp::Or:
                case XOp::Xor:
                case XOp::Shl:
                case XOp::Shr:
                case XOp::Rol:
                case XOp::Ror:
                case XOp::LoadArrayIndex:
                    --depth;
                    break;
                case XOp::Neg:
                case XOp::Not:
                case XOp::LoadStructField:
                case XOp::ArrayLen:
                    break;
                case XOp::Builtin:
                    depth += 1 - static_cast<std::int64_t>(op.a);
                    break;
                default:
                    return 0;  // a jump, a call, a store: not one straight value
            }
            if (depth < 1) return 0;
        }
        return 0;
    };
    // `LoadVar a; index; (constant; Add|Sub)*; LoadArrayIndex` and the element store
    // `LoadVar a; index; (constant; Add|Sub)*; value; StoreArrayIndex; StoreVar a`.
    const auto element = [&](std::size_t pc, std::uint64_t arr) -> std::size_t {
        Guess g = Guess::Unknown;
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
            if (cond_jump(at + 1))
                return emit(pc, XOp::ElemLoadVj, at + 2 - pc, slots + arr, index, code[at + 1].b,
                            k);
            return emit(pc, XOp::ElemLoadVp, at + 1 - pc, slots + arr, index, 0, k);
        }
        const std::size_t lv = leaf_len(at, g);
        if (lv && plain(at + lv) == XOp::StoreArrayIndexInPlace && code[at + lv].b == arr &&
            slot_of(at + lv + 1, XOp::StoreVar, s) && s == arr) {
            const PlcValue* const index = leaf(pc + 1);
            return emit(pc, XOp::ElemStoreV, at + lv + 2 - pc, leaf(at), index, arr, k);
        }
        // A value computed in between: the store that ends the statement is found by the stack
        // depth along straight-line instructions, and gets ElemStoreS.
        const std::size_t store = element_store_of(at, arr);
        if (!store) return 0;
        const PlcValue* const index = leaf(pc + 1);
        if (!emit(pc, XOp::ElemRefVp, at - pc, slots + arr, index, 0, k)) return 0;
        code[store].op = XOp::ElemStoreS;  // b is the array's slot already
        code[store].len = 2;
        return at - pc;
    };
    // `LoadVar s; StoreStructField f; StoreVar s`: the value is on the stack (or a leaf at
    // `value`).
    const auto field_store = [&](std::size_t at, std::size_t first,
                                 const PlcValue* value) -> std::size_t {
        std::uint64_t st = 0, s = 0;
        if (!slot_of(at, XOp::LoadVar, st) || plain(at + 1) != XOp::StoreStructFieldInPlace ||
            code[at + 1].b != st || !slot_of(at + 2, XOp::StoreVar, s) || s != st)
            return 0;
        return emit(first, value ? XOp::FieldStoreV : XOp::FieldStoreS, at + 3 - first, value,
                    nullptr, st, code[at + 1].a);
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
    const auto effect = [&](std::size_t pc) __attribute__((always_inline)) {
        const Op& op = code[pc];
        Guess g = Guess::Unknown;
        switch (op.plain) {
            case XOp::LoadVar:
                guesses.push_back(slot_guess[static_cast<std::size_t>(op.a)]);
                return;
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
            case XOp::Builtin: {
                // ABS, MAX, MIN and LIMIT give their arguments' variant; the rounding ones
                // and the text lengths an integer; the rest of mathematics a REAL.
                const Guess first = top_guess(0);
                bool same = true;
                for (std::int32_t i = 0; i < op.a; ++i) same = pop_guess() == first && same;
                switch (op.source) {
                    case Opcode::Abs:
                    case Opcode::Max:
                    case Opcode::Min:
                    case Opcode::Limit:
                        g = same && op.a > 0 ? first : Guess::Unknown;
                        break;
                    case Opcode::Trunc:
                    case Opcode::Floor:
                    case Opcode::Ceil:
                    case Opcode::StrLen:
                    case Opcode::StrFind:
                        g = Guess::Integer;
                        break;
                    default:
                        g = op.a == 1 && stc::opcode_group(op.source) ==
                                             stc::OpcodeGroup::Conversions
                                ? conversion_guess(op.source)
                            : stc::opcode_group(op.source) == stc::OpcodeGroup::Mathematics
                                ? Guess::Real
                                : Guess::Unknown;
                        break;
                }
                guesses.push_back(g);
                return;
            }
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
    // A CASE on an Int or Dint selector: its label tests, branch after branch, each test a
    // list of `LoadVar t; c; Eq` and `LoadVar t; lo; Ge; LoadVar t; hi; Le; And` joined by Or and
    // ended by a jump to the next test, or a lone range tested by two jumps. The tests have no
    // effect but the jump, so a table from the selector's value straight to the branch of the
    // first label holding it does what they do; a value no label holds goes where the last
    // test recognised jumps.
    struct Label {
        std::int64_t lo, hi;
    };
    // The comparison of `LoadVar t; c; cmp` at `at`, c an integer constant (read into c); End
    // when the instructions there are not of that shape.
    const auto label_test = [&](std::size_t at, std::uint64_t t, std::int64_t& c) {
        const Op* const o = code + at;
        if (o[0].plain != XOp::LoadVar || static_cast<std::uint64_t>(o[0].a) != t) return XOp::End;
        if (o[1].plain == XOp::PushInt)
            c = static_cast<std::int16_t>(o[1].a);
        else if (o[1].plain == XOp::PushDint)
            c = o[1].a;
        else
            return XOp::End;
        return o[2].plain;
    };
    const auto branch_of = [&](std::size_t at, std::uint64_t t, std::vector<Label>& labels,
                               std::size_t& body, std::size_t& next) {
        std::int64_t lo = 0, hi = 0;
        XOp cmp = label_test(at, t, lo);
        if (cmp == XOp::Ge && plain(at + 3) == XOp::JumpIfFalse &&
            label_test(at + 4, t, hi) == XOp::Le && plain(at + 7) == XOp::JumpIfFalse &&
            code[at + 3].b == code[at + 7].b) {
            labels.push_back({lo, hi});
            body = at + 8;
            next = code[at + 3].b;
            return true;
        }
        for (bool first = true;; first = false) {
            if (cmp == XOp::Eq) {
                labels.push_back({lo, lo});
                at += 3;
            } else if (cmp == XOp::Ge && label_test(at + 3, t, hi) == XOp::Le &&
                       plain(at + 6) == XOp::And) {
                labels.push_back({lo, hi});
                at += 7;
            } else {
                return false;
            }
            if (!first) {
                if (plain(at) != XOp::Or) return false;
                ++at;
            }
            if (plain(at) == XOp::JumpIfFalse) {
                body = at + 1;
                next = code[at].b;
                return true;
            }
            cmp = label_test(at, t, lo);
        }
    };
    // Tests already reached through a table (sized at the first table; read only where a label
    // test may start, so a bit each).
    BitList in_table;
    struct Branch {
        std::size_t first_label, test, body;
    };
    // The label tests that tables replace: a scan without breakpoints reaches them only when a
    // CaseJump runs its plain op (a selector of another variant), so they keep their plain ops
    // and are not fused. Each series of them is marked at its first instruction, a variable's
    // load or a constant's push, whose plain op does not read b: b holds the instruction after
    // the series until the fusing passes it. (A bit each, read while a mark is pending: a byte
    // each took eight times the pages, each a fault of its own.)
    BitList skip_at;
    std::size_t skips_pending = 0;
    std::vector<Label> labels;
    std::vector<Branch> branches;
    // Asked at `LoadVar t; c; Eq|Ge` with c an integer constant (fuse_at looks for that first).
    const auto case_table = [&](std::size_t pc) -> std::size_t {
        if (in_table.size() && in_table[pc]) return 0;
        std::uint64_t t = 0;
        if (!slot_of(pc, XOp::LoadVar, t) || guess_of(slots[t].kind()) != Guess::Integer) return 0;
        labels.clear();
        branches.clear();
        std::size_t at = pc, body = 0, next = 0;
        while (branches.size() < 4096) {
            const std::size_t mark = labels.size();
            if (!branch_of(at, t, labels, body, next) || next <= at || body <= at) {
                labels.resize(mark);
                break;
            }
            branches.push_back({mark, at, body});
            if (branches.size() > 1) {
                if (!in_table.size()) in_table.assign(n + 1);
                in_table.set(at);
            }
            at = next;
        }
        if (branches.size() < 3 || labels.empty()) return 0;
        std::int64_t lo = labels[0].lo, hi = labels[0].hi;
        for (const Label& l : labels) {
            if (l.lo > l.hi) continue;
            lo = std::min(lo, l.lo);
            hi = std::max(hi, l.hi);
        }
        if (hi < lo || hi - lo >= 4096 ||
            static_cast<std::uint64_t>(hi - lo) >= 16 * labels.size() + 16)
            return 0;
        const std::size_t size = static_cast<std::size_t>(hi - lo + 1);
        // The targets as distances from the CASE's first test where they all fit in 16 bits
        // (its tests and branches mostly do: the last test recognised jumps furthest), which
        // halves the table; else as instructions.
        const bool near = at - pc <= 0xFFFF;
        std::uint32_t* const table = case_tables_.allocate(3 + (near ? (size + 1) / 2 : size));
        table[0] = static_cast<std::uint32_t>(size);
        table[1] = static_cast<std::uint32_t>(at);  // no label holds the value
        table[2] = static_cast<std::uint32_t>(static_cast<std::int32_t>(lo));
        const auto fill = [&](std::size_t from, std::size_t count, std::size_t target) {
            if (near)
                fill_elements(reinterpret_cast<std::uint16_t*>(table + 3) + from, count,
                              static_cast<std::uint16_t>(target - pc));
            else
                fill_elements(table + 3 + from, count, static_cast<std::uint32_t>(target));
        };
        // The branches from the last to the first, so that the first label holding a value
        // has the last word.
        fill(0, size, at);
        for (std::size_t b = branches.size(); b-- > 0;) {
            const std::size_t end =
                b + 1 < branches.size() ? branches[b + 1].first_label : labels.size();
            for (std::size_t l = branches[b].first_label; l < end; ++l)
                if (labels[l].lo <= labels[l].hi)
                    fill(static_cast<std::size_t>(labels[l].lo - lo),
                         static_cast<std::size_t>(labels[l].hi - labels[l].lo) + 1,
                         branches[b].body);
        }
        if (!emit(pc, near ? XOp::CaseJumpNear : XOp::CaseJump, 1, slots + t, nullptr, 0)) return 0;
        rec.operands.table = table;
        if (skip_at.size() == 0) skip_at.assign(n + 1);
        for (std::size_t b = 0; b < branches.size(); ++b) {
            const std::size_t from = b == 0 ? pc + 1 : branches[b].test;
            const std::size_t to = branches[b].body;
            if (b + 1 < branches.size() && to > branches[b + 1].test) break;
            if (from < to) {
                skip_at.set(from);
                code[from].b = static_cast<std::uint32_t>(to);
                ++skips_pending;
            }
        }
        return std::size_t{1};
    };
    // `v := e` with e of bit-string operations, conversions and integer sums (BitsVs, in
    // vm_fast.hpp) over variables and constants of integer and bit-string variants: the
    // instructions are read into a tree whose nodes know their variants, then its steps are
    // written with the variables and constants as operands where a step can take them.
    struct BitsNode {
        BitsStep step;  // a leaf: Load (x) or LoadK (bits); else the operation's stack form
        ValueKind kind;
        unsigned width;  // shifts: the value's; logic and Not: the result's
        int l, r;        // the operands' nodes (-1: none)
        std::uint32_t bits;
        PlcValue* x;
    };
    std::vector<BitsNode> bits_nodes;
    // The last BitsVs: the instruction after it, and its End.
    std::size_t bits_end_pc = ~std::size_t{0}, bits_end = ~std::size_t{0};
    // The first instruction at or after the pc bits_expr was last asked about (it is asked in
    // the order of the instructions) that no such expression holds, and the first bit-string
    // operation: an expression for BitsVs ends with a store there, with such an operation
    // before it.
    std::size_t next_stop = 0, next_bits = 0;
    // Of each plain op: 0 ends such an expression, 1 may be in one, 2 a bit-string operation.
    static constexpr auto kBitsClass = [] {
        std::array<std::uint8_t, static_cast<std::size_t>(XOp::End) + 1> c{};
        for (std::size_t i = 0; i <= static_cast<std::size_t>(XOp::PushDint); ++i) c[i] = 1;
        for (const XOp op : {XOp::LoadVar, XOp::Add, XOp::Sub, XOp::Mul, XOp::Neg, XOp::Builtin})
            c[static_cast<std::size_t>(op)] = 1;
        for (auto i = static_cast<std::size_t>(XOp::And); i <= static_cast<std::size_t>(XOp::Ror);
             ++i)
            c[i] = 2;
        return c;
    }();
    // Whether such an expression may start at pc: asked first, at every leaf, and cheap.
    const auto bits_candidate = [&](std::size_t pc) __attribute__((always_inline)) {
        if (next_stop < pc) {
            // The End ops after the program stop it.
            next_bits = ~std::size_t{0};
            std::size_t at = pc;
            for (;; ++at) {
                const std::uint8_t c = kBitsClass[static_cast<std::size_t>(code[at].plain)];
                if (c == 1) [[likely]]
                    continue;
                if (c == 0) break;
                if (next_bits == ~std::size_t{0}) next_bits = at;
            }
            next_stop = std::min(at, n);
        }
        if (next_bits < pc) {
            next_bits = ~std::size_t{0};
            for (std::size_t at = pc; at < next_stop; ++at)
                if (kBitsClass[static_cast<std::size_t>(code[at].plain)] == 2) {
                    next_bits = at;
                    break;
                }
        }
        return next_bits < next_stop && plain(next_stop) == XOp::StoreVar;
    };
    const auto bits_expr = [&](std::size_t pc) -> std::size_t {
        const auto integer = [](ValueKind k) {
            return k == ValueKind::Byte || k == ValueKind::Int || k == ValueKind::Dint ||
                   k == ValueKind::Word || k == ValueKind::Dword;
        };
        const auto mask_of = [](unsigned width) {
            return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
        };
        const auto bit_kind = [](unsigned width) {
            return width == 8 ? ValueKind::Byte : width == 16 ? ValueKind::Word : ValueKind::Dword;
        };
        bits_nodes.clear();
        int stack[fast::kBitsRegisters];
        int depth = 0, ops = 0, bit_ops = 0;
        const auto node = [&](BitsNode n) {
            bits_nodes.push_back(n);
            return static_cast<int>(bits_nodes.size() - 1);
        };
        std::size_t at = pc;
        for (;; ++at) {
            if (at - pc >= 200) return std::size_t{0};
            const XOp p = plain(at);
            Guess g = Guess::Unknown;
            if (const std::size_t ll = leaf_len(at, g)) {
                if (depth == fast::kBitsRegisters) return std::size_t{0};
                BitsNode n{BitsStep::Load, ValueKind::Dint, 32, -1, -1, 0, nullptr};
                if (p == XOp::LoadVar) {
                    n.x = slots + code[at].a;
                    n.kind = n.x->kind();
                } else {
                    PlcValue v;
                    constant(at, v);
                    n.step = BitsStep::LoadK;
                    n.kind = v.kind();
                    if (integer(n.kind)) n.bits = bits_of(v);
                }
                if (!integer(n.kind)) return std::size_t{0};
                stack[depth++] = node(n);
                at += ll - 1;
                continue;
            }
            if (depth == 1 && p == XOp::StoreVar) break;
            ++ops;
            if (depth < 1) return std::size_t{0};
            const int top = stack[depth - 1];
            const ValueKind tk = bits_nodes[static_cast<std::size_t>(top)].kind;
            if (p == XOp::Not) {
                const unsigned w = bit_width(tk);
                if (w == 0) return std::size_t{0};
                stack[depth - 1] = node({BitsStep::Not, tk, w, top, -1, 0, nullptr});
                ++bit_ops;
                continue;
            }
            if (p == XOp::Builtin && code[at].a == 1) {
                const Opcode conv = code[at].source;
                if (conv == Opcode::WordToInt || conv == Opcode::DwordToInt) {
                    bits_nodes[static_cast<std::size_t>(top)].kind = ValueKind::Dint;
                } else if (conv == Opcode::IntToDword) {
                    bits_nodes[static_cast<std::size_t>(top)].kind = ValueKind::Dword;
                } else if (conv == Opcode::IntToWord) {
                    stack[depth - 1] = node(
                        {BitsStep::And, ValueKind::Word, 16, top,
                         node({BitsStep::LoadK, ValueKind::Dint, 32, -1, -1, 0xFFFFu, nullptr}), 0,
                         nullptr});
                } else {
                    return std::size_t{0};
                }
                continue;
            }
            if (depth < 2) return std::size_t{0};
            const int l = stack[depth - 2], r = top;
            const ValueKind lk = bits_nodes[static_cast<std::size_t>(l)].kind;
            BitsNode n{BitsStep::And, ValueKind::Dint, 32, l, r, 0, nullptr};
            switch (p) {
                case XOp::And:
                case XOp::Or:
                case XOp::Xor:
                    n.width = std::max(bit_width(lk), bit_width(tk));
                    if (n.width == 0) return std::size_t{0};  // truth-valued logic
                    n.step = p == XOp::And  ? BitsStep::And
                             : p == XOp::Or ? BitsStep::Or
                                            : BitsStep::Xor;
                    n.kind = bit_kind(n.width);
                    ++bit_ops;
                    break;
                case XOp::Shl:
                case XOp::Shr:
                case XOp::Rol:
                case XOp::Ror:
                    n.width = bit_width(lk) ? bit_width(lk) : 32;
                    n.kind = bit_width(lk) ? lk : ValueKind::Dint;
                    n.step =
                        static_cast<BitsStep>(static_cast<int>(BitsStep::Shl) +
                                              (static_cast<int>(p) - static_cast<int>(XOp::Shl)));
                    ++bit_ops;
                    break;
                case XOp::Add:
                case XOp::Sub:
                case XOp::Mul:
                    n.step = p == XOp::Add   ? BitsStep::Add
                             : p == XOp::Sub ? BitsStep::Sub
                                             : BitsStep::Mul;
                    n.kind = lk == ValueKind::Dword || tk == ValueKind::Dword ? ValueKind::Dword
                                                                              : ValueKind::Dint;
                    break;
                default:
                    return std::size_t{0};
            }
            stack[depth - 2] = node(n);
            --depth;
        }
        if (ops < 2 || bit_ops == 0) return std::size_t{0};
        const BitsNode& root = bits_nodes[static_cast<std::size_t>(stack[0])];
        const unsigned result_width = root.kind == ValueKind::Dint ? 32 : bit_width(root.kind);
        if (result_width == 0) return std::size_t{0};  // an Int leaf alone
        // The steps, operands first.
        const std::size_t mark = bits_items_.size();
        const auto step = [&](BitsStep st, const BitsNode* var, std::uint32_t imm,
                              std::uint32_t mask, unsigned width) {
            fast::BitsItem it;
            it.step = st;
            it.imm = imm;
            it.mask = mask;
            it.width = static_cast<std::uint8_t>(width);
            if (var) {
                it.x = var->x;
                it.kind = var->kind;
            }
            bits_items_.push_back(it);
        };
        const auto plus = [](BitsStep st, int k) {
            return static_cast<BitsStep>(static_cast<int>(st) + k);
        };
        const auto emit_node = [&](auto& self, int i) -> void {
            const BitsNode& n = bits_nodes[static_cast<std::size_t>(i)];
            if (n.step == BitsStep::Load) return step(BitsStep::Load, &n, 0, 0, 32);
            if (n.step == BitsStep::LoadK) return step(BitsStep::LoadK, nullptr, n.bits, 0, 32);
            const BitsNode* l = &bits_nodes[static_cast<std::size_t>(n.l)];
            if (n.step == BitsStep::Not) {
                if (l->step == BitsStep::Load)
                    return step(BitsStep::NotV, l, 0, mask_of(n.width), n.width);
                self(self, n.l);
                return step(BitsStep::Not, nullptr, 0, mask_of(n.width), n.width);
            }
            const BitsNode* r = &bits_nodes[static_cast<std::size_t>(n.r)];
            const bool leaf_l = l->step == BitsStep::Load || l->step == BitsStep::LoadK;
            const bool leaf_r = r->step == BitsStep::Load || r->step == BitsStep::LoadK;
            if (n.step >= BitsStep::Shl && n.step <= BitsStep::Ror) {
                const std::uint32_t mask = mask_of(n.width);
                if (r->step != BitsStep::LoadK) {
                    self(self, n.l);
                    self(self, n.r);
                    return step(n.step, nullptr, 0, mask, n.width);
                }
                // A constant count: as detail::shift computes it, once.
                const std::uint32_t c = r->bits;
                const bool var = l->step == BitsStep::Load;
                if (n.step == BitsStep::Shl || n.step == BitsStep::Shr) {
                    const BitsStep k = n.step == BitsStep::Shl ? BitsStep::ShlK : BitsStep::ShrK;
                    if (c < n.width && var) return step(plus(k, 3), l, c, mask, n.width);
                    self(self, n.l);
                    if (c >= n.width) return step(BitsStep::SetK, nullptr, 0, mask, n.width);
                    return step(k, nullptr, c, mask, n.width);
                }
                unsigned k = c % n.width;
                if (n.step == BitsStep::Ror && k != 0) k = n.width - k;
                if (k != 0 && var) return step(BitsStep::RolVK, l, k, mask, n.width);
                self(self, n.l);
                if (k != 0) step(BitsStep::RolK, nullptr, k, mask, n.width);
                return;
            }
            const std::uint32_t mask = n.step <= BitsStep::XorVK ? mask_of(n.width) : 0xFFFFFFFFu;
            if (n.step != BitsStep::Sub &&
                ((leaf_l && !leaf_r) || (l->step == BitsStep::LoadK && r->step == BitsStep::Load)))
                std::swap(l, r);
            if (l->step == BitsStep::Load && r->step == BitsStep::LoadK)
                return step(plus(n.step, 3), l, r->bits, mask, 32);
            self(self, static_cast<int>(l - bits_nodes.data()));
            if (r->step == BitsStep::LoadK)
                return step(plus(n.step, 1), nullptr, r->bits, mask, 32);
            if (r->step == BitsStep::Load) return step(plus(n.step, 2), r, 0, mask, 32);
            self(self, static_cast<int>(r - bits_nodes.data()));
            step(n.step, nullptr, 0, mask, 32);
        };
        emit_node(emit_node, stack[0]);
        fast::BitsItem end;
        end.kind = root.kind;
        end.width = static_cast<std::uint8_t>(result_width);
        end.imm = static_cast<std::uint32_t>(at + 1 - pc);
        end.x = slots + code[at].a;
        bits_items_.push_back(end);
        if (!emit(pc, XOp::BitsVs, at + 1 - pc, nullptr, nullptr,
                  static_cast<std::uint64_t>(code[at].a), static_cast<std::int32_t>(mark))) {
            bits_items_.resize(mark);
            return std::size_t{0};
        }
        // The statement before, a BitsVs whose result keeps its variable's variant, goes on
        // with this one's steps (they follow its End).
        if (bits_end_pc == pc && bits_end + 1 == mark) {
            fast::BitsItem& before = bits_items_[bits_end];
            if (before.x->kind() == before.kind) before.step = BitsStep::EndNext;
        }
        bits_end_pc = at + 1;
        bits_end = bits_items_.size() - 1;
        return at + 1 - pc;
    };
    // A truth value and the negation of a leaf at pc (its length la, its guess g): `x; y; Not;
    // And|Or` is x AND NOT y, `x; Not; y; And|Or` y AND NOT x, and `x; Not; And|Or` the stack
    // top AND NOT x.
    const auto and_not = [&](std::size_t pc, std::size_t la, Guess g) -> std::size_t {
        const std::size_t at = pc + la;
        Guess g1 = Guess::Unknown;
        if (plain(at) == XOp::Not) {
            if (const std::size_t lb = leaf_len(at + 1, g1)) {
                const auto kind = negated_kind(plain(at + 1 + lb), g1, g);
                const std::size_t len = kind ? binary(pc, at + 1 + lb, *kind, Operands::VV) : 0;
                if (len) {
                    rec.operands.x = leaf(at + 1);
                    rec.operands.y = leaf(pc);
                }
                return len;
            }
            const auto kind = negated_kind(plain(at + 1), top_guess(0), g);
            const std::size_t len = kind ? binary(pc, at + 1, *kind, Operands::SV) : 0;
            if (len) rec.operands.y = leaf(pc);
            return len;
        }
        const std::size_t lb = leaf_len(at, g1);
        if (!lb || plain(at + lb) != XOp::Not) return 0;
        const auto kind = negated_kind(plain(at + lb + 1), g, g1);
        const std::size_t len = kind ? binary(pc, at + lb + 1, *kind, Operands::VV) : 0;
        if (len) {
            rec.operands.x = leaf(pc);
            rec.operands.y = leaf(at);
        }
        return len;
    };
    // `LoadVar v; l; r; I; O; StoreVar z`: v plus or minus an arithmetic of two leaves.
    const auto tree = [&](std::size_t pc) -> std::size_t {
        Guess gv = Guess::Unknown, gl = Guess::Unknown, gr = Guess::Unknown;
        const std::size_t ll = leaf_len(pc + 1, gl);
        const std::size_t lr = ll ? leaf_len(pc + 1 + ll, gr) : 0;
        if (!lr) return 0;
        const std::size_t at = pc + 1 + ll + lr;
        // `v O (l I r)` with O Add or Sub, stored.
        if (plain(at + 2) != XOp::StoreVar ||
            (plain(at + 1) != XOp::Add && plain(at + 1) != XOp::Sub))
            return 0;
        leaf_len(pc, gv);
        const auto inner = binary_kind(plain(at), gl, gr);
        const auto outer =
            binary_kind(plain(at + 1), gv,
                        gl == Guess::Real || gr == Guess::Real ? Guess::Real : Guess::Integer);
        std::uint64_t z = 0;
        if (!inner || !outer || inner->forms != kNumberForms || !slot_of(at + 2, XOp::StoreVar, z))
            return 0;
        const bool real = inner->first == XOp::AddRVVp || inner->first == XOp::SubRVVp ||
                          inner->first == XOp::MulRVVp || inner->first == XOp::DivRVVp;
        const bool outer_real = outer->first == XOp::AddRVVp || outer->first == XOp::SubRVVp;
        if (real != outer_real) return 0;
        PlcValue c;
        const bool constant_right =
            constant(pc + 1 + ll, c) == lr &&
            (real ? c.is(ValueKind::Real) : c.is(ValueKind::Int) || c.is(ValueKind::Dint));
        const XOp op = tree_op(plain(at + 1), plain(at), real, constant_right ? 1 : 0);
        if (op == XOp::End) return 0;
        const auto k = constant_right
                           ? static_cast<std::int32_t>(
                                 c.is(ValueKind::Int) ? c.as_int()
                                                      : static_cast<std::int32_t>(c.scalar_bits()))
                           : 0;
        return emit(pc, op, at + 3 - pc, leaf(pc + 1), leaf(pc + 1 + ll), z, k);
    };
    // The fast op at pc whose right operand is the leaf at `at` (of length `len`): when that leaf
    // is a constant of the op's kind, its twin reading the constant from the op itself (true
    // then).
    const auto constant_twin = [&](std::size_t pc, std::size_t at, std::size_t len) {
        const XOp p = plain(at);
        Op& f = code[pc];
        const ConstantForm c = constant_form(f.op);
        if (c.op == XOp::End) return false;
        // An integer push alone: its operand is the constant.
        if (len == 1 && (p == XOp::PushInt || p == XOp::PushDint) && !c.real) {
            f.op = c.op;
            rec.k = p == XOp::PushInt ? std::int32_t{static_cast<std::int16_t>(code[at].a)}
                                      : code[at].a;
            return true;
        }
        PlcValue v;
        if (constant(at, v) != len ||
            !(c.real ? v.is(ValueKind::Real) : v.is(ValueKind::Int) || v.is(ValueKind::Dint)))
            return false;
        f.op = c.op;
        rec.k = static_cast<std::int32_t>(
            v.is(ValueKind::Int) ? v.as_int() : static_cast<std::int32_t>(v.scalar_bits()));
        return true;
    };
    // (A variable, the most common, is told inline.)
    const auto with_constant = [&](std::size_t pc, std::size_t at, std::size_t len)
        __attribute__((always_inline)) {
        return plain(at) <= XOp::PushDint && constant_twin(pc, at, len);
    };
    const auto fuse_at = [&](std::size_t pc) -> std::size_t {
        const XOp p0 = code[pc].plain;
        Guess g0 = Guess::Unknown, g1 = Guess::Unknown;
        const std::size_t la = leaf_len(pc, g0);
        if (!la) {
            if (p0 == XOp::PushConst) return text_call(pc, top_guess(0));
            if (auto kind = binary_kind(p0, top_guess(1), top_guess(0)))
                return binary(pc, pc, *kind, Operands::SS);
            if (p0 == XOp::Not)  // the stack top's negation, with the value below it
                if (auto kind = negated_kind(plain(pc + 1), top_guess(1), top_guess(0)))
                    if (const std::size_t len = binary(pc, pc + 1, *kind, Operands::SS)) return len;
            if (auto kind = unary_kind(p0, top_guess(0)))
                return unary(pc, pc, *kind, true, nullptr);
            if (numeric_conversion_at(pc)) return emit(pc, XOp::ConvSt, 1, nullptr, nullptr, 0);
            return 0;
        }
        // The leaf after this one, if there is one, and what follows it: most choices below need
        // two leaves in a row, or a negation after one.
        const std::size_t at = pc + la;  // the instruction after the leaf
        const std::size_t lb = leaf_len(at, g1);
        const XOp after = plain(at + lb);
        const bool three_leaves = lb && (after == XOp::LoadVar || after <= XOp::PushDint);
        const bool negation = plain(at) == XOp::Not || (lb && after == XOp::Not);
        if (p0 == XOp::LoadVar) {
            // Every label test of a CASE begins `LoadVar t; c; Eq` or `LoadVar t; lo; Ge`.
            std::int64_t c = 0;
            if ((plain(pc + 2) == XOp::Eq || plain(pc + 2) == XOp::Ge) && int_constant(pc + 1, c))
                if (const std::size_t len = case_table(pc)) return len;
            const auto s = static_cast<std::uint64_t>(code[pc].a);
            const ValueKind k = slots[s].kind();
            if (k == ValueKind::Array) return element(pc, s);
            if (k == ValueKind::Struct) {
                if (plain(pc + 1) == XOp::LoadStructField) {
                    std::uint64_t to = 0;
                    if (slot_of(pc + 2, XOp::StoreVar, to))
                        return emit(pc, XOp::FieldLoadVs, 3, slots + s, nullptr, to,
                                    code[pc + 1].a);
                    return emit(pc, XOp::FieldLoadVp, 2, slots + s, nullptr, 0, code[pc + 1].a);
                }
                return field_store(pc, pc, nullptr);
            }
            if (k == ValueKind::String || k == ValueKind::Enum) return text_call(pc, top_guess(0));
            if (three_leaves)
                if (const std::size_t len = tree(pc)) return len;
        }
        // A leaf stored at once (`v := c`), or two leaves and an operation that is not on bit
        // strings stored at once (`v := v + 1`), is no such expression: no search is needed to
        // tell.
        const bool stored = lb ? plain(at + lb + 1) == XOp::StoreVar &&
                                     kBitsClass[static_cast<std::size_t>(after)] == 1
                               : after == XOp::StoreVar;
        if (!stored && bits_candidate(pc))
            if (const std::size_t len = bits_expr(pc)) return len;
        if (negation)
            if (const std::size_t len = and_not(pc, la, g0)) return len;
        if (lb) {
            if (auto kind = binary_kind(after, g0, g1)) {
                const std::size_t len = binary(pc, at + lb, *kind, Operands::VV);
                if (len) {
                    // Kept with a constant too: a loop's step runs the test's comparison
                    // (VVj or VKj) on the test's operands.
                    rec.operands.x = leaf(pc);
                    rec.operands.y = leaf(at);
                    with_constant(pc, at, lb);
                }
                if (len || la == 1) return len;
            } else if (const std::size_t len = field_store(at, pc, nullptr)) {
                code[pc].op = XOp::FieldStoreV;
                rec.operands.x = leaf(pc);
                return len;
            }
        }
        if (three_leaves && p0 == XOp::LoadVar)
            if (const std::size_t len = test_against(pc, lb, g0, g1)) return len;
        const XOp p1 = plain(at);
        if (auto kind = binary_kind(p1, top_guess(0), g0)) {
            const std::size_t len = binary(pc, at, *kind, Operands::SV);
            // The twin with the constant (SKt, SKs, SKj) reads no y.
            if (len && !with_constant(pc, pc, la)) rec.operands.y = leaf(pc);
            if (len || la == 1) return len;
        } else if (auto kind = unary_kind(p1, g0)) {
            const std::size_t len = unary(pc, at, *kind, false, nullptr);
            if (len) rec.operands.x = leaf(pc);
            if (len || la == 1) return len;
        } else if (cond_jump(at) && g0 == Guess::Bool) {
            return emit(pc, XOp::TestVar, la + 1, leaf(pc), nullptr, code[at].b);
        } else if (la == 1 && numeric_conversion_at(at)) {
            return emit(pc, XOp::ConvVp, 2, leaf(pc), nullptr, 0,
                        static_cast<std::int32_t>(code[at].source));
        }
        std::uint64_t s = 0;
        if (slot_of(at, XOp::StoreVar, s))
            return emit(pc, XOp::CopyVs, la + 1, leaf(pc), nullptr, s);
        // A folded constant alone is pushed at once.
        if (la > 1) return emit(pc, XOp::PushK, la, leaf(pc), nullptr, 0);
        return 0;
    };
    for (std::size_t pc = 0; pc < n;) {
        if (skips_pending != 0 && skip_at[pc]) {
            pc = std::exchange(code[pc].b, 0);
            --skips_pending;
            guesses.clear();
            continue;
        }
        std::size_t len = std::max<std::size_t>(fuse_at(pc), 1);
        Op& f = code[pc];
        bool fused = rec.head == pc && f.op != f.plain;
        const OpTraits& traits = kOpTraits[static_cast<std::size_t>(f.op)];
        bool operands = fused && traits.operands;
        // The operands take the room of the op after the head: not where a jump lands (nor
        // the end).
        if (operands && (pc + 1 >= n || targets[pc + 1])) {
            f.op = f.plain;
            f.len = 1;
            len = 1;
            fused = operands = false;
        }
        for (std::size_t i = pc; i < pc + len; ++i) effect(i);
        std::size_t next = pc + len;
        if (fused && traits.k) {
            if (traits.slot == SlotIn::Y) rec.operands.y = slots + f.a;
            f.a = rec.k;
            by_reciprocal(f);
        }
        if (operands) {
            // A series of label tests starting there: passed over now.
            if (skips_pending != 0 && skip_at[pc + 1]) {
                skip_at.reset(pc + 1);
                --skips_pending;
                if (len == 1) {
                    next = code[pc + 1].b;
                    guesses.clear();
                }
            }
            new (&code[pc + 1]) FastOperands(rec.operands);
            displaced_.set(pc + 1);
        }
        rec.head = ~std::size_t{0};
        pc = next;
    }
    case_tables_.trim();
    // A series that a run of fused instructions reached into gets its b back as decoded.
    for (std::size_t pc = 0; skips_pending != 0 && pc < n; ++pc)
        if (skip_at[pc] && code[pc].b != 0) {
            code[pc].b = 0;
            --skips_pending;
        }
}

}  // namespace brannox::rt
