// End-to-end compile time of generated 100,000-line programs of every shape (parse, analysis,
// code generation), in lines per second.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

#include "brannox/stc/compiler.hpp"
#include "st_program_gen.hpp"

namespace {

namespace gen = brannox::bench::stc_gen;

void BM_CompileGenerated(benchmark::State& state) {
    const auto lines = static_cast<std::size_t>(state.range(0));
    const auto shape = static_cast<gen::Shape>(state.range(1));
    state.SetLabel(std::string(gen::kShapeNames[static_cast<std::size_t>(shape)]));
    const std::string text = gen::generate_program(lines, gen::Language::St, shape);
    const auto real_lines = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    for (auto _ : state) {
        brannox::stc::CompileResult r = brannox::stc::compile(text);
        if (!r.success) {
            state.SkipWithError("generated program does not compile");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["lines_per_s"] =
        benchmark::Counter(real_lines, benchmark::Counter::kIsIterationInvariantRate);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
// The compilation runs on a thread of its own: wall time is what it takes.
BENCHMARK(BM_CompileGenerated)
    ->ArgsProduct({{100'000}, benchmark::CreateDenseRange(0, gen::kShapeNames.size() - 1, 1)})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
