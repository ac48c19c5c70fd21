#pragma once
// Text helpers of the runtime: fixed-point number text, the text of a value as the string
// built-ins see it, UTF-8 character boundaries, and the plain JSON form of a value.

#include <cstddef>
#include <string>
#include <string_view>

#include "brannox/stc/value.hpp"

namespace brannox::rt {

// Fixed-point text with exactly `decimals` decimals (2.5 -> "2.50"); NaN, inf, -inf.
void append_fixed(std::string& out, float value, int decimals);

// An integer variant (Byte, Int, Dint, Time, Word, Dword) in decimal, with a minus sign when
// negative; nothing for the other variants.
void append_integer(std::string& out, const stc::PlcValue& value);

// The text of a value for the string built-ins: TRUE/FALSE, decimal integers, Real with three
// decimals, the text of String and Enum, and the empty text for Time, Word, Dword, Array and
// Struct. Appended to `out`.
void append_value_text(std::string& out, const stc::PlcValue& value);

// Byte offset moved back (or forward) to the nearest UTF-8 character start, never past the
// ends of the text. A byte that is not a continuation byte (10xxxxxx) starts a character.
std::size_t utf8_floor(std::string_view text, std::size_t offset);
std::size_t utf8_ceil(std::string_view text, std::size_t offset);
// Byte offset after the first `chars` characters (the length when the text is shorter).
std::size_t utf8_advance(std::string_view text, std::size_t chars);
std::size_t utf8_length(std::string_view text);

// Plain JSON form of a value: true/false, integers (Byte, Word, Dword unsigned; Int, Dint, Time
// signed), Real as the double the JSON writer writes (1 -> 1.0, 0.1f -> 0.10000000149011612,
// null when not finite), texts as strings, arrays, and a Struct as an object with its keys in
// ascending byte order (of two members of the same name the later wins).
void append_plain_json(std::string& out, const stc::PlcValue& value);
std::string plain_json(const stc::PlcValue& value);

}  // namespace brannox::rt
