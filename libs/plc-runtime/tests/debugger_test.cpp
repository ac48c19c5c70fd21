// Breakpoints by source line, single steps and continue.
#include <gtest/gtest.h>

#include "run_helpers.hpp"

namespace brannox::rt::testing {
namespace {

using O = Opcode;
using Kind = DebugOutcome::Kind;

// Line 1: x := 1;  (line 2 is a comment)  line 3: x := x + 1;  line 4: y := x;  line 5: Halt
// Instructions: 0-1 line 1, 2-5 line 3, 6-7 line 4, 8 line 5.
struct Fixture {
    Fixture() {
        ProgramBuilder b;
        x = b.slot("x", PlcValue::Dint(0));
        y = b.slot("y", PlcValue::Dint(0));
        b.line(1).op(O::PushDint, 1).op(O::StoreVar, x);
        b.line(3).op(O::LoadVar, x).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, x);
        b.line(4).op(O::LoadVar, x).op(O::StoreVar, y);
        b.line(5).op(O::Halt);
        vm.emplace(b.build(), RuntimeConfig{10, 100000});
    }
    DebugOutcome resume() {
        auto r = vm->resume();
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : DebugOutcome{};
    }
    DebugOutcome step() {
        auto r = vm->step();
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : DebugOutcome{};
    }
    PlcValue value(std::int32_t slot) const { return vm->memory().own_value(slot); }
    std::optional<Vm> vm;
    std::int32_t x = 0, y = 0;
};

TEST(Debugger, BreakpointLines) {
    Fixture f;
    f.vm->set_breakpoint_line(2);  // a comment line has no instructions
    EXPECT_TRUE(f.vm->breakpoint_lines().empty());
    f.vm->set_breakpoint_line(3);
    f.vm->set_breakpoint_line(4);
    f.vm->set_breakpoint_line(3);
    EXPECT_EQ(f.vm->breakpoint_lines(), (std::vector<std::uint64_t>{3, 4}));
    f.vm->clear_breakpoint_line(3);
    EXPECT_EQ(f.vm->breakpoint_lines(), (std::vector<std::uint64_t>{4}));
    f.vm->clear_breakpoint_line(9);
    EXPECT_EQ(f.vm->breakpoint_lines(), (std::vector<std::uint64_t>{4}));
}

TEST(Debugger, NewMachineIsOnTheLineOfInstructionZero) {
    Fixture f;
    EXPECT_EQ(f.vm->current_line(), 1u);
}

TEST(Debugger, BreakpointStopsAtTheFirstInstructionOfItsLine) {
    Fixture f;
    f.vm->set_breakpoint_line(3);
    EXPECT_EQ(f.resume(), (DebugOutcome{Kind::BreakpointHit, 2}));
    EXPECT_EQ(f.vm->current_line(), 3u);
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(1));
}

TEST(Debugger, BreakpointOnInstructionZeroStopsBeforeAnything) {
    Fixture f;
    f.vm->set_breakpoint_line(1);
    EXPECT_EQ(f.resume(), (DebugOutcome{Kind::BreakpointHit, 0}));
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(0));
    // And a scan ends there at once, without error.
    ASSERT_TRUE(f.vm->run_scan_cycle().ok());
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(0));
}

TEST(Debugger, ContinueMovesFromBreakpointToBreakpoint) {
    Fixture f;
    f.vm->set_breakpoint_line(3);
    f.vm->set_breakpoint_line(4);
    EXPECT_EQ(f.resume(), (DebugOutcome{Kind::BreakpointHit, 2}));
    // The rest of line 3 runs; the next stop is line 4, not line 3's second instruction.
    EXPECT_EQ(f.resume(), (DebugOutcome{Kind::BreakpointHit, 6}));
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(2));
    EXPECT_EQ(f.value(f.y), PlcValue::Dint(0));
    EXPECT_EQ(f.resume().kind, Kind::Completed);
    EXPECT_EQ(f.value(f.y), PlcValue::Dint(2));
    EXPECT_EQ(f.vm->current_line(), 5u);
    // After Completed the next run starts at instruction 0 with cleared stacks.
    EXPECT_EQ(f.resume(), (DebugOutcome{Kind::BreakpointHit, 2}));
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(1));
    EXPECT_EQ(f.vm->operand_stack_size(), 0u);
}

TEST(Debugger, StepWalksInstructionByInstruction) {
    Fixture f;
    std::vector<std::uint64_t> pcs;
    std::vector<std::uint64_t> lines;
    for (int i = 0; i < 9; ++i) {
        auto o = f.step();
        EXPECT_EQ(o.kind, Kind::Paused);
        pcs.push_back(f.vm->current_pc());
        lines.push_back(f.vm->current_line().value_or(0));
    }
    EXPECT_EQ(pcs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 8}));
    EXPECT_EQ(lines, (std::vector<std::uint64_t>{1, 3, 3, 3, 3, 4, 4, 5, 5}));
    EXPECT_EQ(f.value(f.y), PlcValue::Dint(2));
    // The step that ended the program leaves the next run to start over.
    EXPECT_EQ(f.step().kind, Kind::Paused);
    EXPECT_EQ(f.vm->current_pc(), 1u);
    EXPECT_EQ(f.step().kind, Kind::Paused);
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(1));
}

TEST(Debugger, StepFromABreakpointExecutesIt) {
    Fixture f;
    f.vm->set_breakpoint_line(1);
    EXPECT_EQ(f.step(), (DebugOutcome{Kind::BreakpointHit, 0}));
    EXPECT_EQ(f.step(), (DebugOutcome{Kind::Paused, 1}));
    EXPECT_EQ(f.step(), (DebugOutcome{Kind::Paused, 2}));
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(1));
}

TEST(Debugger, LoneHalt) {
    ProgramBuilder b;
    b.line(7).op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{});
    auto s = vm.step();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->kind, Kind::Paused);
    EXPECT_EQ(vm.current_line(), 7u);
    auto r = vm.resume();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, Kind::Completed);
}

TEST(Debugger, ErrorDuringResumeNamesTheFailingLine) {
    ProgramBuilder b;
    b.line(1).op(O::PushDint, 1);
    b.line(2).op(O::PushBool, 1).op(O::Neg);
    b.line(3).op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{});
    auto r = vm.resume();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Neg: invalid type Bool(true)");
    EXPECT_EQ(vm.current_line(), 2u);
    // The next run starts at instruction 0 again.
    auto s = vm.step();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(vm.current_pc(), 1u);
    EXPECT_EQ(vm.operand_stack_size(), 1u);
}

TEST(Debugger, ContinueFromABreakpointHitByAScan) {
    Fixture f;
    f.vm->set_breakpoint_line(4);
    ASSERT_TRUE(f.vm->run_scan_cycle().ok());
    EXPECT_EQ(f.value(f.y), PlcValue::Dint(0));
    EXPECT_EQ(f.resume().kind, Kind::Completed);  // runs the rest of that scan
    EXPECT_EQ(f.value(f.y), PlcValue::Dint(2));
}

TEST(Debugger, ContinueIsBounded) {
    ProgramBuilder b;
    b.line(1).op(O::PushDint, 0).op(O::StoreIo, 0x31000000);
    b.line(2).op(O::Jump, 0);  // an endless loop
    Vm vm(b.build(), RuntimeConfig{});
    vm.set_debug_run_limit(10000);
    auto r = vm.resume();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, Kind::Paused);
    EXPECT_EQ(vm.current_line(), 2u);
}

TEST(Debugger, PauseBetweenAnElementStoreAndItsStoreVarShowsTheVariable) {
    // a[0] := 5 stepped one instruction at a time: the variable keeps its value until the
    // StoreVar runs.
    ProgramBuilder b;
    const auto a = b.slot("a", PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
    b.op(O::LoadVar, a).op(O::PushDint, 0).op(O::PushDint, 5).op(O::StoreArrayIndex);
    b.op(O::StoreVar, a);
    Vm vm(b.build(), RuntimeConfig{});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(vm.step().ok());
    EXPECT_EQ(vm.memory().own_value(a), PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
    ASSERT_TRUE(vm.step().ok());
    EXPECT_EQ(vm.memory().own_value(a), PlcValue::Array({PlcValue::Dint(5), PlcValue::Dint(2)}));
}

}  // namespace
}  // namespace brannox::rt::testing
