#pragma once
#include <string>

namespace brannox::stc {

// Shortest text that reads back as the same single-precision value, always with a digit after
// the point in plain notation (2.0, 0.1, 12345.5); exponent notation with a lower-case e when the
// magnitude is at least 1e16 or is non-zero and below 1e-4 (1e20, 5e-5, 1.5e-5). NaN, inf, -inf
// for the special values.
void append_real_text(std::string& out, float value);
std::string real_text(float value);

}  // namespace brannox::stc
