/*
 * Serializes values, instructions, diagnostics and compiled programs as JSON by appending straight
 * to a caller's string, with no document tree in between. Strings pass through append_json_string,
 * which escapes them and repairs invalid UTF-8, and floats pass through append_json_real. PLC
 * values are written recursively as objects with a single key named after their kind. Program
 * output reserves an estimated size first, and when a compile result is serialized, each of the
 * program's lists is freed as soon as it has been written.
 */
#include "brannox/stc/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "brannox/stc/float_text.hpp"

namespace brannox::stc {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    // The decoded code point rejects overlong forms (below min for the length), values above
    // U+10FFFF and surrogates; a lead byte that is a continuation byte or above 0xF7 fails at
    // once.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    // 0x7F >> len keeps the payload bits of the lead byte: five for a two-byte sequence, four for
    // three bytes, three for four bytes.
    std::uint32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

template <typename Int>
void append_int(std::string& out, Int v) {
    // 24 chars hold any 64-bit integer with its sign, so to_chars does not run out of room for
    // such types.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Printable ASCII other than the quote and the backslash is copied as is; DEL (0x7F) also
        // passes through unescaped, which JSON allows.
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
            ++i;
            continue;
        }
        // Non-ASCII bytes are copied only as whole well-formed sequences; each byte that does not
        // start one is replaced by its own U+FFFD, so the output is always valid UTF-8.
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out.push_back('"');
}

void append_json_real(std::string& out, float value) {
    // JSON has no NaN or infinity, so any non-finite value becomes null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    append_real_text(out, value);
}

// Each value is an object with one key, the kind's name, holding the payload; arrays recurse
// element by element, and structs become an array of [name, value] pairs, so field order and
// repeated names are kept.
void serialize_plc_value(std::string& out, const PlcValue& v) {
    out += "{\"";
    out += value_kind_name(v.kind());
    out += "\":";
    switch (v.kind()) {
        case ValueKind::Bool:
            out += v.as_bool() ? "true" : "false";
            break;
        case ValueKind::Byte:
            append_int(out, v.as_byte());
            break;
        case ValueKind::Int:
            append_int(out, v.as_int());
            break;
        case ValueKind::Dint:
            append_int(out, v.as_dint());
            break;
        case ValueKind::Time:
            append_int(out, v.as_time());
            break;
        case ValueKind::Word:
            append_int(out, v.as_word());
            break;
        case ValueKind::Dword:
            append_int(out, v.as_dword());
            break;
        case ValueKind::Real:
            append_json_real(out, v.as_real());
            break;
        case ValueKind::String:
        // Enums are written by their text, in the same way as strings.
        case ValueKind::Enum:
            append_json_string(out, v.text());
            break;
        case ValueKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                serialize_plc_value(out, e);
            }
            out.push_back(']');
            break;
        }
        case ValueKind::Struct: {
            out.push_back('[');
            bool first = true;
            for (const auto& f : v.fields()) {
                if (!first) out.push_back(',');
                first = false;
                out.push_back('[');
                append_json_string(out, f.name);
                out.push_back(',');
                serialize_plc_value(out, f.value);
                out.push_back(']');
            }
            out.push_back(']');
            break;
        }
    }
    out.push_back('}');
}

std::string plc_value_json(const PlcValue& value) {
    std::string s;
    serialize_plc_value(s, value);
    return s;
}

void append_instruction_json(std::string& out, const Instruction& ins) {
    // The text before the operand, once per opcode.
    static const auto kHeads = [] {
        std::array<std::string, 256> heads;
        for (const OpcodeInfo& info : kOpcodeTable)
            heads[info.byte] = "{\"opcode\":\"" + std::string(info.name) + "\",\"operand\":";
        return heads;
    }();
    out += kHeads[static_cast<std::uint8_t>(ins.opcode)];
    // An instruction without an operand gets "operand":null; the key is never left out.
    if (ins.operand)
        append_int(out, *ins.operand);
    else
        out += "null";
    out.push_back('}');
}

namespace {
// A JSON array of `items`, each written by `write`.
template <typename List, typename Write>
void append_array(std::string& out, const List& items, Write write) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        write(item);
    }
    out.push_back(']');
}

// A two-element JSON array [a, b].
template <typename WriteA, typename WriteB>
void append_pair(std::string& out, WriteA a, WriteB b) {
    out.push_back('[');
    a();
    out.push_back(',');
    b();
    out.push_back(']');
}
}  // namespace

namespace {

// Room for the program's JSON text, counted from above for the long lists, so that the text is
// written without regrowing (regrowing a text of hundreds of megabytes copies it and holds both
// copies for a moment). Capacity that is never written is never touched, so the margin costs
// address space only.
std::size_t program_json_room(const CompiledProgram& p) {
    std::size_t n = 256 + p.name.size() * 6;
    n += p.instructions.size() * 60;  // {"opcode":"...","operand":-2147483648},
    n += p.line_map.size() * 44;      // [pc,line], two 64-bit numbers at most
    n += p.variable_slots.size() * 40;
    for (const VariableSlot& s : p.variable_slots) n += s.name.size();
    n += p.pou_table.size() * 32;
    for (const std::string& c : p.name_constants) n += c.size() + 3;
    return n;
}

// The list's storage given back once it has been written.
template <typename T, typename Allocator>
void release(std::vector<T, Allocator>& list) {
    // Swapping with an empty vector frees the capacity, which clear() would keep.
    std::vector<T, Allocator>().swap(list);
}

// The program's JSON text; with `consume`, each list's storage is given back as soon as it has
// been written, so the program and its text are not both held whole.
template <bool consume, typename Program>
void write_program_json(std::string& out, Program& p) {
    // Keys are written in a fixed order: name, instructions, variable_slots, pou_table,
    // name_constants, line_map.
    out += "{\"name\":";
    append_json_string(out, p.name);
    out += ",\"instructions\":";
    append_array(out, p.instructions,
                 [&](const Instruction& i) { append_instruction_json(out, i); });
    // With consume set, each list is released right after its own array has been written, before
    // the next list starts.
    if constexpr (consume) release(p.instructions);
    out += ",\"variable_slots\":";
    append_array(out, p.variable_slots, [&](const VariableSlot& slot) {
        // A variable slot becomes [name, value], with the value in the single-key form of
        // serialize_plc_value.
        append_pair(
            out, [&] { append_json_string(out, slot.name); },
            [&] { serialize_plc_value(out, slot.value); });
    });
    if constexpr (consume) release(p.variable_slots);
    out += ",\"pou_table\":";
    append_array(out, p.pou_table, [&](const PouEntry& e) {
        append_pair(
            out, [&] { append_json_string(out, e.name); }, [&] { append_int(out, e.start); });
    });
    out += ",\"name_constants\":";
    append_array(out, p.name_constants, [&](const std::string& c) { append_json_string(out, c); });
    if constexpr (consume) release(p.name_constants);
    out += ",\"line_map\":";
    append_array(out, p.line_map, [&](const LineMapEntry& e) {
        append_pair(
            out, [&] { append_int(out, e.instruction); }, [&] { append_int(out, e.line); });
    });
    if constexpr (consume) release(p.line_map);
    out.push_back('}');
}

}  // namespace

void append_program_json(std::string& out, const CompiledProgram& p) {
    // The program is taken by const reference, so nothing is released; only the output's capacity
    // is grown in advance.
    out.reserve(out.size() + program_json_room(p));
    write_program_json<false>(out, p);
}

void append_diagnostic_json(std::string& out, const Diagnostic& d) {
    out += "{\"severity\":";
    append_json_string(out, d.severity);
    out += ",\"message\":";
    append_json_string(out, d.message);
    out += ",\"line\":";
    append_int(out, d.line);
    out += ",\"col\":";
    append_int(out, d.col);
    out += ",\"end_line\":";
    append_int(out, d.end_line);
    out += ",\"end_col\":";
    append_int(out, d.end_col);
    out += ",\"source\":";
    append_json_string(out, d.source);
    out.push_back('}');
}

void append_diagnostics_json(std::string& out, const std::vector<Diagnostic>& ds) {
    append_array(out, ds, [&](const Diagnostic& d) { append_diagnostic_json(out, d); });
}

// The result is taken by value, so that write_program_json<true> may release the module's lists as
// it goes.
std::string serialize_compile_result(CompileResult r) {
    std::string out;
    // Room for the fixed keys; the program part reserves its own estimate later.
    out.reserve(128);
    out += "{\"success\":";
    out += r.success ? "true" : "false";
    out += ",\"diagnostics\":";
    append_diagnostics_json(out, r.diagnostics);
    out += ",\"pou_count\":";
    append_int(out, r.pou_count);
    out += ",\"variable_count\":";
    append_int(out, r.variable_count);
    out += ",\"module\":";
    // A result without a module writes "module":null.
    if (r.module) {
        out.reserve(out.size() + program_json_room(*r.module));
        write_program_json<true>(out, *r.module);
    } else {
        out += "null";
    }
    out.push_back('}');
    return out;
}

}  // namespace brannox::stc
