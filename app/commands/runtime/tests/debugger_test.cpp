// Breakpoints, the current line, continue and step of the local machine, through the real
// dispatcher and compiler.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace brannox::app
