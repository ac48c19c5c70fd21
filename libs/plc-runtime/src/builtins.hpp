#pragma once
// Built-in functions of Structured Text (mathematics, strings, conversions, selection): each
// takes its arguments in written order (a fixed number, CONCAT two or more) and gives one
// result.

#include <cstddef>
#include <cstdint>
#include <string>

#include "brannox/stc/opcode.hpp"
#include "brannox/stc/value.hpp"

namespace brannox::rt::detail {

// Number of values the built-in pops; 0 for opcodes that are not fixed-arity built-ins (CONCAT
// pops as many as its operand counts).
int builtin_arity(stc::Opcode op);

// args[0] is the first argument as written (the deepest on the stack), `count` arguments in
// all (the fixed arity, or CONCAT's argument count). The arguments may be moved from. When
// the result cannot be built (a text longer than kMaxTextBytes) sets `error` and answers an
// empty value; `error` is left alone otherwise.
stc::PlcValue call_builtin(stc::Opcode op, stc::PlcValue* args, std::size_t count,
                           std::string& error);

}  // namespace brannox::rt::detail
