// Forcing on the gRPC road, with its baseline in the same run:
//   BM_GrpcForceVariable: force_variable through the dispatcher, the gRPC road and the cached
//     client to the test runtime's generated service, which forces the variable in its machine
//     and answers with the variable's current value.
//   BM_BareStubForceVariable: the generated stub's ForceVariable, blocking, to the same runtime.
// Both against programs of 10, 100 and 1000 variables (the runtime's answer reads the watch
// table). BM_DispatcherRoundTrip shows what the command bridge alone costs (a command that sends
// nothing) and BM_ClientForceVariable what the runtime client alone costs: the road is the two
// together. Run with --benchmark_enable_random_interleaving on a shared machine, so that the road
// and its baseline see the same load. Latencies per iteration; p50 and p99 as counters (microseconds). The goal: the road's
// median at most 1.5 times the bare stub's.

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "brannox/app/dispatcher.hpp"
#include "brannox/app/state.hpp"
#include "brannox/runtime_sim/runtime_sim.hpp"
#include "plc_runtime.grpc.pb.h"

namespace {

using namespace brannox;
using Clock = std::chrono::steady_clock;

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

std::string program(int variables) {
    std::string s = "PROGRAM Main\nVAR\n";
    for (int i = 0; i < variables; ++i) s += "  v" + std::to_string(i) + " : DINT;\n";
    s += "END_VAR\n";
    for (int i = 1; i < variables; ++i)
        s += "v" + std::to_string(i) + " := v" + std::to_string(i - 1) + " + 1;\n";
    return s + "END_PROGRAM\n";
}

// A headless application deployed over gRPC to a test runtime of its own.
struct Setup {
    runtime_sim::RuntimeSim sim{[] {
        runtime_sim::RuntimeSimOptions o;
        o.grpc_port = 0;
        return o;
    }()};
    std::shared_ptr<shell::ShellCore> core;
    std::string address;

    explicit Setup(int variables) {
        if (!sim.start()) throw std::runtime_error("test runtime did not start");
        address = "http://127.0.0.1:" + std::to_string(sim.grpc_port());
        auto b = shell::Builder::defaults();
        b.manage(app::AppState::create());
        b.invoke_handler(app::invoke_handler);
        shell::LaunchOptions o;
        o.mode = shell::ShellMode::Headless;
        core = *b.build(shell::build_application_context(shell::embedded_assets()), o, 4);
        call("compile_source", {{"source", program(variables)}, {"fileName", "main.st"}});
        call("deploy_via_grpc", {{"addr", address}});
    }
    std::string call(const std::string& command, const nlohmann::json& args) {
        std::promise<shell::Reply> p;
        core->ipc(command, args, [&p](shell::Reply r) { p.set_value(std::move(r)); });
        auto r = p.get_future().get();
        if (!r) throw std::runtime_error(command + ": " + r.error());
        return *r;
    }
};

void BM_GrpcForceVariable(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    std::vector<double> us;
    std::int64_t i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        setup.call("force_variable", {{"name", "v0"}, {"value", ++i}});
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report_percentiles(state, us);
}

void BM_BareStubForceVariable(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(setup.sim.grpc_port()),
                                       grpc::InsecureChannelCredentials());
    auto stub = plc_runtime::PlcRuntime::NewStub(channel);
    std::vector<double> us;
    std::int32_t i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        plc_runtime::ForceRequest req;
        req.set_name("v0");
        req.mutable_value()->set_dint_value(++i);
        plc_runtime::ForceResponse resp;
        grpc::ClientContext ctx;
        if (!stub->ForceVariable(&ctx, req, &resp).ok() || !resp.success())
            state.SkipWithError("ForceVariable failed");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report_percentiles(state, us);
}

// For reference: the runtime client alone (no command bridge), waited for on this thread.
void BM_ClientForceVariable(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    std::promise<Result<rpc::PlcRuntimeClient>> connected;
    rpc::PlcRuntimeClient::connect(setup.address, {},
                                   [&](auto r) { connected.set_value(std::move(r)); });
    auto client = connected.get_future().get();
    if (!client) return state.SkipWithError("connect failed");
    std::vector<double> us;
    std::int32_t i = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::promise<bool> answered;
        client->grpc_force_dint("v0", ++i, [&](auto r) { answered.set_value(r && r->success); });
        if (!answered.get_future().get()) state.SkipWithError("ForceVariable failed");
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report_percentiles(state, us);
}

// For reference: a command that sends nothing (get_target_kind), through the same dispatcher.
void BM_DispatcherRoundTrip(benchmark::State& state) {
    Setup setup(static_cast<int>(state.range(0)));
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        setup.call("get_target_kind", nlohmann::json::object());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report_percentiles(state, us);
}

BENCHMARK(BM_DispatcherRoundTrip)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GrpcForceVariable)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientForceVariable)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareStubForceVariable)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
