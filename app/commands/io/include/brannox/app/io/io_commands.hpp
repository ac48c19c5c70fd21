#pragma once
// The I/O driver commands: configure and connect the one field-bus driver, ask for its status,
// read and write one address for testing, disconnect, and list the stored I/O mappings. Driver
// and factory failures come back inside the result records, never as an error reply.

#include <string>

#include "brannox/app/dispatcher.hpp"

namespace brannox::app {

// The shortest decimal text that reads back as the same number, in plain notation (no exponent)
// and without a fraction for whole numbers: 3, 3.7, 10000000000, 0.0001.
std::string plain_number_text(double value);

namespace commands {

Task<CommandReply> configure_io_driver(CommandContext& ctx);
Task<CommandReply> get_io_status(CommandContext& ctx);
Task<CommandReply> disconnect_io_driver(CommandContext& ctx);
Task<CommandReply> io_test_read(CommandContext& ctx);
Task<CommandReply> io_test_write(CommandContext& ctx);
Task<CommandReply> get_io_mappings(CommandContext& ctx);

}  // namespace commands
}  // namespace brannox::app
