#pragma once

// Character classes the lexer needs beyond ASCII. The ASCII range is handled inline by the lexer;
// these are consulted only for bytes >= 0x80.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brannox::frontend::unicode {

// One decoded character: its code point and its length in bytes. `length` 0 means the bytes at
// the position do not start a valid UTF-8 character (bad lead byte, missing or bad continuation
// bytes, overlong form, surrogate, beyond U+10FFFF, or cut off by the end of the text).
struct Decoded {
    char32_t cp = 0;
    std::size_t length = 0;
};

Decoded decode(std::string_view text, std::size_t pos);

bool is_white_space(char32_t cp);
bool is_alphabetic(char32_t cp);
bool is_alphanumeric(char32_t cp);

// Full Unicode upper-casing of a short UTF-8 word (ß gives SS, ı gives I) into `out`, without
// allocating. Returns the length written, or 0 when the word is not valid UTF-8 or its upper
// case does not fit `capacity` bytes.
std::size_t to_upper(std::string_view word, char* out, std::size_t capacity);

}  // namespace brannox::frontend::unicode
