#include <algorithm>
#include <cstdio>
#include <string>

#include "brannox/rt/vm.hpp"
#include "vm_ops.hpp"

namespace brannox::rt {

// The watchdog: a scan is timed from its start (moved on by the time it was paused); the
// dispatch loop reads the clock every kWatchdogBudget instructions of backward jumps and calls,
// and the end of the scan checks its whole time.

namespace {

std::string format_ms(double t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", t);
    return buf;
}

}  // namespace

double Vm::elapsed_ms(Instant start) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_() - start).count();
    return static_cast<double>(std::max<std::int64_t>(us, 0)) / 1000.0;
}

std::string Vm::watchdog_error(double t) {
    run_state_ =
        RunState{RunState::Kind::Error, "Cycle time " + format_ms(t) + "ms exceeded watchdog " +
                                            std::to_string(config_.max_cycle_ms) + "ms"};
    return "Watchdog timeout: " + format_ms(t) + "ms";
}

}  // namespace brannox::rt
