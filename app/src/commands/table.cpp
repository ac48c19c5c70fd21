// The command table of the page: one line per command. Names are matched exactly (case and
// blanks included); a name that is not here is answered as an unknown command.

#include "brannox/app/ai/commands.hpp"
#include "brannox/app/compile/compile_commands.hpp"
#include "brannox/app/dispatcher.hpp"
#include "brannox/app/files/commands.hpp"
#include "brannox/app/io/io_commands.hpp"
#include "brannox/app/runtime/runtime_commands.hpp"
#include "brannox/app/target/grpc_commands.hpp"
#include "brannox/app/target/target_commands.hpp"
#include "brannox/app/test/test_commands.hpp"
#include "brannox/app/watch/watch_commands.hpp"

namespace brannox::app {

namespace {

// The dispatcher indexes this array once into a hash map keyed by name, so line order does not
// affect lookup. Because the map is filled with emplace, a name listed twice keeps its first
// entry, and the later line is silently ignored. The names are string literals with static
// storage, so the string_view keys stay valid for as long as the map exists. A command must be
// listed here to be reachable at all.
constexpr CommandSpec kCommands[] = {
    {"compile_source", commands::compile_source},
    {"get_diagnostics", commands::get_diagnostics},
    {"plc_run", commands::plc_run},
    {"plc_stop", commands::plc_stop},
    {"plc_step", commands::plc_step},
    {"get_runtime_state", commands::get_runtime_state},
    {"get_current_pc_line", commands::get_current_pc_line},
    {"continue_execution", commands::continue_execution},
    {"step_instruction", commands::step_instruction},
    {"get_breakpoints", commands::get_breakpoints},
    {"set_breakpoint", commands::set_breakpoint},
    {"clear_breakpoint", commands::clear_breakpoint},
    {"get_watched_variables", commands::get_watched_variables},
    {"force_variable", commands::force_variable},
    {"unforce_variable", commands::unforce_variable},
    {"load_project", commands::load_project},
    {"save_project", commands::save_project},
    {"save_file", commands::save_file},
    {"open_file", commands::open_file},
    {"list_project_files", commands::list_project_files},
    {"new_file", commands::new_file},
    {"get_sample_templates", commands::get_sample_templates},
    {"chat_ollama_stream", commands::chat_ollama_stream},
    {"chat_claude_stream", commands::chat_claude_stream},
    {"configure_io_driver", commands::configure_io_driver},
    {"get_io_status", commands::get_io_status},
    {"io_test_read", commands::io_test_read},
    {"io_test_write", commands::io_test_write},
    {"disconnect_io_driver", commands::disconnect_io_driver},
    {"get_io_mappings", commands::get_io_mappings},
    {"set_target_kind", commands::set_target_kind},
    {"get_target_kind", commands::get_target_kind},
    {"target_connect", commands::target_connect},
    {"target_disconnect", commands::target_disconnect},
    {"target_start", commands::target_start},
    {"target_stop", commands::target_stop},
    {"target_step", commands::target_step},
    {"set_remote_breakpoint", commands::set_remote_breakpoint},
    {"clear_remote_breakpoint", commands::clear_remote_breakpoint},
    {"deploy_to_target", commands::deploy_to_target},
    {"target_status", commands::target_status},
    {"scan_mdns_targets", commands::scan_mdns_targets},
    {"grpc_connect", commands::grpc_connect},
    {"deploy_via_grpc", commands::deploy_via_grpc},
    {"grpc_start", commands::grpc_start},
    {"grpc_stop", commands::grpc_stop},
    {"grpc_step", commands::grpc_step},
    {"register_scada_device", commands::register_scada_device},
};

// Consulted only when kCommands lacks the name and the app's test_commands flag is set. A name
// that appears in both tables therefore always runs the kCommands entry.
constexpr CommandSpec kTestCommands[] = {
    {"__test_emit", commands::test_emit},
    {"__test_emit_burst", commands::test_emit_burst},
    {"__test_report", commands::test_report},
};

}  // namespace

// The span views a static array, so it stays valid for the whole program. invoke_handler builds
// its map from it on the first request.
std::span<const CommandSpec> command_table() { return kCommands; }
// The span views a static array too; the dispatcher indexes it on the first request whether or not
// test commands are enabled.
std::span<const CommandSpec> test_command_table() { return kTestCommands; }

}  // namespace brannox::app
