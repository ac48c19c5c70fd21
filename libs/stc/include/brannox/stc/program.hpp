#pragma once
// The compiled program and the compiler's answer: the shared records between the compiler,
// the runtime, the application and the deploy encodings.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brannox/stc/opcode.hpp"
#include "brannox/stc/value.hpp"

namespace brannox::stc {

struct Instruction {
    Opcode opcode = Opcode::Halt;
    // Absent and present-with-0 differ in every encoding.
    std::optional<std::int32_t> operand;

    Instruction() = default;
    Instruction(Opcode op) : opcode(op) {}
    Instruction(Opcode op, std::int32_t arg) : opcode(op), operand(arg) {}
    friend bool operator==(const Instruction&, const Instruction&) = default;
};

struct VariableSlot {
    std::string name;
    PlcValue value;
    friend bool operator==(const VariableSlot&, const VariableSlot&) = default;
};

struct PouEntry {
    std::string name;
    std::uint64_t start = 0;
    friend bool operator==(const PouEntry&, const PouEntry&) = default;
};

// One entry per instruction: 32 bits each hold every instruction index and source line (a
// text is at most 4 GiB, a program far fewer instructions), at half the room of 64.
struct LineMapEntry {
    std::uint32_t instruction = 0;
    std::uint32_t line = 0;

    LineMapEntry() = default;
    LineMapEntry(std::uint64_t instruction_index, std::uint64_t source_line)
        : instruction(static_cast<std::uint32_t>(instruction_index)),
          line(static_cast<std::uint32_t>(source_line)) {}
    friend bool operator==(const LineMapEntry&, const LineMapEntry&) = default;
};

struct CompiledProgram {
    std::string name;
    std::vector<Instruction> instructions;
    std::vector<VariableSlot> variable_slots;
    std::vector<PouEntry> pou_table;
    std::vector<std::string> name_constants;
    std::vector<LineMapEntry> line_map;
    friend bool operator==(const CompiledProgram&, const CompiledProgram&) = default;
};

struct Diagnostic {
    std::string severity;  // "error", "warning" or "hint"
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t col = 1;
    std::uint64_t end_line = 1;
    std::uint64_t end_col = 1;
    std::string source;  // "parser", "analysis", "{file}:analysis" or "codegen"
    friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
    bool is_error() const { return severity == "error"; }
};

struct CompileResult {
    bool success = false;
    std::vector<Diagnostic> diagnostics;
    std::uint64_t pou_count = 0;
    std::uint64_t variable_count = 0;
    std::optional<CompiledProgram> module;
};

}  // namespace brannox::stc
