#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "program_builder.hpp"

namespace brannox::rt::testing {

struct Step {
    Opcode op;
    std::optional<std::int32_t> operand;
    Step(Opcode o) : op(o) {}
    Step(Opcode o, std::int32_t a) : op(o), operand(a) {}
};

// Runs the steps once as a scan and answers the operand stack it leaves (bottom first), or the
// error text.
inline Result<std::vector<PlcValue>> run_steps(const std::vector<Step>& steps,
                                               std::vector<std::string> constants = {}) {
    ProgramBuilder b;
    for (auto& c : constants) b.constant(c);
    for (const auto& s : steps) b.emit(s.op, s.operand);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    auto r = vm.run_scan_cycle();
    if (!r) return fail(r.error());
    return vm.operand_stack();
}

inline std::int32_t real_bits(float f) { return std::bit_cast<std::int32_t>(f); }

// Pushes of literal values of every variant that a push instruction can make.
inline Step push_dint(std::int32_t v) { return {Opcode::PushDint, v}; }
inline Step push_int(std::int16_t v) { return {Opcode::PushInt, v}; }
inline Step push_real(float v) { return {Opcode::PushReal, real_bits(v)}; }
inline Step push_bool(bool v) { return {Opcode::PushBool, v ? 1 : 0}; }
inline Step push_time(std::int32_t v) { return {Opcode::PushTime, v}; }

}  // namespace brannox::rt::testing
