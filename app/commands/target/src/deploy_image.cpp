/*
 * Serialises a compiled program and its I/O entries into the binary image a runtime is deployed
 * with, and reads such an image back. The image is little-endian: a 24-byte header (magic,
 * version, a zero 16-bit field, four counts), then the instructions, the variables' value records,
 * the variable names, the I/O entries and the string table, closed by a checksum over everything
 * before it. build_deploy_image sizes its buffer exactly before writing, and read_deploy_image
 * checks length, checksum and counts before building the program.
 */
#include "brannox/app/target/deploy_image.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>
#include <unordered_map>

namespace brannox::app::target {

namespace {

// Builds a byte-at-a-time lookup table for a reflected CRC; the static_assert pins one entry so
// that a change to the generator fails to compile.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0x77073096u);

// Names and texts longer than kMaxDeployText are cut to it both when sizing and when writing, so
// the two agree.
std::size_t cut_length(std::size_t n) { return std::min(n, kMaxDeployText); }

// Writes by index into a buffer of fixed size, without growing it or checking bounds, so the size
// given must equal every byte written.
class Writer {
  public:
    explicit Writer(std::size_t size) { bytes_.resize(size); }
    void u8(std::uint8_t v) { bytes_[at_++] = v; }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void short_text(std::string_view s) {
        const std::size_t n = cut_length(s.size());
        u8(static_cast<std::uint8_t>(n));
        std::copy_n(s.data(), n, bytes_.data() + at_);
        at_ += n;
    }
    std::size_t at() const { return at_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The text a STRING or ENUM initial value puts into the string table.
const std::string* table_text(const stc::PlcValue& v) {
    if (v.is(stc::ValueKind::String) || v.is(stc::ValueKind::Enum)) return &v.text();
    return nullptr;
}

}  // namespace

// Starts from 0 and applies no final inversion; the reader computes it the same way over all but
// the image's last four bytes.
std::uint32_t deploy_crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0;
    for (std::uint8_t b : bytes) crc = (crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF];
    return crc;
}

Result<std::vector<std::uint8_t>> build_deploy_image(const stc::CompiledProgram& program,
                                                     const std::vector<DeployIoEntry>& io_entries) {
    // The string table: the name constants, then each STRING or ENUM initial text not yet in it.
    std::vector<std::string_view> strings(program.name_constants.begin(),
                                          program.name_constants.end());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(strings.size() + 16);
    // Duplicate name constants each keep their own table entry, but the map points at the last
    // one: for {"a","b","a"}, a STRING initial "a" gets index 2.
    for (std::size_t i = 0; i < strings.size(); ++i) index[strings[i]] = i;  // the last one wins
    // One string-table index per slot; it stays 0 for slots whose value is not text and is written
    // only for STRING and ENUM values.
    std::vector<std::size_t> slot_string(program.variable_slots.size(), 0);
    for (std::size_t i = 0; i < program.variable_slots.size(); ++i) {
        const std::string* text = table_text(program.variable_slots[i].value);
        if (!text) continue;
        // A text not yet in the table is appended, so equal initial texts share one entry.
        auto [it, added] = index.try_emplace(*text, strings.size());
        if (added) strings.push_back(*text);
        slot_string[i] = it->second;
    }
    // The runtime reads the index of a variable's text as 16 bits: a text past that would come
    // up as another one.
    for (std::size_t at : slot_string)
        if (at >= kMaxDeployStrings)
            return fail(std::string("the program references more than 65536 strings"));

    // 28 is the 24-byte header plus the 4-byte checksum; each instruction takes 6 bytes, each
    // value record 5 and each I/O entry 10, and every name or text takes one length byte plus its
    // cut length. For 2 instructions, one variable "x" and the string table {"x"}: 28 + 12 + 5 + 2
    // + 2 = 49.
    std::size_t size = 28 + 6 * program.instructions.size() + 5 * program.variable_slots.size() +
                       10 * io_entries.size();
    for (const auto& slot : program.variable_slots) size += 1 + cut_length(slot.name.size());
    for (std::string_view s : strings) size += 1 + cut_length(s.size());

    Writer w(size);
    w.u32(kDeployMagic);
    w.u16(kDeployVersion);
    w.u16(0);
    w.u32(static_cast<std::uint32_t>(program.instructions.size()));
    w.u32(static_cast<std::uint32_t>(program.variable_slots.size()));
    w.u32(static_cast<std::uint32_t>(io_entries.size()));
    w.u32(static_cast<std::uint32_t>(strings.size()));
    for (const auto& ins : program.instructions) {
        // Each instruction is its opcode byte, a flag for whether an operand exists, and the
        // operand or 0.
        w.u8(stc::opcode_byte(ins.opcode));
        w.u8(ins.operand ? 1 : 0);
        w.u32(static_cast<std::uint32_t>(ins.operand.value_or(0)));
    }
    for (std::size_t i = 0; i < program.variable_slots.size(); ++i) {
        const stc::PlcValue& v = program.variable_slots[i].value;
        using K = stc::ValueKind;
        switch (v.kind()) {
            case K::Bool:
                w.u8(0);
                w.u32(v.as_bool() ? 1 : 0);
                break;
            case K::Byte:
                w.u8(1);
                w.u32(v.as_byte());
                break;
            case K::Int:
                w.u8(2);
                // An INT is sign-extended through 32 bits: -1 is written as FFFFFFFF and read back
                // as -1 by truncation to 16 bits.
                w.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v.as_int())));
                break;
            case K::Dint:
                w.u8(3);
                w.u32(static_cast<std::uint32_t>(v.as_dint()));
                break;
            case K::Real:
                w.u8(4);
                w.u32(std::bit_cast<std::uint32_t>(v.as_real()));
                break;
            case K::Time:
                w.u8(5);
                w.u32(static_cast<std::uint32_t>(v.as_time()));
                break;
            case K::String:
            // An ENUM initial value travels as a STRING index, so reading the image back gives a
            // STRING.
            case K::Enum:
                w.u8(6);
                w.u32(static_cast<std::uint32_t>(slot_string[i]));
                break;
            case K::Word:
                w.u8(7);
                w.u32(v.as_word());
                break;
            case K::Dword:
                w.u8(8);
                w.u32(v.as_dword());
                break;
            default:
                w.u8(3);
                w.u32(0);
                break;  // arrays and structures travel as DINT 0
        }
    }
    for (const auto& slot : program.variable_slots) w.short_text(slot.name);
    for (const auto& e : io_entries) {
        w.u32(e.variable_index);
        w.u8(e.direction);
        w.u8(e.protocol);
        w.u32(e.channel);
    }
    for (std::string_view s : strings) w.short_text(s);
    // The checksum covers every byte written so far and is appended little-endian as the last four
    // bytes.
    const std::uint32_t crc = deploy_crc32(std::span(w.bytes().data(), w.at()));
    w.u32(crc);
    return std::move(w.bytes());
}

namespace {

// Reads little-endian values without bounds checks of its own; only has and short_text check, so
// callers verify lengths before the fixed-size reads.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
    bool has(std::size_t n) const { return b_.size() - at_ >= n; }
    std::uint8_t u8() { return b_[at_++]; }
    std::uint16_t u16() {
        std::uint16_t v = b_[at_] | (b_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b_[at_ + i]) << (8 * i);
        at_ += 4;
        return v;
    }
    bool short_text(std::string& out) {
        if (!has(1)) return false;
        const std::size_t n = u8();
        if (!has(n)) return false;
        out.assign(reinterpret_cast<const char*>(b_.data() + at_), n);
        at_ += n;
        return true;
    }
    std::size_t at() const { return at_; }

  private:
    std::span<const std::uint8_t> b_;
    std::size_t at_ = 0;
};

}  // namespace

Result<DeployedProgram> read_deploy_image(std::span<const std::uint8_t> image) {
    // 28 bytes hold the header and checksum of an empty image.
    if (image.size() < 28) return fail(std::string("image too short"));
    Reader r(image);
    if (r.u32() != kDeployMagic) return fail(std::string("bad magic"));
    if (r.u16() != kDeployVersion) return fail(std::string("unsupported version"));
    r.u16();
    const std::uint64_t n_ins = r.u32(), n_vars = r.u32(), n_io = r.u32(), n_str = r.u32();
    // The fixed-size sections and one length byte per name and text must fit before the CRC.
    const std::uint64_t least = 28 + 6 * n_ins + 6 * n_vars + 10 * n_io + n_str;
    if (least > image.size()) return fail(std::string("counts exceed the image length"));
    const std::uint32_t stored_crc = static_cast<std::uint32_t>(image[image.size() - 4]) |
                                     (static_cast<std::uint32_t>(image[image.size() - 3]) << 8) |
                                     (static_cast<std::uint32_t>(image[image.size() - 2]) << 16) |
                                     (static_cast<std::uint32_t>(image[image.size() - 1]) << 24);
    if (deploy_crc32(image.first(image.size() - 4)) != stored_crc)
        return fail(std::string("bad crc"));

    DeployedProgram out;
    auto& p = out.program;
    p.instructions.reserve(n_ins);
    for (std::uint64_t i = 0; i < n_ins; ++i) {
        const std::uint8_t byte = r.u8();
        const bool has_operand = r.u8() != 0;
        const auto operand = static_cast<std::int32_t>(r.u32());
        auto op = stc::opcode_from_byte(byte);
        if (!op)
            return fail("unknown opcode 0x" +
                        [&] {
                            static constexpr char hex[] = "0123456789ABCDEF";
                            return std::string{hex[byte >> 4], hex[byte & 15]};
                        }() +
                        " at instruction " + std::to_string(i));
        p.instructions.push_back(has_operand ? stc::Instruction(*op, operand)
                                             : stc::Instruction(*op));
    }
    // Value records are held raw until the string table has been read, because a STRING value
    // refers into it.
    std::vector<std::pair<std::uint8_t, std::uint32_t>> records(n_vars);
    for (auto& rec : records) {
        rec.first = r.u8();
        rec.second = r.u32();
    }
    p.variable_slots.resize(n_vars);
    for (auto& slot : p.variable_slots)
        if (!r.short_text(slot.name)) return fail(std::string("truncated variable names"));
    const std::size_t end = image.size() - 4;
    if (end - r.at() < 10 * n_io) return fail(std::string("truncated I/O entries"));
    out.io_entries.resize(n_io);
    for (auto& e : out.io_entries) {
        e.variable_index = r.u32();
        e.direction = r.u8();
        e.protocol = r.u8();
        e.channel = r.u32();
        if (e.variable_index >= n_vars) return fail(std::string("I/O entry out of range"));
    }
    p.name_constants.resize(n_str);
    for (auto& s : p.name_constants)
        if (!r.short_text(s) || r.at() > end) return fail(std::string("truncated string table"));
    // Bytes left over between the string table and the checksum are refused.
    if (r.at() != end) return fail(std::string("length does not match the counts"));
    for (std::size_t i = 0; i < n_vars; ++i) {
        const auto [code, v] = records[i];
        auto& value = p.variable_slots[i].value;
        switch (code) {
            case 0:
                value = stc::PlcValue::Bool(v != 0);
                break;
            case 1:
                value = stc::PlcValue::Byte(static_cast<std::uint8_t>(v));
                break;
            case 2:
                // Codes match the writer's: INT and WORD keep the low 16 bits, BYTE the low 8, and
                // TIME and DINT reinterpret the 32 bits as signed.
                value = stc::PlcValue::Int(static_cast<std::int16_t>(v));
                break;
            case 3:
                value = stc::PlcValue::Dint(static_cast<std::int32_t>(v));
                break;
            case 4:
                value = stc::PlcValue::Real(std::bit_cast<float>(v));
                break;
            case 5:
                value = stc::PlcValue::Time(static_cast<std::int32_t>(v));
                break;
            case 6:
                // A STRING index must name an entry of the table just read.
                if (v >= n_str) return fail(std::string("string index out of range"));
                value = stc::PlcValue::String(p.name_constants[v]);
                break;
            case 7:
                value = stc::PlcValue::Word(static_cast<std::uint16_t>(v));
                break;
            case 8:
                value = stc::PlcValue::Dword(v);
                break;
            // Codes above 8 are refused; the writer never produces them, since arrays and
            // structures go out as DINT 0.
            default:
                return fail("unknown value type " + std::to_string(code));
        }
    }
    return out;
}

}  // namespace brannox::app::target
