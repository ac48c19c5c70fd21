// Scan jitter: how late the scan-cycle task's ticks come against their schedule, compared with a
// bare periodic timer loop on the same runtime (both on its thread for periodic tasks), and whether
// memory stays flat over many cycles.
//
// The task runs a program of about 1,000 instructions over 1,000 variables and emits
// "watch-update" and "runtime-state" to a listener that drains its queue on a thread of its own.
// Cycle counts: BRANNOX_JITTER_CYCLES_1MS and BRANNOX_JITTER_CYCLES_10MS (defaults 20000, 2000).
// hold_* is how long the task keeps the machine per tick (from the tick to the end of its events).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brannox/app/runtime/runtime_commands.hpp"

namespace {

using namespace brannox;
using Clock = shell::PeriodicTimer::Clock;

stc::CompiledProgram busy_program() {
    stc::CompiledProgram p;
    p.name = "Main";
    for (int i = 0; i < 1000; ++i)
        p.variable_slots.push_back({"v" + std::to_string(i), stc::PlcValue::Dint(0)});
    for (int i = 0; i < 250; ++i) {
        auto line = static_cast<std::uint64_t>(i + 8);
        auto at = p.instructions.size();
        p.instructions.emplace_back(stc::Opcode::LoadVar, i * 4);
        p.instructions.emplace_back(stc::Opcode::PushDint, 1);
        p.instructions.emplace_back(stc::Opcode::Add);
        p.instructions.emplace_back(stc::Opcode::StoreVar, i * 4);
        for (std::uint64_t k = 0; k < 4; ++k) p.line_map.push_back({at + k, line});
    }
    p.instructions.emplace_back(stc::Opcode::Halt);
    p.pou_table.push_back({"Main", 0});
    return p;
}

long rss_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Lateness {
    double p50_us = 0, p99_us = 0, max_us = 0;
};

Lateness summarize(std::vector<std::int64_t> late_ns) {
    std::sort(late_ns.begin(), late_ns.end());
    auto at = [&](double q) {
        auto i = static_cast<std::size_t>(q * static_cast<double>(late_ns.size() - 1));
        return static_cast<double>(late_ns[i]) / 1000.0;
    };
    return {at(0.50), at(0.99), static_cast<double>(late_ns.back()) / 1000.0};
}

// Drains every event queued for one listener, as the page's event stream does.
class Listener {
  public:
    explicit Listener(shell::EventHub& hub) : hub_(hub), queue_(hub.subscribe()) {
        thread_ = std::thread([this] { run(); });
    }
    ~Listener() {
        hub_.unsubscribe(queue_);
        thread_.join();
    }
    std::uint64_t events() const { return events_.load(); }
    std::uint64_t bytes() const { return bytes_.load(); }

  private:
    void run() {
        for (;;) {
            {
                std::lock_guard lk(m_);
                ready_ = false;
            }
            // The callback may run at once, on this thread, when items are already waiting.
            queue_->when_ready([this] {
                std::lock_guard g(m_);
                ready_ = true;
                cv_.notify_one();
            });
            {
                std::unique_lock lk(m_);
                cv_.wait(lk, [&] { return ready_; });
            }
            auto items = queue_->take();
            // Reads every text, as a page's stream writes it out.
            for (const auto& item : items) bytes_ += item.text().size();
            events_ += items.size();
            if (items.empty() && queue_->closed()) return;
        }
    }
    shell::EventHub& hub_;
    std::shared_ptr<shell::EventQueue> queue_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    std::atomic<std::uint64_t> events_{0}, bytes_{0};
};

std::size_t env_count(const char* name, std::size_t fallback) {
    if (const char* v = std::getenv(name)) return std::max<std::size_t>(100, std::stoul(v));
    return fallback;
}

std::size_t cycles_for(std::uint64_t period_ms) {
    return period_ms == 1 ? env_count("BRANNOX_JITTER_CYCLES_1MS", 20000)
                          : env_count("BRANNOX_JITTER_CYCLES_10MS", 2000);
}

// Lateness of tick k against the schedule counted from the timer's creation.
std::int64_t late_ns(Clock::time_point now, Clock::time_point created, Clock::duration period,
                     std::size_t k) {
    return (now - (created + period * static_cast<long>(k))).count();
}

shell::Task<void> bare_loop(Clock::duration period, std::int64_t* late, std::size_t n,
                            std::promise<void>& done) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = shell::PeriodicTimer::create(ex, period);
    auto created = Clock::now();
    for (std::size_t k = 0; k < n; ++k) {
        co_await (*timer)->tick();
        late[k] = late_ns(Clock::now(), created, period, k);
    }
    done.set_value();
}

shell::Task<void> scan_task(app::ScanTaskArgs args, std::promise<void>& done) {
    co_await app::scan_cycle_loop(std::move(args));
    done.set_value();
}

void set_counters(benchmark::State& state, const std::string& prefix, const Lateness& l) {
    state.counters[prefix + "p50_us"] = l.p50_us;
    state.counters[prefix + "p99_us"] = l.p99_us;
    state.counters[prefix + "max_us"] = l.max_us;
}

// The bare timer and the task take turns in short blocks (BRANNOX_JITTER_BLOCK_MS, default 200 ms
// each), so that both see the same load on this shared machine: run one after the other as two
// long halves, a change of load between the halves outweighs the difference being measured.
void BM_ScanJitter(benchmark::State& state) {
    const auto period_ms = static_cast<std::uint64_t>(state.range(0));
    const auto period = std::chrono::milliseconds(period_ms);
    const std::size_t cycles = cycles_for(period_ms);
    const std::size_t block_ms = env_count("BRANNOX_JITTER_BLOCK_MS", 200);
    const std::size_t block =
        std::min<std::size_t>(cycles, std::max<std::size_t>(10, block_ms / period_ms));
    auto core = std::make_shared<shell::ShellCore>(shell::ShellMode::Headless, shell::AppContext{});
    shell::AppHandle app(core);
    Listener listener(core->events);

    for (auto _ : state) {
        auto runtime = std::make_shared<app::RuntimeSlot>();
        std::promise<void> machine_ready;
        core->runtime.spawn([](std::shared_ptr<app::RuntimeSlot> slot,
                               std::promise<void>& ready) -> shell::Task<void> {
            auto vm = co_await slot->lock();
            vm->emplace(busy_program(), rt::RuntimeConfig{1, 1000});
            ready.set_value();
        }(runtime, machine_ready));
        machine_ready.get_future().wait();

        // Filled in place: buffers that grew during the run would show up as growth of memory.
        std::vector<std::int64_t> bare(cycles), task(cycles), hold(cycles);
        std::size_t holds = 0;  // a block's last tick ends the task without a report
        // Resident size sampled 100 times over the task's cycles; the first tenth is the warm-up.
        const std::size_t every = std::max<std::size_t>(1, cycles / 100);
        std::vector<long> rss(cycles / every + 2, 0);
        auto running = std::make_shared<std::atomic<bool>>(false);
        auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);

        for (std::size_t done = 0; done < cycles; done += block) {
            const std::size_t n = std::min(block, cycles - done);
            std::promise<void> bare_done;
            core->runtime.spawn_periodic(bare_loop(period, bare.data() + done, n, bare_done));
            bare_done.get_future().wait();

            // A fresh task on the same machine, as a new run would start it.
            auto probe = std::make_shared<app::ScanTickProbe>();
            Clock::time_point created{}, ticked{};
            std::size_t ticks = 0;  // the task's ticks come one after the other
            probe->on_timer_created = [&](Clock::time_point t) { created = t; };
            probe->on_tick = [&, done, n](Clock::time_point now) {
                const std::size_t k = ticks++;
                if (k >= n) return;
                task[done + k] = late_ns(now, created, period, k);
                ticked = now;
                if ((done + k) % every == 0) rss[(done + k) / every] = rss_kb();
                // This tick runs the block's last cycle, which then ends the task.
                if (k + 1 == n) running->store(false);
            };
            probe->on_cycle_done = [&](Clock::time_point now) {
                hold[holds++] = (now - ticked).count();
            };
            const auto gen = generation->fetch_add(1) + 1;
            running->store(true);
            std::promise<void> task_done;
            core->runtime.spawn_periodic(
                scan_task({app, runtime, running, generation, gen, period_ms, probe}, task_done));
            task_done.get_future().wait();
        }

        auto b = summarize(bare);
        auto t = summarize(task);
        set_counters(state, "bare_", b);
        set_counters(state, "task_", t);
        hold.resize(holds);
        set_counters(state, "hold_", summarize(hold));
        state.counters["p99_excess_us"] = t.p99_us - b.p99_us;
        const std::size_t warm = 10;
        long last = rss[warm];
        for (long r : rss)
            if (r) last = r;
        state.counters["rss_kb_warm"] = static_cast<double>(rss[warm]);
        state.counters["rss_kb_end"] = static_cast<double>(last);
        state.counters["rss_kb_growth"] = static_cast<double>(last - rss[warm]);
        state.counters["cycles"] = static_cast<double>(cycles);
        state.counters["events"] = static_cast<double>(listener.events());
        state.counters["MB_emitted"] = static_cast<double>(listener.bytes()) / 1e6;
        std::fprintf(stderr, "period %llums: rss kB every %zu cycles:",
                     static_cast<unsigned long long>(period_ms), every);
        for (std::size_t i = 0; i < rss.size(); i += 10)
            if (rss[i]) std::fprintf(stderr, " %ld", rss[i]);
        std::fprintf(stderr, "\n");
    }
}

BENCHMARK(BM_ScanJitter)
    ->Arg(1)
    ->Arg(10)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
