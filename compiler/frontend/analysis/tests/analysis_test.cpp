// Findings of the semantic analysis on small POUs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "brannox/frontend/analysis/symbol_table.hpp"
#include "brannox/frontend/parser.hpp"

namespace brannox::frontend {
namespace {

// The display texts of the findings, without the unused-variable and uninitialised warnings
// that every declaration raises.
std::vector<std::string> findings(const std::string& vars, const std::string& body,
                                  const AnalysisContext& ctx = {}) {
    // Wraps the text in a minimal PROGRAM with one VAR block, so vars may itself close that block
    // and open another, as the constants test below does with END_VAR and VAR CONSTANT.
    std::string text = "PROGRAM P\nVAR\n" + vars + "\nEND_VAR\n" + body + "\nEND_PROGRAM\n";
    auto pou = parse_pou(text);
    // On a parse failure the error and the whole source are printed, and this check already fails
    // the test even when the case expected no findings.
    EXPECT_TRUE(pou.ok()) << (pou.ok() ? "" : to_string(pou.error())) << text;
    if (!pou.ok()) return {};
    std::vector<std::string> out;
    for (const AnalysisDiagnostic& d : analyze(pou.value(), ctx)) {
        // Only these two kinds are dropped, so every other warning and every error still reaches
        // the comparison.
        if (std::holds_alternative<diag::UnusedVariable>(d.kind) ||
            std::holds_alternative<diag::UninitializedVariable>(d.kind))
            continue;
        std::string s = to_string(d);
        // Cuts the text at its last " at ", so the expectations hold only severity and message;
        // with no " at " rfind gives npos and substr keeps the whole text.
        out.push_back(s.substr(0, s.rfind(" at ")));
    }
    return out;
}

using V = std::vector<std::string>;

// Each case runs with an empty context, so no enum or struct is known. The expectations show an
// integer literal accepted into REAL but a real literal refused for INT, a non-BOOL IF condition
// as a warning only, and variable lookup distinguishing Motor from motor.
TEST(Analysis, FindingsOfExpressionsAndStatements) {
    struct Case {
        std::string vars, body;
        V expected;
    } cases[] = {
        {"x : INT;", "x := 1.5;", {"error: type mismatch: expected 'INT', found 'LREAL'"}},
        {"r : REAL;", "r := 1;", {}},
        {"s : STRING[10];", "s := 'a';", {}},
        {"x : DINT;",
         "x := 'a' + 1;",
         {"error: incompatible types 'STRING' and 'DINT' for operator 'Add'"}},
        {"t : TIME;", "t := T#1s + T#2s;", {}},
        {"b : BOOL;", "b := 'x' = 'y';", {}},
        {"a : ARRAY[1..10] OF INT; x : INT;",
         "x := a[1, 2];",
         {"error: array dimension mismatch: expected 1 indices, found 2"}},
        {"b : BOOL;", "b := -TRUE;", {"error: operator '-' cannot be applied to type 'BOOL'"}},
        {"x : DINT;", "x := NOT 5;", {}},
        {"x : INT;", "IF y THEN x := 1; END_IF;", {"error: undefined identifier 'y'"}},
        {"x : INT;",
         "IF 1 THEN x := 1; END_IF;",
         {"warning: type mismatch: expected 'BOOL', found 'DINT'"}},
        {"Motor : BOOL;", "motor := TRUE;", {"error: undefined identifier 'motor'"}},
        {"i : INT;",
         "FOR i := 1.5 TO 3 DO END_FOR;",
         {"error: type mismatch: expected 'integer', found 'LREAL'"}},
    };
    // The body is added to the failure message to tell the cases apart.
    for (const Case& c : cases) EXPECT_EQ(findings(c.vars, c.body), c.expected) << c.body;
}

TEST(Analysis, ArithmeticOnTwoTextsIsReported) {
    EXPECT_EQ(findings("s : STRING;", "s := 'ab' + 'cd';"),
              V{"error: incompatible types 'STRING' and 'STRING' for operator 'Add'"});
    // CONCAT is the form of joining texts that draws no finding.
    EXPECT_EQ(findings("s : STRING;", "s := CONCAT('ab', 'cd');"), V{});
}

TEST(Analysis, EnumTypeNamesAreKnownValuesNotUndefinedIdentifiers) {
    AnalysisContext ctx;
    // The enum is registered in upper case, yet Color and color are both accepted, so this lookup
    // ignores case.
    ctx.enum_types.insert("COLOR");
    EXPECT_EQ(findings("b : BOOL;", "b := Color.Red = color.Green;", ctx), V{});
    // Without the type, the same text names an undeclared variable.
    EXPECT_EQ(findings("b : BOOL;", "b := Color.Red = TRUE;"),
              V{"error: undefined identifier 'Color'"});
}

TEST(Analysis, MembersOfStandardBlocksAndStructsHaveTheirTypes) {
    // Declares one variable of each standard block used below. The TOF array shows a member
    // reached through an index, and Point is the struct that ctx describes.
    const std::string vars =
        "t : TON; c : CTU; ud : CTUD; e : R_TRIG; ts : ARRAY[1..2] OF TOF; p : Point; x : BOOL; "
        "n : INT; d : TIME; r : REAL;";
    AnalysisContext ctx;
    // The fields are keyed in upper case while the cases write p.x, p.X and p.label, so field
    // lookup matches in any case, as the POINT key does for the declared type Point.
    ctx.struct_fields["POINT"] = {{"X", DataType::of(DataType::Tag::Int)},
                                  {"LABEL", DataType::of(DataType::Tag::String)}};
    struct Case {
        std::string body;
        V expected;
    } cases[] = {
        {"x := NOT t.Q;", {}},
        {"IF NOT t.Q AND c.CV > 3 THEN x := e.Q; END_IF;", {}},
        {"x := NOT ts[1].Q OR ud.QU; d := t.ET + t.PT; n := c.PV - ud.CV;", {}},
        {"n := p.x * 2 + p.X; r := -p.x;", {}},
        // Known member types take part in the usual checks.
        {"x := NOT t.ET;", {"error: operator 'NOT' cannot be applied to type 'TIME'"}},
        {"x := -c.Q;", {"error: operator '-' cannot be applied to type 'BOOL'"}},
        {"n := p.label + 1;", {"error: incompatible types 'STRING' and 'DINT' for operator 'Add'"}},
        {"FOR n := 1 TO t.ET DO END_FOR;",
         {"error: type mismatch: expected 'integer', found 'TIME'"}},
        // A member nothing is known of is never held against an operator or a loop bound.
        {"x := NOT t.Nothing; n := -p.nothing; FOR n := 1 TO p.other DO END_FOR;", {}},
        {"x := NOT y.Q;", {"error: undefined identifier 'y'"}},
    };
    // Every case shares the one declaration list and context.
    for (const Case& c : cases) EXPECT_EQ(findings(vars, c.body, ctx), c.expected) << c.body;
}

// Collects to_string(d.kind) rather than calling findings(), so the unused and uninitialised
// warnings stay in and no severity or location appears. a is declared in VAR and again in
// VAR_INPUT, yet draws one unused and one uninitialised warning. b and k have initial values and
// draw no uninitialised warning.
TEST(Analysis, DeclarationsDuplicatesConstantsAndFinalChecks) {
    std::string text =
        "PROGRAM P\nVAR a : INT; b : INT := 1; END_VAR\nVAR CONSTANT k : INT := 3; END_VAR\n"
        "VAR_INPUT a : INT; END_VAR\nk := 4;\nEND_PROGRAM";
    auto pou = parse_pou(text);
    ASSERT_TRUE(pou.ok());
    std::vector<std::string> got;
    for (const AnalysisDiagnostic& d : analyze(pou.value())) got.push_back(to_string(d.kind));
    EXPECT_EQ(got, (V{"duplicate definition of 'a'", "cannot assign to constant 'k'",
                      "unused variable 'a'", "variable 'a' may be uninitialized",
                      "unused variable 'b'", "unused variable 'k'"}));
}

// A CONSTANT cannot be written in part either: not through parentheses, an element, a field
// or as the variable of a FOR loop.
TEST(Analysis, WritesIntoConstantsAreReported) {
    // Closes the helper's VAR block after i and opens VAR CONSTANT, so K, A and P are constants
    // while i stays writable.
    const std::string constants =
        "i : INT;\nEND_VAR\nVAR CONSTANT\nK : INT := 5; A : ARRAY[0..2] OF INT; P : Point;";
    struct Case {
        std::string body;
        V expected;
    } cases[] = {
        {"(K) := 3;", {"error: cannot assign to constant 'K'"}},
        {"A[1] := 4;", {"error: cannot assign to constant 'A'"}},
        {"P.x := 1;", {"error: cannot assign to constant 'P'"}},
        {"FOR K := 1 TO 3 DO END_FOR;", {"error: cannot assign to constant 'K'"}},
        // Reading them, and writing a variable indexed by one, is fine.
        {"i := A[K] + P.x; FOR i := K TO A[0] DO END_FOR;", {}},
        // An undeclared loop variable is the code generator's to report.
        {"FOR k := 1 TO 3 DO END_FOR;", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(findings(constants, c.body), c.expected) << c.body;
    // The loop's header is the place, not its whole body.
    auto pou = parse_pou("PROGRAM P\nVAR CONSTANT K : INT := 5; END_VAR\nFOR K := 1 TO 3 DO\n"
                         "  ;\nEND_FOR;\nEND_PROGRAM");
    ASSERT_TRUE(pou.ok());
    auto found = analyze(pou.value());
    // Looks for the first constant write only, since the same analysis also reports unused K.
    auto it = std::find_if(found.begin(), found.end(), [](const AnalysisDiagnostic& d) {
        return std::holds_alternative<diag::AssignToConstant>(d.kind);
    });
    ASSERT_NE(it, found.end());
    // 45 is the offset of FOR: "PROGRAM P\n" is 10 characters and the VAR CONSTANT line with its
    // newline is 35.
    EXPECT_EQ(it->span.start, 45u);
    // 55 is 45 plus the 10 characters of "FOR K := 1", so the span ends just past the start value
    // and excludes TO and the body.
    EXPECT_EQ(it->span.end, 55u);  // FOR K := 1
}

TEST(Analysis, TypeNames) {
    // A dimension built from a count prints as [2], not as a low..high range.
    EXPECT_EQ(type_name(DataType::array(2, DataType::of(DataType::Tag::Int))), "ARRAY[2] OF INT");
    DataType s = DataType::of(DataType::Tag::String);
    s.length = 10;
    EXPECT_EQ(type_name(s), "STRING[10]");
    // The long lower-case name maps to the same tag as TOD and prints in its short form.
    EXPECT_EQ(type_name(type_from_name("time_of_day")), "TOD");
    EXPECT_EQ(type_name(type_from_name("MyStruct")), "MyStruct");
    // Names outside the elementary set keep their spelling, and two of them differing only in case
    // are different types.
    EXPECT_FALSE(types_equal(type_from_name("Foo"), type_from_name("FOO")));
}

TEST(Analysis, ElementaryTypeNamesInAnyCaseAndTheirNearMisses) {
    using Tag = DataType::Tag;
    // Doubles as the set of exact elementary spellings, which the near-miss check below searches.
    const std::pair<const char*, Tag> names[] = {
        {"BOOL", Tag::Bool},     {"BYTE", Tag::Byte},       {"WORD", Tag::Word},
        {"DWORD", Tag::Dword},   {"LWORD", Tag::Lword},     {"SINT", Tag::Sint},
        {"INT", Tag::Int},       {"DINT", Tag::Dint},       {"LINT", Tag::Lint},
        {"USINT", Tag::Usint},   {"UINT", Tag::Uint},       {"UDINT", Tag::Udint},
        {"ULINT", Tag::Ulint},   {"REAL", Tag::Real},       {"LREAL", Tag::Lreal},
        {"TIME", Tag::Time},     {"DATE", Tag::Date},       {"TOD", Tag::Tod},
        {"DT", Tag::Dt},         {"TIME_OF_DAY", Tag::Tod}, {"DATE_AND_TIME", Tag::Dt},
        {"STRING", Tag::String}, {"WSTRING", Tag::WString},
    };
    for (const auto& [name, tag] : names) {
        const std::string upper = name;
        std::string lower = upper, mixed = upper;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Lowers every other letter from index 0, for example TIME becomes tImE and DT becomes dT.
        for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
        for (const std::string& n : {upper, lower, mixed}) {
            SCOPED_TRACE(n);
            EXPECT_EQ(type_from_name(n).tag, tag);
        }
        // One letter more, one less, or one changed names a type of the user's.
        for (const std::string& n :
             {upper + "X", upper.substr(0, upper.size() - 1), "X" + upper.substr(1)}) {
            // Each near miss is built from the upper-case spelling: one letter appended, the last
            // one dropped, or the first replaced by X.
            SCOPED_TRACE(n);
            const DataType t = type_from_name(n);
            // A near miss that spells another table entry exactly must keep its elementary tag, so
            // the expectation is worked out per name rather than assumed to be User.
            const bool elementary = std::any_of(std::begin(names), std::end(names),
                                                [&](const auto& e) { return n == e.first; });
            // Only whether the result is User is checked, not which elementary tag a matching near
            // miss gets.
            EXPECT_EQ(t.tag == Tag::User, !elementary);
        }
    }
}

}  // namespace
}  // namespace brannox::frontend
