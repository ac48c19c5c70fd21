/*
 * Carries out the page's project, file, listing, sample and skeleton commands. Each command reads
 * its arguments with BRANNOX_ARG, so a missing or mistyped key ends it before any work. Disk work
 * runs on the runtime's blocking pool through shell::run_blocking. A failed Result becomes a
 * failure reply with the same text, and success becomes JSON text. new_file and
 * get_sample_templates touch no disk and run inline.
 */
#include "brannox/app/files/commands.hpp"

#include "brannox/app/files/file_commands.hpp"
#include "brannox/app/files/project_file.hpp"
#include "brannox/app/files/templates.hpp"

namespace brannox::app::commands {

namespace {

// The dump is compact, and non-ASCII stays as it is. error_handler_t::replace writes U+FFFD for
// invalid UTF-8 instead of throwing, and a plain string comes out as a quoted JSON string.
std::string json_text(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

auto& disk(CommandContext& ctx) { return ctx.app.runtime().blocking_pool(); }

}  // namespace

Task<CommandReply> load_project(CommandContext& ctx) {
    BRANNOX_ARG(path, ctx.args.required<std::string>("path"));
    // The job captures path by reference; path lives in the coroutine frame, which stays suspended
    // until the job finishes.
    auto project = co_await shell::run_blocking(disk(ctx), [&] { return load_project_file(path); });
    if (!project) co_return fail(std::move(project).error());
    // The compact project text is itself the JSON reply.
    co_return project_file_compact(*project);
}

Task<CommandReply> save_project(CommandContext& ctx) {
    BRANNOX_ARG(path, ctx.args.required<std::string>("path"));
    BRANNOX_ARG(project, ctx.args.required<ProjectFile>("project"));
    // The text is built here so that the blocking job only writes bytes.
    const std::string bytes = project_file_pretty(project);
    auto written =
        co_await shell::run_blocking(disk(ctx), [&] { return write_file_replacing(path, bytes); });
    if (!written) co_return fail(std::move(written).error());
    // The JSON text null is the reply to a successful save.
    co_return std::string("null");
}

Task<CommandReply> save_file(CommandContext& ctx) {
    BRANNOX_ARG(path, ctx.args.required<std::string>("path"));
    BRANNOX_ARG(content, ctx.args.required<std::string>("content"));
    auto written = co_await shell::run_blocking(
        disk(ctx), [&] { return write_file_replacing(path, content); });
    if (!written) co_return fail(std::move(written).error());
    co_return std::string("null");
}

Task<CommandReply> open_file(CommandContext& ctx) {
    BRANNOX_ARG(path, ctx.args.required<std::string>("path"));
    auto text = co_await shell::run_blocking(disk(ctx), [&] { return read_text_file(path); });
    if (!text) co_return fail(std::move(text).error());
    // The file's text is sent as one quoted JSON string.
    co_return json_text(*text);
}

Task<CommandReply> list_project_files(CommandContext& ctx) {
    BRANNOX_ARG(dir, ctx.args.required<std::string>("dir"));
    auto entries = co_await shell::run_blocking(disk(ctx), [&] { return list_dir_entries(dir); });
    if (!entries) co_return fail(std::move(entries).error());
    co_return json_text(file_entries_json(*entries));
}

Task<CommandReply> new_file(CommandContext& ctx) {
    BRANNOX_ARG(name, ctx.args.required<std::string>("name"));
    BRANNOX_ARG(pou_type, ctx.args.required<std::string>("pouType"));
    auto source = new_pou_source(name, pou_type);
    if (!source) co_return fail(std::move(source).error());
    co_return json_text(*source);
}

Task<CommandReply> get_sample_templates(CommandContext&) {
    co_return json_text(sample_templates_json(sample_templates()));
}

}  // namespace brannox::app::commands
