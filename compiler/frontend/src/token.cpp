/*
 * Renders token kinds and whole tokens as short text such as Ident("x") or IntLiteral(5), the form
 * the lexer tests compare against. A kind's name comes from a table indexed by the enum's value.
 * token_text_form starts from that name and appends the token's value in parentheses for literals,
 * identifiers, direct addresses and unknown characters, and adds nothing for keywords and
 * punctuation.
 */
#include "brannox/frontend/token.hpp"

#include <array>
#include <charconv>

namespace brannox::frontend {

namespace {
// Indexed by the numeric value of TokenKind, so the entries must stay in the enum's declaration
// order; the tests pin Var at 17, Plus at 57, Xor at 71, DirectAddress at 86 and Unknown at 88,
// which are these names' positions.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "IntLiteral",
    "RealLiteral",
    "StringLiteral",
    "WStringLiteral",
    "True",
    "False",
    "TimeLiteral",
    "DateLiteral",
    "TodLiteral",
    "DateTimeLiteral",
    "Ident",
    "Program",
    "EndProgram",
    "Function",
    "EndFunction",
    "FunctionBlock",
    "EndFunctionBlock",
    "Var",
    "VarInput",
    "VarOutput",
    "VarInOut",
    "VarTemp",
    "VarGlobal",
    "VarExternal",
    "EndVar",
    "Constant",
    "Retain",
    "NonRetain",
    "At",
    "Type",
    "EndType",
    "Struct",
    "EndStruct",
    "Array",
    "Of",
    "String_",
    "WString",
    "If",
    "Then",
    "Elsif",
    "Else",
    "EndIf",
    "Case",
    "EndCase",
    "For",
    "To",
    "By",
    "Do",
    "EndFor",
    "While",
    "EndWhile",
    "Repeat",
    "Until",
    "EndRepeat",
    "Exit",
    "Return",
    "Continue",
    "Plus",
    "Minus",
    "Star",
    "Slash",
    "Mod",
    "Power",
    "Eq",
    "Ne",
    "Lt",
    "Le",
    "Gt",
    "Ge",
    "And",
    "Or",
    "Xor",
    "Not",
    "Assign",
    "OutputAssign",
    "LParen",
    "RParen",
    "LBracket",
    "RBracket",
    "Comma",
    "Semicolon",
    "Colon",
    "Dot",
    "DotDot",
    "Hash",
    "Percent",
    "DirectAddress",
    "Eof",
    "Unknown",
};
}  // namespace

std::string_view token_kind_name(TokenKind kind) {
    auto i = static_cast<std::size_t>(kind);
    // A value past the end of the table gives "Unknown" instead of reading out of bounds.
    return i < kKindNames.size() ? kKindNames[i] : std::string_view("Unknown");
}

std::string token_text_form(const Token& token) {
    std::string out(token_kind_name(token.kind));
    switch (token.kind) {
        case TokenKind::IntLiteral:
            out += '(';
            out += std::to_string(token.int_value);
            out += ')';
            break;
        case TokenKind::RealLiteral: {
            char buf[64];
            // to_chars with no format argument gives the shortest text that reads back to the same
            // double, for example 1500 for 1.5e3 and 0.0015 for 1.5E-3.
            auto r = std::to_chars(buf, buf + sizeof buf, token.real_value);
            std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
            out += '(';
            out += digits;
            // Marks the value as real when its shortest form looks like an integer: 1500 becomes
            // 1500.0 and 0 becomes 0.0. Text such as 1.5, 1e+300, inf or nan already holds a point
            // or one of these letters and is left alone.
            if (digits.find_first_of(".einn") == std::string_view::npos) out += ".0";
            out += ')';
            break;
        }
        case TokenKind::StringLiteral:
        case TokenKind::WStringLiteral:
        case TokenKind::TimeLiteral:
        case TokenKind::DateLiteral:
        case TokenKind::TodLiteral:
        case TokenKind::DateTimeLiteral:
        case TokenKind::Ident:
        case TokenKind::DirectAddress:
            // Text-carrying kinds print their text in double quotes and Unknown uses single
            // quotes; the text goes in as is, without escaping, so an unknown quote character
            // shows as Unknown(''').
            out += "(\"";
            out += token.text();
            out += "\")";
            break;
        case TokenKind::Unknown:
            out += "('";
            out += token.text();
            out += "')";
            break;
        default:
            break;
    }
    return out;
}

}  // namespace brannox::frontend
