#pragma once
// Guarded float-to-integer conversion: a plain cast of NaN or of a value outside the target's
// range is undefined behaviour in C++. Here NaN gives 0, the fraction is dropped (toward zero)
// and values beyond the range saturate at its ends.

#include <cmath>
#include <concepts>
#include <limits>

namespace brannox {

template <std::integral T>
constexpr T saturating_cast(double v) noexcept {
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    // max()+1 is a power of two and exact as a double, unlike max() for 64-bit types.
    constexpr double hi_excl = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
    if (v <= lo) return std::numeric_limits<T>::min();
    if (v >= hi_excl) return std::numeric_limits<T>::max();
    return static_cast<T>(v);  // in range: truncates toward zero
}

}  // namespace brannox

namespace brannox {

// Rounds to the nearest single-precision value; magnitudes beyond the single-precision range
// become infinities (a plain cast of such a value is undefined behaviour in C++).
constexpr float narrow_to_float(double v) noexcept {
    // Halfway between the largest float and 2^128: from here on round-to-nearest gives infinity.
    constexpr double overflow = 0x1.ffffffp127;
    if (v >= overflow) return std::numeric_limits<float>::infinity();
    if (v <= -overflow) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

}  // namespace brannox
