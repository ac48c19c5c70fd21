#pragma once
// UTF-8 helpers shared by the file and chat commands.

#include <cstddef>
#include <string>
#include <string_view>

namespace brannox::app {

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
class Utf8StreamDecoder {
  public:
    // Decoded text of `piece`, holding back an incomplete trailing sequence for the next call.
    std::string feed(std::string_view piece);
    // Whatever was held back, decoded lossily (the stream ended inside a character).
    std::string finish();

  private:
    std::string pending_;
};

}  // namespace brannox::app
