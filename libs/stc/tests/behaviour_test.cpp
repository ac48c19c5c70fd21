// Compiled programs run in the machine: loops, CASE, timers, counters, arrays, strings,
// structures, enumerations and linked units.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "brannox/rt/vm.hpp"
#include "test_support.hpp"

namespace brannox::stc {
namespace {

using test::program;

// A machine on a simulated clock that advances `cycle_ms` before each scan.
struct Machine {
    // The clock is shared: the Vm's lambda holds its own copy of this shared_ptr, so every advance
    // made by scan() is what the Vm reads as the current time.
    std::shared_ptr<rt::Instant> now =
        std::make_shared<rt::Instant>(rt::Instant{} + std::chrono::hours(1));
    std::unique_ptr<rt::Vm> vm;
    std::int64_t cycle_ms = 10;

    // The cycle argument only sets how far the clock moves per scan; the Vm is always built with
    // the same RuntimeConfig.
    explicit Machine(CompiledProgram p, std::int64_t cycle = 10) : cycle_ms(cycle) {
        auto clock = now;
        vm = std::make_unique<rt::Vm>(std::move(p), rt::RuntimeConfig{10, 1'000'000},
                                      [clock] { return *clock; });
    }
    // The clock moves before each cycle, so the first scan already runs cycle_ms after the start.
    // A failed cycle stops the remaining scans of this call through ASSERT_TRUE.
    void scan(int n = 1) {
        for (int i = 0; i < n; ++i) {
            *now += std::chrono::milliseconds(cycle_ms);
            auto r = vm->run_scan_cycle();
            ASSERT_TRUE(r.ok()) << r.error();
        }
    }
    // An unknown name records a test failure and returns a static sentinel, so the returned
    // reference stays valid and the comparisons that follow fail visibly.
    const PlcValue& var(std::string_view name) const {
        auto slot = vm->memory().find_slot(name);
        EXPECT_TRUE(slot) << name;
        static const PlcValue none = PlcValue::Dint(-999999);
        return slot ? vm->memory().own_value(*slot) : none;
    }
    // Widens the numeric kinds to double for EXPECT_EQ; any other kind gives -1e9, which no
    // expected value matches.
    double num(std::string_view name) const {
        const PlcValue& v = var(name);
        switch (v.kind()) {
            case ValueKind::Real:
                return v.as_real();
            case ValueKind::Int:
                return v.as_int();
            case ValueKind::Dint:
                return v.as_dint();
            case ValueKind::Time:
                return v.as_time();
            case ValueKind::Bool:
                return v.as_bool();
            default:
                return -1e9;
        }
    }
};

// Compiles the variable and body text into a program, runs the given number of scans and returns
// the machine so its variables can be inspected.
Machine run(const std::string& vars, const std::string& body, int scans = 1) {
    Machine m(test::must_compile(program(vars, body)));
    m.scan(scans);
    return m;
}

TEST(Behaviour, ForLoops) {
    // The counter ends one past the upper bound: the loop runs for 1, 2 and 3 and leaves i at 4.
    auto up = run("i : INT := 0; n : INT := 0;", "FOR i := 1 TO 3 DO n := n + 1; END_FOR;");
    EXPECT_EQ(up.num("i"), 4);
    EXPECT_EQ(up.num("n"), 3);
    // With step -3 the loop visits 10, 7, 4 and 1, which gives four passes and leaves last at 1.
    auto down = run("i : INT := 0; n : INT := 0; last : INT := 0;",
                    "FOR i := 10 TO 1 BY -3 DO n := n + 1; last := i; END_FOR;");
    EXPECT_EQ(down.num("n"), 4);
    EXPECT_EQ(down.num("last"), 1);
    auto var_step = run("i : INT := 0; n : INT := 0; st : INT := -2;",
                        "FOR i := 5 TO 0 BY st DO n := n + 1; END_FOR;");
    EXPECT_EQ(var_step.num("n"), 3);  // 5, 3, 1
    // i = 5 skips the addition, and i = 8 leaves the loop before adding, so the counter stays at 8
    // instead of stepping past the bound.
    auto cont =
        run("i : INT := 0; s : INT := 0;",
            "FOR i := 1 TO 10 DO IF i = 5 THEN CONTINUE; END_IF; IF i = 8 THEN EXIT; END_IF; "
            "s := s + i; END_FOR;");
    EXPECT_EQ(cont.num("s"), 1 + 2 + 3 + 4 + 6 + 7);
    EXPECT_EQ(cont.num("i"), 8);
}

TEST(Behaviour, WhileAndRepeatWithExitAndContinue) {
    // The pass with n = 2 skips the sum, and n = 5 exits before adding: s = 1 + 3 + 4.
    auto w =
        run("n : INT := 0; s : INT := 0;",
            "WHILE TRUE DO n := n + 1; IF n = 2 THEN CONTINUE; END_IF; IF n > 4 THEN EXIT; END_IF; "
            "s := s + n; END_WHILE;");
    EXPECT_EQ(w.num("n"), 5);
    EXPECT_EQ(w.num("s"), 1 + 3 + 4);
    // CONTINUE at n = 2 still reaches the UNTIL test, and EXIT at n = 6 ends the loop before the
    // UNTIL bound of 10 is reached.
    auto r = run("n : INT := 0; s : INT := 0;",
                 "REPEAT n := n + 1; IF n = 2 THEN CONTINUE; END_IF; IF n = 6 THEN EXIT; END_IF; "
                 "s := s + n; UNTIL n >= 10 END_REPEAT;");
    EXPECT_EQ(r.num("n"), 6);
    EXPECT_EQ(r.num("s"), 1 + 3 + 4 + 5);
    auto plain = run("n : INT := 0;", "REPEAT n := n + 1; UNTIL n >= 3 END_REPEAT;");
    EXPECT_EQ(plain.num("n"), 3);
}

TEST(Behaviour, CaseWithRangesListsAndElse) {
    const std::string body =
        "CASE k OF -2: r := 30; 1..3: r := 10; 5, 7: r := 20; ELSE r := 99; END_CASE;";
    struct Case {
        int k, r;
    } cases[] = {{1, 10}, {3, 10}, {4, 99}, {5, 20}, {7, 20}, {-2, 30}, {0, 99}};
    for (const Case& c : cases) {
        auto m = run("k : INT := " + std::to_string(c.k) + "; r : INT := 0;", body);
        EXPECT_EQ(m.num("r"), c.r) << c.k;
    }
}

// Branches after the first may be labelled with ENUM values, constants and negative numbers:
// the usual state machine.
TEST(Behaviour, CaseStateMachineOverEnumValuesConstantsAndNegativeLabels) {
    Machine m(test::must_compile(
        "TYPE\n  State : (Idle, Run, Stop);\nEND_TYPE\n"
        "PROGRAM Main\nVAR CONSTANT\n  LIMIT : INT := 3;\n  LOW : INT := -4;\nEND_VAR\n"
        "VAR\n  st : State := State.Idle;\n  n : INT := 0;\n  stops : INT := 0;\n"
        "  k : INT := -5;\n  q : INT := 0;\nEND_VAR\n"
        "CASE st OF\n"
        "  State.Idle: st := State.Run;\n"
        "  State.Run: n := n + 1;\n"
        "    IF n >= 2 THEN st := State.Stop; END_IF;\n"
        "  State.Stop: stops := stops + 1;\n"
        "END_CASE;\n"
        "k := k + 1;\n"
        "CASE k OF\n"
        "  1: q := 1;\n"
        "  LOW: q := 4;\n"
        "  -2, LIMIT: q := q + 20;\n"
        "  -1..0: q := 100;\n"
        "ELSE\n"
        "  q := -1;\n"
        "END_CASE;\n"
        "END_PROGRAM\n"));
    // k starts at -5 and is raised before the second CASE, so scan one sees -4. A change of st
    // takes effect on the next scan, because each scan runs the CASE once. The 19s come from ELSE
    // leaving q at -1 on the scan before, plus 20: at k -2 and k 3 the previous scan left q at -1.
    struct Step {
        const char* state;
        int n, stops, q;
    } steps[] = {
        {"Run", 0, 0, 4},     // k -4: LOW
        {"Run", 1, 0, -1},    // k -3: no label
        {"Stop", 2, 0, 19},   // k -2
        {"Stop", 2, 1, 100},  // k -1
        {"Stop", 2, 2, 100},  // k 0
        {"Stop", 2, 3, 1},    // k 1
        {"Stop", 2, 4, -1},   // k 2
        {"Stop", 2, 5, 19},   // k 3: LIMIT
    };
    for (const Step& s : steps) {
        m.scan();
        EXPECT_EQ(m.var("st"), PlcValue::Enum(s.state)) << m.num("k");
        EXPECT_EQ(m.num("n"), s.n) << m.num("k");
        EXPECT_EQ(m.num("stops"), s.stops) << m.num("k");
        EXPECT_EQ(m.num("q"), s.q) << m.num("k");
    }
}

TEST(Behaviour, TonIsFalseBeforeItsPresetAndTrueAfter) {
    Machine m(test::must_compile(program("t1 : TON; q : BOOL := FALSE; et : TIME;",
                                         "t1(IN := TRUE, PT := T#50ms); q := t1.Q; et := t1.ET;")));
    m.scan(1);  // timing starts: ET 0
    m.scan(4);  // 40 ms
    EXPECT_FALSE(m.var("q").as_bool());
    EXPECT_EQ(m.var("et"), PlcValue::Time(40));
    m.scan(1);  // 50 ms
    EXPECT_TRUE(m.var("q").as_bool());
    // The block output can also be read directly under its dotted instance name.
    EXPECT_TRUE(m.var("t1.Q").as_bool());
}

TEST(Behaviour, NegatedBlockOutputsAndStructFieldsInExpressions) {
    Machine m(test::must_compile(
        "TYPE\n  Point : STRUCT x : INT := 5; label : STRING := 'p'; END_STRUCT;\nEND_TYPE\n" +
        program("t : TON; c : CTU; p : Point; waiting : BOOL := FALSE; both : BOOL := FALSE;"
                "n : INT := 0; y : INT := 0;",
                "t(IN := TRUE, PT := T#30ms); c(CU := NOT c.Q AND n MOD 2 = 0, PV := 10);\n"
                "n := n + 1; waiting := NOT t.Q; y := p.x * 2 + c.CV;\n"
                "IF NOT t.Q AND c.CV > 1 THEN both := TRUE; END_IF;")));
    // Trace: scan 1 has n = 0, a rising CU and CV 1; scan 2 has n = 1 and no count; scan 3 has n =
    // 2 and CV 2. So y = 5 * 2 + 2 = 12, and both turns true once CV > 1 while the timer is still
    // running.
    m.scan(3);  // 20 ms; counted on scans 1 and 3
    EXPECT_TRUE(m.var("waiting").as_bool());
    EXPECT_TRUE(m.var("both").as_bool());
    EXPECT_EQ(m.num("y"), 12);
    m.scan(1);  // 30 ms
    EXPECT_FALSE(m.var("waiting").as_bool());
    // Known field types take part in the checks: arithmetic on a text field is refused.
    CompileResult bad = compile("TYPE\n  Point : STRUCT label : STRING; END_STRUCT;\nEND_TYPE\n" +
                                program("p : Point; n : INT;", "n := p.label + 1;"));
    // The whole diagnostic is pinned, source span included, so any change to the message text or
    // its position fails here.
    EXPECT_EQ(test::error_messages(bad),
              "error: incompatible types 'STRING' and 'DINT' for operator 'Add' at 109..120\n");
}

TEST(Behaviour, CtuCountsRisingEdgesOnly) {
    Machine m(test::must_compile(
        program("c1 : CTU; pulse : BOOL := FALSE; n : INT := 0; q : BOOL := FALSE;",
                "n := n + 1; pulse := (n = 2) OR (n = 3) OR (n = 5);\n"
                "c1(CU := pulse, PV := 2); q := c1.Q;")));
    // CTU counts edges, not high scans: CV reaches PV = 2, which sets Q.
    m.scan(6);  // pulse high on scans 2, 3 (one edge) and 5 (another)
    EXPECT_EQ(m.var("c1.CV"), PlcValue::Dint(2));
    EXPECT_TRUE(m.var("q").as_bool());
}

TEST(Behaviour, ArraysWithLowerBoundsAndTwoDimensions) {
    // Arrays are stored flat from index 0 whatever the lower bound: b[-2] is items[0] and b[2] is
    // items[4].
    auto m =
        run("a : ARRAY[1..3] OF INT; b : ARRAY[-2..2] OF INT; g : ARRAY[1..2, 0..2] OF INT;"
            "x : INT := 0; y : INT := 0; z : INT := 0; i : INT := 0; j : INT := 0;",
            "a[1] := 11; a[3] := 33; b[-2] := 5; b[2] := 9;\n"
            "FOR i := 1 TO 2 DO FOR j := 0 TO 2 DO g[i, j] := i * 10 + j; END_FOR; END_FOR;\n"
            "x := a[1] + a[3]; y := b[-2] * b[2]; z := g[2, 1];");
    const auto& a = m.var("a").items();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(m.num("x"), 44);
    EXPECT_EQ(m.num("y"), 45);
    EXPECT_EQ(m.num("z"), 21);
    const auto& b = m.var("b").items();
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(b.front(), PlcValue::Int(5));
    EXPECT_EQ(b.back(), PlcValue::Int(9));
    // Two dimensions are stored row by row: g[i, j] sits at (i - 1) * 3 + j, so g[2, 2] is at 3 +
    // 2 = 5 and holds 22.
    const auto& g = m.var("g").items();
    ASSERT_EQ(g.size(), 6u);
    EXPECT_EQ(g[0], PlcValue::Int(10));  // g[1, 0]
    EXPECT_EQ(g[5], PlcValue::Int(22));  // g[2, 2]
}

// An array that is a field of a structure is indexed by its own bounds, as a variable is.
TEST(Behaviour, ArrayFieldsOfStructuresKeepTheirLowerBounds) {
    CompiledProgram p = test::must_compile(
        "TYPE\n  Rec : STRUCT v : ARRAY[1..3] OF INT; g : ARRAY[1..2, 5..6] OF INT; END_STRUCT;\n"
        "END_TYPE\n" +
        program("r : Rec; first : INT := -1; last : INT := -1; corner : INT := -1;",
                "first := r.v[1]; last := r.v[3]; corner := r.g[2, 6];"));
    // The elements get their values in the program's initial value of r.
    ASSERT_FALSE(p.variable_slots.empty());
    ASSERT_EQ(p.variable_slots[0].name, "r");
    auto ints = [](std::initializer_list<int> values) {
        std::vector<PlcValue> out;
        for (int v : values) out.push_back(PlcValue::Int(static_cast<std::int16_t>(v)));
        return PlcValue::Array(std::move(out));
    };
    // The test sets the initial value of slot 0 directly, relying on r being the first slot, as
    // asserted above. g holds its four elements flat, so r.g[2, 6] reads position (2 - 1) * 2 + (6
    // - 5) = 3, which holds 4.
    p.variable_slots[0].value =
        PlcValue::Struct({StructField{"v", ints({10, 20, 30})}, StructField{"g", ints({1, 2, 3, 4})}});
    Machine m(std::move(p));
    m.scan();
    EXPECT_EQ(m.num("first"), 10);
    EXPECT_EQ(m.num("last"), 30);
    EXPECT_EQ(m.num("corner"), 4);
}

TEST(Behaviour, StringFunctions) {
    // FIND gives a 1-based position, so 'world' in 'Hello world' is at 7. t is overwritten last,
    // so CONCAT still read 'Hello'.
    auto m = run("s : STRING := ''; l : INT := 0; f : INT := 0; t : STRING := 'Hello';",
                 "s := CONCAT(t, ' world'); l := LEN(s); f := FIND(s, 'world'); t := LEFT(s, 4);");
    EXPECT_EQ(m.var("s"), PlcValue::String("Hello world"));
    EXPECT_EQ(m.num("l"), 11);
    EXPECT_EQ(m.num("f"), 7);
    EXPECT_EQ(m.var("t"), PlcValue::String("Hell"));
}

// The selection functions and ABS give values of their arguments' type, usable in arithmetic
// like any other; ABS of a REAL stays a REAL.
TEST(Behaviour, SelectionFunctionsAndAbsInArithmetic) {
    // Trace: s = 5 + 1 = 6; l = LIMIT(0, 3, 2) * 10 = 20, plus SEL(TRUE, b, c) = 5, minus MIN = 3,
    // gives 22; a = |3 - 5| + 5 = 7; x = 2.5 * 2.0 = 5.0.
    auto m = run("b : DINT := 3; c : DINT := 5; r : REAL := -2.5; s : DINT; l : DINT; a : DINT; "
                 "x : REAL;",
                 "s := MAX(b, c) + 1; l := LIMIT(0, b, 2) * 10 + SEL(TRUE, b, c) - MIN(b, c); "
                 "a := ABS(b - c) + MAX(b, c); x := ABS(r) * 2.0;");
    EXPECT_EQ(m.num("s"), 6);
    EXPECT_EQ(m.num("l"), 22);
    EXPECT_EQ(m.num("a"), 7);
    EXPECT_DOUBLE_EQ(m.num("x"), 5.0);
}

TEST(Behaviour, StructFieldsAndEnums) {
    // Without an initialiser, m starts at the first enum value, so idle is true before m is set to
    // Run.
    Machine m(test::must_compile(
        "TYPE\n  Point : STRUCT x : INT := 5; y : INT; END_STRUCT;\n  Mode : (Idle, Run, "
        "Stop);\nEND_TYPE\n" +
        program("p : Point; m : Mode; r : INT := 0; running : BOOL := FALSE; idle : BOOL := FALSE;",
                "idle := m = Mode.Idle; p.y := p.x + 2; r := p.y; m := Mode.Run;\n"
                "running := m = Mode.Run;")));
    m.scan();
    EXPECT_EQ(m.num("r"), 7);
    EXPECT_TRUE(m.var("idle").as_bool());
    EXPECT_TRUE(m.var("running").as_bool());
    EXPECT_EQ(m.var("m"), PlcValue::Enum("Run"));
}

TEST(Behaviour, BareEnumValuesSharedDeclarationsAndCounterInputsInOrder) {
    // Trace: st goes Idle to Running on scan 1, steps reaches 2 on scan 3 and moves to Done, and
    // hits counts scans 4 and 5. The shared declaration gives b the 20000 too. The positional call
    // passes CU, then the reset input, then PV.
    Machine m(test::must_compile(
        "\xEF\xBB\xBFTYPE\n  State : (Idle, Running, Done);\nEND_TYPE\n" +
        program("st : State := Idle; a, b : DINT := 20000; steps, hits : INT := 0;"
                "c : CTU; pulse : BOOL;",
                "CASE st OF\n"
                "  Idle: st := Running;\n"
                "  Running: steps := steps + 1; IF steps = 2 THEN st := Done; END_IF;\n"
                "  Done: hits := hits + 1;\n"
                "END_CASE;\n"
                "a := a + 1; pulse := NOT pulse; c(pulse, FALSE, 100);")));
    m.scan(5);
    EXPECT_EQ(m.var("st"), PlcValue::Enum("Done"));
    EXPECT_EQ(m.num("steps"), 2);
    EXPECT_EQ(m.num("hits"), 2);
    EXPECT_EQ(m.num("a"), 20005);
    EXPECT_EQ(m.num("b"), 20000);
    EXPECT_EQ(m.var("c.CV"), PlcValue::Dint(3));  // rising edges on scans 1, 3 and 5
}

TEST(Behaviour, LinkedUnitsHaveTheirOwnTimers) {
    // The second unit's timer runs with IN FALSE every scan; sharing an instance with the
    // first unit's timer would reset it each scan.
    CompileResult r = compile_multi({{"a.st",
                                      "PROGRAM A\nVAR t : TON; q : BOOL := FALSE; END_VAR\n"
                                      "t(IN := TRUE, PT := T#20ms); q := t.Q; Fb();\nEND_PROGRAM"},
                                     {"b.st",
                                      "FUNCTION_BLOCK Fb\nVAR t : TON; END_VAR\nt(IN := FALSE, PT "
                                      ":= T#1s);\nEND_FUNCTION_BLOCK"}});
    ASSERT_TRUE(r.success) << test::diagnostics_text(r);
    // Five scans of 10 ms pass A's 20 ms preset, which a timer reset on every scan by Fb could
    // never do.
    Machine m(std::move(*r.module));
    m.scan(5);
    EXPECT_TRUE(m.var("q").as_bool());
}

TEST(Behaviour, DwordKeepsAll32Bits) {
    // 16#FFFFFFFF must keep every bit as an unsigned value, and 70000 exceeds 16 bits, so reading
    // it back exactly as a REAL shows that d is not narrowed.
    auto m = run("d : DWORD := 70000; e : DWORD := 16#FFFFFFFF; r : REAL := 0.0;", "r := d + 0;");
    EXPECT_EQ(m.var("e"), PlcValue::Dword(0xFFFFFFFFu));
    EXPECT_EQ(m.num("r"), 70000.0);
}

TEST(Behaviour, NumericVariablesKeepTheirDeclaredType) {
    // Integers compute in 32 bits, Reals in single precision; a store converts back to the
    // variable's type.
    auto m =
        run("i : INT := 0; c : INT := 0; w : INT := 32767; d : DINT := 0; nan : DINT := 5;"
            "neg : DINT := 0; r : REAL := 0.0; b : BYTE := 0; s : STRING := '';"
            "a : ARRAY[0..2] OF INT; ok : BOOL := FALSE;",
            "FOR i := 1 TO 3 DO c := c + 1; a[1] := a[1] + 1; END_FOR;\n"
            "w := w + 1; d := 7.9; neg := -7.9; nan := 0.0 / 0.0; r := c + 1; b := 255 + 2;\n"
            "s := INT_TO_STRING(i); ok := c > 2;");
    EXPECT_EQ(m.var("i"), PlcValue::Int(4));
    EXPECT_EQ(m.var("c"), PlcValue::Int(3));
    EXPECT_EQ(m.var("w"), PlcValue::Int(-32768));  // wraps like the low 16 bits
    EXPECT_EQ(m.var("d"), PlcValue::Dint(7));      // truncated toward zero
    EXPECT_EQ(m.var("neg"), PlcValue::Dint(-7));
    EXPECT_EQ(m.var("nan"), PlcValue::Dint(0));
    EXPECT_EQ(m.var("r"), PlcValue::Real(4.0f));
    EXPECT_EQ(m.var("b"), PlcValue::Byte(1));
    EXPECT_EQ(m.var("s"), PlcValue::String("4"));
    EXPECT_EQ(m.var("a").items()[1], PlcValue::Int(3));
    EXPECT_EQ(m.var("ok"), PlcValue::Bool(true));

    // The watch list pairs each variable with its declared type name and display text; a REAL is
    // shown with two decimals.
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& w : m.vm->watched_variables())
        if (w.name == "i" || w.name == "c" || w.name == "d" || w.name == "r")
            rows.emplace_back(w.name, w.type_name + " " + w.display_value);
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"i", "INT 4"}, {"c", "INT 3"}, {"d", "DINT 7"}, {"r", "REAL 4.00"}}));
}

TEST(Behaviour, StructFieldIncrementKeepsTheFieldType) {
    // Two scans take n from 32766 to 32767 and then wrap it to -32768, and add 1 ms twice to t.
    Machine m(test::must_compile(
        "TYPE\n  Counter : STRUCT n : INT := 32766; t : TIME; END_STRUCT;\nEND_TYPE\n" +
        program("k : Counter;", "k.n := k.n + 1; k.t := k.t + T#1ms;")));
    m.scan(2);
    const auto& f = m.var("k").fields();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].value, PlcValue::Int(-32768));
    EXPECT_EQ(f[1].value, PlcValue::Time(2));  // TIME sums stay TIME
}

}  // namespace
}  // namespace brannox::stc

namespace brannox::stc {
namespace {

// A scan without breakpoints runs fused sequences; the debugger runs every instruction alone.
// Both must leave the same values behind.
TEST(Behaviour, FusedScanMatchesInstructionByInstructionRun) {
    // The cases only compare the two run modes with each other, not with fixed numbers. The third
    // case deliberately uses indexes outside 0..4 and a DINT overflow, so both modes must treat
    // those alike.
    const std::pair<const char*, const char*> cases[] = {
        {"flags : ARRAY[0..99] OF BOOL; i : INT := 0; j : INT := 0; count : INT := 0;",
         "FOR i := 0 TO 99 DO flags[i] := TRUE; END_FOR; FOR i := 2 TO 9 DO IF flags[i] THEN\n"
         "j := i * i; WHILE j <= 99 DO flags[j] := FALSE; j := j + i; END_WHILE; END_IF;\n"
         "END_FOR; FOR i := 0 TO 99 DO IF flags[i] THEN count := count + 1; END_IF; END_FOR;"},
        {"i : DINT := 0; j : DINT := 0; acc : DINT := 0; r : REAL := 0.5; w : INT := 32000;",
         "FOR i := 1 TO 30 DO FOR j := 1 TO 30 DO acc := acc + (i * j - j * i) + i - j + 1;\n"
         "r := r * 1.5 - j; w := w + 100; END_FOR; END_FOR;"},
        {"a : ARRAY[0..4] OF INT; k : INT := -1; x : INT := 0; s : STRING := 'b'; t : BOOL;"
         "u : BOOL; d : DINT := 2147483647; e : REAL := 0.0;",
         "a[k] := 5; a[5] := 6; a[2] := 7.8; x := a[k] + a[2]; t := s < 'c'; u := s = 'b';\n"
         "IF a[9] THEN x := 99; END_IF; d := d + 1; e := d - 1; WHILE x < 100 DO x := x * 2;\n"
         "END_WHILE;"},
    };
    for (const auto& [vars, body] : cases) {
        Machine fused(test::must_compile(program(vars, body)));
        Machine plain(test::must_compile(program(vars, body)));
        fused.scan(2);
        // Each resume() is expected to complete one full scan. This machine's clock never
        // advances, which does not matter here because none of the bodies uses a timer.
        for (int scan = 0; scan < 2; ++scan) {
            auto r = plain.vm->resume();
            ASSERT_TRUE(r.ok()) << r.error();
            ASSERT_EQ(r.value().kind, rt::DebugOutcome::Kind::Completed);
        }
        EXPECT_EQ(fused.vm->snapshot_variables(), plain.vm->snapshot_variables()) << body;
    }
}

}  // namespace
}  // namespace brannox::stc
