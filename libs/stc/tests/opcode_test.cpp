/*
 * Pins the opcode encoding to a fixed table giving byte, dense index and name for 95 opcodes. Each
 * row is checked through every lookup: byte to opcode, opcode to index and name, and index and
 * name back to the same opcode. Every byte absent from the table must decode to nothing. The group
 * tags in kOpcodeTable must add up to fixed counts per group.
 */
#include "brannox/stc/opcode.hpp"

#include <gtest/gtest.h>

using namespace brannox::stc;

namespace {
// One opcode as peers see it: its byte in the encoded form, its dense index from 0 to 94, and its
// exact name.
struct Row {
    int byte;
    unsigned index;
    const char* name;
};
// The instruction set as the deploy format's peers know it.
const Row kRows[] = {
    {0x01, 0, "PushBool"},
    {0x02, 1, "PushInt"},
    {0x03, 2, "PushReal"},
    {0x04, 3, "PushTime"},
    {0x05, 4, "PushDint"},
    {0x06, 5, "PushEnum"},
    {0x07, 6, "PushString"},
    {0x10, 7, "LoadVar"},
    {0x11, 8, "StoreVar"},
    {0x12, 9, "LoadIo"},
    {0x13, 10, "StoreIo"},
    {0x20, 11, "Add"},
    {0x21, 12, "Sub"},
    {0x22, 13, "Mul"},
    {0x23, 14, "Div"},
    {0x24, 15, "Modulo"},
    {0x25, 16, "Pow"},
    {0x26, 17, "Neg"},
    {0x30, 18, "Eq"},
    {0x31, 19, "Ne"},
    {0x32, 20, "Lt"},
    {0x33, 21, "Le"},
    {0x34, 22, "Gt"},
    {0x35, 23, "Ge"},
    {0x40, 24, "And"},
    {0x41, 25, "Or"},
    {0x42, 26, "Xor"},
    {0x43, 27, "Not"},
    {0x44, 28, "Shl"},
    {0x45, 29, "Shr"},
    {0x46, 30, "Rol"},
    {0x47, 31, "Ror"},
    {0x50, 32, "Jump"},
    {0x51, 33, "JumpIfFalse"},
    {0x52, 34, "Call"},
    {0x53, 35, "CallPou"},
    {0x54, 36, "Return"},
    {0x60, 37, "TonCall"},
    {0x61, 38, "TofCall"},
    {0x62, 39, "TpCall"},
    {0x63, 40, "CtuCall"},
    {0x64, 41, "CtdCall"},
    {0x65, 42, "RTrigCall"},
    {0x66, 43, "FTrigCall"},
    {0x67, 44, "CtudCall"},
    {0x70, 45, "Sqrt"},
    {0x71, 46, "Ln"},
    {0x72, 47, "Log"},
    {0x73, 48, "Exp"},
    {0x74, 49, "Sin"},
    {0x75, 50, "Cos"},
    {0x76, 51, "Tan"},
    {0x77, 52, "Asin"},
    {0x78, 53, "Acos"},
    {0x79, 54, "Atan"},
    {0x7A, 55, "Abs"},
    {0x7B, 56, "Trunc"},
    {0x7C, 57, "Floor"},
    {0x7D, 58, "Ceil"},
    {0x7E, 59, "Expt"},
    {0x80, 60, "StrLen"},
    {0x81, 61, "StrLeft"},
    {0x82, 62, "StrRight"},
    {0x83, 63, "StrMid"},
    {0x84, 64, "Concat"},
    {0x85, 65, "StrInsert"},
    {0x86, 66, "StrDelete"},
    {0x87, 67, "StrReplace"},
    {0x88, 68, "StrFind"},
    {0x90, 69, "IntToReal"},
    {0x91, 70, "RealToInt"},
    {0x92, 71, "IntToBool"},
    {0x93, 72, "BoolToInt"},
    {0x94, 73, "IntToString"},
    {0x95, 74, "RealToString"},
    {0x96, 75, "StringToInt"},
    {0x97, 76, "StringToReal"},
    {0x98, 77, "WordToInt"},
    {0x99, 78, "DwordToInt"},
    {0x9A, 79, "IntToWord"},
    {0x9B, 80, "IntToDword"},
    {0x9C, 81, "DwordToReal"},
    {0x9D, 82, "RealToDword"},
    {0xA0, 83, "Sel"},
    {0xA1, 84, "Mux"},
    {0xA2, 85, "Limit"},
    {0xA3, 86, "Max"},
    {0xA4, 87, "Min"},
    {0xA5, 88, "Move"},
    {0xB0, 89, "LoadArrayIndex"},
    {0xB1, 90, "StoreArrayIndex"},
    {0xB2, 91, "ArrayLen"},
    {0xB3, 92, "LoadStructField"},
    {0xB4, 93, "StoreStructField"},
    {0xFF, 94, "Halt"},
};
}  // namespace

TEST(Opcode, TableMatchesByteIndexAndName) {
    // Both the table and kOpcodeCount must be 95, so an opcode added on only one side fails here,
    // before the row loop.
    ASSERT_EQ(std::size(kRows), 95u);
    ASSERT_EQ(kOpcodeCount, 95u);
    for (const auto& r : kRows) {
        auto op = opcode_from_byte(static_cast<std::uint8_t>(r.byte));
        ASSERT_TRUE(op.has_value()) << r.name;
        EXPECT_EQ(opcode_index(*op), r.index) << r.name;
        EXPECT_EQ(opcode_name(*op), r.name);
        // Index and name must lead back to the very opcode the byte gave, so all four mappings
        // agree row by row.
        EXPECT_EQ(opcode_from_index(r.index), op);
        EXPECT_EQ(opcode_from_name(r.name), op);
    }
}

TEST(Opcode, UnlistedBytesAreNotOpcodes) {
    int count = 0;
    // All 256 byte values are tried, and a byte decodes exactly when some row lists it. Counting
    // the listed bytes up to 95 catches two rows sharing a byte.
    for (int b = 0; b < 256; ++b) {
        bool listed = false;
        for (const auto& r : kRows) listed |= r.byte == b;
        EXPECT_EQ(opcode_from_byte(static_cast<std::uint8_t>(b)).has_value(), listed) << b;
        count += listed;
    }
    EXPECT_EQ(count, 95);
    // The index just past the last is refused, and names match case-sensitively, so lower-case
    // halt is not Halt.
    EXPECT_FALSE(opcode_from_index(95).has_value());
    EXPECT_FALSE(opcode_from_name("halt").has_value());
}

TEST(Opcode, GroupsHoldTheirCounts) {
    // The 13 counts sum to 95 and equal the lengths of consecutive runs in kRows: 7 Push rows, 4
    // load and store rows, and so on down to the single Halt. Each group value is used as an index
    // into counts, which assumes values 0 to 12.
    const int expected[] = {7, 4, 7, 6, 8, 5, 8, 15, 9, 14, 6, 5, 1};
    int counts[13] = {};
    for (const auto& info : kOpcodeTable) ++counts[static_cast<int>(info.group)];
    for (int g = 0; g < 13; ++g) EXPECT_EQ(counts[g], expected[g]) << g;
}
