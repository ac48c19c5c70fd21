// Compiles one Structured Text file and nothing else, for the compile share of strun's memory:
//   stc_compile_file FILE
// Prints {"compile_us":N,"peak_rss_kib":N,"instructions":N}; exit status 1 when the program
// does not compile.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "brannox/stc/compiler.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: stc_compile_file FILE\n";
        return 2;
    }
    std::string text;
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        if (!in) {
            std::cerr << "stc_compile_file: cannot read " << argv[1] << "\n";
            return 1;
        }
        text = std::move(s).str();
    }
    const auto t0 = std::chrono::steady_clock::now();
    brannox::stc::CompileResult r = brannox::stc::compile(text);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
    if (!r.success) {
        std::cerr << "stc_compile_file: the program does not compile\n";
        return 1;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("{\"compile_us\":%lld,\"peak_rss_kib\":%ld,\"instructions\":%zu}\n",
                static_cast<long long>(us), ru.ru_maxrss, r.module->instructions.size());
    return 0;
}
