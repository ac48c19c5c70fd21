#include "brannox/stc/binary.hpp"

#include <gtest/gtest.h>

using namespace brannox::stc;
using Bytes = std::vector<std::uint8_t>;

namespace {
Bytes encode(const CompiledProgram& p) {
    auto r = encode_program_binary(p);
    EXPECT_TRUE(r.ok());
    return r.value();
}
Bytes u64(std::uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Encodes a single slot value and returns the value's bytes alone.
Bytes value_bytes(const PlcValue& v) {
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
    EXPECT_EQ(got.capacity(), got.size());
}

TEST(Binary, ValuesAndOperands) {
    EXPECT_EQ(value_bytes(PlcValue::Dint(42)), (Bytes{3, 0, 0, 0, 0x2A, 0, 0, 0}));
    EXPECT_EQ(value_bytes(PlcValue::Int(-2)), (Bytes{2, 0, 0, 0, 0xFE, 0xFF}));
    EXPECT_EQ(value_bytes(PlcValue::Bool(true)), (Bytes{0, 0, 0, 0, 1}));
    EXPECT_EQ(value_bytes(PlcValue::Real(1.0f)), (Bytes{4, 0, 0, 0, 0, 0, 0x80, 0x3F}));
    EXPECT_EQ(value_bytes(PlcValue::String("")), cat({{6, 0, 0, 0}, u64(0)}));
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
    EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 25), (Bytes{8, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 21), (Bytes{8, 0, 0, 0, 0}));
}

TEST(Binary, TablesInFieldOrder) {
    CompiledProgram p;
    p.pou_table = {{"P", 7}};
    p.name_constants = {"k"};
    p.line_map = {{1, 2}};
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
