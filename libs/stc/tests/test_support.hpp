#pragma once
// Helpers shared by the compiler tests: compiling with readable failures and instruction
// listings.

#include <gtest/gtest.h>

#include <string>

#include "brannox/stc/compiler.hpp"

namespace brannox::stc::test {

inline std::string diagnostics_text(const CompileResult& r) {
    std::string out;
    for (const Diagnostic& d : r.diagnostics)
        out += std::to_string(d.line) + ":" + std::to_string(d.col) + ": " + d.severity + ": " +
               d.message + " [" + d.source + "]\n";
    return out;
}

// Compiles a source that must compile; fails the test with its diagnostics otherwise.
inline CompiledProgram must_compile(const std::string& source) {
    CompileResult r = compile(source);
    EXPECT_TRUE(r.success) << diagnostics_text(r) << source;
    return r.module.value_or(CompiledProgram{});
}

// Every error message of a compile, one per line.
inline std::string error_messages(const CompileResult& r) {
    std::string out;
    for (const Diagnostic& d : r.diagnostics)
        if (d.is_error()) out += d.message + "\n";
    return out;
}

inline std::string listing(const CompiledProgram& p, std::size_t from = 0,
                           std::size_t to = SIZE_MAX) {
    std::string out;
    for (std::size_t i = from; i < p.instructions.size() && i < to; ++i) {
        const Instruction& ins = p.instructions[i];
        out += opcode_name(ins.opcode);
        if (ins.operand) out += " " + std::to_string(*ins.operand);
        out += "\n";
    }
    return out;
}

inline std::string repeat(std::string_view text, std::size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A PROGRAM with the given declarations (the inside of one VAR block) and body.
inline std::string program(const std::string& vars, const std::string& body) {
    return "PROGRAM Main\nVAR\n" + vars + "\nEND_VAR\n" + body + "\nEND_PROGRAM\n";
}

}  // namespace brannox::stc::test
