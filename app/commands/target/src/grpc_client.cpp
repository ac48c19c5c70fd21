// The runtime client's calls as tasks, and the client cache of the application state.

#include <boost/asio/post.hpp>
#include <cmath>
#include <thread>
#include <limits>

#include "brannox/app/target/grpc_commands.hpp"
#include "brannox/app/target/ws_client.hpp"
#include "brannox/app/watch/watch_commands.hpp"

namespace brannox::app::target {

namespace asio = boost::asio;

namespace {

template <typename R>
using Starter = std::function<void(std::function<void(R)>)>;

// The outcome of a callback-style operation as an awaitable: `start` gets the callback to call
// once (from any thread). The waiting task goes on in that callback's thread, up to its next
// wait: what follows a call (judging the answer, releasing a lock, replying) is short and never
// blocks, and handing it to a worker first would cost a thread wake-up per call. A plain
// function, not a coroutine: callers name the awaitable before they co_await it.
template <typename R>
asio::awaitable<std::optional<R>> await_callback(Starter<R> start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<R>)>(
        [](auto handler, Starter<R> start) {
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            auto caller = std::this_thread::get_id();
            start([h, caller](R r) {
                if (std::this_thread::get_id() == caller) {
                    // Answered before `start` returned: the task must not resume inside its own
                    // initiation.
                    auto ex = asio::get_associated_executor(*h);
                    asio::post(ex, [h, r = std::optional<R>(std::move(r))]() mutable {
                        std::move (*h)(std::move(r));
                    });
                    return;
                }
                std::move (*h)(std::optional<R>(std::move(r)));
            });
        },
        asio::use_awaitable, std::move(start));
}

}  // namespace

shell::Task<Result<rpc::PlcRuntimeClient>> connect_runtime_client(std::string address) {
    using R = Result<rpc::PlcRuntimeClient>;
    const auto& t = target_timeouts();
    const rpc::ClientSettings settings{t.grpc_connect, t.grpc_call};
    Starter<R> start = [address = std::move(address), settings](std::function<void(R)> done) {
        rpc::PlcRuntimeClient::connect(address, settings, std::move(done));
    };
    auto op = await_callback<R>(std::move(start));
    auto r = co_await std::move(op);
    co_return std::move(*r);
}

shell::Task<Result<rpc::PlcRuntimeClient>> get_grpc_client(AppState& state, std::string address) {
    {
        auto addr = co_await state.grpc_addr->lock();
        if (*addr && **addr == address) {
            auto client = co_await state.grpc_client->lock();
            if (*client) co_return **client;
        }
    }
    auto client = co_await connect_runtime_client(address);
    if (!client) co_return fail("gRPC connect failed: " + client.error());
    {
        // Address and client in one section: two lookups for different addresses must not
        // leave one's address beside the other's client.
        auto addr = co_await state.grpc_addr->lock();
        auto cached = co_await state.grpc_client->lock();
        *addr = address;
        *cached = *client;
    }
    state.target_connected->store(true);
    co_return std::move(*client);
}

shell::Task<rpc::RpcResult<rpc::DeployResponse>> call_deploy(rpc::PlcRuntimeClient client,
                                                             std::string bytecode,
                                                             std::string config_json) {
    using R = rpc::RpcResult<rpc::DeployResponse>;
    Starter<R> start = [client, bytecode = std::move(bytecode),
                        config = std::move(config_json)](std::function<void(R)> done) mutable {
        client.deploy_program_rpc(std::move(bytecode), std::move(config), std::move(done));
    };
    auto op = await_callback<R>(std::move(start));
    auto r = co_await std::move(op);
    co_return std::move(*r);
}

shell::Task<rpc::RpcResult<rpc::RuntimeState>> call_run_control(rpc::PlcRuntimeClient client,
                                                                std::string_view method,
                                                                std::string config_json) {
    using R = rpc::RpcResult<rpc::RuntimeState>;
    Starter<R> start = [client, method,
                        config = std::move(config_json)](std::function<void(R)> done) mutable {
        if (method == rpc::kStartPath)
            client.start_runtime_rpc(std::move(config), std::move(done));
        else if (method == rpc::kStopPath)
            client.stop_runtime_rpc(std::move(done));
        else
            client.step_runtime_rpc(std::move(done));
    };
    auto op = await_callback<R>(std::move(start));
    auto r = co_await std::move(op);
    co_return std::move(*r);
}

namespace {
// Rounded to nearest. A magnitude from halfway between the largest single-precision number and
// the next power of two on becomes an infinity (the cast alone would be undefined there).
float to_single(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kOverflow = kMax + 0x1p103;
    if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
    const float inf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= kOverflow) return d > 0 ? inf : -inf;
    return static_cast<float>(d > 0 ? kMax : -kMax);
}
}  // namespace

rpc::VariableValue grpc_force_value(const nlohmann::json& value) {
    constexpr auto kMaxSigned =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return rpc::VariableValue::of_bool(value.get<bool>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > kMaxSigned)
                return rpc::VariableValue::of_real(static_cast<float>(static_cast<double>(u)));
            return rpc::VariableValue::of_dint(
                static_cast<std::int32_t>(static_cast<std::uint32_t>(u)));
        }
        case nlohmann::json::value_t::number_integer:
            return rpc::VariableValue::of_dint(
                static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>())));
        case nlohmann::json::value_t::number_float:
            return rpc::VariableValue::of_real(to_single(value.get<double>()));
        case nlohmann::json::value_t::string:
            return rpc::VariableValue::of_string(value.get<std::string>());
        default:
            return rpc::VariableValue::of_dint(0);
    }
}

namespace {

using ForceResult = rpc::RpcResult<rpc::ForceResponse>;

// The runtime's answer to a force or release: success, its own error text unchanged, or the
// status after the command's prefix.
Result<> judge(const ForceResult& r, const char* prefix) {
    if (!r) return fail(prefix + rpc::status_display(r.error()));
    if (r->success) return Ok{};
    return fail(r->error_message);
}

shell::Task<ForceResult> call_force(rpc::PlcRuntimeClient client, std::string name,
                                    std::optional<rpc::VariableValue> value) {
    Starter<ForceResult> start = [client, name = std::move(name), value = std::move(value)](
                                     std::function<void(ForceResult)> done) mutable {
        if (value)
            client.force_variable_rpc(std::move(name), std::move(*value), std::move(done));
        else
            client.grpc_unforce_variable(std::move(name), std::move(done));
    };
    auto op = await_callback<ForceResult>(std::move(start));
    auto r = co_await std::move(op);
    co_return std::move(*r);
}

}  // namespace

shell::Task<Result<>> force_over_grpc(AppState& state, const std::string& name,
                                      const nlohmann::json& value) {
    auto cached = co_await state.grpc_client->lock();
    if (!*cached) co_return co_await force_local_variable(state, name, value);
    auto r = co_await call_force(**cached, name, grpc_force_value(value));
    co_return judge(r, "gRPC force failed: ");
}

shell::Task<Result<>> unforce_over_grpc(AppState& state, const std::string& name) {
    auto cached = co_await state.grpc_client->lock();
    if (!*cached) co_return co_await unforce_local_variable(state, name);
    auto r = co_await call_force(**cached, name, std::nullopt);
    co_return judge(r, "gRPC unforce failed: ");
}

}  // namespace brannox::app::target
