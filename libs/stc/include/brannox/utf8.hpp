#pragma once
// UTF-8 helpers shared by the commands, the drivers and the JSON writer.

#include <cstddef>
#include <string>
#include <string_view>

namespace brannox {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing every ill-formed sequence with U+FFFD (one replacement per maximal
// ill-formed subpart, the usual "substitution of maximal subparts" rule).
std::string utf8_lossy(std::string_view bytes);

// Length of the longest suffix of `bytes` that is the start of a well-formed sequence still
// waiting for its continuation bytes (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Decodes a byte stream that arrives in pieces: a character whose bytes are split across two
// pieces is decoded whole instead of turning into replacement characters.
// `text` without the leading and trailing characters of Unicode's White_Space property (ASCII
// blanks and controls 9 to 13, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), as users paste values with stray blanks of any script.
std::string_view trim_white_space(std::string_view text);

class Utf8StreamDecoder {
  public:
    // Decoded text of `piece`, holding back an incomplete trailing sequence for the next call.
    std::string feed(std::string_view piece);
    // Whatever was held back, decoded lossily (the stream ended inside a character).
    std::string finish();

  private:
    std::string pending_;
};

}  // namespace brannox
