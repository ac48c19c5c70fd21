// get_watched_variables, force_variable and unforce_variable.

#include "brannox/app/watch/watch_commands.hpp"

#include <cstdint>
#include <limits>

#include "brannox/stc/json.hpp"
#include "brannox/app/runtime/runtime_commands.hpp"

namespace brannox::app {

rt::PlcValue force_value_from_json(const nlohmann::json& v) {
    using Json = nlohmann::json;
    // The integer taken modulo 2^32 as a signed 32-bit number.
    auto low32 = [](std::uint64_t bits) {
        return rt::PlcValue::Dint(static_cast<std::int32_t>(static_cast<std::uint32_t>(bits)));
    };
    switch (v.type()) {
        case Json::value_t::boolean:
            return rt::PlcValue::Bool(v.get<bool>());
        case Json::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return low32(u);
            return rt::PlcValue::Real(static_cast<float>(static_cast<double>(u)));
        }
        case Json::value_t::number_integer:
            return low32(static_cast<std::uint64_t>(v.get<std::int64_t>()));
        case Json::value_t::number_float:
            return rt::PlcValue::Real(static_cast<float>(v.get<double>()));
        case Json::value_t::string:
            return rt::PlcValue::String(v.get<std::string>());
        default:
            return rt::PlcValue::Dint(0);
    }
}

shell::Task<std::string> get_watched_variables(AppState& state) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return std::string("[]");
    rt::WatchSnapshot rows;
    (*vm)->take_watch_snapshot(rows);
    std::string out;
    append_watch_rows_json(out, rows, WatchRowForm::Reply);
    co_return out;
}

shell::Task<Result<>> force_local_variable(AppState& state, std::string name,
                                           const nlohmann::json& value) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kRuntimeNotRunning));
    co_return (*vm)->vm_force_variable(name, force_value_from_json(value));
}

shell::Task<Result<>> unforce_local_variable(AppState& state, std::string name) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kRuntimeNotRunning));
    (*vm)->vm_unforce_variable(name);
    co_return Ok{};
}

// The remote roads (WebSocket and gRPC targets) take over while a target is connected; until
// they exist, a connected target changes nothing and forcing stays local.
shell::Task<Result<>> force_variable(AppState& state, std::string name, nlohmann::json value) {
    co_return co_await force_local_variable(state, std::move(name), value);
}

shell::Task<Result<>> unforce_variable(AppState& state, std::string name) {
    co_return co_await unforce_local_variable(state, std::move(name));
}

namespace commands {

Task<CommandReply> get_watched_variables(CommandContext& ctx) {
    co_return co_await app::get_watched_variables(ctx.state);
}

Task<CommandReply> force_variable(CommandContext& ctx) {
    BRANNOX_ARG(name, ctx.args.required<std::string>("name"));
    BRANNOX_ARG(value, ctx.args.required<json_read::Json>("value"));
    auto r = co_await app::force_variable(ctx.state, std::move(name), std::move(value));
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

Task<CommandReply> unforce_variable(CommandContext& ctx) {
    BRANNOX_ARG(name, ctx.args.required<std::string>("name"));
    auto r = co_await app::unforce_variable(ctx.state, std::move(name));
    if (!r) co_return fail(std::move(r).error());
    co_return std::string("null");
}

}  // namespace commands

}  // namespace brannox::app
