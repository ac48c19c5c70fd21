/*
 * Turns a CompiledProgram into a flat little-endian byte image and reads such an image back. The
 * encoder walks the program twice with the same templates: first into a SizeSink that only adds up
 * lengths, then into a WriteSink over a vector allocated to exactly that length, so the two passes
 * cannot disagree on the layout. The image holds the name, the instructions, the variable slots,
 * the POU table, the name constants and the line map, each list preceded by a 64-bit count.
 * BinaryReader decodes it with a cursor and keeps only the first error. It checks every count
 * against the bytes left before sizing a container, bounds value nesting, and rejects bytes left
 * over after the program.
 */
#include "brannox/stc/binary.hpp"

#include <cstring>

namespace brannox::stc {

namespace {

// The same walk serves both passes: first with a counting sink, then with a writing one.
struct SizeSink {
    // Bytes the walk would write so far; it is 64-bit so a huge program cannot wrap the total
    // before the size check in encode_program_binary.
    std::uint64_t size = 0;
    void bytes(const void*, std::size_t n) { size += n; }
};

struct WriteSink {
    std::uint8_t* p;
    void bytes(const void* src, std::size_t n) {
        // A zero-length piece, such as an empty name, skips memcpy so it is never called with a
        // pointer that may be null.
        if (n) std::memcpy(p, src, n);
        p += n;
    }
};

// Writes `v` low byte first in exactly sizeof(Int) bytes. Signed values go through their unsigned
// type, so they come out in two's complement: an int16_t of -2 becomes FE FF.
template <typename Sink, typename Int>
void put_le(Sink& s, Int v) {
    using U = std::make_unsigned_t<Int>;
    U u = static_cast<U>(v);
    std::uint8_t b[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
    s.bytes(b, sizeof b);
}

// A text is its 64-bit byte length followed by the raw bytes, with no terminator. An empty text is
// eight zero bytes.
template <typename Sink>
void put_text(Sink& s, const std::string& t) {
    put_le<Sink, std::uint64_t>(s, t.size());
    s.bytes(t.data(), t.size());
}

template <typename Sink>
void put_value(Sink& s, const PlcValue& v) {
    // Every value starts with its kind as a 32-bit tag, and the reader switches on that tag to
    // know what follows.
    put_le<Sink, std::uint32_t>(s, static_cast<std::uint32_t>(v.kind()));
    switch (v.kind()) {
        case ValueKind::Bool:
            // A boolean is one byte, 0 or 1. The reader rejects any other byte.
            put_le<Sink, std::uint8_t>(s, v.as_bool() ? 1 : 0);
            break;
        case ValueKind::Byte:
            put_le(s, v.as_byte());
            break;
        case ValueKind::Int:
            put_le(s, v.as_int());
            break;
        case ValueKind::Dint:
            put_le(s, v.as_dint());
            break;
        case ValueKind::Real:
            // The raw bits of the float are stored, so NaN payloads and negative zero come back
            // unchanged.
            put_le(s, std::bit_cast<std::uint32_t>(v.as_real()));
            break;
        case ValueKind::Time:
            put_le(s, v.as_time());
            break;
        case ValueKind::Word:
            put_le(s, v.as_word());
            break;
        case ValueKind::Dword:
            put_le(s, v.as_dword());
            break;
        case ValueKind::String:
        case ValueKind::Enum:
            put_text(s, v.text());
            break;
        case ValueKind::Array:
            // An array is its element count followed by each element encoded recursively. A
            // structure, below, is its field count followed by name and value pairs.
            put_le<Sink, std::uint64_t>(s, v.items().size());
            for (const auto& e : v.items()) put_value(s, e);
            break;
        case ValueKind::Struct:
            put_le<Sink, std::uint64_t>(s, v.fields().size());
            for (const auto& f : v.fields()) {
                put_text(s, f.name);
                put_value(s, f.value);
            }
            break;
    }
}

template <typename Sink>
void put_program(Sink& s, const CompiledProgram& p) {
    put_text(s, p.name);
    put_le<Sink, std::uint64_t>(s, p.instructions.size());
    for (const auto& ins : p.instructions) {
        // Each instruction is its opcode's table index, a presence byte and, only when the byte is
        // 1, the operand.
        put_le<Sink, std::uint32_t>(s, opcode_index(ins.opcode));
        if (ins.operand) {
            put_le<Sink, std::uint8_t>(s, 1);
            put_le(s, *ins.operand);
        } else {
            put_le<Sink, std::uint8_t>(s, 0);
        }
    }
    put_le<Sink, std::uint64_t>(s, p.variable_slots.size());
    for (const auto& slot : p.variable_slots) {
        put_text(s, slot.name);
        put_value(s, slot.value);
    }
    put_le<Sink, std::uint64_t>(s, p.pou_table.size());
    for (const auto& e : p.pou_table) {
        put_text(s, e.name);
        put_le(s, e.start);
    }
    put_le<Sink, std::uint64_t>(s, p.name_constants.size());
    for (const auto& c : p.name_constants) put_text(s, c);
    put_le<Sink, std::uint64_t>(s, p.line_map.size());
    for (const auto& e : p.line_map) {
        put_le<Sink, std::uint64_t>(s, e.instruction);
        put_le<Sink, std::uint64_t>(s, e.line);
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_program_binary(const CompiledProgram& program) {
    SizeSink counter;
    put_program(counter, program);
    // On a platform with a narrow size_t the counted total can exceed what a vector can hold. The
    // check rejects that before the cast below could truncate it.
    if (counter.size > static_cast<std::uint64_t>(std::vector<std::uint8_t>().max_size()))
        return fail("program too large to encode");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(counter.size));
    WriteSink writer{out.data()};
    // The second walk fills exactly the counter.size bytes allocated above.
    put_program(writer, program);
    return out;
}

namespace {

class BinaryReader {
  public:
    explicit BinaryReader(std::span<const std::uint8_t> b) : b_(b) {}
    std::size_t remaining() const { return b_.size() - pos_; }
    const std::string& error() const { return error_; }

    // Only the first error is kept, since later failures follow from it. The false return lets
    // callers write `return fail(...)`.
    bool fail(std::string e) {
        if (error_.empty()) error_ = std::move(e);
        return false;
    }
    // Assembles the integer low byte first through its unsigned type, then casts it back, so a
    // signed value is read as two's complement. It fails without moving the cursor when fewer than
    // sizeof(Int) bytes are left.
    template <typename Int>
    bool le(Int& v) {
        using U = std::make_unsigned_t<Int>;
        if (remaining() < sizeof(U)) return fail("truncated program");
        U u = 0;
        for (std::size_t i = 0; i < sizeof(U); ++i)
            u |= static_cast<U>(static_cast<U>(b_[pos_ + i]) << (8 * i));
        pos_ += sizeof(U);
        v = static_cast<Int>(u);
        return true;
    }
    // A count of elements each at least `min_size` bytes long, checked against what is left.
    bool count(std::size_t& n, std::size_t min_size) {
        std::uint64_t c;
        if (!le(c)) return false;
        // Each of the `c` elements takes at least `min_size` bytes, so a count that could not fit
        // in what is left fails before any allocation. With 100 bytes left and a minimum of 5, at
        // most 20 elements pass.
        if (c > remaining() / min_size) return fail("truncated program");
        n = static_cast<std::size_t>(c);
        return true;
    }
    bool text(std::string& t) {
        std::size_t n;
        if (!count(n, 1)) return false;
        // `count` with a minimum of 1 has already proved that the `n` bytes are present.
        t.assign(reinterpret_cast<const char*>(b_.data() + pos_), n);
        pos_ += n;
        return true;
    }
    bool flag(bool& f, const char* what) {
        std::uint8_t b;
        if (!le(b)) return false;
        // Only 0 and 1 are accepted, so every image has a single decoding.
        if (b > 1) return fail(std::string("invalid ") + what + " byte " + std::to_string(b));
        f = b == 1;
        return true;
    }

    bool value(PlcValue& v, int depth) {
        // Each nested array or structure costs one level. The value at the top level starts at
        // kMaxDepth, so 64 levels decode and the 65th fails.
        if (depth == 0) return fail("values nested too deeply");
        std::uint32_t kind;
        if (!le(kind)) return false;
        switch (static_cast<ValueKind>(kind)) {
            case ValueKind::Bool: {
                bool b;
                if (!flag(b, "boolean")) return false;
                v = PlcValue::Bool(b);
                return true;
            }
            case ValueKind::Byte:
                return scalar<std::uint8_t>(v, PlcValue::Byte);
            case ValueKind::Int:
                return scalar<std::int16_t>(v, PlcValue::Int);
            case ValueKind::Dint:
                return scalar<std::int32_t>(v, PlcValue::Dint);
            case ValueKind::Real: {
                std::uint32_t bits;
                if (!le(bits)) return false;
                v = PlcValue::Real(std::bit_cast<float>(bits));
                return true;
            }
            case ValueKind::Time:
                return scalar<std::int32_t>(v, PlcValue::Time);
            case ValueKind::Word:
                return scalar<std::uint16_t>(v, PlcValue::Word);
            case ValueKind::Dword:
                return scalar<std::uint32_t>(v, PlcValue::Dword);
            case ValueKind::String:
            case ValueKind::Enum: {
                std::string t;
                if (!text(t)) return false;
                // String and Enum share the text encoding, and the tag chooses which variant to
                // build.
                v = static_cast<ValueKind>(kind) == ValueKind::String
                        ? PlcValue::String(std::move(t))
                        : PlcValue::Enum(std::move(t));
                return true;
            }
            case ValueKind::Array: {
                std::size_t n;
                if (!count(n, 5)) return false;  // a value is at least a kind and one byte
                std::vector<PlcValue> items(n);
                for (auto& e : items)
                    if (!value(e, depth - 1)) return false;
                v = PlcValue::Array(std::move(items));
                return true;
            }
            case ValueKind::Struct: {
                std::size_t n;
                if (!count(n, 13)) return false;  // a name length and a value
                std::vector<StructField> fields(n);
                for (auto& f : fields)
                    if (!text(f.name) || !value(f.value, depth - 1)) return false;
                v = PlcValue::Struct(std::move(fields));
                return true;
            }
        }
        // A tag that matches no listed kind leaves the switch and ends up here.
        return fail("unknown value kind " + std::to_string(kind));
    }

  private:
    template <typename Int, typename Make>
    bool scalar(PlcValue& v, Make make) {
        Int i;
        if (!le(i)) return false;
        v = make(i);
        return true;
    }

    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
    std::string error_;
};

bool read_program(BinaryReader& r, CompiledProgram& p) {
    // The depth bound for each variable slot's value. It caps how deep decoding recurses.
    constexpr int kMaxDepth = 64;
    std::size_t n;
    if (!r.text(p.name) || !r.count(n, 5)) return false;
    // The minimum of 5 bytes per instruction (a 4-byte index and a presence byte) has bounded `n`
    // before this resize.
    p.instructions.resize(n);
    for (auto& ins : p.instructions) {
        std::uint32_t index;
        bool has_operand;
        if (!r.le(index)) return false;
        auto op = opcode_from_index(index);
        if (!op) return r.fail("unknown opcode index " + std::to_string(index));
        ins.opcode = *op;
        if (!r.flag(has_operand, "presence")) return false;
        if (has_operand) {
            std::int32_t operand;
            if (!r.le(operand)) return false;
            // Without the presence byte the operand is left as the freshly resized instruction
            // holds it.
            ins.operand = operand;
        }
    }
    if (!r.count(n, 13)) return false;
    p.variable_slots.resize(n);
    for (auto& slot : p.variable_slots)
        if (!r.text(slot.name) || !r.value(slot.value, kMaxDepth)) return false;
    if (!r.count(n, 16)) return false;
    p.pou_table.resize(n);
    for (auto& e : p.pou_table)
        if (!r.text(e.name) || !r.le(e.start)) return false;
    if (!r.count(n, 8)) return false;
    p.name_constants.resize(n);
    for (auto& c : p.name_constants)
        if (!r.text(c)) return false;
    if (!r.count(n, 16)) return false;
    p.line_map.resize(n);
    for (auto& e : p.line_map) {
        std::uint64_t instruction = 0, line = 0;
        if (!r.le(instruction) || !r.le(line)) return false;
        // No program has an instruction index or a source line beyond 32 bits.
        if (instruction > 0xFFFFFFFFu || line > 0xFFFFFFFFu)
            return r.fail("line map entry out of range");
        // Both fields have been range-checked above.
        e = LineMapEntry{instruction, line};
    }
    return true;
}

}  // namespace

Result<CompiledProgram> decode_program_binary(std::span<const std::uint8_t> bytes) {
    BinaryReader r(bytes);
    CompiledProgram p;
    // Every false return from read_program passes through BinaryReader::fail, so the message is
    // never missing.
    if (!read_program(r, p)) return fail(r.error());
    // An image must end exactly where the program does. Extra bytes make the whole decode fail.
    if (r.remaining() != 0) return fail(std::to_string(r.remaining()) + " bytes after the program");
    return p;
}

}  // namespace brannox::stc
