/*
 * Runs coroutine tasks on two asio contexts: a pool of worker threads shares io_ for ordinary
 * tasks, and one dedicated thread runs periodic_ for periodic ones; blocking_ is a separate pool.
 * Work guards keep each run() from returning while idle, so stop() must drop them before stopping
 * the contexts and joining. An exception escaping a spawned task is printed to stderr instead of
 * ending the program.
 */
#include "brannox/shell/async.hpp"

#include <cstdio>
#include <stdexcept>

namespace brannox::shell {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      periodic_work_(asio::make_work_guard(periodic_)),
      blocking_(blocking_threads ? blocking_threads : 8) {
    // Zero means the hardware thread count, but never fewer than two, which also covers
    // hardware_concurrency reporting zero.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    // One slot beyond the workers for the periodic thread.
    threads_.reserve(workers + 1);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    threads_.emplace_back([this] { periodic_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::on_stop(std::function<void()> hook) {
    std::lock_guard lk(hooks_m_);
    stop_hooks_.push_back(std::move(hook));
}

void Runtime::stop() {
    // A second call returns at once, so the destructor's call after an explicit stop does nothing.
    if (stopped_) return;
    stopped_ = true;
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(hooks_m_);
        // Hooks are taken out under the lock and run outside it, so a hook may call on_stop
        // without deadlock; such a late hook is never run.
        hooks.swap(stop_hooks_);
    }
    for (auto& hook : hooks) hook();
    work_.reset();
    periodic_work_.reset();
    io_.stop();
    periodic_.stop();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        // A thread cannot join itself.
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // stopped from its own task
        else
            t.join();
    }
    blocking_.stop();
    blocking_.join();
}

namespace {
void report_failure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "brannox-plc: task failed: %s\n", ex.what());
    } catch (...) {
        std::fprintf(stderr, "brannox-plc: task failed\n");
    }
}
}  // namespace

void Runtime::spawn(Task<void> task) { asio::co_spawn(io_, std::move(task), report_failure); }

void Runtime::spawn_periodic(Task<void> task) {
    asio::co_spawn(periodic_, std::move(task), report_failure);
}

Result<std::unique_ptr<PeriodicTimer>> PeriodicTimer::create(asio::any_io_executor ex,
                                                             Clock::duration period) {
    // With a zero period tick() would never move the deadline, so every call would return at once.
    if (period <= Clock::duration::zero()) return fail("timer period must be non-zero");
    return std::unique_ptr<PeriodicTimer>(new PeriodicTimer(std::move(ex), period));
}

Task<void> PeriodicTimer::tick() {
    // A late tick returns immediately and the deadline still advances by one period from the
    // previous one, so a stalled loop catches up instead of drifting: with period 10 ms and
    // deadline 100 ms, a call at 125 ms returns at once (deadline 110), and so does the next
    // (120).
    if (next_ > Clock::now()) {
        timer_.expires_at(next_);
        co_await timer_.async_wait(asio::use_awaitable);
    }
    next_ += period_;
}

}  // namespace brannox::shell
