// Breakpoints, the current line, continue and step of the local machine, through the real
// dispatcher and compiler.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "brannox/app/testing/harness.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

// Lines 8 and 9 hold code; line 2 holds none.
constexpr const char* kProgram =
    R"({"fileName":"main.st","source":"PROGRAM Main\nVAR\n  counter : DINT;\n  flag : BOOL;\nEND_VAR\n\n\ncounter := counter + 1;\nflag := NOT flag;\nEND_PROGRAM\n"})";

// The watch values by name, in plain form.
nlohmann::json values_of(const Harness& h) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& row : h.value("get_watched_variables")) out[row["name"]] = row["value"];
    return out;
}

std::vector<std::string> breakpoint_hits(shell::EventQueue& q) {
    std::vector<std::string> hits;
    for (const auto& item : q.take())
        if (item.name == "breakpoint-hit") hits.push_back(item.text());
    return hits;
}

TEST(Debugger, WithoutAMachineEveryCommandIsRefusedOrEmpty) {
    Harness h;
    ASSERT_EQ(h.call("compile_source", kProgram).substr(0, 3), "ok:");  // builds no machine
    for (const char* command : {"set_breakpoint", "clear_breakpoint"})
        EXPECT_EQ(h.call(command, R"({"line":8})"), "error:No runtime. Compile first.") << command;
    for (const char* command : {"continue_execution", "step_instruction"})
        EXPECT_EQ(h.call(command), "error:No runtime. Compile first.") << command;
    EXPECT_EQ(h.call("get_breakpoints"), "ok:[]");
    EXPECT_EQ(h.call("get_current_pc_line"), "ok:null");

    struct Case {
        const char* args;
        const char* reply;
    } cases[] = {
        {R"({})", "error:command set_breakpoint missing required key line"},
        {R"({"line":-1})",
         "error:invalid args `line` for command `set_breakpoint`: invalid value: integer `-1`, "
         "expected u32"},
        {R"({"line":4294967296})",
         "error:invalid args `line` for command `set_breakpoint`: invalid value: integer "
         "`4294967296`, expected u32"},
        {R"({"line":"8"})",
         "error:invalid args `line` for command `set_breakpoint`: invalid type: string \"8\", "
         "expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.call("set_breakpoint", c.args), c.reply) << c.args;
}

TEST(Debugger, ABreakpointPausesTheScanAndStepAndContinueGoOnFromThere) {
    Harness h;
    ASSERT_EQ(h.call("compile_source", kProgram).substr(0, 3), "ok:");
    ASSERT_EQ(h.call("plc_step"), "ok:null");  // the machine, after one scan
    EXPECT_EQ(values_of(h), (nlohmann::json{{"counter", 1}, {"flag", true}}));

    ASSERT_EQ(h.call("set_breakpoint", R"({"line":9})"), "ok:null");
    ASSERT_EQ(h.call("set_breakpoint", R"({"line":8})"), "ok:null");
    ASSERT_EQ(h.call("set_breakpoint", R"({"line":9})"), "ok:null");  // once only
    EXPECT_EQ(h.call("get_breakpoints"), "ok:[8,9]");
    ASSERT_EQ(h.call("clear_breakpoint", R"({"line":8})"), "ok:null");
    ASSERT_EQ(h.call("clear_breakpoint", R"({"line":2})"), "ok:null");  // none there: no-op
    EXPECT_EQ(h.call("get_breakpoints"), "ok:[9]");

    // The next scan stops before line 9: line 8 has run, line 9 has not.
    auto q = h.app().events().subscribe();
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    EXPECT_EQ(breakpoint_hits(*q),
              std::vector<std::string>{R"({"state":"paused","current_line":9})"});
    EXPECT_EQ(h.call("get_current_pc_line"), "ok:9");
    EXPECT_EQ(values_of(h), (nlohmann::json{{"counter", 2}, {"flag", true}}));
    EXPECT_EQ(h.value("get_runtime_state")["state"], "paused");

    // A step runs line 9, which ends the scan, and pauses before the first line of the next.
    EXPECT_EQ(h.call("step_instruction"), R"(ok:{"state":"paused","current_line":8})");
    EXPECT_EQ(breakpoint_hits(*q),
              std::vector<std::string>{R"({"state":"paused","current_line":8})"});
    EXPECT_EQ(values_of(h), (nlohmann::json{{"counter", 2}, {"flag", false}}));

    // Continue goes on from there up to the breakpoint again.
    EXPECT_EQ(h.call("continue_execution"), R"(ok:{"state":"paused","current_line":9})");
    EXPECT_EQ(breakpoint_hits(*q),
              std::vector<std::string>{R"({"state":"paused","current_line":9})"});
    EXPECT_EQ(values_of(h), (nlohmann::json{{"counter", 3}, {"flag", false}}));

    // Without the breakpoint it ends the paused scan; with no run on, the machine stops, its
    // position at the end of the scan (the last line with code).
    ASSERT_EQ(h.call("clear_breakpoint", R"({"line":9})"), "ok:null");
    EXPECT_EQ(h.call("continue_execution"), R"(ok:{"state":"stopped","current_line":9})");
    EXPECT_EQ(breakpoint_hits(*q), std::vector<std::string>{});
    EXPECT_EQ(h.call("get_current_pc_line"), "ok:9");
    EXPECT_EQ(h.value("get_runtime_state")["state"], "stopped");
    EXPECT_EQ(values_of(h), (nlohmann::json{{"counter", 3}, {"flag", true}}));
}

// `a` was a DINT in the program the run was warm-restarted from and keeps that value, so the
// element store on line 9 fails whenever `go` is on.
constexpr const char* kBefore =
    R"({"fileName":"main.st","source":"PROGRAM Main\nVAR\n  n : DINT;\n  go : BOOL;\n  a : DINT;\nEND_VAR\nn := n + 1;\nEND_PROGRAM\n"})";
constexpr const char* kFailsWhenGo =
    R"({"fileName":"main.st","source":"PROGRAM Main\nVAR\n  n : DINT;\n  go : BOOL;\n  a : ARRAY[0..2] OF DINT;\nEND_VAR\nn := n + 1;\nIF go THEN\n  a[1] := n;\nEND_IF;\nEND_PROGRAM\n"})";

// The scan a run was paused in, finished by a command instead of the scan task, fails: the run
// is over, as when the task's own scan fails. It must not stay "paused", nor keep its running
// flag with no task scanning, nor come back to life at the next single scan.
TEST(Debugger, AScanOfAPausedRunThatFailsEndsTheRun) {
    for (const char* command : {"continue_execution", "step_instruction", "plc_step"}) {
        SCOPED_TRACE(command);
        Harness h;
        ASSERT_EQ(h.call("compile_source", kBefore).substr(0, 3), "ok:");
        ASSERT_EQ(h.call("plc_step"), "ok:null");
        ASSERT_EQ(h.call("compile_source", kFailsWhenGo).substr(0, 3), "ok:");
        ASSERT_EQ(h.call("plc_run", R"({"config":{"scan_cycle_ms":1,"max_cycle_ms":1000}})"),
                  "ok:null");
        // The run pauses before the failing store.
        ASSERT_EQ(h.call("set_breakpoint", R"({"line":9})"), "ok:null");
        ASSERT_EQ(h.call("force_variable", R"({"name":"go","value":true})"), "ok:null");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (h.value("get_runtime_state")["state"] != "paused" &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(h.value("get_runtime_state")["state"], "paused");
        ASSERT_EQ(h.call("get_current_pc_line"), "ok:9");

        auto q = h.app().events().subscribe();
        EXPECT_EQ(h.call(command), "error:StoreArrayIndex: not an array, got DINT");
        std::vector<std::string> states;
        for (const auto& item : q->take())
            if (item.name == "runtime-state") states.push_back(item.text());
        EXPECT_EQ(states, std::vector<std::string>{
                              R"({"state":"error","cycle_count":0,"last_cycle_ms":0.0,)"
                              R"("avg_cycle_ms":0.0,"max_cycle_ms":0.0,"error_message":)"
                              R"("StoreArrayIndex: not an array, got DINT","cycle_history":[]})"});
        EXPECT_FALSE(h.state().scan_running->load());
        EXPECT_NE(h.value("get_runtime_state")["state"], "paused");

        // With the fault gone, a single scan is one scan of a machine that no run scans.
        ASSERT_EQ(h.call("unforce_variable", R"({"name":"go"})"), "ok:null");
        ASSERT_EQ(h.call("clear_breakpoint", R"({"line":9})"), "ok:null");
        const auto count = h.value("get_runtime_state")["cycle_count"].get<std::uint64_t>();
        ASSERT_EQ(h.call("plc_step"), "ok:null");
        auto after = h.value("get_runtime_state");
        EXPECT_EQ(after["state"], "paused");
        EXPECT_EQ(after["cycle_count"].get<std::uint64_t>(), count + 1);
        EXPECT_FALSE(h.state().scan_running->load());
    }
}

}  // namespace
}  // namespace brannox::app
