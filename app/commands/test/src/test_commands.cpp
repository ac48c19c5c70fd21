/*
 * Implements the hidden test commands. Each one reads its arguments through BRANNOX_ARG, then
 * emits app events or writes to standard output, and replies with JSON "null". The emit results
 * are discarded, so a command never fails once its arguments are read.
 */
#include "brannox/app/test/test_commands.hpp"

namespace brannox::app::commands {

Task<CommandReply> test_emit(CommandContext& ctx) {
    BRANNOX_ARG(event, ctx.args.required<std::string>("event"));
    BRANNOX_ARG(payload, ctx.args.required<json_read::Json>("payload"));
    (void)ctx.app.emit(event, payload.dump());
    co_return std::string("null");
}

Task<CommandReply> test_emit_burst(CommandContext& ctx) {
    BRANNOX_ARG(count, ctx.args.required<std::uint32_t>("count"));
    BRANNOX_ARG(pad_bytes, ctx.args.optional<std::uint32_t>("padBytes"));
    BRANNOX_ARG(marker_every, ctx.args.optional<std::uint32_t>("markerEvery"));
    // The pad is built once, from padBytes (0 if absent), and reused for every update.
    const std::string pad(pad_bytes.value_or(0), 'x');
    const std::uint32_t every = marker_every.value_or(0);
    for (std::uint32_t i = 0; i < count; ++i) {
        (void)ctx.app.emit("watch-update",
                           "{\"seq\":" + std::to_string(i) + ",\"pad\":\"" + pad + "\"}");
        // A marker follows every `every`-th update. With count 5 and markerEvery 2, markers follow
        // seq 1 and 3. An `every` of 0 turns markers off and keeps the modulo from dividing by
        // zero.
        if (every && (i + 1) % every == 0)
            (void)ctx.app.emit("test-marker", "{\"seq\":" + std::to_string(i) + "}");
    }
    co_return std::string("null");
}

}  // namespace brannox::app::commands

#include <cstdio>

namespace brannox::app::commands {

Task<CommandReply> test_report(CommandContext& ctx) {
    BRANNOX_ARG(text, ctx.args.required<std::string>("text"));
    std::printf("page-report: %s\n", text.c_str());
    // Flushing pushes the line out at once even when stdout is a pipe, so the reading test need
    // not wait for the buffer.
    std::fflush(stdout);
    co_return std::string("null");
}

}  // namespace brannox::app::commands
