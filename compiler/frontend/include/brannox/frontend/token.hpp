#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "brannox/frontend/span.hpp"

namespace brannox::frontend {

// Token kinds. The order is significant: the binary operator code is the kind minus `Plus`,
// and the variable-block kind is the kind minus `Var`.
enum class TokenKind : std::uint8_t {
    IntLiteral,  // 0
    RealLiteral,
    StringLiteral,
    WStringLiteral,
    True,  // 4
    False,
    TimeLiteral,  // 6
    DateLiteral,
    TodLiteral,
    DateTimeLiteral,
    Ident,    // 10
    Program,  // 11
    EndProgram,
    Function,
    EndFunction,
    FunctionBlock,
    EndFunctionBlock,
    Var,  // 17
    VarInput,
    VarOutput,
    VarInOut,
    VarTemp,
    VarGlobal,
    VarExternal,
    EndVar,
    Constant,  // 25
    Retain,
    NonRetain,
    At,
    Type,  // 29
    EndType,
    Struct,
    EndStruct,
    Array,
    Of,
    String_,
    WString,
    If,  // 37
    Then,
    Elsif,
    Else,
    EndIf,
    Case,
    EndCase,
    For,  // 44
    To,
    By,
    Do,
    EndFor,
    While,
    EndWhile,
    Repeat,
    Until,
    EndRepeat,
    Exit,  // 54
    Return,
    Continue,
    Plus,  // 57
    Minus,
    Star,
    Slash,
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
    Xor,
    Not,     // 72
    Assign,  // 73
    OutputAssign,
    LParen,  // 75
    RParen,
    LBracket,
    RBracket,
    Comma,
    Semicolon,
    Colon,
    Dot,
    DotDot,
    Hash,
    Percent,
    DirectAddress,  // 86
    Eof,            // 87
    Unknown,        // 88
};

inline constexpr std::size_t kTokenKindCount = 89;

// The kind's name as written in the token's text form ("IntLiteral", "EndIf", "String_", ...).
std::string_view token_kind_name(TokenKind kind);

// One token with its span. Payloads:
// - IntLiteral: `int_value`; RealLiteral: `real_value`;
// - StringLiteral / WStringLiteral: the decoded contents, through `text()`;
// - Ident, the four typed literals, DirectAddress: the text exactly as written, through `text()`;
// - Unknown: the offending character (for an unreadable number its first character; for a byte
//   that starts no valid UTF-8 character, that one byte), through `text()`.
// `text()` is a view into the source text where the payload is written plainly, otherwise into
// the token's own buffer; it is valid while the source text and the token live.
struct Token {
    TokenKind kind = TokenKind::Eof;
    Span span;
    std::int64_t int_value = 0;
    double real_value = 0.0;
    std::string_view source_text;  // view into the source when `owns_text` is false
    std::string owned_text;        // decoded string contents when escapes had to be resolved
    bool owns_text = false;

    std::string_view text() const { return owns_text ? std::string_view(owned_text) : source_text; }
};

// The text form of a token: the kind name alone for kinds without payload, otherwise the kind
// name followed by the payload in parentheses (integers in decimal, reals as a decimal number,
// texts in double quotes, the Unknown character in single quotes): DirectAddress("%IX0.0").
std::string token_text_form(const Token& token);

}  // namespace brannox::frontend
