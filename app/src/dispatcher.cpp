/*
 * Looks up a request's command name in maps built once from the two tables, and returns false if
 * the name is unknown. Otherwise it moves the request into a task on the app runtime. That task
 * runs the command, turns any thrown exception into an error reply, and answers the request with
 * whatever reply it ends up holding.
 */
#include "brannox/app/dispatcher.hpp"

#include <unordered_map>

namespace brannox::app {

namespace {

using Table = std::unordered_map<std::string_view, CommandFn>;

Table index_of(std::span<const CommandSpec> specs) {
    Table t;
    for (const auto& s : specs) t.emplace(s.name, s.run);
    return t;
}

Task<void> run_command(CommandFn fn, shell::IpcRequest req) {
    CommandReply reply = fail("command did not answer");
    try {
        // ctx refers to fields of req, which lives in the coroutine frame until respond, so those
        // references outlast the awaited command.
        CommandContext ctx{req.app.state<AppState>(), req.app, req.command,
                           Args(req.command, req.args)};
        reply = co_await fn(ctx);
    } catch (const std::exception& e) {
        reply = fail(std::string("command ") + req.command + " failed: " + e.what());
    }
    req.respond(std::move(reply));
}

}  // namespace

bool invoke_handler(shell::IpcRequest& request) {
    static const Table commands = index_of(command_table());
    static const Table test_commands = index_of(test_command_table());
    auto it = commands.find(request.command);
    CommandFn fn = nullptr;
    if (it != commands.end()) {
        fn = it->second;
    } else if (request.app.core().test_commands) {
        auto t = test_commands.find(request.command);
        if (t != test_commands.end()) fn = t->second;
    }
    if (!fn) return false;
    auto& rt = request.app.runtime();
    // request is moved from here, so the caller must not use it once true is returned.
    rt.spawn(run_command(fn, std::move(request)));
    return true;
}

}  // namespace brannox::app
