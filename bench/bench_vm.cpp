// Speed of the PLC machine: instructions per second of typical loops, array element access
// at two array sizes, string built-ins, a scan of 100 timers and a ~1,000-instruction scan.
#include <benchmark/benchmark.h>

#include "program_builder.hpp"

namespace {

using brannox::rt::IoImage;
using brannox::rt::RuntimeConfig;
using brannox::rt::Vm;
using brannox::rt::testing::ProgramBuilder;
using brannox::stc::Opcode;
using brannox::stc::PlcValue;
using O = Opcode;

std::int32_t real_bits(float f) { return std::bit_cast<std::int32_t>(f); }

// WHILE i < n DO <body> i := i + 1; END_WHILE with the body from `body`; returns the number of
// instructions one iteration executes.
template <typename Body>
std::int64_t emit_loop(ProgramBuilder& b, std::int32_t i, std::int32_t n, Body body) {
    b.op(O::PushDint, 0).op(O::StoreVar, i);
    const auto top = b.here();
    b.op(O::LoadVar, i).op(O::LoadVar, n).op(O::Lt);
    const auto exit = b.emit(O::JumpIfFalse);
    body();
    b.op(O::LoadVar, i).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, i);
    const auto back = b.emit(O::Jump);
    b.patch(back, top);
    b.patch(exit, b.here());
    b.op(O::Halt);
    return static_cast<std::int64_t>(b.here() - top - 1);  // all but the Halt, once per round
}

void run_scans(benchmark::State& state, Vm& vm, std::int64_t instructions_per_scan) {
    for (auto _ : state) {
        auto r = vm.run_scan_cycle();
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.SetItemsProcessed(state.iterations() * instructions_per_scan);
    state.counters["instr/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * instructions_per_scan),
                           benchmark::Counter::kIsRate);
}

constexpr std::int32_t kRounds = 100000;

// s := s + i * 2.0 (the loop that compare_lua.sh runs in Lua too).
void BM_ArithmeticLoop(benchmark::State& state) {
    ProgramBuilder b;
    const auto i = b.slot("i", PlcValue::Dint(0));
    const auto n = b.slot("n", PlcValue::Dint(kRounds));
    const auto s = b.slot("s", PlcValue::Real(0));
    const auto per = emit_loop(b, i, n, [&] {
        b.op(O::LoadVar, s).op(O::LoadVar, i).op(O::PushReal, real_bits(2.0f)).op(O::Mul);
        b.op(O::Add).op(O::StoreVar, s);
    });
    Vm vm(b.build(), RuntimeConfig{10, 1000000});
    run_scans(state, vm, per * kRounds);
    state.counters["rounds/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kRounds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArithmeticLoop)->Unit(benchmark::kMillisecond);

// IF i > k THEN c := c + 1; END_IF with an integer counter.
void BM_CompareAndJump(benchmark::State& state) {
    ProgramBuilder b;
    const auto i = b.slot("i", PlcValue::Dint(0));
    const auto n = b.slot("n", PlcValue::Dint(kRounds));
    const auto k = b.slot("k", PlcValue::Dint(kRounds / 2));
    const auto c = b.slot("c", PlcValue::Dint(0));
    const auto per = emit_loop(b, i, n, [&] {
        b.op(O::LoadVar, i).op(O::LoadVar, k).op(O::Gt);
        const auto skip = b.emit(O::JumpIfFalse);
        b.op(O::LoadVar, c).op(O::PushDint, 1).op(O::Add).op(O::StoreVar, c);
        b.patch(skip, b.here());
        b.op(O::LoadVar, i).op(O::LoadVar, k).op(O::Eq);
        const auto skip2 = b.emit(O::JumpIfFalse);
        b.op(O::PushDint, 0).op(O::StoreVar, c);
        b.patch(skip2, b.here());
    });
    Vm vm(b.build(), RuntimeConfig{10, 1000000});
    run_scans(state, vm, (per - 6) * kRounds);  // roughly: the branches skip part of the body
}
BENCHMARK(BM_CompareAndJump)->Unit(benchmark::kMillisecond);

// b := a; c := b; a := c; (plain variable traffic)
void BM_LoadStoreVar(benchmark::State& state) {
    ProgramBuilder b;
    const auto i = b.slot("i", PlcValue::Dint(0));
    const auto n = b.slot("n", PlcValue::Dint(kRounds));
    const auto x = b.slot("x", PlcValue::Dint(1));
    const auto y = b.slot("y", PlcValue::Real(2));
    const auto z = b.slot("z", PlcValue::Bool(true));
    const auto per = emit_loop(b, i, n, [&] {
        for (int r = 0; r < 3; ++r) {
            b.op(O::LoadVar, x).op(O::StoreVar, y).op(O::LoadVar, y).op(O::StoreVar, z);
            b.op(O::LoadVar, z).op(O::StoreVar, x);
        }
    });
    Vm vm(b.build(), RuntimeConfig{10, 1000000});
    run_scans(state, vm, per * kRounds);
}
BENCHMARK(BM_LoadStoreVar)->Unit(benchmark::kMillisecond);

// a[i] := a[i] + 1 for i over the first 1,000 elements of an array of range(0) elements: the
// time per access must not depend on the array's length.
void BM_ArrayElement(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    ProgramBuilder b;
    const auto i = b.slot("i", PlcValue::Dint(0));
    const auto n = b.slot("n", PlcValue::Dint(1000));
    const auto a = b.slot("a", PlcValue::Array(std::vector<PlcValue>(len, PlcValue::Dint(0))));
    const auto per = emit_loop(b, i, n, [&] {
        b.op(O::LoadVar, a).op(O::LoadVar, i);
        b.op(O::LoadVar, a).op(O::LoadVar, i).op(O::LoadArrayIndex);
        b.op(O::PushDint, 1).op(O::Add).op(O::StoreArrayIndex).op(O::StoreVar, a);
    });
    Vm vm(b.build(), RuntimeConfig{10, 1000000});
    vm.run_scan_cycle();  // the first store unshares the program's initial value
    run_scans(state, vm, per * 1000);
}
BENCHMARK(BM_ArrayElement)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// r := CONCAT(LEFT(t, 3), MID(t, 2, 4)); l := LEN(r); f := FIND(t, 'lo');
void BM_StringBuiltins(benchmark::State& state) {
    ProgramBuilder b;
    const auto text = b.constant("Hello, Grüße world");
    const auto lo = b.constant("lo");
    const auto i = b.slot("i", PlcValue::Dint(0));
    const auto n = b.slot("n", PlcValue::Dint(10000));
    const auto r = b.slot("r", PlcValue::String(""));
    const auto l = b.slot("l", PlcValue::Dint(0));
    const auto f = b.slot("f", PlcValue::Dint(0));
    const auto per = emit_loop(b, i, n, [&] {
        b.op(O::PushString, text).op(O::PushDint, 3).op(O::StrLeft, 2);
        b.op(O::PushString, text).op(O::PushDint, 2).op(O::PushDint, 4).op(O::StrMid, 3);
        b.op(O::Concat, 2).op(O::StoreVar, r);
        b.op(O::LoadVar, r).op(O::StrLen, 1).op(O::StoreVar, l);
        b.op(O::PushString, text).op(O::PushString, lo).op(O::StrFind, 2).op(O::StoreVar, f);
    });
    Vm vm(b.build(), RuntimeConfig{10, 1000000});
    run_scans(state, vm, per * 10000);
}
BENCHMARK(BM_StringBuiltins)->Unit(benchmark::kMillisecond);

// One scan calling 100 TON instances: tK(IN := %IX0, PT := T#1s).
void BM_Scan100Timers(benchmark::State& state) {
    ProgramBuilder b;
    for (int k = 0; k < 100; ++k) {
        const auto q = b.slot("t.Q", PlcValue::Bool(false));
        const auto et = b.slot("t.ET", PlcValue::Time(0));
        b.op(O::PushTime, 1000).op(O::LoadIo, 0).op(O::TonCall, k);
        b.op(O::StoreVar, q).op(O::StoreVar, et);
    }
    b.op(O::Halt);
    Vm vm(b.build(), RuntimeConfig{10, 1000000});
    vm.write_io(IoImage::Input, 0, PlcValue::Bool(true));
    run_scans(state, vm, 501);
}
BENCHMARK(BM_Scan100Timers)->Unit(benchmark::kMicrosecond);

// A straight-line scan of about 1,000 instructions: assignments, arithmetic, comparisons,
// an IF, I/O and a timer, as a typical small program compiles.
void BM_Scan1000Instructions(benchmark::State& state) {
    ProgramBuilder b;
    std::vector<std::int32_t> v;
    for (int k = 0; k < 20; ++k) v.push_back(b.slot("v" + std::to_string(k), PlcValue::Dint(k)));
    const auto q = b.slot("t.Q", PlcValue::Bool(false));
    const auto et = b.slot("t.ET", PlcValue::Time(0));
    int k = 0;
    while (b.here() < 1000) {
        const auto x = v[k % 20], y = v[(k + 7) % 20], z = v[(k + 13) % 20];
        switch (k % 5) {
            case 0:  // z := x + y * 3
                b.op(O::LoadVar, x).op(O::LoadVar, y).op(O::PushDint, 3).op(O::Mul).op(O::Add);
                b.op(O::StoreVar, z);
                break;
            case 1: {  // IF x > y THEN z := 1; END_IF
                b.op(O::LoadVar, x).op(O::LoadVar, y).op(O::Gt);
                const auto j = b.emit(O::JumpIfFalse);
                b.op(O::PushDint, 1).op(O::StoreVar, z);
                b.patch(j, b.here());
                break;
            }
            case 2:  // %QX0.k := x >= y AND NOT %IX0.0
                b.op(O::LoadVar, x).op(O::LoadVar, y).op(O::Ge).op(O::LoadIo, 0x11000000);
                b.op(O::Not).op(O::And).op(O::StoreIo, 0x21000000 + (k % 64));
                break;
            case 3:  // t(IN := x > 5, PT := T#500ms)
                b.op(O::PushTime, 500).op(O::LoadVar, x).op(O::PushDint, 5).op(O::Gt);
                b.op(O::TonCall, 0).op(O::StoreVar, q).op(O::StoreVar, et);
                break;
            default:  // z := LIMIT(0, x - y, 100)
                b.op(O::PushDint, 0).op(O::LoadVar, x).op(O::LoadVar, y).op(O::Sub);
                b.op(O::PushDint, 100).op(O::Limit, 3).op(O::StoreVar, z);
                break;
        }
        ++k;
    }
    b.op(O::Halt);
    const auto count = static_cast<std::int64_t>(b.here());
    Vm vm(b.build(), RuntimeConfig{10, 1000000});
    run_scans(state, vm, count);
    state.counters["instructions"] = static_cast<double>(count);
}
BENCHMARK(BM_Scan1000Instructions)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
