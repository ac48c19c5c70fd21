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

// Each instruction has the line of its first line-map entry, whatever the order of the map;
// an instruction without an entry has no line (a step passes over it), a second entry of an
// instruction and an entry past the program's end still take breakpoints.
TEST(Debugger, LinesOfTheLineMapInAnyOrder) {
    using E = stc::LineMapEntry;
    const std::vector<std::vector<E>> maps = {
        {{0, 1}, {1, 1}, {3, 3}, {4, 3}, {4, 7}, {5, 3}, {6, 5}, {99, 8}},
        {{99, 8}, {6, 5}, {1, 1}, {0, 1}, {4, 3}, {3, 3}, {5, 3}, {4, 7}},
    };
    for (const auto& map : maps) {
        SCOPED_TRACE(map.front().instruction);
        const auto machine = [&] {
            ProgramBuilder b;
            const auto x = b.slot("x", PlcValue::Dint(0));
            b.op(O::PushDint, 1).op(O::StoreVar, x).op(O::LoadVar, x).op(O::PushDint, 1);
            b.op(O::Add).op(O::StoreVar, x).op(O::Halt);
            stc::CompiledProgram p = b.build();
            p.line_map.assign(map.begin(), map.end());
            return Vm(std::move(p), RuntimeConfig{10, 100000});
        };
        Vm all = machine();
        for (std::uint64_t line : {1, 2, 3, 5, 7, 8}) all.set_breakpoint_line(line);
        EXPECT_EQ(all.breakpoint_lines(), (std::vector<std::uint64_t>{1, 3, 5, 8}));
        struct Case {
            std::uint64_t line, hit, line_there, step_to;
        };
        for (const Case c : {Case{1, 0, 1, 3}, Case{3, 3, 3, 0}, Case{7, 4, 3, 0}, Case{5, 6, 5, 0}}) {
            SCOPED_TRACE(c.line);
            Vm vm = machine();
            vm.set_breakpoint_line(c.line);
            auto hit = vm.resume();
            ASSERT_TRUE(hit.ok()) << hit.error();
            EXPECT_EQ(*hit, (DebugOutcome{Kind::BreakpointHit, c.hit}));
            EXPECT_EQ(vm.current_line(), c.line_there);
            vm.clear_breakpoint_line(c.line);
            auto step = vm.step();
            ASSERT_TRUE(step.ok()) << step.error();
            EXPECT_EQ(step->index, c.step_to);
        }
        Vm past_end = machine();
        past_end.set_breakpoint_line(8);
        auto run = past_end.resume();
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->kind, Kind::Completed);
    }
}

// A map of one entry per instruction in their order (how the compiler writes it) is read in one
// pass; the same entries in another order, or one instruction's entry missing, as any map, also
// when the map is of the first form up to an entry well inside it.
TEST(Debugger, LineMapOfAnEntryPerInstructionReadsAsAnyOther) {
    using E = stc::LineMapEntry;
    struct Map {
        std::vector<E> entries;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> hits;  // line, instruction
    };
    const std::vector<Map> maps = {
        {{{0, 1}, {1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 6}},
         {{1, 0}, {2, 2}, {4, 4}, {6, 6}}},
        {{{1, 1}, {0, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 6}},
         {{1, 0}, {2, 2}, {4, 4}, {6, 6}}},
        {{{1, 1}, {2, 2}, {3, 2}, {4, 4}, {5, 4}, {6, 6}, {6, 9}},
         {{1, 1}, {2, 2}, {4, 4}, {6, 6}, {9, 6}}},
        {{{0, 1}, {1, 1}, {2, 2}, {3, 2}, {5, 4}, {4, 4}, {6, 6}},
         {{1, 0}, {2, 2}, {4, 4}, {6, 6}}},
        {{{0, 1}, {1, 1}, {2, 2}, {3, 2}, {5, 4}, {6, 6}, {6, 9}},
         {{1, 0}, {2, 2}, {4, 5}, {6, 6}, {9, 6}}},
    };
    for (const Map& map : maps) {
        SCOPED_TRACE(&map - maps.data());
        for (const auto& [line, at] : map.hits) {
            SCOPED_TRACE(line);
            ProgramBuilder b;
            const auto x = b.slot("x", PlcValue::Dint(0));
            b.op(O::PushDint, 1).op(O::StoreVar, x).op(O::LoadVar, x).op(O::PushDint, 1);
            b.op(O::Add).op(O::StoreVar, x).op(O::Halt);
            stc::CompiledProgram p = b.build();
            p.line_map.assign(map.entries.begin(), map.entries.end());
            Vm vm(std::move(p), RuntimeConfig{10, 100000});
            vm.set_breakpoint_line(line);
            auto hit = vm.resume();
            ASSERT_TRUE(hit.ok()) << hit.error();
            EXPECT_EQ(*hit, (DebugOutcome{Kind::BreakpointHit, at}));
        }
    }
}

// A map of the compiler's form up to an entry well inside it and of another form after: every
// instruction before that entry keeps its line (the runs read so far are written over those
// entries, which are brought back before the map is read as any other).
TEST(Debugger, LineMapOfTheCompilersFormUpToAnEntryKeepsTheLinesBeforeIt) {
    using E = stc::LineMapEntry;
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.op(O::PushDint, 1).op(O::StoreVar, x).op(O::LoadVar, x).op(O::PushDint, 1);
    b.op(O::Add).op(O::StoreVar, x).op(O::Halt);
    stc::CompiledProgram p = b.build();
    const std::vector<E> map = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {5, 4}, {4, 4}, {6, 6}};
    p.line_map.assign(map.begin(), map.end());
    Vm vm(std::move(p), RuntimeConfig{10, 100000});
    // Line 1 is instructions 0 to 2: one stop at its start, none again within it.
    vm.set_breakpoint_line(1);
    auto hit = vm.resume();
    ASSERT_TRUE(hit.ok()) << hit.error();
    EXPECT_EQ(*hit, (DebugOutcome{Kind::BreakpointHit, 0}));
    EXPECT_EQ(vm.current_line(), 1u);
    auto run = vm.resume();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->kind, Kind::Completed);
    vm.clear_breakpoint_line(1);
    vm.set_breakpoint_line(4);
    hit = vm.resume();
    ASSERT_TRUE(hit.ok()) << hit.error();
    EXPECT_EQ(*hit, (DebugOutcome{Kind::BreakpointHit, 4}));
    EXPECT_EQ(vm.current_line(), 4u);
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
    EXPECT_EQ(f.vm->run_state().kind, RunState::Kind::Paused);
}

TEST(Debugger, AScanPausesAtABreakpointAndGoesOnFromThere) {
    Fixture f;
    f.vm->set_breakpoint_line(3);
    for (std::uint64_t scan = 1; scan <= 2; ++scan) {
        auto r = f.vm->run_scan_cycle();
        ASSERT_TRUE(r.ok()) << r.error();
        // Paused before line 3: the scan is not counted yet, line 1 has run.
        EXPECT_EQ(f.vm->run_state().kind, RunState::Kind::Paused);
        EXPECT_TRUE(f.vm->scan_in_progress());
        EXPECT_EQ(r->cycle_count, scan - 1);
        EXPECT_EQ(f.vm->current_line(), 3u);
        EXPECT_EQ(f.value(f.x), PlcValue::Dint(1));
        // Continue finishes that scan, which counts, and the machine runs again.
        EXPECT_EQ(f.resume().kind, Kind::Completed);
        EXPECT_EQ(f.value(f.y), PlcValue::Dint(2));
        EXPECT_EQ(f.vm->stats().cycle_count, scan);
        EXPECT_EQ(f.vm->run_state().kind, RunState::Kind::Running);
        EXPECT_FALSE(f.vm->scan_in_progress());
    }
}

TEST(Debugger, TimePausedDoesNotCountForTheWatchdog) {
    FakeClock clock;
    ProgramBuilder b;
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.line(1).op(O::PushDint, 1).op(O::StoreVar, x);
    b.line(2).op(O::PushDint, 2).op(O::StoreVar, x);
    Vm vm(b.build(), RuntimeConfig{10, 50}, clock.source());
    vm.set_breakpoint_line(2);
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    ASSERT_EQ(vm.run_state().kind, RunState::Kind::Paused);
    clock.advance_ms(5000);  // the user looks at the paused program
    auto r = vm.resume();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->kind, Kind::Completed);
    EXPECT_EQ(vm.run_state().kind, RunState::Kind::Running);
    EXPECT_LT(vm.stats().last_cycle_ms, 50.0);
}

TEST(Debugger, StopAbandonsAPausedScan) {
    Fixture f;
    f.vm->set_breakpoint_line(4);
    ASSERT_TRUE(f.vm->run_scan_cycle().ok());
    f.vm->stop();
    EXPECT_EQ(f.vm->run_state().kind, RunState::Kind::Stopped);
    EXPECT_FALSE(f.vm->scan_in_progress());
    EXPECT_EQ(f.vm->stats().cycle_count, 0u);
    // The next run starts over at instruction 0.
    EXPECT_EQ(f.resume(), (DebugOutcome{Kind::BreakpointHit, 6}));
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(2));
    EXPECT_EQ(f.resume().kind, Kind::Completed);
    EXPECT_EQ(f.vm->run_state().kind, RunState::Kind::Stopped);  // nothing runs it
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

TEST(Debugger, StepWalksStatementByStatementIntoTheNextScan) {
    Fixture f;
    // A step that begins a scan stops before its first instruction.
    EXPECT_EQ(f.step(), (DebugOutcome{Kind::Paused, 0}));
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(0));
    std::vector<std::uint64_t> lines;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(f.step().kind, Kind::Paused);
        lines.push_back(f.vm->current_line().value_or(0));
    }
    // Lines 1, 3 and 4, then the end of the scan (Halt is no stop) and into the next one.
    EXPECT_EQ(lines, (std::vector<std::uint64_t>{3, 4, 1, 3, 4}));
    EXPECT_EQ(f.vm->stats().cycle_count, 1u);
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(2));
    EXPECT_EQ(f.value(f.y), PlcValue::Dint(2));
    EXPECT_EQ(f.vm->run_state().kind, RunState::Kind::Paused);
}

TEST(Debugger, StepFromABreakpointExecutesItsLine) {
    Fixture f;
    f.vm->set_breakpoint_line(1);
    EXPECT_EQ(f.step(), (DebugOutcome{Kind::BreakpointHit, 0}));
    EXPECT_EQ(f.step(), (DebugOutcome{Kind::Paused, 2}));
    EXPECT_EQ(f.value(f.x), PlcValue::Dint(1));
}

TEST(Debugger, StepStopsAtABreakpointOfAnotherLine) {
    Fixture f;
    f.vm->set_breakpoint_line(4);
    ASSERT_EQ(f.step().kind, Kind::Paused);  // line 1
    ASSERT_EQ(f.step().kind, Kind::Paused);  // line 3
    EXPECT_EQ(f.step(), (DebugOutcome{Kind::BreakpointHit, 6}));
}

TEST(Debugger, StepThroughALoopStopsAtTheHeaderAndTheBodyEachIteration) {
    // FOR i := 1 TO 2 DO (line 2) s := s + i; (line 3) END_FOR; then line 5: y := s.
    ProgramBuilder b;
    const auto i = b.slot("i", PlcValue::Dint(0));
    const auto s = b.slot("s", PlcValue::Dint(0));
    const auto y = b.slot("y", PlcValue::Dint(0));
    b.line(2).op(O::PushDint, 1).op(O::StoreVar, i);
    const auto loop = b.here();
    b.op(O::LoadVar, i).op(O::PushDint, 2).op(O::Le);
    const auto exit = b.emit(O::JumpIfFalse, 0);
    b.line(3).op(O::LoadVar, s).op(O::LoadVar, i).op(O::Add).op(O::StoreVar, s);
    b.line(2).op(O::LoadVar, i).op(O::PushInt, 1).op(O::Add).op(O::StoreVar, i);
    b.patch(b.emit(O::Jump, 0), loop);
    b.patch(exit, b.here());
    b.line(5).op(O::LoadVar, s).op(O::StoreVar, y);
    b.op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    std::vector<std::uint64_t> lines;
    for (int k = 0; k < 7; ++k) {
        ASSERT_TRUE(vm.step().ok());
        lines.push_back(vm.current_line().value_or(0));
    }
    EXPECT_EQ(lines, (std::vector<std::uint64_t>{2, 3, 2, 3, 2, 5, 2}));
    EXPECT_EQ(vm.memory().own_value(y), PlcValue::Dint(3));
    // A breakpoint in the body stops every iteration.
    vm.stop();
    vm.set_breakpoint_line(3);
    std::vector<PlcValue> at_hits;
    for (int k = 0; k < 3; ++k) {
        auto r = vm.resume();
        ASSERT_TRUE(r.ok());
        if (r->kind != Kind::BreakpointHit) break;
        at_hits.push_back(vm.memory().own_value(i));
    }
    EXPECT_EQ(at_hits, (std::vector<PlcValue>{PlcValue::Dint(1), PlcValue::Dint(2)}));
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
    // A breakpoint on a line with nothing but the program's end stops there.
    vm.set_breakpoint_line(7);
    EXPECT_EQ(vm.breakpoint_lines(), (std::vector<std::uint64_t>{7}));
}

TEST(Debugger, ABreakpointOnTheLastStatementDoesNotStopAgainAtTheEnd) {
    // Line 1: IF c THEN (line 2) x := 1; END_IF; with Halt on line 1, as the compiler gives it.
    ProgramBuilder b;
    const auto c = b.slot("c", PlcValue::Bool(true));
    const auto x = b.slot("x", PlcValue::Dint(0));
    b.line(1).op(O::LoadVar, c);
    const auto j = b.emit(O::JumpIfFalse, 0);
    b.line(2).op(O::PushDint, 1).op(O::StoreVar, x);
    b.line(1);
    b.patch(j, b.here());
    b.op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{});
    vm.set_breakpoint_line(1);
    EXPECT_EQ(vm.resume().value().kind, Kind::BreakpointHit);
    EXPECT_EQ(vm.resume().value().kind, Kind::Completed);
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
    // The next run starts at instruction 0 again, with cleared stacks.
    auto s = vm.step();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(vm.current_pc(), 0u);
    EXPECT_EQ(vm.operand_stack_size(), 0u);
}

// A scan paused at a breakpoint that then fails is abandoned: the machine is no longer paused
// but in the state the scan's end would have brought (running scans, or none).
TEST(Debugger, AFailureAfterAPauseEndsThePause) {
    for (const bool from_scan : {true, false}) {
        SCOPED_TRACE(from_scan ? "paused by a scan" : "paused by continue");
        ProgramBuilder b;
        b.line(1).op(O::PushDint, 1);
        b.line(2).op(O::PushBool, 1).op(O::Neg);
        b.line(3).op(O::Halt);
        Vm vm(b.build(), RuntimeConfig{});
        vm.set_breakpoint_line(2);
        if (from_scan)
            ASSERT_TRUE(vm.run_scan_cycle().ok());
        else
            ASSERT_EQ(vm.resume().value().kind, Kind::BreakpointHit);
        ASSERT_EQ(vm.run_state().kind, RunState::Kind::Paused);
        vm.clear_breakpoint_line(2);
        auto r = vm.resume();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Neg: invalid type Bool(true)");
        EXPECT_FALSE(vm.scan_in_progress());
        EXPECT_EQ(vm.run_state().kind,
                  from_scan ? RunState::Kind::Running : RunState::Kind::Stopped);
    }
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
    Vm vm(b.build(), RuntimeConfig{10, 60000});
    vm.set_debug_run_limit(10000);
    auto r = vm.resume();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, Kind::Paused);
    EXPECT_EQ(vm.current_line(), 2u);
    // So is a step that never reaches another line.
    r = vm.step();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, Kind::Paused);
}

TEST(Debugger, InterruptEndsAnEndlessRun) {
    ProgramBuilder b;
    b.line(1).op(O::Jump, 0);
    Vm vm(b.build(), RuntimeConfig{10, 60000});
    auto requests = std::make_shared<InterruptRequests>(1);
    vm.set_interrupt_requests(requests);
    auto r = vm.resume();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, Kind::Stopped);
    EXPECT_EQ(vm.run_state().kind, RunState::Kind::Stopped);
    auto s = vm.run_scan_cycle();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(vm.run_state().kind, RunState::Kind::Stopped);
    EXPECT_EQ(s->cycle_count, 0u);  // an interrupted scan is not counted
    requests->store(0);
    vm.set_debug_run_limit(100000);
    EXPECT_EQ(vm.resume().value().kind, Kind::Paused);
}

TEST(Debugger, PauseBetweenAnElementStoreAndItsStoreVarShowsTheVariable) {
    // a[0] := 5 with its StoreVar on a line of its own, stepped: the variable keeps its value
    // until the StoreVar runs.
    ProgramBuilder b;
    const auto a = b.slot("a", PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
    b.op(O::LoadVar, a).op(O::PushDint, 0).op(O::PushDint, 5).op(O::StoreArrayIndex);
    b.line(2).op(O::StoreVar, a);
    Vm vm(b.build(), RuntimeConfig{});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(vm.step().ok());
    EXPECT_EQ(vm.current_line(), 2u);
    EXPECT_EQ(vm.memory().own_value(a), PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}));
    ASSERT_TRUE(vm.step().ok());
    EXPECT_EQ(vm.memory().own_value(a), PlcValue::Array({PlcValue::Dint(5), PlcValue::Dint(2)}));
}

}  // namespace
}  // namespace brannox::rt::testing
