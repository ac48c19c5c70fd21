// register_scada_device: one POST of the device's record to the SCADA server's registry, with
// bounded time-outs, no redirects, and the answer's JSON passed on.

#include <nlohmann/json.hpp>

#include "brannox/app/http_client.hpp"
#include "brannox/app/target/grpc_commands.hpp"
#include "brannox/app/target/ws_client.hpp"
#include "brannox/utf8.hpp"

namespace brannox::app {

struct ScadaRegistration {
    std::string scada_url;
    std::string device_name;
    std::string device_url;
    std::string transport;
    std::uint64_t interval_ms = 0;
};

}  // namespace brannox::app

namespace brannox::json_read {
template <>
struct RecordSpec<app::ScadaRegistration> {
    using R = app::ScadaRegistration;
    static constexpr std::string_view name = "ScadaRegistration";
    static constexpr auto fields = std::make_tuple(
        required("scada_url", &R::scada_url), required("device_name", &R::device_name),
        required("device_url", &R::device_url), required("transport", &R::transport),
        required("interval_ms", &R::interval_ms));
};
}  // namespace brannox::json_read

namespace brannox::app {

namespace target {

namespace {
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Writing the answer back out recurses once per level.
constexpr int kMaxDepth = 512;

// Whether brackets nest deeper than `limit` anywhere outside strings.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}
}  // namespace

// The answer of a registration exchange: the decoded JSON, or the command's error text.
Result<std::string> scada_answer(const http::Response& response) {
    if (response.status < 200 || response.status > 299) {
        std::string body = response.body_complete ? response.body : std::string();
        if (body.size() > kMaxErrorBody) body.resize(kMaxErrorBody);
        // A cut may split a character; the text shown is well-formed either way.
        return fail("SCADA registration failed (HTTP " + http::status_with_reason(response.status) +
                    "): " + utf8_lossy(body));
    }
    if (response.body_truncated) return fail("Invalid SCADA response: answer larger than 16 MiB");
    if (nests_deeper_than(response.body, kMaxDepth))
        return fail("Invalid SCADA response: nested deeper than 512 levels");
    nlohmann::json v;
    try {
        v = nlohmann::json::parse(response.body);
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("Invalid SCADA response: ") + e.what());
    }
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace target

namespace commands {

Task<CommandReply> register_scada_device(CommandContext& ctx) {
    BRANNOX_ARG(reg, ctx.args.required<ScadaRegistration>("registration"));
    std::string base = reg.scada_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.starts_with("http://") && !base.starts_with("https://"))
        co_return fail("SCADA URL must start with http:// or https://");
    // A blank or line break would change the request line or its headers.
    for (char c : base)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            co_return fail("SCADA registration failed: the URL holds blanks or control characters");

    nlohmann::ordered_json body = {{"interval_ms", reg.interval_ms},
                                   {"name", reg.device_name},
                                   {"transport", reg.transport},
                                   {"url", reg.device_url}};
    const std::string text =
        body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    http::Request request;
    request.method = "POST";
    request.url = base + "/api/v1/brannox-plc/devices";
    request.headers = {"Content-Type: application/json"};
    request.body = text;
    request.max_body = 16 * 1024 * 1024;
    const auto& t = target::target_timeouts();
    const http::ClientOptions options{.connect_timeout_ms = t.scada_connect_ms,
                                      .total_timeout_ms = t.scada_total_ms,
                                      .allow_https = true,
                                      .use_proxy = true};
    auto response = co_await shell::run_blocking(ctx.app.runtime().blocking_pool(),
                                                 [&] { return http::perform(request, options); });
    if (!response) co_return fail("SCADA registration failed: " + response.error());
    co_return target::scada_answer(*response);
}

}  // namespace commands

}  // namespace brannox::app
