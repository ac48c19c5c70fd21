// plc_run, plc_stop, plc_step and get_runtime_state through the real dispatcher and compiler.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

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

// Stops the run and waits (up to 5 s) for its reports: the command reports "stopped", and a
// tick the task was waiting for runs one more scan and reports "stopped" again, counting it. (A
// stop that lands between a tick's reports and the task's next look at the flag ends the task
// silently: then there is one report.) Answers the counts of scans in the reports.
std::vector<std::int64_t> stop_and_wait(const Harness& h) {
    auto q = h.app().events().subscribe();
    EXPECT_EQ(h.call("plc_stop"), "ok:null");
    std::vector<std::int64_t> stops;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stops.size() < 2 && std::chrono::steady_clock::now() < until) {
        for (const auto& item : q->take()) {
            if (item.name != "runtime-state") continue;
            auto status = nlohmann::json::parse(item.text());
            if (status["state"] == "stopped") stops.push_back(status["cycle_count"]);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    h.app().events().unsubscribe(q);
    return stops;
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

    auto stops = stop_and_wait(h);
    EXPECT_FALSE(h.state().scan_running->load());
    ASSERT_FALSE(stops.empty());
    EXPECT_LE(stops.back() - stops.front(), 1);
    EXPECT_GE(stops.back() - stops.front(), 0);
    bool saw_watch = false;
    for (const auto& item : q->take()) saw_watch |= item.name == "watch-update";
    EXPECT_TRUE(saw_watch);

    // Then nothing scans; every scan counted n up once.
    auto stopped = h.value("get_runtime_state");
    EXPECT_EQ(stopped["state"], "stopped");
    const auto scans = stopped["cycle_count"].get<std::int64_t>();
    EXPECT_EQ(scans, std::max(stops.front(), stops.back()));
    EXPECT_EQ(counter_of(h), scans);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.value("get_runtime_state")["cycle_count"].get<std::int64_t>(), scans);
    EXPECT_TRUE(q->take().empty());  // no report after the task's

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
    ASSERT_FALSE(stop_and_wait(h).empty());
    const auto scans = h.value("get_runtime_state")["cycle_count"].get<std::int64_t>();
    EXPECT_GE(scans, 1);
    EXPECT_EQ(counter_of(h), 2 + scans);
}

// Holds the machine from a task of its own, as a long command or scan would, until released.
class MachineHeld {
  public:
    explicit MachineHeld(const Harness& h) {
        std::promise<void> held;
        auto taken = held.get_future();
        auto task = [](std::shared_ptr<shell::Shared<std::optional<rt::Vm>>> runtime, std::promise<void> held,
                       std::shared_future<void> release) -> shell::Task<void> {
            auto vm = co_await runtime->lock();
            held.set_value();
            release.wait();  // keeps one worker thread; the other serves the commands
        };
        h.app().runtime().spawn(
            task(h.state().runtime, std::move(held), release_.get_future().share()));
        taken.wait();
    }
    ~MachineHeld() { release(); }
    void release() {
        if (!released_) release_.set_value();
        released_ = true;
    }

  private:
    std::promise<void> release_;
    bool released_ = false;
};

// A command sent without waiting for its reply.
std::future<std::string> send(const Harness& h, const std::string& command, const char* args) {
    auto p = std::make_shared<std::promise<std::string>>();
    h.core->ipc(command, nlohmann::json::parse(args), [p](shell::Reply r) {
        p->set_value(r ? "ok:" + *r : "error:" + r.error());
    });
    return p->get_future();
}

// Run, then Stop while the Run still waits for the machine: the Stop comes last, so the run
// ends, whichever of the two takes the machine first.
TEST(RunControl, AStopSentAfterARunEndsItAlsoWhileTheRunWaitsForTheMachine) {
    Harness h;
    ASSERT_EQ(h.call("compile_source", kCounter).substr(0, 3), "ok:");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    std::future<std::string> run, stop;
    {
        MachineHeld held(h);
        run = send(h, "plc_run", R"({"config":{"scan_cycle_ms":1,"max_cycle_ms":1000}})");
        // The run asks for the machine (its request to end a running scan is up) and waits.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (h.state().scan_interrupts->load() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(h.state().scan_interrupts->load(), 1u);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = send(h, "plc_stop", "{}");
        while (h.state().scan_interrupts->load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), "ok:null");
    EXPECT_EQ(stop.get(), "ok:null");
    EXPECT_FALSE(h.state().scan_running->load());
    // The task the run started ends at its next tick (after at most one more scan).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto stopped = h.value("get_runtime_state");
    EXPECT_EQ(stopped["state"], "stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(h.value("get_runtime_state")["cycle_count"], stopped["cycle_count"]);
}

// A run that the watchdog ends, then a Stop, both before the page reads its events: the page
// still learns of the error, not only of the stop.
TEST(RunControl, ALaggingListenerGetsTheErrorOfARunThatAStopFollows) {
    Harness h;
    ASSERT_EQ(h.call("compile_source",
                     R"({"fileName":"main.st","source":"PROGRAM Main\nVAR\n  n : DINT;\nEND_VAR\n)"
                     R"(WHILE TRUE DO\n  n := n + 1;\nEND_WHILE;\nEND_PROGRAM\n"})")
                  .substr(0, 3),
              "ok:");
    auto q = h.app().events().subscribe();
    ASSERT_EQ(h.call("plc_run", R"({"config":{"scan_cycle_ms":10,"max_cycle_ms":50}})"),
              "ok:null");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (h.state().scan_running->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(h.state().scan_running->load());
    ASSERT_EQ(h.call("plc_stop"), "ok:null");
    std::vector<std::string> states;
    for (const auto& item : q->take()) {
        if (item.name != "runtime-state") continue;
        const auto status = nlohmann::json::parse(item.text());
        states.push_back(status["state"].get<std::string>());
        if (states.back() == "error") {
            EXPECT_TRUE(status["error_message"].get<std::string>().starts_with("Watchdog timeout: "));
        }
    }
    EXPECT_EQ(states, (std::vector<std::string>{"error", "stopped"}));
}

}  // namespace
}  // namespace brannox::app
