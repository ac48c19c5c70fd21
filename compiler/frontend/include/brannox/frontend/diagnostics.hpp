#pragma once

// The catalogue of everything the Structured Text front end can report, with the exact texts in
// which it reaches the user.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brannox/frontend/span.hpp"

namespace brannox::frontend {

enum class Severity : std::uint8_t { Hint, Warning, Error };

// "hint", "warning", "error".
std::string_view to_string(Severity severity);
// "Hint", "Warning", "Error".
std::string_view severity_name(Severity severity);

// Analysis diagnostic kinds, each with its payload.
namespace diag {
struct UndefinedIdentifier {
    std::string name;
};
struct DuplicateDefinition {
    Span earlier;  // the earlier definition
    std::string name;
};
struct UnusedVariable {
    std::string name;
};
struct UninitializedVariable {
    std::string name;
};
struct AssignToConstant {
    std::string name;
};
struct AssignToInput {
    std::string name;
};
struct TypeMismatch {
    std::string expected;
    std::string found;
};
struct IncompatibleTypes {
    std::string left;
    std::string right;
    std::string op;
};
struct WrongArgumentCount {
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
};
struct WrongParameterType {
    std::string parameter;
    std::string expected;
    std::string found;
};
struct InvalidOperator {
    std::string op;
    std::string type;
};
struct NonIntegerIndex {};
struct DimensionMismatch {
    std::uint64_t expected = 0;
    std::uint64_t found = 0;
};
struct EmptyBlock {
    std::string block;
};
struct DeepNesting {
    std::uint64_t depth = 0;
    std::uint64_t recommended_max = 0;
};
struct FunctionTooLong {
    std::uint64_t lines = 0;
    std::uint64_t recommended_max = 0;
};
struct ComplexCondition {
    std::uint64_t complexity = 0;
    std::uint64_t recommended_max = 0;
};
struct MagicNumber {
    std::string literal;
};
struct ConstantCondition {
    bool value = false;
};
struct DuplicateCode {
    std::string text;
};
struct UnreachableCode {
    std::string text;
};
struct ShadowedVariable {
    Span outer;
    std::string name;
};
struct EmptyCaseBranch {};
struct MissingCaseElse {};
struct AssignmentInCondition {};
// A bare name that is a value of several ENUM types (their names as declared, two or more).
struct AmbiguousEnumValue {
    std::string name;
    std::vector<std::string> types;
};
// The last diagnostic of a list that was cut short: how many more there were.
struct MoreDiagnostics {
    std::uint64_t count = 0;
};
}  // namespace diag

// The 27 analysis diagnostic kinds, in catalogue order (variant index = catalogue number).
using DiagnosticKind = std::variant<
    diag::UndefinedIdentifier, diag::DuplicateDefinition, diag::UnusedVariable,
    diag::UninitializedVariable, diag::AssignToConstant, diag::AssignToInput, diag::TypeMismatch,
    diag::IncompatibleTypes, diag::WrongArgumentCount, diag::WrongParameterType,
    diag::InvalidOperator, diag::NonIntegerIndex, diag::DimensionMismatch, diag::EmptyBlock,
    diag::DeepNesting, diag::FunctionTooLong, diag::ComplexCondition, diag::MagicNumber,
    diag::ConstantCondition, diag::DuplicateCode, diag::UnreachableCode, diag::ShadowedVariable,
    diag::EmptyCaseBranch, diag::MissingCaseElse, diag::AssignmentInCondition,
    diag::AmbiguousEnumValue, diag::MoreDiagnostics>;

// The kind's text, e.g. "undefined identifier 'x'".
std::string to_string(const DiagnosticKind& kind);

// One finding of the semantic analysis.
struct AnalysisDiagnostic {
    DiagnosticKind kind;
    Span span;
    Severity severity = Severity::Error;
};

// "{severity}: {kind text} at {start}..{end}", e.g. "warning: variable 'x' may be uninitialized
// at 24..36".
std::string to_string(const AnalysisDiagnostic& diagnostic);

// Limits that a parse can run into.
enum class SecurityLimitKind : std::uint8_t {
    MaxNestingDepth,
    TooManyStatements,
    TooManyIterations,
    CollectionTooLarge,
    StringTooLong,
    InputTooLarge,
    ProgramTooLarge,  // the syntax tree outgrew its memory budget
    TokenTooLong,     // a name or typed literal longer than the parser takes
};

struct SecurityLimit {
    SecurityLimitKind kind = SecurityLimitKind::MaxNestingDepth;
    std::uint64_t value = 0;  // the value reached
    std::uint64_t limit = 0;
};

// E.g. "Too many statements: 10000001 > 10000000".
std::string to_string(const SecurityLimit& limit);

enum class ParseErrorTag : std::uint8_t {
    UnexpectedToken,  // payload: what was expected
    UnexpectedEof,
    InvalidNumber,
    InvalidString,
    InvalidTime,
    UnknownKeyword,
    MissingSemicolon,
    Missing,  // payload: what is missing
    UnclosedParen,
    UnclosedBracket,
    InvalidOperator,
    InvalidExpression,
    InvalidStatement,
    InvalidDeclaration,
    InvalidTypeSpec,
    DuplicateIdentifier,
    InvalidDirectAddress,
    SecurityLimit,  // payload: the rendered security limit
    TrailingText,   // something other than blanks and comments after the POU
};

struct ParseErrorKind {
    ParseErrorTag tag = ParseErrorTag::InvalidExpression;
    std::string payload;  // only for UnexpectedToken, Missing and SecurityLimit

    static ParseErrorKind unexpected_token(std::string_view expected) {
        return {ParseErrorTag::UnexpectedToken, std::string(expected)};
    }
    static ParseErrorKind missing(std::string_view what) {
        return {ParseErrorTag::Missing, std::string(what)};
    }
    static ParseErrorKind security_limit(const SecurityLimit& limit) {
        return {ParseErrorTag::SecurityLimit, to_string(limit)};
    }
    static ParseErrorKind of(ParseErrorTag tag) { return {tag, {}}; }

    friend bool operator==(const ParseErrorKind&, const ParseErrorKind&) = default;
};

// The kind's text, e.g. "unexpected token, expected END_VAR".
std::string to_string(const ParseErrorKind& kind);

struct ParseError {
    ParseErrorKind kind;
    Span span;

    friend bool operator==(const ParseError&, const ParseError&) = default;
};

// "{kind text} at {span}", the span written as the start alone when it is shorter than two bytes,
// otherwise as "start..end": "missing semicolon at 57", "unexpected token, expected END_VAR at
// 80..86".
std::string to_string(const ParseError& error);

}  // namespace brannox::frontend
