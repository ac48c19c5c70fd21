// The command table of the page: one line per command. Names are matched exactly (case and
// blanks included); a name that is not here is answered as an unknown command.

#include "brannox/app/commands/compile.hpp"
#include "brannox/app/commands/test_commands.hpp"
#include "brannox/app/dispatcher.hpp"

namespace brannox::app {

namespace {

constexpr CommandSpec kCommands[] = {
    {"compile_source", commands::compile_source},
    {"get_diagnostics", commands::get_diagnostics},
};

constexpr CommandSpec kTestCommands[] = {
    {"__test_emit", commands::test_emit},
    {"__test_emit_burst", commands::test_emit_burst},
    {"__test_report", commands::test_report},
};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }
std::span<const CommandSpec> test_command_table() { return kTestCommands; }

}  // namespace brannox::app
