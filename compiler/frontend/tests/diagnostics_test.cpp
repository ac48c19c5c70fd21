/*
 * Checks the exact text each diagnostic renders to and pins the order of the catalogues behind it:
 * analysis diagnostic kinds, parse error tags, security limits, severities and binary operator
 * names. Each table test lists one case per alternative in declaration order, so a reordered or
 * renamed alternative fails on both the index and the text. The span test fixes how analysis
 * diagnostics and parse errors print their positions.
 */
#include "brannox/frontend/diagnostics.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "brannox/frontend/ast.hpp"

namespace bf = brannox::frontend;
using namespace brannox::frontend::diag;

namespace {

// One case per alternative of the DiagnosticKind variant, written in the variant's order; each
// braced initializer picks its alternative by type.
TEST(DiagnosticsCatalogue, EveryAnalysisKindRendersItsText) {
    struct Case {
        bf::DiagnosticKind kind;
        const char* text;
    };
    const Case cases[] = {
        {UndefinedIdentifier{"x"}, "undefined identifier 'x'"},
        {DuplicateDefinition{{3, 9}, "motor"}, "duplicate definition of 'motor'"},
        {UnusedVariable{"v"}, "unused variable 'v'"},
        {UninitializedVariable{"x"}, "variable 'x' may be uninitialized"},
        {AssignToConstant{"K"}, "cannot assign to constant 'K'"},
        {AssignToInput{"IN"}, "cannot assign to input parameter 'IN'"},
        {TypeMismatch{"INT", "LREAL"}, "type mismatch: expected 'INT', found 'LREAL'"},
        {IncompatibleTypes{"STRING", "DINT", "Add"},
         "incompatible types 'STRING' and 'DINT' for operator 'Add'"},
        {WrongArgumentCount{2, 3}, "wrong number of arguments: expected 2, found 3"},
        {WrongParameterType{"PT", "TIME", "BOOL"},
         "wrong type for parameter 'PT': expected 'TIME', found 'BOOL'"},
        {InvalidOperator{"-", "BOOL"}, "operator '-' cannot be applied to type 'BOOL'"},
        {NonIntegerIndex{}, "array index must be an integer type"},
        {DimensionMismatch{1, 2}, "array dimension mismatch: expected 1 indices, found 2"},
        {EmptyBlock{"IF"}, "empty IF block"},
        {DeepNesting{7, 5}, "deeply nested code (depth 7, recommended max 5)"},
        {FunctionTooLong{250, 200}, "function is too long (250 lines, recommended max 200)"},
        {ComplexCondition{12, 10}, "complex condition (complexity 12, recommended max 10)"},
        {MagicNumber{"42"}, "magic number '42' should be a named constant"},
        {ConstantCondition{true}, "condition is always true"},
        {DuplicateCode{"lines 3 and 9"}, "duplicate code: lines 3 and 9"},
        {UnreachableCode{"after RETURN"}, "unreachable code: after RETURN"},
        {ShadowedVariable{{0, 1}, "i"}, "variable 'i' shadows an outer variable"},
        {EmptyCaseBranch{}, "empty CASE branch"},
        {MissingCaseElse{}, "CASE statement has no ELSE clause"},
        {AssignmentInCondition{},
         "possible assignment in condition (did you mean '=' for comparison?)"},
        {AmbiguousEnumValue{"Idle", {"State", "Mode"}},
         "ambiguous ENUM value 'Idle': a value of State and Mode; write State.Idle or Mode.Idle"},
        {MoreDiagnostics{1234}, "1234 more diagnostics not shown"},
    };
    // ASSERT stops the test when the table and the variant differ in size, so an alternative added
    // without a case here fails at once instead of going untested.
    ASSERT_EQ(std::size(cases), std::variant_size_v<bf::DiagnosticKind>);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // index() is the alternative's position in the variant, so this pins the declaration order
        // as well as the text.
        EXPECT_EQ(cases[i].kind.index(), i) << "catalogue order";
        EXPECT_EQ(bf::to_string(cases[i].kind), cases[i].text);
    }
    // The two-type case above joins the names with "and" and the qualified spellings with "or".
    // With three types, commas come before the final "and" and the final "or".
    EXPECT_EQ(bf::to_string(bf::DiagnosticKind{AmbiguousEnumValue{"Run", {"A", "B", "C"}}}),
              "ambiguous ENUM value 'Run': a value of A, B and C; write A.Run, B.Run or C.Run");
    EXPECT_EQ(bf::to_string(bf::DiagnosticKind{ConstantCondition{false}}),
              "condition is always false");
    // With 2^64 - 1 as the expected count the number prints in full, so the count is rendered as
    // an unsigned 64-bit value without truncation or sign.
    EXPECT_EQ(bf::to_string(bf::DiagnosticKind{WrongArgumentCount{18446744073709551615ull, 0}}),
              "wrong number of arguments: expected 18446744073709551615, found 0");
}

// ParseErrorKind is built through factories: of() for plain tags, and unexpected_token, missing
// and security_limit for kinds that carry text or a limit. The last one renders the security
// limit's own text after a fixed prefix.
TEST(DiagnosticsCatalogue, EveryParseErrorKindRendersItsText) {
    using T = bf::ParseErrorTag;
    struct Case {
        bf::ParseErrorKind kind;
        const char* text;
    };
    const Case cases[] = {
        {bf::ParseErrorKind::unexpected_token("END_VAR"), "unexpected token, expected END_VAR"},
        {bf::ParseErrorKind::of(T::UnexpectedEof), "unexpected end of input"},
        {bf::ParseErrorKind::of(T::InvalidNumber), "invalid number literal"},
        {bf::ParseErrorKind::of(T::InvalidString), "invalid string literal"},
        {bf::ParseErrorKind::of(T::InvalidTime), "invalid time literal"},
        {bf::ParseErrorKind::of(T::UnknownKeyword), "unknown keyword"},
        {bf::ParseErrorKind::of(T::MissingSemicolon), "missing semicolon"},
        {bf::ParseErrorKind::missing("THEN"), "missing THEN"},
        {bf::ParseErrorKind::of(T::UnclosedParen), "unclosed parenthesis"},
        {bf::ParseErrorKind::of(T::UnclosedBracket), "unclosed bracket"},
        {bf::ParseErrorKind::of(T::InvalidOperator), "invalid operator"},
        {bf::ParseErrorKind::of(T::InvalidExpression), "invalid expression"},
        {bf::ParseErrorKind::of(T::InvalidStatement), "invalid statement"},
        {bf::ParseErrorKind::of(T::InvalidDeclaration), "invalid declaration"},
        {bf::ParseErrorKind::of(T::InvalidTypeSpec), "invalid type in declaration"},
        {bf::ParseErrorKind::of(T::DuplicateIdentifier), "duplicate identifier"},
        {bf::ParseErrorKind::of(T::InvalidDirectAddress), "invalid direct address format"},
        {bf::ParseErrorKind::security_limit(
             {bf::SecurityLimitKind::TooManyStatements, 10000001, 10000000}),
         "security limit exceeded: Too many statements: 10000001 > 10000000"},
        {bf::ParseErrorKind::of(T::TrailingText),
         "only one program organisation unit per source; put each POU in its own file"},
    };
    // The tag count is written out here, unlike the variant size above, so a new tag needs both a
    // new case and a change to this number.
    ASSERT_EQ(std::size(cases), 19u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Each tag's numeric value must equal its row, which pins the ParseErrorTag order.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].kind.tag), i) << "catalogue order";
        EXPECT_EQ(bf::to_string(cases[i].kind), cases[i].text);
    }
}

// Each limit is rendered with found value 257 and limit 256. The unit differs by kind (items,
// bytes or none), ProgramTooLarge shows only the limit, and TokenTooLong reads as a name length.
TEST(DiagnosticsCatalogue, EverySecurityLimitRendersItsText) {
    using K = bf::SecurityLimitKind;
    struct Case {
        K kind;
        const char* text;
    };
    const Case cases[] = {
        {K::MaxNestingDepth, "Maximum nesting depth exceeded: 257 > 256"},
        {K::TooManyStatements, "Too many statements: 257 > 256"},
        {K::TooManyIterations, "Too many iterations: 257 > 256"},
        {K::CollectionTooLarge, "Collection too large: 257 items > 256"},
        {K::StringTooLong, "String too long: 257 bytes > 256"},
        {K::InputTooLarge, "Input too large: 257 bytes > 256"},
        {K::ProgramTooLarge, "Program too large: its syntax tree needs more than 256 bytes"},
        {K::TokenTooLong, "Name too long: 257 bytes > 256"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Pins the SecurityLimitKind order: each kind's value equals its row.
        EXPECT_EQ(static_cast<std::size_t>(cases[i].kind), i);
        EXPECT_EQ(bf::to_string(bf::SecurityLimit{cases[i].kind, 257, 256}), cases[i].text);
    }
}

// to_string gives the lower-case word used as a display prefix, while severity_name gives the
// capitalised enumerator name.
TEST(DiagnosticsCatalogue, SeverityTextsAndNames) {
    EXPECT_EQ(bf::to_string(bf::Severity::Hint), "hint");
    EXPECT_EQ(bf::to_string(bf::Severity::Warning), "warning");
    EXPECT_EQ(bf::to_string(bf::Severity::Error), "error");
    EXPECT_EQ(bf::severity_name(bf::Severity::Hint), "Hint");
    EXPECT_EQ(bf::severity_name(bf::Severity::Warning), "Warning");
    EXPECT_EQ(bf::severity_name(bf::Severity::Error), "Error");
}

// An analysis diagnostic always writes its span as a range; a parse error writes a span shorter
// than two bytes as its start alone.
TEST(DiagnosticsCatalogue, SpansInAnalysisAndParseErrorDisplays) {
    // An analysis display is the severity, a colon, the message, then "at start..end"; even a
    // one-byte span such as 45..46 prints as a range.
    EXPECT_EQ(bf::to_string(
                  bf::AnalysisDiagnostic{UndefinedIdentifier{"x"}, {45, 46}, bf::Severity::Error}),
              "error: undefined identifier 'x' at 45..46");
    EXPECT_EQ(bf::to_string(bf::AnalysisDiagnostic{
                  UninitializedVariable{"x"}, {24, 36}, bf::Severity::Warning}),
              "warning: variable 'x' may be uninitialized at 24..36");
    EXPECT_EQ(bf::to_string(bf::AnalysisDiagnostic{NonIntegerIndex{}, {5, 6}, bf::Severity::Hint}),
              "hint: array index must be an integer type at 5..6");

    using T = bf::ParseErrorTag;
    // A one-byte parse error span, here {5, 6}, prints only its start.
    EXPECT_EQ(bf::to_string(bf::ParseError{bf::ParseErrorKind::of(T::MissingSemicolon), {5, 6}}),
              "missing semicolon at 5");
    // An empty span at 57 also prints as its start alone.
    EXPECT_EQ(bf::to_string(bf::ParseError{bf::ParseErrorKind::of(T::MissingSemicolon), {57, 57}}),
              "missing semicolon at 57");
    EXPECT_EQ(
        bf::to_string(bf::ParseError{bf::ParseErrorKind::unexpected_token("END_VAR"), {80, 86}}),
        "unexpected token, expected END_VAR at 80..86");
    // From two bytes on, here 7..9, a parse error span prints as a range, just like an analysis
    // span.
    EXPECT_EQ(bf::to_string(bf::ParseError{bf::ParseErrorKind::of(T::InvalidStatement), {7, 9}}),
              "invalid statement at 7..9");
}

// BinaryOperator values 0 to 14 map to these names in order; the fifteen TokenKind values from
// Plus to Xor run in the same order.
TEST(DiagnosticsCatalogue, BinaryOperatorNames) {
    const char* names[] = {"Add", "Sub", "Mul", "Div", "Mod", "Power", "Eq", "Ne",
                           "Lt",  "Le",  "Gt",  "Ge",  "And", "Or",    "Xor"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(bf::binary_operator_name(static_cast<bf::BinaryOperator>(i)), names[i]);
    }
}

}  // namespace
