// Every sample program compiles without errors and runs 100 scans in the machine.
#include <gtest/gtest.h>

#include <map>

#include "brannox/app/files/templates.hpp"
#include "brannox/rt/vm.hpp"
#include "brannox/stc/compiler.hpp"

using namespace brannox;

namespace {

// Compiles the source and fails the test on any error diagnostic, runs the given number of scan
// cycles, then returns the watched variables by name. Any failure returns an empty map, which each
// caller rejects with ASSERT_FALSE(v.empty()).
std::map<std::string, stc::PlcValue> run_scans(const std::string& source, int scans) {
    const stc::CompileResult result = stc::compile(source);
    for (const auto& d : result.diagnostics)
        EXPECT_FALSE(d.is_error()) << d.line << ":" << d.col << " " << d.message;
    EXPECT_TRUE(result.success);
    // With no module nothing can run; the expectations above have already reported the
    // diagnostics.
    if (!result.module) return {};
    rt::Vm vm = rt::Vm::create(*result.module, 10, 1000);
    for (int k = 0; k < scans; ++k) {
        auto stats = vm.run_scan_cycle();
        if (!stats) {
            // Reports which scan failed and stops running further scans.
            ADD_FAILURE() << "scan " << k << ": " << stats.error();
            return {};
        }
    }
    std::map<std::string, stc::PlcValue> values;
    for (const auto& w : vm.watched_variables()) values.emplace(w.name, w.value);
    return values;
}

// The numeric value whatever variant the machine keeps it in.
double number(const stc::PlcValue& v) {
    // Kinds other than these three give -1e9, so an expectation of a number fails when the
    // variable holds another kind.
    switch (v.kind()) {
        case stc::ValueKind::Int:
            return v.as_int();
        case stc::ValueKind::Dint:
            return v.as_dint();
        case stc::ValueKind::Real:
            return v.as_real();
        default:
            return -1e9;
    }
}

}  // namespace

TEST(SamplePrograms, EachCompilesAndRuns100Scans) {
    for (const auto& t : app::sample_templates()) {
        SCOPED_TRACE(t.id);
        const auto v = run_scans(t.source, 100);
        ASSERT_FALSE(v.empty());
        // Four samples get their end values checked; the rest only have to compile and survive 100
        // scans.
        if (t.id == "counter") {
            EXPECT_EQ(number(v.at("cycles")), 100);
            EXPECT_EQ(number(v.at("counter")), 100);
            EXPECT_TRUE(v.at("done").as_bool());
            EXPECT_EQ(number(v.at("direction")), -1);
        } else if (t.id == "traffic-light") {
            EXPECT_EQ(number(v.at("timer")), 100);
            EXPECT_EQ(number(v.at("state")), 0);
            EXPECT_TRUE(v.at("red").as_bool());
        } else if (t.id == "motor-control") {
            EXPECT_EQ(number(v.at("run_time")), 100);
            EXPECT_FALSE(v.at("motor_running").as_bool());
        } else if (t.id == "tank-level") {
            // Filled to just above the upper dead band, then the outlet took over.
            EXPECT_GT(number(v.at("level")), 45.0);
            EXPECT_LT(number(v.at("level")), 55.0);
            EXPECT_TRUE(v.at("heater").as_bool());
        }
    }
}

TEST(SamplePrograms, TrafficLightCyclesThroughItsStates) {
    // Index 1 depends on traffic-light being second in the list, the order
    // Templates.EightSamplesWithTheirLayout checks.
    const auto t = app::sample_templates()[1];
    const auto v = run_scans(t.source, 102);  // 101 scans in state 0, then state 1
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(number(v.at("state")), 1);
    EXPECT_TRUE(v.at("yellow").as_bool());
}
