#pragma once
// The asynchronous runtime of the back end: a multi-threaded pool that runs commands and tasks as
// C++20 coroutines, a separate pool for blocking work (files, drivers), an asynchronous mutex
// whose waiters suspend instead of blocking their thread, and a periodic timer that catches up
// on missed ticks.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>  // before Asio: Boost 1.74 needs std::exchange visible
#include <vector>

#include "brannox/result.hpp"

namespace brannox::shell {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

// A move-only type-erased callable (std::function needs copyable targets; Asio handlers are
// move-only).
class UniqueFunction {
  public:
    UniqueFunction() = default;
    template <typename F>
    UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    explicit operator bool() const { return static_cast<bool>(impl_); }
    void operator()() {
        auto impl = std::move(impl_);
        impl->call();
    }

  private:
    struct Base {
        virtual ~Base() = default;
        virtual void call() = 0;
    };
    template <typename F>
    struct Impl : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void call() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// Worker pool for coroutines, a thread for periodic tasks and a blocking pool. Threads start at
// construction; the destructor stops them all and joins them.
class Runtime {
  public:
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }
    // A thread of its own for periodic tasks (the scan-cycle task): their ticks never queue
    // behind commands on the pool, and the thread that waits for the timer runs the tick itself
    // instead of waking another worker and handing the wait over to it.
    asio::io_context::executor_type periodic_executor() { return periodic_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // Starts a coroutine as a detached task; exceptions escaping it are swallowed after being
    // reported on standard error, so one faulty task cannot end the process.
    void spawn(Task<void> task);
    // The same on the thread for periodic tasks.
    void spawn_periodic(Task<void> task);

    void stop();
    // Called at the start of stop(), before the threads are joined, so that work which would
    // keep a thread busy (a running scan) can be told to end.
    void on_stop(std::function<void()> hook);

  private:
    std::mutex hooks_m_;
    std::vector<std::function<void()>> stop_hooks_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::io_context periodic_{1};
    asio::executor_work_guard<asio::io_context::executor_type> periodic_work_;
    asio::thread_pool blocking_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with the
// result (or the exception `f` threw).
namespace detail {
// Builds the awaitable in a plain function: g++ 12 destroys some temporaries of a co_await
// operand twice, so the coroutine below must not create the moved callable inside its co_await.
template <typename F, typename Box>
asio::awaitable<Box> blocking_awaitable(asio::thread_pool& pool, F& f) {
    using R = std::invoke_result_t<F>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Box)>(
        [&pool](auto handler, F fn) {
            asio::post(pool, [h = std::move(handler), fn = std::move(fn)]() mutable {
                std::exception_ptr error;
                Box result;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        result.emplace();
                    } else {
                        result.emplace(fn());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, [h = std::move(h), error, result = std::move(result)]() mutable {
                    std::move(h)(error, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(f));
}
template <typename F>
auto run_blocking_owned(asio::thread_pool& pool, std::unique_ptr<F> f)
    -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Box = std::conditional_t<std::is_void_v<R>, std::optional<Ok>, std::optional<R>>;
    asio::awaitable<Box> op = blocking_awaitable<F, Box>(pool, *f);
    Box box = co_await std::move(op);
    if constexpr (!std::is_void_v<R>) co_return std::move(*box);
}
}  // namespace detail

// A plain function, not a coroutine, taking the callable by reference: it is moved to the heap
// before any coroutine sees it. Callers: g++ 12 destroys a temporary that has a destructor twice
// when it sits inside a co_await expression, so a callable that owns state (captures texts or
// containers by value) must be a named variable, never a lambda written in place in the
// co_await; capturing references or pointers in place is fine.
template <typename F, typename D = std::decay_t<F>>
auto run_blocking(asio::thread_pool& pool, F&& f) -> Task<std::invoke_result_t<D>> {
    return detail::run_blocking_owned<D>(pool, std::make_unique<D>(std::forward<F>(f)));
}

// A fair (first come, first served) asynchronous mutex. `co_await m.lock()` suspends the task
// until the lock is free (not at all when it is free already) and gives a guard that unlocks when
// it goes out of scope.
class AsyncMutex {
  public:
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }
        bool owns() const { return m_ != nullptr; }

      private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock() {
        // A free mutex is taken at once, without a round trip through the executor: such a
        // round trip costs a wake-up of another worker thread and moves the task onto it. The
        // mutex stays fair: while anyone waits, it is never free (unlock hands it over).
        if (Guard g = try_lock(); g.owns()) co_return std::move(g);
        co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Guard)>(
            [this](auto handler) {
                std::unique_lock lk(m_);
                if (!locked_) {
                    locked_ = true;
                    lk.unlock();
                    grant(std::move(handler));
                } else {
                    waiters_.push_back(
                        [this, h = std::move(handler)]() mutable { grant(std::move(h)); });
                }
            },
            asio::use_awaitable);
    }

    // Non-suspending attempt; an empty guard when the mutex is held.
    Guard try_lock() {
        std::lock_guard lk(m_);
        if (locked_) return Guard();
        locked_ = true;
        return Guard(this);
    }

  private:
    template <typename H>
    void grant(H h) {
        auto ex = asio::get_associated_executor(h);
        asio::post(ex, [this, h = std::move(h)]() mutable { std::move(h)(Guard(this)); });
    }
    void unlock() {
        UniqueFunction next;
        {
            std::lock_guard lk(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());  // ownership passes straight to the next waiter
            waiters_.pop_front();
        }
        next();
    }

    std::mutex m_;
    bool locked_ = false;
    std::deque<UniqueFunction> waiters_;
};

// A value behind an asynchronous mutex: `auto [guard, value] = co_await shared.lock();`.
template <typename T>
class Shared {
  public:
    Shared() = default;
    explicit Shared(T initial) : value_(std::move(initial)) {}

    struct Locked {
        AsyncMutex::Guard guard;
        T* value;
        T& operator*() const { return *value; }
        T* operator->() const { return value; }
    };
    Task<Locked> lock() {
        auto g = co_await mutex_.lock();
        co_return Locked{std::move(g), &value_};
    }

  private:
    AsyncMutex mutex_;
    T value_{};
};

// A periodic timer: the first tick is due at creation, and ticks missed because the consumer was
// late are delivered back to back until the schedule has caught up.
class PeriodicTimer {
  public:
    using Clock = std::chrono::steady_clock;
    static Result<std::unique_ptr<PeriodicTimer>> create(asio::any_io_executor ex,
                                                         Clock::duration period);
    Task<void> tick();
    Clock::duration period() const { return period_; }

  private:
    PeriodicTimer(asio::any_io_executor ex, Clock::duration period)
        : timer_(ex), period_(period), next_(Clock::now()) {}
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace brannox::shell
