#pragma once

// Generators of benchmark inputs: a Structured Text program and a Lua program of the same size
// and shape (declarations, IF/ELSIF/ELSE, CASE, FOR, arithmetic, timer calls), and one long
// comment in either language.

#include <cstddef>
#include <string>

namespace brannox::bench {

enum class Language { StructuredText, Lua };

// A program of about `lines` lines.
std::string generate_program(Language language, std::size_t lines);

// A valid source of exactly `bytes` bytes that is one long comment (plus the minimum around
// it that makes it a program).
std::string generate_long_comment(Language language, std::size_t bytes);

}  // namespace brannox::bench
