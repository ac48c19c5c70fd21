// get_watched_variables, force_variable and unforce_variable.

#include "brannox/app/watch/watch_commands.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "brannox/app/target/grpc_commands.hpp"
#include "brannox/app/target/target_commands.hpp"
#include "brannox/stc/json.hpp"
#include "brannox/app/runtime/runtime_commands.hpp"

namespace brannox::app {

namespace {

// A JSON number as an integer, when it is one (5 and 5.0, not 5.5 or 1e30). true and false
// count as 1 and 0: the page sends a typed 1 or 0 as a truth value.
std::optional<std::int64_t> json_integer(const nlohmann::json& v) {
    // Booleans are checked first; with them counted as integers, BYTE, WORD, REAL and the other
    // integer kinds take true as 1.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // Unsigned values above INT64_MAX, such as 2^63, are refused instead of wrapping to a
            // negative number.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return v.get<std::int64_t>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Within ±2^53 every integral double is exact and fits.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 9007199254740992.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// Only ASCII letters, digits and '_' are accepted, with no digit first. The empty text is refused.
bool is_identifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    for (char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<rt::PlcValue> force_value_for(stc::ValueKind kind, const nlohmann::json& v) {
    using K = stc::ValueKind;
    auto integer_in = [&](std::int64_t lo, std::int64_t hi) -> std::optional<std::int64_t> {
        auto i = json_integer(v);
        if (!i || *i < lo || *i > hi) return std::nullopt;
        return i;
    };
    switch (kind) {
        case K::Bool:
            // BOOL takes only true and false, so 1 is refused even though json_integer would read
            // it.
            if (!v.is_boolean()) return std::nullopt;
            return rt::PlcValue::Bool(v.get<bool>());
        case K::Byte:
            if (auto i = integer_in(0, 255))
                return rt::PlcValue::Byte(static_cast<std::uint8_t>(*i));
            return std::nullopt;
        case K::Word:
            if (auto i = integer_in(0, 65535))
                return rt::PlcValue::Word(static_cast<std::uint16_t>(*i));
            return std::nullopt;
        case K::Dword:
            if (auto i = integer_in(0, 4294967295))
                return rt::PlcValue::Dword(static_cast<std::uint32_t>(*i));
            return std::nullopt;
        case K::Int:
            if (auto i = integer_in(-32768, 32767))
                return rt::PlcValue::Int(static_cast<std::int16_t>(*i));
            return std::nullopt;
        case K::Dint:
        // DINT and TIME share the int32 range and differ only in the PlcValue they build.
        // 2147483648 is one past the range and is refused.
        case K::Time: {
            auto i = integer_in(std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max());
            if (!i) return std::nullopt;
            const auto n = static_cast<std::int32_t>(*i);
            return kind == K::Dint ? rt::PlcValue::Dint(n) : rt::PlcValue::Time(n);
        }
        case K::Real: {
            // Any number passes through double to float. Magnitudes past float's range, such as
            // 1e40, become infinite and are refused, while 0.1 becomes the nearest float.
            if (v.is_boolean()) return rt::PlcValue::Real(v.get<bool>() ? 1.0f : 0.0f);
            if (!v.is_number()) return std::nullopt;
            const auto f = static_cast<float>(v.get<double>());
            if (!std::isfinite(f)) return std::nullopt;
            return rt::PlcValue::Real(f);
        }
        case K::String:
            if (!v.is_string()) return std::nullopt;
            return rt::PlcValue::String(v.get<std::string>());
        case K::Enum:
            // The enum name must only look like an identifier.
            if (!v.is_string() || !is_identifier(v.get_ref<const std::string&>()))
                return std::nullopt;
            return rt::PlcValue::Enum(v.get<std::string>());
        case K::Array:
        case K::Struct:
            return std::nullopt;
    }
    // Reached only for a kind value outside the listed enumerators.
    return std::nullopt;
}

shell::Task<std::string> get_watched_variables(AppState& state) {
    // The runtime lock guards an optional machine. Without a machine the table is the empty array.
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return std::string("[]");
    rt::WatchSnapshot rows;
    (*vm)->take_watch_snapshot(rows);
    std::string out;
    // The Reply form writes plain values, not the tagged ones of the "watch-update" event.
    append_watch_rows_json(out, rows, WatchRowForm::Reply);
    co_return out;
}

shell::Task<Result<>> force_local_variable(AppState& state, std::string name,
                                           const nlohmann::json& value) {
    // The slot lookup, the type check and the force all run under one lock, so the machine cannot
    // change between them.
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kRuntimeNotRunning));
    const rt::Memory& memory = (*vm)->memory();
    auto slot = memory.find_slot(name);
    if (!slot) co_return fail("Variable '" + name + "' not found");
    // The kind comes from the variable's own value, so the refusal names its declared type, e.g.
    // "n (DINT)".
    const rt::PlcValue& own = memory.own_value(*slot);
    auto forced = force_value_for(own.kind(), value);
    if (!forced)
        co_return fail("Cannot force " + name + " (" + std::string(rt::type_name_of(own)) +
                       ") with " +
                       value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    co_return (*vm)->vm_force_variable(name, std::move(*forced));
}

shell::Task<Result<>> unforce_local_variable(AppState& state, std::string name) {
    auto vm = co_await state.runtime->lock();
    if (!vm->has_value()) co_return fail(std::string(kRuntimeNotRunning));
    (*vm)->vm_unforce_variable(name);
    co_return Ok{};
}

// The remote roads take over while a target is connected, by the target kind: a FORCE or
// UNFORCE frame over WebSocket, or the gRPC call on the cached client (without one, the kind
// Grpc acts on the local machine while holding `grpc_client`).
namespace {
// Yields nothing while no target is connected, so callers fall through to the local machine.
shell::Task<std::optional<TargetKind>> remote_road(AppState& state) {
    if (!state.target_connected->load()) co_return std::nullopt;
    auto kind = co_await state.target_kind->lock();
    co_return *kind;
}
}  // namespace

shell::Task<Result<>> force_variable(AppState& state, std::string name, nlohmann::json value) {
    const auto road = co_await remote_road(state);
    // A disengaged optional equals neither kind, so the local road is taken last.
    if (road == TargetKind::WebSocket)
        co_return co_await target::force_over_websocket(state, name, value);
    if (road == TargetKind::Grpc) co_return co_await target::force_over_grpc(state, name, value);
    co_return co_await force_local_variable(state, std::move(name), value);
}

shell::Task<Result<>> unforce_variable(AppState& state, std::string name) {
    const auto road = co_await remote_road(state);
    if (road == TargetKind::WebSocket)
        co_return co_await target::unforce_over_websocket(state, name);
    if (road == TargetKind::Grpc) co_return co_await target::unforce_over_grpc(state, name);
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
    // The road's error text becomes the command's error reply as it stands, e.g. "Runtime not
    // running".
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
