// The target kind, target_connect and target_disconnect with the receive task, the run-control
// frames and the WebSocket road of forcing.

#include "brannox/app/target/target_commands.hpp"

#include <cstdio>
#include <utility>

#include "brannox/app/runtime/runtime_commands.hpp"
#include "brannox/app/target/protocol.hpp"
#include "brannox/app/target/ws_client.hpp"
#include "brannox/shell/events.hpp"
#include "brannox/stc/json.hpp"

namespace brannox::app {

namespace target {

namespace {

using Span = std::span<const std::uint8_t>;

Span bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// "watch-update" from a VAR_UPDATE: the frame is kept as it came and its JSON text written only
// when a listener reads it, so a flood of frames that a page cannot follow costs no JSON.
class RemoteWatchPayload final : public shell::EventPayload {
  public:
    std::string frame;  // the payload, without its opcode

  private:
    void write(std::string& out) const override {
        out.reserve(frame.size() * 6 + 2);
        append_var_update_json(out, bytes_of(frame));
    }
};

std::atomic<std::uint64_t> next_generation{1};

// Everything the receive task owns: the event handle, the connection's receiving half, the flag
// and the slot of the sending half, and the address as target_connect received it.
struct ReceiveTask {
    AppHandle app;
    std::shared_ptr<WsConnection> connection;
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<shell::Shared<std::optional<TargetSocket>>> slot;
    std::string ip;
};

void emit_disconnected(const AppHandle& app, const std::string& ip) {
    std::string payload = "{\"ip\":";
    stc::append_json_string(payload, ip);
    payload += '}';
    (void)app.emit("target-disconnected", std::move(payload));
}

void dispatch_frame(const AppHandle& app, shell::PayloadPool<RemoteWatchPayload>& pool,
                    const std::string& message) {
    const Span payload = bytes_of(message).subspan(1);
    switch (static_cast<TargetOpcode>(static_cast<std::uint8_t>(message[0]))) {
        case TargetOpcode::VarUpdate: {
            if (payload.size() < 2) return;  // "VAR_UPDATE too short": dropped
            auto p = pool.next();
            p->frame.assign(message, 1);
            (void)app.emit("watch-update", shell::Payload(std::move(p)));
            return;
        }
        case TargetOpcode::Status: {
            auto status = parse_status_frame(payload);
            if (status) (void)app.emit("runtime-state", runtime_status_payload(std::move(*status)));
            return;
        }
        case TargetOpcode::Error: {
            auto text = parse_error_frame(payload);
            if (text)
                (void)app.emit("runtime-state",
                               shell::error_report_payload(error_state_json(*text)));
            return;
        }
        default:
            return;  // frames the station does not take
    }
}

shell::Task<void> target_receive_loop(ReceiveTask task) {
    shell::PayloadPool<RemoteWatchPayload> pool;
    auto& conn = task.connection;
    for (;;) {
        WsMessage m = co_await conn->receive();
        const auto ending = conn->ending.load();
        // A later target_connect took over: this connection is none of the page's business.
        if (ending == WsConnection::Ending::Replaced) co_return;
        // target_disconnect ended it and has dealt with the flag and the slot.
        if (ending == WsConnection::Ending::Disconnected || !task.connected->load()) break;
        if (m.kind == WsMessage::Kind::Ended) {
            auto slot = co_await task.slot->lock();
            if (conn->ending.load() == WsConnection::Ending::Replaced) co_return;
            if (slot->has_value() && **slot == conn) {
                task.connected->store(false);
                slot->reset();
            }
            break;
        }
        if (m.kind == WsMessage::Kind::Binary && !m.data.empty())
            dispatch_frame(task.app, pool, m.data);
    }
    emit_disconnected(task.app, task.ip);
}

}  // namespace

shell::Task<Result<>> send_target_frame(AppState& state, Span frame) {
    auto slot = co_await state.ws_connection->lock();
    if (!slot->has_value() || !**slot) co_return fail(std::string(kNotConnected));
    std::shared_ptr<WsConnection> conn = **slot;
    auto sent = co_await conn->send(frame);
    if (!sent) co_return fail("Send failed: " + sent.error());
    co_return Ok{};
}

shell::Task<Result<>> force_over_websocket(AppState& state, const std::string& name,
                                           const nlohmann::json& value) {
    if (auto ok = check_frame_name(name); !ok) co_return ok;
    const ForceValue v = force_value_for_frame(value);
    const Frame frame = encode_force_message(name, v.type_code, v.value);
    co_return co_await send_target_frame(state, frame);
}

shell::Task<Result<>> unforce_over_websocket(AppState& state, const std::string& name) {
    if (auto ok = check_frame_name(name); !ok) co_return ok;
    const Frame frame = encode_unforce_message(name);
    co_return co_await send_target_frame(state, frame);
}

}  // namespace target

namespace commands {

namespace {

Task<CommandReply> send_frame_reply(CommandContext& ctx, target::Frame frame) {
    auto sent = co_await target::send_target_frame(ctx.state, frame);
    if (!sent) co_return fail(std::move(sent).error());
    co_return std::string("null");
}

}  // namespace

Task<CommandReply> set_target_kind(CommandContext& ctx) {
    BRANNOX_ARG(kind, ctx.args.required<TargetKind>("kind"));
    auto k = co_await ctx.state.target_kind->lock();
    *k = kind;
    co_return std::string("null");
}

Task<CommandReply> get_target_kind(CommandContext& ctx) {
    auto k = co_await ctx.state.target_kind->lock();
    co_return std::string("\"") + target_kind_text(*k) + "\"";
}

Task<CommandReply> target_connect(CommandContext& ctx) {
    BRANNOX_ARG(ip, ctx.args.required<std::string>("ip"));
    auto address = target::parse_target_address(ip);
    if (!address) co_return fail("WebSocket connection failed: " + address.error());
    auto& runtime = ctx.app.runtime();
    auto opened =
        co_await target::WsConnection::connect(runtime.executor(), runtime.blocking_pool(),
                                               std::move(*address), target::target_timeouts());
    if (!opened) co_return fail("WebSocket connection failed: " + opened.error());
    std::shared_ptr<target::WsConnection> conn = std::move(*opened);
    conn->generation = target::next_generation.fetch_add(1);

    AppState& state = ctx.state;
    std::shared_ptr<target::WsConnection> earlier;
    {
        auto slot = co_await state.ws_connection->lock();
        if (slot->has_value()) earlier = std::move(**slot);
        // Marked while the slot is held: its task, whenever it wakes, finds itself replaced.
        if (earlier) earlier->ending.store(target::WsConnection::Ending::Replaced);
        *slot = conn;
    }
    {
        auto stored_ip = co_await state.target_ip->lock();
        *stored_ip = ip;
    }
    state.target_connected->store(true);
    // The earlier connection is closed once the new one is in place, without a word to the page.
    if (earlier) runtime.spawn(earlier->close());
    // The receive task runs on the connection's strand, beside its reads.
    boost::asio::co_spawn(conn->executor(),
                          target::target_receive_loop(
                              {ctx.app, conn, state.target_connected, state.ws_connection, ip}),
                          [](std::exception_ptr e) {
                              if (e) std::fprintf(stderr, "receive task failed\n");
                          });
    co_return std::string("null");
}

Task<CommandReply> target_disconnect(CommandContext& ctx) {
    AppState& state = ctx.state;
    state.target_connected->store(false);
    auto slot = co_await state.ws_connection->lock();
    if (slot->has_value()) {
        std::shared_ptr<target::WsConnection> conn = std::move(**slot);
        slot->reset();
        if (conn) {
            conn->ending.store(target::WsConnection::Ending::Disconnected);
            co_await conn->close();
        }
    }
    co_return std::string("null");
}

Task<CommandReply> target_start(CommandContext& ctx) {
    BRANNOX_ARG(cycle_ms, ctx.args.required<std::uint32_t>("cycleMs"));
    co_return co_await send_frame_reply(
        ctx, target::encode_u32_frame(target::TargetOpcode::Start, cycle_ms));
}

Task<CommandReply> target_stop(CommandContext& ctx) {
    co_return co_await send_frame_reply(ctx, target::encode_bare_frame(target::TargetOpcode::Stop));
}

Task<CommandReply> target_step(CommandContext& ctx) {
    co_return co_await send_frame_reply(ctx, target::encode_bare_frame(target::TargetOpcode::Step));
}

Task<CommandReply> set_remote_breakpoint(CommandContext& ctx) {
    BRANNOX_ARG(line, ctx.args.required<std::uint32_t>("line"));
    co_return co_await send_frame_reply(
        ctx, target::encode_u32_frame(target::TargetOpcode::SetBreakpoint, line));
}

Task<CommandReply> clear_remote_breakpoint(CommandContext& ctx) {
    BRANNOX_ARG(line, ctx.args.required<std::uint32_t>("line"));
    co_return co_await send_frame_reply(
        ctx, target::encode_u32_frame(target::TargetOpcode::ClearBreakpoint, line));
}

}  // namespace commands

}  // namespace brannox::app
