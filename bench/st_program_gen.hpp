#pragma once
// Generates a large Structured Text program and a Lua program of the same size and shape
// (declarations, IF/ELSIF/ELSE, CASE, FOR, arithmetic, timer calls), for the compile benchmarks.

#include <cstddef>
#include <string>

namespace brannox::bench::stc_gen {

enum class Language { St, Lua };

// About `lines` lines of source text.
inline std::string generate_program(std::size_t lines, Language lang) {
    const std::size_t vars = 500, timers = 100;
    const bool st = lang == Language::St;
    std::string out;
    out.reserve(lines * 32);
    std::size_t written = 0;
    auto line = [&](const std::string& l) {
        out += l;
        out += '\n';
        ++written;
    };
    if (st) {
        line("PROGRAM Generated");
        line("VAR");
        line("    i : INT := 0; acc : DINT := 0; run : BOOL := TRUE; done : BOOL := FALSE;");
    } else {
        line("-- generated");
        line(
            "local function ton(t, inp, pt) if inp then t.et = t.et + 10 else t.et = 0 end t.Q = "
            "t.et >= pt end");
        line("i = 0 acc = 0 run = true done = false");
    }
    for (std::size_t k = 0; k < vars; ++k) {
        std::string n = std::to_string(k);
        for (const char* p : {"a", "b", "c", "s"}) {
            if (st)
                line(std::string("    ") + p + n + " : INT := " + std::to_string(k % 7) + ";");
            else
                line(std::string(p) + n + " = " + std::to_string(k % 7));
        }
    }
    for (std::size_t k = 0; k < timers; ++k) {
        std::string n = std::to_string(k);
        if (st)
            line("    t" + n + " : TON;");
        else
            line("t" + n + " = {et = 0, Q = false}");
    }
    if (st) line("END_VAR");
    for (std::size_t block = 0; written + 20 < lines; ++block) {
        std::string k = std::to_string(block % vars), m = std::to_string(block % timers);
        std::string a = "a" + k, b = "b" + k, c = "c" + k, s = "s" + k;
        if (st) {
            line("(* block " + std::to_string(block) + " *)");
            line("IF " + a + " > " + b + " THEN");
            line("    " + c + " := " + a + " + " + b + " * 2;");
            line("ELSIF " + a + " = 0 THEN");
            line("    " + c + " := " + c + " - 1;");
            line("ELSE");
            line("    " + c + " := (" + a + " - " + b + ") / 3;");
            line("END_IF;");
            line("CASE " + s + " OF");
            line("    0: " + a + " := " + a + " + 1;");
            line("    1..5: " + b + " := " + b + " + 2;");
            line("ELSE");
            line("    " + s + " := 0;");
            line("END_CASE;");
            line("FOR i := 1 TO 10 DO");
            line("    acc := acc + i * " + c + ";");
            line("END_FOR;");
            line("t" + m + "(IN := run, PT := T#100ms);");
            line("done := t" + m + ".Q;");
        } else {
            line("-- block " + std::to_string(block));
            line("if " + a + " > " + b + " then");
            line("    " + c + " = " + a + " + " + b + " * 2");
            line("elseif " + a + " == 0 then");
            line("    " + c + " = " + c + " - 1");
            line("else");
            line("    " + c + " = (" + a + " - " + b + ") // 3");
            line("end");
            line("do local sel = " + s);
            line("if sel == 0 then " + a + " = " + a + " + 1");
            line("elseif sel >= 1 and sel <= 5 then " + b + " = " + b + " + 2");
            line("else");
            line("    " + s + " = 0");
            line("end end");
            line("for i = 1, 10 do");
            line("    acc = acc + i * " + c);
            line("end");
            line("ton(t" + m + ", run, 100)");
            line("done = t" + m + ".Q");
        }
    }
    if (st) line("END_PROGRAM");
    return out;
}

}  // namespace brannox::bench::stc_gen
