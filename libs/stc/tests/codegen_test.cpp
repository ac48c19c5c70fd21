// Instruction shapes, slot layout and encodings of the code generator.

#include "brannox/stc/codegen.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace brannox::stc {
namespace {

using test::listing;
using test::must_compile;
using test::program;
using test::repeat;

// Jump operands count from the jump's own position. JumpIfFalse 3 at index 1 lands on index 4, the
// Halt, which skips the two-instruction body.
TEST(CodegenShapes, IfWithoutElseJumpsPastTheBody) {
    auto p = must_compile(program("c : BOOL; a : INT;", "IF c THEN a := 1; END_IF;"));
    EXPECT_EQ(listing(p), "LoadVar 0\nJumpIfFalse 3\nPushDint 1\nStoreVar 1\nHalt\n");
}

TEST(CodegenShapes, IfElsifElse) {
    auto p = must_compile(program("c : BOOL; d : BOOL; a : INT;",
                                  "IF c THEN a := 1; ELSIF d THEN a := 2; ELSE a := 3; END_IF;"));
    // Tracing the operands: JumpIfFalse 4 at index 1 reaches the ELSIF test at 5. Jump 8 at 4 and
    // Jump 3 at 9 both reach Halt at 12, and JumpIfFalse 4 at 6 reaches the ELSE body at 10.
    EXPECT_EQ(listing(p),
              "LoadVar 0\nJumpIfFalse 4\nPushDint 1\nStoreVar 2\nJump 8\n"
              "LoadVar 1\nJumpIfFalse 4\nPushDint 2\nStoreVar 2\nJump 3\n"
              "PushDint 3\nStoreVar 2\nHalt\n");
    // One ELSIF and no ELSE still ends the ELSIF body with a jump of 1.
    auto q = must_compile(
        program("c : BOOL; d : BOOL; a : INT;", "IF c THEN a := 1; ELSIF d THEN a := 2; END_IF;"));
    // Index 9 is the jump that ends the ELSIF body; its operand 1 lands on the following Halt at
    // index 10.
    EXPECT_EQ(q.instructions[9], Instruction(Opcode::Jump, 1));
}

TEST(CodegenShapes, CaseWithRangesListsAndElse) {
    auto p = must_compile(program("k : INT; x : INT;",
                                  "CASE k OF 1..3: x := 1; 5, 7: x := 2; ELSE x := 3; END_CASE;"));
    // The selector lives in a hidden slot after the variables.
    ASSERT_EQ(p.variable_slots.size(), 3u);
    // Copying k into this slot once means every label test reads the stored value instead of
    // evaluating the selector again.
    EXPECT_EQ(p.variable_slots[2].name, "_case_sel");
    // Tracing the labels: a failing range test jumps to index 13, the start of the next label, and
    // the list label's JumpIfFalse 4 reaches the ELSE body at 24. Jump 14 at 12 and Jump 3 at 23
    // both reach Halt at 26.
    EXPECT_EQ(listing(p),
              "LoadVar 0\nStoreVar 2\n"
              // 1..3: two tests with a jump each
              "LoadVar 2\nPushDint 1\nGe\nJumpIfFalse 8\nLoadVar 2\nPushDint 3\nLe\nJumpIfFalse 4\n"
              "PushDint 1\nStoreVar 1\nJump 14\n"
              // 5, 7: one truth value, one jump
              "LoadVar 2\nPushDint 5\nEq\nLoadVar 2\nPushDint 7\nEq\nOr\nJumpIfFalse 4\n"
              "PushDint 2\nStoreVar 1\nJump 3\n"
              "PushDint 3\nStoreVar 1\nHalt\n");
}

TEST(CodegenShapes, ForLoopWithoutStepCountsUpByOne) {
    auto p = must_compile(program("i : INT; s : INT;", "FOR i := 1 TO 3 DO s := s + i; END_FOR;"));
    // The test is at index 2 and the body runs from index 6. The increment pushes PushInt 1 rather
    // than PushDint. Jump -12 at 14 returns to the test at 2, and JumpIfFalse 10 at 5 exits to
    // Halt at 15.
    EXPECT_EQ(listing(p),
              "PushDint 1\nStoreVar 0\n"
              "LoadVar 0\nPushDint 3\nLe\nJumpIfFalse 10\n"
              "LoadVar 1\nLoadVar 0\nAdd\nStoreVar 1\n"
              "LoadVar 0\nPushInt 1\nAdd\nStoreVar 0\nJump -12\nHalt\n");
}

TEST(CodegenShapes, ForLoopWithNegativeLiteralStepTestsGreaterOrEqual) {
    auto p = must_compile(program("i : INT;", "FOR i := 10 TO 1 BY -3 DO END_FOR;"));
    // Instructions 2 to 5 form the loop test. Because the step is a negative literal, the
    // comparison is Ge against the bound 1.
    EXPECT_EQ(listing(p, 2, 6), "LoadVar 0\nPushDint 1\nGe\nJumpIfFalse 7\n");
}

TEST(CodegenShapes, ForLoopWithVariableStepDecidesTheDirectionAtRunTime) {
    auto p = must_compile(program("i : INT; st : INT;", "FOR i := 0 TO 9 BY st DO END_FOR;"));
    // If st >= 0 the path takes Le against 9 and jumps with Jump 4 from 9 to 13. Otherwise
    // JumpIfFalse 5 goes to the Ge branch at 10. Both paths meet at the shared JumpIfFalse at
    // index 13.
    EXPECT_EQ(listing(p, 2, 15),
              "LoadVar 1\nPushDint 0\nGe\nJumpIfFalse 5\n"
              "LoadVar 0\nPushDint 9\nLe\nJump 4\n"
              "LoadVar 0\nPushDint 9\nGe\n"
              "JumpIfFalse 6\nLoadVar 0\n");
}

TEST(CodegenShapes, WhileAndRepeatWithExitAndContinue) {
    auto w = must_compile(program("n : INT;",
                                  "WHILE n < 10 DO n := n + 1; IF n = 5 THEN EXIT; END_IF; "
                                  "IF n = 2 THEN CONTINUE; END_IF; END_WHILE;"));
    // Tracing the loop: EXIT's Jump 7 at 12 reaches Halt at 19. CONTINUE's Jump -17 at 17 and the
    // loop's own Jump -18 at 18 both return to the test at index 0.
    EXPECT_EQ(listing(w),
              "LoadVar 0\nPushDint 10\nLt\nJumpIfFalse 16\n"
              "LoadVar 0\nPushDint 1\nAdd\nStoreVar 0\n"
              "LoadVar 0\nPushDint 5\nEq\nJumpIfFalse 2\nJump 7\n"    // EXIT -> after the loop
              "LoadVar 0\nPushDint 2\nEq\nJumpIfFalse 2\nJump -17\n"  // CONTINUE -> the test
              "Jump -18\nHalt\n");
    auto r = must_compile(program(
        "n : INT;", "REPEAT n := n + 1; IF n = 2 THEN CONTINUE; END_IF; UNTIL n >= 3 END_REPEAT;"));
    // In REPEAT, CONTINUE's Jump 1 at index 8 lands on the UNTIL condition at 9. JumpIfFalse -12
    // at 12 goes back to the body at 0 while the condition is false.
    EXPECT_EQ(listing(r),
              "LoadVar 0\nPushDint 1\nAdd\nStoreVar 0\n"
              "LoadVar 0\nPushDint 2\nEq\nJumpIfFalse 2\nJump 1\n"  // CONTINUE -> the condition
              "LoadVar 0\nPushDint 3\nGe\nJumpIfFalse -12\nHalt\n");
}

TEST(CodegenShapes, ExitOutsideALoopProducesNothing) {
    auto p = must_compile(program("", "EXIT;"));
    // EXIT outside any loop emits no jump, so the program is only Halt.
    EXPECT_EQ(listing(p), "Halt\n");
}

TEST(CodegenShapes, TimerAndCounterCallsPushTheirInputsInOrder) {
    auto p = must_compile(program("t1 : TON; c1 : CTU; start : BOOL; pulse : BOOL; reset : BOOL;",
                                  "t1(IN := start, PT := T#500ms);\n"
                                  "c1(CU := pulse, R := reset, PV := 10);\n"
                                  "t1(start, T#2s);\nc1(pulse);"));
    // Slots: t1.Q 0, t1.ET 1, c1.Q 2, c1.CV 3, start 4, pulse 5, reset 6.
    EXPECT_EQ(listing(p),
              "PushTime 500\nLoadVar 4\nTonCall 0\nStoreVar 0\nStoreVar 1\n"
              "PushDint 10\nLoadVar 6\nLoadVar 5\nCtuCall 0\nStoreVar 2\nStoreVar 3\n"
              "PushTime 2000\nLoadVar 4\nTonCall 0\nStoreVar 0\nStoreVar 1\n"
              // A positional value binds to the first input, CU.
              "PushDint 0\nPushBool 0\nLoadVar 5\nCtuCall 0\nStoreVar 2\nStoreVar 3\nHalt\n");
}

TEST(CodegenShapes, TimerCallNamingOnlyPresetBindsByName) {
    auto p = must_compile(program("t1 : TON;", "t1(PT := T#1s);"));
    // Naming only PT still pushes the IN input, as a default PushBool 0, after the preset.
    EXPECT_EQ(listing(p, 0, 2), "PushTime 1000\nPushBool 0\n");
}

TEST(CodegenShapes, EdgeTriggerAndPouCalls) {
    auto p = must_compile(program("r1 : R_TRIG; x : BOOL;", "r1(CLK := x); Pump(1, 2);"));
    // The edge block's Q is written to slot 0. The undeclared Pump compiles as a call whose
    // arguments are pushed in order, and CallPou's operand indexes name_constants.
    EXPECT_EQ(listing(p),
              "LoadVar 1\nRTrigCall 0\nStoreVar 0\nPushDint 1\nPushDint 2\nCallPou 0\nHalt\n");
    EXPECT_EQ(p.name_constants, std::vector<std::string>{"Pump"});
}

TEST(CodegenShapes, ArrayElementStoreWithZeroLowerBound) {
    auto p = must_compile(program("a : ARRAY[0..9] OF INT;", "a[2] := 7;"));
    // An element store loads the whole array, pushes the index and the value, and stores the array
    // back with StoreVar. A zero lower bound emits no Sub.
    EXPECT_EQ(listing(p), "LoadVar 0\nPushDint 2\nPushDint 7\nStoreArrayIndex\nStoreVar 0\nHalt\n");
}

TEST(CodegenShapes, ArrayIndexesSubtractLowerBoundsAndCombineRowMajor) {
    auto p =
        must_compile(program("a : ARRAY[1..3] OF INT; b : ARRAY[-2..2] OF INT; "
                             "m : ARRAY[1..2, 0..2] OF INT; x : INT; i : INT; j : INT;",
                             "x := a[i]; x := b[i]; x := m[i, j];"));
    // The index for m[i, j] is (i − 1) × 3 + j, where 3 is the length of 0..2 and j's zero lower
    // bound needs no Sub. For example, m[2, 1] maps to element 4. The -2 lower bound of b is
    // pushed as it stands.
    EXPECT_EQ(listing(p),
              "LoadVar 0\nLoadVar 4\nPushDint 1\nSub\nLoadArrayIndex\nStoreVar 3\n"
              "LoadVar 1\nLoadVar 4\nPushDint -2\nSub\nLoadArrayIndex\nStoreVar 3\n"
              "LoadVar 2\nLoadVar 4\nPushDint 1\nSub\nPushDint 3\nMul\nLoadVar 5\nAdd\n"
              "LoadArrayIndex\nStoreVar 3\nHalt\n");
    ASSERT_TRUE(p.variable_slots[1].value.is(ValueKind::Array));
    EXPECT_EQ(p.variable_slots[1].value.items().size(), 5u);  // -2..2, not 0..2
    EXPECT_EQ(p.variable_slots[2].value.items().size(), 6u);
}

TEST(CodegenLayout, HiddenSlotsAndInstanceNumbersOfFunctionBlocks) {
    auto p = must_compile(program("t1 : TON; c1 : CTU; t2 : TP; e1 : F_TRIG; x : INT;",
                                  "t2(); e1(CLK := TRUE); x := t1.ET;"));
    std::vector<std::string> names;
    for (const auto& s : p.variable_slots) names.push_back(s.name);
    // TON, CTU and TP each get two output slots, F_TRIG gets one, and all of them come before the
    // plain variables.
    EXPECT_EQ(names, (std::vector<std::string>{"t1.Q", "t1.ET", "c1.Q", "c1.CV", "t2.Q", "t2.ET",
                                               "e1.Q", "x"}));
    EXPECT_EQ(p.variable_slots[1].value, PlcValue::Time(0));
    EXPECT_EQ(p.variable_slots[3].value, PlcValue::Dint(0));
    // t2 is timer instance 1; e1 is falling edge instance 0.
    EXPECT_EQ(p.instructions[2], Instruction(Opcode::TpCall, 1));
    EXPECT_EQ(p.instructions[6], Instruction(Opcode::FTrigCall, 0));
    // Reading t1.ET loads its hidden slot 1.
    EXPECT_EQ(p.instructions[8], Instruction(Opcode::LoadVar, 1));
}

// Each instruction as "line: opcode operand".
std::string lined_listing(const CompiledProgram& p) {
    std::string out;
    for (std::size_t i = 0; i < p.instructions.size(); ++i) {
        // This assumes line_map has one entry per instruction; the test below asserts that before
        // using it.
        out += std::to_string(p.line_map[i].line) + ": " + listing(p, i, i + 1);
    }
    return out;
}

TEST(CodegenLayout, LineMapGivesNestedStatementsTheirOwnLines) {
    auto p = must_compile(
        "PROGRAM Main\nVAR\nc : BOOL; a : INT; i : INT; k : INT;\nEND_VAR\n"             // 1-4
        "IF c THEN\n  a := 2;\nELSIF a > 1 THEN\n  a := 3;\nELSE\n  a := 4;\nEND_IF;\n"  // 5-11
        "CASE k OF\n  1:\n    a := 5;\nEND_CASE;\n"                                      // 12-15
        "FOR i := 1 TO 2 DO\n  a := a + i;\nEND_FOR;\n"                                  // 16-18
        "WHILE a < 10 DO\n  a := a + 1;\nEND_WHILE;\n"                                   // 19-21
        "REPEAT\n  a := a - 1;\nUNTIL a < 5\nEND_REPEAT;\n"                              // 22-25
        "END_PROGRAM\n");
    ASSERT_EQ(p.line_map.size(), p.instructions.size());
    // Conditions, label tests and loop headers keep the header's line; the jump that ends a
    // branch keeps its last statement's line; the program's end the last top-level line.
    EXPECT_EQ(lined_listing(p),
              "5: LoadVar 0\n5: JumpIfFalse 4\n6: PushDint 2\n6: StoreVar 1\n6: Jump 10\n"
              "7: LoadVar 1\n7: PushDint 1\n7: Gt\n7: JumpIfFalse 4\n8: PushDint 3\n"
              "8: StoreVar 1\n8: Jump 3\n10: PushDint 4\n10: StoreVar 1\n"
              "12: LoadVar 3\n12: StoreVar 4\n12: LoadVar 4\n12: PushDint 1\n12: Eq\n"
              "12: JumpIfFalse 4\n14: PushDint 5\n14: StoreVar 1\n14: Jump 1\n"
              "16: PushDint 1\n16: StoreVar 2\n16: LoadVar 2\n16: PushDint 2\n16: Le\n"
              "16: JumpIfFalse 10\n17: LoadVar 1\n17: LoadVar 2\n17: Add\n17: StoreVar 1\n"
              "16: LoadVar 2\n16: PushInt 1\n16: Add\n16: StoreVar 2\n16: Jump -12\n"
              "19: LoadVar 1\n19: PushDint 10\n19: Lt\n19: JumpIfFalse 6\n20: LoadVar 1\n"
              "20: PushDint 1\n20: Add\n20: StoreVar 1\n19: Jump -8\n"
              "23: LoadVar 1\n23: PushDint 1\n23: Sub\n23: StoreVar 1\n24: LoadVar 1\n"
              "24: PushDint 5\n24: Lt\n24: JumpIfFalse -7\n22: Halt\n");
    // A statement written on one line keeps one line for all its instructions.
    auto q = must_compile(program("c : BOOL; a : INT;", "IF c THEN a := 1; END_IF;"));
    for (const auto& e : q.line_map) EXPECT_EQ(e.line, 5u);
}

TEST(CodegenValues, InitialValuesAreConvertedToTheDeclaredType) {
    auto p =
        must_compile(program("d : DWORD := 70000; i : INT := 40000; r : LREAL := 1; "
                             "b : BOOL := 5; s : STRING := 'abc'; w : WORD; dw : DWORD; "
                             "n : INT := -5; f : BOOL := NOT 0; e : INT := 2 + 3; "
                             "g : REAL := 1.5 * 2; t : TIME := T#1s + T#500ms;",
                             ""));
    const auto& s = p.variable_slots;
    EXPECT_EQ(s[0].value, PlcValue::Dword(70000));
    // 40000 does not fit in INT and wraps: 40000 − 65536 = −25536.
    EXPECT_EQ(s[1].value, PlcValue::Int(-25536));
    EXPECT_EQ(s[2].value, PlcValue::Real(1.0f));
    EXPECT_EQ(s[3].value, PlcValue::Bool(true));
    EXPECT_EQ(s[4].value, PlcValue::String("abc"));
    EXPECT_EQ(s[5].value, PlcValue::Word(0));
    EXPECT_EQ(s[6].value, PlcValue::Dword(0));
    EXPECT_EQ(s[7].value, PlcValue::Int(-5));
    EXPECT_EQ(s[8].value, PlcValue::Bool(true));
    EXPECT_EQ(s[9].value, PlcValue::Int(5));
    EXPECT_EQ(s[10].value, PlcValue::Real(3.0f));
    EXPECT_EQ(s[11].value, PlcValue::Time(1500));
}

TEST(CodegenValues, InitialValuesThatDoNotFoldOrFitAreReported) {
    // The initializer a + 1 refers to a variable, so it cannot be folded into a constant.
    CompileResult r = compile(program("a : INT; b : INT := a + 1;", ""));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(test::error_messages(r), "Initial value of 'b' is not a constant expression\n");
    CompileResult arr = compile(program("a : ARRAY[1..3] OF INT := 5;", ""));
    // A scalar initializer for an array is reported as a type mismatch.
    EXPECT_EQ(test::error_messages(arr), "Initial value of 'a' does not match its type\n");
}

TEST(CodegenValues, StructFieldInitialValuesAndEnumDefaults) {
    auto p = must_compile(
        "TYPE\n  Point : STRUCT x : INT := 5; y : REAL := 2 + 0.5; END_STRUCT;\n"
        "  Color : (Red, Green, Blue);\nEND_TYPE\n" +
        program("p : Point; c : Color; g : Color := Color.Green; h : Color := Blue;", ""));
    const PlcValue& pt = p.variable_slots[0].value;
    ASSERT_TRUE(pt.is(ValueKind::Struct));
    EXPECT_EQ(pt.fields()[0].value, PlcValue::Int(5));
    EXPECT_EQ(pt.fields()[1].value, PlcValue::Real(2.5f));
    // An enum with no initializer takes its first value. A qualified value such as Color.Green and
    // a bare one such as Blue both resolve.
    EXPECT_EQ(p.variable_slots[1].value, PlcValue::Enum("Red"));
    EXPECT_EQ(p.variable_slots[2].value, PlcValue::Enum("Green"));
    EXPECT_EQ(p.variable_slots[3].value, PlcValue::Enum("Blue"));
}

TEST(CodegenValues, OversizedAndSelfContainingTypesAreReported) {
    struct Case {
        std::string source;
        std::string error;
    } cases[] = {
        {program("a : ARRAY[0..2000000000] OF INT;", ""),
         "Variable 'a' is too large: more than 1000000 elements\n"},
        // 70000 * 70000 overflows 32 bits to a small positive number.
        {program("a : ARRAY[1..70000, 1..70000] OF BOOL;", ""),
         "Variable 'a' is too large: more than 1000000 elements\n"},
        {program("a : ARRAY[1..1000] OF ARRAY[1..1001] OF BOOL;", ""),
         "Variable 'a' is too large: more than 1000000 elements\n"},
        // Two elements at each of 25 levels around an empty array: 2^25 values.
        {program("a : " + repeat("ARRAY[0..1] OF ", 25) + "ARRAY[5..1] OF BYTE;", ""),
         "Variable 'a' is too large: more than 1000000 elements\n"},
        {program("a, b, c, d : ARRAY[1..1000000] OF BOOL; e : ARRAY[1..2] OF BOOL;", ""),
         "Variable 'e' is too large: the variables take more than 4000000 elements in all\n"},
        {"TYPE Node : STRUCT v : INT; next : Node; END_STRUCT; END_TYPE\n" +
             program("n : Node;", ""),
         "STRUCT 'Node' contains itself\n"},
        {"TYPE A : STRUCT b : ARRAY[1..2] OF B; END_STRUCT; B : STRUCT a : A; END_STRUCT; "
         "END_TYPE\n" +
             program("x : A;", ""),
         "STRUCT 'A' contains itself\n"},
    };
    // The two struct cases show self-containment found both directly and through an array of
    // another struct.
    for (const Case& c : cases) {
        CompileResult r = compile(c.source);
        EXPECT_FALSE(r.success) << c.source;
        EXPECT_EQ(test::error_messages(r), c.error) << c.source;
    }
    // The cap itself is allowed.
    auto ok = must_compile(program("a : ARRAY[1..1000000] OF BOOL;", ""));
    EXPECT_EQ(ok.variable_slots[0].value.items().size(), 1000000u);
    // An empty range at the outside leaves nothing to build, however large the inside.
    auto empty = must_compile(
        program("a : ARRAY[5..1] OF " + repeat("ARRAY[0..1] OF ", 25) + "BYTE;", ""));
    // An empty outer range builds an empty array even over 25 nested levels.
    EXPECT_EQ(empty.variable_slots[0].value, PlcValue::Array({}));
    auto inner = must_compile(program("a : ARRAY[0..1] OF ARRAY[5..1] OF BYTE;", ""));
    EXPECT_EQ(inner.variable_slots[0].value,
              PlcValue::Array({PlcValue::Array({}), PlcValue::Array({})}));
}

TEST(CodegenErrors, UnresolvableTargetsAndLoopVariablesAreReported) {
    struct Case {
        std::string vars, body, error;
    } cases[] = {
        {"i : INT;", "FOR k := 1 TO 3 DO i := i + 1; END_FOR;",
         "Unknown variable 'k' in assignment"},
        {"x : INT;", "x.y := 1;", "Unknown field 'y' on variable 'x'"},
        {"t1 : TON;", "t1.Q := TRUE;", "Cannot assign to output 'Q' of instance 't1'"},
        {"a : ARRAY[0..2] OF ARRAY[0..2] OF INT;", "a[1][2] := 5;", "Invalid assignment target"},
        {"x : INT;", "5 := x;", "Unknown variable '?' in assignment"},
        {"x : INT;", "x := MyFunc(1, 2);", "Unknown function 'MyFunc'"},
        {"x : INT;", "x := x.y;", "Unknown field 'y' on variable 'x'"},
        {"s : STRING;", "s := CONCAT('a');", "CONCAT takes at least two arguments"},
        {"s : STRING;", "s := CONCAT('a', );", "CONCAT takes at least two arguments"},
        // The built-in functions take their own number of values: a missing one would be taken
        // from below on the machine's stack, an extra one left there.
        {"x : INT;", "x := SQRT();", "wrong number of arguments for SQRT: expected 1, found 0"},
        {"x : INT;", "x := ABS(1, 2);", "wrong number of arguments for ABS: expected 1, found 2"},
        {"x : INT;", "x := MAX(9, 3, 4);", "wrong number of arguments for MAX: expected 2, found 3"},
        {"x : INT;", "x := limit(0, 5);", "wrong number of arguments for limit: expected 3, found 2"},
        {"s : STRING;", "s := MID('abc', 1);", "wrong number of arguments for MID: expected 3, found 2"},
        {"x : INT;", "x := REAL_TO_INT();", "wrong number of arguments for REAL_TO_INT: expected 1, found 0"},
        {"x : INT;", "x := MUX(1);", "MUX takes a selector and at least one input, none left empty"},
        {"x : INT;", "x := MUX(1, , 2);", "MUX takes a selector and at least one input, none left empty"},
    };
    for (const Case& c : cases) {
        CompileResult r = compile(program(c.vars, c.body));
        EXPECT_FALSE(r.success) << c.body;
        EXPECT_EQ(test::error_messages(r), c.error + "\n") << c.body;
        ASSERT_FALSE(r.diagnostics.empty());
        // Each of these errors comes from the code generator, not from an earlier stage.
        EXPECT_EQ(r.diagnostics.back().source, "codegen");
    }
}

TEST(CodegenErrors, PositionsAreLineAndByteColumn) {
    CompileResult r =
        compile("PROGRAM P\nVAR x : INT := 0; END_VAR\nx := 1;\n  x := foo(1);\nEND_PROGRAM");
    ASSERT_EQ(r.diagnostics.size(), 1u) << test::diagnostics_text(r);
    const Diagnostic& d = r.diagnostics[0];
    EXPECT_EQ(d.message, "Unknown function 'foo'");
    // Lines count from 1 and columns count bytes from 0. In "  x := foo(1);" the f is at byte 7,
    // and end_col 13 is the byte just past ')'.
    EXPECT_EQ(d.line, 4u);
    EXPECT_EQ(d.col, 7u);
    EXPECT_EQ(d.end_line, 4u);
    EXPECT_EQ(d.end_col, 13u);
}

TEST(CodegenEncodings, TimeLiterals) {
    struct Case {
        const char* text;
        std::int32_t ms;
    } cases[] = {
        {"T#1h30m", 5'400'000}, {"T#1.5s", 1'500}, {"T#500ms", 500},   {"T#2m", 120'000},
        {"TIME#5s", 5'000},     {"T#100", 100},    {"T#2.5", 0},       {"T#30d", 2'147'483'647},
        {"T#1_000ms", 1'000},   {"T#-5s", -5'000}, {"t#1M5S", 65'000}, {"T#1h_30m", 5'400'000},
        // Plain digit runs of every length, with and without a unit, beside the forms with a
        // decimal point or stray characters.
        {"T#1d2h3m4s5ms", 93'784'005}, {"T#-1h", -3'600'000}, {"T#999999999999999ms", 2'147'483'647},
        {"T#1234567890123456ms", 2'147'483'647}, {"T#000000000000000000001s", 1'000},
        {"T#2147483647", 2'147'483'647}, {"T#9999999999", 0}, {"T#0.5ms", 0}, {"T#1__2s", 12'000},
        {"T#_5s", 5'000}, {"T#5x", 5}, {"T#1.2.3s", 0}, {"T#12.75s", 12'750},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_time_literal(c.text), c.ms) << c.text;
}

TEST(CodegenEncodings, DirectAddressesAndLiterals) {
    auto p = must_compile(program("x : BOOL; r : REAL; d : DINT;",
                                  "x := %IX0.3; %QX0.1 := TRUE; x := %MW1.2.3; x := %IB1.7;\n"
                                  "r := %MD10; %QW4 := 1; r := 0.1; d := 3000000000;"));
    // Every read is LoadIo followed by StoreVar. Every write pushes the value and then emits
    // StoreIo, so %QX0.1 is at index 3 and %QW4 at 11.
    EXPECT_EQ(p.instructions[0], Instruction(Opcode::LoadIo, 0x11000003));
    EXPECT_EQ(p.instructions[3], Instruction(Opcode::StoreIo, 0x21000001));
    EXPECT_EQ(p.instructions[4], Instruction(Opcode::LoadIo, 0x33000000));
    EXPECT_EQ(p.instructions[6], Instruction(Opcode::LoadIo, 0x1200000F));
    EXPECT_EQ(p.instructions[8], Instruction(Opcode::LoadIo, 0x3400000A));
    EXPECT_EQ(p.instructions[11], Instruction(Opcode::StoreIo, 0x23000004));
    // The operand is the 32-bit float bit pattern of 0.1.
    EXPECT_EQ(p.instructions[12], Instruction(Opcode::PushReal, 0x3DCCCCCD));
    // 3000000000 wraps to 3000000000 − 4294967296 = −1294967296.
    EXPECT_EQ(p.instructions[14], Instruction(Opcode::PushDint, -1294967296));
}

TEST(CodegenExpressions, BuiltinsMembersAndNameConstants) {
    auto p = must_compile(
        "TYPE Color : (Red, Green); END_TYPE\n" +
        program(
            "x : REAL; t1 : TON; c : Color; s : STRING; b : BOOL; e1 : R_TRIG;",
            "x := sqrt(x); x := LIMIT(MN := 0, IN := x, MX := 10); x := MAX(x, , x);\n"
            "b := t1.q; x := t1.ET; b := color.Red; s := 'A'; s := 'a'; s := 'A'; b := e1.q;"));
    // Built-ins take their argument count as the operand. LIMIT's named arguments are pushed in
    // MN, IN, MX order, and the empty argument of MAX pushes nothing.
    EXPECT_EQ(listing(p, 0, 14),
              "LoadVar 0\nSqrt 1\nStoreVar 0\n"
              "PushDint 0\nLoadVar 0\nPushDint 10\nLimit 3\nStoreVar 0\n"
              "LoadVar 0\nLoadVar 0\nMax 3\nStoreVar 0\n"
              "LoadVar 1\nStoreVar 5\n");
    // Slots: x 0, t1.Q 1, t1.ET 2, c 3, s 4, b 5, e1.Q 6. Member names match in any letter case.
    EXPECT_EQ(p.instructions[14], Instruction(Opcode::LoadVar, 2));
    EXPECT_EQ(p.instructions[16], Instruction(Opcode::PushEnum, 0));
    // Enum names and strings share one pool that keeps letter case and reuses entries, so the
    // third 'A' pushes index 1 again at instruction 22.
    EXPECT_EQ(p.name_constants, (std::vector<std::string>{"Red", "A", "a"}));
    EXPECT_EQ(p.instructions[22], Instruction(Opcode::PushString, 1));
    EXPECT_EQ(p.instructions[24], Instruction(Opcode::LoadVar, 6));  // e1.q is e1.Q
}

// Only the outputs of the standard blocks can be read; anything else is an error naming them,
// never another output's value. The letter case of a member does not matter.
TEST(CodegenExpressions, MembersOfStandardBlocksAreTheirOutputsInAnyCase) {
    auto p = must_compile(program("t1 : TON; c1 : CTU; x : TIME; n : INT;",
                                  "x := t1.et; n := c1.cv;"));
    EXPECT_EQ(listing(p, 0, 4), "LoadVar 1\nStoreVar 4\nLoadVar 3\nStoreVar 5\n");
    // A CTUD's counting-up output is QU (its Q slot); CV as for the other counters.
    auto ud = must_compile(program("c : CTUD; up : BOOL; n : INT;", "up := c.QU; up := c.qu; n := c.CV;"));
    // The CTUD slots are Q 0 and CV 1. QU and qu both load slot 0.
    EXPECT_EQ(listing(ud, 0, 6), "LoadVar 0\nStoreVar 2\nLoadVar 0\nStoreVar 2\nLoadVar 1\nStoreVar 3\n");
    struct Case {
        const char* decl;
        const char* body;
        const char* message;
    } cases[] = {
        {"t1 : TON; b : BOOL;", "b := t1.IN;", "Unknown output 'IN' of TON 't1' (its outputs: Q, ET)"},
        {"t1 : TP; x : TIME;", "x := t1.PT;", "Unknown output 'PT' of TP 't1' (its outputs: Q, ET)"},
        {"c : CTD; n : INT;", "n := c.PV;", "Unknown output 'PV' of CTD 'c' (its outputs: Q, CV)"},
        {"e : F_TRIG; b : BOOL;", "b := e.CLK;", "Unknown output 'CLK' of F_TRIG 'e' (its outputs: Q)"},
        {"c : CTUD; b : BOOL;", "b := c.QD;", "Unknown output 'QD' of CTUD 'c' (its outputs: Q, QU, CV)"},
        {"c : CTU; b : BOOL;", "b := c.QU;", "Unknown output 'QU' of CTU 'c' (its outputs: Q, CV)"},
    };
    for (const auto& c : cases) {
        auto r = compile(program(c.decl, c.body));
        ASSERT_FALSE(r.success) << c.body;
        bool found = false;
        // The expected message only has to appear among the diagnostics; it need not be the first.
        for (const auto& d : r.diagnostics) found = found || d.message == c.message;
        EXPECT_TRUE(found) << c.body << ": " << (r.diagnostics.empty() ? "" : r.diagnostics[0].message);
    }
}

// Integer literals under AND, OR, XOR, NOT and the value of a shift take the width of a BYTE,
// WORD or DWORD target; elsewhere, and for other targets, literals stay plain.
TEST(CodegenExpressions, BitStringTargetsTypeTheirLiterals) {
    auto p = must_compile(
        program("w : WORD; d : DWORD; b : BYTE; i : DINT;",
                "w := 16#F0 XOR (16#FF);\nd := NOT 5;\nw := ROL(16#8001, 1);\nb := w AND 3 + 1;\n"
                "i := 16#F0 XOR 16#FF;\nw := 7;"));
    // Parentheses do not stop the widening of (16#FF). ROL widens only its value, not its count.
    // In w AND 3 + 1 the literals sit under +, not under AND, so they stay plain; the DINT target
    // and the plain store w := 7 also stay plain. 16#8001 is 32769.
    EXPECT_EQ(listing(p),
              "PushDint 240\nIntToWord 1\nPushDint 255\nIntToWord 1\nXor\nStoreVar 0\n"
              "PushDint 5\nIntToDword 1\nNot\nStoreVar 1\n"
              "PushDint 32769\nIntToWord 1\nPushDint 1\nRol 2\nStoreVar 0\n"
              "LoadVar 0\nPushDint 3\nPushDint 1\nAdd\nAnd\nStoreVar 2\n"
              "PushDint 240\nPushDint 255\nXor\nStoreVar 3\n"
              "PushDint 7\nStoreVar 0\nHalt\n");
}

// A store into a STRING[n] (a variable, an element, a field) keeps n characters: LEFT(value, n)
// before the store; the initial value is cut at compile time.
TEST(CodegenExpressions, StringLengthBoundsStores) {
    auto p =
        must_compile(program("s : STRING[3] := 'abcdef'; a : ARRAY[0..1] OF STRING[2]; t : STRING;",
                             "s := t; a[1] := t; t := s;"));
    EXPECT_EQ(p.variable_slots[0].value, PlcValue::String("abc"));
    // Stores into bounded strings take LEFT(value, n): n is 3 for s and 2 for the elements, and
    // the element index 1 needs no Sub. The store into the unbounded t emits no StrLeft.
    EXPECT_EQ(listing(p),
              "LoadVar 2\nPushDint 3\nStrLeft 2\nStoreVar 0\n"
              "LoadVar 1\nPushDint 1\nLoadVar 2\nPushDint 2\nStrLeft 2\nStoreArrayIndex\n"
              "StoreVar 1\n"
              "LoadVar 0\nStoreVar 2\nHalt\n");
    auto c = must_compile(program("s : STRING;", "s := CONCAT('a', , 'b', 'c');"));
    // The empty argument is skipped, so Concat counts the three values actually pushed.
    EXPECT_EQ(c.instructions[3], Instruction(Opcode::Concat, 3));
}

}  // namespace
}  // namespace brannox::stc
