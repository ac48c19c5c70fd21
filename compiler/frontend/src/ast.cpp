/*
 * Names and ranks binary operators by their enum value, and tears down expression, statement and
 * nested array-type trees without deep recursion. Expression and Statement share destroy_children.
 * It clears a node's children by ordinary recursion while a per-thread depth counter stays under
 * kRecursiveBudget. Past that it switches to a loop that moves children onto a heap-allocated
 * stack, so each popped node dies with no children left. has_children, take_children and
 * clear_children are the per-kind helpers it uses, and unbox lets one generic visitor treat boxed
 * and plain alternatives alike. ~TypeSpec unlinks chains of array element types in a loop for the
 * same reason.
 */
#include "brannox/frontend/ast.hpp"

#include <array>

namespace brannox::frontend {

std::string_view binary_operator_name(BinaryOperator op) {
    // The table is indexed by the operator's enum value, so its order must follow BinaryOperator.
    // A value past the end yields "?" instead of an index outside the array.
    static constexpr std::array<std::string_view, 15> kNames = {
        "Add", "Sub", "Mul", "Div", "Mod", "Power", "Eq", "Ne",
        "Lt",  "Le",  "Gt",  "Ge",  "And", "Or",    "Xor"};
    auto i = static_cast<std::size_t>(op);
    return i < kNames.size() ? kNames[i] : std::string_view("?");
}

int binary_operator_precedence(BinaryOperator op) {
    // This table runs parallel to kNames: Power 8; Mul, Div and Mod 7; Add and Sub 6; Lt, Le, Gt
    // and Ge 5; Eq and Ne 4; And 3; Xor 2; Or 1. An out-of-range value gets 0.
    static constexpr std::array<int, 15> kPrecedence = {6, 6, 7, 7, 7, 8, 4, 4,
                                                        5, 5, 5, 5, 3, 1, 2};
    auto i = static_cast<std::size_t>(op);
    return i < kPrecedence.size() ? kPrecedence[i] : 0;
}

// Destruction moves the children of a node onto an explicit stack before the node dies, so the
// call stack stays flat for trees of any height.

namespace {

// Lets destroy_children skip allocating its stack when a node reached past the budget is a leaf. A
// null Call or Member box counts as childless.
bool has_children(const Expression::Node& node) {
    switch (static_cast<ExprKind>(node.index())) {
        case ExprKind::BinaryOp: {
            const auto& n = std::get<expr::BinaryOp>(node);
            return n.left || n.right;
        }
        case ExprKind::UnaryOp:
            return static_cast<bool>(std::get<expr::UnaryOp>(node).operand);
        case ExprKind::Call: {
            const expr::Call* c = std::get<Boxed<expr::Call>>(node).get();
            return c && !c->args.empty();
        }
        case ExprKind::Index: {
            const auto& n = std::get<expr::Index>(node);
            return n.base || !n.indexes.empty();
        }
        case ExprKind::Member: {
            const expr::Member* m = std::get<Boxed<expr::Member>>(node).get();
            return m && m->base;
        }
        case ExprKind::Paren:
            return static_cast<bool>(std::get<expr::Paren>(node).inner);
        default:
            return false;
    }
}

// Moves each child expression into `out` and leaves the node's child pointers null and its lists
// empty. Call arguments whose value is null are simply dropped with the cleared list.
void take_children(Expression::Node& node, std::vector<Expression>& out) {
    auto take = [&out](ExprPtr& p) {
        if (p) {
            out.push_back(std::move(*p));
            p.reset();
        }
    };
    switch (static_cast<ExprKind>(node.index())) {
        case ExprKind::BinaryOp: {
            auto& n = std::get<expr::BinaryOp>(node);
            take(n.left);
            take(n.right);
            break;
        }
        case ExprKind::UnaryOp:
            take(std::get<expr::UnaryOp>(node).operand);
            break;
        case ExprKind::Call: {
            expr::Call* n = std::get<Boxed<expr::Call>>(node).get();
            if (!n) break;
            for (auto& a : n->args) {
                if (a.value) out.push_back(std::move(*a.value));
            }
            n->args.clear();
            break;
        }
        case ExprKind::Index: {
            auto& n = std::get<expr::Index>(node);
            take(n.base);
            for (auto& e : n.indexes) out.push_back(std::move(e));
            n.indexes.clear();
            break;
        }
        case ExprKind::Member:
            if (expr::Member* m = std::get<Boxed<expr::Member>>(node).get()) take(m->base);
            break;
        case ExprKind::Paren:
            take(std::get<expr::Paren>(node).inner);
            break;
        default:
            break;
    }
}

// The alternative itself, through its box for the boxed ones; null for a moved-from box.
template <class T>
T* unbox(Boxed<T>& b) {
    return b.get();
}
template <class T>
const T* unbox(const Boxed<T>& b) {
    return b.get();
}
template <class T>
T* unbox(T& n) {
    return &n;
}

// Only If, Case and the three loops hold nested statements. An If with elsif branches counts as
// having children even when every branch body is empty, which costs only one pass that moves
// nothing.
bool has_children(const Statement::Node& node) {
    return std::visit(
        [](const auto& alt) -> bool {
            const auto* p = unbox(alt);
            if (!p) return false;
            const auto& n = *p;
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, stmt::If>) {
                return !n.then_body.empty() || !n.elsif_branches.empty() ||
                       (n.else_body && !n.else_body->empty());
            } else if constexpr (std::is_same_v<T, stmt::Case>) {
                return !n.branches.empty() || (n.else_body && !n.else_body->empty());
            } else if constexpr (std::is_same_v<T, stmt::For> || std::is_same_v<T, stmt::While> ||
                                 std::is_same_v<T, stmt::Repeat>) {
                return !n.body.empty();
            } else {
                return false;
            }
        },
        node);
}

// The list is cleared after the moves so that the owning node no longer reaches the statements now
// held in `out`.
void move_list(StatementList& list, std::vector<Statement>& out) {
    for (auto& s : list) out.push_back(std::move(s));
    list.clear();
}

void take_children(Statement::Node& node, std::vector<Statement>& out) {
    std::visit(
        [&out](auto& alt) {
            auto* p = unbox(alt);
            if (!p) return;
            auto& n = *p;
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, stmt::If>) {
                move_list(n.then_body, out);
                for (auto& b : n.elsif_branches) move_list(b.body, out);
                if (n.else_body) move_list(*n.else_body, out);
            } else if constexpr (std::is_same_v<T, stmt::Case>) {
                for (auto& b : n.branches) move_list(b.body, out);
                if (n.else_body) move_list(*n.else_body, out);
            } else if constexpr (std::is_same_v<T, stmt::For> || std::is_same_v<T, stmt::While> ||
                                 std::is_same_v<T, stmt::Repeat>) {
                move_list(n.body, out);
            }
        },
        node);
}

// Shallow trees, the usual case, are destroyed by plain recursion up to this many nested
// nodes; below that depth the explicit stack takes over.
constexpr int kRecursiveBudget = 64;
// The counter is per thread because each thread destroys trees on its own call stack. It uses
// initial-exec like the thread-locals of tree memory.
[[gnu::tls_model("initial-exec")]] thread_local int t_destroy_depth = 0;

// This is the recursive path: resetting the pointers and clearing the lists destroys the children
// right here, nested inside the current destroy_children call.
void clear_children(Expression::Node& node) {
    switch (static_cast<ExprKind>(node.index())) {
        case ExprKind::BinaryOp: {
            auto& n = std::get<expr::BinaryOp>(node);
            n.left.reset();
            n.right.reset();
            break;
        }
        case ExprKind::UnaryOp:
            std::get<expr::UnaryOp>(node).operand.reset();
            break;
        case ExprKind::Call:
            if (expr::Call* n = std::get<Boxed<expr::Call>>(node).get()) n->args.clear();
            break;
        case ExprKind::Index: {
            auto& n = std::get<expr::Index>(node);
            n.base.reset();
            n.indexes.clear();
            break;
        }
        case ExprKind::Member:
            if (expr::Member* m = std::get<Boxed<expr::Member>>(node).get()) m->base.reset();
            break;
        case ExprKind::Paren:
            std::get<expr::Paren>(node).inner.reset();
            break;
        default:
            break;
    }
}

void clear_children(Statement::Node& node) {
    std::visit(
        [](auto& alt) {
            auto* p = unbox(alt);
            if (!p) return;
            auto& n = *p;
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, stmt::If>) {
                n.then_body.clear();
                n.elsif_branches.clear();
                n.else_body.reset();
            } else if constexpr (std::is_same_v<T, stmt::Case>) {
                n.branches.clear();
                n.else_body.reset();
            } else if constexpr (std::is_same_v<T, stmt::For> || std::is_same_v<T, stmt::While> ||
                                 std::is_same_v<T, stmt::Repeat>) {
                n.body.clear();
            }
        },
        node);
}

}  // namespace

namespace {

// Destroys the children of `self` (an Expression or a Statement): by plain recursion while
// the thread's destruction depth is within the budget, otherwise with an explicit stack.
template <class Node>
void destroy_children(Node& self) {
    // The counter is raised only while clear_children runs, so it measures how many of these calls
    // are nested on this thread's stack. Once 64 are nested, the next call takes the
    // explicit-stack path instead.
    if (t_destroy_depth < kRecursiveBudget) {
        ++t_destroy_depth;
        clear_children(self.node);
        --t_destroy_depth;
        return;
    }
    if (!has_children(self.node)) return;
    std::vector<Node> stack;
    take_children(self.node, stack);
    // Each popped node hands its children to the stack before it goes out of scope at the end of
    // the iteration, so its own destruction finds nothing left to recurse into. The stack grows
    // with the tree's breadth rather than its height.
    while (!stack.empty()) {
        Node n = std::move(stack.back());
        stack.pop_back();
        take_children(n.node, stack);
    }
}

}  // namespace

void Expression::destroy_children() noexcept { frontend::destroy_children(*this); }

// Nested array types form a chain through `element`, and detaching each link before it dies keeps
// every destructor call shallow. Only array elements are followed: a non-array element ends the
// loop and is destroyed when `cur` goes out of scope.
TypeSpec::~TypeSpec() {
    auto* array = std::get_if<type_spec::Array>(&node);
    if (array == nullptr || !array->element) return;
    TreePtr<TypeSpec> next = std::move(array->element);
    while (next) {
        TreePtr<TypeSpec> cur = std::move(next);
        if (auto* a = std::get_if<type_spec::Array>(&cur->node)) next = std::move(a->element);
    }
}

void Statement::destroy_children() noexcept { frontend::destroy_children(*this); }

}  // namespace brannox::frontend
