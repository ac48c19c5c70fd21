#pragma once
// The one shared state of the back end: twelve shared handles, each an asynchronous mutex around
// a value or an atomic flag. Built once at start-up and never replaced; commands lock only the
// fields they need. Pairs locked together always in this order: compile_state before runtime,
// io_driver before io_config, grpc_addr before grpc_client, grpc_client before runtime.

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brannox/app/io_records.hpp"
#include "brannox/grpc/client.hpp"
#include "brannox/io/io_manager.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/shell/async.hpp"
#include "brannox/stc/program.hpp"

namespace brannox::app {

using shell::Shared;

struct CompileState {
    std::vector<stc::Diagnostic> diagnostics;     // of the latest compilation
    std::optional<stc::CompiledProgram> program;  // of the last compilation that produced one
};

enum class TargetKind { WebSocket, Grpc };
inline const char* target_kind_text(TargetKind k) {
    return k == TargetKind::WebSocket ? "WebSocket" : "Grpc";
}

// The one connected field-bus driver, owned by the `io_driver` slot.
using IoDriverHandle = std::unique_ptr<io::IoDriver>;
// The sending half of the WebSocket connection to a remote runtime (commands/target).
namespace target {
class WsConnection;
}
using TargetSocket = std::shared_ptr<target::WsConnection>;
// The cached client of a remote runtime's gRPC service (a copy shares its channel).
using RuntimeClient = rpc::PlcRuntimeClient;

struct AppState {
    std::shared_ptr<Shared<CompileState>> compile_state;
    std::shared_ptr<Shared<std::optional<rt::Vm>>> runtime;
    std::shared_ptr<std::atomic<bool>> scan_running;
    std::shared_ptr<Shared<std::optional<IoDriverHandle>>> io_driver;
    std::shared_ptr<Shared<std::optional<IoDriverConfig>>> io_config;
    std::shared_ptr<Shared<std::vector<IoMapping>>> io_mappings;
    std::shared_ptr<Shared<std::optional<std::string>>> target_ip;
    std::shared_ptr<std::atomic<bool>> target_connected;
    std::shared_ptr<Shared<std::optional<TargetSocket>>> ws_connection;
    std::shared_ptr<Shared<TargetKind>> target_kind;
    std::shared_ptr<Shared<std::optional<RuntimeClient>>> grpc_client;
    std::shared_ptr<Shared<std::optional<std::string>>> grpc_addr;

    // Beside the twelve: the generation of the latest plc_run. A scan-cycle task started by an
    // earlier run finds it changed at its next tick and ends, so one machine never has two
    // tasks ticking it.
    std::shared_ptr<std::atomic<std::uint64_t>> scan_generation;
    // Pending requests to end the machine's running scan (a stop or a new run waiting for the
    // machine, the process ending); the machine looks at them at its watchdog checks.
    std::shared_ptr<rt::InterruptRequests> scan_interrupts;

    static AppState create();
};

}  // namespace brannox::app

namespace brannox::json_read {
// Exactly "WebSocket" or "Grpc".
template <>
struct EnumSpec<app::TargetKind> {
    static constexpr std::string_view name = "TargetKind";
    static constexpr std::array<std::pair<std::string_view, app::TargetKind>, 2> variants{{
        {"WebSocket", app::TargetKind::WebSocket},
        {"Grpc", app::TargetKind::Grpc},
    }};
};
}  // namespace brannox::json_read
