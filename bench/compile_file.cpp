// Compiles one Structured Text file and nothing else, for the compile share of strun's memory:
//   stc_compile_file FILE [--phases]
//   stc_compile_file FILE --dump OUT
// --dump writes the whole result to OUT instead (the diagnostics, then the program as JSON when
// it compiles), so that two builds of the compiler can be compared on the same sources.
// Prints {"compile_us":N,"peak_rss_kib":N,"instructions":N,"result_bytes":N,"user_us":N,
// "system_us":N,"page_faults":N}; "result_bytes" is what the compiled program holds when the
// compile returns (instructions, line map, variable slots, names), which the machine build has
// beside its own tables. Exit status 1 when the program
// does not compile. With --phases (after the compile, so the peak stays the compile's own) it
// adds the time of each phase: "parse_us" reads the POU statement by statement and drops each
// statement, "analysis_us" adds the checks of each statement to that, and "codegen_us" is what
// the whole compile takes beyond both.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "brannox/frontend/analysis/symbol_table.hpp"
#include "brannox/frontend/parser.hpp"
#include "brannox/stc/compiler.hpp"
#include "brannox/stc/json.hpp"

namespace {

namespace fe = brannox::frontend;

// Microseconds of reading the POU of `text` (no TYPE blocks) statement by statement, with the
// analysis of each statement when `analyse`.
long long streamed_us(const std::string& text, bool analyse) {
    const auto t0 = std::chrono::steady_clock::now();
    auto parser = fe::Parser::create(text);
    if (!parser.ok()) return -1;
    auto pou = parser.value().begin_pou();
    if (!pou.ok()) return -1;
    std::optional<fe::PouAnalysis> analysis;
    fe::AnalysisContext context;
    context.omit_unused_and_mismatch = true;
    if (analyse) analysis.emplace(pou.value(), context);
    for (;;) {
        fe::Statement s;
        auto more = parser.value().next_body_statement(pou.value(), s);
        if (!more.ok() || !more.value()) break;
        if (analysis) analysis->check(s);
    }
    if (analysis) analysis->finish();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

}  // namespace

int main(int argc, char** argv) {
    const bool phases = argc == 3 && std::string(argv[2]) == "--phases";
    const bool dump = argc == 4 && std::string(argv[2]) == "--dump";
    if (argc != 2 && !phases && !dump) {
        std::cerr << "usage: stc_compile_file FILE [--phases | --dump OUT]\n";
        return 2;
    }
    // Read at its exact size: a growing buffer would leave the pages of its smaller copies in
    // the peak that is meant to be the compile's.
    std::string text;
    {
        std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
        const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
        if (size >= 0) {
            text.resize(static_cast<std::size_t>(size));
            in.seekg(0);
            in.read(text.data(), size);
        }
        if (!in || size < 0) {
            std::cerr << "stc_compile_file: cannot read " << argv[1] << "\n";
            return 1;
        }
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    brannox::stc::CompileResult r = brannox::stc::compile(text);
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    if (dump) {
        std::string out;
        brannox::stc::append_diagnostics_json(out, r.diagnostics);
        out += '\n';
        if (r.success) brannox::stc::append_program_json(out, *r.module);
        out += '\n';
        std::ofstream file(argv[3], std::ios::binary);
        file << out;
        return file ? 0 : 1;
    }
    auto cpu_us = [](const timeval& t) { return t.tv_sec * 1'000'000LL + t.tv_usec; };
    if (!r.success) {
        std::cerr << "stc_compile_file: the program does not compile\n";
        return 1;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const brannox::stc::CompiledProgram& m = *r.module;
    auto text_bytes = [](const std::string& t) { return t.size() > 15 ? t.capacity() + 1 : 0; };
    std::size_t result = m.instructions.size() * sizeof(m.instructions[0]) +
                         m.line_map.size() * sizeof(m.line_map[0]) +
                         m.variable_slots.size() * sizeof(m.variable_slots[0]) +
                         m.name_constants.size() * sizeof(std::string);
    for (const auto& v : m.variable_slots) result += text_bytes(v.name);
    for (const auto& n : m.name_constants) result += text_bytes(n);
    // The compile's own processor time in user and kernel mode and its page faults: the kernel
    // share is mostly the faults of fresh memory.
    std::printf("{\"compile_us\":%lld,\"peak_rss_kib\":%ld,\"instructions\":%zu,"
                "\"result_bytes\":%zu,\"user_us\":%lld,\"system_us\":%lld,\"page_faults\":%ld",
                static_cast<long long>(us), ru.ru_maxrss, r.module->instructions.size(), result,
                cpu_us(after.ru_utime) - cpu_us(before.ru_utime),
                cpu_us(after.ru_stime) - cpu_us(before.ru_stime), after.ru_minflt - before.ru_minflt);
    if (phases) {
        const std::string pou = brannox::stc::strip_type_blocks(text);
        const long long parse = streamed_us(pou, false);
        const long long checked = streamed_us(pou, true);
        std::printf(",\"parse_us\":%lld,\"analysis_us\":%lld,\"codegen_us\":%lld", parse,
                    checked - parse, static_cast<long long>(us) - checked);
    }
    std::printf("}\n");
    return 0;
}
