/*
 * Decodes UTF-8 one character at a time, classifies code points for the lexer as white space,
 * letters or letters and digits, and upper-cases short words through ICU. decode reports every
 * malformed form by returning length 0. The letter tests answer ASCII themselves before they
 * consult ICU.
 */
#include "unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace brannox::frontend::unicode {

Decoded decode(std::string_view text, std::size_t pos) {
    const std::size_t n = text.size();
    if (pos >= n) return {};
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    char32_t cp;
    char32_t min;
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms;
    // leads above 0xF4 would give values beyond U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return {};
    }
    // A sequence cut off by the end of the text fails here, before any continuation byte is read.
    if (n - pos < len) return {};
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (b & 0x3F);
    }
    // min catches overlong three- and four-byte forms that the lead byte alone cannot rule out;
    // the other tests reject values above U+10FFFF and UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, len};
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // Together with the cases above, this is exactly the Unicode White_Space property,
            // checked without a library call.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_alphabetic(char32_t cp) {
    // OR-ing 0x20 folds ASCII upper case onto lower case, so one range test covers both; digits
    // and '_' come out false.
    if (cp < 0x80) return (cp | 0x20) >= 'a' && (cp | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || (cp >= '0' && cp <= '9');
    if (is_alphabetic(cp)) return true;
    // Beyond letters, any code point in the decimal digit, letter number or other number
    // categories counts.
    switch (u_charType(static_cast<UChar32>(cp))) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

std::size_t to_upper(std::string_view word, char* out, std::size_t capacity) {
    // Words longer than this cannot upper-case into `capacity` bytes: no character shrinks to
    // less than a third of its length.
    constexpr std::size_t kMaxUnits = 64;
    if (word.size() > 3 * capacity || word.size() > kMaxUnits) return 0;
    UChar src[kMaxUnits];
    UChar up[kMaxUnits];
    int32_t len16 = 0;
    UErrorCode status = U_ZERO_ERROR;
    // A UTF-8 word of at most 64 bytes never needs more than 64 UTF-16 units, so this conversion
    // fails on invalid UTF-8, not for lack of room.
    u_strFromUTF8(src, static_cast<int32_t>(kMaxUnits), &len16, word.data(),
                  static_cast<int32_t>(word.size()), &status);
    if (U_FAILURE(status)) return 0;
    status = U_ZERO_ERROR;
    // The empty locale selects the root casing rules, so the result does not depend on the process
    // locale. A word whose upper case grows beyond 64 units fails here and gives 0.
    const int32_t up_len =
        u_strToUpper(up, static_cast<int32_t>(kMaxUnits), src, len16, "", &status);
    if (U_FAILURE(status)) return 0;
    int32_t len8 = 0;
    status = U_ZERO_ERROR;
    // An output that exactly fills capacity is written without a terminating NUL, so callers must
    // use the returned length; an empty word also returns 0.
    u_strToUTF8(out, static_cast<int32_t>(capacity), &len8, up, up_len, &status);
    if (U_FAILURE(status) || static_cast<std::size_t>(len8) > capacity) return 0;
    return static_cast<std::size_t>(len8);
}

}  // namespace brannox::frontend::unicode
