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
#include "brannox/sysmem/huge_pages.hpp"

namespace brannox::stc {

// An instruction's operand: absent, or a 32-bit integer (absent and present-with-0 differ in
// every encoding). It reads as a std::optional<std::int32_t> does, but takes five bytes without
// alignment, so that an instruction takes six bytes rather than the twelve of an opcode beside a
// std::optional: the instructions are most of what a large program's compile leaves behind.
class Operand {
  public:
    constexpr Operand() noexcept = default;
    constexpr Operand(std::nullopt_t) noexcept {}
    constexpr Operand(std::int32_t value) noexcept { set(value); }
    constexpr Operand(const std::optional<std::int32_t>& value) noexcept {
        if (value) set(*value);
    }
    constexpr Operand& operator=(std::nullopt_t) noexcept {
        reset();
        return *this;
    }

    constexpr bool has_value() const noexcept { return present_ != 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // The value, which must be present (as with std::optional). A value, not a reference: to
    // change it, assign a new one.
    constexpr std::int32_t operator*() const noexcept {
        return static_cast<std::int32_t>(
            std::uint32_t{bits_[0]} | std::uint32_t{bits_[1]} << 8 |
            std::uint32_t{bits_[2]} << 16 | std::uint32_t{bits_[3]} << 24);
    }
    std::int32_t value() const {
        if (!has_value()) throw std::bad_optional_access();
        return **this;
    }
    constexpr std::int32_t value_or(std::int32_t fallback) const noexcept {
        return has_value() ? **this : fallback;
    }
    constexpr void reset() noexcept { *this = Operand(); }
    constexpr operator std::optional<std::int32_t>() const noexcept {
        return has_value() ? std::optional<std::int32_t>(**this) : std::nullopt;
    }

    // An absent operand keeps its value bytes zero, so comparing every byte compares as
    // std::optional does.
    friend constexpr bool operator==(const Operand&, const Operand&) noexcept = default;
    friend constexpr bool operator==(const Operand& a, std::nullopt_t) noexcept {
        return !a.has_value();
    }

  private:
    constexpr void set(std::int32_t value) noexcept {
        const auto u = static_cast<std::uint32_t>(value);
        present_ = 1;
        bits_[0] = static_cast<std::uint8_t>(u);
        bits_[1] = static_cast<std::uint8_t>(u >> 8);
        bits_[2] = static_cast<std::uint8_t>(u >> 16);
        bits_[3] = static_cast<std::uint8_t>(u >> 24);
    }

    std::uint8_t present_ = 0;
    std::uint8_t bits_[4] = {};
};

struct Instruction {
    Opcode opcode = Opcode::Halt;
    Operand operand;

    Instruction() = default;
    Instruction(Opcode op) : opcode(op) {}
    Instruction(Opcode op, std::int32_t arg) : opcode(op), operand(arg) {}
    friend bool operator==(const Instruction&, const Instruction&) = default;
};
static_assert(sizeof(Instruction) == 6);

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

// A list with an entry per instruction. A large program's lists are mapped on their own with
// huge pages: the compile fills them from their start, and a page fault per 2 MiB instead of
// one per 4 KiB is a good part of a large compile's time.
template <class T>
using PerInstruction = std::vector<T, sysmem::LargePageAllocator<T>>;

struct CompiledProgram {
    std::string name;
    PerInstruction<Instruction> instructions;
    std::vector<VariableSlot> variable_slots;
    std::vector<PouEntry> pou_table;
    std::vector<std::string> name_constants;
    PerInstruction<LineMapEntry> line_map;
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
