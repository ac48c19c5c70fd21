#pragma once
// Hash maps keyed by names, looked up with string views without building a string first.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brannox::frontend {

// FNV-1a: names are short, so a simple byte-wise hash beats the general-purpose one. Not
// noexcept on purpose: libstdc++ then keeps each key's hash in its node, so a look-up compares
// hashes before names and never hashes a stored key again.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};
struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class V>
using NameMap = std::unordered_map<std::string, V, NameHash, NameEq>;

}  // namespace brannox::frontend
