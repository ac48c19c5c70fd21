// The fused ops of a scan without breakpoints against the instructions one by one: compiled
// programs run in scans and, in a second machine, as debugger runs (which never use the fused
// ops) must leave every variable with the same variant and the same bits.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brannox/rt/vm.hpp"
#include "brannox/stc/compiler.hpp"
#include "compiled_helpers.hpp"
#include "program_builder.hpp"

namespace brannox::rt {
namespace {

using stc::Opcode;
using stc::PlcValue;
using testing::compile_or_fail;

struct Case {
    const char* name;
    const char* source;
    std::vector<std::pair<std::string, PlcValue>> forced = {};
    int scans = 3;
};

std::vector<std::pair<std::string, PlcValue>> variables(const Vm& vm) {
    std::vector<std::pair<std::string, PlcValue>> out;
    for (auto& row : vm.watched_variables()) out.emplace_back(row.name, row.value);
    return out;
}

std::string describe(const std::vector<std::pair<std::string, PlcValue>>& vars) {
    std::string out;
    for (const auto& [name, value] : vars)
        out += name + " = " + stc::plc_value_debug_text(value) + "\n";
    return out;
}

// One program in two machines, the fast road and the plain one, changed alike between scans.
struct BothRoads {
    explicit BothRoads(const char* source)
        : fast(compile_or_fail(source), RuntimeConfig{10, 10000}),
          plain(compile_or_fail(source), RuntimeConfig{10, 10000}) {}
    void force(const std::string& name, const PlcValue& value) {
        ASSERT_TRUE(fast.vm_force_variable(name, value));
        ASSERT_TRUE(plain.vm_force_variable(name, value));
    }
    void unforce(const std::string& name) {
        fast.vm_unforce_variable(name);
        plain.vm_unforce_variable(name);
    }
    void set_breakpoint_line(std::uint64_t line) {
        fast.set_breakpoint_line(line);
        plain.set_breakpoint_line(line);
    }
    void clear_breakpoint_line(std::uint64_t line) {
        fast.clear_breakpoint_line(line);
        plain.clear_breakpoint_line(line);
    }
    Vm fast;
    Vm plain;
};

const Case kCases[] = {
    {"arithmetic_trees_and_division_by_zero", R"(
PROGRAM P
VAR
    a : DINT := 7; b : DINT := 0; c : DINT := -3;
    r : REAL := 0.0; q : REAL := 0.0; nz : REAL := 1.0;
    d : DINT := 0; e : DINT := 0; f : DINT := 0; g : DINT := 0;
END_VAR
r := a / b + 1.0;
q := (a + c) / (b * a) - a;
d := a * 3 - b / a + 2;
e := (a + 1) * (a - 2) - a * c + 11;
f := a * a - c * c * c + (a - c) * 4 - 1;
g := 17 / 4 + a / b;
nz := c * b;
a := a + 1;
END_PROGRAM
)"},
    {"integer_results_wrap_before_tests_and_division", R"(
PROGRAM P
VAR
    x : DINT := 100000007; y : DINT := 65536; hits : DINT := 0; q : DINT := 0; i : INT := 300;
    w : WORD := 65535; d : DWORD := 4294967295; r : REAL := 0.0; seven : DINT := 7;
    k : DINT := 0;
END_VAR
IF x * x < 0 THEN hits := hits + 1; END_IF;
IF y * y = 0 THEN hits := hits + 10; END_IF;
q := (y * y + 6) / 3 - x MOD 7;
IF (x * 22 - 1) / 2 < 0 THEN hits := hits + 100; END_IF;
IF i * i > 32767 THEN hits := hits + 1000; END_IF;
r := (seven / 2) * 1.5 + seven * 2 - w / 3;
IF (seven / 2) * 1.5 + seven * 2 > 18.75 THEN hits := hits + 10000; END_IF;
d := d + w * 3 - i;
FOR k := 2147483640 TO 2147483646 DO x := x + k / 1000; END_FOR;
x := x + 16777216;
END_PROGRAM
)"},
    {"mixed_variants", R"(
PROGRAM P
VAR
    a : DINT := 70000; i : INT := 3; w : WORD := 65535; t : TIME := T#1500ms;
    x : BOOL := TRUE; r : REAL := 2.5; d : DINT := 0; k : INT := 0;
END_VAR
d := w + i * 2 - a;
t := t + t - T#250ms;
d := w * 2 + a - i;
k := i * 2 + w;
x := a * i - a * i;
r := r * i + a - w;
w := w + 1;
i := i * i - 1;
END_PROGRAM
)"},
    {"overflow_into_int_and_past_exact_floats", R"(
PROGRAM P
VAR
    i : INT := 7; j : INT := 0; big : DINT := 16777215; e : DINT := 0; f : DINT := 0;
    g : DINT := 0; h : DINT := 0; m : DINT := 2000000000; n : DINT := 0;
END_VAR
i := i * 5000 + 3;
j := big * 2 - 5;
e := big + 1;
f := big + 2;
g := big * big - big;
h := 16777217 + 1 - 1;
n := m * 2 + m;
big := big + 3;
END_PROGRAM
)"},
    {"arrays_in_and_out_of_range", R"(
PROGRAM P
VAR
    arr : ARRAY[0..4] OF INT; k : DINT := 0; s : DINT := 0; z : DINT := 0;
    flags : ARRAY[0..9] OF BOOL;
END_VAR
FOR k := -1 TO 7 DO
    arr[k] := arr[k - 1] + k * 2;
    flags[k] := TRUE;
END_FOR;
s := 0;
FOR k := 0 TO 12 DO
    IF flags[k] THEN
        s := s + arr[k];
    END_IF;
END_FOR;
z := arr[9] + arr[2];
END_PROGRAM
)"},
    {"forced_variables",
     R"(
PROGRAM P
VAR
    i : DINT := 0; n : DINT := 0; s : DINT := 0; t : DINT := 0;
END_VAR
FOR i := 1 TO 5 DO
    n := n + 1;
    s := s + i * n - 1;
END_FOR;
t := n * 2 + s - i;
END_PROGRAM
)",
     {{"n", PlcValue::Dint(40)}}},
    {"compare_and_jump_of_real_and_dint", R"(
PROGRAM P
VAR
    r : REAL := 0.0; d : DINT := 5; hits : DINT := 0; misses : DINT := 0; loops : DINT := 0;
END_VAR
WHILE r + 0.5 < d DO
    r := r + 0.75;
    loops := loops + 1;
END_WHILE;
IF r * 2.0 > d + 1 THEN hits := hits + 1; ELSE misses := misses + 1; END_IF;
IF d * 2 - 3 = 7 THEN hits := hits + 10; END_IF;
IF d / 0 <> d / 0 THEN hits := hits + 100; END_IF;
IF d * d >= 25 THEN hits := hits + 1000; END_IF;
IF r <= d THEN misses := misses + 10; END_IF;
d := d + 1;
END_PROGRAM
)"},
    {"loops_with_exit_and_steps", R"(
PROGRAM P
VAR
    i : INT := 0; s : DINT := 0; k : DINT := 1; n : DINT := 0; down : DINT := 0;
    acc : DINT := 0; j : DINT := 0; r : REAL := 0.0;
END_VAR
s := 0;
FOR i := 1 TO 100 DO
    IF i * i > 50 THEN EXIT; END_IF;
    s := s + i;
END_FOR;
k := 1;
WHILE k < 100000 DO
    k := k * 3;
END_WHILE;
n := 0;
REPEAT
    n := n + 7;
UNTIL n - 3 > 60
END_REPEAT;
FOR down := 20 TO 1 BY -3 DO
    acc := acc + down;
END_FOR;
FOR i := 1 TO 30 DO
    FOR j := 1 TO 30 DO
        acc := acc + (i * j - j * i) + i - j + 1;
    END_FOR;
END_FOR;
r := 0.0;
WHILE r < 3.0 DO
    r := r + 0.1;
END_WHILE;
END_PROGRAM
)"},
    {"sieve", R"(
PROGRAM P
VAR
    flags : ARRAY[0..199] OF BOOL; i : INT := 0; j : INT := 0; count : INT := 0;
END_VAR
FOR i := 0 TO 199 DO
    flags[i] := TRUE;
END_FOR;
flags[0] := FALSE;
flags[1] := FALSE;
FOR i := 2 TO 14 DO
    IF flags[i] THEN
        j := i * i;
        WHILE j <= 199 DO
            flags[j] := FALSE;
            j := j + i;
        END_WHILE;
    END_IF;
END_FOR;
count := 0;
FOR i := 0 TO 199 DO
    IF flags[i] THEN
        count := count + 1;
    END_IF;
END_FOR;
END_PROGRAM
)"},
    // Jump tables: lists, ranges, a label held twice (the first branch wins), an empty range,
    // values below, between and above the labels, an INT selector and ELSE.
    {"case_tables", R"(
PROGRAM P
VAR
    s : DINT := 0; n : INT := 0; r : DINT := 0; q : DINT := 0; w : DINT := 0;
END_VAR
r := 0;
FOR s := -5 TO 45 DO
    CASE s OF
        0: r := r + 1;
        1, 2: r := r + 10;
        3..5: r := r + 100;
        6, 8..9, 12: r := r + 1000;
        9..11: r := r + 10000;
        20..19: r := r - 1;
        30, -3: r := r * 3 - s;
    ELSE
        r := r + s;
    END_CASE;
END_FOR;
FOR n := -2 TO 8 DO
    CASE n OF
        1: q := q + n;
        2..4: q := q * 2;
        5, 7: q := q - 3;
    END_CASE;
    CASE w OF
        0: w := 1;
        1: w := 2;
        2: w := 0;
    END_CASE;
END_FOR;
END_PROGRAM
)"},
    {"element_stores_of_computed_values_and_tests_against_sums", R"(
PROGRAM P
VAR
    arr : ARRAY[1..8] OF DINT; r : ARRAY[0..3] OF REAL; j : INT := 1; t : DINT := 0;
    x : REAL := 1.5; n : DINT := 0; w : WORD := 16#0002; flags : ARRAY[0..4] OF BOOL;
END_VAR
FOR j := 0 TO 6 DO
    IF flags[j] THEN
        n := n + 1;
    END_IF;
    flags[j - 1] := NOT flags[j];
END_FOR;
FOR j := 1 TO 7 DO
    arr[j] := arr[j + 1] + j * 3;
    arr[j + 1] := t - arr[j];
    t := t + 1;
END_FOR;
arr[9] := 5 + t;
arr[0] := t * 2;
arr[t - 6] := arr[t - 5] * arr[t - 4] - 1;
r[j MOD 4] := x * 2.0 + arr[2];
r[1] := INT_TO_REAL(j) / 3.0;
r[w] := x - r[1];
arr[t MOD 8 + 1] := LEN('abc') + arr[1];
IF j <= 100 - t THEN n := n + 1; END_IF;
IF t MOD 2 <> 1 THEN n := n + 10; END_IF;
IF x > t - 7 THEN n := n + 100; END_IF;
WHILE n > 3 - t DO n := n - 1; END_WHILE;
END_PROGRAM
)",
     {},
     4},
    {"constant_right_operands", R"(
PROGRAM P
VAR
    i : INT := 32767; d : DINT := -2147483648; r : REAL := 1.5; k : DINT := 0; n : DINT := 0;
    q : DINT := 0; m : INT := -7; x : REAL := 0.0; w : WORD := 16#FFFF; b : BOOL;
END_VAR
i := i + 1;
d := d - 1;
q := d / -1 + m MOD 0 + m / 0 + m MOD -1 + m MOD 3;
k := d * 2 + 70000;
m := m * 5000;
x := r * 2.0 - r / 0.0 + x / 4.0;
r := r + 1;
IF m > -30000 THEN n := n + 1; END_IF;
IF d <> 2147483647 THEN n := n + 10; END_IF;
IF r >= 2.5 THEN n := n + 100; END_IF;
IF x < 1.0E30 THEN n := n + 1000; END_IF;
b := i = -32768;
b := b AND (w > 65534);
FOR k := 10 TO 1000000 BY 7 DO
    IF k >= 40 THEN EXIT; END_IF;
    n := n + k MOD 4;
END_FOR;
FOR q := 5 TO 12 DO n := n + q; END_FOR;
WHILE k > -3 DO k := k - 20; END_WHILE;
END_PROGRAM
)",
     {{"m", PlcValue::Int(-7)}},
     3},
    {"computed_left_operands_and_constant_right_ones", R"(
PROGRAM P
VAR
    a : DINT := 2147483000; b : DINT := 700; i : INT := 32000; j : INT := -9; n : DINT := 0;
    r : REAL := 1.25; q : REAL := 0.0; z : DINT := 0; y : INT := 0; w : WORD := 16#00FF;
END_VAR
z := (a + b) * 3;
y := (i - j) * 2;
z := (a - b) / 0 + (a * b) MOD -1 + (i + j) MOD 7;
q := (r * 2.0) / 0.0;
q := (r + q) - 0.5;
IF (i + j) > -5 THEN n := n + 1; END_IF;
IF (r * r) <= 1.5625 THEN n := n + 10; END_IF;
IF (a + 1) = -2147483647 THEN n := n + 100; END_IF;
IF (w AND 16#000F) > 3 THEN n := n + 1000; END_IF;
z := z + (b + n) * 5 - 3;
END_PROGRAM
)",
     {{"b", PlcValue::Dint(-700)}},
     3},
    {"a_variable_plus_or_minus_an_arithmetic", R"(
PROGRAM P
VAR
    acc : DINT := 2147483000; i : INT := 32000; n : INT := -7; z : DINT := 0; y : INT := 0;
    r : REAL := 0.5; q : REAL := 0.0; f : DINT := 3; w : WORD := 16#FFFF; t : DINT := 5;
    zero : DINT := 0;
END_VAR
acc := acc + f * 1000;
y := i + n * 200;
i := i - n MOD 3;
z := t - t / zero;
z := z + t MOD zero;
z := acc - n / -1;
q := r + r * 2.0;
q := q - r / 0.0;
r := q + r - 0.25;
t := r + f * 2;
f := f + w * 2;
z := t + 7 MOD n;
acc := acc + acc * acc;
END_PROGRAM
)",
     {{"t", PlcValue::Dint(9)}},
     3},
    {"contacts_in_series_and_in_parallel", R"(
PROGRAM P
VAR
    a : BOOL := TRUE; b : BOOL := FALSE; c : BOOL := TRUE; d : BOOL := FALSE;
    q : BOOL; r : BOOL; s : BOOL; n : DINT := 0; w : WORD := 16#00F0; v : WORD := 16#0FF0;
    x : WORD; i : INT := 3;
END_VAR
q := a AND NOT b;
r := NOT c OR d;
s := (a OR b) AND NOT (c AND d);
q := q OR NOT (a XOR s);
IF a AND NOT d THEN n := n + 1; END_IF;
IF NOT b AND c THEN n := n + 10; END_IF;
IF (a AND b) OR NOT c THEN n := n + 100; END_IF;
IF NOT (i > 2) AND a THEN n := n + 1000; END_IF;
r := NOT (a AND c);
x := w AND NOT v;
x := x OR NOT w;
d := NOT d;
b := a AND NOT b;
END_PROGRAM
)",
     {{"c", PlcValue::Bool(false)}},
     4},
    {"text_built_ins_of_variables_and_constants", R"(
PROGRAM P
VAR
    s : STRING := 'hello'; t : STRING := ''; u : STRING := 'a'; e : STRING := '';
    n : DINT := 0; m : INT := 2; f : DINT := 0; w : WORD := 16#0003;
END_VAR
t := CONCAT(s, 'xy');
s := RIGHT(t, 5);
n := n + LEN(t) + FIND(t, 'lo') + LEN(MID(t, 2, 3)) + LEN(LEFT(t, m));
u := CONCAT('<', u, s, '>');
f := FIND('abcabc', 'ca') + LEN('') + LEN(e) + FIND(e, 'x');
e := INSERT(s, 'ZZ', 2);
e := DELETE(e, 1, 1);
e := REPLACE(e, 'q', 3, w);
t := LEFT(s, -1);
t := MID(e, 0, 9999);
IF LEN(u) > 30 THEN
    u := 'a';
END_IF;
END_PROGRAM
)",
     {},
     5},
    // Text results written into the variable's own text (also when it is an argument, or
    // shared with another variable, which must keep its text), LEN of results counted without
    // them, integer results added to what lies below on the stack.
    {"text_results_in_place_and_counted", R"(
PROGRAM P
VAR
    s : STRING := 'abcdef'; t : STRING := ''; u : STRING := ''; e : STRING := '';
    g : STRING := 'Grüße'; n : DINT := 0; i : INT := 5; r : REAL := 0.5; m : DINT := -1;
    c : STRING := 'const';
END_VAR
u := t;
t := CONCAT(t, 'x');
s := LEFT(s, 4);
s := MID(s, 2, 2);
s := CONCAT(s, 'yz');
e := CONCAT('<', e);
c := RIGHT(c, 9);
u := CONCAT(u, u);
g := RIGHT(g, 3);
n := n + LEN(CONCAT(t, s)) - LEN(MID(t, 0, 2)) + LEN(LEFT(e, m)) - FIND(t, 'xx');
n := n - LEN(RIGHT(g, 0)) + LEN(MID(s, 100, 3)) + LEN(CONCAT(e, ''));
i := i + LEN(t) - FIND(s, 'z');
r := r + LEN(s) - LEN(LEFT(t, 2));
m := LEN(MID(g, 2, 2)) + FIND(g, 'ß');
IF LEN(t) > 40 THEN t := ''; END_IF;
IF LEN(e) > 12 THEN e := LEFT(e, 1); END_IF;
END_PROGRAM
)",
     {},
     8},
    // Bit-string expressions in registers: shifts and rotations by 0, by the width and beyond,
    // by negative and computed counts, of bit strings and of integers; logic of bit strings
    // with integers (sign-extended) and literals; conversions and wrapped sums in between;
    // results of every width stored into variables of other variants.
    {"bit_string_expressions", R"(
PROGRAM P
VAR
    w : WORD := 16#1234; d : DWORD := 16#89ABCDEF; b : BYTE := 16#81; i : INT := -3;
    k : DINT := 0; n : DINT := 0; m : INT := 0; c : INT := 16; e : DWORD := 0;
    x : WORD := 0; y : BYTE := 0;
END_VAR
FOR k := 0 TO 40 DO
    w := ROL(w, 3) XOR 16#00FF;
    w := (w AND 16#F0F0) OR SHR(w, 4);
    d := ROR(d, 5) XOR SHL(d, 2);
    d := d OR 16#00010000 AND NOT d;
    n := n + WORD_TO_INT(w AND 16#000F) + DWORD_TO_INT(d AND 16#0000000F);
    x := x XOR (SHL(w, k) OR SHR(w, k));
    e := e + (ROL(d, k) XOR ROR(d, k)) + SHL(INT_TO_DWORD(k), 1);
    y := y XOR (ROR(b, k) AND NOT SHL(b, 1));
    m := m + (SHL(i, k) XOR (w AND i));
    e := e XOR SHL(w, 16) OR ROL(w, 0) XOR ROR(d, 32) OR SHR(d, 33) XOR ROL(d, 33) OR ROR(b, 8);
    n := n - DWORD_TO_INT(SHL(d, c) XOR SHR(d, -1)) * 3 + SHL(k, 30) + WORD_TO_INT(NOT w);
    x := x + (INT_TO_WORD(i * 1000 - k) XOR ROL(w, c) XOR ROR(w, m));
    y := y + (b XOR i AND 16#FF OR SHL(b, k MOD 9));
    b := b + 1;
    c := c - 1;
END_FOR;
END_PROGRAM
)"},
    {"forced_bit_strings", R"(
PROGRAM P
VAR w : WORD := 16#00F0; v : WORD := 16#0F0F; n : DINT := 0; END_VAR
w := ROL(w, 3) XOR v AND 16#FF00;
v := SHR(w, 1) OR SHL(v, 2);
n := n + WORD_TO_INT(w AND v) + WORD_TO_INT(NOT v);
END_PROGRAM
)",
     {{"v", PlcValue::Word(0xABCD)}},
     3},
    {"forced_text_variables", R"(
PROGRAM P
VAR s : STRING := 'abc'; t : STRING := 'q'; n : DINT := 0; END_VAR
t := CONCAT(s, t);
s := LEFT(t, 2);
n := n + LEN(CONCAT(s, t)) + LEN(s);
END_PROGRAM
)",
     {{"s", PlcValue::String("forced")}},
     3},
    // Divisions by a power of two are done as multiplications by its reciprocal: the same
    // results, down into the subnormal numbers and up to the largest, with either sign.
    {"real_division_by_powers_of_two", R"(
PROGRAM P
VAR
    a : REAL := 3.0E-38; b : REAL := 3.0E38; c : REAL := -7.5; d : REAL := 1.0E-45;
    e : REAL := 0.0; f : REAL := 0.0; g : REAL := 0.0; h : REAL := 0.0; q : REAL := 0.1;
END_VAR
e := a / 1024.0;
f := b / 0.25 + c / 0.5;
g := (a / 4.0 - d / 2.0) / 8.0;
h := h + q / 16.0;
a := a / 2.0;
b := b / -2.0;
c := c / 3.0;
q := q - d / 4.0;
END_PROGRAM
)",
     {},
     6},
    // A force decodes the machine again from its packed instructions: operands of every size
    // and sign (constants at the ends of their ranges, jumps back) come back as they were.
    {"extreme_operands_decoded_again_after_a_force", R"(
PROGRAM P
VAR
    hi : DINT := 2147483647; lo : DINT := -2147483648; d : DWORD := 16#FFFFFFFF;
    i : INT := -32768; k : DINT := 0; s : DINT := 0; f : DINT := 5; r : REAL := -1.0E30;
END_VAR
s := hi + lo + 2147483647 - (-2147483647) + i - (-32768) + f;
FOR k := 100000 TO -100000 BY -33333 DO s := s + k * 3 - 1000000; END_FOR;
d := d XOR 16#80000001;
r := r * 0.5 - 3.4E38 / 2.0E38;
i := i + 1;
END_PROGRAM
)",
     {{"f", PlcValue::Dint(-123456789)}},
     3},
    // MUX gives no guess of its result's variant: the ops chosen for an integer meet a REAL
    // and hand over to the instructions (in the first statements, ops reading a variable in
    // place; in the last, ops on the stack alone).
    {"stack_values_of_an_unforeseen_variant", R"(
PROGRAM P
VAR
    k : INT := 0; r1 : REAL := 1.5; r2 : REAL := 2.5; y : REAL := 0.0; z : DINT := 0;
    n : DINT := 4; b : BOOL := FALSE; c : INT := 0; w : WORD := 16#00F0;
END_VAR
y := MUX(k, r1, r2) + n;
b := MUX(k, r1, r2) < n;
IF MUX(k, r1, r2) > n THEN c := c + 1; ELSE c := c + 2; END_IF;
z := MUX(k, n, n) + n;
y := MUX(k, r1, r2) * 2 + MUX(k, r1, r2) / n;
y := y + (MUX(k, r1, r2) - MUX(k, n, z)) * (MUX(k, z, n) + MUX(k, r1, r2));
w := MUX(k, w, w) AND MUX(k, w, 16#0F0F);
k := 1 - k;
END_PROGRAM
)",
     {},
     4},
};

TEST(FusedDifferential, ScansAndDebuggerRunsLeaveTheSameVariables) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BothRoads roads(c.source);
        auto& [fast, plain] = roads;
        for (const auto& [name, value] : c.forced) roads.force(name, value);
        for (int scan = 0; scan < c.scans; ++scan) {
            auto scanned = fast.run_scan_cycle();
            ASSERT_TRUE(scanned) << scanned.error();
            auto stepped = plain.resume();
            ASSERT_TRUE(stepped) << stepped.error();
            ASSERT_EQ(stepped->kind, DebugOutcome::Kind::Completed);
            const auto a = variables(fast), b = variables(plain);
            ASSERT_TRUE(a == b) << "scan " << scan << "\nfused:\n"
                                << describe(a) << "one by one:\n"
                                << describe(b);
        }
    }
}

// Scans of `source` until one fails: the fast road fails as the instructions one by one do, with
// the same error (holding `expected`), at the same pc and line.
void expect_same_text_failure(const char* source, const char* expected) {
    Vm fast(compile_or_fail(source), RuntimeConfig{10, 100000});
    Vm plain(compile_or_fail(source), RuntimeConfig{10, 100000});
    for (int scan = 0; scan < 25; ++scan) {
        auto a = fast.run_scan_cycle();
        auto b = plain.resume();
        ASSERT_EQ(static_cast<bool>(a), static_cast<bool>(b)) << "scan " << scan;
        if (!a) {
            EXPECT_EQ(a.error(), b.error());
            EXPECT_NE(a.error().find(expected), std::string::npos) << a.error();
            EXPECT_EQ(fast.current_pc(), plain.current_pc());
            EXPECT_EQ(fast.current_line(), plain.current_line());
            return;
        }
        ASSERT_TRUE(variables(fast) == variables(plain)) << "scan " << scan;
    }
    FAIL() << "the text never failed";
}

// A text built-in that fails on the fast road reports the error of the instruction itself,
// exactly as the instructions one by one do.
TEST(FusedDifferential, AFailingTextCallStopsAtTheBuiltIn) {
    expect_same_text_failure(R"(
PROGRAM P
VAR s : STRING := 'x'; n : DINT := 0; END_VAR
n := n + 1;
s := CONCAT(s, s);
END_PROGRAM
)",
                             "CONCAT: text result of 2097152 bytes is too long");
}

// LEN of a text result is counted without the text, but a CONCAT too long still fails there.
TEST(FusedDifferential, ATooLongTextFailsAlsoWhenOnlyItsLengthIsUsed) {
    expect_same_text_failure(R"(
PROGRAM P
VAR s : STRING := 'x'; n : DINT := 0; END_VAR
n := n + LEN(CONCAT(s, s, s));
s := CONCAT(s, s);
END_PROGRAM
)",
                             "CONCAT: text result of");
}

// Bit-string statements one after the other run as one op; a variable forced or released
// between scans (the machine is decoded again) cuts the run where the store no longer is one.
TEST(FusedDifferential, ForcingBetweenScansCutsARunOfBitStringStatements) {
    const char* const source = R"(
PROGRAM P
VAR w : WORD := 16#1234; x : WORD := 0; d : DWORD := 16#89ABCDEF; n : DINT := 0; END_VAR
w := ROL(w, 3) XOR 16#00FF;
x := (w AND 16#F0F0) OR SHR(x, 4);
d := ROR(d, 5) XOR SHL(d, 2) XOR x;
n := n + WORD_TO_INT(x AND 16#000F) + DWORD_TO_INT(d AND 16#0000000F);
w := w XOR x;
END_PROGRAM
)";
    BothRoads roads(source);
    auto& [fast, plain] = roads;
    for (int scan = 0; scan < 6; ++scan) {
        if (scan == 2) roads.force("x", PlcValue::Word(0x8001));
        if (scan == 4) roads.unforce("x");
        auto scanned = fast.run_scan_cycle();
        ASSERT_TRUE(scanned) << scanned.error();
        auto stepped = plain.resume();
        ASSERT_TRUE(stepped) << stepped.error();
        const auto a = variables(fast), b = variables(plain);
        ASSERT_TRUE(a == b) << "scan " << scan << "\nfused:\n"
                            << describe(a) << "one by one:\n"
                            << describe(b);
    }
}

// However many bit-string statements follow one another (and run as one op), each computes
// from its own operands: the run neither runs out of registers nor mixes one statement's
// values into the next.
TEST(FusedDifferential, ALongRunOfBitStringStatementsGivesEachItsOwnResult) {
    constexpr int kStatements = 200;
    std::string source = "PROGRAM P\nVAR\n    a : WORD := 16#00FF; b : WORD := 16#0F0F;\n";
    for (int i = 0; i < kStatements; ++i) source += "    v" + std::to_string(i) + " : WORD;\n";
    source += "END_VAR\n";
    for (int i = 0; i < kStatements; ++i)
        source += "v" + std::to_string(i) + " := (a AND b) OR (a XOR b) OR " + std::to_string(i) +
                  ";\n";
    source += "END_PROGRAM\n";
    BothRoads roads(source.c_str());
    auto& [fast, plain] = roads;
    auto scanned = fast.run_scan_cycle();
    ASSERT_TRUE(scanned) << scanned.error();
    auto stepped = plain.resume();
    ASSERT_TRUE(stepped) << stepped.error();
    const auto a = variables(fast), b = variables(plain);
    ASSERT_TRUE(a == b) << "fused:\n" << describe(a) << "one by one:\n" << describe(b);
    for (int i = 0; i < kStatements; ++i)
        EXPECT_EQ(a[static_cast<std::size_t>(2 + i)].second,
                  PlcValue::Word(static_cast<std::uint16_t>(0x0FFF | i)))
            << "v" << i;
}

// A CASE on an integer selector jumps through a table in scans without breakpoints; its label
// tests then keep their own instructions, which scans with breakpoints, the debugger and the
// selector forced between scans (no table then) run one by one. A breakpoint on a label's line
// stops the scan there, after fast scans, as the instructions one by one do.
TEST(FusedDifferential, CaseLabelTestsRunOneByOneWhereNoTableTakesTheScan) {
    const char* const source = R"(PROGRAM P
VAR s : DINT := 0; k : DINT := 0; r : DINT := 0; END_VAR
FOR k := 0 TO 12 DO
    CASE s OF
        0: r := r + 1;
        1, 2: r := r + 10;
        3..5: r := r * 2 - k;
        6, 8..9: r := r - 7;
        10: r := r + k * 3;
    ELSE
        r := r + s;
    END_CASE;
    s := (s + 3) MOD 13;
END_FOR;
END_PROGRAM
)";
    // 0: no breakpoint; else the line of a label test (its first, one in the middle, the last).
    for (const std::uint64_t line : {0u, 5u, 7u, 9u}) {
        SCOPED_TRACE(line);
        BothRoads roads(source);
        auto& [fast, plain] = roads;
        for (int scan = 0; scan < 7; ++scan) {
            if (scan == 1) roads.force("s", PlcValue::Dint(4));
            if (scan == 3) roads.unforce("s");
            if (scan == 4 && line != 0) roads.set_breakpoint_line(line);
            if (scan == 6 && line != 0) roads.clear_breakpoint_line(line);
            auto scanned = fast.run_scan_cycle();
            ASSERT_TRUE(scanned) << scanned.error();
            auto stepped = plain.resume();
            ASSERT_TRUE(stepped) << stepped.error();
            const bool held = line != 0 && (scan == 4 || scan == 5);
            if (held) {
                ASSERT_EQ(stepped->kind, DebugOutcome::Kind::BreakpointHit);
                EXPECT_EQ(fast.current_line(), line);
                EXPECT_EQ(fast.current_pc(), plain.current_pc());
            } else {
                ASSERT_EQ(stepped->kind, DebugOutcome::Kind::Completed);
            }
            ASSERT_TRUE(variables(fast) == variables(plain)) << "scan " << scan;
            // On to the end of the scan, through the breakpoints on the way.
            for (int stop = 0; held && stop < 100 && stepped->kind != DebugOutcome::Kind::Completed;
                 ++stop) {
                ASSERT_TRUE(fast.run_scan_cycle());
                stepped = plain.resume();
                ASSERT_TRUE(stepped) << stepped.error();
                EXPECT_EQ(fast.scan_in_progress(), stepped->kind != DebugOutcome::Kind::Completed);
                EXPECT_EQ(fast.current_pc(), plain.current_pc());
                ASSERT_TRUE(variables(fast) == variables(plain)) << "scan " << scan << ", on";
            }
        }
    }
}

// A CASE whose tests and branches span more instructions than 16 bits of distance reach has a
// table of instructions, one that spans fewer a table of distances: both jump where the tests
// do, for every value of the selector.
TEST(FusedDifferential, CaseTablesOfNearAndFarBranchesJumpAsTheTestsDo) {
    for (const int filler : {1, 20000}) {
        SCOPED_TRACE(filler);
        std::string source = R"(PROGRAM P
VAR s : DINT := 0; k : DINT := 0; r : DINT := 0; x : DINT := 0; END_VAR
FOR k := -1 TO 8 DO
    s := k;
    CASE s OF
        0: r := r + 1;
)";
        for (int i = 0; i < filler; ++i) source += "        x := x + 1;\n";
        source += R"(        1, 2: r := r + 10;
        3..5: r := r * 2 - k;
        7: r := r - 7;
    ELSE
        r := r + s * 100;
    END_CASE;
END_FOR;
END_PROGRAM
)";
        BothRoads roads(source.c_str());
        for (int scan = 0; scan < 2; ++scan) {
            ASSERT_TRUE(roads.fast.run_scan_cycle());
            auto stepped = roads.plain.resume();
            ASSERT_TRUE(stepped) << stepped.error();
            ASSERT_EQ(stepped->kind, DebugOutcome::Kind::Completed);
            ASSERT_TRUE(variables(roads.fast) == variables(roads.plain))
                << describe(variables(roads.fast)) << "--\n"
                << describe(variables(roads.plain));
        }
    }
}

// A breakpoint on a statement inside a run of fused bit-string and text statements stops the
// scan before it, with the statements before it done and none after, as the instructions do.
TEST(FusedDifferential, ABreakpointInsideARunOfFusedStatementsStopsBeforeItsLine) {
    const char* const source = R"(PROGRAM P
VAR w : WORD := 16#1234; x : WORD := 0; s : STRING := 'ab'; n : DINT := 0; END_VAR
w := ROL(w, 3) XOR 16#00FF;
x := (w AND 16#F0F0) OR SHR(x, 4);
w := w XOR x AND 16#0FF0;
s := CONCAT(s, 'c');
n := n + LEN(s) + LEN(MID(s, 2, 2));
END_PROGRAM
)";
    for (const std::uint64_t line : {4u, 5u, 6u, 7u}) {
        SCOPED_TRACE(line);
        BothRoads roads(source);
        auto& [fast, plain] = roads;
        for (int scan = 0; scan < 4; ++scan) {
            if (scan == 1) roads.set_breakpoint_line(line);
            if (scan == 3) roads.clear_breakpoint_line(line);
            auto scanned = fast.run_scan_cycle();
            ASSERT_TRUE(scanned) << scanned.error();
            auto stepped = plain.resume();
            ASSERT_TRUE(stepped) << stepped.error();
            if (scan == 1 || scan == 2) {
                ASSERT_EQ(stepped->kind, DebugOutcome::Kind::BreakpointHit);
                EXPECT_EQ(fast.current_line(), line);
                EXPECT_EQ(fast.current_pc(), plain.current_pc());
            }
            ASSERT_TRUE(variables(fast) == variables(plain)) << "scan " << scan;
            if (scan == 1 || scan == 2) {
                // On to the end of the scan.
                ASSERT_TRUE(fast.run_scan_cycle());
                auto rest = plain.resume();
                ASSERT_TRUE(rest) << rest.error();
                EXPECT_EQ(rest->kind, DebugOutcome::Kind::Completed);
                ASSERT_TRUE(variables(fast) == variables(plain)) << "scan " << scan << ", on";
            }
        }
    }
}

// The loops' fused steps count toward the watchdog like the jumps they replace.
TEST(FusedDifferential, EndlessLoopsOfFusedStepsStillMeetTheWatchdog) {
    const char* const kLoops[] = {
        R"(
PROGRAM P
VAR d : DINT := 0; e : DINT := 0; END_VAR
WHILE d < 10 DO
    e := e + 1;
END_WHILE;
END_PROGRAM
)",
        R"(
PROGRAM P
VAR d : DINT := 0; e : DINT := 0; END_VAR
WHILE d * 2 + 1 > d DO
    e := e * 3 - e * 2 + 1 - e;
END_WHILE;
END_PROGRAM
)",
        // A step whose jump back runs the loop's test at once: k is never odd.
        R"(
PROGRAM P
VAR k : DINT := 0; END_VAR
WHILE k <> 5 DO
    k := k + 2;
END_WHILE;
END_PROGRAM
)",
        // Every turn hands over to the instructions (an integer op meets a REAL) and back: the
        // budget of instructions before the next look at the clock goes on across.
        R"(
PROGRAM P
VAR k : INT := 0; r : REAL := 1.5; n : DINT := 4; y : REAL := 0.0; END_VAR
WHILE TRUE DO
    y := MUX(k, r, r) + n;
END_WHILE;
END_PROGRAM
)",
        // The test at the end of a REPEAT jumps back itself.
        R"(
PROGRAM P
VAR d : DINT := 0; e : DINT := 0; END_VAR
REPEAT
    e := e + 1;
UNTIL d > 10
END_REPEAT;
END_PROGRAM
)",
    };
    for (const char* source : kLoops) {
        Vm vm(compile_or_fail(source), RuntimeConfig{10, 20});
        auto r = vm.run_scan_cycle();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("Watchdog timeout: ", 0), 0u) << r.error();
        EXPECT_EQ(vm.run_state().kind, RunState::Kind::Error);
    }
}

}  // namespace
}  // namespace brannox::rt

namespace brannox::rt {
namespace {

// Random straight-line arithmetic (with division and MOD), bit-string operations, conditions
// and counting loops over mixed variants, with values at the edges of single precision's exact
// integers, beyond them, and at the edges of the Int, Dint and bit-string widths: whatever the
// fused ops decide (integer, float or value registers, which shape), they must agree with the
// instructions.
class ProgramGen {
  public:
    explicit ProgramGen(std::uint32_t seed) : rng_(seed) {}

    std::string program() {
        std::string src =
            "TYPE Pt : STRUCT x : DINT; y : REAL; n : INT; END_STRUCT; END_TYPE\n"
            "PROGRAM P\nVAR\n";
        static const char* const kTypes[] = {"INT", "DINT", "REAL",  "DINT",
                                             "INT", "WORD", "DWORD", "BYTE"};
        for (int v = 0; v < kVars; ++v) {
            type_[v] = kTypes[pick(8)];
            src +=
                "    v" + std::to_string(v) + " : " + type_[v] + " := " + initial(type_[v]) + ";\n";
        }
        src +=
            "    i : INT := 0; k : DINT := 0;\n    b0 : BOOL := TRUE; b1 : BOOL := FALSE;\n"
            "    arr : ARRAY[1..8] OF DINT; p : Pt;\nEND_VAR\n";
        const int statements = 3 + pick(6);
        for (int s = 0; s < statements; ++s) src += statement(0);
        return src + "END_PROGRAM\n";
    }

  private:
    static constexpr int kVars = 6;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

    std::string initial(const std::string& type) {
        static const char* const kInts[] = {
            "0",          "1",          "-1",         "7",           "-3",
            "32767",      "-32768",     "255",        "16777215",    "16777216",
            "16777217",   "-16777216",  "2147483647", "-2147483647", "100000007",
            "-100000007", "2000000000", "16#8001",    "16#FFFF",     "16#FFFFFFFF"};
        static const char* const kReals[] = {"0.0",        "1.5",    "-2.25", "0.1",
                                             "16777216.0", "1.0e10", "-0.0",  "3.0"};
        if (type == "REAL") return kReals[pick(8)];
        std::string v = kInts[pick(20)];
        if (type == "INT" && (v.size() > 6 || v == "16777215")) return "12";
        return v;
    }

    // An element (the index a counter or a variable, plus or minus a constant, so that it also
    // falls outside the array) or a field.
    std::string aggregate() {
        static const char* const kIndex[] = {"i", "k",         "i + 1", "k - 2",
                                             "3", "i + 1 - 1", "v0",    "k + 7"};
        static const char* const kFields[] = {"p.x", "p.y", "p.n"};
        if (pick(2)) return kFields[pick(3)];
        return std::string("arr[") + kIndex[pick(8)] + "]";
    }

    // A conversion between numbers, truth values and bit strings, of a variable of its type
    // or of an expression.
    std::string conversion() {
        const std::string v = target();
        const std::string& t = type_[v[1] - '0'];
        if (pick(4) == 0) return "INT_TO_REAL(" + expr(2) + ")";
        if (pick(5) == 0) return pick(2) ? "BOOL_TO_INT(b0)" : "BOOL_TO_INT(b1 XOR b0)";
        if (t == "REAL") return (pick(2) ? "REAL_TO_INT(" : "REAL_TO_DWORD(") + v + ")";
        if (t == "WORD") return "WORD_TO_INT(" + v + ")";
        if (t == "DWORD") return (pick(2) ? "DWORD_TO_INT(" : "DWORD_TO_REAL(") + v + ")";
        return "INT_TO_REAL(" + v + ")";
    }

    std::string leaf() {
        if (pick(8) == 0) return aggregate();
        if (pick(10) == 0) return conversion();
        if (pick(12) == 0) return pick(2) ? "-k" : "-i";
        switch (pick(6)) {
            case 0:
                return std::to_string(pick(2000) - 1000);
            case 1: {
                static const char* const kConsts[] = {
                    "16777216", "2", "0", "0.5", "3.0", "-4", "16777217", "100000007", "16#FF"};
                return kConsts[pick(9)];
            }
            case 2:
                return pick(2) ? "i" : "k";
            default:
                return "v" + std::to_string(pick(kVars));
        }
    }

    std::string expr(int depth) {
        if (depth >= 3 || pick(3) == 0) return leaf();
        static const char* const kOps[] = {" + ", " - ", " * ", " / ", " + ", " - ", " MOD "};
        std::string op = kOps[pick(7)];
        const bool paren = pick(2);
        std::string e = expr(depth + 1) + op + expr(depth + 1);
        return paren ? "(" + e + ")" : e;
    }

    std::string target() { return "v" + std::to_string(pick(kVars)); }

    // A bit-string operation on integer and bit-string variables and literals.
    std::string bits_leaf() {
        std::vector<int> ints;
        for (int v = 0; v < kVars; ++v)
            if (type_[v] != "REAL") ints.push_back(v);
        static const char* const kLiterals[] = {"16#00FF", "16#8001", "16#F0", "1", "0"};
        if (pick(8) == 0) return pick(2) ? "INT_TO_WORD(i)" : "INT_TO_DWORD(k - 1)";
        if (ints.empty() || pick(3) == 0) return kLiterals[pick(5)];
        return "v" +
               std::to_string(ints[static_cast<std::size_t>(pick(static_cast<int>(ints.size())))]);
    }
    // Bit-string operations, nested up to two levels, shifted by constants below, at and
    // beyond the widths and by counters.
    std::string bits_expr(int depth = 0) {
        static const char* const kOps[] = {" AND ", " OR ", " XOR "};
        static const char* const kShifts[] = {"SHL", "SHR", "ROL", "ROR"};
        static const char* const kCounts[] = {"0", "1", "3", "8", "15", "16", "31", "32", "33", "i", "k"};
        const bool nest = depth < 2;
        const auto operand = [&]() {
            return nest && pick(3) == 0 ? "(" + bits_expr(depth + 1) + ")" : bits_leaf();
        };
        switch (pick(nest ? 6 : 4)) {
            case 0:
                return "NOT " + operand();
            case 1: {
                const std::string count =
                    pick(2) ? std::to_string(pick(40)) : std::string(kCounts[pick(11)]);
                return std::string(kShifts[pick(4)]) + "(" + operand() + ", " + count + ")";
            }
            case 4:
                return "(" + bits_expr(depth + 1) + ")" + kOps[pick(3)] + "(" +
                       bits_expr(depth + 1) + ")";
            default:
                return operand() + kOps[pick(3)] + operand();
        }
    }

    // A truth value: a comparison, the truth variables and their logic.
    std::string condition() {
        static const char* const kCmp[] = {" < ", " <= ", " > ", " >= ", " = ", " <> "};
        static const char* const kLogic[] = {" AND ", " OR ", " XOR "};
        switch (pick(5)) {
            case 0:
                return expr(1) + kCmp[pick(6)] + expr(1);
            case 1:
                return pick(2) ? "b0" : "NOT b1";
            case 2:
                return std::string(pick(2) ? "b0" : "b1") + kLogic[pick(3)] +
                       (pick(2) ? "NOT b0" : "b1");
            case 3:
                return "(" + expr(2) + kCmp[pick(6)] + leaf() + ")" + kLogic[pick(3)] +
                       (pick(2) ? "b1" : "NOT b0");
            default:
                return "NOT (" + leaf() + kCmp[pick(6)] + leaf() + ")";
        }
    }

    std::string statement(int depth) {
        static const char* const kCmp[] = {" < ", " <= ", " > ", " >= ", " = ", " <> "};
        const int kind = depth > 0 ? (pick(3) == 2 ? 5 : pick(2) ? 0 : 6 + pick(3)) : pick(9);
        switch (kind) {
            case 6:
                return std::string(pick(2) ? "b0" : "b1") + " := " + condition() + ";\n";
            case 7:
                return "IF " + condition() + " THEN\n" + statement(1) + "END_IF;\n";
            case 8:
                return aggregate() + " := " + expr(1) + ";\n";
            case 0:
            case 1:
                return target() + " := " + expr(0) + ";\n";
            case 5: {
                const std::string t = target();
                if (type_[t[1] - '0'] == "REAL") return t + " := " + expr(0) + ";\n";
                if (pick(3) == 0) return t + " := " + t + " + (" + bits_expr() + ");\n";
                return t + " := " + bits_expr() + ";\n";
            }
            case 2:
                return "IF " + expr(1) + kCmp[pick(6)] + expr(1) + " THEN\n" + statement(1) +
                       "ELSE\n" + statement(1) + "END_IF;\n";
            case 3: {
                const bool up = pick(2);
                const std::string var = pick(2) ? "i" : "k";
                const std::string from = std::to_string(up ? pick(5) : 5 + pick(5));
                const std::string to = std::to_string(up ? 5 + pick(5) : pick(5));
                const std::string by = std::to_string((up ? 1 : -1) * (1 + pick(3)));
                return "FOR " + var + " := " + from + " TO " + to + " BY " + by + " DO\n" +
                       statement(1) + statement(1) + "END_FOR;\n";
            }
            default: {
                // Counting up or down, tested before each round or after it.
                static const char* const kUp[] = {" < ", " <= ", " <> "};
                static const char* const kDown[] = {" > ", " >= ", " <> "};
                const std::string n = std::to_string(1 + pick(6));
                switch (pick(3)) {
                    case 0:
                        return "k := 0;\nWHILE k" + std::string(kUp[pick(3)]) + n + " DO\n" +
                               statement(1) + "k := k + 1;\nEND_WHILE;\n";
                    case 1:
                        return "i := " + n + ";\nWHILE i" + std::string(kDown[pick(3)]) +
                               "0 DO\n" + statement(1) + "i := i - 1;\nEND_WHILE;\n";
                    default:
                        return "k := 0;\nREPEAT\n" + statement(1) + "k := k + 1;\nUNTIL k" +
                               (pick(2) ? " >= " : " > ") + n + "\nEND_REPEAT;\n";
                }
            }
        }
    }

    std::mt19937 rng_;
    std::string type_[kVars];
};

// Generated programs (`source(n)` for n below `programs`) leave the same variables in scans
// and in debugger runs; the generators are meant to write programs that compile, and most of
// them must.
template <typename Source>
void expect_generated_programs_agree(int programs, int scans, Source source) {
    int compiled = 0;
    for (int n = 0; n < programs; ++n) {
        const std::string text = source(static_cast<std::uint32_t>(n));
        SCOPED_TRACE(text);
        auto result = stc::compile(text);
        if (!result.module) continue;
        ++compiled;
        Vm fast(*result.module, RuntimeConfig{10, 10000});
        Vm plain(std::move(*result.module), RuntimeConfig{10, 10000});
        for (int scan = 0; scan < scans; ++scan) {
            auto scanned = fast.run_scan_cycle();
            ASSERT_TRUE(scanned) << scanned.error();
            auto stepped = plain.resume();
            ASSERT_TRUE(stepped) << stepped.error();
            ASSERT_EQ(stepped->kind, DebugOutcome::Kind::Completed);
            const auto a = variables(fast), b = variables(plain);
            ASSERT_TRUE(a == b) << "scan " << scan << "\nfused:\n"
                                << describe(a) << "one by one:\n"
                                << describe(b);
        }
    }
    EXPECT_GT(compiled, programs * 3 / 4);
}

TEST(FusedDifferential, RandomProgramsLeaveTheSameVariables) {
    expect_generated_programs_agree(400, 3, [](std::uint32_t n) {
        return ProgramGen(n * 7919u + 1u).program();
    });
}

}  // namespace
}  // namespace brannox::rt

namespace brannox::rt {
namespace {

// Random text statements: results stored into text variables that are also their arguments
// or share their text with another variable, LEN of results, integer results added and
// subtracted, counts and positions out of range, empty and multi-byte texts.
class TextGen {
  public:
    explicit TextGen(std::uint32_t seed) : rng_(seed) {}

    std::string program() {
        static const char* const kInitial[] = {"''", "'a'", "'hello'", "'Grüße'", "'abcabc'"};
        std::string src = "PROGRAM P\nVAR\n";
        for (int v = 0; v < kTexts; ++v)
            src += "    s" + std::to_string(v) + " : STRING := " + kInitial[pick(5)] + ";\n";
        src += "    n : DINT := 0; i : INT := 2; r : REAL := 0.5; k : DINT := 3;\n"
               "    j : DINT := 0;\nEND_VAR\n";
        const int statements = 4 + pick(8);
        for (int st = 0; st < statements; ++st) src += statement(0);
        // Texts stay short however many scans run.
        for (int v = 0; v < kTexts; ++v)
            src += "IF LEN(s" + std::to_string(v) + ") > 40 THEN s" + std::to_string(v) +
                   " := RIGHT(s" + std::to_string(v) + ", 3); END_IF;\n";
        return src + "END_PROGRAM\n";
    }

  private:
    static constexpr int kTexts = 4;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

    std::string var() { return "s" + std::to_string(pick(kTexts)); }
    std::string text() {
        static const char* const kLiterals[] = {"'xy'", "''", "'ß'", "'lo'"};
        return pick(3) ? var() : kLiterals[pick(4)];
    }
    std::string count() {
        static const char* const kCounts[] = {"-1", "0", "1", "2", "5", "100", "i", "j", "n"};
        return kCounts[pick(9)];
    }
    // A built-in giving a text.
    std::string text_call() {
        switch (pick(7)) {
            case 0:
                return "LEFT(" + text() + ", " + count() + ")";
            case 1:
                return "RIGHT(" + text() + ", " + count() + ")";
            case 2:
                return "MID(" + text() + ", " + count() + ", " + count() + ")";
            case 3:
                return "CONCAT(" + text() + ", " + text() + ", " + text() + ")";
            case 4:
                return pick(2) ? "INSERT(" + text() + ", " + text() + ", " + count() + ")"
                               : "DELETE(" + text() + ", " + count() + ", " + count() + ")";
            default:
                return "CONCAT(" + text() + ", " + text() + ")";
        }
    }
    // An integer of texts.
    std::string integer() {
        switch (pick(3)) {
            case 0:
                return "LEN(" + text() + ")";
            case 1:
                return "FIND(" + text() + ", " + text() + ")";
            default:
                return "LEN(" + text_call() + ")";
        }
    }

    std::string statement(int depth) {
        static const char* const kTargets[] = {"n", "n", "i", "r"};
        switch (depth > 0 ? pick(4) : pick(6)) {
            case 0:
            case 1:
                return var() + " := " + text_call() + ";\n";
            case 2: {
                const std::string t = kTargets[pick(4)];
                return t + " := " + t + (pick(2) ? " + " : " - ") + integer() +
                       (pick(2) ? " + " : " - ") + integer() + ";\n";
            }
            case 3:
                return pick(2) ? var() + " := " + var() + ";\n"
                               : "n := " + integer() + (pick(2) ? " + " : " - ") + "n;\n";
            case 4:
                return "FOR j := 1 TO " + std::to_string(1 + pick(3)) + " DO\n" + statement(1) +
                       statement(1) + "END_FOR;\n";
            default:
                return "IF " + integer() + " > " + std::to_string(pick(6)) + " THEN\n" +
                       statement(1) + "END_IF;\n";
        }
    }

    std::mt19937 rng_;
};

TEST(FusedDifferential, RandomTextProgramsLeaveTheSameVariables) {
    expect_generated_programs_agree(300, 4, [](std::uint32_t n) {
        return TextGen(n * 104729u + 5u).program();
    });
}

// A fast op keeps its operands in the room of the instruction after its first: where a jump lands
// on that instruction, the instructions are not fused, and both ways into them give what the
// instructions one by one give.
TEST(FusedDifferential, AJumpOntoTheSecondInstructionOfARunKeepsItsInstructions) {
    testing::ProgramBuilder b;
    const auto flag = b.slot("flag", PlcValue::Bool(true));
    const auto tmp = b.slot("tmp", PlcValue::Dint(0));
    const auto a = b.slot("a", PlcValue::Dint(3));
    const auto v = b.slot("b", PlcValue::Dint(4));
    const auto c = b.slot("c", PlcValue::Dint(0));
    b.op(Opcode::PushDint, 100).op(Opcode::LoadVar, flag);
    const auto jump = b.emit(Opcode::JumpIfFalse, 0);
    b.op(Opcode::StoreVar, tmp).op(Opcode::LoadVar, a);
    const auto second = b.emit(Opcode::LoadVar, v);  // `a + b` unless the jump came: `100 + b`
    b.op(Opcode::Add).op(Opcode::StoreVar, c);
    // flag := NOT flag
    b.op(Opcode::LoadVar, flag).op(Opcode::Not).op(Opcode::StoreVar, flag).op(Opcode::Halt);
    b.patch(jump, second);
    Vm fast(b.build(), RuntimeConfig{10, 1000});
    Vm plain(b.build(), RuntimeConfig{10, 1000});
    for (const std::int32_t expected : {7, 104, 7, 104}) {
        ASSERT_TRUE(fast.run_scan_cycle());
        auto stepped = plain.resume();
        ASSERT_TRUE(stepped) << stepped.error();
        EXPECT_EQ(variables(fast)[static_cast<std::size_t>(c)].second, PlcValue::Dint(expected));
        ASSERT_TRUE(variables(fast) == variables(plain)) << describe(variables(fast));
    }
}

// A POU may begin on the second instruction of what would otherwise be a run: a call lands there
// as the instructions lead it (here into an operation missing its first operand, which fails
// alike on both roads).
TEST(FusedDifferential, ACallOntoTheSecondInstructionOfARunKeepsItsInstructions) {
    testing::ProgramBuilder b;
    const auto v = b.slot("b", PlcValue::Dint(4));
    const auto c = b.slot("c", PlcValue::Dint(0));
    const auto sub = b.constant("Sub");
    b.op(Opcode::CallPou, sub).op(Opcode::PushDint, 5);
    const auto start = b.emit(Opcode::LoadVar, v);
    b.op(Opcode::Add).op(Opcode::StoreVar, c).op(Opcode::Halt);
    b.pou("Main", 0).pou("Sub", start);
    Vm fast(b.build(), RuntimeConfig{10, 1000});
    Vm plain(b.build(), RuntimeConfig{10, 1000});
    auto scanned = fast.run_scan_cycle();
    auto stepped = plain.resume();
    ASSERT_FALSE(scanned);
    ASSERT_FALSE(stepped);
    EXPECT_EQ(scanned.error(), "Stack underflow");
    EXPECT_EQ(scanned.error(), stepped.error());
    EXPECT_EQ(fast.current_pc(), plain.current_pc());
}

}  // namespace
}  // namespace brannox::rt
