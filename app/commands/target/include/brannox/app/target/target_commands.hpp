#pragma once
// The commands of a remote runtime over WebSocket and HTTP: the target kind, connecting and
// disconnecting with the receive task that turns the runtime's frames into events, run control,
// deployment of the deploy image and the runtime's state, and the WebSocket road of forcing.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/result.hpp"

namespace brannox::app::target {

inline constexpr std::string_view kNotConnected = "Not connected to target";

// Sends one frame over the stored connection, holding `ws_connection` until it is written:
// "Not connected to target" without a connection, "Send failed: {}" when the write fails.
shell::Task<Result<>> send_target_frame(AppState& state, std::span<const std::uint8_t> frame);

// The WebSocket road of force_variable and unforce_variable.
shell::Task<Result<>> force_over_websocket(AppState& state, const std::string& name,
                                           const nlohmann::json& value);
shell::Task<Result<>> unforce_over_websocket(AppState& state, const std::string& name);

}  // namespace brannox::app::target

namespace brannox::app::commands {

Task<CommandReply> set_target_kind(CommandContext& ctx);
Task<CommandReply> get_target_kind(CommandContext& ctx);
Task<CommandReply> target_connect(CommandContext& ctx);
Task<CommandReply> target_disconnect(CommandContext& ctx);
Task<CommandReply> target_start(CommandContext& ctx);
Task<CommandReply> target_stop(CommandContext& ctx);
Task<CommandReply> target_step(CommandContext& ctx);
Task<CommandReply> set_remote_breakpoint(CommandContext& ctx);
Task<CommandReply> clear_remote_breakpoint(CommandContext& ctx);
Task<CommandReply> deploy_to_target(CommandContext& ctx);
Task<CommandReply> target_status(CommandContext& ctx);

}  // namespace brannox::app::commands
