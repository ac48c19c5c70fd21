// Writes a generated benchmark program in Structured Text and its Lua twin:
//   gen_bench_programs SIZE OUT.st OUT.lua [SHAPE]
// SIZE is a number of lines, or a number of statements when it ends in "s" (1000000s).
// SHAPE is mixed (the default), declarations, timers, case or expressions. Prints the lines
// and statements written.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "st_program_gen.hpp"

namespace gen = brannox::bench::stc_gen;

namespace {

// The fewest lines of `shape` that hold at least `statements` statements.
std::size_t lines_for_statements(std::size_t statements, gen::Shape shape) {
    std::size_t lo = 1, hi = 1;
    while (gen::statement_count(hi, shape) < statements) hi *= 2;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (gen::statement_count(mid, shape) < statements)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: gen_bench_programs SIZE OUT.st OUT.lua [SHAPE]\n";
        return 2;
    }
    const std::string size = argv[1];
    const auto shape = gen::shape_named(argc == 5 ? argv[4] : "mixed");
    if (!shape || size.empty()) {
        std::cerr << "gen_bench_programs: unknown shape or size\n";
        return 2;
    }
    std::size_t lines = std::strtoull(size.c_str(), nullptr, 10);
    if (size.back() == 's') lines = lines_for_statements(lines, *shape);
    const std::string st = gen::generate_program(lines, gen::Language::St, *shape);
    std::ofstream(argv[2]) << st;
    std::ofstream(argv[3]) << gen::generate_program(lines, gen::Language::Lua, *shape);
    std::size_t written = 0;
    for (char c : st) written += c == '\n';
    std::cout << "lines " << written << " statements " << gen::statement_count(lines, *shape) << "\n";
    return 0;
}
