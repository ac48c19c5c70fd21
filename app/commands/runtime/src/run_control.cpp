// plc_run, plc_stop, plc_step and get_runtime_state, and the records they share with the scan
// task and the debugger.

#include <utility>

#include "brannox/app/compile/compile_commands.hpp"
#include "brannox/app/record_reader.hpp"
#include "brannox/rt/text.hpp"
#include "brannox/stc/json.hpp"
#include "brannox/app/runtime/runtime_commands.hpp"

namespace brannox::app {

namespace asio = boost::asio;

std::string debug_position_json(const DebugPosition& p) {
    std::string out = "{\"state\":";
    stc::append_json_string(out, p.state);
    out += ",\"current_line\":";
    out += p.current_line ? std::to_string(*p.current_line) : std::string("null");
    out += '}';
    return out;
}

void append_watch_rows_json(std::string& out, const rt::WatchSnapshot& rows, WatchRowForm form) {
    out += '[';
    std::string display;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":";
        stc::append_json_string(out, rows.name(i));
        out += ",\"value\":";
        if (form == WatchRowForm::Event) {
            stc::serialize_plc_value(out, rows.value(i));
            out += ",\"display_value\":";
            display.clear();
            rt::append_display_text(display, rows.value(i));
            stc::append_json_string(out, display);
        } else {
            rt::append_plain_json(out, rows.value(i));
        }
        out += ",\"type_name\":";
        stc::append_json_string(out, rows.type_name(i));
        out += ",\"quality\":";
        stc::append_json_string(out, rows.quality(i));
        out += '}';
    }
    out += ']';
}

void WatchUpdatePayload::write(std::string& out) const {
    out.reserve(rows.size() * 96 + 2);
    append_watch_rows_json(out, rows, WatchRowForm::Event);
}

void RuntimeStatusPayload::write(std::string& out) const {
    append_runtime_status_json(out, status);
}

shell::Payload watch_update_payload(const rt::Vm& vm) {
    auto p = std::make_shared<WatchUpdatePayload>();
    vm.take_watch_snapshot(p->rows);
    return p;
}

shell::Payload runtime_status_payload(RuntimeStatus status) {
    auto p = std::make_shared<RuntimeStatusPayload>();
    p->status = std::move(status);
    return p;
}

shell::Payload runtime_failure_payload(std::string message) {
    RuntimeStatus failed;
    failed.state = "error";
    failed.error_message = std::move(message);
    // An error report: a listener that lags behind still gets it, not only the "stopped" that
    // a Stop sends right after.
    return shell::error_report_payload(runtime_status_json(failed));
}

RuntimeStatus status_from_stats(std::string state, rt::CycleStats stats) {
    RuntimeStatus s;
    s.state = std::move(state);
    s.cycle_count = stats.cycle_count;
    s.last_cycle_ms = stats.last_cycle_ms;
    s.avg_cycle_ms = stats.avg_cycle_ms;
    s.max_cycle_ms = stats.max_cycle_ms;
    s.cycle_history = std::move(stats.cycle_history);
    return s;
}

void start_scan_task(AppState& state, AppHandle app, std::uint64_t scan_cycle_ms) {
    // The new generation retires the task of an earlier run, should one still wait for its tick.
    const std::uint64_t generation = state.scan_generation->fetch_add(1) + 1;
    ScanTaskArgs args{
        app,           state.runtime, state.scan_running, state.scan_generation, generation,
        scan_cycle_ms, nullptr};
    app.runtime().spawn_periodic(scan_cycle_loop(std::move(args)));
}

DebugPosition position_of(const rt::Vm& vm, std::string state) {
    DebugPosition p;
    p.state = std::move(state);
    if (auto line = vm.current_line()) p.current_line = static_cast<std::uint32_t>(*line);
    return p;
}

void end_run_after_failure(AppState& state, AppHandle app, std::string text) {
    if (!state.scan_running->exchange(false)) return;
    state.scan_generation->fetch_add(1);
    app.emit("runtime-state", runtime_failure_payload(std::move(text)));
}

std::string settle_run_state(AppState& state, AppHandle app, rt::Vm& vm, rt::RunState::Kind before,
                             std::uint64_t count_before, bool hold, bool always_report) {
    using Kind = rt::RunState::Kind;
    if (vm.run_state().kind == Kind::Running) {
        if (state.scan_running->load()) {
            // The scan the run was paused in has ended: periodic scans go on. A task that is
            // still alive (the run was not paused) keeps ticking.
            if (before != Kind::Running) start_scan_task(state, app, vm.config().scan_cycle_ms);
        } else if (hold) {
            vm.hold();
        } else {
            vm.stop();
        }
    }
    std::string word(vm.run_state().name());
    auto stats = vm.stats();
    if (always_report || vm.run_state().kind != before || stats.cycle_count != count_before)
        app.emit("runtime-state",
                 runtime_status_payload(status_from_stats(word, std::move(stats))));
    return word;
}

shell::Task<Result<>> plc_run(AppState& state, AppHandle app, RuntimeConfig config) {
    // Refused before anything changes: the scan timer has no zero period, and the watchdog
    // bounds how long a scan may hold the machine.
    if (config.scan_cycle_ms == 0) co_return fail(std::string(kZeroScanCycle));
    if (config.max_cycle_ms < kMinWatchdogMs || config.max_cycle_ms > kMaxWatchdogMs)
        co_return fail(std::string(kWatchdogRange));

    {
        // A scan of the old machine that is running now ends at its next watchdog check. The
        // request ends once the machine is ours, before the new run's first scan.
        std::optional<InterruptRequest> interrupt(std::in_place, state.scan_interrupts);
        auto compiled = co_await state.compile_state->lock();
        if (!compiled->program) co_return fail(std::string(kNoProgram));
        auto vm = co_await state.runtime->lock();
        interrupt.reset();
        stc::CompiledProgram program = clone_compiled_program(*compiled->program);
        rt::RuntimeConfig rc{config.scan_cycle_ms, config.max_cycle_ms};
        // A warm restart: values by name and timer, counter and edge-trigger instances by
        // position carry over; forces, breakpoints, statistics and a paused scan do not.
        if (vm->has_value())
            vm->emplace(rt::Vm::warm_restart(**vm, std::move(program), rc));
        else
            vm->emplace(std::move(program), rc);
        (*vm)->set_interrupt_requests(state.scan_interrupts);
        // The flag goes up only now that there is a machine to run.
        state.scan_running->store(true);
        start_scan_task(state, app, config.scan_cycle_ms);
    }
    co_return Ok{};
}

shell::Task<void> plc_stop(AppState& state, AppHandle app) {
    state.scan_running->store(false);
    // A running scan ends at its next watchdog check, so the machine is free at once.
    std::optional<InterruptRequest> interrupt(std::in_place, state.scan_interrupts);
    // A run that came first and still waits for the machine raises the flag once it has it:
    // the stop waits behind it (a run holds the program until it is done) and clears the flag
    // again, so the command that came last decides.
    auto compiled = co_await state.compile_state->lock();
    auto vm = co_await state.runtime->lock();
    compiled.guard.release();
    interrupt.reset();
    state.scan_running->store(false);
    RuntimeStatus status;  // without a machine: stopped, zeros, empty history
    if (vm->has_value()) {
        // From every state, a paused scan included: the machine now answers "stopped" too.
        (*vm)->stop();
        status = status_from_stats("stopped", (*vm)->stats());
    }
    app.emit("runtime-state", runtime_status_payload(std::move(status)));
}

shell::Task<Result<>> plc_step(AppState& state, AppHandle app) {
    {
        auto compiled = co_await state.compile_state->lock();
        if (!compiled->program) co_return fail(std::string(kNoProgram));
        auto vm = co_await state.runtime->lock();
        if (!vm->has_value()) {
            vm->emplace(clone_compiled_program(*compiled->program), rt::RuntimeConfig{10, 1000});
            (*vm)->set_interrupt_requests(state.scan_interrupts);
        }
    }
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kNoRuntime));
    const auto before = (*vm)->run_state().kind;
    const auto count_before = (*vm)->stats().cycle_count;
    // One scan, or the rest of a paused one (up to the next breakpoint).
    auto stats = (*vm)->run_scan_cycle();
    if (!stats) {
        end_run_after_failure(state, app, stats.error());
        co_return fail(std::move(stats).error());
    }
    app.emit("watch-update", watch_update_payload(**vm));
    if ((*vm)->run_state().kind == rt::RunState::Kind::Paused)
        app.emit("breakpoint-hit", debug_position_json(position_of(**vm, "paused")));
    settle_run_state(state, app, **vm, before, count_before, /*hold=*/true,
                     /*always_report=*/true);
    co_return Ok{};
}

shell::Task<RuntimeStatus> get_runtime_state(AppState& state) {
    auto vm = co_await state.runtime->lock();
    RuntimeStatus status;
    if (vm->has_value()) {
        const auto& run_state = (*vm)->run_state();
        status = status_from_stats(std::string(run_state.name()), (*vm)->stats());
        if (run_state.kind == rt::RunState::Kind::Error) status.error_message = run_state.error;
    }
    co_return status;
}

namespace commands {

Task<CommandReply> plc_run(CommandContext& ctx) {
    BRANNOX_ARG(config, ctx.args.required<RuntimeConfig>("config"));
    auto r = co_await app::plc_run(ctx.state, ctx.app, config);
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

Task<CommandReply> plc_stop(CommandContext& ctx) {
    co_await app::plc_stop(ctx.state, ctx.app);
    co_return std::string("null");
}

Task<CommandReply> plc_step(CommandContext& ctx) {
    auto r = co_await app::plc_step(ctx.state, ctx.app);
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

Task<CommandReply> get_runtime_state(CommandContext& ctx) {
    co_return runtime_status_json(co_await app::get_runtime_state(ctx.state));
}

}  // namespace commands

}  // namespace brannox::app
