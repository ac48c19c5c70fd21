#include "brannox/shell/async.hpp"

#include <gtest/gtest.h>

#include <future>

namespace brannox::shell {
namespace {

using namespace std::chrono_literals;

TEST(AsyncMutex, WaitersSuspendInsteadOfBlockingTheirThreads) {
    // Two worker threads, fifty tasks that hold the lock across a timer wait: if waiting for the
    // lock blocked a thread, the holder could never be resumed and this would hang.
    Runtime rt(2, 1);
    AsyncMutex m;
    int inside = 0, max_inside = 0, done = 0;
    std::promise<void> all;
    const int tasks = 50;
    for (int i = 0; i < tasks; ++i) {
        rt.spawn([](Runtime& rt, AsyncMutex& m, int& inside, int& max_inside, int& done,
                    std::promise<void>& all) -> Task<void> {
            auto g = co_await m.lock();
            max_inside = std::max(max_inside, ++inside);
            asio::steady_timer t(rt.executor(), 1ms);
            co_await t.async_wait(asio::use_awaitable);
            --inside;
            if (++done == tasks) all.set_value();
        }(rt, m, inside, max_inside, done, all));
    }
    ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(max_inside, 1);
}

TEST(RunBlocking, ResultsAndExceptionsComeBack) {
    Runtime rt(2, 2);
    std::promise<std::pair<int, std::string>> p;
    rt.spawn([](Runtime& rt, std::promise<std::pair<int, std::string>>& p) -> Task<void> {
        int v = co_await run_blocking(rt.blocking_pool(), [] { return 41 + 1; });
        std::string err;
        try {
            co_await run_blocking(rt.blocking_pool(),
                                  []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
            err = e.what();
        }
        co_await run_blocking(rt.blocking_pool(), [] {});
        p.set_value({v, err});
    }(rt, p));
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [v, err] = f.get();
    EXPECT_EQ(v, 42);
    EXPECT_EQ(err, "boom");
}

TEST(PeriodicTimer, FirstTickAtOnceAndMissedTicksBackToBack) {
    Runtime rt(1, 1);
    EXPECT_FALSE(PeriodicTimer::create(rt.executor(), 0ms));
    std::promise<std::vector<double>> p;
    rt.spawn([](Runtime& rt, std::promise<std::vector<double>>& p) -> Task<void> {
        auto timer = std::move(PeriodicTimer::create(rt.executor(), 50ms).value());
        std::vector<double> at;
        auto start = std::chrono::steady_clock::now();
        auto ms = [&] {
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             start)
                .count();
        };
        co_await timer->tick();
        at.push_back(ms());
        std::this_thread::sleep_for(230ms);  // miss four ticks
        for (int i = 0; i < 5; ++i) {
            co_await timer->tick();
            at.push_back(ms());
        }
        p.set_value(at);
    }(rt, p));
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto at = f.get();
    EXPECT_LT(at[0], 20.0);
    // Ticks due at 50, 100, 150 and 200 ms come at once after the pause; the one at 250 waits.
    EXPECT_LT(at[4] - at[1], 15.0);
    EXPECT_GE(at[5], 245.0);
}

}  // namespace
}  // namespace brannox::shell
