#include <limits>

#include "brannox/rt/vm.hpp"
#include "vm_ops.hpp"

namespace brannox::rt {

// ------------------------------------------------------------------------------------------
// Scan cycle and statistics.
// ------------------------------------------------------------------------------------------

void Vm::count_scan(double t) {
    const auto n = static_cast<double>(cycle_count_);
    avg_cycle_ms_ = (n * avg_cycle_ms_ + t) / (n + 1.0);
    ++cycle_count_;
    last_cycle_ms_ = t;
    if (t > max_cycle_ms_) max_cycle_ms_ = t;
    if (history_.size() < kCycleHistoryLength) {
        history_.push_back(t);
    } else {
        history_[history_head_] = t;
        history_head_ = (history_head_ + 1) % kCycleHistoryLength;
    }
}

CycleStats Vm::stats() const {
    CycleStats s;
    s.cycle_history.reserve(history_.size());
    for (std::size_t i = 0; i < history_.size(); ++i)
        s.cycle_history.push_back(history_[(history_head_ + i) % history_.size()]);
    s.cycle_count = cycle_count_;
    s.last_cycle_ms = last_cycle_ms_;
    s.avg_cycle_ms = avg_cycle_ms_;
    s.max_cycle_ms = max_cycle_ms_;
    return s;
}

// A scan begins at instruction 0 with cleared stacks; its end brings back `completes_to`.
void Vm::begin_scan(RunState::Kind completes_to) {
    scan_start_ = clock_();
    clear_stacks();
    current_pc_ = 0;
    completes_to_ = completes_to;
}

// A paused scan runs on: the time it was paused does not count as its running time.
void Vm::continue_scan() { scan_start_ += clock_() - paused_at_; }

void Vm::suspend_scan() {
    paused_at_ = clock_();
    resume_ = Resume::AtPc;
    run_state_ = RunState{RunState::Kind::Paused, {}};
}

// What a run's exit means for the scan: paused (still in progress), abandoned (an error or an
// interrupt), or ended, counted and checked against the watchdog.
Result<Ok> Vm::end_scan(Exit e) {
    switch (e) {
        case Exit::Breakpoint:
        case Exit::Paused:
            suspend_scan();
            return Ok{};
        case Exit::Error:
            // The scan is abandoned: a scan that was paused is paused no more.
            resume_ = Resume::FromStart;
            if (run_state_.kind == RunState::Kind::Paused) run_state_ = RunState{completes_to_, {}};
            return fail(error_);
        case Exit::Interrupted:
            resume_ = Resume::FromStart;
            run_state_ = RunState{RunState::Kind::Stopped, {}};
            return Ok{};
        case Exit::End:
        case Exit::Watchdog:
        case Exit::Switch:  // run_fast goes on until another exit
            break;
    }
    resume_ = Resume::FromStart;
    const double t = e == Exit::Watchdog ? watchdog_t_ : elapsed_ms(scan_start_);
    count_scan(t);
    run_state_ = RunState{completes_to_, {}};
    if (e == Exit::Watchdog || t > static_cast<double>(config_.max_cycle_ms))
        return fail(watchdog_error(t));
    return Ok{};
}

Result<CycleStats> Vm::run_scan_cycle() {
    Exit e;
    if (scan_in_progress()) {
        // Finishes the paused scan, up to the next breakpoint.
        continue_scan();
        run_state_ = RunState{RunState::Kind::Running, {}};
        e = run<Mode::Debug>(current_pc_, false, std::numeric_limits<std::uint64_t>::max(), false);
    } else {
        begin_scan(RunState::Kind::Running);
        run_state_ = RunState{RunState::Kind::Running, {}};
        e = breakpoints_.empty() ? run_fast()
                                 : run<Mode::Breakpoints>(0, true, 0, false);
    }
    auto ended = end_scan(e);
    if (!ended) return fail(std::move(ended).error());
    return stats();
}

void Vm::stop() {
    resume_ = Resume::FromStart;
    run_state_ = RunState{RunState::Kind::Stopped, {}};
}

void Vm::hold() { run_state_ = RunState{RunState::Kind::Paused, {}}; }

}  // namespace brannox::rt
