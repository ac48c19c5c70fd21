#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "brannox/rt/vm.hpp"
#include "vm_ops.hpp"

namespace brannox::rt {

using namespace vm_detail;

// ------------------------------------------------------------------------------------------
// Debugger.
// ------------------------------------------------------------------------------------------

Result<DebugOutcome> Vm::run_debug(bool step, std::uint64_t limit) {
    using Kind = DebugOutcome::Kind;
    auto paused_here = [&] {
        suspend_scan();
        if (current_pc_ < instruction_count_ && !bp_flags_.empty() && bp_flags_[current_pc_])
            return DebugOutcome{Kind::BreakpointHit, current_pc_};
        return DebugOutcome{Kind::Paused, current_pc_};
    };
    // Scans of a running machine go back to running when they end; others to stopped.
    const RunState::Kind completes_to = run_state_.kind == RunState::Kind::Running
                                            ? RunState::Kind::Running
                                            : RunState::Kind::Stopped;
    bool fresh = !scan_in_progress() || current_pc_ >= instruction_count_;
    if (fresh) {
        begin_scan(completes_to);
        // A step into a new scan stops before its first instruction.
        if (step && !(instruction_count_ == 0)) return paused_here();
    } else {
        continue_scan();
    }
    const Exit e = run<Mode::Debug>(current_pc_, fresh, limit, step);
    auto ended = end_scan(e);
    if (!ended) return fail(std::move(ended).error());
    switch (e) {
        case Exit::Breakpoint:
            return DebugOutcome{Kind::BreakpointHit, current_pc_};
        case Exit::Paused:
            return DebugOutcome{Kind::Paused, current_pc_};
        case Exit::Interrupted:
            return DebugOutcome{Kind::Stopped, current_pc_};
        default:
            break;
    }
    if (!step || (instruction_count_ == 0)) return DebugOutcome{Kind::Completed, current_pc_};
    // A step goes on across the end of the scan into the next one.
    begin_scan(completes_to_);
    return paused_here();
}

Result<DebugOutcome> Vm::step() { return run_debug(true, debug_limit_); }

Result<DebugOutcome> Vm::resume() { return run_debug(false, debug_limit_); }

// Every instruction the line map gives the line.
template <typename F>
void Vm::for_each_instruction_of(std::uint64_t line, F&& f) const {
    if (line < kNoLine - 1)
        for (std::size_t r = 0; r + 1 < line_runs_.size(); ++r)
            if (line_runs_[r].line == line)
                for (std::uint64_t i = line_runs_[r].instruction; i < line_runs_[r + 1].instruction;
                     ++i)
                    f(i);
    for (const auto& e : extra_lines_)
        if (e.line == line) f(e.instruction);
}

// The instructions of a line that a breakpoint stops at: all of them, but the program's end
// (Halt) only when the line has nothing else, so that a breakpoint on the last statement does
// not stop a second time at the end of the scan.
std::vector<std::uint64_t> Vm::breakpoint_targets(std::uint64_t line) const {
    std::vector<std::uint64_t> all, code;
    for_each_instruction_of(line, [&](std::uint64_t i) {
        all.push_back(i);
        if (i < instruction_count_ &&
            !std::binary_search(halts_.begin(), halts_.end(), static_cast<std::uint32_t>(i)))
            code.push_back(i);
    });
    return code.empty() ? all : code;
}


void Vm::set_breakpoint_line(std::uint64_t line) {
    for (std::uint64_t index : breakpoint_targets(line)) {
        breakpoints_.insert(index);
        if (index >= instruction_count_) continue;
        if (bp_flags_.empty()) bp_flags_.assign(instruction_count_ + 1, 0);
        bp_flags_[index] = 1;
    }
}

void Vm::clear_breakpoint_line(std::uint64_t line) {
    for_each_instruction_of(line, [&](std::uint64_t i) {
        breakpoints_.erase(i);
        if (i < instruction_count_ && !bp_flags_.empty()) bp_flags_[i] = 0;
    });
}

std::vector<std::uint64_t> Vm::breakpoint_lines() const {
    std::vector<std::uint64_t> lines;
    lines.reserve(breakpoints_.size());
    for (std::uint64_t index : breakpoints_) {
        if (index < instruction_count_) {
            if (const std::uint32_t line = line_at(index); line != kNoLine) lines.push_back(line);
            continue;
        }
        // A line-map entry beyond the instructions: look it up the slow way.
        for (const auto& e : extra_lines_) {
            if (e.instruction == index) {
                lines.push_back(e.line);
                break;
            }
        }
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    return lines;
}

std::optional<std::uint64_t> Vm::current_line() const {
    if (current_pc_ < instruction_count_) {
        const std::uint64_t line = line_at(current_pc_);
        if (line == kNoLine) return std::nullopt;
        return line;
    }
    for (const auto& e : extra_lines_)
        if (e.instruction == current_pc_) return e.line;
    return std::nullopt;
}

}  // namespace brannox::rt
