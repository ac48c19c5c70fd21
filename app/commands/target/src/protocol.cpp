/*
 * Encodes and decodes the binary frames exchanged with a target: each frame starts with one opcode
 * byte, integers are little-endian and texts carry a 16-bit byte length before their bytes.
 * Outgoing frames are built with the put_ helpers; incoming payloads, read after the opcode, use
 * the get_ helpers after a length check. Each VAR_UPDATE entry goes through decode_value into an
 * EntryValue, which is then rendered as a JSON value, as display text, or as JSON text written
 * straight into a string.
 */
#include "brannox/app/target/protocol.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "brannox/stc/json.hpp"
#include "brannox/utf8.hpp"

namespace brannox::app::target {

namespace {

// Low byte first, e.g. 0x1234 appends 0x34 then 0x12.
void put_u16(Frame& f, std::uint16_t v) {
    f.push_back(static_cast<std::uint8_t>(v));
    f.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Frame& f, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(Frame& f, std::string_view text) {
    // The length is cast, not checked: callers keep the text within 16 bits, as check_frame_name
    // and encode_error_frame do.
    put_u16(f, static_cast<std::uint16_t>(text.size()));
    f.insert(f.end(), text.begin(), text.end());
}
// No bounds check: callers make sure at+1, or at+3 for get_u32, lies inside p.
std::uint16_t get_u16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
std::uint32_t get_u32(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
           (static_cast<std::uint32_t>(p[at + 2]) << 16) |
           (static_cast<std::uint32_t>(p[at + 3]) << 24);
}
std::string_view text_at(std::span<const std::uint8_t> p, std::size_t at, std::size_t n) {
    return {reinterpret_cast<const char*>(p.data() + at), n};
}

// The double is narrowed to single precision and its bit pattern is what goes into the frame.
std::uint32_t real_bits(double d) { return std::bit_cast<std::uint32_t>(static_cast<float>(d)); }

// One decoded entry value: its JSON form is a boolean, an integer or a double (or null).
struct EntryValue {
    // Null stands for type codes above 8 and for non-finite REAL values.
    enum class Kind { Null, Bool, Int, Real } kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    double d = 0;
    const char* type_name = "UNKNOWN";
};

// Widens the raw 32 bits by type code: BYTE and WORD keep their low 8 or 16 bits unsigned, INT,
// DINT and TIME are sign-extended, STRING and DWORD read as unsigned. E.g. 0xFFFFFFFF is -1 as
// DINT, 4294967295 as DWORD and -1 as INT.
EntryValue decode_value(std::uint8_t code, std::uint32_t v) {
    EntryValue e;
    auto integer = [&](std::int64_t x, const char* name) {
        e.kind = EntryValue::Kind::Int;
        e.i = x;
        e.type_name = name;
    };
    switch (code) {
        case 0:
            e.kind = EntryValue::Kind::Bool;
            e.b = v != 0;
            e.type_name = "BOOL";
            break;
        case 1:
            integer(v & 0xFF, "BYTE");
            break;
        case 2:
            integer(static_cast<std::int16_t>(v & 0xFFFF), "INT");
            break;
        case 3:
            integer(static_cast<std::int32_t>(v), "DINT");
            break;
        case 4: {
            const double d = std::bit_cast<float>(v);
            e.type_name = "REAL";
            // A NaN or infinite REAL keeps its type name but gets a null value.
            if (std::isfinite(d)) {
                e.kind = EntryValue::Kind::Real;
                e.d = d;
            }
            break;
        }
        case 5:
            integer(static_cast<std::int32_t>(v), "TIME");
            break;
        case 6:
            integer(v, "STRING");
            break;
        case 7:
            integer(v & 0xFFFF, "WORD");
            break;
        case 8:
            integer(v, "DWORD");
            break;
        default:
            break;
    }
    return e;
}

void append_display(std::string& out, const EntryValue& e) {
    switch (e.kind) {
        case EntryValue::Kind::Null:
            out += "null";
            return;
        case EntryValue::Kind::Bool:
            out += e.b ? "TRUE" : "FALSE";
            return;
        case EntryValue::Kind::Int:
            out += std::to_string(e.i);
            return;
        case EntryValue::Kind::Real: {
            // Whole numbers within the 64-bit range as integers, others with three decimals.
            constexpr double lo = -9223372036854775808.0, hi = 9223372036854775808.0;
            // E.g. 2.0 shows as "2" and 2.5 as "2.500"; 1e30 is whole but outside the range, so it
            // goes to fixed notation. hi is 2^63 and excluded, since the cast needs a value below
            // it.
            if (e.d == std::trunc(e.d) && e.d >= lo && e.d < hi) {
                out += std::to_string(static_cast<std::int64_t>(e.d));
                return;
            }
            // A decimal point whatever the process's locale (the desktop window's toolkit
            // sets the user's); the largest double takes 309 digits before it.
            char buf[400];
            const auto r = std::to_chars(buf, buf + sizeof buf, e.d, std::chars_format::fixed, 3);
            out.append(buf, r.ptr);
            return;
        }
    }
}

// Writes JSON text, so booleans are lowercase, unlike the display's TRUE and FALSE.
void append_value(std::string& out, const EntryValue& e) {
    switch (e.kind) {
        case EntryValue::Kind::Null:
            out += "null";
            break;
        case EntryValue::Kind::Bool:
            out += e.b ? "true" : "false";
            break;
        case EntryValue::Kind::Int:
            out += std::to_string(e.i);
            break;
        case EntryValue::Kind::Real:
            append_json_double(out, e.d);
            break;
    }
}

// The same kinds as append_value, but as a json object for the row-building path.
nlohmann::json value_json(const EntryValue& e) {
    switch (e.kind) {
        case EntryValue::Kind::Bool:
            return e.b;
        case EntryValue::Kind::Int:
            return e.i;
        case EntryValue::Kind::Real:
            return e.d;
        default:
            return nullptr;
    }
}

// Walks the entries of a VAR_UPDATE payload (at least 2 bytes) and calls
// f(name bytes, type code, value) for each complete one, stopping at the count or at the first
// incomplete entry.
template <typename F>
void for_each_entry(std::span<const std::uint8_t> p, F&& f) {
    // Each entry is a 2-byte name length n, the name, a type code byte, a 4-byte value and four
    // more bytes, 11 + n in all; the trailing four are never read.
    const std::size_t count = get_u16(p, 0);
    std::size_t at = 2;
    // A count larger than the entries present stops at the last complete one instead of failing.
    for (std::size_t read = 0; read < count && p.size() - at >= 2; ++read) {
        const std::size_t n = get_u16(p, at);
        // Subtraction cannot wrap, since at never passes p.size(); e.g. a one-byte name needs 12
        // bytes from at.
        if (p.size() - at < 2 + n + 9) break;
        f(text_at(p, at + 2, n), p[at + 2 + n], get_u32(p, at + 3 + n));
        at += 11 + n;
    }
}

}  // namespace

// Opcode, length, name, type code and value make 8 + n bytes, hence the reserve.
Frame encode_force_message(std::string_view name, std::uint8_t type_code, std::uint32_t value) {
    Frame f;
    f.reserve(8 + name.size());
    f.push_back(static_cast<std::uint8_t>(TargetOpcode::Force));
    put_text(f, name);
    f.push_back(type_code);
    put_u32(f, value);
    return f;
}

Frame encode_unforce_message(std::string_view name) {
    Frame f;
    f.reserve(3 + name.size());
    f.push_back(static_cast<std::uint8_t>(TargetOpcode::Unforce));
    put_text(f, name);
    return f;
}

Frame encode_u32_frame(TargetOpcode opcode, std::uint32_t value) {
    Frame f{static_cast<std::uint8_t>(opcode)};
    put_u32(f, value);
    return f;
}

Frame encode_bare_frame(TargetOpcode opcode) { return Frame{static_cast<std::uint8_t>(opcode)}; }

// The name must fit the 16-bit length put_text writes; callers check this before encoding.
Result<> check_frame_name(std::string_view name) {
    if (name.size() <= kMaxFrameName) return Ok{};
    return fail("Variable name too long: " + std::to_string(name.size()) +
                " bytes (at most 65535)");
}

// Returns a type code and bit pattern: booleans as BOOL (0) with 1 or 0; integers as DINT (3)
// keeping the low 32 bits, e.g. -1 gives 0xFFFFFFFF and 2^32+5 gives 5; unsigned values above the
// int64 range and floats as REAL (4) bits; anything else as DINT 0.
ForceValue force_value_for_frame(const nlohmann::json& v) {
    using Json = nlohmann::json;
    switch (v.type()) {
        case Json::value_t::boolean:
            return {0, v.get<bool>() ? 1u : 0u};
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return {3, static_cast<std::uint32_t>(u)};
            return {4, real_bits(static_cast<double>(u))};
        }
        case Json::value_t::number_integer:
            return {3,
                    static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()))};
        case Json::value_t::number_float:
            return {4, real_bits(v.get<double>())};
        default:
            return {3, 0};
    }
}

Result<std::vector<RemoteWatchedVariable>> parse_var_update_frame(
    std::span<const std::uint8_t> payload) {
    // The first two bytes hold the entry count; a payload with no entries still succeeds with no
    // rows.
    if (payload.size() < 2) return fail("VAR_UPDATE too short");
    std::vector<RemoteWatchedVariable> rows;
    for_each_entry(payload, [&](std::string_view name, std::uint8_t code, std::uint32_t v) {
        const EntryValue e = decode_value(code, v);
        RemoteWatchedVariable row;
        // An invalid UTF-8 name is repaired rather than rejected.
        row.name = utf8_lossy(name);
        row.value = value_json(e);
        append_display(row.display_value, e);
        row.type_name = e.type_name;
        rows.push_back(std::move(row));
    });
    return rows;
}

Result<RuntimeStatus> parse_status_frame(std::span<const std::uint8_t> payload) {
    // The state byte and four u32 words make 17 bytes, the length encode_status_frame produces; 16
    // or fewer fail.
    if (payload.size() <= 16) return fail("STATUS too short");
    static constexpr const char* states[] = {"stopped", "running", "paused", "error"};
    RuntimeStatus s;
    // State codes 0 to 3 map to names; any higher byte reads as "unknown".
    s.state = payload[0] < 4 ? states[payload[0]] : "unknown";
    s.cycle_count = get_u32(payload, 1);
    // One cycle time serves as both last and average; microseconds become milliseconds, e.g. 1500
    // gives 1.5.
    s.last_cycle_ms = s.avg_cycle_ms = get_u32(payload, 5) / 1000.0;
    s.max_cycle_ms = get_u32(payload, 9) / 1000.0;
    return s;
}

Result<std::string> parse_error_frame(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return fail("ERROR too short");
    const std::size_t n = get_u16(payload, 0);
    // The n text bytes must follow the length; bytes after them are ignored.
    if (payload.size() < 2 + n) return fail("ERROR truncated");
    return utf8_lossy(text_at(payload, 2, n));
}

// Each row's value is dumped as JSON, and its quality is written as stored.
void append_remote_watch_json(std::string& out, const std::vector<RemoteWatchedVariable>& rows) {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        if (i) out += ',';
        out += "{\"name\":";
        stc::append_json_string(out, r.name);
        out += ",\"value\":";
        out += r.value.dump();
        out += ",\"display_value\":";
        stc::append_json_string(out, r.display_value);
        out += ",\"type_name\":";
        stc::append_json_string(out, r.type_name);
        out += ",\"quality\":";
        stc::append_json_string(out, r.quality);
        out += '}';
    }
    out += ']';
}

// Streams a VAR_UPDATE payload straight to JSON text without building rows; a payload under 2
// bytes returns false and writes nothing, and each row's quality is "good".
bool append_var_update_json(std::string& out, std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return false;
    out += '[';
    bool first = true;
    std::string name;
    for_each_entry(payload, [&](std::string_view raw, std::uint8_t code, std::uint32_t v) {
        const EntryValue e = decode_value(code, v);
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        // Valid names are escaped straight from the payload; only an invalid one is repaired into
        // the name buffer, which is reused across entries.
        if (is_valid_utf8(raw)) {
            stc::append_json_string(out, raw);
        } else {
            name = utf8_lossy(raw);
            stc::append_json_string(out, name);
        }
        out += ",\"value\":";
        append_value(out, e);
        // display_value and type_name go between quotes unescaped, as both hold only digits,
        // signs, a decimal point, TRUE, FALSE, null or a fixed type name.
        out += ",\"display_value\":\"";
        append_display(out, e);
        out += "\",\"type_name\":\"";
        out += e.type_name;
        out += "\",\"quality\":\"good\"}";
    });
    out += ']';
    return true;
}

// Gives {"error_message":...,"state":"error"} with the message escaped.
std::string error_state_json(std::string_view message) {
    std::string out = "{\"error_message\":";
    stc::append_json_string(out, message);
    out += ",\"state\":\"error\"}";
    return out;
}

// The count and each name length are cast to 16 bits, so callers keep both within that range; each
// entry ends with four zero bytes.
Frame encode_var_update_frame(const std::vector<VarUpdateEntry>& entries) {
    Frame f{static_cast<std::uint8_t>(TargetOpcode::VarUpdate)};
    put_u16(f, static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) {
        put_text(f, e.name);
        f.push_back(e.type_code);
        put_u32(f, e.value);
        put_u32(f, 0);
    }
    return f;
}

Frame encode_status_frame(std::uint8_t state_code, std::uint32_t cycle_count,
                          std::uint32_t cycle_us, std::uint32_t max_cycle_us) {
    // The trailing zero word brings the payload to the 17 bytes parse_status_frame requires.
    Frame f{static_cast<std::uint8_t>(TargetOpcode::Status), state_code};
    put_u32(f, cycle_count);
    put_u32(f, cycle_us);
    put_u32(f, max_cycle_us);
    put_u32(f, 0);
    return f;
}

Frame encode_error_frame(std::string_view text) {
    Frame f{static_cast<std::uint8_t>(TargetOpcode::Error)};
    // Text longer than kMaxFrameName is cut, which may split a UTF-8 character;
    // parse_error_frame's lossy decode accepts that.
    put_text(f, text.substr(0, kMaxFrameName));
    return f;
}

}  // namespace brannox::app::target
