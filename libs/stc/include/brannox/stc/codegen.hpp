#pragma once

// The code generator: one parsed POU into the stack code of a CompiledProgram.
//
// A generator lives for one POU: create it, register the STRUCT and ENUM declarations of every
// source once, then call generate_program once (or its steps, below). The type declarations and the
// POU must outlive the generator (it keeps pointers into them rather than copies).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "brannox/frontend/ast.hpp"
#include "brannox/result.hpp"
#include "brannox/stc/program.hpp"
#include "brannox/stc/text_positions.hpp"

namespace brannox::stc {

// Total number of elements (array elements and struct fields, nested ones included) that one
// variable may hold; larger declarations are reported instead of being built.
inline constexpr std::uint64_t kMaxVariableElements = 1'000'000;
// Total number of elements of all variables of one POU together.
inline constexpr std::uint64_t kMaxUnitElements = 4'000'000;
// Instructions and declared variables of one POU, and the errors one POU reports (further ones
// are counted in a last message). With the parser's limits they bound the memory of a
// compilation and of its result.
inline constexpr std::uint64_t kMaxUnitInstructions = 8'000'000;
inline constexpr std::uint64_t kMaxUnitVariables = 500'000;
inline constexpr std::size_t kMaxCodegenErrors = 1'000;

// Milliseconds of a TIME literal such as "T#1h30m", "TIME#-5s" or "T#1_000ms". Underscores
// separate digits, a leading '-' after the '#' negates; additions wrap in 32 bits.
std::int32_t parse_time_literal(std::string_view text);

// The operand of LoadIo and StoreIo for a direct address.
std::int32_t encode_direct_address(frontend::AddressArea area, frontend::AddressSize size,
                                   std::string_view address);

// One generated unit with the number of standard function-block instances of each kind it
// declares (linking offsets the next unit's instance numbers by them).
struct GeneratedUnit {
    CompiledProgram program;
    std::uint32_t timer_count = 0;
    std::uint32_t counter_count = 0;
    std::uint32_t edge_count = 0;
};

class CodeGenerator {
  public:
    CodeGenerator();
    ~CodeGenerator();
    CodeGenerator(const CodeGenerator&) = delete;
    CodeGenerator& operator=(const CodeGenerator&) = delete;

    void register_type_declarations(const std::vector<frontend::TypeDecl>& declarations);

    // `text` is the source text in which byte offsets of the POU's spans count lines;
    // `positions`, when given, is an index of that text, so that a caller who has one already
    // saves a pass over the text.
    Result<GeneratedUnit, std::vector<Diagnostic>> generate_program(
        const frontend::Pou& pou, std::string_view text, const TextPositions* positions = nullptr);

    // generate_program in steps, for a body read one statement at a time: begin_program with
    // the POU's declarations (its body is not looked at), generate_statement for each statement
    // of the body in order (each may be dropped afterwards), then finish_program once. The
    // declarations must outlive the generator.
    void begin_program(const frontend::Pou& pou, std::string_view text,
                       const TextPositions* positions = nullptr);
    void generate_statement(const frontend::Statement& statement);
    Result<GeneratedUnit, std::vector<Diagnostic>> finish_program();

    struct Impl;

  private:
    Impl* impl_;
};

}  // namespace brannox::stc
