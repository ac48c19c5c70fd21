#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brannox/frontend/ast.hpp"
#include "brannox/frontend/diagnostics.hpp"
#include "brannox/frontend/lexer.hpp"
#include "brannox/frontend/token.hpp"

namespace brannox::frontend {

// Either the record a parsing function built or the first error it met; never both.
template <class T>
class [[nodiscard]] ParseResult {
  public:
    ParseResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ParseResult(ParseError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const ParseError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, ParseError> v_;
};

// The limits of one parse.
struct ParserLimits {
    std::uint64_t max_input_size = 104'857'600;    // bytes; larger texts are refused before lexing
    std::uint64_t max_nesting_depth = 256;         // block statements nested inside each other
    std::uint64_t max_statements = 10'000'000;     // statements begun in one parse, nested included
    std::uint64_t max_tree_depth = kMaxTreeDepth;  // height of an expression or type tree
    // Memory the syntax tree may take (lists counted with their whole capacity): with the
    // statement limit alone, a text within the input limit could build a tree of gigabytes.
    // A million short statements fit, about two million when the body is streamed.
    std::uint64_t max_tree_bytes = std::uint64_t{256} << 20;
    // Bytes of one string literal (a text value of the machine is at most 1 MiB as well).
    std::uint64_t max_string_length = 1'048'576;
    // Bytes of a name (an identifier) or of a typed literal such as T#1s.
    std::uint64_t max_name_length = 1024;
    // Reserved; no check reads them.
    std::uint64_t max_iterations = 1'000'000;
    std::uint64_t max_collection_size = 100'000;
};

// What each statement of a streamed body (Parser::next_body_statement) counts toward the tree
// budget on top of the tree it holds while it is parsed: the caller compiles and drops it, but
// its code stays. The budget thus still refuses bodies of millions of tiny statements.
inline constexpr std::uint64_t kStreamedStatementBytes = 128;

// A cursor over the tokens of one source text with one token of look-ahead. The source text must
// outlive the parser.
class Parser {
  public:
    // Fails with the InputTooLarge security limit (span 0..0, nothing lexed) when the text is
    // longer than the limit; otherwise positions the parser on the first token.
    static ParseResult<Parser> create(std::string_view text, const ParserLimits& limits = {});

    const Token& current() const { return current_; }
    const Token& previous() const { return previous_; }
    const ParserLimits& limits() const { return limits_; }
    std::uint64_t statement_count() const { return statement_count_; }
    std::uint64_t nesting_depth() const { return nesting_depth_; }

    // Cursor operations.
    void advance();
    bool eat(TokenKind kind);
    // On a match consumes and returns the token; otherwise changes nothing and fails with
    // UnexpectedToken(expected) at the current token.
    ParseResult<Token> expect(TokenKind kind, std::string_view expected);

    // Grammar entry points; each stops at the first error.
    ParseResult<Expression> parse_expression(int min_precedence = 0);
    ParseResult<Statement> parse_statement();
    ParseResult<StatementList> parse_statement_list(std::initializer_list<TokenKind> terminators);
    ParseResult<TypeSpec> parse_type_spec();
    ParseResult<ArrayRange> parse_array_range();
    ParseResult<EnumValue> parse_enum_value();
    ParseResult<VarDecl> parse_var_decl();
    ParseResult<Pou> parse_pou();  // from the current token: a POU keyword is expected
    // The POU one statement at a time, for a caller that handles each statement of the body as
    // it comes and then drops it. begin_pou reads the POU up to its body (from the current
    // token, as parse_pou; the body stays empty). Each next_body_statement then reads the next
    // statement of the body into `out` and gives true, or reads the POU's closing keyword,
    // completes its span and gives false. Errors and limits are those of parse_pou, except that
    // statements already read count with kStreamedStatementBytes instead of their tree.
    ParseResult<Pou> begin_pou();
    ParseResult<bool> next_body_statement(Pou& pou, Statement& out);
    // Budget bytes counted for the streamed statements so far.
    std::uint64_t streamed_bytes() const { return streamed_bytes_; }
    // Tree memory of streamed statements that the caller has read but still holds (to check
    // and compile a few of them together): the budget leaves it out, as if each statement had
    // been dropped once read, so that holding them changes no limit.
    void set_held_bytes(std::int64_t bytes) { held_bytes_ = bytes; }
    ParseResult<std::vector<TypeDecl>>
    parse_type_block();  // from the current token: TYPE ... END_TYPE

    // Internal grammar (throwing ParseError); public for the implementation files only.
    struct Impl;

  private:
    Parser(std::string_view text, const ParserLimits& limits);
    friend struct Impl;

    Lexer lexer_;
    Token current_;
    Token previous_;
    ParserLimits limits_;
    std::uint64_t statement_count_ = 0;
    std::uint64_t nesting_depth_ = 0;
    std::uint64_t tree_depth_ = 0;          // recursion depth of the expression and type parsers
    std::int64_t tree_bytes_at_start_ = 0;  // tree memory of this thread when the parse began
    std::uint64_t text_bytes_ = 0;          // texts of the tree held outside tree memory
    bool streamed_ = false;                 // the body is read by next_body_statement
    std::uint64_t streamed_bytes_ = 0;
    std::int64_t held_bytes_ = 0;
};

// The one POU of the whole text; anything but blanks and comments after its END_ keyword fails
// with TrailingText at the first token there.
ParseResult<Pou> parse_pou(std::string_view text, const ParserLimits& limits = {});

// The declarations of the TYPE block that opens the text (only comments and white space may come
// before it); fails with UnexpectedToken "TYPE" otherwise.
ParseResult<std::vector<TypeDecl>> parse_type_declarations(std::string_view text,
                                                           const ParserLimits& limits = {});

}  // namespace brannox::frontend
