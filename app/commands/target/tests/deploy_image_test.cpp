/*
 * Tests the deploy image byte by byte and the I/O mapping helpers. The image is a 24-byte header
 * holding the magic and the counts, then the instructions, 5-byte variable records, the variable
 * names and a string table, each name being a length byte and its text, and finally a
 * little-endian CRC-32 over all the bytes before it. The image is also read back and damaged to
 * check the reader's errors. The I/O tests turn explicit mappings into slot-indexed entries, map
 * board outputs by slot name automatically, and choose between the two.
 */
#include "brannox/app/target/deploy_image.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "brannox/app/target/io_entries.hpp"

namespace brannox::app::target {
namespace {

using stc::Opcode;
using stc::PlcValue;
using Bytes = std::vector<std::uint8_t>;

// If the build fails, the failure is recorded and empty bytes are returned, so later checks fail
// instead of the test stopping.
Bytes image_of(const stc::CompiledProgram& p, const std::vector<DeployIoEntry>& io = {}) {
    auto r = build_deploy_image(p, io);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Bytes{};
}

// Little-endian read. Only the top byte is cast, so that shifting it by 24 cannot overflow int.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

stc::CompiledProgram with_slots(std::vector<stc::VariableSlot> slots) {
    stc::CompiledProgram p;
    p.variable_slots = std::move(slots);
    return p;
}

// This check value fixes which CRC-32 variant deploy_crc32 computes.
TEST(DeployImage, CrcCheckValue) {
    const std::string digits = "123456789";
    EXPECT_EQ(deploy_crc32({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()}),
              0x2DFD2D88u);
}

// With nothing to store, only the magic and version 1 are set, and the CRC covers the 24 header
// bytes.
TEST(DeployImage, EmptyProgramIs28Bytes) {
    const Bytes img = image_of({});
    ASSERT_EQ(img.size(), 28u);
    const Bytes header = {'1', 'X', 'N', 'B', 1, 0, 0, 0, 0, 0, 0, 0,
                          0,   0,   0,   0,   0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 24), header);
    EXPECT_EQ(u32_at(img, 24), deploy_crc32(std::span(img.data(), 24)));
}

TEST(DeployImage, ThreeInstructionExampleIs53Bytes) {
    stc::CompiledProgram p;
    p.name = "ignored";
    p.instructions = {stc::Instruction(Opcode::PushBool, 1), stc::Instruction(Opcode::StoreVar, 0),
                      stc::Instruction(Opcode::Halt)};
    p.variable_slots = {{"x", PlcValue::Bool(false)}};
    p.pou_table = {{"Main", 0}};
    p.line_map = {{0, 3}};
    const Bytes img = image_of(p);
    const Bytes expected_body = {'1',  'X',  'N',  'B',  0x01, 0x00, 0x00, 0x00, 0x03, 0,    0,
                                 0,    0x01, 0,    0,    0,    0,    0,    0,    0,    0,    0,
                                 0,    0,    0x01, 0x01, 0x01, 0,    0,    0,    0x11, 0x01, 0,
                                 0,    0,    0,    0xFF, 0,    0,    0,    0,    0,  // instructions
                                 0,    0,    0,    0,    0,                          // x
                                 0x01, 'x'};
    // 53 = 24 header bytes + the instruction bytes + 5 for x's record + 2 for its name ("x" after
    // a length byte of 1) + 4 CRC bytes.
    ASSERT_EQ(img.size(), 53u);
    EXPECT_EQ(Bytes(img.begin(), img.begin() + 49), expected_body);
    EXPECT_EQ(u32_at(img, 49), deploy_crc32(std::span(img.data(), 49)));

    // Read back by the runtime's reader: the same instructions and slot.
    auto back = read_deploy_image(img);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->program.instructions, p.instructions);
    EXPECT_EQ(back->program.variable_slots, p.variable_slots);

    // Any flipped byte before the CRC changes it, and the reader refuses the image.
    for (std::size_t i = 0; i < 49; ++i) {
        Bytes bad = img;
        bad[i] ^= 0x5A;
        EXPECT_NE(deploy_crc32(std::span(bad.data(), 49)), u32_at(img, 49)) << i;
        EXPECT_FALSE(read_deploy_image(bad)) << i;
    }
}

TEST(DeployImage, VariableRecordsByType) {
    struct Case {
        PlcValue value;
        std::uint8_t type;
        std::uint32_t bits;
    };
    // Each record is a type byte followed by 32 bits. Negative whole numbers are sign-extended
    // (Int(-1) gives 0xFFFFFFFF), REAL stores its IEEE bits, Array and Struct are stored as DINT
    // 0, and String and Enum store a string-table index.
    const Case cases[] = {
        {PlcValue::Bool(true), 0, 1},
        {PlcValue::Byte(255), 1, 255},
        {PlcValue::Int(-1), 2, 0xFFFFFFFFu},
        {PlcValue::Dint(-2), 3, 0xFFFFFFFEu},
        {PlcValue::Real(1.5f), 4, 0x3FC00000u},
        {PlcValue::Time(-5), 5, 0xFFFFFFFBu},
        {PlcValue::Word(65535), 7, 0x0000FFFFu},
        {PlcValue::Dword(0xDEADBEEF), 8, 0xDEADBEEFu},
        {PlcValue::Array({PlcValue::Dint(5)}), 3, 0},
        {PlcValue::Struct({}), 3, 0},
        {PlcValue::String("k0"), 6, 0},  // the name constant k0
        {PlcValue::Enum("RED"), 6, 2},   // appended after both constants
    };
    for (const auto& c : cases) {
        stc::CompiledProgram p = with_slots({{"v", c.value}});
        p.name_constants = {"k0", "k1"};
        const Bytes img = image_of(p);
        EXPECT_EQ(img[24], c.type);
        EXPECT_EQ(u32_at(img, 25), c.bits);
    }
}

// Four variables and no instructions put the records at 24 to 43 and the names from 44. Names and
// string-table entries longer than 31 bytes are cut to 31.
TEST(DeployImage, StringTableAndCuts) {
    const std::string long40(40, 'n');
    const std::string name31(31, 'm');
    stc::CompiledProgram p = with_slots({{long40, PlcValue::String("shared")},
                                         {name31, PlcValue::String("shared")},
                                         {"c", PlcValue::String("dup")},
                                         {"d", PlcValue::Enum("E1")}});
    // "dup" twice among the constants: the last position wins.
    p.name_constants = {"dup", std::string(40, 'k'), "dup"};
    const Bytes img = image_of(p);
    EXPECT_EQ(u32_at(img, 12), 4u);           // variables
    EXPECT_EQ(u32_at(img, 20), 5u);           // three constants, "shared" and "E1"
    EXPECT_EQ(u32_at(img, 24 + 1), 3u);       // shared: new entry 3
    EXPECT_EQ(u32_at(img, 24 + 5 + 1), 3u);   // the same text shares it
    EXPECT_EQ(u32_at(img, 24 + 10 + 1), 2u);  // dup: its last position
    EXPECT_EQ(u32_at(img, 24 + 15 + 1), 4u);  // E1
    std::size_t at = 24 + 20;
    EXPECT_EQ(img[at], 31);
    EXPECT_EQ(std::string(img.begin() + at + 1, img.begin() + at + 32), std::string(31, 'n'));
    at += 32;
    EXPECT_EQ(img[at], 31);  // a 31-byte name whole
    // Skips the whole 31-byte name and the one-letter names "c" and "d", 2 bytes each.
    at += 32 + 2 + 2;
    EXPECT_EQ(img[at], 3);  // "dup"
    at += 4;
    EXPECT_EQ(img[at], 31);  // the 40-byte constant cut
    // The string table holds 4 for "dup", 32 for the cut constant, 4 for the second "dup", 7 for
    // "shared" and 3 for "E1".
    const std::size_t expected = 28 + 5 * 4 + (32 + 32 + 2 + 2) + (4 + 32 + 4 + 7 + 3);
    EXPECT_EQ(img.size(), expected);
}

TEST(DeployImage, MoreThan65536StringsAreRefused) {
    // "new text" is not among the constants, so it is appended after them; with 65535 constants it
    // lands at index 65535.
    stc::CompiledProgram p = with_slots({{"s", PlcValue::String("new text")}});
    p.name_constants.resize(65535);
    for (std::size_t i = 0; i < p.name_constants.size(); ++i)
        p.name_constants[i] = std::to_string(i);
    EXPECT_TRUE(build_deploy_image(p, {}));  // index 65535 still fits
    p.name_constants.push_back("one more");
    auto r = build_deploy_image(p, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the program references more than 65536 strings");
}

TEST(DeployImage, ReaderRefusesDamage) {
    stc::CompiledProgram p;
    p.instructions = {stc::Instruction(Opcode::Halt)};
    // An I/O entry names slot 0, which a program with no variables lacks.
    const Bytes good = image_of(p, {{0, 1, 4, 7}});
    EXPECT_FALSE(read_deploy_image(good));  // the I/O entry names a slot the program lacks
    const Bytes img = image_of(p);
    ASSERT_TRUE(read_deploy_image(img));
    // Rewrites the CRC so that the reader gets past the CRC check and reports the damage itself.
    auto with_crc = [](Bytes b) {
        const std::uint32_t c = deploy_crc32(std::span(b.data(), b.size() - 4));
        for (int i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
        return b;
    };
    Bytes bad_magic = img;
    bad_magic[0] = 'X';
    EXPECT_EQ(read_deploy_image(with_crc(bad_magic)).error(), "bad magic");
    Bytes bad_version = img;
    bad_version[4] = 2;
    EXPECT_EQ(read_deploy_image(with_crc(bad_version)).error(), "unsupported version");
    Bytes huge_count = img;
    // Makes the instruction count 0xFF0000FF, far beyond the bytes present.
    huge_count[8] = 0xFF;
    huge_count[11] = 0xFF;
    EXPECT_EQ(read_deploy_image(with_crc(huge_count)).error(), "counts exceed the image length");
    Bytes bad_opcode = img;
    bad_opcode[24] = 0x00;
    EXPECT_EQ(read_deploy_image(with_crc(bad_opcode)).error(),
              "unknown opcode 0x00 at instruction 0");
    // The CRC is left stale here, yet the error is about length, so the length check comes before
    // the CRC check.
    EXPECT_EQ(read_deploy_image(Bytes(img.begin(), img.end() - 1)).error(),
              "counts exceed the image length");
    // 27 bytes is one fewer than the 28 of an empty image.
    EXPECT_EQ(read_deploy_image(Bytes(img.begin(), img.begin() + 27)).error(), "image too short");
}

// ---- I/O entries -----------------------------------------------------------------------------

std::vector<stc::VariableSlot> slots_named(std::initializer_list<const char*> names) {
    std::vector<stc::VariableSlot> out;
    for (const char* n : names) out.push_back({n, PlcValue::Dint(0)});
    return out;
}

FrontendIoMapping mapping(std::string var, std::string dir, std::string addr, std::string driver) {
    return {std::move(var), std::move(dir), std::move(addr), std::move(driver), ""};
}

TEST(IoEntries, ExplicitMappings) {
    // The duplicate "a" maps to its first slot, 1. Entries keep the order of the mapping list, and
    // "zz", which matches no slot, is dropped.
    const auto slots = slots_named({"b", "a", "a"});
    const auto entries = deployable_io_mappings(
        {mapping("a", "input", "+12", "modbus"), mapping("zz", "output", "1", "s7"),
         mapping("b", "Input", "007", "Modbus")},
        slots);
    // Capitalised "Input" and "Modbus" do not match: they give 1 and protocol 0, against 0 and 1
    // for "input" and "modbus"; "+12" and "007" parse as 12 and 7.
    const std::vector<DeployIoEntry> expected = {{1, 0, 1, 12}, {0, 1, 0, 7}};
    EXPECT_EQ(entries, expected);

    struct Channel {
        const char* text;
        std::uint32_t channel;
    };
    // The largest 32-bit value parses. Overflow, empty text, a lone or doubled plus, a minus, a
    // space or any non-digit give channel 0.
    const Channel channels[] = {{"4294967295", 4294967295u},
                                {"4294967296", 0},
                                {"", 0},
                                {"+", 0},
                                {"-1", 0},
                                {" 1", 0},
                                {"%QX0.1", 0},
                                {"DB1.DBW0", 0},
                                {"++1", 0}};
    for (const auto& c : channels)
        EXPECT_EQ(
            deployable_io_mappings({mapping("a", "output", c.text, "gpio")}, slots)[0].channel,
            c.channel)
            << c.text;
    // Codes 1 to 6 go in this order, and matching is case-sensitive: "OPCUA" and "" give 0.
    const char* drivers[] = {"modbus", "s7", "enip", "gpio", "mqtt", "opcua", "OPCUA", ""};
    for (std::uint8_t i = 0; i < std::size(drivers); ++i)
        EXPECT_EQ(protocol_code(drivers[i]), i < 6 ? i + 1 : 0) << drivers[i];
}

TEST(IoEntries, AutomaticBoardOutputs) {
    const auto slots = slots_named({"red", "x", "relay1", "relay6", "relay", "Relay1", "RED",
                                    "relay03", "relay+2", "buzzer", "green", "blue", "relay5"});
    // Entries come in slot order as GPIO outputs: red 7, relay1 1, relay03 3, relay+2 2, buzzer 6,
    // green 8, blue 9, relay5 5. No entry is made for relay6, the bare relay, Relay1 or RED.
    const std::vector<DeployIoEntry> expected = {{0, 1, 4, 7},  {2, 1, 4, 1}, {7, 1, 4, 3},
                                                 {8, 1, 4, 2},  {9, 1, 4, 6}, {10, 1, 4, 8},
                                                 {11, 1, 4, 9}, {12, 1, 4, 5}};
    EXPECT_EQ(auto_map_board_io(slots), expected);
}

TEST(IoEntries, ChoiceOfRoadAndStoredForm) {
    const auto slots = slots_named({"red", "x"});
    // No list, null or empty: the board's outputs.
    EXPECT_EQ(deploy_io_entries(std::nullopt, slots).size(), 1u);
    EXPECT_EQ(deploy_io_entries(std::vector<FrontendIoMapping>{}, slots).size(), 1u);
    // A list whose variables all miss: no entries, the automatic names are not tried.
    EXPECT_TRUE(
        deploy_io_entries(std::vector{mapping("nope", "output", "1", "gpio")}, slots).empty());

    EXPECT_TRUE(to_stored_io_mappings(std::nullopt).empty());
    // The stored form copies every field, the fifth included, in the same order.
    FrontendIoMapping m{"v", "output", "%QX0.0", "modbus", "40001"};
    const auto stored = to_stored_io_mappings(std::vector{m});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0], (IoMapping{"v", "output", "%QX0.0", "modbus", "40001"}));
}

}  // namespace
}  // namespace brannox::app::target
