#pragma once
// Watch and force: the local machine's watch table in plain JSON, and forcing and releasing of
// its variables. While no remote target is connected, every force goes to the local machine.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/result.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/shell/async.hpp"

namespace brannox::app {

inline constexpr std::string_view kRuntimeNotRunning = "Runtime not running";

// The value a force stores in a variable of the given kind: true and false for BOOL, integers
// within the range of an integer kind (5.0 counts as 5; true and false as 1 and 0, as the page
// sends a typed 1 or 0), any number that a REAL can hold (the
// nearest single-precision value), a text for STRING, a name for ENUM; nothing otherwise
// (arrays, structures, and every other pairing), which the command refuses with "Cannot force
// {name} ({TYPE}) with {value}".
std::optional<rt::PlcValue> force_value_for(stc::ValueKind kind, const nlohmann::json& value);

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
