// The scan-cycle task: runs the local machine once per tick of a periodic timer and reports each
// cycle through "watch-update" and "runtime-state".

#include <algorithm>
#include <chrono>
#include <limits>

#include "runtime_commands.hpp"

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

}  // namespace

shell::Task<void> scan_cycle_loop(ScanTaskArgs args) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = shell::PeriodicTimer::create(ex, period_of(args.scan_cycle_ms));
    if (!timer) co_return;  // plc_run refuses a zero period before it starts a task
    if (args.probe) args.probe->on_timer_created(shell::PeriodicTimer::Clock::now());

    auto current = [&] { return args.generation->load() == args.my_generation; };
    for (;;) {
        if (!args.scan_running->load() || !current()) co_return;
        co_await (*timer)->tick();
        if (args.probe) args.probe->on_tick(shell::PeriodicTimer::Clock::now());
        auto vm = co_await args.runtime->lock();
        // A later plc_run has built its own machine and started its own task.
        if (!current()) co_return;
        if (!vm->has_value()) continue;

        auto stats = (*vm)->run_scan_cycle();
        if (!stats) {
            args.scan_running->store(false);
            RuntimeStatus failed;  // zeroed statistics, not the machine's
            failed.state = "error";
            failed.error_message = std::move(stats).error();
            args.app.emit("runtime-state", runtime_status_json(failed));
            co_return;
        }
        if (args.scan_running->load()) {
            args.app.emit("watch-update", watch_update_json((*vm)->watched_variables()));
            args.app.emit("runtime-state", runtime_status_json(status_from_stats(
                                               std::string((*vm)->run_state().name()), *stats)));
        } else {
            args.app.emit("runtime-state",
                          runtime_status_json(status_from_stats("stopped", *stats)));
            co_return;
        }
    }
}

}  // namespace brannox::app
