// deploy_via_grpc and the gRPC run-control commands: the program in its compact binary encoding
// with the mappings as JSON text beside it, and one unary call each for start, stop and step.

#include "brannox/app/target/grpc_commands.hpp"

#include <nlohmann/json.hpp>

#include "brannox/app/compile/compile_commands.hpp"
#include "brannox/app/target/io_entries.hpp"
#include "brannox/stc/binary.hpp"

namespace brannox::app {

namespace target {

namespace {
// Single-line dump without ASCII escaping; invalid UTF-8 in a string is replaced instead of making
// dump throw.
std::string compact(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
}  // namespace

// Gives {"io_mappings":[...]} with each protocol_address under the key connection_json;
// ordered_json keeps the keys in the order written, and an empty list gives {"io_mappings":[]}.
std::string grpc_mapping_text(const std::vector<FrontendIoMapping>& mappings) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : mappings)
        list.push_back({{"address", m.address},
                        {"connection_json", m.protocol_address},
                        {"driver", m.driver_id},
                        {"variable_name", m.variable}});
    return compact({{"io_mappings", std::move(list)}});
}

}  // namespace target

namespace commands {

namespace {

// One run-control call on the cached (or a newly connected) client; the reply is the runtime's
// state code as decimal text.
Task<CommandReply> run_control(CommandContext& ctx, std::string address, std::string_view method,
                               std::string config_json, const char* prefix) {
    // The cached client is reused only when the cached address equals this one; otherwise a new
    // connection replaces the cache.
    auto client = co_await target::get_grpc_client(ctx.state, std::move(address));
    if (!client) co_return fail(client.error());
    auto r = co_await target::call_run_control(std::move(*client), method, std::move(config_json));
    if (!r) co_return fail(prefix + rpc::status_display(r.error()));
    // The state code goes out as a JSON string, e.g. status 1 replies "1" with the quotes, not a
    // bare number.
    co_return nlohmann::json(std::to_string(r->status)).dump();
}

}  // namespace

// Copies the compiled program, stores the mappings, encodes, then always opens a fresh connection
// instead of the cached one; only a successful deploy records the target and caches that client.
Task<CommandReply> deploy_via_grpc(CommandContext& ctx) {
    BRANNOX_ARG(addr, ctx.args.required<std::string>("addr"));
    BRANNOX_ARG(mappings, ctx.args.optional<std::vector<FrontendIoMapping>>("ioMappings"));
    AppState& state = ctx.state;
    // An absent ioMappings field is sent as an empty mapping list.
    const auto list = mappings.value_or(std::vector<FrontendIoMapping>{});

    std::optional<stc::CompiledProgram> program;
    {
        auto compiled = co_await state.compile_state->lock();
        // A clone is taken so the compile lock is released before the encode and the network
        // calls.
        if (compiled->program) program = clone_compiled_program(*compiled->program);
    }
    if (!program) co_return fail("No compiled program. Build first.");
    {
        // Stored before anything is sent: they stand even when the deployment fails.
        auto stored = co_await state.io_mappings->lock();
        *stored = target::to_stored_io_mappings(mappings);
    }
    auto bytecode = stc::encode_program_binary(*program);
    if (!bytecode) co_return fail("Bytecode serialization failed: " + bytecode.error());
    // Counted here because the reply reports the size whatever the runtime answers.
    const std::size_t byte_count = bytecode->size();

    auto client = co_await target::connect_runtime_client(addr);
    if (!client) co_return fail("gRPC connection to " + addr + " failed: " + client.error());
    // The encoded bytes are copied into a std::string, the type the deploy call takes.
    auto r = co_await target::call_deploy(*client, std::string(bytecode->begin(), bytecode->end()),
                                          target::grpc_mapping_text(list));
    if (!r) co_return fail("gRPC deploy failed: " + rpc::status_display(r.error()));

    // The runtime's own text wins even on success; an empty text becomes the stock message even
    // when success is false.
    const std::string message = r->error_message.empty() ? "Deployed via gRPC" : r->error_message;
    if (r->success) {
        {
            auto ip = co_await state.target_ip->lock();
            *ip = addr;
        }
        {
            auto kind = co_await state.target_kind->lock();
            *kind = TargetKind::Grpc;
        }
        {
            // Together, as the lookup writes them.
            auto cached_addr = co_await state.grpc_addr->lock();
            auto cached = co_await state.grpc_client->lock();
            *cached_addr = addr;
            *cached = *client;
        }
        state.target_connected->store(true);
    }
    nlohmann::ordered_json reply = {
        {"success", r->success}, {"message", message}, {"byte_count", byte_count}};
    // A refused deployment still replies normally with success false; only transport and encoding
    // errors become a failure.
    co_return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Task<CommandReply> grpc_start(CommandContext& ctx) {
    BRANNOX_ARG(addr, ctx.args.required<std::string>("addr"));
    // e.g. cycleMs 10 gives the start config {"scan_cycle_ms":10}.
    BRANNOX_ARG(cycle_ms, ctx.args.required<std::uint32_t>("cycleMs"));
    const std::string config = nlohmann::json{{"scan_cycle_ms", cycle_ms}}.dump();
    co_return co_await run_control(ctx, std::move(addr), rpc::kStartPath, config,
                                   "gRPC start failed: ");
}

Task<CommandReply> grpc_stop(CommandContext& ctx) {
    BRANNOX_ARG(addr, ctx.args.required<std::string>("addr"));
    // Stop takes no config: call_run_control ignores the empty string on this path.
    co_return co_await run_control(ctx, std::move(addr), rpc::kStopPath, {}, "gRPC stop failed: ");
}

Task<CommandReply> grpc_step(CommandContext& ctx) {
    BRANNOX_ARG(addr, ctx.args.required<std::string>("addr"));
    // call_run_control does not compare kStepPath; any method other than start and stop is sent as
    // step.
    co_return co_await run_control(ctx, std::move(addr), rpc::kStepPath, {}, "gRPC step failed: ");
}

}  // namespace commands

}  // namespace brannox::app
