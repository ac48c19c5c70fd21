/*
 * Formats values as plain text and compact JSON, and gives UTF-8 helpers that work on byte
 * offsets. append_fixed and append_integer are the building blocks that the display, text and JSON
 * writers share. The UTF-8 helpers only tell continuation bytes from lead bytes and never
 * validate. append_plain_json writes struct fields sorted by name, so the output does not depend
 * on field order.
 */
#include "brannox/rt/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "brannox/stc/json.hpp"

namespace brannox::rt {

using stc::PlcValue;
using stc::ValueKind;

// NaN and infinities are written as words before snprintf sees them.
void append_fixed(std::string& out, float value, int decimals) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
    out.append(buf, static_cast<std::size_t>(n));
}

// Kinds other than the integer ones append nothing. Byte, Word and Dword print unsigned.
void append_integer(std::string& out, const PlcValue& v) {
    char buf[24];
    std::to_chars_result r{};
    switch (v.kind()) {
        case ValueKind::Int:
            r = std::to_chars(buf, buf + sizeof buf, v.as_int());
            break;
        case ValueKind::Dint:
        case ValueKind::Time:
            r = std::to_chars(buf, buf + sizeof buf, v.as_dint());
            break;
        case ValueKind::Byte:
        case ValueKind::Word:
        case ValueKind::Dword:
            r = std::to_chars(buf, buf + sizeof buf, v.scalar_bits());  // stored zero-extended
            break;
        default:
            return;
    }
    out.append(buf, r.ptr);
}

// Only Bool, Byte, Int, Dint, Real (three decimals), String and Enum produce text; Word, Dword,
// Time, Array and Struct append nothing.
void append_value_text(std::string& out, const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Bool:
            out += v.as_bool() ? "TRUE" : "FALSE";
            return;
        case ValueKind::Byte:
        case ValueKind::Int:
        case ValueKind::Dint:
            append_integer(out, v);
            return;
        case ValueKind::Real:
            append_fixed(out, v.as_real(), 3);
            return;
        case ValueKind::String:
        case ValueKind::Enum:
            out += v.text();
            return;
        default:
            return;
    }
}

namespace {
// A continuation byte has the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Steps back to the lead byte of the character that holds byte i; an i at or past the end gives
// the size.
std::size_t utf8_floor(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    while (i > 0 && is_continuation(s[i])) --i;
    return i;
}

// Steps forward to the next lead byte, or to the end.
std::size_t utf8_ceil(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    while (i < s.size() && is_continuation(s[i])) ++i;
    return i;
}

// Gives the byte offset after chars characters. For "aéb" (bytes 61 C3 A9 62) and chars=2, it
// returns 3, and a count past the end gives the size.
std::size_t utf8_advance(std::string_view s, std::size_t chars) {
    std::size_t i = 0;
    // Skip continuation bytes at the very start, so a text that begins mid-character (never
    // produced by the machine) still counts whole characters.
    while (i < s.size() && is_continuation(s[i])) ++i;
    while (chars > 0 && i < s.size()) {
        ++i;
        while (i < s.size() && is_continuation(s[i])) ++i;
        --chars;
    }
    return i;
}

// Counts lead bytes, so an invalid sequence still counts each non-continuation byte.
std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if (!is_continuation(c)) ++n;
    return n;
}

namespace {

// Doubles as the application's JSON writer writes them: the shortest text that reads back,
// digits[.0] up to 15 integer digits, 0.000ddd down to 1e-4, else d.ddde+XX with at least two
// exponent digits.
void append_json_double(std::string& out, double v) {
    // JSON has no NaN or infinity, so they become null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (v == 0) {
        // A zero keeps its sign.
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    if (v < 0) {
        out.push_back('-');
        v = -v;
    }
    char buf[64];
    // Without a precision, to_chars gives the shortest text that reads back; for example, 1234.5
    // gives "1.2345e+03".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto epos = sci.find('e');
    std::string digits;
    // The significant digits without the dot: "12345".
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int e10 = 0;
    // from_chars does not accept a leading '+', so it is skipped.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    e10);
    const int k = static_cast<int>(digits.size());
    const int n = e10 + 1;  // position of the decimal point
    // A whole number, for example 1000 gives digits "1" and n=4, written as "1000.0".
    if (k <= n && n <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n), std::string::npos);
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        int e = n - 1;
        out.push_back(e < 0 ? '-' : '+');
        e = std::abs(e);
        if (e < 10) out.push_back('0');
        out += std::to_string(e);
    }
}

}  // namespace

// Strings and enums go through the JSON string writer. Times and integer kinds are written as bare
// numbers.
void append_plain_json(std::string& out, const PlcValue& v) {
    switch (v.kind()) {
        case ValueKind::Bool:
            out += v.as_bool() ? "true" : "false";
            return;
        case ValueKind::Byte:
        case ValueKind::Word:
        case ValueKind::Dword:
        case ValueKind::Int:
        case ValueKind::Dint:
        case ValueKind::Time:
            append_integer(out, v);
            return;
        case ValueKind::Real:
            append_json_double(out, static_cast<double>(v.as_real()));
            return;
        case ValueKind::String:
        case ValueKind::Enum:
            stc::append_json_string(out, v.text());
            return;
        case ValueKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.items()) {
                if (!first) out.push_back(',');
                first = false;
                append_plain_json(out, e);
            }
            out.push_back(']');
            return;
        }
        case ValueKind::Struct: {
            // Sorted by name; of two fields with the same name, the later one is written.
            std::map<std::string_view, const PlcValue*> sorted;
            for (const auto& f : v.fields()) sorted[f.name] = &f.value;
            out.push_back('{');
            bool first = true;
            for (const auto& [name, value] : sorted) {
                if (!first) out.push_back(',');
                first = false;
                stc::append_json_string(out, name);
                out.push_back(':');
                append_plain_json(out, *value);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string plain_json(const PlcValue& value) {
    std::string s;
    append_plain_json(s, value);
    return s;
}

}  // namespace brannox::rt
