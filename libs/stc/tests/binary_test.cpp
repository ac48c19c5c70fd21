/*
 * Checks the deploy binary format byte for byte: u64 counts and lengths stored low byte first,
 * 4-byte kind and opcode indexes, and a presence byte before each optional operand. Small helpers
 * build the expected bytes. Golden tests fix the layout of instructions, values and the trailing
 * tables. Round-trip tests feed the encoder's output to decode_program_binary, and failure tests
 * check that truncated, oversized, unknown or too deeply nested input is refused with a fixed
 * message.
 */
#include "brannox/stc/binary.hpp"

#include <gtest/gtest.h>

using namespace brannox::stc;
using Bytes = std::vector<std::uint8_t>;

namespace {
// Records a test failure when encoding reports an error, so the byte comparisons that follow are
// not trusted silently.
Bytes encode(const CompiledProgram& p) {
    auto r = encode_program_binary(p);
    EXPECT_TRUE(r.ok());
    return r.value();
}
// Low byte first: u64(4) gives 04 followed by seven zero bytes.
Bytes u64(std::uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}
// Joins byte lists in order; the tests use it to spell out expected layouts.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Encodes a single slot value and returns the value's bytes alone.
Bytes value_bytes(const PlcValue& v) {
    // The empty program name and the empty slot name keep each of those fields at an 8-byte zero
    // length, which fixes the value's offset at 32.
    CompiledProgram p;
    p.variable_slots = {{"", v}};
    Bytes all = encode(p);
    // name (8) + instructions (8) + slot count (8) + slot name (8) ... + 3 empty lists (24)
    return Bytes(all.begin() + 32, all.end() - 24);
}
}  // namespace

TEST(Binary, HaltOnlyProgramGolden) {
    CompiledProgram p;
    p.name = "Main";
    p.instructions = {Instruction(Opcode::Halt)};
    // Layout: the name length and the name bytes, the instruction count, Halt as a 4-byte opcode
    // index followed by an absent-operand byte 0, then four zero counts for the slots, the POU
    // table, the name constants and the line map. That is 8 + 4 + 8 + 5 + 32 = 57 bytes.
    Bytes expected = cat({u64(4),
                          {0x4D, 0x61, 0x69, 0x6E},
                          u64(1),
                          {0x5E, 0, 0, 0, 0},
                          u64(0),
                          u64(0),
                          u64(0),
                          u64(0)});
    Bytes got = encode(p);
    EXPECT_EQ(got.size(), 57u);
    EXPECT_EQ(got, expected);
    // The encoder's output is expected to carry no spare capacity.
    EXPECT_EQ(got.capacity(), got.size());
}

TEST(Binary, ValuesAndOperands) {
    // Each value is a 4-byte kind index followed by a payload of the kind's own width: four bytes
    // for Dint, two for Int, one for Bool, and the raw float bits for Real.
    EXPECT_EQ(value_bytes(PlcValue::Dint(42)), (Bytes{3, 0, 0, 0, 0x2A, 0, 0, 0}));
    EXPECT_EQ(value_bytes(PlcValue::Int(-2)), (Bytes{2, 0, 0, 0, 0xFE, 0xFF}));
    EXPECT_EQ(value_bytes(PlcValue::Bool(true)), (Bytes{0, 0, 0, 0, 1}));
    EXPECT_EQ(value_bytes(PlcValue::Real(1.0f)), (Bytes{4, 0, 0, 0, 0, 0, 0x80, 0x3F}));
    EXPECT_EQ(value_bytes(PlcValue::String("")), cat({{6, 0, 0, 0}, u64(0)}));
    // A Struct is a count followed by pairs of length-prefixed name and value; an Array is a count
    // followed by its values; String and Enum are length-prefixed bytes.
    EXPECT_EQ(value_bytes(PlcValue::Struct({{"a", PlcValue::Byte(1)}, {"b", PlcValue::Word(2)}})),
              cat({{10, 0, 0, 0},
                   u64(2),
                   u64(1),
                   {'a', 1, 0, 0, 0, 1},
                   u64(1),
                   {'b', 7, 0, 0, 0, 2, 0}}));
    EXPECT_EQ(value_bytes(PlcValue::Array({PlcValue::Enum("R")})),
              cat({{9, 0, 0, 0}, u64(1), {11, 0, 0, 0}, u64(1), {'R'}}));

    CompiledProgram with_zero, without;
    with_zero.instructions = {Instruction(Opcode::StoreVar, 0)};
    without.instructions = {Instruction(Opcode::StoreVar)};
    Bytes a = encode(with_zero), b = encode(without);
    // An operand of 0 is not the same as no operand. Offset 16 skips the name length and the
    // instruction count; a present operand is byte 1 plus four bytes, an absent one is a single 0.
    EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 25), (Bytes{8, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 21), (Bytes{8, 0, 0, 0, 0}));
}

TEST(Binary, TablesInFieldOrder) {
    CompiledProgram p;
    p.pou_table = {{"P", 7}};
    p.name_constants = {"k"};
    p.line_map = {{1, 2}};
    // After the name, instructions and slots come the POU table as name and u64 index pairs, then
    // the name constants, then the line map as pairs of u64.
    Bytes expected = cat({u64(0),
                          u64(0),
                          u64(0),
                          u64(1),
                          u64(1),
                          {'P'},
                          u64(7),
                          u64(1),
                          u64(1),
                          {'k'},
                          u64(1),
                          u64(1),
                          u64(2)});
    EXPECT_EQ(encode(p), expected);
}

// The runtime's side of the deploy format: a decode of what was encoded gives the program back,
// and broken bytes fail with a reason instead of reading past the end or reserving what a
// declared count asks for.
namespace {
CompiledProgram every_kind_program() {
    CompiledProgram p;
    p.name = "Main";
    // The three instructions cover an absent operand, a negative operand and a zero operand.
    p.instructions = {{Opcode::Halt}, {Opcode::Halt, -7}, {Opcode::Halt, 0}};
    // Holds one slot of each value kind, with nesting inside arrays and structures and a string
    // with bytes above 0x7F, plus an empty name constant.
    p.variable_slots = {
        {"b", PlcValue::Bool(true)},
        {"y", PlcValue::Byte(200)},
        {"i", PlcValue::Int(-300)},
        {"d", PlcValue::Dint(-70000)},
        {"r", PlcValue::Real(2.5f)},
        {"t", PlcValue::Time(1500)},
        {"s", PlcValue::String("h\xC3\xA9llo")},
        {"w", PlcValue::Word(65535)},
        {"dw", PlcValue::Dword(4000000000u)},
        {"a", PlcValue::Array({PlcValue::Dint(1), PlcValue::Array({PlcValue::Bool(false)})})},
        {"st", PlcValue::Struct({{"x", PlcValue::Int(3)}, {"e", PlcValue::Enum("Red")}})},
        {"e", PlcValue::Enum("Green")},
    };
    p.pou_table = {{"Main", 0}, {"Fb", 2}};
    p.name_constants = {"Main", ""};
    p.line_map = {{0, 1}, {2, 9}};
    return p;
}
}  // namespace

// The operand's compact form answers as a std::optional<std::int32_t> would, for every bit
// pattern that matters (sign, each byte), and survives the encoding.
TEST(Binary, OperandsReadAsOptionalsAndRoundTrip) {
    // The cases cover absence, zero, both signs, the extremes and a distinct pattern in every
    // byte.
    const std::optional<std::int32_t> cases[] = {std::nullopt, 0,          1,          -1,
                                                 0x12345678,   -0x7F00FF01, INT32_MIN, INT32_MAX};
    for (const auto& v : cases) {
        SCOPED_TRACE(v ? std::to_string(*v) : "absent");
        const Operand o(v);
        EXPECT_EQ(o.has_value(), v.has_value());
        EXPECT_EQ(static_cast<bool>(o), v.has_value());
        EXPECT_EQ(o.value_or(7), v.value_or(7));
        EXPECT_EQ(static_cast<std::optional<std::int32_t>>(o), v);
        EXPECT_EQ(o == std::nullopt, !v);
        if (v) {
            EXPECT_EQ(*o, *v);
        }
        // Equality between operands must agree with std::optional equality for every pair,
        // including absent against 0.
        for (const auto& w : cases) EXPECT_EQ(o == Operand(w), v == w);

        // Assigning an optional, or nullopt, over an existing operand must give the same state as
        // building it fresh.
        Operand changed(5);
        changed = v;
        EXPECT_EQ(changed, o);
        changed = std::nullopt;
        EXPECT_EQ(changed, Operand());

        CompiledProgram p;
        p.instructions = {Instruction(Opcode::PushDint), Instruction(Opcode::Jump)};
        p.instructions[1].operand = v;
        auto back = decode_program_binary(encode(p));
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(back->instructions, p.instructions);
    }
    // Reading an absent operand throws, as std::optional does.
    EXPECT_THROW((void)Operand().value(), std::bad_optional_access);
}

TEST(Binary, DecodeGivesTheEncodedProgramBack) {
    const auto p = every_kind_program();
    auto back = decode_program_binary(encode(p));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
    // A default program with no name, code or tables must also survive the round trip.
    auto empty = decode_program_binary(encode(CompiledProgram{}));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, CompiledProgram{});
}

TEST(Binary, DecodeRefusesBrokenBytes) {
    const Bytes good = encode(every_kind_program());
    // Every cut is a truncated program.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(decode_program_binary(std::span(good.data(), n)).error(), "truncated program")
            << n;
    Bytes longer = good;
    longer.push_back(0);
    // Bytes after a complete program are refused, and the message gives their count.
    EXPECT_EQ(decode_program_binary(longer).error(), "1 bytes after the program");

    struct Case {
        Bytes bytes;
        std::string error;
    };
    const Bytes no_name = u64(0);
    // Each case ends right after the field under test: the opcode index 0xFFFF, a presence byte
    // other than 0 or 1, a value kind index of 12, a boolean byte other than 0 or 1, and line map
    // numbers of 2^32.
    const std::vector<Case> cases = {
        // A count far beyond the bytes present: refused before anything is reserved.
        {cat({no_name, u64(~0ull)}), "truncated program"},
        {cat({no_name, u64(1), {0xFF, 0xFF, 0, 0, 0}}), "unknown opcode index 65535"},
        {cat({no_name, u64(1), {0, 0, 0, 0, 2}}), "invalid presence byte 2"},
        {cat({no_name, u64(0), u64(1), u64(0), {12, 0, 0, 0, 0}}), "unknown value kind 12"},
        {cat({no_name, u64(0), u64(1), u64(0), {0, 0, 0, 0, 7}}), "invalid boolean byte 7"},
        // Instruction indexes and lines beyond 32 bits belong to no program.
        {cat({no_name, u64(0), u64(0), u64(0), u64(0), u64(1), u64(1ull << 32), u64(1)}),
         "line map entry out of range"},
        {cat({no_name, u64(0), u64(0), u64(0), u64(0), u64(1), u64(0), u64(1ull << 32)}),
         "line map entry out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_program_binary(c.bytes).error(), c.error);

    // Arrays nested past the limit.
    Bytes deep = cat({no_name, u64(0), u64(1), u64(0)});
    for (int i = 0; i < 70; ++i) deep = cat({deep, {9, 0, 0, 0}, u64(1)});
    deep = cat({deep, {0, 0, 0, 0, 1}, u64(0), u64(0), u64(0)});
    EXPECT_EQ(decode_program_binary(deep).error(), "values nested too deeply");
}
