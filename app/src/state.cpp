/*
 * Creates the application's shared state. Each member is a shared_ptr made here, so every copy of
 * an AppState reaches the same objects. The lockable slots start empty: no VM, driver,
 * configuration, mappings, target address, socket or client. The scan and connection flags start
 * false, the target kind starts as WebSocket and the scan generation starts at zero.
 */
#include "brannox/app/state.hpp"

namespace brannox::app {

AppState AppState::create() {
    AppState s;
    s.compile_state = std::make_shared<Shared<CompileState>>();
    s.runtime = std::make_shared<Shared<std::optional<rt::Vm>>>();
    s.scan_running = std::make_shared<std::atomic<bool>>(false);
    s.io_driver = std::make_shared<Shared<std::optional<IoDriverHandle>>>();
    s.io_config = std::make_shared<Shared<std::optional<IoDriverConfig>>>();
    s.io_mappings = std::make_shared<Shared<std::vector<IoMapping>>>();
    s.target_ip = std::make_shared<Shared<std::optional<std::string>>>();
    s.target_connected = std::make_shared<std::atomic<bool>>(false);
    s.ws_connection = std::make_shared<Shared<std::optional<TargetSocket>>>();
    s.target_kind = std::make_shared<Shared<TargetKind>>(TargetKind::WebSocket);
    s.grpc_client = std::make_shared<Shared<std::optional<RuntimeClient>>>();
    s.grpc_addr = std::make_shared<Shared<std::optional<std::string>>>();
    s.scan_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.scan_interrupts = std::make_shared<rt::InterruptRequests>(0);
    return s;
}

}  // namespace brannox::app
