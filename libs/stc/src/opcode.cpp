/*
 * Looks up an opcode by its name with a linear scan of kOpcodeTable, and returns nullopt when no
 * entry matches.
 */
#include "brannox/stc/opcode.hpp"

namespace brannox::stc {

std::optional<Opcode> opcode_from_name(std::string_view name) {
    for (const auto& info : kOpcodeTable)
        if (info.name == name) return info.opcode;
    return std::nullopt;
}

}  // namespace brannox::stc
