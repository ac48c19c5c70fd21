// Scan cycle: statistics, history, watchdog, bounded stacks and warm restart.
#include <gtest/gtest.h>

#include "run_helpers.hpp"

namespace brannox::rt::testing {
namespace {

using O = Opcode;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

stc::CompiledProgram tiny_program() {
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.op(O::LoadVar, x).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, x).op(O::Halt);
    return b.build();
}

TEST(ScanCycle, FirstScanStatistics) {
    FakeClock clock;
    clock.step_per_read(microseconds(1500));  // each scan measures exactly 1.5 ms
    Vm vm(tiny_program(), RuntimeConfig{10, 100}, clock.source());
    EXPECT_EQ(vm.run_state().name(), "stopped");
    auto r = vm.run_scan_cycle();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->cycle_count, 1u);
    EXPECT_DOUBLE_EQ(r->last_cycle_ms, 1.5);
    EXPECT_DOUBLE_EQ(r->avg_cycle_ms, 1.5);
    EXPECT_DOUBLE_EQ(r->max_cycle_ms, 1.5);
    EXPECT_EQ(r->cycle_history, std::vector<double>{1.5});
    EXPECT_EQ(vm.run_state().name(), "running");
}

TEST(ScanCycle, HistoryKeepsTheLatest200) {
    FakeClock clock;
    Vm vm(tiny_program(), RuntimeConfig{10, 1000}, clock.source());
    CycleStats last;
    for (int i = 1; i <= 201; ++i) {
        clock.step_per_read(microseconds(i));  // scan i lasts i microseconds
        auto r = vm.run_scan_cycle();
        ASSERT_TRUE(r.ok());
        last = *r;
    }
    EXPECT_EQ(last.cycle_count, 201u);
    ASSERT_EQ(last.cycle_history.size(), 200u);
    EXPECT_DOUBLE_EQ(last.cycle_history.front(), 0.002);
    EXPECT_DOUBLE_EQ(last.cycle_history.back(), 0.201);
    EXPECT_DOUBLE_EQ(last.max_cycle_ms, 0.201);
    EXPECT_NEAR(last.avg_cycle_ms, 0.101, 1e-12);
    EXPECT_EQ(vm.stats().cycle_history, last.cycle_history);
}

TEST(ScanCycle, WatchdogTripsOnlyAboveTheLimit) {
    FakeClock clock;
    Vm vm(tiny_program(), RuntimeConfig{10, 2}, clock.source());
    clock.step_per_read(microseconds(2000));  // exactly the limit passes
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    clock.step_per_read(microseconds(2001));
    auto r = vm.run_scan_cycle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Watchdog timeout: 2.00ms");
    EXPECT_EQ(vm.run_state().kind, RunState::Kind::Error);
    EXPECT_EQ(vm.run_state().error, "Cycle time 2.00ms exceeded watchdog 2ms");
    EXPECT_EQ(vm.stats().cycle_count, 2u);  // the tripping scan is counted
    EXPECT_DOUBLE_EQ(vm.stats().max_cycle_ms, 2.001);
    // The scan's own work stays; the next scan runs again.
    EXPECT_EQ(vm.memory().own_value(0), PlcValue::Dint(2));
    clock.step_per_read(microseconds(10));
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.run_state().name(), "running");
}

TEST(ScanCycle, WatchdogLimitZeroTripsAtTheFirstMeasurableScan) {
    FakeClock clock;
    Vm vm(tiny_program(), RuntimeConfig{10, 0}, clock.source());
    clock.step_per_read(nanoseconds(999));  // less than a whole microsecond: t = 0
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    clock.step_per_read(microseconds(1));
    auto r = vm.run_scan_cycle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Watchdog timeout: 0.00ms");
    EXPECT_EQ(vm.run_state().error, "Cycle time 0.00ms exceeded watchdog 0ms");
}

TEST(ScanCycle, FailedInstructionChangesNoStatistics) {
    FakeClock clock;
    clock.step_per_read(microseconds(100));
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.op(O::PushDint, 7).op(O::StoreVar, x).op(O::PushBool, 1).op(O::Neg);
    Vm vm(b.build(), RuntimeConfig{10, 100}, clock.source());
    auto r = vm.run_scan_cycle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Neg: invalid type Bool(true)");
    EXPECT_EQ(vm.stats().cycle_count, 0u);
    EXPECT_TRUE(vm.stats().cycle_history.empty());
    EXPECT_EQ(vm.run_state().name(), "running");
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(7));  // partial effects stay
    EXPECT_EQ(vm.operand_stack_size(), 0u);
}

TEST(ScanCycle, EmptyProgramCompletes) {
    Vm vm(stc::CompiledProgram{}, RuntimeConfig{10, 100});
    auto r = vm.run_scan_cycle();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->cycle_count, 1u);
    EXPECT_FALSE(vm.current_line().has_value());
}

// WHILE %IX0 DO END_WHILE; x := x + 1
stc::CompiledProgram loop_while_input() {
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.op(O::LoadIo, 0).op(O::JumpIfFalse, 2).op(O::Jump, -2);
    b.op(O::LoadVar, x).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, x);
    return b.build();
}

TEST(ScanCycle, EndlessLoopIsEndedByTheWatchdog) {
    FakeClock clock;
    clock.step_per_read(std::chrono::milliseconds(1));
    Vm vm(loop_while_input(), RuntimeConfig{10, 50}, clock.source());
    vm.write_io(IoImage::Input, 0, PlcValue::Bool(true));
    auto r = vm.run_scan_cycle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Watchdog timeout: 51.00ms");
    EXPECT_EQ(vm.run_state().error, "Cycle time 51.00ms exceeded watchdog 50ms");
    EXPECT_EQ(vm.stats().cycle_count, 1u);
    // The machine stays usable: once the input drops, scans complete again.
    vm.write_io(IoImage::Input, 0, PlcValue::Bool(false));
    clock.step_per_read(microseconds(5));
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(0), PlcValue::Dint(1));
    EXPECT_EQ(vm.run_state().name(), "running");
    EXPECT_EQ(vm.operand_stack_size(), 0u);
}

TEST(ScanCycle, EndlessRecursionThroughCallsIsBounded) {
    // P: CallPou P; CallPou P; Halt  -- a call tree that would never end.
    ProgramBuilder b("P");
    const auto name = b.constant("P");
    b.op(O::CallPou, name).op(O::CallPou, name).op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    auto r = vm.run_scan_cycle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Call stack overflow: more than 1024 nested POU calls");
    // The next scan starts with empty stacks again.
    auto again = vm.run_scan_cycle();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(vm.call_depth(), kMaxCallDepth);
}

TEST(ScanCycle, OperandStackIsCapped) {
    ProgramBuilder b;
    b.op(O::PushDint, 1).op(O::Jump, -1);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    auto r = vm.run_scan_cycle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Operand stack overflow: more than 65536 values");
    EXPECT_EQ(vm.operand_stack_size(), kMaxOperandStack);
}

TEST(ScanCycle, CallsWithArgumentsKeepMemoryFlat) {
    // Main: Sub(1, 2); y := 5; Halt.  Sub: x := x + 1; Halt (back to the caller).
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    const auto y = b.slot("y", PlcValue::Dint(0));
    const auto sub = b.constant("Sub");
    b.op(O::PushDint, 1).op(O::PushDint, 2).op(O::CallPou, sub);
    b.op(O::PushDint, 5).op(O::StoreVar, y).op(O::Halt);
    const auto start = b.here();
    b.op(O::LoadVar, x).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, x).op(O::Halt);
    b.pou("Main", 0).pou("Sub", start);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    for (int i = 0; i < 1000000; ++i) {
        auto r = vm.run_scan_cycle();
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_EQ(vm.operand_stack_size(), 0u);
        ASSERT_EQ(vm.call_depth(), 0u);
    }
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(1000000));
    EXPECT_EQ(vm.memory().own_value(y), PlcValue::Dint(5));
}

TEST(ScanCycle, ReturnInsideACalledPouGoesBack) {
    ProgramBuilder b;
    const auto y = b.slot("y", PlcValue::Dint(0));
    const auto sub = b.constant("Sub");
    b.op(O::CallPou, sub).op(O::CallPou, sub).op(O::Halt);
    const auto start = b.here();
    b.op(O::LoadVar, y).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, y);
    b.op(O::PushDint, 99).op(O::Return);  // RETURN with a value nobody reads
    b.pou("Main", 0).pou("Sub", start);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(y), PlcValue::Dint(2));
    EXPECT_EQ(vm.operand_stack_size(), 0u);
}

TEST(ScanCycle, CallsThatLeaveTheProgramEndTheRun) {
    // A return to just past the last instruction, and a POU whose start lies beyond the
    // program, both end the run normally.
    ProgramBuilder b;
    const auto y = b.slot("y", PlcValue::Dint(0));
    const auto last = b.constant("Last");
    b.op(O::PushDint, 1).op(O::StoreVar, y).op(O::Jump, 3);
    const auto sub = b.here();
    b.op(O::PushDint, 2).op(O::Return);
    b.op(O::CallPou, last);  // returns to the end of the program
    b.pou("Main", 0).pou("Last", sub);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    auto r = vm.run_scan_cycle();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(vm.current_pc(), sub + 1);  // the Return that ended the run
    EXPECT_EQ(vm.memory().own_value(y), PlcValue::Dint(1));

    ProgramBuilder c;
    const auto name = c.constant("Far");
    c.op(O::CallPou, name).op(O::PushDint, 5);
    c.pou("Main", 0).pou("Far", 1000);
    Vm vm2(c.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm2.run_scan_cycle().ok());
    EXPECT_EQ(vm2.operand_stack_size(), 0u);  // PushDint 5 never ran
}

TEST(ScanCycle, BreakpointPausesTheScanAndTheNextScanFinishesIt) {
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.line(1).op(O::PushDint, 1).op(O::StoreVar, x);
    b.line(2).op(O::PushDint, 2).op(O::StoreVar, x);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    vm.set_breakpoint_line(2);
    auto r = vm.run_scan_cycle();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->cycle_count, 0u);
    EXPECT_EQ(vm.run_state().kind, RunState::Kind::Paused);
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(1));
    EXPECT_EQ(vm.current_line(), 2u);
    // A further scan goes on from the breakpoint to the end.
    r = vm.run_scan_cycle();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->cycle_count, 1u);
    EXPECT_EQ(vm.run_state().kind, RunState::Kind::Running);
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(2));
    vm.set_breakpoint_line(1);  // on instruction 0: the scan pauses before anything
    vm.write_io(IoImage::Output, 0, PlcValue::Dint(0));
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(2));
    EXPECT_EQ(vm.current_pc(), 0u);
}

TEST(ScanCycle, InterruptRequestEndsAnEndlessScanWithoutCountingIt) {
    ProgramBuilder b;
    b.line(1).op(O::Jump, 0);
    Vm vm(b.build(), RuntimeConfig{10, 60000});
    auto requests = std::make_shared<InterruptRequests>(1);
    vm.set_interrupt_requests(requests);
    auto r = vm.run_scan_cycle();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(vm.run_state().kind, RunState::Kind::Stopped);
    EXPECT_EQ(r->cycle_count, 0u);
}

// The timer, counter and edge instances of a program: t(IN := TRUE, PT := T#10s),
// c(CU := %IX0, PV := 5), r(CLK := TRUE).
stc::CompiledProgram fb_program(PlcValue x_initial, int timers) {
    ProgramBuilder b;
    b.slot("x", std::move(x_initial));
    const auto q = b.slot("t.Q", PlcValue::Bool(false));
    const auto et = b.slot("t.ET", PlcValue::Time(0));
    for (int i = 0; i < timers; ++i) {
        b.op(O::PushTime, 10000).op(O::PushBool, 1).op(O::TonCall, i);
        b.op(O::StoreVar, q).op(O::StoreVar, et);
    }
    b.op(O::PushDint, 5).op(O::PushBool, 0).op(O::LoadIo, 0).op(O::CtuCall, 0);
    b.op(O::Halt);
    return b.build();
}

TEST(WarmRestart, KeepsValuesByNameAndInstancesByPosition) {
    FakeClock clock;
    Vm old(fb_program(PlcValue::Int(5), 2), RuntimeConfig{10, 100000}, clock.source());
    ASSERT_TRUE(old.run_scan_cycle().ok());
    clock.advance_ms(4000);
    for (bool cu : {true, false, true}) {
        old.write_io(IoImage::Input, 0, PlcValue::Bool(cu));
        ASSERT_TRUE(old.run_scan_cycle().ok());
    }
    ASSERT_TRUE(old.vm_force_variable("x", PlcValue::Int(77)).ok());
    old.set_breakpoint_line(1);

    // The new program declares x as REAL, adds z and has a single timer.
    stc::CompiledProgram next = fb_program(PlcValue::Real(0.0f), 1);
    next.variable_slots.push_back({"z", PlcValue::Dint(42)});
    Vm vm = Vm::warm_restart(old, next, RuntimeConfig{20, 500});

    EXPECT_EQ(vm.memory().own_value(0), PlcValue::Int(5));    // old value, old type
    EXPECT_FALSE(vm.memory().is_forced(0));                   // forces are gone
    EXPECT_EQ(vm.memory().own_value(3), PlcValue::Dint(42));  // new variable: initial value
    EXPECT_TRUE(vm.breakpoint_lines().empty());
    EXPECT_EQ(vm.config().max_cycle_ms, 500u);
    ASSERT_EQ(vm.timers().size(), 2u);  // extra saved instances are kept
    ASSERT_EQ(vm.counters().size(), 1u);
    EXPECT_EQ(vm.counters()[0].cv, 2);
    // The timer goes on timing across the restart.
    clock.advance_ms(6000);
    vm.write_io(IoImage::Input, 0, PlcValue::Bool(false));
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(1), PlcValue::Bool(true));
    EXPECT_EQ(vm.memory().own_value(2), PlcValue::Time(10000));
}

TEST(WarmRestart, SlotsSharingANameTakeTheLastSavedValue) {
    ProgramBuilder b;
    b.slot("_case_sel", PlcValue::Dint(1));
    b.slot("_case_sel", PlcValue::Dint(2));
    Vm old(b.build(), RuntimeConfig{});
    Vm vm = Vm::warm_restart(old, b.build(), RuntimeConfig{});
    EXPECT_EQ(vm.memory().own_value(0), PlcValue::Dint(2));
    EXPECT_EQ(vm.memory().own_value(1), PlcValue::Dint(2));  // initial value of the new slot
}

}  // namespace
}  // namespace brannox::rt::testing

namespace brannox::rt::testing {
namespace {

using O = Opcode;

// WHILE x < 10 DO END_WHILE: the jump back goes straight into the fused test.
TEST(ScanCycle, EndlessLoopThroughAFusedTestIsEndedByTheWatchdog) {
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.op(O::LoadVar, x).op(O::PushDint, 10).op(O::Lt).op(O::JumpIfFalse, 2).op(O::Jump, -4);
    FakeClock clock;
    clock.step_per_read(std::chrono::milliseconds(1));
    Vm vm(b.build(), RuntimeConfig{10, 50}, clock.source());
    auto r = vm.run_scan_cycle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Watchdog timeout: 51.00ms");
    EXPECT_EQ(vm.operand_stack_size(), 0u);
}

TEST(ScanCycle, JumpIntoTheMiddleOfAFusedSequenceAndForcedSlots) {
    // Jump +2 lands on PushDint 1 of `LoadVar x; PushDint 1; Add; StoreVar y`, which then runs
    // with the 40 pushed before: y = 41. Then z := x + 1 with x forced to 7.
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(2));
    const auto y = b.slot("y", PlcValue::Int(0));
    const auto z = b.slot("z", PlcValue::Dint(0));
    b.op(O::PushDint, 40).op(O::Jump, 2);
    b.op(O::LoadVar, x).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, y);
    b.op(O::LoadVar, x).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, z).op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(y), PlcValue::Int(41));
    EXPECT_EQ(vm.memory().own_value(z), PlcValue::Dint(3));
    ASSERT_TRUE(vm.vm_force_variable("x", PlcValue::Dint(7)).ok());
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(z), PlcValue::Dint(8));
    ASSERT_TRUE(vm.vm_force_variable("z", PlcValue::Dint(-1)).ok());  // stores are dropped
    vm.vm_unforce_variable("x");
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(z), PlcValue::Dint(8));
    EXPECT_EQ(vm.operand_stack_size(), 0u);
}

// A program of many more instructions than the machine decodes between two give-backs of the
// instructions' pages: every instruction decoded, an element store whose variable's store is
// the next instruction found in place wherever it lies, and all decoded again from the ops
// when a force changes a slot's loads and stores.
TEST(ScanCycle, ALongProgramIsDecodedWholeAndAgainOnAForce) {
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    const auto arr = b.slot("arr", PlcValue::Array({PlcValue::Dint(0), PlcValue::Dint(0)}));
    constexpr int kStatements = 70000;  // four instructions each
    for (int i = 0; i < kStatements; ++i) {
        b.op(O::LoadVar, x).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, x);
        // `arr[1] := x` now and then, its two last instructions in every position.
        if (i % 16381 == 0)
            b.op(O::LoadVar, arr)
                .op(O::PushDint, 1)
                .op(O::LoadVar, x)
                .op(O::StoreArrayIndex)
                .op(O::StoreVar, arr);
    }
    b.op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(kStatements));
    EXPECT_EQ(vm.memory().own_value(arr),
              PlcValue::Array({PlcValue::Dint(0), PlcValue::Dint(65525)}));
    ASSERT_TRUE(vm.vm_force_variable("x", PlcValue::Dint(5)).ok());
    ASSERT_TRUE(vm.run_scan_cycle().ok());  // loads read 5, stores are dropped
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(kStatements));
    EXPECT_EQ(vm.memory().own_value(arr), PlcValue::Array({PlcValue::Dint(0), PlcValue::Dint(5)}));
    vm.vm_unforce_variable("x");
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    EXPECT_EQ(vm.memory().own_value(x), PlcValue::Dint(2 * kStatements));
    EXPECT_EQ(vm.memory().own_value(arr),
              PlcValue::Array({PlcValue::Dint(0), PlcValue::Dint(kStatements + 65525)}));
    EXPECT_EQ(vm.operand_stack_size(), 0u);
}

}  // namespace
}  // namespace brannox::rt::testing
