// Results an IEC 61131-3 PLC gives, for programs compiled from Structured Text: integer
// arithmetic beyond single precision, bit strings, shifts and rotations, conversions, CONCAT,
// timers and STRING[n]. Every case runs as a scan (with the fused fast paths) and, in a second
// machine, as a debugger run (every instruction alone); both must give the expected values.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brannox/rt/vm.hpp"
#include "brannox/stc/compiler.hpp"
#include "compiled_helpers.hpp"

namespace brannox::rt {
namespace {

using stc::PlcValue;
using testing::compile_or_fail;

// One table row: a program fragment to compile, the variable values it must leave behind, and how
// many scans to run before checking them.
struct Case {
    // Passed to SCOPED_TRACE, so any failure message names the case it came from.
    const char* name;
    // Declarations placed between VAR and END_VAR by source_of, one or more per line.
    const char* vars;
    // Statements placed after END_VAR; they run once in every scan.
    const char* body;
    // Variable name and expected value pairs, checked in both machines after the last scan by
    // comparing the debug text of each value.
    std::vector<std::pair<std::string, PlcValue>> expect;
    // Number of scans to run; the timer case needs 5 so its clock passes PT.
    int scans = 1;
    // Text placed before PROGRAM, such as a TYPE block; left empty, it adds nothing.
    const char* types = "";
};

// Builds one PROGRAM P from a case, with the types first and the vars inside a VAR block; with
// types empty, vars "x : INT;" and body "x := 1;" it gives "PROGRAM P\nVAR\nx : INT;\nEND_VAR\nx
// := 1;\nEND_PROGRAM\n".
std::string source_of(const Case& c) {
    return std::string(c.types) + "PROGRAM P\nVAR\n" + c.vars + "\nEND_VAR\n" + c.body +
           "\nEND_PROGRAM\n";
}

// Two machines of one program on one simulated clock that advances 30 ms before each scan.
struct Pair {
    // The clock starts one hour after a default Instant. It is shared so the clock closure and
    // scan() read and move the same time.
    std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + std::chrono::hours(1));
    // fast runs whole scans with the fused paths; plain runs through the debugger one instruction
    // at a time.
    std::unique_ptr<Vm> fast, plain;

    // Each machine gets its own compiled copy of the source, so they share no program state, only
    // the clock.
    explicit Pair(const std::string& source) {
        // The closure copies the shared_ptr, so it keeps its own reference to the Instant and does
        // not go through the Pair.
        auto clock = [now = now] { return *now; };
        fast = std::make_unique<Vm>(compile_or_fail(source), RuntimeConfig{10, 100000}, clock);
        plain = std::make_unique<Vm>(compile_or_fail(source), RuntimeConfig{10, 100000}, clock);
    }
    // The scan's error text in both machines ("" when it completed).
    std::pair<std::string, std::string> scan() {
        *now += std::chrono::milliseconds(30);
        // Runs one complete scan on the fused machine.
        auto a = fast->run_scan_cycle();
        // Drives the plain machine through resume. On success it also returns an outcome, which is
        // checked below.
        auto b = plain->resume();
        // Turns a failed result into its error text and a success into "", so callers test success
        // by comparing with "".
        std::string ea = a ? "" : a.error();
        std::string eb = b ? "" : b.error();
        // A resume that stopped anywhere but the end of the scan would leave half-run values, so
        // it must report Completed.
        if (b) EXPECT_EQ(b->kind, DebugOutcome::Kind::Completed);
        return {ea, eb};
    }
};

// Reads a variable's value from a machine's memory by its name.
const PlcValue& value_of(const Vm& vm, const std::string& name) {
    // Kept static so the returned reference stays valid after the function returns. A wrong name
    // then shows this text in the mismatch message instead of failing some other way.
    static const PlcValue missing = PlcValue::String("<no such variable>");
    auto slot = vm.memory().find_slot(name);
    // Only reads the value when find_slot found a slot for the name.
    return slot ? vm.memory().own_value(*slot) : missing;
}

// Shorthand for the many string values in the table.
PlcValue S(const char* text) { return PlcValue::String(text); }

// Most expected values follow from wrapping at the declared width. In
// wrapping_before_comparison_and_division, y is 65536, so y * y is 2^32, which wraps to 0, and q
// := (0 + 6) / 3 gives 2. In integer_expression_trees, e * e + 1 is 1000001, which wraps in 16
// bits to 1000001 - 15 * 65536 = 16961. In shifts_and_rotations, ROL(16#8001, 1) moves the top bit
// around to give 16#0003.
const Case kCases[] = {
    {"integers_beyond_single_precision",
     "a : DINT := 20000000; b : DINT; c : DINT; i : DINT; n : DINT; k : DINT; q : DINT;\n"
     "m : DINT; z : DINT; zm : DINT; gt : BOOL := TRUE; r : REAL; r2 : REAL;\n"
     "s : INT := 32767; bt : BYTE := 255; dw : DWORD; big : DINT := 2147483647;",
     "a := a + 1;\n"
     "b := 123456789 + 0;\n"
     "c := 2147483647 - 1;\n"
     "n := 0;\n"
     "FOR i := 16777210 TO 16777230 DO n := n + 1; END_FOR;\n"
     "k := 16777200;\n"
     "WHILE k < 16777300 DO k := k + 1; END_WHILE;\n"
     "q := 7 / 2; m := -7 MOD 3; z := a / 0; zm := a MOD 0;\n"
     "gt := 7 / 2 > 3;\n"
     "r := 10 / 4; r2 := 10.0 / 4;\n"
     "s := s + 1; bt := bt + 1; dw := dw - 1; big := big + 1;",
     {{"a", PlcValue::Dint(20000001)},
      {"b", PlcValue::Dint(123456789)},
      {"c", PlcValue::Dint(2147483646)},
      {"i", PlcValue::Dint(16777231)},
      {"n", PlcValue::Dint(21)},
      {"k", PlcValue::Dint(16777300)},
      {"q", PlcValue::Dint(3)},
      {"m", PlcValue::Dint(-1)},
      {"z", PlcValue::Dint(0)},
      {"zm", PlcValue::Dint(0)},
      {"gt", PlcValue::Bool(false)},
      {"r", PlcValue::Real(2.0f)},
      {"r2", PlcValue::Real(2.5f)},
      {"s", PlcValue::Int(-32768)},
      {"bt", PlcValue::Byte(0)},
      {"dw", PlcValue::Dword(4294967295u)},
      {"big", PlcValue::Dint(-2147483647 - 1)}}},
    {"integer_expression_trees",
     "x : DINT := 100000007; y : DINT := -3; d1 : DINT; d2 : DINT; d3 : DINT; e : INT := 1000;\n"
     "f : INT; hit : DINT; seven : DINT := 7; rr : REAL; dw1 : DWORD := 16#FFFFFFF0;\n"
     "dw2 : DWORD;",
     "d1 := (x * 3 - 7) / 2 + x MOD 5;\n"
     "d2 := x * x;\n"
     "d3 := x * y - y * y + 17 - x;\n"
     "f := e * e + 1;\n"
     "IF x + 1 <> x THEN hit := hit + 1; END_IF;\n"
     "IF (x * 3) / 2 = 150000010 THEN hit := hit + 10; END_IF;\n"
     "rr := (seven / 2) * 1.5 + seven * 2;\n"
     "IF (seven / 2) * 1.5 + seven * 2 > 18.75 THEN hit := hit + 100; END_IF;\n"
     "dw2 := dw1 + 32;",
     {{"d1", PlcValue::Dint(150000009)},
      {"d2", PlcValue::Dint(-1020047823)},
      {"d3", PlcValue::Dint(-400000020)},
      {"f", PlcValue::Int(16961)},
      {"hit", PlcValue::Dint(11)},
      {"rr", PlcValue::Real(18.5f)},
      {"dw2", PlcValue::Dword(16)}}},
    // Each result wraps to 32 bits before it is compared or divided.
    {"wrapping_before_comparison_and_division",
     "x : DINT := 100000007; y : DINT := 65536; hits : DINT; q : DINT; q2 : DINT;\n"
     "i : INT := 300; w : WORD := 65535; d : DWORD := 4294967295; r : REAL;",
     "IF x * x < 0 THEN hits := hits + 1; END_IF;\n"
     "IF y * y = 0 THEN hits := hits + 10; END_IF;\n"
     "q := (y * y + 6) / 3;\n"
     "IF (x * 22 - 1) / 2 < 0 THEN hits := hits + 100; END_IF;\n"
     "IF i * i > 32767 THEN hits := hits + 1000; END_IF;\n"
     "r := (w + 1) * 0.5 + d / 2 - w * 2;\n"
     "q2 := w / 7 + d MOD 1000 - i * i * i;\n"
     "d := d + w * 3 - i;",
     {{"hits", PlcValue::Dint(1111)},
      {"q", PlcValue::Dint(2)},
      {"r", PlcValue::Real(2147385344.0f)},
      {"q2", PlcValue::Dint(9362 + 295 - 27000000)},
      {"d", PlcValue::Dword(196304u)}}},
    {"selection_keeps_integers",
     "a : DINT := 20000001; mx : DINT; mn : DINT; lm : DINT; ab : DINT; sl : DINT; mu : DINT;",
     "mx := MAX(16777217, 16777216);\n"
     "mn := MIN(a, 20000000);\n"
     "lm := LIMIT(0, 20000001, 20000000);\n"
     "ab := ABS(-20000001);\n"
     "sl := SEL(TRUE, 1, 16777217);\n"
     "mu := MUX(1, 5, 16777217, 9);",
     {{"mx", PlcValue::Dint(16777217)},
      {"mn", PlcValue::Dint(20000000)},
      {"lm", PlcValue::Dint(20000000)},
      {"ab", PlcValue::Dint(20000001)},
      {"sl", PlcValue::Dint(16777217)},
      {"mu", PlcValue::Dint(16777217)}}},
    {"bit_strings",
     "w : WORD := 16#1234; x : WORD; y : BYTE; nw : WORD; dw : DWORD := 16#0000FFFF;\n"
     "dx : DWORD; lg : BOOL; li : DINT; flag : BOOL; bb : BYTE := 16#0F; b1 : BYTE;\n"
     "b2 : BYTE; b3 : BYTE;",
     "x := w AND 16#00FF;\n"
     "y := 16#F0 XOR 16#FF;\n"
     "nw := NOT w;\n"
     "dx := dw OR 16#FFFF0000 XOR 16#00FF0000;\n"
     "lg := TRUE AND NOT FALSE;\n"
     "li := 12 AND 3;\n"
     "IF (w AND 16#0004) <> 0 THEN flag := TRUE; END_IF;\n"
     "b1 := NOT bb;\n"
     "b2 := bb OR 16#F0;\n"
     "b3 := NOT 16#0F;",
     {{"x", PlcValue::Word(0x34)},
      {"y", PlcValue::Byte(0x0F)},
      {"nw", PlcValue::Word(0xEDCB)},
      {"dx", PlcValue::Dword(0xFF00FFFFu)},
      {"lg", PlcValue::Bool(true)},
      {"li", PlcValue::Dint(1)},  // two integers stay a logical AND
      {"flag", PlcValue::Bool(true)},
      {"b1", PlcValue::Byte(0xF0)},
      {"b2", PlcValue::Byte(0xFF)},
      {"b3", PlcValue::Byte(0xF0)}}},
    {"shifts_and_rotations",
     "w : WORD; w1 : WORD := 1; w3 : WORD; w4 : WORD; w5 : WORD; w6 : WORD;\n"
     "b1 : BYTE := 16#81; b2 : BYTE; d : DINT; dw1 : DWORD := 16#0000000F; dw2 : DWORD;\n"
     "d2 : DINT;",
     "w := ROL(16#8001, 1);\n"
     "w3 := ROR(w1, 1);\n"
     "w4 := SHL(w1, 100);\n"
     "w5 := SHL(w1, 4);\n"
     "w6 := SHR(w1, 16);\n"
     "b2 := ROL(b1, 1);\n"
     "d := ROL(1, 33);\n"
     "dw2 := ROR(dw1, 4);\n"
     "d2 := SHR(-8, 1);",
     {{"w", PlcValue::Word(3)},
      {"w3", PlcValue::Word(0x8000)},
      {"w4", PlcValue::Word(0)},
      {"w5", PlcValue::Word(16)},
      {"w6", PlcValue::Word(0)},
      {"b2", PlcValue::Byte(0x03)},
      {"d", PlcValue::Dint(2)},
      {"dw2", PlcValue::Dword(0xF0000000u)},
      {"d2", PlcValue::Dint(2147483644)}}},
    {"real_to_integer_rounds",
     "a : DINT; b : DINT; c : DINT; d : DINT; e : DINT; f : DINT; t : DINT; i : INT := 5;",
     "a := REAL_TO_INT(1.7);\n"
     "b := REAL_TO_INT(2.5);\n"
     "c := REAL_TO_INT(-1.5);\n"
     "d := REAL_TO_INT(3.5);\n"
     "e := REAL2INT(-1.7);\n"
     "f := REAL_TO_INT(1.0e10);\n"
     "t := TRUNC(1.7);\n"
     "i := REAL_TO_INT(-0.4);",
     {{"a", PlcValue::Dint(2)},
      {"b", PlcValue::Dint(2)},
      {"c", PlcValue::Dint(-2)},
      {"d", PlcValue::Dint(4)},
      {"e", PlcValue::Dint(-2)},
      {"f", PlcValue::Dint(2147483647)},
      {"t", PlcValue::Dint(1)},
      {"i", PlcValue::Int(0)}}},
    {"concat_joins_every_argument",
     "s : STRING; t : STRING;",
     "s := CONCAT('AB', 'CD', 'EF');\n"
     "t := CONCAT('a', 1, 'b', 2.5, TRUE);",
     {{"s", S("ABCDEF")}, {"t", S("a1b2.500TRUE")}}},
    // 30 ms per scan: the TON and TP reach PT 50 ms at the third scan, the TOF (IN false from
    // the second scan on) at the fourth; at the fifth all of them have run past it.
    {"timers_stop_et_at_pt",
     "t : TON; q : BOOL; e : TIME; p : TP; pq : BOOL; pe : TIME; f : TOF; fq : BOOL;\n"
     "fe : TIME; n : DINT;",
     "n := n + 1;\n"
     "t(IN := TRUE, PT := T#50ms); q := t.Q; e := t.ET;\n"
     "p(IN := TRUE, PT := T#50ms); pq := p.Q; pe := p.ET;\n"
     "f(IN := n < 2, PT := T#50ms); fq := f.Q; fe := f.ET;",
     {{"q", PlcValue::Bool(true)},
      {"e", PlcValue::Time(50)},
      {"pq", PlcValue::Bool(false)},
      {"pe", PlcValue::Time(50)},
      {"fq", PlcValue::Bool(false)},
      {"fe", PlcValue::Time(50)}},
     5},
    {"string_n_keeps_n_characters",
     "s5 : STRING[5]; g : STRING[3] := 'Grüße'; init : STRING[3] := 'abcdef';\n"
     "arr : ARRAY[0..1] OF STRING[2]; r : Rec; plain : STRING; num : STRING[2];",
     "s5 := 'Hello, world';\n"
     "s5 := CONCAT(s5, 'XYZ');\n"
     "arr[1] := 'abc';\n"
     "r.name := 'abcdef';\n"
     "plain := 'Hello, world';\n"
     "num := 12345;",
     {{"s5", S("Hello")},
      {"g", S("Grü")},
      {"init", S("abc")},
      {"arr", PlcValue::Array({S(""), S("ab")})},
      {"r", PlcValue::Struct({{"name", S("abcd")}})},
      {"plain", S("Hello, world")},
      {"num", S("12")}},
     1,
     "TYPE\n  Rec : STRUCT name : STRING[4]; END_STRUCT;\nEND_TYPE\n"},
};

// Runs every case in both machines and requires the same expected values from each.
TEST(IecResults, CompiledProgramsFusedAndPlain) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case, so no case sees another's variables or clock.
        Pair m(source_of(c));
        for (int k = 0; k < c.scans; ++k) {
            // Each scan moves the shared clock on by 30 ms before both machines run.
            auto [fast, plain] = m.scan();
            // ASSERT returns from the whole test, so the first failed scan also skips the cases
            // after it.
            ASSERT_EQ(fast, "");
            ASSERT_EQ(plain, "");
        }
        // Checks only after the last scan, so the values are those left by the final scan.
        for (const auto& [name, want] : c.expect) {
            EXPECT_EQ(stc::plc_value_debug_text(value_of(*m.fast, name)),
                      stc::plc_value_debug_text(want))
                << name << " (fused scan)";
            // Checks the same expected value against the one-by-one machine, with its own label so
            // a failure shows which path went wrong.
            EXPECT_EQ(stc::plc_value_debug_text(value_of(*m.plain, name)),
                      stc::plc_value_debug_text(want))
                << name << " (one by one)";
        }
    }
}

// A text that doubles in every round fails the scan once it would pass 1 MiB, with a runtime
// error naming the function; the variable keeps its last text within the bound, and the
// machine runs the next scan (which fails the same way) instead of running out of memory.
TEST(IecResults, TextResultBeyondOneMebibyteFailsTheScan) {
    // The loop never ends on its own. The scan can only end through the error, and each scan
    // resets s to 'ab' and n to 0 first.
    Pair m(
        "PROGRAM P\nVAR s : STRING; n : DINT; END_VAR\n"
        "s := 'ab'; n := 0;\n"
        "WHILE TRUE DO s := CONCAT(s, s); n := n + 1; END_WHILE;\nEND_PROGRAM\n");
    // 'ab' is 2 bytes, so after n doublings s holds 2^(n+1) bytes. At n = 19 it holds 1048576
    // bytes, and one more doubling would make the 2097152 bytes named here.
    const std::string error =
        "CONCAT: text result of 2097152 bytes is too long (at most 1048576 bytes)";
    // A second scan shows the machine still runs after the failure and fails the same way, because
    // the body starts again from 'ab'.
    for (int scan = 0; scan < 2; ++scan) {
        auto [fast, plain] = m.scan();
        EXPECT_EQ(fast, error);
        EXPECT_EQ(plain, error);
        // Both machines must keep the last text that fit and the count of completed doublings.
        for (const Vm* vm : {m.fast.get(), m.plain.get()}) {
            // s stays at the last size within the bound, which is 2^20 bytes from the 19th
            // doubling.
            EXPECT_EQ(value_of(*vm, "s").text().size(), kMaxTextBytes);
            // n counts only the doublings that fit. The failing CONCAT ends the scan before its n
            // := n + 1 runs.
            EXPECT_EQ(value_of(*vm, "n"), PlcValue::Dint(19));
        }
    }
}

}  // namespace
}  // namespace brannox::rt
