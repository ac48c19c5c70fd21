#pragma once
// Compact little-endian binary encoding of a compiled program (the remote runtime's deploy
// format): texts as u64 length + bytes, lists as u64 count + elements, optionals as a presence
// byte, instructions as u32 declaration index + optional i32, values as u32 variant + payload.

#include <cstdint>
#include <string>
#include <vector>

#include "brannox/result.hpp"
#include "brannox/stc/program.hpp"

namespace brannox::stc {

Result<std::vector<std::uint8_t>> encode_program_binary(const CompiledProgram& program);

}  // namespace brannox::stc
