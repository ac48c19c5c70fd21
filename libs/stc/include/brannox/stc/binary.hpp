#pragma once
// Compact little-endian binary encoding of a compiled program (the remote runtime's deploy
// format): texts as u64 length + bytes, lists as u64 count + elements, optionals as a presence
// byte, instructions as u32 declaration index + optional i32, values as u32 variant + payload.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/stc/program.hpp"

namespace brannox::stc {

Result<std::vector<std::uint8_t>> encode_program_binary(const CompiledProgram& program);

// Reads that encoding back, as a runtime receives it: every count and length is checked against
// the bytes present before anything is reserved, values nest at most 64 levels, and the bytes
// must end with the program. Errors: "truncated program", "unknown opcode index {}", "unknown
// value kind {}", "invalid presence byte {}", "invalid boolean byte {}", "values nested too
// deeply", "{} bytes after the program".
Result<CompiledProgram> decode_program_binary(std::span<const std::uint8_t> bytes);

}  // namespace brannox::stc
