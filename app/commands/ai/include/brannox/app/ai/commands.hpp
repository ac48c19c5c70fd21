#pragma once
// The AI assistant's streamed chat commands.

#include "brannox/app/dispatcher.hpp"

namespace brannox::app::commands {

Task<CommandReply> chat_ollama_stream(CommandContext& ctx);
Task<CommandReply> chat_claude_stream(CommandContext& ctx);

}  // namespace brannox::app::commands
