// plc_run, plc_stop, plc_step and get_runtime_state through the real dispatcher and compiler.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brannox/app/testing/harness.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

constexpr const char* kCounter =
    R"({"fileName":"main.st","source":"PROGRAM Main\nVAR\n  n : DINT;\nEND_VAR\nn := n + 1;\nEND_PROGRAM\n"})";

constexpr const char* kNoMachine =
    R"(ok:{"state":"stopped","cycle_count":0,"last_cycle_ms":0.0,"avg_cycle_ms":0.0,"max_cycle_ms":0.0,"error_message":null,"cycle_history":[]})";

// Waits (generously: the machine is shared) until the run has made at least `scans` scans.
nlohmann::json wait_for_scans(const Harness& h, std::uint64_t scans) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto status = h.value("get_runtime_state");
    while (status["cycle_count"].get<std::uint64_t>() < scans &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = h.value("get_runtime_state");
    }
    return status;
}

std::int64_t counter_of(const Harness& h) {
    auto rows = h.value("get_watched_variables");
    return rows.at(0).at("value").get<std::int64_t>();
}

TEST(RunControl, RefusalsAnswerTheirTextsAndLeaveNoMachine) {
    Harness h;
    // Before any compile there is nothing to run or step.
    EXPECT_EQ(h.call("plc_run", R"({"config":{"scan_cycle_ms":10,"max_cycle_ms":1000}})"),
              "error:No compiled program. Click Build first.");
    EXPECT_EQ(h.call("plc_step"), "error:No compiled program. Click Build first.");
    EXPECT_EQ(h.call("get_runtime_state"), kNoMachine);

    ASSERT_EQ(h.call("compile_source", kCounter).substr(0, 3), "ok:");
    struct Case {
        const char* args;
        const char* reply;
    } cases[] = {
        {R"({})", "error:command plc_run missing required key config"},
        {R"({"config":{"scan_cycle_ms":10}})",
         "error:invalid args `config` for command `plc_run`: missing field `max_cycle_ms`"},
        {R"({"config":{"scan_cycle_ms":-1,"max_cycle_ms":1000}})",
         "error:invalid args `config` for command `plc_run`: invalid value: integer `-1`, "
         "expected u64"},
        {R"({"config":{"scan_cycle_ms":0,"max_cycle_ms":1000}})",
         "error:Invalid scan cycle: scan_cycle_ms must be at least 1 ms"},
        {R"({"config":{"scan_cycle_ms":10,"max_cycle_ms":0}})",
         "error:Invalid watchdog: max_cycle_ms must be from 1 to 60000 ms"},
        {R"({"config":{"scan_cycle_ms":10,"max_cycle_ms":60001}})",
         "error:Invalid watchdog: max_cycle_ms must be from 1 to 60000 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call("plc_run", c.args), c.reply) << c.args;
    // None of them made a machine or raised the running flag.
    EXPECT_EQ(h.call("get_runtime_state"), kNoMachine);
    EXPECT_EQ(h.call("get_watched_variables"), "ok:[]");
    EXPECT_FALSE(h.state().scan_running->load());
}

TEST(RunControl, RunScansUntilStopAndAStepMakesOneScan) {
    Harness h;
    ASSERT_EQ(h.call("compile_source", kCounter).substr(0, 3), "ok:");
    auto q = h.app().events().subscribe();

    // The array form of the config is read in field order.
    ASSERT_EQ(h.call("plc_run", R"({"config":[1,1000]})"), "ok:null");
    EXPECT_TRUE(h.state().scan_running->load());
    auto running = wait_for_scans(h, 3);
    EXPECT_EQ(running["state"], "running");
    ASSERT_GE(running["cycle_count"].get<std::uint64_t>(), 3u);

    ASSERT_EQ(h.call("plc_stop"), "ok:null");
    EXPECT_FALSE(h.state().scan_running->load());
    auto stopped = h.value("get_runtime_state");
    EXPECT_EQ(stopped["state"], "stopped");
    // Every scan counted n up once; nothing scans after the stop, not even a tick that was due
    // while the stop waited for the machine.
    const auto scans = stopped["cycle_count"].get<std::int64_t>();
    EXPECT_EQ(counter_of(h), scans);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.value("get_runtime_state")["cycle_count"].get<std::int64_t>(), scans);

    // The stop reported itself; the run reported its scans.
    bool saw_stopped = false, saw_watch = false;
    for (const auto& item : q->take()) {
        if (item.name == "watch-update") saw_watch = true;
        if (item.name == "runtime-state" &&
            nlohmann::json::parse(item.text())["state"] == "stopped")
            saw_stopped = true;
    }
    EXPECT_TRUE(saw_watch);
    EXPECT_TRUE(saw_stopped);

    // A single scan of the stopped machine: one more count, and the machine is held.
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    EXPECT_EQ(counter_of(h), scans + 1);
    auto held = h.value("get_runtime_state");
    EXPECT_EQ(held["state"], "paused");
    EXPECT_EQ(held["cycle_count"].get<std::int64_t>(), scans + 1);
    EXPECT_FALSE(h.state().scan_running->load());
}

TEST(RunControl, ANewRunIsAWarmRestartOfTheMachine) {
    Harness h;
    ASSERT_EQ(h.call("compile_source", kCounter).substr(0, 3), "ok:");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    ASSERT_EQ(counter_of(h), 2);
    // The new run keeps n and starts its statistics anew.
    ASSERT_EQ(h.call("plc_run", R"({"config":{"scan_cycle_ms":1,"max_cycle_ms":1000}})"),
              "ok:null");
    wait_for_scans(h, 1);
    ASSERT_EQ(h.call("plc_stop"), "ok:null");
    const auto scans = h.value("get_runtime_state")["cycle_count"].get<std::int64_t>();
    EXPECT_GE(scans, 1);
    EXPECT_EQ(counter_of(h), 2 + scans);
}

}  // namespace
}  // namespace brannox::app
