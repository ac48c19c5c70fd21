#pragma once
// The state of one code-generation run, shared by the declaration, expression and statement
// parts of the generator.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brannox/frontend/analysis/name_map.hpp"
#include "brannox/stc/codegen.hpp"

namespace brannox::stc {

using frontend::Expression;
using frontend::Span;
using frontend::Statement;
using frontend::StatementList;
using frontend::TypeSpec;

struct TimerEntry {
    std::uint32_t instance = 0;
    std::uint32_t q_slot = 0;
    std::uint32_t et_slot = 0;
    Opcode call = Opcode::TonCall;
};
struct CounterEntry {
    std::uint32_t instance = 0;
    std::uint32_t q_slot = 0;
    std::uint32_t cv_slot = 0;
    std::string type;  // CTU, CTD or CTUD
};
struct EdgeEntry {
    std::uint32_t instance = 0;
    std::uint32_t q_slot = 0;
    bool rising = true;
};
struct LoopContext {
    std::vector<std::size_t> breaks;
    std::vector<std::size_t> continues;
};

struct StructFieldDecl {
    std::string name;
    const TypeSpec* type = nullptr;
    const Expression* initial = nullptr;
    Span span;
};
struct StructInfo {
    std::string name;  // as declared
    std::vector<StructFieldDecl> fields;
};

// One dimension of an array with its bounds folded.
struct ArrayDim {
    std::int64_t low = 0;
    std::int64_t extent = 0;  // max(0, high - low + 1)
};
struct ArrayShape {
    std::vector<ArrayDim> dims;
    const TypeSpec* element = nullptr;
};

// A folded constant expression.
struct Constant {
    enum class Kind : std::uint8_t { Int, Real, Bool, Text, Time } kind = Kind::Int;
    std::int64_t i = 0;  // Int, Bool (0/1), Time (ms)
    double r = 0.0;
    std::string text;
};

struct CodeGenerator::Impl {
    std::string program_name;
    PerInstruction<Instruction> instructions;
    std::vector<VariableSlot> variable_slots;
    std::vector<Diagnostic> errors;
    std::vector<std::string> name_constants;
    frontend::NameMap<std::int32_t> name_index;
    PerInstruction<LineMapEntry> line_map;
    // The positions in the text: the caller's index, or own_positions.
    const TextPositions* positions = nullptr;
    std::optional<TextPositions> own_positions;
    std::vector<LoopContext> loop_stack;
    // Forward jumps of the IF and CASE statements being compiled, innermost last: each
    // statement patches and removes its own entries above the size it found.
    std::vector<std::size_t> pending_jumps;
    // The slot of each declared variable by its name, which the slot itself holds.
    frontend::FlatNameIndex variables;
    std::optional<std::uint32_t> variable_slot(std::string_view name) const {
        const std::uint32_t slot = variables.find(
            name, [&](std::uint32_t k) -> const std::string& { return variable_slots[k].name; });
        if (slot == frontend::FlatNameIndex::kNone) return std::nullopt;
        return slot;
    }
    // The declared type of each slot of a declared variable (null for the slots of the
    // standard blocks' outputs), by slot number.
    std::vector<const TypeSpec*> slot_types;
    const TypeSpec* declared_type(std::uint32_t slot) const {
        return slot < slot_types.size() ? slot_types[slot] : nullptr;
    }
    frontend::FlatNameMap<TimerEntry, std::string_view> timers;
    frontend::FlatNameMap<CounterEntry, std::string_view> counters;
    frontend::FlatNameMap<EdgeEntry, std::string_view> edge_triggers;
    std::unordered_map<std::string, StructInfo> struct_types;
    std::unordered_map<std::string, std::vector<std::string>> enum_types;
    // The ENUM types of each value name (for values written without their type).
    frontend::NameMap<std::vector<std::string>> enum_values;
    std::uint32_t timer_count = 0;
    std::uint32_t counter_count = 0;
    std::uint32_t edge_count = 0;
    std::uint64_t statement_line = 1;
    // Elements of the variables declared so far (kMaxUnitElements bounds them).
    std::uint64_t unit_elements = 0;
    // Set once the unit has more than kMaxUnitInstructions: no further statement is compiled.
    bool too_many_instructions = false;
    bool too_many_variables = false;  // likewise for kMaxUnitVariables
    // Errors beyond kMaxCodegenErrors, counted only.
    std::size_t omitted_errors = 0;
    // Whether the unit may take one more instruction-producing step; reports the bound once.
    bool room_for_code(Span where);

    // --- emission and bookkeeping (codegen.cpp)
    std::size_t here() const { return instructions.size(); }
    std::size_t emit(Opcode op) {
        instructions.emplace_back(op);
        line_map.push_back({instructions.size() - 1, statement_line});
        return instructions.size() - 1;
    }
    std::size_t emit_with_operand(Opcode op, std::int32_t operand) {
        instructions.emplace_back(op, operand);
        line_map.push_back({instructions.size() - 1, statement_line});
        return instructions.size() - 1;
    }
    void patch(std::size_t jump, std::size_t target);
    // Patches the pending jumps from position `from` on to the target and drops them.
    void patch_pending(std::size_t from, std::size_t target) {
        for (std::size_t k = from; k < pending_jumps.size(); ++k) patch(pending_jumps[k], target);
        pending_jumps.resize(from);
    }
    std::int32_t intern_name_constant(std::string_view text);
    void record_codegen_error(std::string message, std::size_t start, std::size_t end);
    void record_codegen_error(std::string message, Span span) {
        record_codegen_error(std::move(message), span.start, span.end);
    }
    std::uint64_t line_of(std::size_t offset) const;
    bool is_enum_type(const std::string& upper_name) const { return enum_types.count(upper_name); }

    // --- declarations and values (codegen.cpp)
    void declare(const frontend::VarDecl& decl);
    // Number of elements a value of the type holds, saturated just above the cap; nullopt after
    // reporting a STRUCT that contains itself or nesting that is too deep.
    std::optional<std::uint64_t> element_count(const TypeSpec& type, Span where,
                                               std::vector<std::string>& visiting,
                                               std::size_t depth);
    std::optional<std::uint64_t> named_element_count(const std::string& upper, Span where,
                                                     std::vector<std::string>& visiting,
                                                     std::size_t depth);
    PlcValue default_value_for_type(const TypeSpec& type, std::size_t depth = 0);
    PlcValue default_value_for_name(const std::string& upper, std::size_t depth);
    // The value an initial-value expression gives a declaration of the type; reports what it
    // cannot fold.
    PlcValue initial_value(const Expression& init, const TypeSpec& type, std::string_view name);
    // The same for a type whose upper-cased name (empty for a type that is no name) is known.
    PlcValue initial_value(const Expression& init, const TypeSpec& type, std::string_view name,
                           const std::string& upper);
    std::optional<Constant> fold_constant(const Expression& e, std::size_t depth = 0) const;
    std::optional<ArrayShape> array_shape(const TypeSpec& type) const;

    // --- expressions (codegen_expr.cpp)
    // `bits` (0, 16 or 32): the width of the bit string that the value is stored into, for the
    // integer literals that are operands of AND, OR, XOR, NOT and of the shifts and rotations.
    void compile_expression(const Expression& e, std::size_t depth = 0, unsigned bits = 0);
    void compile_bit_operand(const Expression& e, std::size_t depth, unsigned bits);
    void compile_member(const Expression& e, const frontend::expr::Member& m, std::size_t depth);
    void compile_index_value(const std::optional<ArrayShape>& shape,
                             const frontend::TreeVector<Expression>& indexes, Span span,
                             std::size_t depth);
    std::optional<ArrayShape> static_array(const Expression& e) const;
    std::optional<std::uint32_t> find_struct_field(std::uint32_t slot, std::string_view name) const;
    // The declared type of field number `field` of the STRUCT type `type`; null when `type`
    // names no STRUCT or the STRUCT has no such field.
    const TypeSpec* struct_field_type(const TypeSpec* type, std::uint32_t field) const;

    // The bit-string width (compile_expression) and the STRING[n] length of a store target:
    // the variable in `slot`, an element of it (`element`), or its field number `field`.
    struct StoreTarget {
        unsigned bits = 0;
        std::optional<std::uint32_t> max_chars;
    };
    StoreTarget store_target(std::uint32_t slot, const TypeSpec* declared, bool element,
                             std::optional<std::uint32_t> field) const;
    // The value of an assignment, cut to the target's STRING[n] length.
    void compile_stored_value(const Expression& value, const StoreTarget& target);

    // --- statements (codegen_stmt.cpp)
    void compile_statements(const StatementList& list);
    void compile_statement(const Statement& s);
    void compile_assignment(const frontend::stmt::Assignment& a);
    void compile_if(const frontend::stmt::If& s);
    void compile_case(const frontend::stmt::Case& s);
    void compile_for(const frontend::stmt::For& s, Span span);
    void compile_call(const frontend::stmt::Call& c, Span span);
    // The argument bound to each input of a standard function block (null: not given); reports
    // unknown, surplus and repeated inputs.
    // The inputs of a standard block: at most five (CTUD).
    using BoundInputs = std::array<const frontend::CallArg*, 5>;
    BoundInputs bind_block_inputs(
        const frontend::stmt::Call& c, std::string_view block,
        std::span<const std::string_view> inputs, Span span);
};

PlcValue constant_to_value(const Constant& c);
PlcValue convert_initial_value(const PlcValue& v, const std::string& upper_type);
std::string expression_name(const Expression& e);

}  // namespace brannox::stc
