/*
 * Test support that assembles a CompiledProgram by hand and supplies a clock the test moves
 * itself. ProgramBuilder appends instructions, adding a line_map entry for each under the line
 * last set with line(), and hands out indices of variable slots and name constants for use as
 * operands. build copies the program and, if no POU was added, adds one named after the program
 * starting at instruction 0, so the builder can be built again. FakeClock keeps its time in shared
 * state, so a source taken from it follows later advance calls.
 */
#pragma once
// Hand-assembled programs for the machine's tests, and a clock the tests move by hand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "brannox/rt/vm.hpp"

namespace brannox::stc {
// Readable values in test failure messages.
inline void PrintTo(const PlcValue& v, std::ostream* os) { *os << plc_value_debug_text(v); }
}  // namespace brannox::stc

namespace brannox::rt::testing {

using stc::Instruction;
using stc::Opcode;
using stc::PlcValue;

class ProgramBuilder {
  public:
    explicit ProgramBuilder(std::string name = "Main") { program_.name = std::move(name); }

    // Appends an instruction on the current line; returns its index.
    std::uint64_t emit(Opcode op, std::optional<std::int32_t> operand = std::nullopt) {
        Instruction in(op);
        in.operand = operand;
        program_.instructions.push_back(in);
        const std::uint64_t index = program_.instructions.size() - 1;
        program_.line_map.push_back({index, line_});
        return index;
    }
    ProgramBuilder& op(Opcode op, std::optional<std::int32_t> operand = std::nullopt) {
        emit(op, operand);
        return *this;
    }
    ProgramBuilder& line(std::uint64_t l) {
        line_ = l;
        return *this;
    }
    // Returns the new slot's index as an int32, ready to be an instruction operand.
    std::int32_t slot(std::string name, PlcValue value) {
        program_.variable_slots.push_back({std::move(name), std::move(value)});
        return static_cast<std::int32_t>(program_.variable_slots.size() - 1);
    }
    std::int32_t constant(std::string text) {
        program_.name_constants.push_back(std::move(text));
        return static_cast<std::int32_t>(program_.name_constants.size() - 1);
    }
    ProgramBuilder& pou(std::string name, std::uint64_t start) {
        program_.pou_table.push_back({std::move(name), start});
        return *this;
    }
    // The index the next emitted instruction will get, usable as a jump target before that
    // instruction exists.
    std::uint64_t here() const { return program_.instructions.size(); }
    // Stores the distance from the jump to the target as its operand: a jump at 3 patched to 10
    // gets 7, and a backward target gives a negative operand.
    void patch(std::uint64_t jump, std::uint64_t target) {
        program_.instructions[jump].operand = static_cast<std::int32_t>(
            static_cast<std::int64_t>(target) - static_cast<std::int64_t>(jump));
    }
    stc::CompiledProgram build() const {
        stc::CompiledProgram p = program_;
        if (p.pou_table.empty()) p.pou_table.push_back({p.name, 0});
        return p;
    }

  private:
    stc::CompiledProgram program_;
    std::uint64_t line_ = 1;
};

// A monotonic clock that moves only when told to, optionally by a fixed step on every read.
class FakeClock {
  public:
    FakeClock() : state_(std::make_shared<State>()) {}
    void advance(std::chrono::nanoseconds d) { state_->now += d; }
    void advance_ms(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }
    void step_per_read(std::chrono::nanoseconds d) { state_->step = d; }
    // Each read returns the current time and then moves it on by the step, so with a 1 ms step two
    // reads give t and t + 1 ms.
    MonotonicClock source() const {
        auto s = state_;
        return [s] {
            const Instant t = s->now;
            s->now += s->step;
            return t;
        };
    }

  private:
    struct State {
        // Time starts at one hour, not at zero.
        Instant now{std::chrono::hours(1)};
        std::chrono::nanoseconds step{0};
    };
    std::shared_ptr<State> state_;
};

}  // namespace brannox::rt::testing
