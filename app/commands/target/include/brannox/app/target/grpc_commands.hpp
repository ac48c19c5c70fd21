#pragma once
// Remote runtimes over gRPC: the client's calls as tasks of the asynchronous runtime, the
// one-entry client cache of the application state, deployment, run control and the gRPC road of
// forcing; and the discovery of runtimes by mDNS.

#include <nlohmann/json.hpp>
#include <string>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/grpc/client.hpp"
#include "brannox/result.hpp"
#include "brannox/shell/async.hpp"

namespace brannox::app::target {

// A new client for `address` (time-outs of target_timeouts()) ("invalid URI" or "transport error" when it cannot be had).
shell::Task<Result<rpc::PlcRuntimeClient>> connect_runtime_client(std::string address);

// The cached client when it was made for exactly this address, else a new one, which then takes
// the cache's place (address and client written together, under `grpc_addr` then `grpc_client`)
// and marks the target connected. Error: "gRPC connect failed: {}".
shell::Task<Result<rpc::PlcRuntimeClient>> get_grpc_client(AppState& state, std::string address);

// One call each, as a task; the outcome is the response or the status.
shell::Task<rpc::RpcResult<rpc::DeployResponse>> call_deploy(rpc::PlcRuntimeClient client,
                                                             std::string bytecode,
                                                             std::string config_json);
shell::Task<rpc::RpcResult<rpc::RuntimeState>> call_run_control(rpc::PlcRuntimeClient client,
                                                                std::string_view method,
                                                                std::string config_json);

// The value a gRPC force sends for a JSON value: booleans as bool_value, integers within the
// signed 64-bit range as dint_value with their low 32 bits, larger integers and other numbers as
// real_value in single precision, texts as string_value, anything else as dint_value 0.
rpc::VariableValue grpc_force_value(const nlohmann::json& value);

// The gRPC road of force_variable and unforce_variable: the cached client, `grpc_client` held
// for the whole call. Without a cached client the local machine is forced instead, still under
// the lock.
shell::Task<Result<>> force_over_grpc(AppState& state, const std::string& name,
                                      const nlohmann::json& value);
shell::Task<Result<>> unforce_over_grpc(AppState& state, const std::string& name);

// The mapping text of a gRPC deployment: {"io_mappings":[{"address":..,"connection_json":..,
// "driver":..,"variable_name":..},...]}, compact.
std::string grpc_mapping_text(const std::vector<FrontendIoMapping>& mappings);

}  // namespace brannox::app::target

namespace brannox::app::commands {

Task<CommandReply> deploy_via_grpc(CommandContext& ctx);
Task<CommandReply> grpc_start(CommandContext& ctx);
Task<CommandReply> grpc_stop(CommandContext& ctx);
Task<CommandReply> grpc_step(CommandContext& ctx);
Task<CommandReply> scan_mdns_targets(CommandContext& ctx);
Task<CommandReply> register_scada_device(CommandContext& ctx);

}  // namespace brannox::app::commands
