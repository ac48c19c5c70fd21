// The compile entry points: TYPE blocks, diagnostics and their positions, linking.

#include "brannox/stc/compiler.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "test_support.hpp"

namespace brannox::stc {
namespace {

using test::diagnostics_text;
using test::listing;

// Scans in list order and returns the first diagnostic whose is_error holds, or null when there
// are only warnings or none, so a test can check an error's position even when warnings come
// first.
const Diagnostic* first_error(const CompileResult& r) {
    for (const Diagnostic& d : r.diagnostics)
        if (d.is_error()) return &d;
    return nullptr;
}

// The first block, TYPE through END_TYPE, is 22 bytes and becomes 22 spaces. The second block
// starts at the mixed-case Type after the comment and spans three lines: each byte turns into a
// space and the newlines stay, so later text keeps its line.
TEST(StripTypeBlocks, BlanksBlocksAndKeepsOffsetsAndLines) {
    std::string text =
        "TYPE A : INT; END_TYPE\nPROGRAM P\n(* ß *) Type\nX:INT;\nend_type\nEND_PROGRAM";
    std::string out = strip_type_blocks(text);
    // Blanking is byte for byte: the two-byte ß in the kept comment and every byte inside a block
    // still count, so offsets into the stripped text match the original.
    ASSERT_EQ(out.size(), text.size());
    EXPECT_EQ(out,
              std::string(22, ' ') + "\nPROGRAM P\n(* ß *)     \n      \n        \nEND_PROGRAM");
    // Keywords match in any case. The 23 bytes before x, which are the block and the space after
    // it, all come back as spaces.
    EXPECT_EQ(strip_type_blocks("tYpE a : INT; eNd_TyPe x"), std::string(23, ' ') + "x");
    // A TYPE with no END_TYPE is blanked to the end of the text.
    EXPECT_EQ(strip_type_blocks("TYPE"), "    ");
    // Whole words only: motor_type and type_id are names.
    EXPECT_EQ(strip_type_blocks("motor_type := type_id;"), "motor_type := type_id;");
}

// Line comments, nested block comments, both comment styles, and strings in single or double
// quotes hide the keyword, even with a doubled quote or a $-escaped quote inside the string, so
// each text comes back unchanged. In the last check the 29 blanked bytes are 'TYPE ' (5), the
// comment (14), a space, END_TYPE (8) and a space.
TEST(StripTypeBlocks, TypeInsideCommentsAndStringsIsNoBlock) {
    for (std::string text :
         {std::string("x := 1; // TYPE of motor\ny := 2;"),
          std::string("(* the TYPE (* nested TYPE *) *) y := 2;"),
          std::string("/* TYPE */ y := 2;"), std::string("s := 'a TYPE'; y := 2;"),
          std::string("s := \"TYPE\"; y := 2;"), std::string("s := 'it''s a TYPE$' y'; y := 2;")})
        EXPECT_EQ(strip_type_blocks(text), text);
    // An END_TYPE inside a comment inside a block does not end the block.
    EXPECT_EQ(strip_type_blocks("TYPE (* END_TYPE *) END_TYPE y"), std::string(29, ' ') + "y");
}

TEST(Compile, EmptyTextIsAParseErrorAtItsPosition) {
    CompileResult r = compile("");
    ASSERT_EQ(r.diagnostics.size(), 1u);
    const Diagnostic& d = r.diagnostics[0];
    EXPECT_EQ(d.source, "parser");
    EXPECT_EQ(d.severity, "error");
    EXPECT_EQ(d.line, 1u);
    EXPECT_EQ(d.col, 0u);
    EXPECT_EQ(r.pou_count, 0u);
    EXPECT_FALSE(r.module);
}

TEST(Compile, ParseErrorsArePlacedAtTheirSpan) {
    CompileResult r = compile("PROGRAM P\nVAR x : INT; END_VAR\n  x := 1\nEND_PROGRAM\n");
    ASSERT_EQ(r.diagnostics.size(), 1u);
    const Diagnostic& d = r.diagnostics[0];
    EXPECT_EQ(d.source, "parser");
    // The message keeps its own text with the byte span; the position is that of the span.
    EXPECT_EQ(d.message, "unexpected token, expected ; at 40..51");
    EXPECT_EQ(std::make_tuple(d.line, d.col, d.end_line, d.end_col), std::make_tuple(4u, 0u, 4u, 11u));
    // Columns count characters, as analysis positions do.
    CompileResult u = compile("PROGRAM P\nVAR x : INT; END_VAR\n  (* \xC3\x9F *) x := 1 +;\nEND_PROGRAM\n");
    ASSERT_EQ(u.diagnostics.size(), 1u);
    EXPECT_EQ(u.diagnostics[0].line, 3u);
    // The ; after + is the unexpected token. It is byte 19 of the line but character 18, since ß
    // takes two bytes and one column.
    EXPECT_EQ(u.diagnostics[0].col, 18u);
}

TEST(Compile, AnalysisPositionsCountTypeBlockLinesAndCharacters) {
    std::string text =
        "TYPE\n  Color : (Red, Green);\nEND_TYPE\nPROGRAM P\nVAR c : Color; x : INT := 0; END_VAR\n"
        "x := 1;\n(* ß *) y := 2;\nEND_PROGRAM\n";
    CompileResult r = compile(text);
    const Diagnostic* d = first_error(r);
    ASSERT_NE(d, nullptr) << diagnostics_text(r);
    EXPECT_EQ(d->message.rfind("error: undefined identifier 'y' at ", 0), 0u) << d->message;
    EXPECT_EQ(d->source, "analysis");
    EXPECT_EQ(d->line, 7u);
    EXPECT_EQ(d->col, 8u);  // ß is one column
    EXPECT_EQ(d->end_col, 9u);
}

// Assigning 1.5 to an INT compiles with no diagnostic, not even a warning, and the one POU and one
// variable are still counted.
TEST(Compile, UnusedAndTypeMismatchFindingsAreDropped) {
    CompileResult r = compile("PROGRAM P\nVAR x : INT := 0; END_VAR\nx := 1.5;\nEND_PROGRAM");
    EXPECT_TRUE(r.success) << diagnostics_text(r);
    EXPECT_TRUE(r.diagnostics.empty()) << diagnostics_text(r);
    EXPECT_EQ(r.pou_count, 1u);
    EXPECT_EQ(r.variable_count, 1u);
}

TEST(Compile, EnumValuesCompileAndCompare) {
    CompileResult r = compile(
        "TYPE Color : (Red, Green); END_TYPE\nPROGRAM P\nVAR c : Color; b : BOOL := FALSE; "
        "END_VAR\n"
        "c := Color.Green; b := c = Color.Green;\nEND_PROGRAM");
    EXPECT_TRUE(r.success) << diagnostics_text(r);
}

// Language cases through the whole compiler: what compiles, and what is refused with which
// error.
TEST(Compile, LanguageCases) {
    // This header is 72 bytes, which shifts every offset quoted below. Running belongs to both
    // types, while Idle and Done belong only to State.
    const std::string types =
        "TYPE\n  State : (Idle, Running, Done);\n  Mode : (Off, Running);\nEND_TYPE\n";
    struct Case {
        std::string source;
        std::string errors;  // one message per line; empty: it compiles
    } cases[] = {
        // ENUM values without their type name, where only one type has them.
        {types + test::program("st : State; n : INT := 0;",
                               "st := Idle; IF st = Done THEN n := 1; END_IF;\n"
                               "CASE st OF Idle: n := 2; Done: n := 3; END_CASE;"),
         ""},
        {types + test::program("st : State; m : Mode;", "m := Running;"),
         "error: ambiguous ENUM value 'Running': a value of State and Mode; write State.Running "
         "or Mode.Running at 124..131\n"},
        {types + test::program("st : State;", "CASE st OF Running: st := Idle; END_CASE;"),
         "ambiguous ENUM value 'Running': a value of State and Mode; write State.Running or "
         "Mode.Running\n"},
        // A variable of the same name wins over the value.
        {types + test::program("Idle : INT := 4; n : INT;", "n := Idle + 1;"), ""},
        {types + test::program("n : INT;", "n := Stopped;"),
         "error: undefined identifier 'Stopped' at 111..118\n"},
        // Several names per declaration, sharing type and initial value.
        {test::program("a, b, c : DINT := 7; s, t : STRING[4];", "a := b + c; s := t;"), ""},
        {test::program("a, a : INT;", ""),
         "error: duplicate definition of 'a' at 20..28\n"},
        // A byte-order mark before the source.
        {"\xEF\xBB\xBF" + test::program("x : INT;", "x := 1;"), ""},
        // Nothing after the POU is dropped.
        {"FUNCTION_BLOCK Fb\nEND_FUNCTION_BLOCK\n" + test::program("", ""),
         "only one program organisation unit per source; put each POU in its own file at "
         "37..44\n"},
        {test::program("", "") + "x := 1;\n",
         "only one program organisation unit per source; put each POU in its own file at 39\n"},
        {test::program("", "") + "(* trailing comment *)\n  // and another\n", ""},
        // Inputs of standard function blocks, named in any case or given in order.
        {test::program("t : TON; c : CTUD; r : R_TRIG; go : BOOL;",
                       "t(in := go, Pt := T#1s); c(go, FALSE, FALSE, FALSE, 5); r(go);"),
         ""},
        {test::program("t : TON;", "t(IN := TRUE, BOGUS := 5);"),
         "Unknown input 'BOGUS' of TON 't' (its inputs: IN, PT)\n"},
        {test::program("c : CTU;", "c(CU := TRUE, RESET := TRUE);"),
         "Unknown input 'RESET' of CTU 'c' (its inputs: CU, R, PV)\n"},
        {test::program("e : F_TRIG;", "e(TRUE, FALSE);"),
         "Too many inputs for F_TRIG 'e' (its inputs: CLK)\n"},
        {test::program("t : TP;", "t(IN := TRUE, in := FALSE);"),
         "Input 'IN' of TP 't' is given twice\n"},
        // A value given by position among named inputs has no input to go to.
        {test::program("t : TON; go : BOOL;", "t(go, PT := T#1s);"),
         "Input of TON 't' given by position in a call that names its inputs\n"},
        {test::program("c : CTU;", "c(CU := TRUE, 5);"),
         "Input of CTU 'c' given by position in a call that names its inputs\n"},
        // An empty place carries no value.
        {test::program("t : TON;", "t(IN := TRUE, );"), ""},
    };
    // In the second case, the 72-byte header plus the PROGRAM and VAR lines reach 89, the
    // declarations and END_VAR reach 119, and 'm := ' puts Running at 124..131, so offsets include
    // the TYPE block. program('', '') is 39 bytes, which puts the trailing x at 39.
    for (const Case& c : cases) {
        CompileResult r = compile(c.source);
        std::string errors;
        for (const Diagnostic& d : r.diagnostics)
            if (d.is_error()) errors += d.message + "\n";
        EXPECT_EQ(errors, c.errors) << c.source;
        // Only errors make a compile fail: warnings are left out of the collected text, and
        // success must hold exactly when no error is expected.
        EXPECT_EQ(r.success, c.errors.empty()) << c.source;
    }
}

TEST(Compile, TypeBlockAfterThePouIsRemovedButNotRegistered) {
    CompileResult r = compile(
        "PROGRAM P\nVAR c : Color; END_VAR\nEND_PROGRAM\nTYPE Color : (Red, Green); END_TYPE\n");
    ASSERT_TRUE(r.success) << diagnostics_text(r);
    // The TYPE block after END_PROGRAM is stripped but never read, so Color stays unknown and the
    // slot starts as Dint(0). A registered enum starts at its first value instead.
    EXPECT_EQ(r.module->variable_slots[0].value, PlcValue::Dint(0));
}

TEST(CompileMulti, ParseErrorOfASecondFileFollowsTheFirstFilesDiagnostics) {
    CompileResult r = compile_multi(
        {{"main.st", "PROGRAM Main\nVAR x : INT; END_VAR\nx := y;\nEND_PROGRAM"},
         {"motor.st", "FUNCTION_BLOCK Motor\nVAR a : INT END_VAR\nEND_FUNCTION_BLOCK"}});
    ASSERT_GE(r.diagnostics.size(), 2u);
    std::size_t n = r.diagnostics.size();
    EXPECT_EQ(r.diagnostics[0].message.rfind("error: undefined identifier 'y'", 0), 0u);
    // Every diagnostic but the last comes from main.st, with the file name in its source. The
    // parse error of motor.st, whose VAR line lacks a ; before END_VAR, comes last, with the file
    // name moved into its message and its line counted within motor.st.
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(r.diagnostics[i].source, "main.st:analysis");
    EXPECT_EQ(r.diagnostics[n - 1].source, "parser");
    EXPECT_EQ(r.diagnostics[n - 1].message.rfind("motor.st: ", 0), 0u);
    EXPECT_EQ(r.diagnostics[n - 1].line, 2u);
    EXPECT_EQ(r.pou_count, 1u);
    EXPECT_EQ(r.variable_count, 0u);
    EXPECT_FALSE(r.success);
}

TEST(CompileMulti, EnumTypeOfOneSourceIsKnownInTheOthers) {
    CompileResult r = compile_multi(
        {{"main.st",
          "PROGRAM Main\nVAR c : Color; b : BOOL := FALSE; END_VAR\nb := c = "
          "Color.Red;\nEND_PROGRAM"},
         {"types.st",
          "TYPE Color : (Red, Green); END_TYPE\nFUNCTION_BLOCK Fb\nVAR d : Color; END_VAR\n"
          "d := Color.Green;\nEND_FUNCTION_BLOCK"}});
    ASSERT_TRUE(r.success) << diagnostics_text(r);
    // types.st comes second, yet its Color is known in main.st, and c starts at the enum's first
    // value, Red.
    EXPECT_EQ(r.module->variable_slots[0].value, PlcValue::Enum("Red"));
    EXPECT_EQ(r.pou_count, 2u);
}

TEST(CompileMulti, LinkingRelocatesOperandsAndKeepsInstancesApart) {
    CompileResult r = compile_multi(
        {{"a.st",
          "PROGRAM A\nVAR t : TON; x : BOOL := FALSE; END_VAR\nt(IN := x, PT := T#1s); "
          "Fb();\nEND_PROGRAM"},
         {"b.st",
          "FUNCTION_BLOCK Fb\nVAR t : TON; c : CTU; s : STRING := ''; END_VAR\n"
          "t(IN := TRUE, PT := T#2s);\nc(CU := t.Q);\ns := 'hi';\nEND_FUNCTION_BLOCK"}});
    ASSERT_TRUE(r.success) << diagnostics_text(r);
    const CompiledProgram& p = *r.module;
    EXPECT_EQ(p.name, "A");
    ASSERT_EQ(p.pou_table.size(), 2u);
    // Units are laid out in source order, each with its start in pou_table. A's seven instructions
    // fill 0 to 6, so Fb starts at 7.
    EXPECT_EQ(p.pou_table[0], (PouEntry{"A", 0}));
    // Unit A: PushTime, LoadVar, TonCall, StoreVar, StoreVar, CallPou, Halt.
    EXPECT_EQ(p.pou_table[1], (PouEntry{"Fb", 7}));
    EXPECT_EQ(p.instructions[6].opcode, Opcode::Halt);
    EXPECT_EQ(r.variable_count, p.variable_slots.size());
    // Fb's operands are shifted past A's: its timer is TON instance 1, apart from A's timer, and
    // T#2s is pushed as 2000.
    EXPECT_EQ(listing(p, 7),
              "PushTime 2000\nPushBool 1\nTonCall 1\nStoreVar 3\nStoreVar 4\n"
              "PushDint 0\nPushBool 0\nLoadVar 3\nCtuCall 0\nStoreVar 5\nStoreVar 6\n"
              "PushString 1\nStoreVar 7\nHalt\n");
    // Both units share one constant table. 'Fb', from A's CallPou, comes first, so 'hi' is index
    // 1, the operand of PushString.
    EXPECT_EQ(p.name_constants, (std::vector<std::string>{"Fb", "hi"}));
    ASSERT_EQ(p.line_map.size(), p.instructions.size());
    EXPECT_EQ(p.line_map[7], (LineMapEntry{7, 3}));
}

TEST(CompileMulti, CodegenFailureOfOneUnitIsReported) {
    CompileResult r =
        compile_multi({{"a.st", "PROGRAM A\nVAR x : INT; END_VAR\nx := 1;\nEND_PROGRAM"},
                       {"b.st", "PROGRAM B\nVAR x : INT; END_VAR\nx := f(1);\nEND_PROGRAM"}});
    EXPECT_FALSE(r.success);
    // Only the code generator's error for b.st is reported, and both POUs are still counted.
    EXPECT_EQ(test::error_messages(r), "Unknown function 'f'\n");
    EXPECT_EQ(r.pou_count, 2u);
    EXPECT_EQ(r.variable_count, 1u);
}

TEST(CompileMulti, NoSourcesGiveAnEmptyFailure) {
    // An empty source list fails but reports no diagnostic.
    CompileResult r = compile_multi({});
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.diagnostics.empty());
}

}  // namespace
}  // namespace brannox::stc

namespace brannox::stc {
namespace {

TEST(Compile, DeepButAllowedNestingCompiles) {
    // Close to the parser's tree-height bound: analysis and code generation must not run out of
    // stack, and nothing is lost.
    std::string expr = "1";
    for (int i = 0; i < 4000; ++i) expr = "(" + expr + ")";
    std::string neg = "x";
    for (int i = 0; i < 2000; ++i) neg = "-" + neg;
    CompileResult r = compile("PROGRAM P\nVAR x : DINT := 0; y : DINT := 0; END_VAR\nx := " + expr +
                              ";\ny := " + neg + ";\nEND_PROGRAM");
    // Parentheses emit no code. The count is 2 for x := 1, then for y one load, 2000 negations and
    // one store, and finally one Halt.
    ASSERT_TRUE(r.success) << test::diagnostics_text(r);
    // x := 1, then 2000 negations of x.
    EXPECT_EQ(r.module->instructions.size(), 2u + 1u + 2000u + 1u + 1u);
    // Deeper input is the parser's security limit, reported as a parse error.
    std::string deeper = "1";
    for (int i = 0; i < 5000; ++i) deeper = "(" + deeper + ")";
    CompileResult d =
        compile("PROGRAM P\nVAR x : DINT := 0; END_VAR\nx := " + deeper + ";\nEND_PROGRAM");
    EXPECT_FALSE(d.success);
    ASSERT_EQ(d.diagnostics.size(), 1u);
    EXPECT_EQ(d.diagnostics[0].source, "parser");
    EXPECT_EQ(d.diagnostics[0].line, 3u);
}

}  // namespace
}  // namespace brannox::stc
