#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace brannox::frontend {

// Largest source text, in bytes, whose offsets a span can hold.
inline constexpr std::size_t kMaxSpanOffset = 0xFFFF'FFFF;

// A range of UTF-8 byte offsets into the source text; `end` is exclusive. Offsets take 32 bits:
// every tree node has spans, and the parser refuses texts longer than kMaxSpanOffset.
struct Span {
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    friend bool operator==(const Span&, const Span&) = default;

    // The smallest span holding both: the smaller start and the larger end.
    static constexpr Span cover(Span a, Span b) {
        return Span{std::min(a.start, b.start), std::max(a.end, b.end)};
    }
};

}  // namespace brannox::frontend
