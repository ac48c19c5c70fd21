#pragma once
// The project, file, listing, sample and skeleton commands of the page.

#include "brannox/app/dispatcher.hpp"

namespace brannox::app::commands {

Task<CommandReply> load_project(CommandContext& ctx);
Task<CommandReply> save_project(CommandContext& ctx);
Task<CommandReply> save_file(CommandContext& ctx);
Task<CommandReply> open_file(CommandContext& ctx);
Task<CommandReply> list_project_files(CommandContext& ctx);
Task<CommandReply> new_file(CommandContext& ctx);
Task<CommandReply> get_sample_templates(CommandContext& ctx);

}  // namespace brannox::app::commands
