#include "brannox/stc/binary.hpp"

#include <cstring>

namespace brannox::stc {

namespace {

// The same walk serves both passes: first with a counting sink, then with a writing one.
struct SizeSink {
    std::uint64_t size = 0;
    void bytes(const void*, std::size_t n) { size += n; }
};

struct WriteSink {
    std::uint8_t* p;
    void bytes(const void* src, std::size_t n) {
        if (n) std::memcpy(p, src, n);
        p += n;
    }
};

template <typename Sink, typename Int>
void put_le(Sink& s, Int v) {
    using U = std::make_unsigned_t<Int>;
    U u = static_cast<U>(v);
    std::uint8_t b[sizeof(U)];
    for (std::size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
    s.bytes(b, sizeof b);
}

template <typename Sink>
void put_text(Sink& s, const std::string& t) {
    put_le<Sink, std::uint64_t>(s, t.size());
    s.bytes(t.data(), t.size());
}

template <typename Sink>
void put_value(Sink& s, const PlcValue& v) {
    put_le<Sink, std::uint32_t>(s, static_cast<std::uint32_t>(v.kind()));
    switch (v.kind()) {
        case ValueKind::Bool:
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
        put_le(s, e.instruction);
        put_le(s, e.line);
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_program_binary(const CompiledProgram& program) {
    SizeSink counter;
    put_program(counter, program);
    if (counter.size > static_cast<std::uint64_t>(std::vector<std::uint8_t>().max_size()))
        return fail("program too large to encode");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(counter.size));
    WriteSink writer{out.data()};
    put_program(writer, program);
    return out;
}

}  // namespace brannox::stc
