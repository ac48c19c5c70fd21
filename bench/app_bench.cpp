// Application core: one command round trip through the dispatcher (request in, task on the
// runtime, reply out) and the event queue under a burst of coalesced events.
#include <benchmark/benchmark.h>

#include <future>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/shell/events.hpp"

namespace {

using namespace brannox;

// Builds a headless core that manages a fresh AppState and routes commands through
// app::invoke_handler, so each benchmark goes through the same dispatch as a real request.
std::shared_ptr<shell::ShellCore> make_core() {
    auto b = shell::Builder::defaults();
    b.manage(app::AppState::create());
    b.invoke_handler(app::invoke_handler);
    shell::LaunchOptions o;
    o.mode = shell::ShellMode::Headless;
    return *b.build(shell::build_application_context(shell::embedded_assets()), o, 4);
}

void BM_CommandRoundTrip(benchmark::State& state) {
    auto core = make_core();
    for (auto _ : state) {
        // Each iteration gets a fresh promise. The reply callback fulfils it and get() blocks
        // until the reply arrives, so one iteration times a whole round trip.
        std::promise<shell::Reply> p;
        core->ipc("get_diagnostics", nlohmann::json::object(),
                  [&p](shell::Reply r) { p.set_value(std::move(r)); });
        benchmark::DoNotOptimize(p.get_future().get());
    }
}
// Real time, because the command runs on other threads that the CPU timer of the benchmark thread
// would not see.
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

void BM_ArgumentErrorRoundTrip(benchmark::State& state) {
    auto core = make_core();
    // source is a number, not a string, so each call should end in an argument-error reply rather
    // than a compile.
    auto args = nlohmann::json::parse(R"({"source":1,"fileName":"a"})");
    for (auto _ : state) {
        std::promise<shell::Reply> p;
        core->ipc("compile_source", args, [&p](shell::Reply r) { p.set_value(std::move(r)); });
        benchmark::DoNotOptimize(p.get_future().get());
    }
}
BENCHMARK(BM_ArgumentErrorRoundTrip)->UseRealTime();

void BM_EmitCoalesced(benchmark::State& state) {
    shell::EventHub hub;
    // The loop emits without draining the queue, and a single take after the loop reads what the
    // burst left.
    auto q = hub.subscribe();
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) hub.emit("watch-update", payload);
    benchmark::DoNotOptimize(q->take());
    state.SetItemsProcessed(state.iterations());
}
// The arguments are payload sizes in bytes.
BENCHMARK(BM_EmitCoalesced)->Arg(64)->Arg(8192);

}  // namespace

BENCHMARK_MAIN();
