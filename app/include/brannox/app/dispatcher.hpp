#pragma once
// The command dispatcher: matches the page's command name against the one command table, starts
// the command as a task and returns at once. Inside the task the command reads its arguments in
// its declared order; the first failing one answers the request with its error text.
//
// Adding a command: write `Task<CommandReply> my_command(CommandContext& ctx)` and add one line
// {"my_command", my_command} to the table in commands/table.cpp.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brannox/app/record_reader.hpp"
#include "brannox/app/state.hpp"
#include "brannox/shell/shell.hpp"

namespace brannox::app {

using shell::Task;
// The JSON text of the reply ("null" for a command without result), or an error text.
using CommandReply = Result<std::string>;

// The arguments of one request, read by key with the dispatcher's failure texts.
class Args {
  public:
    Args(const std::string& command, const json_read::Json& args)
        : command_(command), args_(args) {}

    template <typename T>
    Result<T> required(std::string_view key) const {
        auto it = args_.find(key);
        if (it == args_.end())
            return fail("command " + command_ + " missing required key " + std::string(key));
        return wrap<T>(key, json_read::read<T>(*it));
    }
    // An absent key and null both give none.
    template <typename T>
    Result<std::optional<T>> optional(std::string_view key) const {
        auto it = args_.find(key);
        if (it == args_.end()) return std::optional<T>();
        return wrap<std::optional<T>>(key, json_read::read<std::optional<T>>(*it));
    }

  private:
    template <typename T>
    Result<T> wrap(std::string_view key, Result<T> r) const {
        if (r) return r;
        return fail("invalid args `" + std::string(key) + "` for command `" + command_ +
                    "`: " + r.error());
    }
    const std::string& command_;
    const json_read::Json& args_;
};

struct CommandContext {
    AppState& state;
    shell::AppHandle app;
    const std::string& command;
    Args args;
};

using CommandFn = Task<CommandReply> (*)(CommandContext& ctx);

struct CommandSpec {
    std::string_view name;
    CommandFn run;
};

// The commands of the page, one list (commands/table.cpp).
std::span<const CommandSpec> command_table();
// Hidden commands for the end-to-end tests; reachable only with BRANNOX_TEST_COMMANDS=1.
std::span<const CommandSpec> test_command_table();

// The shell's command handler: false for a name that is not in the table.
bool invoke_handler(shell::IpcRequest& request);

}  // namespace brannox::app

// Reads one argument or answers the request with its error: BRANNOX_ARG(source,
// ctx.args.required<std::string>("source"));
#define BRANNOX_ARG(var, expr)                                                 \
    auto var##_arg_ = (expr);                                                  \
    if (!var##_arg_) co_return ::brannox::fail(std::move(var##_arg_).error()); \
    auto var = std::move(*var##_arg_)
