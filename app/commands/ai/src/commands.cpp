#include "brannox/app/ai/commands.hpp"

#include "brannox/app/ai/chat.hpp"

namespace brannox::app::commands {

namespace {

// Events go to every page; a page that is gone is no reason to stop the answer.
ChatEmit emitter(const shell::AppHandle& app) {
    return [app](std::string_view event, const nlohmann::json& payload) {
        (void)app.emit(event,
                       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
}

}  // namespace

// The exchange blocks in the HTTP client for up to the total time-out, so it runs on the
// blocking pool rather than on a worker of the asynchronous runtime.
Task<CommandReply> chat_ollama_stream(CommandContext& ctx) {
    BRANNOX_ARG(messages, ctx.args.required<std::vector<ChatMessage>>("messages"));
    BRANNOX_ARG(endpoint, ctx.args.required<std::string>("endpoint"));
    BRANNOX_ARG(model, ctx.args.required<std::string>("model"));
    const ChatEmit emit = emitter(ctx.app);
    auto answer = co_await shell::run_blocking(ctx.app.runtime().blocking_pool(), [&] {
        return app::chat_ollama_stream(emit, messages, endpoint, model);
    });
    if (!answer) co_return fail(std::move(answer).error());
    co_return std::string("null");
}

Task<CommandReply> chat_claude_stream(CommandContext& ctx) {
    BRANNOX_ARG(messages, ctx.args.required<std::vector<ChatMessage>>("messages"));
    BRANNOX_ARG(api_key, ctx.args.required<std::string>("apiKey"));
    BRANNOX_ARG(model, ctx.args.required<std::string>("model"));
    const ChatEmit emit = emitter(ctx.app);
    auto answer = co_await shell::run_blocking(ctx.app.runtime().blocking_pool(), [&] {
        return app::chat_claude_stream(emit, messages, api_key, model);
    });
    if (!answer) co_return fail(std::move(answer).error());
    co_return std::string("null");
}

}  // namespace brannox::app::commands
