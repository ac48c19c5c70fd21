#pragma once
// Local run control, the scan-cycle task and the debugger: the commands that run, stop and
// single-scan the local machine, follow it through "watch-update" and "runtime-state", and
// drive its breakpoints, continue and step with "breakpoint-hit".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/record_reader.hpp"
#include "brannox/app/runtime_status.hpp"
#include "brannox/app/state.hpp"
#include "brannox/result.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/shell/async.hpp"
#include "brannox/shell/shell.hpp"

namespace brannox::app {

using shell::AppHandle;

// The `config` argument of plc_run.
struct RuntimeConfig {
    std::uint64_t scan_cycle_ms = 10;
    std::uint64_t max_cycle_ms = 1000;
};

// The reply of continue_execution and step_instruction and the payload of "breakpoint-hit".
struct DebugPosition {
    std::string state;  // "paused", "stopped", or "running" when a continue let the run go on
    std::optional<std::uint32_t> current_line;
};

using RuntimeSlot = shell::Shared<std::optional<rt::Vm>>;

// --- JSON forms -------------------------------------------------------------------------------

std::string debug_position_json(const DebugPosition& position);
// The watch table as JSON rows: for the local "watch-update" event with the value in tagged form
// and its display text, or for the reply of get_watched_variables with the value in plain form.
enum class WatchRowForm { Event, Reply };
void append_watch_rows_json(std::string& out, const rt::WatchSnapshot& rows, WatchRowForm form);

// Event payloads that carry what a cycle reports and write their JSON text only when a listener
// reads it (see shell::EventPayload). Filled in before they are emitted, never after.
class WatchUpdatePayload final : public shell::EventPayload {
  public:
    rt::WatchSnapshot rows;

  private:
    void write(std::string& out) const override;
};
class RuntimeStatusPayload final : public shell::EventPayload {
  public:
    RuntimeStatus status;

  private:
    void write(std::string& out) const override;
};
// "watch-update" with the machine's watch table as it is now.
shell::Payload watch_update_payload(const rt::Vm& vm);
shell::Payload runtime_status_payload(RuntimeStatus status);
// The "runtime-state" payload of a run ended by a failed scan: "error" with the failure's text
// and zeroed statistics, not the machine's; an error report, which a later plain status does
// not replace in a listener's queue.
shell::Payload runtime_failure_payload(std::string message);

RuntimeStatus status_from_stats(std::string state, rt::CycleStats stats);

// --- run control ------------------------------------------------------------------------------

// Text of the refusal of a period the scan timer cannot have.
inline constexpr std::string_view kZeroScanCycle =
    "Invalid scan cycle: scan_cycle_ms must be at least 1 ms";
// The watchdog limits a run accepts: a Stop waits for a running scan at most this long only
// when the scan cannot be interrupted (it always can, at its next watchdog check).
inline constexpr std::uint64_t kMinWatchdogMs = 1;
inline constexpr std::uint64_t kMaxWatchdogMs = 60'000;
inline constexpr std::string_view kWatchdogRange =
    "Invalid watchdog: max_cycle_ms must be from 1 to 60000 ms";
inline constexpr std::string_view kNoProgram = "No compiled program. Click Build first.";
inline constexpr std::string_view kNoRuntime = "No runtime. Compile first.";

// Held by a command that must have the machine soon (a stop, a new run): while one is held, a
// running scan ends at its next watchdog check.
class InterruptRequest {
  public:
    explicit InterruptRequest(std::shared_ptr<rt::InterruptRequests> requests)
        : requests_(std::move(requests)) {
        requests_->fetch_add(1);
    }
    ~InterruptRequest() { requests_->fetch_sub(1); }
    InterruptRequest(const InterruptRequest&) = delete;
    InterruptRequest& operator=(const InterruptRequest&) = delete;

  private:
    std::shared_ptr<rt::InterruptRequests> requests_;
};

shell::Task<Result<>> plc_run(AppState& state, AppHandle app, RuntimeConfig config);
shell::Task<void> plc_stop(AppState& state, AppHandle app);
shell::Task<Result<>> plc_step(AppState& state, AppHandle app);
shell::Task<RuntimeStatus> get_runtime_state(AppState& state);

// Observes the scan task's timer (benchmarks): when the timer was made (its first tick is due
// then), when each tick was delivered and when the tick's cycle and events were done (the
// machine released). Called on the task's thread; must not block. Each hook is optional.
struct ScanTickProbe {
    using TimePoint = shell::PeriodicTimer::Clock::time_point;
    std::function<void(TimePoint)> on_timer_created;
    std::function<void(TimePoint)> on_tick;
    std::function<void(TimePoint)> on_cycle_done;
};

// What one run of the scan-cycle task works with. Each plc_run starts one task with the
// generation it made current; a task whose generation is no longer current ends at its next
// tick without an event, so two runs never tick one machine side by side.
struct ScanTaskArgs {
    AppHandle app;
    std::shared_ptr<RuntimeSlot> runtime;
    std::shared_ptr<std::atomic<bool>> scan_running;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::uint64_t my_generation = 0;
    std::uint64_t scan_cycle_ms = 10;
    std::shared_ptr<ScanTickProbe> probe;  // none outside benchmarks
};
shell::Task<void> scan_cycle_loop(ScanTaskArgs args);
// Starts a scan-cycle task for the machine in `runtime` (which the caller holds locked) as the
// current generation, retiring any earlier task.
void start_scan_task(AppState& state, AppHandle app, std::uint64_t scan_cycle_ms);

// After a command ran the machine outside the scan task (a single scan, step, continue): a run
// that was paused and whose scan has now ended goes on with periodic scans; a machine that ran
// a scan while no run is on is stopped, or held (`hold`, for a single scan). `before` is the
// run state before the command. Emits "runtime-state" when the state or the count of scans
// changed (or always, with `always_report`), with the state word it answers.
std::string settle_run_state(AppState& state, AppHandle app, rt::Vm& vm, rt::RunState::Kind before,
                             std::uint64_t count_before, bool hold, bool always_report);
// A scan that a command ran for the machine (a single scan, step, continue) failed: when a run
// is on, the failure ends it as a failed scan of the scan task does (the flag goes down, a task
// still waiting for its tick is retired, "runtime-state" reports "error" with the text).
void end_run_after_failure(AppState& state, AppHandle app, std::string text);
// The "breakpoint-hit" payload for the machine's position.
DebugPosition position_of(const rt::Vm& vm, std::string state);

// --- debugger ---------------------------------------------------------------------------------

shell::Task<Result<>> set_breakpoint(AppState& state, std::uint32_t line);
shell::Task<Result<>> clear_breakpoint(AppState& state, std::uint32_t line);
shell::Task<std::vector<std::uint64_t>> get_breakpoints(AppState& state);
shell::Task<std::optional<std::uint64_t>> get_current_pc_line(AppState& state);
shell::Task<Result<DebugPosition>> continue_execution(AppState& state, AppHandle app);
shell::Task<Result<DebugPosition>> step_instruction(AppState& state, AppHandle app);

// --- the page's commands ----------------------------------------------------------------------

namespace commands {
Task<CommandReply> plc_run(CommandContext& ctx);
Task<CommandReply> plc_stop(CommandContext& ctx);
Task<CommandReply> plc_step(CommandContext& ctx);
Task<CommandReply> get_runtime_state(CommandContext& ctx);
Task<CommandReply> set_breakpoint(CommandContext& ctx);
Task<CommandReply> clear_breakpoint(CommandContext& ctx);
Task<CommandReply> get_breakpoints(CommandContext& ctx);
Task<CommandReply> get_current_pc_line(CommandContext& ctx);
Task<CommandReply> continue_execution(CommandContext& ctx);
Task<CommandReply> step_instruction(CommandContext& ctx);
}  // namespace commands

}  // namespace brannox::app

namespace brannox::json_read {
template <>
struct RecordSpec<app::RuntimeConfig> {
    static constexpr std::string_view name = "RuntimeConfig";
    static constexpr auto fields =
        std::make_tuple(required("scan_cycle_ms", &app::RuntimeConfig::scan_cycle_ms),
                        required("max_cycle_ms", &app::RuntimeConfig::max_cycle_ms));
};
}  // namespace brannox::json_read
