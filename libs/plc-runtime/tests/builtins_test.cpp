// Built-in functions: one table per group with the exact results.
#include <gtest/gtest.h>

#include <cmath>

#include "brannox/stc/json.hpp"
#include "run_helpers.hpp"

namespace brannox::rt::testing {
namespace {

using O = Opcode;

// One table row: the steps run as a program, the string constants their PushString and PushEnum
// operands index, the expected debug text of the value left on top, and how many values remain.
struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string top;  // debug text of the top of the stack
    std::vector<std::string> constants = {};
    std::size_t depth = 1;  // values left on the stack
};

// The trace names the row in any failure. A row that fails to run or leaves the wrong depth ends
// the whole table, since ASSERT returns from run_table; a wrong top value is only reported, and
// the next row still runs.
void run_table(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_steps(c.steps, c.constants);
        ASSERT_TRUE(r.ok()) << r.error();
        // The depth catches a built-in that pops too few or too many of its arguments.
        ASSERT_EQ(r->size(), c.depth);
        EXPECT_EQ(stc::plc_value_debug_text(r->back()), c.top);
    }
}

// Pushes the constant at index n of the row's list, so s(0) pushes the first.
Step s(std::int32_t constant) { return {O::PushString, constant}; }

// The second number of a built-in step is its argument count. The edge rows: ABS gives the most
// negative Int or Dint back unchanged, since its negation does not fit, and leaves a Time as it
// is. TRUNC, FLOOR and CEIL saturate to the Dint range and turn NaN into 0.
TEST(Builtins, Mathematics) {
    run_table({
        {"SQRT", {push_real(9), {O::Sqrt, 1}}, "Real(3.0)"},
        {"SQRT of -1 is NaN", {push_real(-1), {O::Sqrt, 1}}, "Real(NaN)"},
        {"LN of 0", {push_real(0), {O::Ln, 1}}, "Real(-inf)"},
        {"LOG", {push_dint(1000), {O::Log, 1}}, "Real(3.0)"},
        {"EXP 0", {push_int(0), {O::Exp, 1}}, "Real(1.0)"},
        {"SIN 0", {push_real(0), {O::Sin, 1}}, "Real(0.0)"},
        {"COS 0", {push_real(0), {O::Cos, 1}}, "Real(1.0)"},
        {"ATAN 0", {push_real(0), {O::Atan, 1}}, "Real(0.0)"},
        {"ABS Int", {push_int(-4), {O::Abs, 1}}, "Int(4)"},
        {"ABS of -32768 stays", {push_int(-32768), {O::Abs, 1}}, "Int(-32768)"},
        {"ABS of the smallest Dint stays",
         {push_dint(INT32_MIN), {O::Abs, 1}},
         "Dint(-2147483648)"},
        {"ABS Real", {push_real(-2.5f), {O::Abs, 1}}, "Real(2.5)"},
        {"ABS Time unchanged", {push_time(-5), {O::Abs, 1}}, "Time(-5)"},
        {"TRUNC", {push_real(-2.9f), {O::Trunc, 1}}, "Dint(-2)"},
        {"FLOOR", {push_real(-2.1f), {O::Floor, 1}}, "Dint(-3)"},
        {"CEIL of -0.5", {push_real(-0.5f), {O::Ceil, 1}}, "Dint(0)"},
        {"TRUNC of NaN", {push_real(NAN), {O::Trunc, 1}}, "Dint(0)"},
        {"TRUNC saturates", {push_real(3e10f), {O::Trunc, 1}}, "Dint(2147483647)"},
        {"TRUNC saturates low", {push_real(-3e10f), {O::Trunc, 1}}, "Dint(-2147483648)"},
        {"EXPT", {push_real(2), push_int(3), {O::Expt, 2}}, "Real(8.0)"},
    });
}

// Positions are 1-based. LEN counts bytes, so 'Grüße', whose ü and ß take two bytes each, has 7,
// while LEFT and RIGHT count characters. INSERT puts its text before the given byte and appends
// past the end. MID, DELETE and REPLACE take the position before the length: 'abcdef' from 2 for 3
// loses 'bcd'. FIND answers 0 for no match and 1 for an empty needle. CONCAT with no count joins
// the top two and leaves the value below, hence depth 2.
TEST(Builtins, Strings) {
    run_table({
        {"LEFT", {s(0), push_dint(2), {O::StrLeft, 2}}, "String(\"He\")", {"Hello"}},
        {"RIGHT beyond the length",
         {s(0), push_dint(10), {O::StrRight, 2}},
         "String(\"Hello\")",
         {"Hello"}},
        {"RIGHT", {s(0), push_dint(3), {O::StrRight, 2}}, "String(\"llo\")", {"Hello"}},
        {"RIGHT negative counts as large",
         {s(0), push_dint(-1), {O::StrRight, 2}},
         "String(\"Hello\")",
         {"Hello"}},
        {"MID", {s(0), push_dint(2), push_dint(3), {O::StrMid, 3}}, "String(\"ell\")", {"Hello"}},
        {"MID at 0",
         {s(0), push_dint(0), push_dint(2), {O::StrMid, 3}},
         "String(\"He\")",
         {"Hello"}},
        {"MID beyond the end",
         {s(0), push_dint(9), push_dint(2), {O::StrMid, 3}},
         "String(\"\")",
         {"Hello"}},
        {"LEN counts bytes", {s(0), {O::StrLen, 1}}, "Dint(7)", {"Grüße"}},
        {"LEFT counts characters",
         {s(0), push_dint(3), {O::StrLeft, 2}},
         "String(\"Grü\")",
         {"Grüße"}},
        {"RIGHT counts characters",
         {s(0), push_dint(3), {O::StrRight, 2}},
         "String(\"üße\")",
         {"Grüße"}},
        {"INSERT", {s(0), s(1), push_dint(2), {O::StrInsert, 3}}, "String(\"aXbc\")", {"abc", "X"}},
        {"INSERT beyond the end appends",
         {s(0), s(1), push_dint(99), {O::StrInsert, 3}},
         "String(\"abcX\")",
         {"abc", "X"}},
        {"DELETE",
         {s(0), push_dint(2), push_dint(3), {O::StrDelete, 3}},
         "String(\"aef\")",
         {"abcdef"}},
        {"REPLACE",
         {s(0), s(1), push_dint(2), push_dint(3), {O::StrReplace, 4}},
         "String(\"aXYef\")",
         {"abcdef", "XY"}},
        {"FIND", {s(0), s(1), {O::StrFind, 2}}, "Dint(3)", {"abcabc", "ca"}},
        {"FIND nothing", {s(0), s(1), {O::StrFind, 2}}, "Dint(0)", {"abc", "z"}},
        {"FIND an empty needle", {s(0), s(1), {O::StrFind, 2}}, "Dint(1)", {"abc", ""}},
        {"CONCAT of Dint and Real",
         {push_dint(12), push_real(1.5f), {O::Concat, 2}},
         "String(\"121.500\")"},
        {"CONCAT of three",
         {s(0), s(1), s(2), {O::Concat, 3}},
         "String(\"ABCDEF\")",
         {"AB", "CD", "EF"}},
        {"CONCAT of five",
         {s(0), push_dint(1), s(0), push_int(2), s(0), {O::Concat, 5}},
         "String(\"x1x2x\")",
         {"x"}},
        {"CONCAT without a count takes two",
         {s(0), s(1), s(0), {O::Concat}},
         "String(\"bca\")",
         {"a", "bc"},
         2},
        {"CONCAT of Bool and Enum",
         {push_bool(true), {O::PushEnum, 0}, {O::Concat, 2}},
         "String(\"TRUERed\")",
         {"Red"}},
        {"LEN of a Time", {push_time(500), {O::StrLen, 1}}, "Dint(0)"},
        // Byte offsets inside a multi-byte character move to a character boundary: ü is
        // bytes 3 and 4 (1-based) of 'Grüße'.
        {"INSERT inside a character goes before it",
         {s(0), s(1), push_dint(4), {O::StrInsert, 3}},
         "String(\"Gr-üße\")",
         {"Grüße", "-"}},
        {"DELETE of half a character deletes all of it",
         {s(0), push_dint(4), push_dint(1), {O::StrDelete, 3}},
         "String(\"Grße\")",
         {"Grüße"}},
        {"DELETE ending inside a character deletes all of it",
         {s(0), push_dint(3), push_dint(1), {O::StrDelete, 3}},
         "String(\"Grße\")",
         {"Grüße"}},
        {"REPLACE across a character boundary",
         {s(0), s(1), push_dint(4), push_dint(2), {O::StrReplace, 4}},
         "String(\"Gr_e\")",
         {"Grüße", "_"}},
    });
}

// REAL_TO_INT rounds half to even (2.5 gives 2, 3.5 gives 4, -0.5 gives 0), saturates, and maps
// NaN to 0, while INT_TO_REAL truncates a Real input first. STRING_TO_INT gives 0 for a leading
// blank, a decimal point or a value past the Dint range, but accepts a leading plus.
// STRING_TO_REAL gives 0.0 for a trailing blank or a bare exponent, and inf when the value is too
// large. INT_TO_WORD keeps the low 16 bits: 70000 - 65536 = 4464. The DWORD/REAL pair moves the 32
// bits unchanged.
TEST(Builtins, Conversions) {
    run_table({
        {"INT_TO_REAL truncates a Real first", {push_real(2.7f), {O::IntToReal, 1}}, "Real(2.0)"},
        {"REAL_TO_INT rounds", {push_real(2.9f), {O::RealToInt, 1}}, "Dint(3)"},
        {"REAL_TO_INT rounds down below .5", {push_real(1.4f), {O::RealToInt, 1}}, "Dint(1)"},
        {"REAL_TO_INT negative", {push_real(-2.9f), {O::RealToInt, 1}}, "Dint(-3)"},
        {"REAL_TO_INT ties to even", {push_real(2.5f), {O::RealToInt, 1}}, "Dint(2)"},
        {"REAL_TO_INT ties to even up", {push_real(3.5f), {O::RealToInt, 1}}, "Dint(4)"},
        {"REAL_TO_INT negative tie", {push_real(-0.5f), {O::RealToInt, 1}}, "Dint(0)"},
        {"REAL_TO_INT saturates", {push_real(3e10f), {O::RealToInt, 1}}, "Dint(2147483647)"},
        {"REAL_TO_INT saturates low", {push_real(-3e10f), {O::RealToInt, 1}}, "Dint(-2147483648)"},
        {"REAL_TO_INT of NaN", {push_real(NAN), {O::RealToInt, 1}}, "Dint(0)"},
        {"INT_TO_BOOL of 0.5", {push_real(0.5f), {O::IntToBool, 1}}, "Bool(false)"},
        {"BOOL_TO_INT", {push_bool(true), {O::BoolToInt, 1}}, "Dint(1)"},
        {"INT_TO_STRING", {push_int(-42), {O::IntToString, 1}}, "String(\"-42\")"},
        {"REAL_TO_STRING", {push_real(1.5f), {O::RealToString, 1}}, "String(\"1.500\")"},
        {"REAL_TO_STRING NaN", {push_real(NAN), {O::RealToString, 1}}, "String(\"NaN\")"},
        {"REAL_TO_STRING inf", {push_real(INFINITY), {O::RealToString, 1}}, "String(\"inf\")"},
        {"STRING_TO_INT with a blank", {s(0), {O::StringToInt, 1}}, "Dint(0)", {" 42"}},
        {"STRING_TO_INT with a plus", {s(0), {O::StringToInt, 1}}, "Dint(42)", {"+42"}},
        {"STRING_TO_INT smallest",
         {s(0), {O::StringToInt, 1}},
         "Dint(-2147483648)",
         {"-2147483648"}},
        {"STRING_TO_INT overflow", {s(0), {O::StringToInt, 1}}, "Dint(0)", {"2147483648"}},
        {"STRING_TO_INT decimal point", {s(0), {O::StringToInt, 1}}, "Dint(0)", {"4.2"}},
        {"STRING_TO_REAL exponent", {s(0), {O::StringToReal, 1}}, "Real(1000.0)", {"1e3"}},
        {"STRING_TO_REAL signed fraction", {s(0), {O::StringToReal, 1}}, "Real(-0.5)", {"-.5"}},
        {"STRING_TO_REAL infinity", {s(0), {O::StringToReal, 1}}, "Real(inf)", {"Infinity"}},
        {"STRING_TO_REAL nan", {s(0), {O::StringToReal, 1}}, "Real(NaN)", {"NaN"}},
        {"STRING_TO_REAL too large", {s(0), {O::StringToReal, 1}}, "Real(inf)", {"1e50"}},
        {"STRING_TO_REAL with a blank", {s(0), {O::StringToReal, 1}}, "Real(0.0)", {"1.5 "}},
        {"STRING_TO_REAL of junk", {s(0), {O::StringToReal, 1}}, "Real(0.0)", {"1e"}},
        {"WORD_TO_INT zero-extends",
         {push_dint(-1), {O::IntToWord, 1}, {O::WordToInt, 1}},
         "Dint(65535)"},
        {"DWORD_TO_INT reads as signed",
         {push_dint(-1), {O::IntToDword, 1}, {O::DwordToInt, 1}},
         "Dint(-1)"},
        {"INT_TO_WORD low 16 bits", {push_dint(70000), {O::IntToWord, 1}}, "Word(4464)"},
        {"INT_TO_DWORD", {push_dint(-1), {O::IntToDword, 1}}, "Dword(4294967295)"},
        {"DWORD_TO_REAL reinterprets",
         {push_dint(1065353216), {O::IntToDword, 1}, {O::DwordToReal, 1}},
         "Real(1.0)"},
        {"REAL_TO_DWORD", {push_real(1.0f), {O::RealToDword, 1}}, "Dword(1065353216)"},
    });
}

// SEL takes G, then IN0 and IN1, and gives IN1 when G is true. MUX pops count values, the selector
// first and then count - 1 inputs. A selector outside those inputs gives Dint(0); a count of 0, a
// missing count or a negative count pops nothing and pushes Dint(0), hence depth 2. LIMIT takes
// MN, IN, MX. Integer arguments are compared exactly: 16777217 and 16777216 are equal as
// single-precision floats, but not here. MIN with NaN gives the other argument, converted to Real.
TEST(Builtins, Selection) {
    run_table({
        {"SEL TRUE", {push_bool(true), push_dint(1), push_dint(2), {O::Sel, 3}}, "Dint(2)"},
        {"SEL FALSE", {push_bool(false), push_dint(1), push_dint(2), {O::Sel, 3}}, "Dint(1)"},
        {"MUX 2",
         {push_dint(2), push_dint(10), push_dint(20), push_dint(30), {O::Mux, 4}},
         "Dint(30)"},
        {"MUX out of range",
         {push_dint(3), push_dint(10), push_dint(20), push_dint(30), {O::Mux, 4}},
         "Dint(0)"},
        {"MUX negative", {push_dint(-1), push_dint(10), push_dint(20), {O::Mux, 3}}, "Dint(0)"},
        {"MUX leaves what lies below",
         {push_dint(99), push_dint(0), push_int(7), {O::Mux, 2}},
         "Int(7)",
         {},
         2},
        {"MUX with a count of 0 takes nothing", {push_dint(5), {O::Mux, 0}}, "Dint(0)", {}, 2},
        {"MUX without a count takes nothing", {push_dint(5), {O::Mux}}, "Dint(0)", {}, 2},
        {"MUX with a negative count takes nothing", {push_dint(5), {O::Mux, -3}}, "Dint(0)", {}, 2},
        {"MUX with only the selector", {push_dint(0), {O::Mux, 1}}, "Dint(0)"},
        {"LIMIT high", {push_dint(0), push_dint(150), push_dint(100), {O::Limit, 3}}, "Dint(100)"},
        {"LIMIT low", {push_dint(0), push_dint(-5), push_dint(100), {O::Limit, 3}}, "Dint(0)"},
        {"LIMIT within keeps the argument",
         {push_dint(0), push_int(50), push_dint(100), {O::Limit, 3}},
         "Int(50)"},
        {"LIMIT of integers beyond single precision",
         {push_dint(0), push_dint(16777217), push_dint(16777216), {O::Limit, 3}},
         "Dint(16777216)"},
        {"LIMIT with a Real compares as Real",
         {push_real(0.5f), push_dint(0), push_dint(100), {O::Limit, 3}},
         "Real(0.5)"},
        {"MAX of Int keeps the argument", {push_int(3), push_int(7), {O::Max, 2}}, "Int(7)"},
        {"MAX of integers beyond single precision",
         {push_dint(16777217), push_dint(16777216), {O::Max, 2}},
         "Dint(16777217)"},
        {"MIN of integers", {push_dint(-5), push_int(7), {O::Min, 2}}, "Dint(-5)"},
        {"MIN of a Dword and a Dint by value",
         {push_dint(-1), {O::IntToDword, 1}, push_dint(3), {O::Min, 2}},
         "Dint(3)"},
        {"MAX with a Real gives Real", {push_real(2.5f), push_int(2), {O::Max, 2}}, "Real(2.5)"},
        {"MIN with NaN", {push_real(NAN), push_int(7), {O::Min, 2}}, "Real(7.0)"},
        {"MOVE", {push_dint(4), {O::Move, 1}}, "Dint(4)"},
    });
}

TEST(Builtins, TooFewArgumentsUnderflow) {
    // Each op gets a count of 4 but only one value. SQRT uses one argument whatever the count and
    // succeeds; every other op here fails with underflow.
    for (auto op : {O::Sqrt, O::StrLeft, O::StrReplace, O::Sel, O::Limit, O::Max}) {
        auto r = run_steps({push_dint(1), {op, 4}});
        if (op == O::Sqrt) {
            ASSERT_TRUE(r.ok());
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Stack underflow");
    }
    // A huge MUX or CONCAT count is no buffer size: it just finds too few values.
    for (auto op : {O::Mux, O::Concat}) {
        // Two values with a count of 2000000000 give the same error as any other short stack.
        auto r = run_steps({push_dint(1), push_dint(2), {op, 2000000000}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Stack underflow");
    }
}

// Texts are bounded: a result beyond 1 MiB fails the instruction (and with it the scan) before
// anything of its size is built; a result of exactly 1 MiB is fine.
TEST(Builtins, TextResultsBeyondOneMebibyteFail) {
    // Half of the limit taken twice gives exactly kMaxTextBytes, the largest result allowed; more
    // is one byte longer, so every row below ends past the limit.
    const std::string half(kMaxTextBytes / 2, 'a');
    const std::string more = half + "b";
    auto fits = run_steps({s(0), s(0), {O::Concat, 2}}, {half});
    ASSERT_TRUE(fits.ok()) << fits.error();
    EXPECT_EQ(fits->back().text().size(), kMaxTextBytes);

    // Each expected message names the size of the refused result. Half and more joined give
    // 1048577 bytes, one past the limit, and half, more, half give 1572865. REPLACE of length 0 at
    // position 1 removes nothing, so its result is both texts together.
    const struct {
        const char* name;
        std::vector<Step> steps;
        std::string error;
    } kTooLong[] = {
        {"CONCAT",
         {s(0), s(1), {O::Concat, 2}},
         "CONCAT: text result of 1048577 bytes is too long (at most 1048576 bytes)"},
        {"CONCAT of many",
         {s(0), s(1), s(0), {O::Concat, 3}},
         "CONCAT: text result of 1572865 bytes is too long (at most 1048576 bytes)"},
        {"INSERT",
         {s(0), s(1), push_dint(1), {O::StrInsert, 3}},
         "INSERT: text result of 1048577 bytes is too long (at most 1048576 bytes)"},
        {"REPLACE",
         {s(0), s(1), push_dint(1), push_dint(0), {O::StrReplace, 4}},
         "REPLACE: text result of 1048577 bytes is too long (at most 1048576 bytes)"},
    };
    for (const auto& c : kTooLong) {
        SCOPED_TRACE(c.name);
        // In every row, constant 0 is half and constant 1 is more.
        auto r = run_steps(c.steps, {half, more});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

}  // namespace
}  // namespace brannox::rt::testing
