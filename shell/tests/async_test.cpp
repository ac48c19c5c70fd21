#include "brannox/shell/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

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

TEST(AsyncMutex, AFreeMutexIsTakenWithoutARoundTripAndWaitersKeepTheirTurn) {
    asio::io_context io;
    AsyncMutex m;
    std::vector<std::string> order;
    auto task = [](AsyncMutex& m, std::vector<std::string>& order, std::string name,
                   bool hold) -> Task<void> {
        auto g = co_await m.lock();
        order.push_back(name);
        if (hold) {
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
    };
    // Taking a free mutex queues nothing: the task runs in as many handlers as one without it.
    auto plain = []() -> Task<void> { co_return; };
    asio::co_spawn(io, plain(), asio::detached);
    const auto handlers_plain = io.poll();
    io.restart();
    asio::co_spawn(io, task(m, order, "free", false), asio::detached);
    EXPECT_EQ(io.poll(), handlers_plain);
    io.restart();
    EXPECT_EQ(order, std::vector<std::string>{"free"});
    EXPECT_TRUE(m.try_lock().owns());  // released again (this guard unlocks it at once)

    // A holder and a waiter: when the holder lets go, the mutex passes straight to the waiter,
    // so a newcomer cannot take it in between.
    asio::co_spawn(io, task(m, order, "holder", true), asio::detached);
    asio::co_spawn(io, task(m, order, "waiter", false), asio::detached);
    io.poll();     // the holder takes it and waits on its timer; the waiter queues
    io.run_one();  // the holder's timer: it lets go
    EXPECT_EQ(order, (std::vector<std::string>{"free", "holder"}));
    EXPECT_FALSE(m.try_lock().owns());
    asio::co_spawn(io, task(m, order, "late", false), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"free", "holder", "waiter", "late"}));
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

TEST(Runtime, PeriodicTasksTickWhileEveryWorkerIsBusy) {
    Runtime rt(2, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> blocked{0};
    for (int i = 0; i < 2; ++i)
        rt.spawn([](std::shared_future<void> f, std::atomic<int>& blocked) -> Task<void> {
            ++blocked;
            f.wait();  // holds its worker thread
            co_return;
        }(released, blocked));
    while (blocked.load() < 2) std::this_thread::sleep_for(1ms);

    std::promise<void> ticked;
    rt.spawn_periodic([](Runtime& rt, std::promise<void>& done) -> Task<void> {
        auto timer = std::move(PeriodicTimer::create(rt.periodic_executor(), 5ms).value());
        for (int i = 0; i < 3; ++i) co_await timer->tick();
        done.set_value();
    }(rt, ticked));
    auto f = ticked.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    release.set_value();
    f.wait_for(10s);  // on failure: the task ends before what it refers to goes away
}

// A callable that owns non-trivial state (texts) must reach the blocking pool and be destroyed
// exactly once, whatever the thread it ends on.
struct OwnedConfig {
    std::string host = std::string(64, 'h');
    std::string topic = std::string(64, 't');
    std::vector<std::string> more{std::string(40, 'x'), std::string(40, 'y')};
};

Task<std::size_t> blocking_with_owned_state(Runtime& rt, int i) {
    OwnedConfig cfg;
    cfg.host += std::to_string(i);
    // Named callables: a temporary with a destructor inside a co_await expression is destroyed
    // twice by g++ 12, so callables that own state are never written in place there.
    auto count = [cfg] { return cfg.host.size() + cfg.topic.size() + cfg.more.size(); };
    std::size_t n = co_await run_blocking(rt.blocking_pool(), count);
    auto exclaim = [s = std::string(100, 'z')] { return s + "!"; };
    std::string text = co_await run_blocking(rt.blocking_pool(), std::move(exclaim));
    co_return n + text.size();
}

TEST(RunBlocking, CallablesOwningTextsAreMovedAndDestroyedOnce) {
    Runtime rt(2, 2);
    std::promise<std::size_t> p;
    rt.spawn([](Runtime& rt, std::promise<std::size_t>& p) -> Task<void> {
        std::size_t total = 0;
        for (int i = 0; i < 500; ++i) total += co_await blocking_with_owned_state(rt, i);
        p.set_value(total);
    }(rt, p));
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    std::size_t expected = 0;
    for (int i = 0; i < 500; ++i) expected += 64 + std::to_string(i).size() + 64 + 2 + 101;
    EXPECT_EQ(f.get(), expected);
}
}  // namespace
}  // namespace brannox::shell
