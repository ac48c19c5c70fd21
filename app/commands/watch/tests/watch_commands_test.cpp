/*
 * Tests watch and force through the in-process harness. Each test compiles a small program with
 * compile_source, advances it one scan at a time with plc_step, and reads rows back through
 * get_watched_variables. The first test also reads the "watch-update" and "runtime-state" events
 * from a subscribed queue. The others check every refusal text of force_variable and
 * unforce_variable, and how a forced value survives scans until it is released.
 */
#include <gtest/gtest.h>

#include "brannox/app/testing/harness.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

// The watch table as it goes out: the text of "watch-update" (tagged values, display texts) and
// the reply of get_watched_variables (plain values), byte for byte.
TEST(WatchTable, GoesOutInItsWireForms) {
    Harness h;
    auto q = h.app().events().subscribe();
    const char* source =
        R"({"fileName":"main.st","source":"PROGRAM Main\nVAR\n  n : DINT := 41;\n  s : STRING := 'a\"b';\n  r : REAL := 0.1;\n  f : BOOL;\nEND_VAR\nn := n + 1;\nEND_PROGRAM\n"})";
    ASSERT_EQ(h.call("compile_source", source).substr(0, 3), "ok:");
    // Two scans take n from 41 to 43, so cycle_count is 2 and the state is paused. f is forced
    // between the scans, so the second scan's table shows it "forced".
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    ASSERT_EQ(h.call("force_variable", R"({"name":"f","value":true})"), "ok:null");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    std::string watch, state;
    // take() drains the whole queue; the last "watch-update" and the last "runtime-state" win.
    for (const auto& item : q->take()) {
        if (item.name == "watch-update") watch = item.text();
        if (item.name == "runtime-state") state = item.text();
    }
    // The event form tags each value with its type and adds a display text. The REAL 0.1 shows as
    // "0.10", and a STRING is quoted with single quotes.
    EXPECT_EQ(
        watch,
        R"([{"name":"n","value":{"Dint":43},"display_value":"43","type_name":"DINT","quality":"good"},)"
        R"({"name":"s","value":{"String":"a\"b"},"display_value":"'a\"b'","type_name":"STRING","quality":"good"},)"
        R"({"name":"r","value":{"Real":0.1},"display_value":"0.10","type_name":"REAL","quality":"good"},)"
        R"({"name":"f","value":{"Bool":true},"display_value":"TRUE","type_name":"BOOL","quality":"forced"}])");
    EXPECT_TRUE(state.starts_with(R"({"state":"paused","cycle_count":2,"last_cycle_ms":)"))
        << state;
    // The reply form writes the REAL's single-precision value widened to double, hence
    // 0.10000000149011612.
    EXPECT_EQ(h.call("get_watched_variables"),
              R"(ok:[{"name":"n","value":43,"type_name":"DINT","quality":"good"},)"
              R"({"name":"s","value":"a\"b","type_name":"STRING","quality":"good"},)"
              R"({"name":"r","value":0.10000000149011612,"type_name":"REAL","quality":"good"},)"
              R"({"name":"f","value":true,"type_name":"BOOL","quality":"forced"}])");
}

// n counts up once per scan, and the array `a` gives the ARRAY refusal case.
constexpr const char* kProgram =
    R"({"fileName":"main.st","source":"PROGRAM Main\nVAR\n  n : DINT;\n  f : BOOL;\n  s : STRING;\n  a : ARRAY[0..1] OF INT;\nEND_VAR\nn := n + 1;\nEND_PROGRAM\n"})";

// The watched row of `name`, in plain form.
nlohmann::json row_of(const Harness& h, const std::string& name) {
    // Returns null when no row has that name.
    for (const auto& row : h.value("get_watched_variables"))
        if (row["name"] == name) return row;
    return nullptr;
}

TEST(Force, RefusalsNameTheVariableAndTheValue) {
    Harness h;
    // Before any compile there is no machine: the table is empty, and both force and release are
    // refused.
    EXPECT_EQ(h.call("get_watched_variables"), "ok:[]");
    EXPECT_EQ(h.call("force_variable", R"({"name":"n","value":1})"), "error:Runtime not running");
    EXPECT_EQ(h.call("unforce_variable", R"({"name":"n"})"), "error:Runtime not running");

    ASSERT_EQ(h.call("compile_source", kProgram).substr(0, 3), "ok:");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    struct Case {
        const char* command;
        const char* args;
        const char* reply;
    } cases[] = {
        {"force_variable", R"({})", "error:command force_variable missing required key name"},
        {"force_variable", R"({"name":"n"})",
         "error:command force_variable missing required key value"},
        {"force_variable", R"({"name":5,"value":1})",
         "error:invalid args `name` for command `force_variable`: invalid type: integer `5`, "
         "expected a string"},
        {"unforce_variable", R"({})", "error:command unforce_variable missing required key name"},
        {"force_variable", R"({"name":"nope","value":1})", "error:Variable 'nope' not found"},
        {"force_variable", R"({"name":"n","value":"7"})",
         R"(error:Cannot force n (DINT) with "7")"},
        {"force_variable", R"({"name":"n","value":2147483648})",
         "error:Cannot force n (DINT) with 2147483648"},
        {"force_variable", R"({"name":"f","value":1})", "error:Cannot force f (BOOL) with 1"},
        {"force_variable", R"({"name":"s","value":null})",
         "error:Cannot force s (STRING) with null"},
        {"force_variable", R"({"name":"a","value":[1,2]})",
         "error:Cannot force a (ARRAY) with [1,2]"},
    };
    // The message after "with" is the offered value re-serialised, e.g. "7" keeps its quotes.
    for (const auto& c : cases) EXPECT_EQ(h.call(c.command, c.args), c.reply) << c.args;
    // Nothing was forced.
    for (const char* name : {"n", "f", "s", "a"}) EXPECT_EQ(row_of(h, name)["quality"], "good");
}

TEST(Force, AForcedValueHoldsThroughScansUntilReleased) {
    Harness h;
    ASSERT_EQ(h.call("compile_source", kProgram).substr(0, 3), "ok:");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    // 5.0 is the whole number 5.
    ASSERT_EQ(h.call("force_variable", R"({"name":"n","value":5.0})"), "ok:null");
    ASSERT_EQ(h.call("force_variable", R"({"name":"s","value":"on"})"), "ok:null");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    EXPECT_EQ(row_of(h, "n"),
              (nlohmann::json{
                  {"name", "n"}, {"value", 5}, {"type_name", "DINT"}, {"quality", "forced"}}));
    EXPECT_EQ(row_of(h, "s")["value"], "on");

    ASSERT_EQ(h.call("unforce_variable", R"({"name":"n"})"), "ok:null");
    // Releasing an unknown name is not an error.
    ASSERT_EQ(h.call("unforce_variable", R"({"name":"nope"})"), "ok:null");  // nothing to release
    ASSERT_EQ(h.call("plc_step"), "ok:null");
    auto n = row_of(h, "n");
    EXPECT_EQ(n["quality"], "good");
    // While forced, the program read 5 and its writes went nowhere: released, the variable is its
    // own value again (1, from the scan before the force), which this scan counted up.
    EXPECT_EQ(n["value"], 2);
    // Only n was released, so s keeps its force.
    EXPECT_EQ(row_of(h, "s")["quality"], "forced");
}

}  // namespace
}  // namespace brannox::app
