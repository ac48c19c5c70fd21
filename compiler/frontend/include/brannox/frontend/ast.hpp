#pragma once

// The syntax tree of one Structured Text source: a POU with its variable blocks and body, and the
// declarations of a TYPE block.
//
// Every node owns its children outright and refers to nothing in the source text. Nodes and lists
// live in tree memory (tree_memory.hpp), which makes building and dropping a large tree cheap. The
// parser bounds the height of every expression and type tree by kMaxTreeDepth and the nesting of
// block statements by the statement nesting limit, so recursive walks over a parsed tree stay
// within those bounds. Destroying a tree never recurses, whatever its shape.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brannox/frontend/span.hpp"
#include "brannox/frontend/tree_memory.hpp"

namespace brannox::frontend {

// Largest height of an expression tree or of a type expression the parser accepts (a leaf has
// height 1). Deeper input fails with the security limit for nesting depth.
inline constexpr std::size_t kMaxTreeDepth = 4096;

// The lists of the tree.
template <class T>
using TreeVector = std::vector<T, TreeAllocator<T>>;

// A large alternative of a variant node kept on the heap, so that the common small nodes do not
// pay for its size in every list element. Never null except after being moved from; converts to
// the alternative, so visitors written for the alternative take it as it is.
template <class T>
class Boxed {
  public:
    Boxed(T value) : p_(make_tree_node<T>(std::move(value))) {}
    // Takes a node made with make_tree_node (never null).
    explicit Boxed(TreePtr<T> node) : p_(std::move(node)) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(Boxed&&) noexcept = default;

    T* get() const { return p_.get(); }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    operator T&() { return *p_; }
    operator const T&() const { return *p_; }

  private:
    TreePtr<T> p_;
};

namespace detail {
template <class T, class Variant>
struct holds_type;
template <class T, class... Ts>
struct holds_type<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
}  // namespace detail

// Alternative tests and access shared by the tree's variant nodes (Expression, TypeSpec,
// Statement): `is<T>()`, and `as<T>()` giving the alternative or null, whether the variant holds
// it in place or boxed.
template <class Self>
struct NodeAccess {
    template <class T>
    static constexpr bool kBoxed = detail::holds_type<Boxed<T>, typename Self::Node>::value;

    template <class T>
    bool is() const {
        if constexpr (kBoxed<T>)
            return std::holds_alternative<Boxed<T>>(static_cast<const Self&>(*this).node);
        else
            return std::holds_alternative<T>(static_cast<const Self&>(*this).node);
    }
    template <class T>
    T* as() {
        if constexpr (kBoxed<T>) {
            auto* b = std::get_if<Boxed<T>>(&static_cast<Self&>(*this).node);
            return b ? b->get() : nullptr;
        } else {
            return std::get_if<T>(&static_cast<Self&>(*this).node);
        }
    }
    template <class T>
    const T* as() const {
        if constexpr (kBoxed<T>) {
            auto* b = std::get_if<Boxed<T>>(&static_cast<const Self&>(*this).node);
            return b ? b->get() : nullptr;
        } else {
            return std::get_if<T>(&static_cast<const Self&>(*this).node);
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Expressions

enum class AddressArea : std::uint8_t { Input, Output, Memory };          // I, Q, M
enum class AddressSize : std::uint8_t { Bit, Byte, Word, DWord, LWord };  // X (or none), B, W, D, L

// Code = token kind minus TokenKind::Plus.
enum class BinaryOperator : std::uint8_t {
    Add,
    Sub,
    Mul,
    Div,
    Mod,
    Power,
    Eq,
    Ne,
    Lt,
    Le,
    Gt,
    Ge,
    And,
    Or,
    Xor
};
enum class UnaryOperator : std::uint8_t { Neg, Not };

// "Add", "Sub", ..., "Xor".
std::string_view binary_operator_name(BinaryOperator op);
// Precedence, higher binds tighter: Or 1, Xor 2, And 3, Eq/Ne 4, orderings 5, Add/Sub 6,
// Mul/Div/Mod 7, Power 8 (right-associative).
int binary_operator_precedence(BinaryOperator op);

struct Expression;
struct CallArg;
using ExprPtr = TreePtr<Expression>;  // never null in a parsed tree

namespace expr {
struct IntLiteral {
    std::int64_t value = 0;
};
struct RealLiteral {
    double value = 0.0;
};
struct StringLiteral {
    std::string value;  // decoded contents
};
struct WStringLiteral {
    std::string value;  // decoded contents
};
struct BoolLiteral {
    bool value = false;
};
struct TimeLiteral {
    std::string text;  // as written, prefix included: "T#1h30m"
};
struct DateLiteral {
    std::string text;
};
struct TodLiteral {
    std::string text;
};
struct DateTimeLiteral {
    std::string text;
};
struct Identifier {
    std::string name;  // as written
};
struct DirectAddress {
    AddressArea area = AddressArea::Input;
    AddressSize size = AddressSize::Bit;
    std::string address;  // what follows the area and size letters: "0.3" for %IX0.3, "4" for %QW4
};
struct BinaryOp {
    BinaryOperator op = BinaryOperator::Add;
    ExprPtr left;
    ExprPtr right;
};
struct UnaryOp {
    UnaryOperator op = UnaryOperator::Neg;
    ExprPtr operand;
};
struct Call {
    std::string name;
    TreeVector<CallArg> args;
};
struct Index {
    ExprPtr base;
    TreeVector<Expression> indexes;  // one or more
};
struct Member {
    ExprPtr base;
    std::string member;
};
struct Paren {
    ExprPtr inner;
};
}  // namespace expr

// Variant codes of Expression, in this order.
enum class ExprKind : std::uint8_t {
    IntLiteral,
    RealLiteral,
    StringLiteral,
    WStringLiteral,
    BoolLiteral,
    TimeLiteral,
    DateLiteral,
    TodLiteral,
    DateTimeLiteral,
    Identifier,
    DirectAddress,
    BinaryOp,
    UnaryOp,
    Call,
    Index,
    Member,
    Paren,
};

// Calls, member accesses and direct addresses, the alternatives larger than a name, live boxed:
// every expression node, in place or in a list, then needs no more room than a name.
struct Expression : NodeAccess<Expression> {
    using Node =
        std::variant<expr::IntLiteral, expr::RealLiteral, expr::StringLiteral, expr::WStringLiteral,
                     expr::BoolLiteral, expr::TimeLiteral, expr::DateLiteral, expr::TodLiteral,
                     expr::DateTimeLiteral, expr::Identifier, Boxed<expr::DirectAddress>,
                     expr::BinaryOp, expr::UnaryOp, Boxed<expr::Call>, expr::Index,
                     Boxed<expr::Member>, expr::Paren>;

    Node node;
    Span span;

    Expression() = default;
    Expression(Node n, Span s);
    // Constructs the node in place from one of its alternatives.
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Node> && std::is_constructible_v<Node, T&&>)
        Expression(T&& alternative, Span s)
        : node(std::forward<T>(alternative)), span(s) {}
    Expression(Expression&&) noexcept = default;
    Expression& operator=(Expression&&) noexcept = default;
    Expression(const Expression&) = delete;
    Expression& operator=(const Expression&) = delete;
    // Iterative: never recurses into the children. Literals, names and direct addresses, most
    // of a tree's nodes, hold no child expression and have nothing to take apart first.
    ~Expression() {
        if (node.index() > static_cast<std::size_t>(ExprKind::DirectAddress)) destroy_children();
    }

    ExprKind kind() const { return static_cast<ExprKind>(node.index()); }

  private:
    void destroy_children() noexcept;
};

// One call argument: positional (value, no name), named (name := value) or empty (neither; it
// spans the token that follows it).
struct CallArg {
    std::optional<std::string> name;
    std::optional<Expression> value;
    Span span;
};

inline Expression::Expression(Node n, Span s) : node(std::move(n)), span(s) {}

// ---------------------------------------------------------------------------------------------
// Type expressions (TypeSpec)

struct TypeSpec;

// One array dimension low..high; the bounds are not evaluated by the parser.
struct ArrayRange {
    Expression low;
    Expression high;
    Span span;
};

namespace type_spec {
struct Named {
    std::string name;  // INT, TON, MyStruct: every type name is an identifier
};
struct Array {
    TreeVector<ArrayRange> dimensions;  // at least one
    TreePtr<TypeSpec> element;          // never null in a parsed tree
};
struct String {
    std::optional<std::uint32_t> length;
};
struct WString {
    std::optional<std::uint32_t> length;
};
// Part of the union for the analysis; the type parser never builds it.
struct Subrange {
    std::string base;
    Expression low;
    Expression high;
};
}  // namespace type_spec

enum class TypeSpecKind : std::uint8_t { Named, Array, String, WString, Subrange };

// The subrange, which holds two expressions and which parsed declarations never have, lives
// boxed: every declaration then needs no more room for its type than for a name.
struct TypeSpec : NodeAccess<TypeSpec> {
    using Node = std::variant<type_spec::Named, type_spec::Array, type_spec::String,
                              type_spec::WString, Boxed<type_spec::Subrange>>;

    Node node;
    Span span;

    TypeSpec() = default;
    TypeSpec(Node n, Span s) : node(std::move(n)), span(s) {}
    // Constructs the node in place from one of its alternatives.
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Node> && std::is_constructible_v<Node, T&&>)
        TypeSpec(T&& alternative, Span s)
        : node(std::forward<T>(alternative)), span(s) {}
    TypeSpec(TypeSpec&&) noexcept = default;
    TypeSpec& operator=(TypeSpec&&) noexcept = default;
    TypeSpec(const TypeSpec&) = delete;
    TypeSpec& operator=(const TypeSpec&) = delete;
    ~TypeSpec();  // iterative over nested array element types

    TypeSpecKind kind() const { return static_cast<TypeSpecKind>(node.index()); }
};

// ---------------------------------------------------------------------------------------------
// Statements

struct Statement;
using StatementList = TreeVector<Statement>;

struct ElsifBranch {
    Expression condition;
    StatementList body;
};

struct CaseLabelSingle {
    Expression value;
};
struct CaseLabelRange {
    Expression low;
    Expression high;
};
// A CASE label has no span of its own.
using CaseLabel = std::variant<CaseLabelSingle, CaseLabelRange>;

struct CaseBranch {
    TreeVector<CaseLabel> labels;  // at least one
    StatementList body;
    Span span;  // first label to the last token of the branch
};

namespace stmt {
struct Assignment {
    Expression target;
    Expression value;
};
struct If {
    Expression condition;
    StatementList then_body;
    TreeVector<ElsifBranch> elsif_branches;
    std::optional<StatementList>
        else_body;  // present (possibly empty) exactly when ELSE was written
};
struct Case {
    Expression selector;
    TreeVector<CaseBranch> branches;
    std::optional<StatementList> else_body;
};
struct For {
    std::string variable;
    Expression start;
    Expression end;
    std::optional<Expression> step;
    StatementList body;
};
struct While {
    Expression condition;
    StatementList body;
};
struct Repeat {
    StatementList body;
    Expression condition;
};
struct Exit {};
struct Continue {};
struct Return {
    std::optional<Expression> value;
};
struct Call {
    std::string name;
    TreeVector<CallArg> args;
};
struct Empty {};
}  // namespace stmt

enum class StmtKind : std::uint8_t {
    Assignment,
    If,
    Case,
    For,
    While,
    Repeat,
    Exit,
    Continue,
    Return,
    Call,
    Empty,
};

// Span: first token to last token. The last token is the final ";" for Assignment, Call, Exit,
// Continue, Return and Repeat, and the closing keyword for If, Case, For and While (their ";"
// lies outside). Empty spans its ";".
struct Statement : NodeAccess<Statement> {
    // The block statements live boxed: most statements are assignments and calls.
    using Node = std::variant<stmt::Assignment, Boxed<stmt::If>, Boxed<stmt::Case>,
                              Boxed<stmt::For>, Boxed<stmt::While>, Boxed<stmt::Repeat>, stmt::Exit,
                              stmt::Continue, stmt::Return, stmt::Call, stmt::Empty>;

    Node node;
    Span span;

    Statement() = default;
    Statement(Node n, Span s) : node(std::move(n)), span(s) {}
    // Constructs the node in place from one of its alternatives.
    template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Node> && std::is_constructible_v<Node, T&&>)
        Statement(T&& alternative, Span s)
        : node(std::forward<T>(alternative)), span(s) {}
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    // Iterative over nested statement lists, which only the block statements hold.
    ~Statement() {
        const std::size_t k = node.index();
        if (k >= static_cast<std::size_t>(StmtKind::If) &&
            k <= static_cast<std::size_t>(StmtKind::Repeat))
            destroy_children();
    }

    StmtKind kind() const { return static_cast<StmtKind>(node.index()); }

  private:
    void destroy_children() noexcept;
};

// ---------------------------------------------------------------------------------------------
// POUs and variable declarations

enum class PouKind : std::uint8_t { Program, Function, FunctionBlock };

// Code = block keyword's token kind minus TokenKind::Var.
enum class VarBlockKind : std::uint8_t {
    Var,
    VarInput,
    VarOutput,
    VarInOut,
    VarTemp,
    VarGlobal,
    VarExternal
};

enum class RetainKind : std::uint8_t { None, Retain, NonRetain };

struct VarDecl {
    std::string name;
    // Text form of the token after AT, when written; kept apart, as few declarations have one
    // and a large program's declarations are all held at once.
    TreePtr<std::string> address;
    TypeSpec type;
    std::optional<Expression> initial_value;
    Span span;  // name to the closing ";"
};

struct VarBlock {
    VarBlockKind kind = VarBlockKind::Var;
    bool constant = false;
    RetainKind retain = RetainKind::None;
    TreeVector<VarDecl> declarations;
    Span span;  // block keyword to END_VAR
};

struct Pou {
    PouKind kind = PouKind::Program;
    std::string name;
    std::optional<TypeSpec> return_type;  // only for a FUNCTION written with a result type
    TreeVector<VarBlock> var_blocks;
    StatementList body;
    Span span;  // POU keyword to the matching END_ keyword
};

// ---------------------------------------------------------------------------------------------
// TYPE declarations

struct EnumValue {
    std::string name;
    std::optional<Expression> value;
    Span span;
};

namespace type_decl {
struct Alias {
    TypeSpec target;  // always Named
};
struct Struct {
    TreeVector<VarDecl> fields;
};
struct Enum {
    TreeVector<EnumValue> values;
};
struct Subrange {
    std::string base;
    Expression low;
    Expression high;
};
struct Array {
    TreeVector<ArrayRange> dimensions;
    TypeSpec element;
};
}  // namespace type_decl

using TypeDeclKind = std::variant<type_decl::Alias, type_decl::Struct, type_decl::Enum,
                                  type_decl::Subrange, type_decl::Array>;

struct TypeDecl {
    std::string name;
    TypeDeclKind kind;
    Span span;  // name to the last token of the declaration (its ";" when written)
};

}  // namespace brannox::frontend
