/*
 * Turns frontend diagnostics, security-limit reports and parse errors into one-line English
 * messages. Three local helpers format the pieces: numbers in decimal, names in single quotes, and
 * byte spans as "start..end". A visitor over the DiagnosticKind variant, a switch on
 * SecurityLimitKind and a table indexed by ParseErrorTag supply the message text. The
 * AnalysisDiagnostic and ParseError overloads then add the severity prefix or the position suffix.
 */
#include "brannox/frontend/diagnostics.hpp"

#include <array>
#include <string>

namespace brannox::frontend {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// Adds no escaping, so a name that holds a quote prints as is. Reserving size plus two lets the
// whole result fit in a single allocation; for example, x becomes 'x'.
std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '\'';
    out += s;
    out += '\'';
    return out;
}

// Both ends are printed as given, so Span{3, 7} becomes "3..7" and an empty Span{4, 4} becomes
// "4..4".
std::string range_text(Span span) { return num(span.start) + ".." + num(span.end); }

}  // namespace

// Lower-case form used as the prefix of diagnostic messages. A value outside the three enumerators
// falls through the switch and reads as "error".
std::string_view to_string(Severity severity) {
    switch (severity) {
        case Severity::Hint:
            return "hint";
        case Severity::Warning:
            return "warning";
        case Severity::Error:
            return "error";
    }
    return "error";
}

// Capitalised counterpart of to_string(Severity), with the same "Error" fallback for values
// outside the enumerators.
std::string_view severity_name(Severity severity) {
    switch (severity) {
        case Severity::Hint:
            return "Hint";
        case Severity::Warning:
            return "Warning";
        case Severity::Error:
            return "Error";
    }
    return "Error";
}

// Render has one operator() per alternative of the DiagnosticKind variant. A new alternative with
// no overload it can bind to makes std::visit fail to compile.
std::string to_string(const DiagnosticKind& kind) {
    struct Render {
        std::string operator()(const diag::UndefinedIdentifier& k) const {
            return "undefined identifier " + quoted(k.name);
        }
        std::string operator()(const diag::DuplicateDefinition& k) const {
            return "duplicate definition of " + quoted(k.name);
        }
        std::string operator()(const diag::UnusedVariable& k) const {
            return "unused variable " + quoted(k.name);
        }
        std::string operator()(const diag::UninitializedVariable& k) const {
            return "variable " + quoted(k.name) + " may be uninitialized";
        }
        std::string operator()(const diag::AssignToConstant& k) const {
            return "cannot assign to constant " + quoted(k.name);
        }
        std::string operator()(const diag::AssignToInput& k) const {
            return "cannot assign to input parameter " + quoted(k.name);
        }
        std::string operator()(const diag::TypeMismatch& k) const {
            return "type mismatch: expected " + quoted(k.expected) + ", found " + quoted(k.found);
        }
        std::string operator()(const diag::IncompatibleTypes& k) const {
            return "incompatible types " + quoted(k.left) + " and " + quoted(k.right) +
                   " for operator " + quoted(k.op);
        }
        std::string operator()(const diag::WrongArgumentCount& k) const {
            return "wrong number of arguments: expected " + num(k.expected) + ", found " +
                   num(k.found);
        }
        std::string operator()(const diag::WrongParameterType& k) const {
            return "wrong type for parameter " + quoted(k.parameter) + ": expected " +
                   quoted(k.expected) + ", found " + quoted(k.found);
        }
        std::string operator()(const diag::InvalidOperator& k) const {
            return "operator " + quoted(k.op) + " cannot be applied to type " + quoted(k.type);
        }
        std::string operator()(const diag::NonIntegerIndex&) const {
            return "array index must be an integer type";
        }
        std::string operator()(const diag::DimensionMismatch& k) const {
            return "array dimension mismatch: expected " + num(k.expected) + " indices, found " +
                   num(k.found);
        }
        // The block name is inserted without quotes, so block "ELSE" reads "empty ELSE block".
        std::string operator()(const diag::EmptyBlock& k) const {
            return "empty " + k.block + " block";
        }
        std::string operator()(const diag::DeepNesting& k) const {
            return "deeply nested code (depth " + num(k.depth) + ", recommended max " +
                   num(k.recommended_max) + ")";
        }
        std::string operator()(const diag::FunctionTooLong& k) const {
            return "function is too long (" + num(k.lines) + " lines, recommended max " +
                   num(k.recommended_max) + ")";
        }
        std::string operator()(const diag::ComplexCondition& k) const {
            return "complex condition (complexity " + num(k.complexity) + ", recommended max " +
                   num(k.recommended_max) + ")";
        }
        std::string operator()(const diag::MagicNumber& k) const {
            return "magic number " + quoted(k.literal) + " should be a named constant";
        }
        std::string operator()(const diag::ConstantCondition& k) const {
            // The std::string wrapper is needed because adding two character literals would not
            // compile.
            return std::string("condition is always ") + (k.value ? "true" : "false");
        }
        std::string operator()(const diag::DuplicateCode& k) const {
            return "duplicate code: " + k.text;
        }
        std::string operator()(const diag::UnreachableCode& k) const {
            return "unreachable code: " + k.text;
        }
        std::string operator()(const diag::ShadowedVariable& k) const {
            return "variable " + quoted(k.name) + " shadows an outer variable";
        }
        std::string operator()(const diag::EmptyCaseBranch&) const { return "empty CASE branch"; }
        std::string operator()(const diag::MissingCaseElse&) const {
            return "CASE statement has no ELSE clause";
        }
        std::string operator()(const diag::AssignmentInCondition&) const {
            return "possible assignment in condition (did you mean '=' for comparison?)";
        }
        std::string operator()(const diag::AmbiguousEnumValue& k) const {
            // Builds two lists in one pass: the bare type names, and each type qualified with the
            // value name. Only the separators differ between the two lists.
            std::string types, qualified;
            for (std::size_t i = 0; i < k.types.size(); ++i) {
                // The first item gets no separator, the last gets " and " (" or " in the qualified
                // list), and the rest get ", ". With types {A, B, C} and name X this yields "A, B
                // and C" and "A.X, B.X or C.X". A single type yields "A" and "A.X", and an empty
                // list leaves both strings empty.
                const char* sep = i == 0 ? "" : i + 1 == k.types.size() ? " and " : ", ";
                types += sep + k.types[i];
                qualified += (i == 0 ? "" : i + 1 == k.types.size() ? " or " : ", ") +
                             k.types[i] + "." + k.name;
            }
            return "ambiguous ENUM value " + quoted(k.name) + ": a value of " + types +
                   "; write " + qualified;
        }
        std::string operator()(const diag::MoreDiagnostics& k) const {
            return num(k.count) + " more diagnostics not shown";
        }
    };
    return std::visit(Render{}, kind);
}

// For example, a Warning of UnusedVariable "x" over span 4..5 reads "warning: unused variable 'x'
// at 4..5".
std::string to_string(const AnalysisDiagnostic& diagnostic) {
    std::string out(to_string(diagnostic.severity));
    out += ": ";
    out += to_string(diagnostic.kind);
    out += " at ";
    out += range_text(diagnostic.span);
    return out;
}

// Both numbers are formatted once up front. ProgramTooLarge uses only the limit, and a kind
// outside the enumerators yields an empty string.
std::string to_string(const SecurityLimit& limit) {
    const std::string v = num(limit.value);
    const std::string l = num(limit.limit);
    switch (limit.kind) {
        case SecurityLimitKind::MaxNestingDepth:
            return "Maximum nesting depth exceeded: " + v + " > " + l;
        case SecurityLimitKind::TooManyStatements:
            return "Too many statements: " + v + " > " + l;
        case SecurityLimitKind::TooManyIterations:
            return "Too many iterations: " + v + " > " + l;
        case SecurityLimitKind::CollectionTooLarge:
            return "Collection too large: " + v + " items > " + l;
        case SecurityLimitKind::StringTooLong:
            return "String too long: " + v + " bytes > " + l;
        case SecurityLimitKind::InputTooLarge:
            return "Input too large: " + v + " bytes > " + l;
        case SecurityLimitKind::TokenTooLong:
            return "Name too long: " + v + " bytes > " + l;
        case SecurityLimitKind::ProgramTooLarge:
            return "Program too large: its syntax tree needs more than " + l + " bytes";
    }
    return {};
}

std::string to_string(const ParseErrorKind& kind) {
    // Indexed directly by the tag's underlying value, so entries must stay in the order of
    // ParseErrorTag's enumerators. The entries ending in "expected ", "missing " or ": " are
    // completed by the error's payload.
    static constexpr std::array<std::string_view, 19> kTexts = {
        "unexpected token, expected ",
        "unexpected end of input",
        "invalid number literal",
        "invalid string literal",
        "invalid time literal",
        "unknown keyword",
        "missing semicolon",
        "missing ",
        "unclosed parenthesis",
        "unclosed bracket",
        "invalid operator",
        "invalid expression",
        "invalid statement",
        "invalid declaration",
        "invalid type in declaration",
        "duplicate identifier",
        "invalid direct address format",
        "security limit exceeded: ",
        "only one program organisation unit per source; put each POU in its own file",
    };
    auto i = static_cast<std::size_t>(kind.tag);
    // A tag value past the end of the table falls back to "invalid expression" instead of reading
    // out of bounds.
    std::string out(i < kTexts.size() ? kTexts[i] : std::string_view("invalid expression"));
    // Only these three tags append the payload; every other tag ignores it. For example, Missing
    // with payload "THEN" reads "missing THEN".
    switch (kind.tag) {
        case ParseErrorTag::UnexpectedToken:
        case ParseErrorTag::Missing:
        case ParseErrorTag::SecurityLimit:
            out += kind.payload;
            break;
        default:
            break;
    }
    return out;
}

std::string to_string(const ParseError& error) {
    std::string out = to_string(error.kind);
    out += " at ";
    // A span shorter than two bytes is written as its start alone.
    if (error.span.end < error.span.start + 2) {
        // An empty span 5..5 and a one-byte span 5..6 both print "at 5", and so does a span whose
        // end is before its start. A span 5..9 takes the else branch and prints "at 5..9".
        out += num(error.span.start);
    } else {
        out += range_text(error.span);
    }
    return out;
}

}  // namespace brannox::frontend
