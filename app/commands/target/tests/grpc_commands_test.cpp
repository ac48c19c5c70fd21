// The gRPC commands in process: against a scripted generic server (what the runtime received,
// byte for byte, and every kind of answer) and against the test runtime's generated service.

#include "brannox/app/target/grpc_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "brannox/app/target/ws_client.hpp"
#include "brannox/app/testing/harness.hpp"
#include "brannox/grpc/messages.hpp"
#include "brannox/runtime_sim/runtime_sim.hpp"
#include "brannox/testing/grpc_peer.hpp"
#include "brannox/testing/loopback.hpp"

namespace brannox::app {
namespace {

using brannox::testing::GrpcReply;
using brannox::testing::ScriptedGrpcServer;
using testing::Harness;
using namespace std::chrono_literals;

// Shortens the process-wide target timeouts for one test and restores the saved values in the
// destructor. The destructor also runs when an ASSERT returns early, so later tests get the normal
// timeouts back. With connect at 1 s and calls at 1.5 s, calls to unreachable or stalled peers
// fail quickly.
struct ShortTimeouts {
    ShortTimeouts() {
        auto& t = target::target_timeouts();
        // The values are saved before they are changed, so the destructor restores the originals.
        saved = t;
        t.grpc_connect = 1000ms;
        t.grpc_call = 1500ms;
    }
    ~ShortTimeouts() { target::target_timeouts() = saved; }
    target::TargetTimeouts saved;
};

// Runs f on the application's runtime with its AppState and blocks the calling thread until the
// spawned task has stored f's result. f must return a value, since the result goes through
// std::promise<R>.
template <typename F>
auto in_state(Harness& h, F f) {
    using R = decltype(f(std::declval<AppState&>()));
    std::promise<R> done;
    // The promise is passed to the coroutine by reference. This holds only because get() below
    // waits for set_value, so done outlives its use in the task.
    h.app().runtime().spawn([](AppState& s, F f, std::promise<R>& done) -> Task<void> {
        done.set_value(f(s));
        co_return;
    }(h.state(), std::move(f), done));
    return done.get_future().get();
}

// The cached address and client; nothing else holds the locks in these tests when they look.
std::pair<std::optional<std::string>, std::optional<RuntimeClient>> cache(Harness& h) {
    std::promise<std::pair<std::optional<std::string>, std::optional<RuntimeClient>>> p;
    h.app().runtime().spawn([](AppState& s, auto& p) -> Task<void> {
        // The address is locked before the client, and the result is only taken once both locks
        // are held.
        auto a = co_await s.grpc_addr->lock();
        auto c = co_await s.grpc_client->lock();
        p.set_value({*a, *c});
    }(h.state(), p));
    return p.get_future().get();
}

// The expected ForceVariable request body. The server's recorded bytes must equal it exactly.
std::string force_bytes(const std::string& name, rpc::VariableValue v) {
    return rpc::encode(rpc::ForceRequest{name, std::move(v)});
}

// The scripted server's default answer, for which force_variable reports ok:null.
const char* kOk = "\x08\x01";

TEST(GrpcCommands, ForcingSendsTheValueOfItsKindAndJudgesTheAnswer) {
    ShortTimeouts quick;
    // The answer is atomic because the server's handler reads it on the server's thread while the
    // test changes it.
    std::atomic<int> answer{0};
    // Step always answers an empty message, which grpc_step reports as "0".
    ScriptedGrpcServer server([&](const std::string& method, const std::string&) {
        if (method.ends_with("/Step")) return GrpcReply::message("");
        switch (answer.load()) {
            case 1:
                return GrpcReply::message(std::string("\x08\x01\x12\x04note", 8));
            case 2:
                return GrpcReply::message(std::string("\x12\x08not here", 10));
            case 3:
                return GrpcReply::message("");
            case 4:
                return GrpcReply::with_status(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
            default:
                return GrpcReply::message(kOk);
        }
    });
    Harness h;
    const std::string addr = server.address();
    // This step caches a client for addr. force_variable and unforce_variable take no address and
    // reach the server through that cached client.
    ASSERT_EQ(h.call("grpc_step", ("{\"addr\":\"" + addr + "\"}").c_str()), "ok:\"0\"");
    ASSERT_EQ(h.call("set_target_kind", R"({"kind":"Grpc"})"), "ok:null");

    using V = rpc::VariableValue;
    // Each JSON value is paired with the VariableValue it must become. Booleans, whole numbers,
    // fractions and strings keep their kind. null, arrays and objects become DINT 0. Whole numbers
    // wrap to 32 bits: 4294967297 becomes 1 and 2147483648 becomes -2147483648. Beyond the float
    // range, 1e39 becomes plus or minus infinity.
    const std::vector<std::pair<const char*, V>> cases = {
        {"true", V::of_bool(true)},
        {"42", V::of_dint(42)},
        {"-7", V::of_dint(-7)},
        {"2.5", V::of_real(2.5f)},
        {"\"abc\"", V::of_string("abc")},
        {"null", V::of_dint(0)},
        {"[1]", V::of_dint(0)},
        {"{}", V::of_dint(0)},
        {"18446744073709551615", V::of_real(18446744073709551616.0f)},
        {"4294967297", V::of_dint(1)},
        {"2147483648", V::of_dint(-2147483648)},
        {"1e39", V::of_real(std::numeric_limits<float>::infinity())},
        {"-1e39", V::of_real(-std::numeric_limits<float>::infinity())},
    };
    for (const auto& [json, expected] : cases) {
        const std::string args = std::string(R"({"name":"relay0","value":)") + json + "}";
        EXPECT_EQ(h.call("force_variable", args.c_str()), "ok:null") << json;
        // Only the last received request is compared, since each call sends exactly one.
        EXPECT_EQ(server.received().back().second, force_bytes("relay0", expected)) << json;
    }
    answer = 1;  // success with a message: success
    EXPECT_EQ(h.call("force_variable", R"({"name":"x","value":1})"), "ok:null");
    answer = 2;  // refused: the runtime's text alone
    EXPECT_EQ(h.call("force_variable", R"({"name":"x","value":1})"), "error:not here");
    answer = 3;  // refused without a text
    // An empty reply is refused with empty text. The request check below confirms the
    // UnforceVariable method and its body.
    EXPECT_EQ(h.call("unforce_variable", R"({"name":"x"})"), "error:");
    EXPECT_EQ(server.received().back(),
              std::make_pair(std::string("/plc_runtime.PlcRuntime/UnforceVariable"),
                             std::string("\x0A\x01x", 3)));
    // A failed gRPC status is reported behind the command's own prefix ("gRPC force failed" or
    // "gRPC unforce failed"), followed by the status text.
    answer = 4;
    EXPECT_EQ(
        h.call("force_variable", R"({"name":"x","value":1})"),
        R"(error:gRPC force failed: status: NotFound, message: "gone", details: b"", metadata: {})");
    EXPECT_EQ(
        h.call("unforce_variable", R"({"name":"x"})"),
        R"(error:gRPC unforce failed: status: NotFound, message: "gone", details: b"", metadata: {})");
    // A failed call leaves the client in the cache.
    EXPECT_TRUE(cache(h).second.has_value());

    // The WebSocket kind takes the other road, even with a client cached.
    ASSERT_EQ(h.call("set_target_kind", R"({"kind":"WebSocket"})"), "ok:null");
    // The request count is taken first, so the check below can show that the WebSocket path sent
    // nothing to this server.
    const auto before = server.received().size();
    EXPECT_EQ(h.call("force_variable", R"({"name":"x","value":"abc"})"),
              "error:Not connected to target");
    EXPECT_EQ(server.received().size(), before);
}

TEST(GrpcCommands, WithoutACachedClientTheGrpcKindForcesTheLocalMachine) {
    Harness h;
    ASSERT_EQ(h.call("set_target_kind", R"({"kind":"Grpc"})"), "ok:null");
    // The target is marked connected, but no client is cached. The Grpc kind then falls back to
    // the local machine, whose runtime is not running.
    in_state(h, [](AppState& s) { return s.target_connected->exchange(true); });
    EXPECT_EQ(h.call("force_variable", R"({"name":"x","value":1})"), "error:Runtime not running");
    EXPECT_EQ(h.call("unforce_variable", R"({"name":"x"})"), "error:Runtime not running");
}

TEST(GrpcCommands, RunControlSendsItsRequestAndAnswersTheStateCode) {
    ShortTimeouts quick;
    // Start answers depending on the JSON in the request: a cycle of 7 gets the reply that reads
    // as state 3 with an error text. Stop always fails, and every other method gets the reply that
    // grpc_step reports as "-3".
    ScriptedGrpcServer server([](const std::string& method, const std::string& request) {
        if (method.ends_with("/Start"))
            return GrpcReply::message(request.find("\"scan_cycle_ms\":7}") != std::string::npos
                                          ? std::string("\x08\x03\x32\x04oops", 8)
                                          : std::string("\x08\x01", 2));
        if (method.ends_with("/Stop"))
            return GrpcReply::with_status(
                grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "not running"));
        return GrpcReply::message(std::string("\x08\xFD\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11));
    });
    Harness h;
    const std::string a = "\"addr\":\"" + server.address() + "\"";
    auto call = [&](const char* cmd, const std::string& extra = "") {
        return h.call(cmd, ("{" + a + extra + "}").c_str());
    };
    // cycleMs accepts 0 through 4294967295 and is sent as {"scan_cycle_ms":N} inside the request.
    EXPECT_EQ(call("grpc_start", ",\"cycleMs\":0"), "ok:\"1\"");
    EXPECT_EQ(server.received().back().second, "\x0A\x13{\"scan_cycle_ms\":0}");
    EXPECT_EQ(call("grpc_start", ",\"cycleMs\":4294967295"), "ok:\"1\"");
    EXPECT_EQ(server.received().back().second, "\x0A\x1C{\"scan_cycle_ms\":4294967295}");
    // A state with an error message is still a state.
    EXPECT_EQ(call("grpc_start", ",\"cycleMs\":7"), "ok:\"3\"");
    // -1, 1.5 and 4294967296 are refused while the arguments are read. The unchanged count shows
    // that none of them reached the server.
    const auto sent = server.received().size();
    for (const char* bad : {",\"cycleMs\":-1", ",\"cycleMs\":1.5", ",\"cycleMs\":4294967296"})
        EXPECT_TRUE(call("grpc_start", bad).starts_with("error:invalid args `cycleMs`")) << bad;
    EXPECT_EQ(server.received().size(), sent);
    EXPECT_EQ(call("grpc_stop"),
              "error:gRPC stop failed: status: FailedPrecondition, message: \"not running\", "
              "details: b\"\", metadata: {}");
    EXPECT_EQ(call("grpc_step"), "ok:\"-3\"");
    EXPECT_EQ(server.received().back(),
              std::make_pair(std::string("/plc_runtime.PlcRuntime/Step"), std::string()));

    // Failed lookups answer the connect error without the command's prefix, and keep the cache.
    const auto before = cache(h);
    // Connecting to this port fails with a transport error, as expected below.
    const auto closed = brannox::testing::free_port();
    EXPECT_EQ(h.call("grpc_step",
                     ("{\"addr\":\"http://127.0.0.1:" + std::to_string(closed) + "\"}").c_str()),
              "error:gRPC connect failed: transport error");
    // The space makes the address an invalid URI. Neither failure replaces the cached address or
    // client.
    EXPECT_EQ(h.call("grpc_step", R"({"addr":"http://127.0.0.1 :1"})"),
              "error:gRPC connect failed: invalid URI");
    const auto after = cache(h);
    EXPECT_EQ(after.first, before.first);
    EXPECT_TRUE(after.second->same_channel(*before.second));
}

// The cache is keyed by the exact address text. A trailing "/" reaches the same server but gets a
// new channel. A successful step also sets target_connected but leaves the target kind at
// WebSocket.
TEST(GrpcCommands, TheCacheReusesItsClientForExactlyItsAddress) {
    ShortTimeouts quick;
    ScriptedGrpcServer server(
        [](const std::string&, const std::string&) { return GrpcReply::message(""); });
    Harness h;
    const std::string addr = server.address();
    auto step = [&](const std::string& a) {
        return h.call("grpc_step", ("{\"addr\":\"" + a + "\"}").c_str());
    };
    EXPECT_FALSE(in_state(h, [](AppState& s) { return s.target_connected->load(); }));
    ASSERT_EQ(step(addr), "ok:\"0\"");
    EXPECT_TRUE(in_state(h, [](AppState& s) { return s.target_connected->load(); }));
    const auto first = cache(h);
    EXPECT_EQ(first.first, addr);
    ASSERT_EQ(step(addr), "ok:\"0\"");
    EXPECT_TRUE(cache(h).second->same_channel(*first.second));
    // Another text for the same runtime is another address.
    ASSERT_EQ(step(addr + "/"), "ok:\"0\"");
    const auto second = cache(h);
    EXPECT_EQ(second.first, addr + "/");
    EXPECT_FALSE(second.second->same_channel(*first.second));
    EXPECT_EQ(h.call("get_target_kind"), "ok:\"WebSocket\"");
}

TEST(GrpcCommands, ConnectTriesTheCachedClientAndMarksTheTargetConnected) {
    ShortTimeouts quick;
    auto script = [](const std::string&, const std::string&) { return GrpcReply::message(""); };
    // The server is held by pointer so it can be destroyed and later restarted on the same port.
    auto server = std::make_unique<ScriptedGrpcServer>(script);
    const int port = server->port();
    Harness h;
    const std::string addr = server->address();
    const std::string args = "{\"addr\":\"" + addr + "\"}";
    const auto connected = [&] { return in_state(h, [](AppState& s) { return s.target_connected->load(); }); };

    ASSERT_EQ(h.call("grpc_connect", args.c_str()), "ok:null");
    EXPECT_TRUE(connected());
    EXPECT_EQ(cache(h).first, addr);
    EXPECT_TRUE(server->received().empty());  // connecting calls no method
    const auto first = cache(h).second;

    // The runtime went away: the cached client is no connection any more.
    server.reset();
    // target_connected is cleared by hand, so the check after the failed connect shows the failure
    // did not set it again.
    in_state(h, [](AppState& s) { return s.target_connected->exchange(false); });
    EXPECT_EQ(h.call("grpc_connect", args.c_str()), "error:gRPC connect failed: transport error");
    EXPECT_FALSE(connected());
    EXPECT_TRUE(cache(h).second->same_channel(*first));

    // Back at the same address: the same client connects again.
    server = std::make_unique<ScriptedGrpcServer>(script, port);
    ASSERT_EQ(h.call("grpc_connect", args.c_str()), "ok:null");
    EXPECT_TRUE(connected());
    EXPECT_TRUE(cache(h).second->same_channel(*first));

    // Failed connects to other addresses, whether invalid or unreachable, leave the cached address
    // unchanged.
    EXPECT_EQ(h.call("grpc_connect", R"({"addr":"http://127.0.0.1 :1"})"),
              "error:gRPC connect failed: invalid URI");
    EXPECT_EQ(h.call("grpc_connect", R"({"addr":"http://127.0.0.1:1"})"),
              "error:gRPC connect failed: transport error");
    EXPECT_EQ(cache(h).first, addr);
}

TEST(GrpcCommands, ParallelLookupsOfTwoAddressesKeepAddressAndClientTogether) {
    ShortTimeouts quick;
    ScriptedGrpcServer a(
        [](const std::string&, const std::string&) { return GrpcReply::message("\x08\x01"); });
    ScriptedGrpcServer b(
        [](const std::string&, const std::string&) { return GrpcReply::message("\x08\x02"); });
    Harness h;
    // In each of ten rounds, six concurrent steps alternate between a and b. Afterwards, the
    // cached client is asked directly and must answer with the status of the server at the cached
    // address: 1 for a, 2 for b. This shows address and client are replaced as a pair.
    for (int round = 0; round < 10; ++round) {
        std::vector<std::future<std::string>> calls;
        for (int i = 0; i < 6; ++i) {
            const std::string addr = (i % 2 ? b : a).address();
            // addr is captured by value because it dies with the loop body. h can be captured by
            // reference because every future is joined with get() before the round ends.
            calls.push_back(std::async(std::launch::async, [&h, addr] {
                return h.call("grpc_step", ("{\"addr\":\"" + addr + "\"}").c_str());
            }));
        }
        for (auto& c : calls) EXPECT_TRUE(c.get().starts_with("ok:"));
        // The cached client answers as the runtime at the cached address does.
        const auto [addr, client] = cache(h);
        ASSERT_TRUE(addr && client);
        std::promise<rpc::RpcResult<rpc::RuntimeState>> p;
        client->step_runtime_rpc([&](auto r) { p.set_value(std::move(r)); });
        auto r = p.get_future().get();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->status, *addr == a.address() ? 1 : 2) << "round " << round;
    }
}

TEST(GrpcCommands, AStalledForceHoldsALookupUntilItEnds) {
    ShortTimeouts quick;
    // ForceVariable never answers, so the call lasts until the 1.5 s call timeout cancels it.
    // Every other method answers state 5.
    ScriptedGrpcServer server([](const std::string& method, const std::string&) {
        if (method.ends_with("/ForceVariable")) return GrpcReply::stall();
        return GrpcReply::message("\x08\x05");
    });
    Harness h;
    const std::string step = "{\"addr\":\"" + server.address() + "\"}";
    ASSERT_EQ(h.call("grpc_step", step.c_str()), "ok:\"5\"");
    ASSERT_EQ(h.call("set_target_kind", R"({"kind":"Grpc"})"), "ok:null");
    auto force = std::async(std::launch::async,
                            [&] { return h.call("force_variable", R"({"name":"x","value":1})"); });
    while (server.received().size() < 2) std::this_thread::sleep_for(5ms);
    auto lookup = std::async(std::launch::async, [&] { return h.call("grpc_step", step.c_str()); });
    // For at least 500 ms, the lookup stays blocked behind the stalled force.
    EXPECT_EQ(lookup.wait_for(500ms), std::future_status::timeout);
    // The force ends as Cancelled by the call timeout. Only then does the lookup finish with the
    // server's state.
    EXPECT_EQ(
        force.get(),
        R"(error:gRPC force failed: status: Cancelled, message: "Timeout expired", details: b"", metadata: {})");
    EXPECT_EQ(lookup.get(), "ok:\"5\"");
}

// The test runtime's generated service, with its log.
struct GrpcRuntime {
    // sim is built from options(), whose log callback appends to lines under m. log() filters
    // under the same mutex.
    runtime_sim::RuntimeSim sim;
    std::mutex m;
    std::vector<nlohmann::json> lines;
    // A runtime that does not start throws, so the test stops instead of running against nothing.
    GrpcRuntime() : sim(options()) {
        if (!sim.start()) throw std::runtime_error("test runtime did not start");
    }
    runtime_sim::RuntimeSimOptions options() {
        runtime_sim::RuntimeSimOptions o;
        o.grpc_port = 0;
        o.log = [this](const nlohmann::json& j) {
            std::lock_guard lk(m);
            lines.push_back(j);
        };
        return o;
    }
    // With grpc_port set to 0, the address uses the port reported by sim.grpc_port() once the
    // runtime has started.
    std::string address() const { return "http://127.0.0.1:" + std::to_string(sim.grpc_port()); }
    // Returns copies of the lines whose "event" equals the argument. Lines without that key count
    // as "".
    std::vector<nlohmann::json> log(const std::string& event) {
        std::lock_guard lk(m);
        std::vector<nlohmann::json> out;
        for (auto& l : lines)
            if (l.value("event", "") == event) out.push_back(l);
        return out;
    }
};

// Declares relay0 and count, the names that the I/O mappings and the forcing below use.
const char* kProgram =
    R"({"source":"PROGRAM Main\nVAR\n  relay0 : BOOL;\n  count : DINT;\nEND_VAR\ncount := count + 1;\nEND_PROGRAM\n","fileName":"main.st"})";

TEST(GrpcCommands, DeploymentToTheTestRuntime) {
    ShortTimeouts quick;
    GrpcRuntime runtime;
    Harness h;
    const std::string addr = runtime.address();
    const std::string deploy_args =
        R"({"addr":")" + addr +
        R"(","ioMappings":[{"variable":"relay0","direction":"output","address":"5","driver_id":"gpio"},)"
        R"({"variable":"count","direction":"input","address":"%IW2","driver_id":"modbus","protocol_address":"{\"unit\":1}"}]})";
    // Deploying before any build is refused, and the mappings in the arguments are not stored.
    EXPECT_EQ(h.call("deploy_via_grpc", deploy_args.c_str()),
              "error:No compiled program. Build first.");
    EXPECT_EQ(h.call("get_io_mappings"), "ok:[]");

    ASSERT_TRUE(h.call("compile_source", kProgram).starts_with("ok:{\"success\":true"));
    const auto reply = h.call("deploy_via_grpc", deploy_args.c_str());
    ASSERT_TRUE(
        reply.starts_with(R"(ok:{"success":true,"message":"Deployed via gRPC","byte_count":)"))
        << reply;
    const auto deploys = runtime.log("deploy");
    ASSERT_EQ(deploys.size(), 1u);
    // What reaches the runtime renames the fields: variable becomes variable_name and driver_id
    // becomes driver. protocol_address becomes connection_json, which is "" when absent. direction
    // is not sent.
    EXPECT_EQ(
        deploys[0]["config"].dump(),
        R"({"io_mappings":[{"address":"5","connection_json":"","driver":"gpio","variable_name":"relay0"},)"
        R"({"address":"%IW2","connection_json":"{\"unit\":1}","driver":"modbus","variable_name":"count"}]})");
    // The variables go out in their declaration order.
    EXPECT_EQ(deploys[0]["variables"], nlohmann::json::array({"relay0", "count"}));
    // A successful deploy switches the kind to Grpc, marks the target connected and caches the
    // deploy address.
    EXPECT_EQ(h.call("get_target_kind"), "ok:\"Grpc\"");
    EXPECT_TRUE(in_state(h, [](AppState& s) { return s.target_connected->load(); }));
    const auto cached = cache(h);
    EXPECT_EQ(cached.first, addr);

    // Run control reuses the deployment's client; forcing goes to the runtime.
    EXPECT_EQ(h.call("grpc_step", ("{\"addr\":\"" + addr + "\"}").c_str()), "ok:\"2\"");
    EXPECT_TRUE(cache(h).second->same_channel(*cached.second));
    EXPECT_EQ(h.call("force_variable", R"({"name":"relay0","value":true})"), "ok:null");
    // An unknown name is refused by the runtime with its own message.
    EXPECT_EQ(h.call("force_variable", R"({"name":"nothing","value":1})"),
              "error:Variable 'nothing' not found");
    EXPECT_EQ(h.call("grpc_start", ("{\"addr\":\"" + addr + "\",\"cycleMs\":5}").c_str()),
              "ok:\"1\"");
    EXPECT_EQ(h.call("grpc_stop", ("{\"addr\":\"" + addr + "\"}").c_str()), "ok:\"0\"");
    EXPECT_EQ(h.call("unforce_variable", R"({"name":"relay0"})"), "ok:null");

    // Refused by the runtime: its message, or the default one; the target stays as it was.
    ASSERT_EQ(h.call("set_target_kind", R"({"kind":"WebSocket"})"), "ok:null");
    // From here, the runtime answers Deploy with a failure carrying this text. The pause comes
    // before the next deploy.
    runtime.sim.control(
        {{"cmd", "grpc"}, {"method", "Deploy"}, {"reply", "fail"}, {"error", "busy"}});
    std::this_thread::sleep_for(100ms);
    // A refused deploy is still an ok reply with success false. It carries the runtime's text, or
    // "Deployed via gRPC" when that text is empty, and leaves the target kind as it was.
    EXPECT_TRUE(h.call("deploy_via_grpc", (R"({"addr":")" + addr + R"("})").c_str())
                    .starts_with(R"(ok:{"success":false,"message":"busy","byte_count":)"));
    runtime.sim.control({{"cmd", "grpc"}, {"method", "Deploy"}, {"reply", "fail"}, {"error", ""}});
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(
        h.call("deploy_via_grpc", (R"({"addr":")" + addr + R"("})").c_str())
            .starts_with(R"(ok:{"success":false,"message":"Deployed via gRPC","byte_count":)"));
    EXPECT_EQ(h.call("get_target_kind"), "ok:\"WebSocket\"");
    // Without ioMappings the stored list is emptied and the runtime gets an empty list.
    EXPECT_EQ(h.call("get_io_mappings"), "ok:[]");

    // Unreachable: the address as sent, and the mappings are replaced all the same.
    const auto closed = "http://127.0.0.1:" + std::to_string(brannox::testing::free_port());
    // An unreachable address is reported as sent. The stored mappings are still replaced, with
    // protocol_address filled in as "". The cached address stays the last one that worked.
    EXPECT_EQ(
        h.call(
            "deploy_via_grpc",
            (R"({"addr":")" + closed +
             R"(","ioMappings":[{"variable":"a","direction":"input","address":"1","driver_id":"gpio"}]})")
                .c_str()),
        "error:gRPC connection to " + closed + " failed: transport error");
    EXPECT_EQ(
        h.call("get_io_mappings"),
        R"(ok:[{"variable":"a","direction":"input","address":"1","driver_id":"gpio","protocol_address":""}])");
    EXPECT_EQ(cache(h).first, addr);
}

}  // namespace
}  // namespace brannox::app
