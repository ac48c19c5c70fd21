// The scan-cycle task: runs the local machine once per tick of a periodic timer and reports each
// cycle through "watch-update" and "runtime-state".

#include <algorithm>
#include <chrono>
#include <limits>

#include "brannox/app/runtime/runtime_commands.hpp"

namespace brannox::app {

namespace asio = boost::asio;

namespace {

// Periods beyond what the clock can count are held at the longest one it can.
shell::PeriodicTimer::Clock::duration period_of(std::uint64_t ms) {
    using D = shell::PeriodicTimer::Clock::duration;
    constexpr auto max_ms = std::chrono::duration_cast<std::chrono::milliseconds>(D::max()).count();
    auto clamped = std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(max_ms / 2));
    return std::chrono::duration_cast<D>(std::chrono::milliseconds(clamped));
}

using ProbeHook = std::function<void(ScanTickProbe::TimePoint)> ScanTickProbe::*;

void observe(const std::shared_ptr<ScanTickProbe>& probe, ProbeHook hook) {
    if (probe && (*probe).*hook) ((*probe).*hook)(shell::PeriodicTimer::Clock::now());
}

}  // namespace

// The work done while the machine is locked is kept small, since it stands between the tick and
// the next wait: a cycle's reports leave as snapshots (the values are shared, not copied deep)
// whose JSON text the listeners write when they read them, and their objects are used again once
// no listener holds them.
shell::Task<void> scan_cycle_loop(ScanTaskArgs args) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = shell::PeriodicTimer::create(ex, period_of(args.scan_cycle_ms));
    if (!timer) co_return;  // plc_run refuses a zero period before it starts a task
    observe(args.probe, &ScanTickProbe::on_timer_created);

    shell::PayloadPool<WatchUpdatePayload> watch_payloads;
    shell::PayloadPool<RuntimeStatusPayload> status_payloads;
    auto status_of = [&](std::string_view state, rt::CycleStats& stats) {
        auto p = status_payloads.next();
        p->status = status_from_stats(std::string(state), std::move(stats));
        return p;
    };

    auto current = [&] { return args.generation->load() == args.my_generation; };
    for (;;) {
        if (!args.scan_running->load() || !current()) co_return;
        co_await (*timer)->tick();
        observe(args.probe, &ScanTickProbe::on_tick);
        auto vm = co_await args.runtime->lock();
        // A later plc_run has built its own machine and started its own task.
        if (!current()) co_return;
        if (!vm->has_value()) continue;
        // The debugger holds the machine (a step paused it between two ticks): the run waits
        // for continue, which starts a task of its own when the paused scan ends.
        if ((*vm)->run_state().kind == rt::RunState::Kind::Paused) co_return;

        auto stats = (*vm)->run_scan_cycle();
        if (!stats) {
            args.scan_running->store(false);
            args.app.emit("runtime-state", runtime_failure_payload(std::move(stats).error()));
            co_return;
        }
        using Kind = rt::RunState::Kind;
        const Kind kind = (*vm)->run_state().kind;
        if (kind == Kind::Paused) {
            // At a breakpoint: no more scans until continue (or a step) ends this one.
            auto watch = watch_payloads.next();
            (*vm)->take_watch_snapshot(watch->rows);
            args.app.emit({{"watch-update", std::move(watch)},
                           {"breakpoint-hit",
                            shell::text_payload(debug_position_json(position_of(**vm, "paused")))},
                           {"runtime-state", status_of("paused", *stats)}});
            co_return;
        }
        if (kind == Kind::Stopped || !args.scan_running->load()) {
            // Stopped meanwhile, or the scan was interrupted for a stop or a new run.
            (*vm)->stop();
            args.app.emit("runtime-state", status_of("stopped", *stats));
            co_return;
        }
        auto watch = watch_payloads.next();
        (*vm)->take_watch_snapshot(watch->rows);
        args.app.emit({{"watch-update", std::move(watch)},
                       {"runtime-state", status_of((*vm)->run_state().name(), *stats)}});
        vm.guard.release();
        observe(args.probe, &ScanTickProbe::on_cycle_done);
    }
}

}  // namespace brannox::app
