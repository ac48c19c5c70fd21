// Breakpoints by source line, the current line, and continue and step of the local machine.

#include "brannox/app/runtime/runtime_commands.hpp"

namespace brannox::app {

namespace {

enum class DebugCommand { Continue, Step };

// Continue and step go on with the scan the machine is paused in (at a breakpoint the running
// task met, or after a step), or begin one. Their reply and "breakpoint-hit" carry the state
// word of the run afterwards: "paused", "running" when a continue ended the paused scan of a
// run that goes on, or "stopped".
shell::Task<Result<DebugPosition>> debug_run(AppState& state, AppHandle app, DebugCommand cmd) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kNoRuntime));
    const auto before = (*vm)->run_state().kind;
    const auto count_before = (*vm)->stats().cycle_count;
    auto outcome = cmd == DebugCommand::Step ? (*vm)->step() : (*vm)->resume();
    if (!outcome) {
        // The scan failed (an instruction, the watchdog): a run that was on is over.
        end_run_after_failure(state, app, outcome.error());
        co_return fail(std::move(outcome).error());
    }

    app.emit("watch-update", watch_update_payload(**vm));
    using Kind = rt::DebugOutcome::Kind;
    const bool paused = outcome->kind == Kind::BreakpointHit || outcome->kind == Kind::Paused;
    // The state word is settled first (it may start the run again); the events then go out in
    // their order: "breakpoint-hit" before "runtime-state".
    const auto settled_before = (*vm)->run_state().kind;
    std::string word = paused ? "paused" : "stopped";
    if (!paused && settled_before == rt::RunState::Kind::Running)
        word = state.scan_running->load() ? "running" : "stopped";
    DebugPosition position = position_of(**vm, word);
    if (cmd == DebugCommand::Step || outcome->kind == Kind::BreakpointHit)
        app.emit("breakpoint-hit", debug_position_json(position));
    settle_run_state(state, app, **vm, before, count_before, /*hold=*/false,
                     /*always_report=*/false);
    co_return position;
}

}  // namespace

shell::Task<Result<>> set_breakpoint(AppState& state, std::uint32_t line) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kNoRuntime));
    (*vm)->set_breakpoint_line(line);
    co_return Ok{};
}

shell::Task<Result<>> clear_breakpoint(AppState& state, std::uint32_t line) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kNoRuntime));
    (*vm)->clear_breakpoint_line(line);
    co_return Ok{};
}

shell::Task<std::vector<std::uint64_t>> get_breakpoints(AppState& state) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return std::vector<std::uint64_t>{};
    co_return (*vm)->breakpoint_lines();
}

shell::Task<std::optional<std::uint64_t>> get_current_pc_line(AppState& state) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return std::nullopt;
    co_return (*vm)->current_line();
}

shell::Task<Result<DebugPosition>> continue_execution(AppState& state, AppHandle app) {
    return debug_run(state, app, DebugCommand::Continue);
}

shell::Task<Result<DebugPosition>> step_instruction(AppState& state, AppHandle app) {
    return debug_run(state, app, DebugCommand::Step);
}

namespace commands {

namespace {
CommandReply null_or_error(Result<> r) {
    if (!r) return fail(std::move(r).error());
    return std::string("null");
}
CommandReply position_or_error(Result<DebugPosition> r) {
    if (!r) return fail(std::move(r).error());
    return debug_position_json(*r);
}
}  // namespace

Task<CommandReply> set_breakpoint(CommandContext& ctx) {
    BRANNOX_ARG(line, ctx.args.required<std::uint32_t>("line"));
    co_return null_or_error(co_await app::set_breakpoint(ctx.state, line));
}

Task<CommandReply> clear_breakpoint(CommandContext& ctx) {
    BRANNOX_ARG(line, ctx.args.required<std::uint32_t>("line"));
    co_return null_or_error(co_await app::clear_breakpoint(ctx.state, line));
}

Task<CommandReply> get_breakpoints(CommandContext& ctx) {
    auto lines = co_await app::get_breakpoints(ctx.state);
    std::string out = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(lines[i]);
    }
    out += ']';
    co_return out;
}

Task<CommandReply> get_current_pc_line(CommandContext& ctx) {
    auto line = co_await app::get_current_pc_line(ctx.state);
    co_return line ? std::to_string(*line) : std::string("null");
}

Task<CommandReply> continue_execution(CommandContext& ctx) {
    co_return position_or_error(co_await app::continue_execution(ctx.state, ctx.app));
}

Task<CommandReply> step_instruction(CommandContext& ctx) {
    co_return position_or_error(co_await app::step_instruction(ctx.state, ctx.app));
}

}  // namespace commands

}  // namespace brannox::app
