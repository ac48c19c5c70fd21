#pragma once
// Hidden commands of the end-to-end tests, reachable only when the process runs with
// BRANNOX_TEST_COMMANDS=1.

#include "brannox/app/dispatcher.hpp"

namespace brannox::app::commands {

// {event, payload}: emits one event.
Task<CommandReply> test_emit(CommandContext& ctx);
// {count, padBytes, markerEvery}: emits `count` "watch-update" events with the payloads
// {"seq":i,"pad":"..."} as fast as it can, and after every `markerEvery`-th one a "test-marker"
// event {"seq":i}.
Task<CommandReply> test_emit_burst(CommandContext& ctx);

}  // namespace brannox::app::commands

namespace brannox::app::commands {
// {text}: writes "page-report: <text>" to standard output (the desktop test reads it).
Task<CommandReply> test_report(CommandContext& ctx);
}  // namespace brannox::app::commands
