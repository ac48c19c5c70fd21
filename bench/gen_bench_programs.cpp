// Writes the generated benchmark program in Structured Text and in Lua:
//   gen_bench_programs LINES OUT.st OUT.lua
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "st_program_gen.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: gen_bench_programs LINES OUT.st OUT.lua\n";
        return 2;
    }
    std::size_t lines = std::strtoull(argv[1], nullptr, 10);
    std::ofstream(argv[2]) << brannox::bench::stc_gen::generate_program(
        lines, brannox::bench::stc_gen::Language::St);
    std::ofstream(argv[3]) << brannox::bench::stc_gen::generate_program(
        lines, brannox::bench::stc_gen::Language::Lua);
    return 0;
}
