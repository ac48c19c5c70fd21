// Instruction execution: one table of cases per group, with the exact results and error texts.
#include <gtest/gtest.h>

#include <cmath>

#include "brannox/stc/json.hpp"
#include "run_helpers.hpp"

namespace brannox::rt::testing {
namespace {

// One table row: a name for the trace, the program steps, the expected stack top as debug text,
// and an optional error; constants are the string table that PushString and PushEnum operands
// index.
struct Case {
    std::string name;
    std::vector<Step> steps;
    // Either the expected top of the stack (as its debug text) or the expected error.
    std::string top;
    // A non-empty error makes run_table expect the run to fail and ignore top, which such rows
    // leave empty.
    std::string error = {};
    // Index 0 is the first text; an operand past the end reads as an empty text rather than
    // failing.
    std::vector<std::string> constants = {};
};

// Runs each row through run_steps and checks either the exact error text or the debug text of the
// last value in the result. SCOPED_TRACE tags any failure with the row's name. An ASSERT failing
// here returns from run_table, so the rows after it in the same table are not run.
void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_steps(c.steps, c.constants);
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        // Guards back(), which is undefined on an empty sequence, when a run succeeds but leaves
        // nothing behind.
        ASSERT_FALSE(r->empty());
        EXPECT_EQ(stc::plc_value_debug_text(r->back()), c.top);
    }
}

using O = Opcode;

// Pins how each push opcode treats its operand. PushInt 70000 is 0x11170, and its low 16 bits
// 0x1170 give 4464. PushBool is true for any nonzero operand and false without one. PushReal takes
// the operand's bits as a float rather than converting the number. A string or enum index past the
// end of the constants yields an empty text.
TEST(Instructions, PushGroup) {
    run_table({
        {"PushInt keeps the low 16 bits", {{O::PushInt, 70000}}, "Int(4464)"},
        {"PushBool without operand is false", {{O::PushBool}}, "Bool(false)"},
        {"PushBool 5 is true", {{O::PushBool, 5}}, "Bool(true)"},
        {"PushReal reads the bits", {{O::PushReal, 0x3DCCCCCD}}, "Real(0.1)"},
        {"PushTime", {{O::PushTime, 1500}}, "Time(1500)"},
        {"PushDint", {{O::PushDint, -7}}, "Dint(-7)"},
        {"PushString", {{O::PushString, 0}}, "String(\"abc\")", {}, {"abc"}},
        {"PushEnum", {{O::PushEnum, 0}}, "Enum(\"Red\")", {}, {"Red"}},
        {"PushString with an invalid index is empty", {{O::PushString, 9}}, "String(\"\")"},
    });
}

// Mixed-type arithmetic. Two Ints give a Dint and are not cut to 16 bits: 300 * 300 = 90000. A
// Real on either side gives a Real. Text counts as 0.0 ("12" + 1 is Real 1.0), and Bool true
// counts as 1.0, giving Real 2.0. Integer Div truncates toward zero (-7 / 2 = -3). Modulo keeps
// the left's sign (-7 mod 3 = -1). Division by integer zero gives 0, and by -0.0 or 0.0 gives NaN.
// Dint overflow and INT32_MIN / -1 wrap. Dword(-1) is 4294967295, so subtracting 1 gives
// 4294967294.
TEST(Instructions, ArithmeticGroup) {
    run_table({
        {"Add of Int gives Dint", {push_int(2), push_int(3), O::Add}, "Dint(5)"},
        {"Sub order", {push_dint(10), push_dint(4), O::Sub}, "Dint(6)"},
        {"Mul with a Real gives Real", {push_real(1.5f), push_int(4), O::Mul}, "Real(6.0)"},
        {"Div of Dint truncates", {push_dint(7), push_dint(2), O::Div}, "Dint(3)"},
        {"Div truncates toward zero", {push_dint(-7), push_dint(2), O::Div}, "Dint(-3)"},
        {"Div by Int 0 is 0", {push_dint(7), push_int(0), O::Div}, "Dint(0)"},
        {"Div of the smallest Dint by -1 wraps",
         {push_dint(INT32_MIN), push_dint(-1), O::Div},
         "Dint(-2147483648)"},
        {"Div of Reals", {push_real(10), push_dint(4), O::Div}, "Real(2.5)"},
        {"Div by -0.0 is NaN", {push_dint(7), push_real(-0.0f), O::Div}, "Real(NaN)"},
        {"Modulo of integers keeps the sign of the left",
         {push_dint(-7), push_dint(3), O::Modulo},
         "Dint(-1)"},
        {"Modulo by integer 0 is 0", {push_dint(7), push_dint(0), O::Modulo}, "Dint(0)"},
        {"Modulo of Reals keeps the sign of the left",
         {push_real(-7), push_real(3), O::Modulo},
         "Real(-1.0)"},
        {"Modulo by 0.0 is NaN", {push_real(7), push_real(0), O::Modulo}, "Real(NaN)"},
        {"Pow", {push_real(2), push_real(10), O::Pow}, "Real(1024.0)"},
        {"Pow of integers is Real", {push_dint(2), push_dint(10), O::Pow}, "Real(1024.0)"},
        {"Text counts as 0.0", {{O::PushString, 0}, push_dint(1), O::Add}, "Real(1.0)", {}, {"12"}},
        {"Bool is not a number", {push_bool(true), push_dint(1), O::Add}, "Real(2.0)"},
        {"Dint beyond single precision stays exact",
         {push_dint(16777217), push_dint(0), O::Add},
         "Dint(16777217)"},
        {"Dint overflow wraps", {push_dint(INT32_MAX), push_dint(1), O::Add}, "Dint(-2147483648)"},
        {"Dint near the top", {push_dint(INT32_MAX), push_dint(1), O::Sub}, "Dint(2147483646)"},
        {"Int results are not cut to 16 bits",
         {push_int(300), push_int(300), O::Mul},
         "Dint(90000)"},
        {"Dword stays unsigned",
         {push_dint(-1), O::IntToDword, push_dint(1), O::Sub},
         "Dword(4294967294)"},
        {"Dword wraps at 32 bits",
         {push_dint(-1), O::IntToDword, push_dint(1), O::Add},
         "Dword(0)"},
        {"Word and Dint give Dint",
         {push_dint(65535), O::IntToWord, push_dint(1), O::Add},
         "Dint(65536)"},
        {"Time arithmetic stays Time", {push_time(1500), push_dint(2), O::Mul}, "Time(3000)"},
        {"Time divided", {push_time(1500), push_time(1000), O::Div}, "Time(1)"},
        {"Neg Int", {push_int(5), O::Neg}, "Int(-5)"},
        {"Neg of -32768 stays", {push_int(-32768), O::Neg}, "Int(-32768)"},
        {"Neg of the smallest Dint stays", {push_dint(INT32_MIN), O::Neg}, "Dint(-2147483648)"},
        {"Neg Real flips the sign", {push_real(0.0f), O::Neg}, "Real(-0.0)"},
        {"Neg Bool fails", {push_bool(true), O::Neg}, "", "Neg: invalid type Bool(true)"},
        {"Neg Time fails", {push_time(5), O::Neg}, "", "Neg: invalid type Time(5)"},
        {"Binary operator on one value", {push_dint(1), O::Add}, "", "Stack underflow"},
    });
}

// Comparisons are by value across numeric types: Int 2 equals Real 2.0, and Time 1000 is greater
// than Dint 999. 16777216 is 2^24, where a float can no longer tell neighbours apart, so these
// rows show that Dints are not compared through single precision. In the Ne row, IntToDword
// converts only the top value 0, so the comparison is Dint -1 against Dword 0. Texts compare by
// content and in lexicographic order, and enums compare by name. NaN is unequal to everything,
// itself included.
TEST(Instructions, ComparisonGroup) {
    run_table({
        {"Eq Int and Real", {push_int(2), push_real(2.0f), O::Eq}, "Bool(true)"},
        {"Lt of Dints one apart beyond single precision",
         {push_dint(16777216), push_dint(16777217), O::Lt},
         "Bool(true)"},
        {"Eq of Dints one apart beyond single precision",
         {push_dint(16777217), push_dint(16777216), O::Eq},
         "Bool(false)"},
        {"Ne of Dint and Dword by value",
         {push_dint(-1), push_dint(0), O::IntToDword, O::Ne},
         "Bool(true)"},
        {"Gt of Time and Dint", {push_time(1000), push_dint(999), O::Gt}, "Bool(true)"},
        {"Texts compare by content",
         {{O::PushString, 0}, {O::PushString, 1}, O::Eq},
         "Bool(false)",
         {},
         {"abc", "xyz"}},
        {"Equal texts",
         {{O::PushString, 0}, {O::PushString, 1}, O::Eq},
         "Bool(true)",
         {},
         {"abc", "abc"}},
        {"Text order",
         {{O::PushString, 0}, {O::PushString, 1}, O::Lt},
         "Bool(true)",
         {},
         {"abc", "abd"}},
        {"Enums compare by name",
         {{O::PushEnum, 0}, {O::PushEnum, 1}, O::Ne},
         "Bool(true)",
         {},
         {"Red", "Green"}},
        {"NaN is unequal to itself", {push_real(NAN), push_real(NAN), O::Eq}, "Bool(false)"},
        {"Ne with NaN is true", {push_real(NAN), push_real(1), O::Ne}, "Bool(true)"},
        {"Le of Real and Int", {push_real(2.5f), push_int(3), O::Le}, "Bool(true)"},
        {"Ge underflow", {O::Ge}, "", "Stack underflow"},
    });
}

// And, Or and Xor are logical, giving a Bool, unless a Word or Dword takes part without a Bool.
// Two Dints stay logical: 12 And 3 is true, although bitwise it would be 0. With a bit string the
// operation is bitwise at that width. 0x1234 & 0xFF = 0x34 = 52. 0xF0 ^ 0xFFFF = 0xFF0F = 65295.
// Not of Word 0x00F0 is 65295. Shifts by 32 or more, or by a negative count, give 0. Shr is
// logical: 0xFFFFFFF8 >> 1 = 0x7FFFFFFC = 2147483644. Rotate counts wrap at the width, so Rol 33
// acts as Rol 1, and a Word's Ror 17 acts as Ror 1, giving 0x8000.
TEST(Instructions, LogicGroup) {
    run_table({
        {"And", {push_bool(true), push_dint(0), O::And}, "Bool(false)"},
        {"Or", {push_bool(false), push_dint(3), O::Or}, "Bool(true)"},
        {"Xor", {push_bool(true), push_bool(true), O::Xor}, "Bool(false)"},
        {"And of two Dints stays logical", {push_dint(12), push_dint(3), O::And}, "Bool(true)"},
        {"Not of Dint 5", {push_dint(5), O::Not}, "Bool(false)"},
        {"Not of empty text", {{O::PushString, 0}, O::Not}, "Bool(true)", {}, {""}},
        {"And of a Word and a literal works on bits",
         {push_dint(0x1234), O::IntToWord, push_dint(0x00FF), O::And},
         "Word(52)"},
        {"Xor takes the bit string's width",
         {push_dint(0xF0), push_dint(0xFFFFF), O::IntToWord, O::Xor},
         "Word(65295)"},
        {"Or of Dwords",
         {push_dint(1), O::IntToDword, push_dint(INT32_MIN), O::Or},
         "Dword(2147483649)"},
        {"Not of a Word", {push_dint(0x00F0), O::IntToWord, O::Not}, "Word(65295)"},
        {"Not of a Dword", {push_dint(0), O::IntToDword, O::Not}, "Dword(4294967295)"},
        {"A Bool with a Word stays logical",
         {push_bool(true), push_dint(2), O::IntToWord, O::And},
         "Bool(true)"},
        {"Shl", {push_dint(1), push_dint(4), O::Shl}, "Dint(16)"},
        {"Shl by 32 or more gives 0", {push_dint(1), push_dint(36), O::Shl}, "Dint(0)"},
        {"Shr fills zero bits", {push_dint(-8), push_dint(1), O::Shr}, "Dint(2147483644)"},
        {"Shr by a negative count gives 0", {push_dint(-8), push_dint(-1), O::Shr}, "Dint(0)"},
        {"Rol by 33", {push_dint(1), push_dint(33), O::Rol}, "Dint(2)"},
        {"Ror", {push_dint(1), push_dint(1), O::Ror}, "Dint(-2147483648)"},
        {"Rol of a Word rotates 16 bits",
         {push_dint(0x8001), O::IntToWord, push_dint(1), O::Rol},
         "Word(3)"},
        {"Ror of a Word", {push_dint(1), O::IntToWord, push_dint(17), O::Ror}, "Word(32768)"},
        {"Shl of a Word by the width gives 0",
         {push_dint(1), O::IntToWord, push_dint(16), O::Shl},
         "Word(0)"},
        {"Shl of a Word drops the high bits",
         {push_dint(0x8001), O::IntToWord, push_dint(1), O::Shl},
         "Word(2)"},
        {"Not underflow", {O::Not}, "", "Stack underflow"},
    });
}

// The slot errors differ in wording between LoadVar and StoreVar, and the table pins both. A -1
// slot is reported as 18446744073709551615, which is 2^64 - 1, so the operand is shown as an
// unsigned 64-bit index. LoadIo past the image reads Bool false rather than failing. The
// 0x33000005 operand round-trips a stored value. A plain operand 3 does not: the stored 9 is not
// read back. A store with 0x11000003 is what a plain LoadIo 3 then reads.
TEST(Instructions, VariablesGroup) {
    run_table({
        {"LoadVar out of range", {{O::LoadVar, 3}}, "", "LoadVar: slot 3 out of range"},
        {"LoadVar negative slot",
         {{O::LoadVar, -1}},
         "",
         "LoadVar: slot 18446744073709551615 out of range"},
        {"StoreVar out of range",
         {push_dint(1), {O::StoreVar, 2}},
         "",
         "Variable index 2 out of range"},
        {"StoreVar on an empty stack", {{O::StoreVar, 0}}, "", "Stack underflow"},
        {"LoadIo beyond the image", {{O::LoadIo, 300}}, "Bool(false)"},
        {"LoadIo of image 0 with size bits", {{O::LoadIo, 0x05000001}}, "Dint(0)"},
        {"LoadIo of the memory image",
         {push_dint(9), {O::StoreIo, 0x33000005}, {O::LoadIo, 0x33000005}},
         "Dint(9)"},
        {"StoreIo then LoadIo plain index: output vs input",
         {push_dint(9), {O::StoreIo, 3}, {O::LoadIo, 3}},
         "Dint(0)"},
        {"StoreIo to the input image",
         {push_dint(4), {O::StoreIo, 0x11000003}, {O::LoadIo, 3}},
         "Dint(4)"},
        {"StoreIo on an empty stack", {{O::StoreIo, 1}}, "", "Stack underflow"},
    });
}

// Steps are indexed from 0. In the NaN row a jump to index 3 would land on Halt with NaN on top,
// so the Dint(1) result shows that JumpIfFalse treats NaN as true. Jumps outside the program,
// Halt, and Return with no caller each end the run quietly and keep the stack. Call, and CallPou
// of a name with no matching unit, are passed over.
TEST(Instructions, ControlGroup) {
    run_table({
        {"JumpIfFalse on an empty text jumps",
         {{O::PushString, 0}, {O::JumpIfFalse, 2}, push_dint(1), push_dint(2)},
         "Dint(2)",
         {},
         {""}},
        {"JumpIfFalse on NaN falls through",
         {push_real(NAN), {O::JumpIfFalse, 3}, push_dint(1), O::Halt, push_dint(2)},
         "Dint(1)"},
        {"Jump beyond the end ends the run",
         {push_dint(1), {O::Jump, 100}, push_dint(2)},
         "Dint(1)"},
        {"Jump below 0 ends the run", {push_dint(1), {O::Jump, -5}, push_dint(2)}, "Dint(1)"},
        {"Call does nothing", {push_dint(1), O::Call}, "Dint(1)"},
        {"CallPou of an unknown name goes on",
         {{O::CallPou, 0}, push_dint(3)},
         "Dint(3)",
         {},
         {"Nobody"}},
        {"Return with an empty call stack ends the run",
         {push_dint(1), O::Return, push_dint(2)},
         "Dint(1)"},
        {"Halt ends the run", {push_dint(1), O::Halt, push_dint(2)}, "Dint(1)"},
    });
}

// Uses its own loop instead of run_table because the arrays and structures have to be placed in
// slots through ProgramBuilder. On a wrong kind of value, the error names the type in upper case.
// A failed op empties the operand stack. Out-of-range reads give Dint(0), and an out-of-range
// StoreArrayIndex pushes the array back unchanged. StoreArrayIndex and StoreStructField push the
// updated aggregate. LoadStructField and StoreStructField pick a field by its position.
TEST(Instructions, AggregatesGroup) {
    // Arrays and structures come from slots; the table uses a small program per case.
    auto arr = PlcValue::Array({PlcValue::Dint(10), PlcValue::Dint(20)});
    auto st = PlcValue::Struct({{"a", PlcValue::Bool(true)}, {"b", PlcValue::Int(-3)}});
    // Same layout as Case but without constants, since these steps push no texts.
    struct AggCase {
        std::string name;
        std::vector<Step> steps;  // slot 0 = arr, slot 1 = st
        std::string top;
        std::string error = {};
    };
    std::vector<AggCase> cases = {
        {"LoadArrayIndex", {{O::LoadVar, 0}, push_dint(1), O::LoadArrayIndex}, "Dint(20)"},
        {"LoadArrayIndex -1", {{O::LoadVar, 0}, push_dint(-1), O::LoadArrayIndex}, "Dint(0)"},
        {"LoadArrayIndex at the length",
         {{O::LoadVar, 0}, push_dint(2), O::LoadArrayIndex},
         "Dint(0)"},
        {"LoadArrayIndex of a Dint",
         {push_dint(1), push_dint(0), O::LoadArrayIndex},
         "",
         "LoadArrayIndex: not an array, got DINT"},
        {"StoreArrayIndex",
         {{O::LoadVar, 0}, push_dint(0), push_dint(5), O::StoreArrayIndex},
         "Array([Dint(5), Dint(20)])"},
        {"StoreArrayIndex out of range leaves the array",
         {{O::LoadVar, 0}, push_dint(7), push_dint(5), O::StoreArrayIndex},
         "Array([Dint(10), Dint(20)])"},
        {"StoreArrayIndex on a struct",
         {{O::LoadVar, 1}, push_dint(0), push_dint(5), O::StoreArrayIndex},
         "",
         "StoreArrayIndex: not an array, got STRUCT"},
        {"ArrayLen", {{O::LoadVar, 0}, O::ArrayLen}, "Dint(2)"},
        {"ArrayLen of a Dint", {push_dint(3), O::ArrayLen}, "Dint(0)"},
        {"LoadStructField", {{O::LoadVar, 1}, {O::LoadStructField, 1}}, "Int(-3)"},
        {"LoadStructField out of range", {{O::LoadVar, 1}, {O::LoadStructField, 5}}, "Dint(0)"},
        {"LoadStructField of an array",
         {{O::LoadVar, 0}, {O::LoadStructField, 0}},
         "",
         "LoadStructField: not a struct, got ARRAY"},
        {"StoreStructField",
         {push_int(9), {O::LoadVar, 1}, {O::StoreStructField, 1}},
         "Struct([(\"a\", Bool(true)), (\"b\", Int(9))])"},
        {"StoreStructField on a value",
         {push_int(9), push_bool(true), {O::StoreStructField, 0}},
         "",
         "StoreStructField: not a struct, got BOOL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh builder for each case, with slots declared in this order, keeps slot 0 as arr
        // and slot 1 as st.
        ProgramBuilder b;
        b.slot("arr", arr);
        b.slot("st", st);
        for (const auto& s : c.steps) b.emit(s.op, s.operand);
        Vm vm(b.build(), RuntimeConfig{10, 100000});
        // One scan cycle runs the whole emitted program once; the result is read from the VM's
        // operand stack, not from the return value.
        auto r = vm.run_scan_cycle();
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(vm.operand_stack_size(), 0u);  // index and value are consumed
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(stc::plc_value_debug_text(vm.operand_stack().back()), c.top);
    }
}

TEST(Instructions, ArrayElementStoreChangesTheNodeInPlace) {
    // a[7] := a[7] + 1 compiles to LoadVar a; 7; LoadVar a; 7; LoadArrayIndex; 1; Add;
    // StoreArrayIndex; StoreVar a. Once the slot holds the only reference, the store changes
    // the array's node in place instead of copying it.
    ProgramBuilder b;
    // Element 7 starts at 0. Each scan adds 1, so it is 1 after the first scan and 2 after the
    // second.
    const auto a = b.slot("a", PlcValue::Array(std::vector<PlcValue>(1000, PlcValue::Dint(0))));
    b.op(O::LoadVar, a).op(O::PushDint, 7);
    b.op(O::LoadVar, a).op(O::PushDint, 7).op(O::LoadArrayIndex).op(O::PushDint, 1).op(O::Add);
    b.op(O::StoreArrayIndex).op(O::StoreVar, a);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    // scalar_bits of the array value serves here as the identity of its node. It is taken after
    // the first scan, so the comparison covers a later store made while the slot holds the array
    // it already wrote.
    const auto node = vm.memory().own_value(a).scalar_bits();
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(a).scalar_bits(), node);
    EXPECT_EQ(vm.memory().own_value(a).items()[7], PlcValue::Dint(2));  // keeps its variant
}

// c starts as a Dint but takes the array through StoreVar, so the store replaces the slot's type.
// The later element store must leave c's contents as they were.
TEST(Instructions, ArrayElementStoreKeepsCopiesApart) {
    // c := a; a[1] := 9: c keeps the old contents.
    ProgramBuilder b;
    const auto a = b.slot("a", PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
    const auto c = b.slot("c", PlcValue::Dint(0));
    b.op(O::LoadVar, a).op(O::StoreVar, c);
    b.op(O::LoadVar, a).op(O::PushDint, 1).op(O::PushDint, 9).op(O::StoreArrayIndex);
    b.op(O::StoreVar, a);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(a), PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(9)}));
    EXPECT_EQ(vm.memory().own_value(c), PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
}

// Same check for struct fields: after s.x := 5, c still holds x = 1. Here the value is pushed
// before the struct, and StoreStructField takes the field position 0 as its operand.
TEST(Instructions, StructFieldStoreKeepsCopiesApart) {
    ProgramBuilder b;
    const auto s = b.slot("s", PlcValue::Struct({{"x", PlcValue::Int(1)}}));
    const auto c = b.slot("c", PlcValue::Dint(0));
    b.op(O::LoadVar, s).op(O::StoreVar, c);
    b.op(O::PushInt, 5).op(O::LoadVar, s).op(O::StoreStructField, 0).op(O::StoreVar, s);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(s), PlcValue::Struct({{"x", PlcValue::Int(5)}}));
    EXPECT_EQ(vm.memory().own_value(c), PlcValue::Struct({{"x", PlcValue::Int(1)}}));
    ASSERT_TRUE(vm.run_scan_cycle().ok());  // c shares s again, so this store copies once more
    // On the second scan, c := s copies the x = 5 from the first scan, so c now shows 5.
    EXPECT_EQ(vm.memory().own_value(c), PlcValue::Struct({{"x", PlcValue::Int(5)}}));
}

// While a slot is forced, its own value stays as it was and the forced value is reported
// separately, so the program's StoreVar has no effect. After unforcing, the next scan's store
// lands as usual: element 0 becomes 9.
TEST(Instructions, StoreToAForcedArrayIsDropped) {
    ProgramBuilder b;
    const auto a = b.slot("a", PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
    b.op(O::LoadVar, a).op(O::PushDint, 0).op(O::PushDint, 9).op(O::StoreArrayIndex);
    b.op(O::StoreVar, a);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.vm_force_variable("a", PlcValue::Array({PlcValue::Dint(5)})).ok());
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(a), PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
    EXPECT_EQ(*vm.memory().forced_value(a), PlcValue::Array({PlcValue::Dint(5)}));
    vm.vm_unforce_variable("a");
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(a), PlcValue::Array({PlcValue::Dint(9), PlcValue::Dint(2)}));
}

}  // namespace
}  // namespace brannox::rt::testing
