#pragma once
// JSON form of values, programs, diagnostics and compile results. Compact text, members in
// field order, standard JSON escapes; texts that are not valid UTF-8 are written with U+FFFD in
// place of each invalid sequence, so the output is always valid JSON.

#include <string>
#include <string_view>
#include <vector>

#include "brannox/stc/program.hpp"

namespace brannox::stc {

// A JSON string literal (with the quotes).
void append_json_string(std::string& out, std::string_view text);
// A JSON number for a single-precision value; null for NaN and the infinities.
void append_json_real(std::string& out, float value);

// {"Dint":42}, {"Real":1.5}, {"Struct":[["a",{"Int":1}]]} ...
void serialize_plc_value(std::string& out, const PlcValue& value);
std::string plc_value_json(const PlcValue& value);

void append_instruction_json(std::string& out, const Instruction& instruction);
void append_program_json(std::string& out, const CompiledProgram& program);
void append_diagnostic_json(std::string& out, const Diagnostic& diagnostic);
void append_diagnostics_json(std::string& out, const std::vector<Diagnostic>& diagnostics);

// The compile command's reply text.
std::string serialize_compile_result(CompileResult result);

}  // namespace brannox::stc
