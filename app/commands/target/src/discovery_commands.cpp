// scan_mdns_targets: three seconds of browsing for runtimes, every address of every resolution.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "brannox/app/target/grpc_commands.hpp"
#include "brannox/net/mdns.hpp"

namespace brannox::app::commands {

namespace {
constexpr const char* kRuntimeService = "_brannox-runtime._tcp.local.";
constexpr auto kBrowseTime = std::chrono::seconds(3);
// A flood of announcements cannot grow the answer without bound.
constexpr std::size_t kMaxTargets = 1000;

struct Collected {
    std::mutex m;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
};
}  // namespace

Task<CommandReply> scan_mdns_targets(CommandContext& ctx) {
    auto browser = net::MdnsBrowser::create();
    if (!browser) co_return fail("mDNS init failed: " + browser.error());
    auto collected = std::make_shared<Collected>();
    auto started = (*browser)->browse(kRuntimeService, [collected](const net::ResolvedService& s) {
        std::lock_guard lk(collected->m);
        for (const auto& ip : s.addresses) {
            if (collected->list.size() >= kMaxTargets) return;
            collected->list.push_back({{"name", s.name}, {"ip", ip}, {"port", s.port}});
        }
    });
    if (!started) co_return fail("mDNS browse failed: " + started.error());
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kBrowseTime);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The browser's thread notices the stop within a few tens of milliseconds; it is joined on
    // the blocking pool, not on a worker.
    auto owned = std::move(*browser);
    auto* b = owned.get();
    co_await shell::run_blocking(ctx.app.runtime().blocking_pool(), [b] { b->stop(); });
    std::lock_guard lk(collected->m);
    co_return collected->list.dump(-1, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brannox::app::commands
