#pragma once

#include <algorithm>
#include <cstddef>

namespace brannox::frontend {

// A range of UTF-8 byte offsets into the source text; `end` is exclusive.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;

    friend bool operator==(const Span&, const Span&) = default;

    // The smallest span holding both: the smaller start and the larger end.
    static constexpr Span cover(Span a, Span b) {
        return Span{std::min(a.start, b.start), std::max(a.end, b.end)};
    }
};

}  // namespace brannox::frontend
