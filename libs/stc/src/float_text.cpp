/*
 * Writes a finite float as text that always has a decimal point or an exponent, using the shortest
 * digits that read back to the same float; NaN and infinities get fixed words, and real_text wraps
 * append_real_text to return a fresh string.
 */
#include "brannox/stc/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brannox::stc {

void append_real_text(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // The sign is taken from the sign bit, so negative zero is written as -0.0.
    if (std::signbit(value)) out.push_back('-');
    value = std::fabs(value);
    if (value == 0.0f) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits, in scientific form: d[.ddd]e[+-]XX
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
    const int n = static_cast<int>(digits.size());

    // Very large or very small exponents keep scientific form with no plus sign or padding: 1.5e-5
    // gives digits 15 and exp -5, and so the text 1.5e-5.
    if (exp >= 16 || exp < -4) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('e');
        out += std::to_string(exp);
        return;
    }
    if (exp >= 0) {
        const int int_len = exp + 1;
        // Digits that end before the decimal point are padded with zeros: 100 gives digits 1 and
        // exp 2, so 1, then two zeros, then .0 makes 100.0.
        if (n <= int_len) {
            out += digits;
            out.append(static_cast<std::size_t>(int_len - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(int_len));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(int_len), std::string::npos);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
}

std::string real_text(float value) {
    std::string s;
    append_real_text(s, value);
    return s;
}

}  // namespace brannox::stc
