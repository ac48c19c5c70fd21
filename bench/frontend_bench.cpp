// Front-end throughput: lexing and parsing a generated 100,000-line program and a 100 MiB
// input that is one long comment.

#include <benchmark/benchmark.h>

#include "brannox/frontend/lexer.hpp"
#include "brannox/frontend/parser.hpp"
#include "program_gen.hpp"

namespace bf = brannox::frontend;
using brannox::bench::Language;

namespace {

const std::string& program() {
    static const std::string text =
        brannox::bench::generate_program(Language::StructuredText, 100'000);
    return text;
}

const std::string& long_comment() {
    static const std::string text =
        brannox::bench::generate_long_comment(Language::StructuredText, 100u << 20);
    return text;
}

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
        if (!pou) {
            state.SkipWithError(bf::to_string(pou.error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(pou.value().body.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LexProgram(benchmark::State& state) { lex_all(state, program()); }
void BM_ParseProgram(benchmark::State& state) { parse_all(state, program()); }
void BM_LexLongComment(benchmark::State& state) { lex_all(state, long_comment()); }
void BM_ParseLongComment(benchmark::State& state) { parse_all(state, long_comment()); }

}  // namespace

BENCHMARK(BM_LexProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexLongComment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseLongComment)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
