/*
 * Pins what PlcValue and its helpers show from outside. That covers the debug text of each kind,
 * with the shortest text for a Real, and copy-on-write between copies. It also covers the 16-byte
 * size, the state a move leaves, the conversions store_keeping_kind applies when a numeric slot is
 * written, and how an Int payload reads through every view.
 */
#include "brannox/stc/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brannox/stc/float_text.hpp"
#include "brannox/stc/value_views.hpp"

using namespace brannox::stc;

TEST(PlcValue, DebugTextTable) {
    struct Case {
        PlcValue value;
        const char* text;
    };
    // Reals print in the shortest form that reads back, and whole numbers get '.0'. From 1e16 on,
    // and below 0.0001, they switch to exponent form: 1e15 is still written out, but 5e-5 is not.
    // Strings are quoted, with quote, backslash and newline escaped.
    const Case cases[] = {
        {PlcValue::Dint(42), "Dint(42)"},
        {PlcValue::Bool(true), "Bool(true)"},
        {PlcValue::Int(-3), "Int(-3)"},
        {PlcValue::Time(500), "Time(500)"},
        {PlcValue::Real(2.0f), "Real(2.0)"},
        {PlcValue::Real(0.1f), "Real(0.1)"},
        {PlcValue::Real(1e20f), "Real(1e20)"},
        {PlcValue::Real(0.0f), "Real(0.0)"},
        {PlcValue::Real(5e-5f), "Real(5e-5)"},
        {PlcValue::Real(12345.5f), "Real(12345.5)"},
        {PlcValue::Real(-1.5e-5f), "Real(-1.5e-5)"},
        {PlcValue::Real(1e16f), "Real(1e16)"},
        {PlcValue::Real(1e15f), "Real(1000000000000000.0)"},
        {PlcValue::Real(0.0001f), "Real(0.0001)"},
        {PlcValue::Real(std::numeric_limits<float>::quiet_NaN()), "Real(NaN)"},
        {PlcValue::Real(-std::numeric_limits<float>::infinity()), "Real(-inf)"},
        {PlcValue::Byte(255), "Byte(255)"},
        {PlcValue::Word(65535), "Word(65535)"},
        {PlcValue::Dword(4294967295u), "Dword(4294967295)"},
        {PlcValue::String("abc"), "String(\"abc\")"},
        {PlcValue::String(""), "String(\"\")"},
        {PlcValue::String("a\"b\\c\nd"), "String(\"a\\\"b\\\\c\\nd\")"},
        {PlcValue::Enum("Red"), "Enum(\"Red\")"},
        {PlcValue::Array({}), "Array([])"},
        {PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}), "Array([Dint(1), Dint(2)])"},
        {PlcValue::Struct({{"a", PlcValue::Int(1)}}), "Struct([(\"a\", Int(1))])"},
    };
    for (const auto& c : cases) EXPECT_EQ(plc_value_debug_text(c.value), c.text);
}

TEST(PlcValue, CopiesShareUntilWritten) {
    PlcValue a = PlcValue::Array({PlcValue::Int(1), PlcValue::Int(2)});
    PlcValue b = a;
    // Writing through items_mut on the copy must leave the original's item as it was, whatever the
    // two shared before.
    b.items_mut()[0] = PlcValue::Int(9);
    EXPECT_EQ(a.items()[0].as_int(), 1);
    EXPECT_EQ(b.items()[0].as_int(), 9);
    PlcValue s = PlcValue::Struct({{"x", PlcValue::String("t")}});
    PlcValue t = s;
    t.fields_mut()[0].value.text_mut() = "u";
    EXPECT_EQ(s.fields()[0].value.text(), "t");
    EXPECT_EQ(t.fields()[0].value.text(), "u");
    EXPECT_NE(s, t);
    EXPECT_EQ(a, PlcValue::Array({PlcValue::Int(1), PlcValue::Int(2)}));
}

TEST(PlcValue, ScalarsAreCompactAndMovedFromIsBoolFalse) {
    // The build fails here if a new member or kind makes a value grow past 16 bytes.
    static_assert(sizeof(PlcValue) == 16);
    PlcValue s = PlcValue::String("moved");
    PlcValue t = std::move(s);
    EXPECT_EQ(t.text(), "moved");
    EXPECT_TRUE(s.is(ValueKind::Bool));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(PlcValue::Int(-32768).as_int(), -32768);
    EXPECT_EQ(PlcValue::Dint(-5).as_dint(), -5);
    EXPECT_TRUE(std::signbit(PlcValue::Real(-0.0f).as_real()));
}

TEST(RealText, RoundTripsEveryShortestForm) {
    // Every text must read back as the same float.
    const float samples[] = {1.0f / 3,    3.4028235e38f, 1.17549435e-38f, 1e-45f,
                             16777217.0f, 123456.789f,   9.99999e15f,     0.00012345f};
    for (float f : samples) {
        std::string t = real_text(f);
        // strtof reads the text back, and comparing as floats needs the printed digits to pick
        // exactly the same float, subnormals such as 1e-45 included.
        EXPECT_EQ(std::strtof(t.c_str(), nullptr), f) << t;
    }
}

namespace brannox::stc {
namespace {

TEST(ValueViews, StoreKeepsTheNumericVariantOfTheTarget) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        PlcValue target, stored, expected;
    };
    // Numeric targets keep their kind and wrap to its width. Real 32768 becomes Int -32768 (32768
    // - 65536), and 3e9 becomes Dint -1294967296 (3000000000 - 4294967296). -2.9 truncates toward
    // zero to -2, and NaN gives 0. Dint 16777217 rounds to the nearest float, 16777216. Bool
    // counts as a numeric source (true gives 1), but a Bool target takes the stored value as it
    // comes.
    const Case cases[] = {
        {PlcValue::Int(0), PlcValue::Real(32768.0f), PlcValue::Int(-32768)},
        {PlcValue::Int(0), PlcValue::Real(-2.9f), PlcValue::Int(-2)},
        {PlcValue::Int(0), PlcValue::Real(nan), PlcValue::Int(0)},
        {PlcValue::Int(0), PlcValue::Dword(0xFFFFFFFFu), PlcValue::Int(-1)},
        {PlcValue::Dint(0), PlcValue::Real(3e9f), PlcValue::Dint(-1294967296)},
        {PlcValue::Dint(0), PlcValue::Real(1e30f), PlcValue::Dint(-1)},  // 64-bit saturation
        {PlcValue::Word(0), PlcValue::Real(-1.0f), PlcValue::Word(65535)},
        {PlcValue::Byte(0), PlcValue::Bool(true), PlcValue::Byte(1)},
        {PlcValue::Time(0), PlcValue::Real(1500.7f), PlcValue::Time(1500)},
        {PlcValue::Dword(0), PlcValue::Int(-1), PlcValue::Dword(0xFFFFFFFFu)},
        {PlcValue::Real(0.0f), PlcValue::Dint(16777217), PlcValue::Real(16777216.0f)},
        {PlcValue::Real(0.0f), PlcValue::Bool(true), PlcValue::Real(1.0f)},
        // Not numeric on both sides: the value is taken as it comes.
        {PlcValue::Bool(false), PlcValue::Real(2.0f), PlcValue::Real(2.0f)},
        {PlcValue::Dint(0), PlcValue::String("x"), PlcValue::String("x")},
        {PlcValue::String("a"), PlcValue::Dint(3), PlcValue::Dint(3)},
        {PlcValue::Enum("Run"), PlcValue::Dint(1), PlcValue::Dint(1)},
    };
    for (const Case& c : cases) {
        PlcValue slot = c.target;
        // A copy of the stored value is passed, so the const table entry stays intact for the
        // failure message.
        views::store_keeping_kind(slot, PlcValue(c.stored));
        EXPECT_EQ(slot, c.expected)
            << plc_value_debug_text(c.target) << " <- " << plc_value_debug_text(c.stored);
    }
}

}  // namespace
}  // namespace brannox::stc

// An Int's payload is kept sign-extended to 32 bits (the machine reads Int and Dint alike from
// it); every view of an Int still gives its 16-bit value, and equal values stay equal.
TEST(PlcValue, IntPayloadReadsAsItsValueEverywhere) {
    using namespace views;
    // Both ends of the 16-bit range are tried, since sign extension changes the payload only for
    // negative values.
    for (const std::int16_t v : {std::int16_t{0}, std::int16_t{1}, std::int16_t{-1},
                                 std::int16_t{32767}, std::int16_t{-32768}}) {
        SCOPED_TRACE(v);
        const PlcValue i = PlcValue::Int(v);
        EXPECT_EQ(i.as_int(), v);
        EXPECT_EQ(static_cast<std::int32_t>(i.scalar_bits()), v);
        EXPECT_EQ(as_i64(i), v);
        EXPECT_EQ(as_i32(i), v);
        EXPECT_EQ(as_bool(i), v != 0);
        EXPECT_EQ(as_f32(i), static_cast<float>(v));
        EXPECT_EQ(i, PlcValue::Int(v));
        // These are the same number in another kind: equality compares the kind too, so the
        // sign-extended payload never makes an Int equal a Dint or Word.
        EXPECT_FALSE(i == PlcValue::Dint(v));
        EXPECT_FALSE(i == PlcValue::Word(static_cast<std::uint16_t>(v)));
        EXPECT_EQ(plc_value_debug_text(i), "Int(" + std::to_string(v) + ")");
    }
}
