// deploy_to_target and target_status: the runtime's HTTP API, through libcurl on the blocking
// pool. Plain HTTP to the checked address only: no redirects, no proxy, bounded time-outs.

#include <nlohmann/json.hpp>

#include "brannox/app/compile/compile_commands.hpp"
#include "brannox/app/http_client.hpp"
#include "brannox/app/runtime/runtime_commands.hpp"
#include "brannox/app/target/address.hpp"
#include "brannox/app/target/deploy_image.hpp"
#include "brannox/app/target/io_entries.hpp"
#include "brannox/app/target/target_commands.hpp"
#include "brannox/app/target/ws_client.hpp"
#include "brannox/utf8.hpp"

namespace brannox::app::commands {

namespace {

// An error body is shown to the user: its first 64 KiB are plenty.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// A state answer is a small object; anything larger is no state.
constexpr std::size_t kMaxStateBody = 1024 * 1024;

// Options for every runtime request: the connect time-out from the shared settings, the caller's
// total time-out, and neither HTTPS nor a proxy.
http::ClientOptions runtime_http(long total_ms) {
    const auto& t = target::target_timeouts();
    return {.connect_timeout_ms = t.http_connect_ms,
            .total_timeout_ms = total_ms,
            .allow_https = false,
            .use_proxy = false};
}

// Compact output with non-ASCII characters left as they are; invalid UTF-8 in a value is replaced
// rather than thrown on.
std::string json_text(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct RemoteState {
    std::string state;
    std::uint64_t cycle_count = 0;
};

// Parses without exceptions; the answer counts only when it is an object with a string "state" and
// an unsigned integer "cycle_count", so a negative or fractional count yields nothing.
std::optional<RemoteState> read_remote_state(const std::string& body) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto state = v.find("state");
    auto count = v.find("cycle_count");
    if (state == v.end() || !state->is_string() || count == v.end() || !count->is_number_unsigned())
        return std::nullopt;
    return RemoteState{state->get<std::string>(), count->get<std::uint64_t>()};
}

}  // namespace

Task<CommandReply> deploy_to_target(CommandContext& ctx) {
    BRANNOX_ARG(ip, ctx.args.required<std::string>("ip"));
    BRANNOX_ARG(mappings, ctx.args.optional<std::vector<FrontendIoMapping>>("ioMappings"));
    AppState& state = ctx.state;

    // The program is cloned under the lock so that the lock is released before the long HTTP
    // exchange.
    std::optional<stc::CompiledProgram> program;
    {
        auto compiled = co_await state.compile_state->lock();
        if (compiled->program) program = clone_compiled_program(*compiled->program);
    }
    if (!program) co_return fail(std::string(kNoProgram));
    // An address outside the parser's forms could change the request's path or headers: it is
    // refused before anything changes or is sent.
    if (auto address = target::parse_target_address(ip); !address)
        co_return fail("Deploy failed: " + address.error());

    const auto entries = target::deploy_io_entries(mappings, program->variable_slots);
    {
        // The mappings are stored before the image is built and sent, so a later failure still
        // leaves the new mappings stored.
        auto stored = co_await state.io_mappings->lock();
        *stored = target::to_stored_io_mappings(mappings);
    }
    auto image = target::build_deploy_image(*program, entries);
    if (!image) co_return fail("Deploy failed: " + image.error());

    http::Request request;
    request.method = "POST";
    request.url = "http://" + ip + "/api/deploy";
    request.headers = {"Content-Type: application/octet-stream"};
    request.body = std::string_view(reinterpret_cast<const char*>(image->data()), image->size());
    // A successful answer's body is not used; the cap bounds the error body that is kept for the
    // message.
    request.max_body = kMaxErrorBody;
    const auto options = runtime_http(target::target_timeouts().http_exchange_ms);
    // http::perform blocks, so it runs on the blocking pool; the lambda's references stay valid
    // because the coroutine waits for it to finish.
    auto response = co_await shell::run_blocking(ctx.app.runtime().blocking_pool(),
                                                 [&] { return http::perform(request, options); });
    if (!response) co_return fail("Deploy failed: " + response.error());
    if (response->status < 200 || response->status > 299) {
        // Only a body reported as complete is shown, decoded leniently so that invalid UTF-8
        // cannot break the reply.
        const std::string body =
            response->body_complete ? utf8_lossy(response->body) : std::string();
        co_return fail("Deploy failed (HTTP " + http::status_with_reason(response->status) +
                       "): " + body);
    }
    {
        // The address and the connected flag change only after a 2xx answer; target_status reads
        // both.
        auto stored_ip = co_await state.target_ip->lock();
        *stored_ip = ip;
    }
    state.target_connected->store(true);
    nlohmann::ordered_json reply = {
        {"success", true}, {"message", "Deployed successfully"}, {"byte_count", image->size()}};
    co_return json_text(reply);
}

// The reply always has the four keys; runtime_state and cycle_count stay null unless the state
// query succeeds.
Task<CommandReply> target_status(CommandContext& ctx) {
    AppState& state = ctx.state;
    const bool connected = state.target_connected->load();
    std::optional<std::string> ip;
    {
        auto stored = co_await state.target_ip->lock();
        ip = *stored;
    }
    nlohmann::ordered_json reply = {{"connected", connected},
                                    {"ip", ip ? nlohmann::ordered_json(*ip) : nullptr},
                                    {"runtime_state", nullptr},
                                    {"cycle_count", nullptr}};
    // Only an address of the parser's forms is asked; one with a scheme (as a gRPC deployment
    // stores it) or anything else is not.
    if (!connected || !ip || !target::parse_target_address(*ip)) co_return json_text(reply);

    http::Request request;
    // The stored address goes into the URL verbatim, and only after it has passed the parser
    // above.
    request.url = "http://" + *ip + "/api/state";
    request.max_body = kMaxStateBody;
    const auto options = runtime_http(target::target_timeouts().http_state_ms);
    auto response = co_await shell::run_blocking(ctx.app.runtime().blocking_pool(),
                                                 [&] { return http::perform(request, options); });
    // A failed, incomplete or truncated answer, or one that is not a state, leaves the nulls; the
    // command itself does not fail here.
    if (response && response->body_complete && !response->body_truncated) {
        if (auto remote = read_remote_state(response->body)) {
            reply["runtime_state"] = remote->state;
            reply["cycle_count"] = remote->cycle_count;
        }
    }
    co_return json_text(reply);
}

}  // namespace brannox::app::commands
