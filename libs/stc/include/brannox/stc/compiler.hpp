#pragma once

// The compiler's entry points: Structured Text source in, compile result out. Neither ever fails
// as a call; every problem is a Diagnostic of the result.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brannox/stc/program.hpp"
#include "brannox/stc/text_positions.hpp"

namespace brannox::stc {

// One source of a multi-source compilation: the file name (used in diagnostic texts) and the
// text.
struct SourceFile {
    std::string file_name;
    std::string content;
};

// Both entry points run the compilation on a thread of their own with a stack of this size, so
// that the deepest tree the parser accepts is walked safely whatever stack the caller has. The
// walks recurse once or a few times per level: at the height limit an optimised build needs
// about 2.5 MiB, a sanitizer build about 24 MiB. Only the part a compilation touches takes
// memory.
inline constexpr std::size_t kCompileStackSize = std::size_t{128} << 20;

// One source holding one POU.
CompileResult compile(std::string_view source);

// The main source first, then further sources, one POU each, linked into one program named after
// the first POU.
// When `diagnostic_sources` is given it receives, for every diagnostic of the result, the index
// of the source it belongs to.
CompileResult compile_multi(const std::vector<SourceFile>& sources,
                            std::vector<std::size_t>* diagnostic_sources = nullptr);

// The same compilations done in three passes over the whole syntax tree of each source, which
// they hold at once: the reference against which the tests check that compile and
// compile_multi, which read, check and compile one statement at a time, give the same results.
CompileResult compile_in_passes(std::string_view source);
CompileResult compile_multi_in_passes(const std::vector<SourceFile>& sources,
                                      std::vector<std::size_t>* diagnostic_sources = nullptr);

// The text with every TYPE ... END_TYPE block blanked out. Every byte that stays keeps its offset,
// and line feeds inside a removed block stay, so positions in the result are positions in the
// source. TYPE inside comments and string literals is not a block.
std::string strip_type_blocks(std::string_view text);

}  // namespace brannox::stc
