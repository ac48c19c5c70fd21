#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace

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

}  // namespace brannox::rt
