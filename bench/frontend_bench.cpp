// Front-end throughput: lexing and parsing a generated 100,000-line program and a 100 MiB
// input that is one long comment; beside them `luac5.4 -p` (parse only) on a Lua program and a
// Lua comment of the same size and shape, run as a child process and timed by wall clock. The
// luac figures include its process start, shown on its own by the empty-file run.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "brannox/frontend/lexer.hpp"
#include "brannox/frontend/parser.hpp"
#include "program_gen.hpp"

// The process environment, passed unchanged to the spawned luac.
extern char** environ;

namespace bf = brannox::frontend;
using brannox::bench::Language;

namespace {

// Generated once on first use and shared by the lex and parse benchmarks, so generation stays out
// of the timed loops.
const std::string& program() {
    static const std::string text =
        brannox::bench::generate_program(Language::StructuredText, 100'000);
    return text;
}

// 100u << 20 is 104,857,600 bytes, that is 100 MiB.
const std::string& long_comment() {
    static const std::string text =
        brannox::bench::generate_long_comment(Language::StructuredText, 100u << 20);
    return text;
}

// Counts tokens up to Eof. DoNotOptimize on the count stops the lexing from being removed, and the
// bytes processed make the report show throughput.
void lex_all(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        bf::Lexer lexer(text);
        std::size_t tokens = 0;
        while (lexer.next_token().kind != bf::TokenKind::Eof) ++tokens;
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void parse_all(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto pou = bf::parse_pou(text);
        // A failed parse skips the benchmark with the parser's message and leaves the loop, so
        // failures are never timed.
        if (!pou) {
            state.SkipWithError(bf::to_string(pou.error()).c_str());
            break;
        }
        // Using the body's data keeps the parse result from being optimised away.
        benchmark::DoNotOptimize(pou.value().body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A file in the temporary folder holding `text`, removed at exit.
class TempFile {
  public:
    // Uses TMPDIR when it is set and non-empty, else /tmp. The process id in the name keeps
    // concurrent runs from writing the same file.
    TempFile(const std::string& name, const std::string& text) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/brannox_bench_" +
                std::to_string(::getpid()) + "_" + name;
        std::ofstream(path_, std::ios::binary) << text;
    }
    // The instances are function-local statics, so the file is removed at program exit.
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// True only when luac5.4 could be spawned, was reaped, and exited normally with status 0. If
// spawning fails, for example because the program is not on PATH, the result is false.
bool run_luac(const std::string& path) {
    const char* argv[] = {"luac5.4", "-p", path.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "luac5.4", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One untimed run first tells a missing or failing luac apart from a slow one, so the benchmark is
// skipped before any timing starts.
void luac_file(benchmark::State& state, const TempFile& file, std::size_t bytes) {
    if (!run_luac(file.path())) {
        state.SkipWithError("luac5.4 -p failed or is not installed (package lua5.4)");
        return;
    }
    for (auto _ : state) {
        if (!run_luac(file.path())) {
            state.SkipWithError("luac5.4 -p failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_LuacEmpty(benchmark::State& state) {
    // An empty file times only luac's process start and exit, the baseline for the other luac
    // figures.
    static const TempFile file("empty.lua", "");
    luac_file(state, file, 0);
}

void BM_LuacProgram(benchmark::State& state) {
    static const std::string text = brannox::bench::generate_program(Language::Lua, 100'000);
    static const TempFile file("program.lua", text);
    luac_file(state, file, text.size());
}

void BM_LuacLongComment(benchmark::State& state) {
    static const std::string text =
        brannox::bench::generate_long_comment(Language::Lua, 100u << 20);
    static const TempFile file("comment.lua", text);
    luac_file(state, file, text.size());
}

void BM_LexProgram(benchmark::State& state) { lex_all(state, program()); }
void BM_ParseProgram(benchmark::State& state) { parse_all(state, program()); }
void BM_LexLongComment(benchmark::State& state) { lex_all(state, long_comment()); }
void BM_ParseLongComment(benchmark::State& state) { parse_all(state, long_comment()); }

}  // namespace

BENCHMARK(BM_LexProgram)->Unit(benchmark::kMillisecond);
// Real time, because the work happens in a child process that this process's CPU timer does not
// count.
BENCHMARK(BM_LuacEmpty)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LuacProgram)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParseProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexLongComment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongComment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuacLongComment)->Unit(benchmark::kMillisecond)->UseRealTime();

// Expands to a main that runs every benchmark registered above.
BENCHMARK_MAIN();
