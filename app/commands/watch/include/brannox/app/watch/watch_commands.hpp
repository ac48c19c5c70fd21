#pragma once
// Watch and force: the local machine's watch table in plain JSON, and forcing and releasing of
// its variables. While no remote target is connected, every force goes to the local machine.

#include <nlohmann/json.hpp>
#include <string>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/result.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/shell/async.hpp"

namespace brannox::app {

inline constexpr std::string_view kRuntimeNotRunning = "Runtime not running";

// The value a force stores in the local machine, from any JSON value: booleans to Bool, integers
// to Dint by their low 32 bits (unsigned ones beyond the signed 64-bit range to Real), other
// numbers to the nearest Real, texts to String, everything else to Dint 0.
rt::PlcValue force_value_from_json(const nlohmann::json& value);

shell::Task<std::string> get_watched_variables(AppState& state);
shell::Task<Result<>> force_variable(AppState& state, std::string name, nlohmann::json value);
shell::Task<Result<>> unforce_variable(AppState& state, std::string name);

// The local roads of force_variable and unforce_variable.
shell::Task<Result<>> force_local_variable(AppState& state, std::string name,
                                           const nlohmann::json& value);
shell::Task<Result<>> unforce_local_variable(AppState& state, std::string name);

namespace commands {
Task<CommandReply> get_watched_variables(CommandContext& ctx);
Task<CommandReply> force_variable(CommandContext& ctx);
Task<CommandReply> unforce_variable(CommandContext& ctx);
}  // namespace commands

}  // namespace brannox::app
