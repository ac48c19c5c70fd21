// Writes the benchmark inputs to a folder so other tools (luac5.4 -p) can be measured on the
// same programs: program.st, program.lua, comment.st, comment.lua.

#include <cstdio>
#include <fstream>
#include <string>

#include "program_gen.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTDIR [LINES]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The line count comes from std::stoul, which throws on text that is not a number; without the
    // argument, 100,000 lines.
    const std::size_t lines = argc > 2 ? std::stoul(argv[2]) : 100'000;
    using brannox::bench::Language;
    auto write = [&](const std::string& name, const std::string& text) {
        // Binary mode keeps each newline a single byte on every platform, so the file holds
        // exactly the generated text.
        std::ofstream f(dir + "/" + name, std::ios::binary);
        f << text;
        if (!f) {
            std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
            return false;
        }
        return true;
    };
    // 100 << 20 is 104,857,600 bytes, so each comment file is 100 MiB.
    constexpr std::size_t kComment = 100u << 20;
    // The && chain stops at the first failed write, and the exit code is then 1.
    bool ok =
        write("program.st", brannox::bench::generate_program(Language::StructuredText, lines)) &&
        write("program.lua", brannox::bench::generate_program(Language::Lua, lines)) &&
        write("comment.st",
              brannox::bench::generate_long_comment(Language::StructuredText, kComment)) &&
        write("comment.lua", brannox::bench::generate_long_comment(Language::Lua, kComment));
    return ok ? 0 : 1;
}
