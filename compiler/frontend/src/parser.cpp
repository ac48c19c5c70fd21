#include "brannox/frontend/parser.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brannox::frontend {

namespace {

constexpr int kMinOperator = static_cast<int>(TokenKind::Plus);
constexpr int kMaxOperator = static_cast<int>(TokenKind::Xor);

// Smallest magnitude that rounds to infinity in single precision (FLT_MAX plus half an ulp).
constexpr double kSingleOverflow = 0x1.ffffffp+127;

bool is_binary_operator(TokenKind kind) {
    const int k = static_cast<int>(kind);
    return k >= kMinOperator && k <= kMaxOperator;
}

[[noreturn]] void fail(ParseErrorKind kind, Span span) { throw ParseError{std::move(kind), span}; }

[[noreturn]] void fail(ParseErrorTag tag, Span span) { fail(ParseErrorKind::of(tag), span); }

[[noreturn]] void fail_limit(SecurityLimitKind kind, std::uint64_t value, std::uint64_t limit,
                             Span span) {
    fail(ParseErrorKind::security_limit(SecurityLimit{kind, value, limit}), span);
}

// Index of a direct address as the I/O images see it: byte.bit gives byte * 8 + bit, a plain
// number itself. False when the text has one of these forms but the index does not fit the
// 24-bit index field or the bit is not 0 to 7; other texts are left alone.
bool direct_address_fits(std::string_view address) {
    constexpr std::uint64_t kIndexLimit = 1u << 24;
    auto read = [](std::string_view digits, std::uint64_t& out) {
        if (digits.empty()) return false;
        std::uint64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v >= (std::uint64_t{1} << 40)) v = std::uint64_t{1} << 40;  // saturate
        }
        out = v;
        return true;
    };
    const std::size_t dot = address.find('.');
    std::uint64_t byte = 0;
    if (dot == std::string_view::npos) {
        if (!read(address, byte)) return true;
        return byte < kIndexLimit;
    }
    std::uint64_t bit = 0;
    if (!read(address.substr(0, dot), byte) || !read(address.substr(dot + 1), bit)) return true;
    return bit <= 7 && byte * 8 + bit < kIndexLimit;
}

}  // namespace

struct Parser::Impl {
    // Runs one grammar function; on failure the depth counters are put back to where they
    // were, so the parser stays consistent for a caller that inspects it afterwards.
    template <class F>
    static auto guarded(Parser& p, F&& f) -> ParseResult<decltype(f())> {
        const auto nesting = p.nesting_depth_;
        const auto tree = p.tree_depth_;
        try {
            return f();
        } catch (ParseError& e) {
            p.nesting_depth_ = nesting;
            p.tree_depth_ = tree;
            return std::move(e);
        }
    }

    // ---------------------------------------------------------------------------------------
    // Cursor

    static const Token& expect(Parser& p, TokenKind kind, std::string_view expected) {
        if (p.current_.kind != kind)
            fail(ParseErrorKind::unexpected_token(expected), p.current_.span);
        p.advance();
        return p.previous_;
    }

    // Depth accounting of the expression and type parsers. `tree_depth_` counts the constructs
    // open around the point being parsed (each becomes one level of the tree above it), so
    // `tree_depth_ + height` of a finished subtree is a lower bound of the final tree's height.
    // The recursion of these parsers is one or a few small frames per open construct; its depth
    // is therefore bounded by the same limit.
    static void open_level(Parser& p) {
        ++p.tree_depth_;
        if (p.tree_depth_ + 1 > p.limits_.max_tree_depth) {
            fail_limit(SecurityLimitKind::MaxNestingDepth, p.tree_depth_ + 1,
                       p.limits_.max_tree_depth, p.current_.span);
        }
    }

    static void close_level(Parser& p) { --p.tree_depth_; }

    // The tree's memory budget, checked wherever a list can grow without bound: at each
    // statement, declaration, argument, index, label and branch.
    // `coming` is memory about to be taken on top.
    static void check_tree_budget(Parser& p, std::uint64_t coming = 0) {
        const std::int64_t used =
            tree_memory::thread_net_bytes() - p.tree_bytes_at_start_ - p.held_bytes_;
        const std::uint64_t total = static_cast<std::uint64_t>(std::max<std::int64_t>(used, 0)) +
                                    p.text_bytes_ + p.streamed_bytes_ + coming;
        if (total > p.limits_.max_tree_bytes) {
            fail_limit(SecurityLimitKind::ProgramTooLarge, total, p.limits_.max_tree_bytes,
                       p.current_.span);
        }
    }

    // The next element of a list, checked against the budget first: a full list moves into a
    // block of twice its size, and while it moves both its old block and the moved copy are
    // in memory (the budget counts the new block whole from then on).
    template <class List>
    static typename List::value_type& next_in(Parser& p, List& list) {
        if (list.size() == list.capacity())
            check_tree_budget(
                p, std::max<std::size_t>(list.capacity(), 1) * sizeof(typename List::value_type));
        return list.emplace_back();
    }

    static void check_height(Parser& p, std::size_t height, Span span) {
        if (p.tree_depth_ + height > p.limits_.max_tree_depth) {
            fail_limit(SecurityLimitKind::MaxNestingDepth, p.tree_depth_ + height,
                       p.limits_.max_tree_depth, span);
        }
    }

    // ---------------------------------------------------------------------------------------
    // Expressions
    //
    // Every function here builds its result in place, into an `out` expression that already
    // sits in its final heap node or list element: a parent node is created first with empty
    // children, and the children are parsed straight into it. The recursive path thus keeps
    // no expression temporaries on the stack, and each level of nesting costs a few small
    // frames. Node shells and literals are made in separate non-inlined functions.

    static void expression(Parser& p, int min_prec, std::size_t& height, Expression& out) {
        unary(p, height, out);
        binary_rest(p, out, height, min_prec);
    }

    // Makes `e` hold the alternative, built in e's own storage (no temporary node).
    template <class Alternative>
    static void become(Expression& e, Alternative&& alternative, Span span) {
        using T = std::decay_t<Alternative>;
        if constexpr (Expression::kBoxed<T>)
            e.node.emplace<Boxed<T>>(std::forward<Alternative>(alternative));
        else
            e.node.emplace<T>(std::forward<Alternative>(alternative));
        e.span = span;
    }

    // left becomes BinaryOp(op, old left, empty right); returns the empty right operand.
    [[gnu::noinline]] static Expression& binary_shell(Expression& left, BinaryOperator op) {
        const Span span = left.span;
        auto old = make_tree_node<Expression>(std::move(left));
        become(left, expr::BinaryOp{op, std::move(old), make_tree_node<Expression>()}, span);
        return *left.as<expr::BinaryOp>()->right;
    }

    static void binary_rest(Parser& p, Expression& left, std::size_t& height, int min_prec) {
        while (is_binary_operator(p.current_.kind)) {
            const auto op =
                static_cast<BinaryOperator>(static_cast<int>(p.current_.kind) - kMinOperator);
            const int prec = binary_operator_precedence(op);
            if (prec < min_prec) break;
            const Span op_span = p.current_.span;
            p.advance();
            Expression& right = binary_shell(left, op);
            std::size_t rh = 0;
            open_level(p);
            expression(p, op == BinaryOperator::Power ? prec : prec + 1, rh, right);
            close_level(p);
            height = std::max(height, rh) + 1;
            check_height(p, height, op_span);
            left.span = Span::cover(left.span, right.span);
        }
    }

    [[gnu::noinline]] static Expression& unary_shell(Expression& out, UnaryOperator op, Span span) {
        become(out, expr::UnaryOp{op, make_tree_node<Expression>()}, span);
        return *out.as<expr::UnaryOp>()->operand;
    }

    static void unary(Parser& p, std::size_t& height, Expression& out) {
        const TokenKind k = p.current_.kind;
        if (k != TokenKind::Minus && k != TokenKind::Not) {
            primary(p, height, out);
            return;
        }
        const Span op_span = p.current_.span;
        p.advance();
        Expression& operand = unary_shell(
            out, k == TokenKind::Minus ? UnaryOperator::Neg : UnaryOperator::Not, op_span);
        open_level(p);
        unary(p, height, operand);
        close_level(p);
        height += 1;
        check_height(p, height, op_span);
        out.span = Span::cover(op_span, operand.span);
    }

    [[gnu::noinline]] static Expression& paren_shell(Expression& out, Span span) {
        become(out, expr::Paren{make_tree_node<Expression>()}, span);
        return *out.as<expr::Paren>()->inner;
    }

    [[gnu::noinline]] static void leaf_into(Parser& p, Expression& out) {
        leaf(p, out);
        p.advance();
    }

    static void primary(Parser& p, std::size_t& height, Expression& out) {
        if (p.current_.kind == TokenKind::LParen) {
            const Span open = p.current_.span;
            p.advance();
            Expression& inner = paren_shell(out, open);
            open_level(p);
            expression(p, 0, height, inner);
            close_level(p);
            expect(p, TokenKind::RParen, ")");
            height += 1;
            check_height(p, height, open);
            out.span = Span::cover(open, p.previous_.span);
        } else {
            leaf_into(p, out);
            height = 1;
        }
        postfix(p, out, height);
    }

    // A primary that is one token: a literal, an identifier or a direct address, set in `out`'s
    // own storage.
    static void leaf(Parser& p, Expression& out) {
        const Token& t = p.current_;
        const Span span = t.span;
        switch (t.kind) {
            case TokenKind::IntLiteral:
                return become(out, expr::IntLiteral{t.int_value}, span);
            case TokenKind::RealLiteral:
                // REAL values are single precision; a literal that would become infinity there
                // is refused rather than silently turned into infinity.
                if (!(std::fabs(t.real_value) < kSingleOverflow)) {
                    fail(ParseErrorTag::InvalidNumber, span);
                }
                return become(out, expr::RealLiteral{t.real_value}, span);
            case TokenKind::StringLiteral:
                return become_text<expr::StringLiteral>(p, out, t);
            case TokenKind::WStringLiteral:
                return become_text<expr::WStringLiteral>(p, out, t);
            case TokenKind::TimeLiteral:
                return become_text<expr::TimeLiteral>(p, out, t);
            case TokenKind::DateLiteral:
                return become_text<expr::DateLiteral>(p, out, t);
            case TokenKind::TodLiteral:
                return become_text<expr::TodLiteral>(p, out, t);
            case TokenKind::DateTimeLiteral:
                return become_text<expr::DateTimeLiteral>(p, out, t);
            case TokenKind::Ident:
                return become_text<expr::Identifier>(p, out, t);
            case TokenKind::True:
            case TokenKind::False:
                return become(out, expr::BoolLiteral{t.kind == TokenKind::True}, span);
            case TokenKind::DirectAddress:
                check_text(p, t);
                out = direct_address(t);
                return;
            case TokenKind::Unknown:
                // An Unknown token holding a quote is a string literal that is not valid text.
                if (t.text() == "'" || t.text() == "\"") fail(ParseErrorTag::InvalidString, span);
                fail(ParseErrorTag::InvalidExpression, span);
            default:
                fail(ParseErrorTag::InvalidExpression, span);
        }
    }

    // A leaf whose one member is the token's text (a name or a literal as written), the text
    // copied straight into the node's own storage.
    template <class T>
    static void become_text(Parser& p, Expression& out, const Token& t) {
        check_text(p, t);
        const std::string_view text = t.text();
        auto& [value] = out.node.emplace<T>();
        value.assign(text.data(), text.size());
        out.span = t.span;
    }

    // The token's text as the tree keeps it, within the length limits. A text too long to sit
    // in its node counts toward the budget, several times over for the copies that the
    // program and its JSON form make of it (a string literal's escapes grow up to six-fold).
    static std::string owned_text(Parser& p, const Token& t) {
        check_text(p, t);
        return std::string(t.text());
    }

    static void check_text(Parser& p, const Token& t) {
        const std::string_view text = t.text();
        const bool literal =
            t.kind == TokenKind::StringLiteral || t.kind == TokenKind::WStringLiteral;
        if (literal && text.size() > p.limits_.max_string_length) {
            fail_limit(SecurityLimitKind::StringTooLong, text.size(), p.limits_.max_string_length,
                       t.span);
        }
        if (!literal && text.size() > p.limits_.max_name_length) {
            fail_limit(SecurityLimitKind::TokenTooLong, text.size(), p.limits_.max_name_length,
                       t.span);
        }
        if (text.size() > 15) p.text_bytes_ += text.size() * (literal ? 8 : 4);
    }

    static Expression direct_address(const Token& t) {
        const std::string_view text = t.text();
        auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (text.size() < 2 || text[0] != '%') fail(ParseErrorTag::InvalidDirectAddress, t.span);
        AddressArea area;
        switch (upper(text[1])) {
            case 'I':
                area = AddressArea::Input;
                break;
            case 'Q':
                area = AddressArea::Output;
                break;
            case 'M':
                area = AddressArea::Memory;
                break;
            default:
                fail(ParseErrorTag::InvalidDirectAddress, t.span);
        }
        std::size_t rest = 2;
        AddressSize size = AddressSize::Bit;
        if (text.size() > 2) {
            rest = 3;
            switch (upper(text[2])) {
                case 'X':
                    size = AddressSize::Bit;
                    break;
                case 'B':
                    size = AddressSize::Byte;
                    break;
                case 'W':
                    size = AddressSize::Word;
                    break;
                case 'D':
                    size = AddressSize::DWord;
                    break;
                case 'L':
                    size = AddressSize::LWord;
                    break;
                default:
                    rest = 2;
                    break;
            }
        }
        const std::string_view address = text.substr(rest);
        // The I/O images address at most 2^24 bits or units and eight bits per byte; an address
        // beyond that would silently wrap onto another one.
        if (!direct_address_fits(address)) fail(ParseErrorTag::InvalidDirectAddress, t.span);
        return Expression(expr::DirectAddress{area, size, std::string(address)}, t.span);
    }

    static void postfix(Parser& p, Expression& e, std::size_t& height) {
        for (;;) {
            switch (p.current_.kind) {
                case TokenKind::LParen:
                    call_suffix(p, e, height);
                    break;
                case TokenKind::LBracket:
                    index_suffix(p, e, height);
                    break;
                case TokenKind::Dot:
                    member_suffix(p, e, height);
                    break;
                default:
                    return;
            }
        }
    }

    // e (an identifier) becomes a call without arguments; returns its argument list.
    [[gnu::noinline]] static TreeVector<CallArg>& call_shell(Expression& e) {
        // The name moves once, straight into the new node.
        auto call = make_tree_node<expr::Call>();
        call->name = std::move(e.as<expr::Identifier>()->name);
        expr::Call& made = *call;
        e.node.emplace<Boxed<expr::Call>>(std::move(call));
        return made.args;
    }

    static void call_suffix(Parser& p, Expression& e, std::size_t& height) {
        if (!e.is<expr::Identifier>()) fail(ParseErrorTag::InvalidExpression, e.span);
        p.advance();
        TreeVector<CallArg>& args = call_shell(e);
        std::size_t h = 0;
        open_level(p);
        call_arguments(p, h, args);
        close_level(p);
        expect(p, TokenKind::RParen, ")");
        height = h + 1;
        check_height(p, height, p.previous_.span);
        e.span = Span::cover(e.span, p.previous_.span);
    }

    // e becomes Index(old e, no indexes yet); returns the index list.
    [[gnu::noinline]] static TreeVector<Expression>& index_shell(Expression& e) {
        const Span span = e.span;
        auto base = make_tree_node<Expression>(std::move(e));
        become(e, expr::Index{std::move(base), {}}, span);
        return e.as<expr::Index>()->indexes;
    }

    [[gnu::noinline]] static Expression& append(Parser& p, TreeVector<Expression>& list) {
        return next_in(p, list);
    }

    static void index_suffix(Parser& p, Expression& e, std::size_t& height) {
        p.advance();
        TreeVector<Expression>& indexes = index_shell(e);
        std::size_t h = 0;
        open_level(p);
        for (;;) {
            std::size_t ih = 0;
            expression(p, 0, ih, append(p, indexes));
            h = std::max(h, ih);
            if (p.current_.kind != TokenKind::Comma) break;
            p.advance();
            check_tree_budget(p);
        }
        close_level(p);
        expect(p, TokenKind::RBracket, "]");
        height = std::max(height, h) + 1;
        check_height(p, height, p.previous_.span);
        e.span = Span::cover(e.span, p.previous_.span);
    }

    [[gnu::noinline]] static void member_suffix(Parser& p, Expression& e, std::size_t& height) {
        p.advance();
        const Token& name = expect(p, TokenKind::Ident, "identifier");
        height += 1;
        check_height(p, height, name.span);
        const Span span = Span::cover(e.span, name.span);
        become(e, expr::Member{make_tree_node<Expression>(std::move(e)), owned_text(p, name)},
               span);
    }

    [[gnu::noinline]] static CallArg& append_arg(Parser& p, TreeVector<CallArg>& args) {
        return next_in(p, args);
    }

    [[gnu::noinline]] static void append_empty_arg(Parser& p, TreeVector<CallArg>& args,
                                                   Span span) {
        next_in(p, args).span = span;
    }

    static void call_arguments(Parser& p, std::size_t& height, TreeVector<CallArg>& args) {
        height = 0;
        if (p.current_.kind == TokenKind::RParen) return;
        call_argument(p, height, append_arg(p, args));
        while (p.current_.kind == TokenKind::Comma) {
            p.advance();
            check_tree_budget(p);
            if (p.current_.kind == TokenKind::RParen || p.current_.kind == TokenKind::Comma) {
                append_empty_arg(p, args, p.current_.span);
            } else {
                std::size_t h = 0;
                call_argument(p, h, append_arg(p, args));
                height = std::max(height, h);
            }
        }
    }

    [[gnu::noinline]] static Expression& arg_value(CallArg& arg) { return arg.value.emplace(); }

    // Turns the identifier just read into the argument's name and clears its value.
    [[gnu::noinline]] static void name_arg(CallArg& arg) {
        arg.name = std::move(arg.value->as<expr::Identifier>()->name);
        arg.value.emplace();
    }

    static void call_argument(Parser& p, std::size_t& height, CallArg& arg) {
        Expression& value = arg_value(arg);
        if (p.current_.kind != TokenKind::Ident) {
            expression(p, 0, height, value);
            arg.span = value.span;
            return;
        }
        const Span name_span = p.current_.span;
        leaf_into(p, value);
        if (p.current_.kind == TokenKind::Assign) {
            p.advance();
            name_arg(arg);
            expression(p, 0, height, *arg.value);
            arg.span = Span::cover(name_span, arg.value->span);
            return;
        }
        // A positional value that starts with an identifier.
        height = 1;
        postfix(p, value, height);
        binary_rest(p, value, height, 0);
        arg.span = value.span;
    }

    // ---------------------------------------------------------------------------------------
    // Statements

    static bool is_terminator(TokenKind k, std::initializer_list<TokenKind> terminators) {
        if (k == TokenKind::Eof) return true;
        return std::find(terminators.begin(), terminators.end(), k) != terminators.end();
    }

    // Reserves room for a long list up front: growing a large list step by step would copy it
    // and touch fresh memory for each larger copy. The number of ';' from the current token up
    // to `end` (an offset) bounds the count of elements ending in one, in all but rare texts;
    // a wrong guess costs address space (capacity never used is never touched) or a regrowth.
    template <class List>
    static void reserve_for_semicolons(const Parser& p, List& list, std::size_t end) {
        constexpr std::size_t kLargestReserve = std::size_t{64} << 20;  // bytes
        const std::string_view text = p.lexer_.source();
        const std::size_t from = std::min<std::size_t>(p.current_.span.start, text.size());
        end = std::min(end, text.size());
        if (from >= end) return;
        const std::string_view range = text.substr(from, end - from);
        using T = typename List::value_type;
        // Short lists fit small blocks; only long ones are worth the count.
        if (range.size() < 64 * sizeof(T)) return;
        // memchr jumps from one ';' to the next far faster than a byte-wise count.
        std::size_t n = 0;
        for (const char *at = range.data(), *end_at = at + range.size();;) {
            const void* hit = std::memchr(at, ';', static_cast<std::size_t>(end_at - at));
            if (!hit) break;
            ++n;
            at = static_cast<const char*>(hit) + 1;
        }
        n = std::min(n, kLargestReserve / sizeof(T));
        if (n * sizeof(T) > tree_memory::kLargestSmallBlock) list.reserve(n);
    }

    static StatementList statement_list(Parser& p, std::initializer_list<TokenKind> terminators) {
        StatementList list;
        while (!is_terminator(p.current_.kind, terminators)) statement_into(p, next_in(p, list));
        return list;
    }

    // Whether the tokens from the current one on begin the label list of a new CASE branch:
    // an optional '-', then a literal or a (possibly dotted) name, then ':', ',' or '..'. Only
    // looks: a copy of the lexer scans ahead, the cursor stays where it is.
    static bool at_case_label(const Parser& p) {
        TokenKind k = p.current_.kind;
        Lexer ahead = p.lexer_;
        Token t;
        auto next = [&] {
            ahead.next_token(t);
            return t.kind;
        };
        auto ends_label = [](TokenKind after) {
            return after == TokenKind::Colon || after == TokenKind::Comma ||
                   after == TokenKind::DotDot;
        };
        if (k == TokenKind::True || k == TokenKind::False || k == TokenKind::WStringLiteral)
            return ends_label(next());
        if (k == TokenKind::Minus) {
            k = next();
            if (k == TokenKind::IntLiteral || k == TokenKind::RealLiteral)
                return ends_label(next());
            if (k != TokenKind::Ident) return false;
        }
        // On a name: skip its dotted parts.
        for (k = next(); k == TokenKind::Dot; k = next()) {
            if (next() != TokenKind::Ident) return false;
        }
        return ends_label(k);
    }

    static StatementList case_body(Parser& p) {
        StatementList list;
        for (;;) {
            switch (p.current_.kind) {
                case TokenKind::Else:
                case TokenKind::EndCase:
                case TokenKind::Eof:
                case TokenKind::IntLiteral:
                case TokenKind::RealLiteral:
                case TokenKind::StringLiteral:
                    return list;
                case TokenKind::Minus:
                case TokenKind::Ident:
                case TokenKind::True:
                case TokenKind::False:
                case TokenKind::WStringLiteral:
                    if (at_case_label(p)) return list;
                    statement_into(p, next_in(p, list));
                    break;
                default:
                    statement_into(p, next_in(p, list));
            }
        }
    }

    static Expression expr0(Parser& p) {
        Expression e;
        std::size_t h = 0;
        expression(p, 0, h, e);
        return e;
    }

    // Parses an expression into `out`, a node that sits where the expression belongs.
    static void expr_into(Parser& p, Expression& out) {
        std::size_t h = 0;
        expression(p, 0, h, out);
    }

    static void open_block(Parser& p) {
        ++p.nesting_depth_;
        if (p.nesting_depth_ > p.limits_.max_nesting_depth) {
            fail_limit(SecurityLimitKind::MaxNestingDepth, p.nesting_depth_,
                       p.limits_.max_nesting_depth, p.current_.span);
        }
    }

    static void close_block(Parser& p) {
        if (p.nesting_depth_ > 0) --p.nesting_depth_;
    }

    static Statement statement(Parser& p) {
        Statement s;
        statement_into(p, s);
        return s;
    }

    // Statements are built where they belong, in their list, as expressions are: no statement
    // is moved after it is made.
    static void statement_into(Parser& p, Statement& out) {
        ++p.statement_count_;
        if (p.statement_count_ > p.limits_.max_statements) {
            fail_limit(SecurityLimitKind::TooManyStatements, p.statement_count_,
                       p.limits_.max_statements, p.current_.span);
        }
        if (p.streamed_) p.streamed_bytes_ += kStreamedStatementBytes;
        check_tree_budget(p);
        const Span start = p.current_.span;
        switch (p.current_.kind) {
            case TokenKind::If:
                return if_statement(p, start, out);
            case TokenKind::Case:
                return case_statement(p, start, out);
            case TokenKind::For:
                return for_statement(p, start, out);
            case TokenKind::While:
                return while_statement(p, start, out);
            case TokenKind::Repeat:
                return repeat_statement(p, start, out);
            case TokenKind::Exit:
            case TokenKind::Continue:
            case TokenKind::Semicolon:
            case TokenKind::Return:
                out = simple_statement(p, start);
                return;
            default:
                return expression_statement(p, start, out);
        }
    }

    [[gnu::noinline]] static void if_statement(Parser& p, Span start, Statement& out) {
        p.advance();
        open_block(p);
        stmt::If& s = boxed_in<stmt::If>(out);
        expr_into(p, s.condition);
        expect(p, TokenKind::Then, "THEN");
        s.then_body = statement_list(p, {TokenKind::Elsif, TokenKind::Else, TokenKind::EndIf});
        while (p.current_.kind == TokenKind::Elsif) {
            p.advance();
            check_tree_budget(p);
            ElsifBranch& b = next_in(p, s.elsif_branches);
            expr_into(p, b.condition);
            expect(p, TokenKind::Then, "THEN");
            b.body = statement_list(p, {TokenKind::Elsif, TokenKind::Else, TokenKind::EndIf});
        }
        if (p.eat(TokenKind::Else)) s.else_body = statement_list(p, {TokenKind::EndIf});
        const Span end = expect(p, TokenKind::EndIf, "END_IF").span;
        expect(p, TokenKind::Semicolon, ";");
        close_block(p);
        out.span = Span::cover(start, end);
    }

    [[gnu::noinline]] static void case_statement(Parser& p, Span start, Statement& out) {
        p.advance();
        open_block(p);
        stmt::Case& s = boxed_in<stmt::Case>(out);
        expr_into(p, s.selector);
        expect(p, TokenKind::Of, "OF");
        while (p.current_.kind != TokenKind::Else && p.current_.kind != TokenKind::EndCase &&
               p.current_.kind != TokenKind::Eof) {
            check_tree_budget(p);
            CaseBranch& b = next_in(p, s.branches);
            const Span first = p.current_.span;
            case_label(p, next_in(p, b.labels));
            while (p.eat(TokenKind::Comma)) {
                check_tree_budget(p);
                case_label(p, next_in(p, b.labels));
            }
            expect(p, TokenKind::Colon, ":");
            b.body = case_body(p);
            b.span = Span::cover(first, p.previous_.span);
        }
        if (p.eat(TokenKind::Else)) s.else_body = statement_list(p, {TokenKind::EndCase});
        const Span end = expect(p, TokenKind::EndCase, "END_CASE").span;
        expect(p, TokenKind::Semicolon, ";");
        close_block(p);
        out.span = Span::cover(start, end);
    }

    [[gnu::noinline]] static void for_statement(Parser& p, Span start, Statement& out) {
        p.advance();
        open_block(p);
        stmt::For& s = boxed_in<stmt::For>(out);
        s.variable = owned_text(p, expect(p, TokenKind::Ident, "identifier"));
        expect(p, TokenKind::Assign, ":=");
        expr_into(p, s.start);
        expect(p, TokenKind::To, "TO");
        expr_into(p, s.end);
        if (p.eat(TokenKind::By)) expr_into(p, s.step.emplace());
        expect(p, TokenKind::Do, "DO");
        s.body = statement_list(p, {TokenKind::EndFor});
        const Span end = expect(p, TokenKind::EndFor, "END_FOR").span;
        expect(p, TokenKind::Semicolon, ";");
        close_block(p);
        out.span = Span::cover(start, end);
    }

    [[gnu::noinline]] static void while_statement(Parser& p, Span start, Statement& out) {
        p.advance();
        open_block(p);
        stmt::While& s = boxed_in<stmt::While>(out);
        expr_into(p, s.condition);
        expect(p, TokenKind::Do, "DO");
        s.body = statement_list(p, {TokenKind::EndWhile});
        const Span end = expect(p, TokenKind::EndWhile, "END_WHILE").span;
        expect(p, TokenKind::Semicolon, ";");
        close_block(p);
        out.span = Span::cover(start, end);
    }

    [[gnu::noinline]] static void repeat_statement(Parser& p, Span start, Statement& out) {
        p.advance();
        open_block(p);
        stmt::Repeat& s = boxed_in<stmt::Repeat>(out);
        s.body = statement_list(p, {TokenKind::Until});
        expect(p, TokenKind::Until, "UNTIL");
        expr_into(p, s.condition);
        expect(p, TokenKind::EndRepeat, "END_REPEAT");
        const Span end = expect(p, TokenKind::Semicolon, ";").span;
        close_block(p);
        out.span = Span::cover(start, end);
    }

    [[gnu::noinline]] static Statement simple_statement(Parser& p, Span start) {
        switch (p.current_.kind) {
            case TokenKind::Exit:
            case TokenKind::Continue: {
                const bool is_exit = p.current_.kind == TokenKind::Exit;
                p.advance();
                const Span end = expect(p, TokenKind::Semicolon, ";").span;
                if (is_exit) return Statement(stmt::Exit{}, Span::cover(start, end));
                return Statement(stmt::Continue{}, Span::cover(start, end));
            }
            case TokenKind::Semicolon:
                p.advance();
                return Statement(stmt::Empty{}, start);
            case TokenKind::Return: {
                p.advance();
                stmt::Return s;
                if (p.current_.kind != TokenKind::Semicolon) s.value = expr0(p);
                const Span end = expect(p, TokenKind::Semicolon, ";").span;
                return Statement(std::move(s), Span::cover(start, end));
            }
            default:
                fail(ParseErrorTag::InvalidStatement, p.current_.span);
        }
    }

    [[gnu::noinline]] static void expression_statement(Parser& p, Span start, Statement& out) {
        auto& a = out.node.emplace<stmt::Assignment>();
        expr_into(p, a.target);
        if (p.eat(TokenKind::Assign)) {
            expr_into(p, a.value);
            const Span end = expect(p, TokenKind::Semicolon, ";").span;
            out.span = Span::cover(start, end);
            return;
        }
        if (auto* call = a.target.as<expr::Call>()) {
            const Span end = expect(p, TokenKind::Semicolon, ";").span;
            stmt::Call c{std::move(call->name), std::move(call->args)};
            out.node = std::move(c);
            out.span = Span::cover(start, end);
            return;
        }
        fail(ParseErrorTag::InvalidStatement, p.current_.span);
    }

    // The block statement's node, made empty in `out`.
    template <class T>
    static T& boxed_in(Statement& out) {
        return *out.node.emplace<Boxed<T>>(T{});
    }

    static void case_label(Parser& p, CaseLabel& out) {
        Expression& low = std::get<CaseLabelSingle>(out).value;
        expr_into(p, low);
        if (p.eat(TokenKind::DotDot)) {
            out = CaseLabelRange{std::move(low), Expression{}};
            expr_into(p, std::get<CaseLabelRange>(out).high);
        }
    }

    // ---------------------------------------------------------------------------------------
    // Types and declarations

    static ArrayRange array_range(Parser& p) {
        ArrayRange r;
        r.low = expr0(p);
        expect(p, TokenKind::DotDot, "..");
        r.high = expr0(p);
        r.span = Span::cover(r.low.span, r.high.span);
        return r;
    }

    // '[' range {',' range} ']' OF, after the ARRAY keyword.
    static void array_dimensions(Parser& p, TreeVector<ArrayRange>& dims) {
        expect(p, TokenKind::LBracket, "[");
        next_in(p, dims) = array_range(p);
        while (p.current_.kind == TokenKind::Comma) {
            p.advance();
            check_tree_budget(p);
            next_in(p, dims) = array_range(p);
        }
        expect(p, TokenKind::RBracket, "]");
        expect(p, TokenKind::Of, "OF");
    }

    // ARRAY [..] OF type, from the ARRAY keyword: the dimensions and the element type.
    static void array_parts(Parser& p, TreeVector<ArrayRange>& dims, TypeSpec& element) {
        p.advance();
        array_dimensions(p, dims);
        open_level(p);
        element = type_spec(p);
        close_level(p);
    }

    static std::optional<std::uint32_t> string_length(Parser& p) {
        if (p.current_.kind != TokenKind::LBracket) return std::nullopt;
        p.advance();
        const Token& length = expect(p, TokenKind::IntLiteral, "integer");
        // A length beyond 32 bits would silently wrap to a small one.
        if (static_cast<std::uint64_t>(length.int_value) > 0xFFFFFFFFu) {
            fail(ParseErrorTag::InvalidTypeSpec, length.span);
        }
        const auto value = static_cast<std::uint32_t>(length.int_value);
        expect(p, TokenKind::RBracket, "]");
        return value;
    }

    // Nested ARRAY ... OF ARRAY ... are read in a loop and assembled from the innermost element
    // outwards, so the nesting costs no recursion.
    static TypeSpec type_spec(Parser& p) {
        struct Level {
            Span start;
            TreeVector<ArrayRange> dims;
        };
        std::vector<Level> arrays;
        while (p.current_.kind == TokenKind::Array) {
            Level level{p.current_.span, {}};
            p.advance();
            array_dimensions(p, level.dims);
            arrays.push_back(std::move(level));
            if (p.tree_depth_ + arrays.size() + 1 > p.limits_.max_tree_depth) {
                fail_limit(SecurityLimitKind::MaxNestingDepth, p.tree_depth_ + arrays.size() + 1,
                           p.limits_.max_tree_depth, p.current_.span);
            }
        }
        TypeSpec t = element_type(p);
        while (!arrays.empty()) {
            Level& level = arrays.back();
            const Span span = Span::cover(level.start, t.span);
            t = TypeSpec(
                type_spec::Array{std::move(level.dims), make_tree_node<TypeSpec>(std::move(t))},
                span);
            arrays.pop_back();
        }
        return t;
    }

    // A type other than ARRAY: STRING [n], WSTRING [n] or a name.
    static TypeSpec element_type(Parser& p) {
        const Span start = p.current_.span;
        switch (p.current_.kind) {
            case TokenKind::String_:
            case TokenKind::WString: {
                const bool wide = p.current_.kind == TokenKind::WString;
                p.advance();
                auto length = string_length(p);
                const Span span = Span::cover(start, p.previous_.span);
                if (wide) return TypeSpec(type_spec::WString{length}, span);
                return TypeSpec(type_spec::String{length}, span);
            }
            default: {
                const Token& name = expect(p, TokenKind::Ident, "type name");
                return TypeSpec(type_spec::Named{owned_text(p, name)}, name.span);
            }
        }
    }

    static EnumValue enum_value(Parser& p) {
        EnumValue v;
        const Token& name = expect(p, TokenKind::Ident, "enum value name");
        v.name = owned_text(p, name);
        const Span start = name.span;
        if (p.eat(TokenKind::Assign)) v.value = expr0(p);
        v.span = Span::cover(start, p.previous_.span);
        return v;
    }

    static VarDecl var_decl(Parser& p) {
        VarDecl d;
        single_declaration(p, expect(p, TokenKind::Ident, "identifier"), d);
        return d;
    }

    // A declaration of one name, from the token after the name (`name`, just consumed).
    static void single_declaration(Parser& p, const Token& name, VarDecl& d) {
        const Span start = name.span;
        d.name = owned_text(p, name);
        if (p.current_.kind == TokenKind::At) {
            p.advance();
            check_text(p, p.current_);
            d.address = make_tree_node<std::string>(token_text_form(p.current_));
            p.advance();
        }
        expect(p, TokenKind::Colon, ":");
        declaration_rest(p, d, start);
    }

    // The type, the optional initial value and the ';' of a declaration whose name starts at
    // `start`.
    static void declaration_rest(Parser& p, VarDecl& d, Span start) {
        d.type = type_spec(p);
        if (p.eat(TokenKind::Assign)) d.initial_value = expr0(p);
        const Span end = expect(p, TokenKind::Semicolon, ";").span;
        d.span = Span::cover(start, end);
    }

    // One declaration, appended to `out`: a single name (with an optional AT address) or a list
    // of names separated by commas, each becoming a declaration of its own with the shared type
    // and initial value. Each of them gets its own copy of those, parsed again from the same
    // tokens; its span runs from its name to the ';'.
    static void var_decls(Parser& p, TreeVector<VarDecl>& out) {
        check_tree_budget(p);
        const Token& first = expect(p, TokenKind::Ident, "identifier");
        if (p.current_.kind != TokenKind::Comma)
            return single_declaration(p, first, next_in(p, out));
        struct Name {
            std::string text;
            Span span;
        };
        TreeVector<Name> names;
        next_in(p, names) = {owned_text(p, first), first.span};
        while (p.eat(TokenKind::Comma)) {
            check_tree_budget(p);
            const Token& name = expect(p, TokenKind::Ident, "identifier");
            next_in(p, names) = {owned_text(p, name), name.span};
        }
        expect(p, TokenKind::Colon, ":");
        const Lexer shared_lexer = p.lexer_;
        const Token shared_current = p.current_;
        const Token colon = p.previous_;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                check_tree_budget(p);
                p.lexer_ = shared_lexer;
                p.current_ = shared_current;
                p.previous_ = colon;
            }
            VarDecl& d = next_in(p, out);
            d.name = std::move(names[i].text);
            declaration_rest(p, d, names[i].span);
        }
    }

    static TokenKind closing_keyword(PouKind kind) {
        switch (kind) {
            case PouKind::Program:
                return TokenKind::EndProgram;
            case PouKind::Function:
                return TokenKind::EndFunction;
            case PouKind::FunctionBlock:
                break;
        }
        return TokenKind::EndFunctionBlock;
    }

    static Pou pou(Parser& p) {
        Pou u = pou_head(p);
        const TokenKind closing = closing_keyword(u.kind);
        reserve_for_semicolons(p, u.body, p.lexer_.source().size());
        while (!is_terminator(p.current_.kind, {closing})) statement_into(p, next_in(p, u.body));
        pou_end(p, u);
        return u;
    }

    // The POU's closing keyword, which completes its span.
    static void pou_end(Parser& p, Pou& u) {
        const Span end = expect(p, closing_keyword(u.kind), "END_*").span;
        u.span = Span::cover(u.span, end);
    }

    // The POU up to its body: kind, name, result type and variable blocks; its span so far is
    // that of the POU keyword.
    static Pou pou_head(Parser& p) {
        Pou u;
        switch (p.current_.kind) {
            case TokenKind::Program:
                u.kind = PouKind::Program;
                break;
            case TokenKind::Function:
                u.kind = PouKind::Function;
                break;
            case TokenKind::FunctionBlock:
                u.kind = PouKind::FunctionBlock;
                break;
            default:
                fail(ParseErrorKind::unexpected_token("PROGRAM, FUNCTION, or FUNCTION_BLOCK"),
                     p.current_.span);
        }
        const Span start = p.current_.span;
        p.advance();
        u.name = owned_text(p, expect(p, TokenKind::Ident, "identifier"));
        if (u.kind == PouKind::Function && p.current_.kind == TokenKind::Colon) {
            p.advance();
            u.return_type = type_spec(p);
        }
        for (;;) {
            const int k = static_cast<int>(p.current_.kind);
            if (k < static_cast<int>(TokenKind::Var) ||
                k > static_cast<int>(TokenKind::VarExternal)) {
                break;
            }
            VarBlock b;
            b.kind = static_cast<VarBlockKind>(k - static_cast<int>(TokenKind::Var));
            const Span block_start = p.current_.span;
            p.advance();
            if (p.eat(TokenKind::Constant)) b.constant = true;
            if (p.eat(TokenKind::Retain)) {
                b.retain = RetainKind::Retain;
            } else if (p.eat(TokenKind::NonRetain)) {
                b.retain = RetainKind::NonRetain;
            }
            const std::size_t end_var = p.lexer_.source().find("END_VAR", p.current_.span.start);
            if (end_var != std::string_view::npos)
                reserve_for_semicolons(p, b.declarations, end_var);
            while (p.current_.kind != TokenKind::EndVar && p.current_.kind != TokenKind::Eof) {
                var_decls(p, b.declarations);
            }
            const Span end = expect(p, TokenKind::EndVar, "END_VAR").span;
            b.span = Span::cover(block_start, end);
            next_in(p, u.var_blocks) = std::move(b);
        }
        u.span = start;
        return u;
    }

    // One statement of the body into `out` (true), or the closing keyword (false).
    static bool body_statement(Parser& p, Pou& u, Statement& out) {
        if (is_terminator(p.current_.kind, {closing_keyword(u.kind)})) {
            pou_end(p, u);
            return false;
        }
        p.streamed_ = true;
        statement_into(p, out);
        return true;
    }

    static std::vector<TypeDecl> type_block(Parser& p) {
        expect(p, TokenKind::Type, "TYPE");
        std::vector<TypeDecl> decls;
        while (p.current_.kind != TokenKind::EndType && p.current_.kind != TokenKind::Eof) {
            check_tree_budget(p);
            TypeDecl d;
            const Span start = p.current_.span;
            d.name = owned_text(p, expect(p, TokenKind::Ident, "type name"));
            expect(p, TokenKind::Colon, ":");
            switch (p.current_.kind) {
                case TokenKind::Struct: {
                    p.advance();
                    type_decl::Struct s;
                    while (p.current_.kind != TokenKind::EndStruct &&
                           p.current_.kind != TokenKind::Eof) {
                        var_decls(p, s.fields);
                    }
                    expect(p, TokenKind::EndStruct, "END_STRUCT");
                    d.kind = std::move(s);
                    break;
                }
                case TokenKind::Array: {
                    type_decl::Array a;
                    array_parts(p, a.dimensions, a.element);
                    d.kind = std::move(a);
                    break;
                }
                case TokenKind::LParen: {
                    p.advance();
                    type_decl::Enum e;
                    next_in(p, e.values) = enum_value(p);
                    while (p.current_.kind == TokenKind::Comma) {
                        p.advance();
                        check_tree_budget(p);
                        next_in(p, e.values) = enum_value(p);
                    }
                    expect(p, TokenKind::RParen, ")");
                    d.kind = std::move(e);
                    break;
                }
                default: {
                    const Token& base = expect(p, TokenKind::Ident, "type name");
                    std::string base_name = owned_text(p, base);
                    const Span base_span = base.span;
                    if (p.current_.kind == TokenKind::LParen) {
                        p.advance();
                        type_decl::Subrange s;
                        s.base = std::move(base_name);
                        s.low = expr0(p);
                        expect(p, TokenKind::DotDot, "..");
                        s.high = expr0(p);
                        expect(p, TokenKind::RParen, ")");
                        d.kind = std::move(s);
                    } else {
                        d.kind = type_decl::Alias{
                            TypeSpec(type_spec::Named{std::move(base_name)}, base_span)};
                    }
                    break;
                }
            }
            p.eat(TokenKind::Semicolon);
            d.span = Span::cover(start, p.previous_.span);
            // The list itself lies outside the tree's memory: it is counted here.
            check_tree_budget(p, 2 * decls.capacity() * sizeof(TypeDecl));
            decls.push_back(std::move(d));
        }
        expect(p, TokenKind::EndType, "END_TYPE");
        return decls;
    }
};

// -------------------------------------------------------------------------------------------
// Public surface

Parser::Parser(std::string_view text, const ParserLimits& limits)
    : lexer_(text), limits_(limits), tree_bytes_at_start_(tree_memory::thread_net_bytes()) {
    lexer_.next_token(current_);
    previous_ = current_;
}

ParseResult<Parser> Parser::create(std::string_view text, const ParserLimits& limits) {
    // Spans hold 32-bit offsets, whatever limit the caller set.
    const std::uint64_t limit = std::min<std::uint64_t>(limits.max_input_size, kMaxSpanOffset);
    if (text.size() > limit) {
        return ParseError{ParseErrorKind::security_limit(
                              SecurityLimit{SecurityLimitKind::InputTooLarge, text.size(), limit}),
                          Span{0, 0}};
    }
    return Parser(text, limits);
}

namespace {
// Out of line, so that advancing past the common tokens saves no registers.
[[gnu::noinline]] void hand_over_text(Token& to, Token& from) { to.owned_text.swap(from.owned_text); }
}  // namespace

void Parser::advance() {
    // The current token becomes the previous one (its decoded text, if any, changes hands
    // without copying) and the lexer refills the current token in place.
    previous_.kind = current_.kind;
    previous_.span = current_.span;
    previous_.int_value = current_.int_value;
    previous_.real_value = current_.real_value;
    previous_.source_text = current_.source_text;
    previous_.owns_text = current_.owns_text;
    if (current_.owns_text) [[unlikely]]
        hand_over_text(previous_, current_);
    lexer_.next_token(current_);
}

bool Parser::eat(TokenKind kind) {
    if (current_.kind != kind) return false;
    advance();
    return true;
}

ParseResult<Token> Parser::expect(TokenKind kind, std::string_view expected) {
    return Impl::guarded(*this, [&] { return Token(Impl::expect(*this, kind, expected)); });
}

ParseResult<Expression> Parser::parse_expression(int min_precedence) {
    return Impl::guarded(*this, [&] {
        Expression e;
        std::size_t h = 0;
        Impl::expression(*this, min_precedence, h, e);
        return e;
    });
}

ParseResult<Statement> Parser::parse_statement() {
    return Impl::guarded(*this, [&] { return Impl::statement(*this); });
}

ParseResult<StatementList> Parser::parse_statement_list(
    std::initializer_list<TokenKind> terminators) {
    return Impl::guarded(*this, [&] { return Impl::statement_list(*this, terminators); });
}

ParseResult<TypeSpec> Parser::parse_type_spec() {
    return Impl::guarded(*this, [&] { return Impl::type_spec(*this); });
}

ParseResult<ArrayRange> Parser::parse_array_range() {
    return Impl::guarded(*this, [&] { return Impl::array_range(*this); });
}

ParseResult<EnumValue> Parser::parse_enum_value() {
    return Impl::guarded(*this, [&] { return Impl::enum_value(*this); });
}

ParseResult<VarDecl> Parser::parse_var_decl() {
    return Impl::guarded(*this, [&] { return Impl::var_decl(*this); });
}

ParseResult<Pou> Parser::parse_pou() {
    return Impl::guarded(*this, [&] { return Impl::pou(*this); });
}

ParseResult<Pou> Parser::begin_pou() {
    auto head = Impl::guarded(*this, [&] { return Impl::pou_head(*this); });
    // The body's statements, each dropped before long, take their blocks from a chunk of
    // their own, which starts over whenever they are all gone; behind the declarations they
    // would fill the declarations' chunk first.
    tree_memory::start_new_chunk();
    return head;
}

ParseResult<bool> Parser::next_body_statement(Pou& pou, Statement& out) {
    return Impl::guarded(*this, [&] { return Impl::body_statement(*this, pou, out); });
}

ParseResult<std::vector<TypeDecl>> Parser::parse_type_block() {
    return Impl::guarded(*this, [&] { return Impl::type_block(*this); });
}

ParseResult<Pou> parse_pou(std::string_view text, const ParserLimits& limits) {
    auto parser = Parser::create(text, limits);
    if (!parser) return parser.error();
    Parser& p = parser.value();
    auto pou = p.parse_pou();
    // A second POU or stray text would otherwise be dropped without a word.
    if (pou.ok() && p.current().kind != TokenKind::Eof)
        return ParseError{ParseErrorKind::of(ParseErrorTag::TrailingText), p.current().span};
    return pou;
}

ParseResult<std::vector<TypeDecl>> parse_type_declarations(std::string_view text,
                                                           const ParserLimits& limits) {
    auto parser = Parser::create(text, limits);
    if (!parser) return parser.error();
    return parser.value().parse_type_block();
}

}  // namespace brannox::frontend
