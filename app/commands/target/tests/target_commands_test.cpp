// The target commands in process, against the test runtime's core on loopback.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "brannox/app/target/ws_client.hpp"
#include "brannox/app/testing/harness.hpp"
#include "brannox/runtime_sim/runtime_sim.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

// The test runtime with its log kept for the test.
struct Runtime {
    // The simulated runtime. Its log callback fills `lines` under `m`, and count() reads them
    // under the same mutex.
    runtime_sim::RuntimeSim sim;
    std::mutex m;
    std::vector<nlohmann::json> lines;
    std::uint16_t port = 0;

    // start() yields the loopback port or an error text, which is thrown so the test fails at
    // construction.
    Runtime() : sim(options()) {
        auto p = sim.start();
        if (!p) throw std::runtime_error(p.error());
        port = *p;
    }
    runtime_sim::RuntimeSimOptions options() {
        runtime_sim::RuntimeSimOptions o;
        o.log = [this](const nlohmann::json& j) {
            std::lock_guard lk(m);
            lines.push_back(j);
        };
        return o;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Counts the log lines whose "event" equals the given name. Lines without an "event" field
    // compare as "".
    std::size_t count(std::string_view event) {
        std::lock_guard lk(m);
        std::size_t n = 0;
        for (const auto& l : lines) n += l.value("event", "") == event;
        return n;
    }
};

// Runs the coroutine `f` on the app's own runtime against its AppState and blocks the test thread
// until it finishes. `f` becomes a coroutine parameter, so it lives in the frame for the task's
// whole run. The promise is referenced from the test's stack, which stays valid because get()
// waits for set_value.
template <typename F>
void with_state(Harness& h, F f) {
    std::promise<void> done;
    h.app().runtime().spawn([](AppState& s, F f, std::promise<void>& done) -> Task<void> {
        co_await f(s);
        done.set_value();
    }(h.state(), std::move(f), done));
    done.get_future().get();
}

// Only the exact variant names are read: "grpc" and 1 are refused, and the refusals leave the kind
// at WebSocket.
TEST(TargetCommands, KindIsReadExactly) {
    Harness h;
    EXPECT_EQ(h.call("get_target_kind"), "ok:\"WebSocket\"");
    EXPECT_EQ(h.call("set_target_kind", R"({"kind":"grpc"})"),
              "error:invalid args `kind` for command `set_target_kind`: unknown variant `grpc`, "
              "expected one of `WebSocket`, `Grpc`");
    EXPECT_EQ(h.call("set_target_kind", R"({"kind":1})"),
              "error:invalid args `kind` for command `set_target_kind`: invalid type: integer `1`, "
              "expected enum TargetKind");
    EXPECT_EQ(h.call("get_target_kind"), "ok:\"WebSocket\"");
    EXPECT_EQ(h.call("set_target_kind", R"({"kind":"Grpc"})"), "ok:null");
    EXPECT_EQ(h.call("get_target_kind"), "ok:\"Grpc\"");
}

// A stored address with a scheme is reported as-is, but no status request goes out: runtime_state
// stays null.
TEST(TargetCommands, AnAddressWithASchemeIsNotAsked) {
    Harness h;
    Runtime rt;
    const std::string with_scheme = "http://" + rt.address();
    with_state(h, [&](AppState& s) -> Task<void> {
        // Marks the target connected by writing the state directly, without a connect command.
        s.target_connected->store(true);
        auto ip = co_await s.target_ip->lock();
        *ip = with_scheme;
    });
    EXPECT_EQ(h.call("target_status"), "ok:{\"connected\":true,\"ip\":\"" + with_scheme +
                                           "\",\"runtime_state\":null,\"cycle_count\":null}");
    // The pause gives a stray request time to reach the sim's log before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rt.count("request"), 0u);
    // The plain address is asked.
    with_state(h, [&](AppState& s) -> Task<void> {
        auto ip = co_await s.target_ip->lock();
        *ip = rt.address();
    });
    // With the plain address, one request is made and the sim's stopped state and cycle count 0
    // come back.
    EXPECT_EQ(h.call("target_status"), "ok:{\"connected\":true,\"ip\":\"" + rt.address() +
                                           "\",\"runtime_state\":\"stopped\",\"cycle_count\":0}");
    EXPECT_EQ(rt.count("request"), 1u);
}

// 65536 name constants plus a string variable whose text is not among them pushes the count past
// 65536. The deploy is refused before any request, and the target stays disconnected.
TEST(TargetCommands, TooManyStringsAreRefusedBeforeSending) {
    Harness h;
    Runtime rt;
    with_state(h, [](AppState& s) -> Task<void> {
        stc::CompiledProgram p;
        p.instructions = {stc::Instruction(stc::Opcode::Halt)};
        p.name_constants.resize(65536);
        for (std::size_t i = 0; i < p.name_constants.size(); ++i)
            p.name_constants[i] = "c" + std::to_string(i);
        p.variable_slots = {{"s", stc::PlcValue::String("not a constant")}};
        auto cs = co_await s.compile_state->lock();
        cs->program = std::move(p);
    });
    const std::string args = R"({"ip":")" + rt.address() + R"("})";
    EXPECT_EQ(h.call("deploy_to_target", args.c_str()),
              "error:Deploy failed: the program references more than 65536 strings");
    EXPECT_EQ(rt.count("request"), 0u);
    EXPECT_EQ(h.call("target_status"),
              "ok:{\"connected\":false,\"ip\":null,\"runtime_state\":null,\"cycle_count\":null}");
}

}  // namespace
}  // namespace brannox::app
