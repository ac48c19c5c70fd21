#pragma once
// Built-in functions of Structured Text (mathematics, strings, conversions, selection): each
// takes a fixed number of arguments in written order and gives one result.

#include <cstdint>

#include "brannox/stc/opcode.hpp"
#include "brannox/stc/value.hpp"

namespace brannox::rt::detail {

// Number of values the built-in pops; 0 for opcodes that are not fixed-arity built-ins.
int builtin_arity(stc::Opcode op);

// args[0] is the first argument as written (the deepest on the stack). The arguments may be
// moved from.
stc::PlcValue call_builtin(stc::Opcode op, stc::PlcValue* args);

}  // namespace brannox::rt::detail
