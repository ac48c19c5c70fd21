// Standard function blocks on a clock the tests move by hand.
#include <gtest/gtest.h>

#include "run_helpers.hpp"

namespace brannox::rt::testing {
namespace {

using O = Opcode;

// t(IN := %IX0, PT := pt) as the code generator emits it, with the hidden slots t.Q and t.ET.
class TimerFixture {
  public:
    TimerFixture(Opcode kind, std::int32_t pt, std::int32_t instance = 0) {
        ProgramBuilder b;
        q_ = b.slot("t.Q", PlcValue::Bool(false));
        et_ = b.slot("t.ET", PlcValue::Time(0));
        b.op(O::PushTime, pt).op(O::LoadIo, 0).op(kind, instance).op(O::StoreVar, q_);
        b.op(O::StoreVar, et_);
        vm_.emplace(b.build(), RuntimeConfig{10, 1000000}, clock_.source());
    }
    // Runs one scan with IN as given, after moving the clock on by `after_ms`.
    void scan(bool in, std::int64_t after_ms = 0) {
        clock_.advance_ms(after_ms);
        vm_->write_io(IoImage::Input, 0, PlcValue::Bool(in));
        auto r = vm_->run_scan_cycle();
        ASSERT_TRUE(r.ok()) << r.error();
    }
    bool q() const { return vm_->memory().own_value(q_).as_bool(); }
    std::int32_t et() const { return vm_->memory().own_value(et_).as_time(); }
    Vm& vm() { return *vm_; }
    FakeClock& clock() { return clock_; }

  private:
    FakeClock clock_;
    std::optional<Vm> vm_;
    std::int32_t q_ = 0, et_ = 0;
};

TEST(FunctionBlocks, TonTimeline) {
    TimerFixture t(O::TonCall, 1000);
    t.scan(true);
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 0);
    t.scan(true, 300);
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 300);
    t.scan(true, 699);
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 999);
    t.scan(true, 1);  // exactly PT
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 1000);
    t.scan(true, 200);  // ET stops at PT
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 1000);
    t.scan(false);
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 0);
}

TEST(FunctionBlocks, TonWithZeroOrNegativePresetIsOnAtOnce) {
    for (std::int32_t pt : {0, -5}) {
        TimerFixture t(O::TonCall, pt);
        t.scan(true);
        EXPECT_TRUE(t.q());
    }
}

TEST(FunctionBlocks, TofTimeline) {
    TimerFixture t(O::TofCall, 500);
    t.scan(false);  // a new instance with IN false
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 0);
    t.scan(true);
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 0);
    t.scan(false, 10);  // falling edge
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 0);
    t.scan(false, 200);
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 200);
    t.scan(false, 299);
    EXPECT_TRUE(t.q());
    t.scan(false, 1);  // exactly PT
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 500);
    t.scan(false, 100);  // ET stays at PT after Q went false
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 500);
    t.scan(true);
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 0);
}

TEST(FunctionBlocks, TofWithZeroPresetEndsAtTheFallingEdge) {
    TimerFixture t(O::TofCall, 0);
    t.scan(true);
    t.scan(false);
    EXPECT_FALSE(t.q());
}

TEST(FunctionBlocks, TpTimeline) {
    TimerFixture t(O::TpCall, 1000);
    t.scan(true);  // rising edge
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 0);
    t.scan(false, 100);  // IN going false does not end the pulse
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 100);
    t.scan(true, 300);  // a new rising edge at 400 ms restarts it
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 0);
    t.scan(true, 999);
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 999);
    t.scan(true, 1);  // 1400 ms: the pulse ends
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 1000);
    t.scan(true, 300);  // ET stops at PT
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 1000);
    t.scan(false, 500);  // ET keeps its last value until the next rising edge
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 1000);
    t.scan(true);
    EXPECT_TRUE(t.q());
    EXPECT_EQ(t.et(), 0);
}

TEST(FunctionBlocks, TpLateScanStopsEtAtPt) {
    TimerFixture t(O::TpCall, 50);
    t.scan(true);
    t.scan(true, 90);  // the first scan after the pulse ended is 40 ms late
    EXPECT_FALSE(t.q());
    EXPECT_EQ(t.et(), 50);
}

TEST(FunctionBlocks, ElapsedTimeSaturatesInsteadOfWrapping) {
    TimerFixture t(O::TonCall, 2147483647);
    t.scan(true);
    t.scan(true, 25LL * 24 * 3600 * 1000);  // 25 days, beyond 2^31 ms
    EXPECT_EQ(t.et(), 2147483647);
    EXPECT_TRUE(t.q());
    t.scan(true, 100LL * 24 * 3600 * 1000);
    EXPECT_EQ(t.et(), 2147483647);
}

TEST(FunctionBlocks, TimerCallPushesEtThenQ) {
    FakeClock clock;
    ProgramBuilder b;
    b.op(O::PushTime, 0).op(O::PushBool, 1).op(O::TonCall, 0);
    Vm vm(b.build(), RuntimeConfig{10, 100000}, clock.source());
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    const auto stack = vm.operand_stack();
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0], PlcValue::Time(0));
    EXPECT_EQ(stack[1], PlcValue::Bool(true));
    EXPECT_EQ(vm.timers()[0].kind, 0);
}

// Counters: the inputs come from the input image, %IX0.. in push order, as the code generator
// pushes them (PV first, the counting input last).
struct CounterRun {
    explicit CounterRun(Opcode kind, std::int32_t pv) : kind_(kind) {
        ProgramBuilder b;
        q_ = b.slot("c.Q", PlcValue::Bool(false));
        cv_ = b.slot("c.CV", PlcValue::Dint(0));
        const int inputs = kind == O::CtudCall ? 4 : 2;
        b.op(O::PushDint, pv);
        for (int i = 0; i < inputs; ++i) b.op(O::LoadIo, i);
        b.op(kind, 0).op(O::StoreVar, q_).op(O::StoreVar, cv_);
        vm_.emplace(b.build(), RuntimeConfig{10, 100000});
    }
    // CTU (r, cu), CTD (ld, cd), CTUD (ld, cd, r, cu): in push order.
    void scan(std::initializer_list<bool> inputs) {
        int i = 0;
        for (bool v : inputs) vm_->write_io(IoImage::Input, i++, PlcValue::Bool(v));
        ASSERT_TRUE(vm_->run_scan_cycle().ok());
    }
    bool q() const { return vm_->memory().own_value(q_).as_bool(); }
    std::int32_t cv() const { return vm_->memory().own_value(cv_).as_dint(); }
    Opcode kind_;
    std::optional<Vm> vm_;
    std::int32_t q_ = 0, cv_ = 0;
};

TEST(FunctionBlocks, CtuCountsRisingEdgesAndResets) {
    CounterRun c(O::CtuCall, 3);
    for (int i = 0; i < 3; ++i) {
        c.scan({false, true});
        c.scan({false, false});
    }
    EXPECT_EQ(c.cv(), 3);
    EXPECT_TRUE(c.q());
    c.scan({false, true});
    c.scan({false, true});  // holding CU adds nothing more
    EXPECT_EQ(c.cv(), 4);
    c.scan({true, true});  // R
    EXPECT_EQ(c.cv(), 0);
    EXPECT_FALSE(c.q());
}

TEST(FunctionBlocks, CtuResetWithZeroPresetGivesQFalse) {
    CounterRun c(O::CtuCall, 0);
    c.scan({true, false});
    EXPECT_FALSE(c.q());
    c.scan({false, false});
    EXPECT_TRUE(c.q());  // CV 0 >= PV 0
}

TEST(FunctionBlocks, CtdLoadsAndCountsDownBelowZero) {
    CounterRun c(O::CtdCall, 2);
    c.scan({true, false});  // LD
    EXPECT_EQ(c.cv(), 2);
    EXPECT_FALSE(c.q());
    for (int i = 0; i < 2; ++i) {
        c.scan({false, true});
        c.scan({false, false});
    }
    EXPECT_EQ(c.cv(), 0);
    EXPECT_TRUE(c.q());
    c.scan({false, true});
    EXPECT_EQ(c.cv(), -1);
}

TEST(FunctionBlocks, Ctud) {
    CounterRun c(O::CtudCall, 2);
    c.scan({false, false, false, true});  // CU
    c.scan({false, false, false, false});
    c.scan({false, false, false, true});
    EXPECT_EQ(c.cv(), 2);
    EXPECT_TRUE(c.q());
    c.scan({false, false, false, false});
    c.scan({false, true, false, true});  // CD and CU edges in one call cancel out
    EXPECT_EQ(c.cv(), 2);
    c.scan({false, false, false, false});
    c.scan({false, true, false, false});  // CD alone
    EXPECT_EQ(c.cv(), 1);
    EXPECT_FALSE(c.q());
    c.scan({true, false, true, false});  // R and LD together: R wins
    EXPECT_EQ(c.cv(), 0);
    c.scan({true, false, false, false});  // LD
    EXPECT_EQ(c.cv(), 2);
    EXPECT_TRUE(c.q());
    EXPECT_EQ(c.vm_->counters()[0].kind, 2);
}

TEST(FunctionBlocks, EdgeTriggers) {
    ProgramBuilder b;
    const auto r = b.slot("r.Q", PlcValue::Bool(false));
    const auto f = b.slot("f.Q", PlcValue::Bool(false));
    b.op(O::LoadIo, 0).op(O::RTrigCall, 0).op(O::StoreVar, r);
    b.op(O::LoadIo, 0).op(O::FTrigCall, 1).op(O::StoreVar, f);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    std::vector<std::pair<bool, bool>> seen;
    for (bool clk : {true, true, false, false, true}) {
        vm.write_io(IoImage::Input, 0, PlcValue::Bool(clk));
        ASSERT_TRUE(vm.run_scan_cycle().ok());
        seen.emplace_back(vm.memory().own_value(r).as_bool(), vm.memory().own_value(f).as_bool());
    }
    // A new R_TRIG fires on its first call with CLK true; a new F_TRIG does not.
    const std::vector<std::pair<bool, bool>> want = {
        {true, false}, {false, false}, {false, true}, {false, false}, {true, false}};
    EXPECT_EQ(seen, want);
}

TEST(FunctionBlocks, InstanceListsGrowOnDemand) {
    ProgramBuilder b;
    b.op(O::PushTime, 0).op(O::PushBool, 1).op(O::TpCall, 4);
    b.op(O::PushDint, 1).op(O::PushBool, 0).op(O::PushBool, 1).op(O::CtuCall, 2);
    b.op(O::PushBool, 1).op(O::RTrigCall, 3);
    Vm vm(b.build(), RuntimeConfig{10, 100000});
    EXPECT_TRUE(vm.timers().empty());
    ASSERT_TRUE(vm.run_scan_cycle().ok());
    ASSERT_EQ(vm.timers().size(), 5u);
    EXPECT_EQ(vm.timers()[0], TimerState{});  // the instances in between start fresh
    EXPECT_EQ(vm.timers()[4].kind, 2);
    ASSERT_EQ(vm.counters().size(), 3u);
    EXPECT_EQ(vm.counters()[2].cv, 1);
    ASSERT_EQ(vm.edge_bits().size(), 4u);
    EXPECT_TRUE(vm.edge_bits()[3]);
}

TEST(FunctionBlocks, InstanceNumbersAreBounded) {
    // A huge or negative instance number is an error, not a list of that size.
    for (std::int32_t instance : {-1, 2000000000}) {
        auto r = run_steps({push_time(0), push_bool(true), {O::TonCall, instance}});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("beyond the limit"), std::string::npos) << r.error();
        auto e = run_steps({push_bool(true), {O::RTrigCall, instance}});
        ASSERT_FALSE(e.ok());
    }
}

TEST(FunctionBlocks, UnderflowLeavesTheInstanceAlone) {
    auto r = run_steps({push_bool(true), {O::TonCall, 0}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Stack underflow");
    auto c = run_steps({push_bool(true), push_bool(true), {O::CtudCall, 0}});
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "Stack underflow");
}

}  // namespace
}  // namespace brannox::rt::testing
