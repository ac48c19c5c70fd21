#pragma once
// Generates large Structured Text programs of several shapes and, for each, a Lua program of the
// same size and shape, for the compile benchmarks (bench/compare_compile.sh sets one against
// `luac5.4 -p` on the other). The two texts mirror each other line by line: the same
// declarations (Lua globals), the same control structure, the same expressions.
//
// Shapes:
//   mixed         2,000 initialised DINT declarations, 50 TON instances, then blocks of
//                 IF/ELSE, CASE with ranges, FOR, timer calls and WHILE
//   declarations  almost nothing but initialised declarations of the elementary types
//   timers        thousands of TON/TOF/TP/CTU instances, each called every scan
//   case          CASE statements with many labels, lists and ranges
//   expressions   one long arithmetic or logical assignment per line

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brannox::bench::stc_gen {

enum class Language { St, Lua };

enum class Shape { Mixed, Declarations, Timers, Case, Expressions };

inline constexpr std::array<std::string_view, 5> kShapeNames = {"mixed", "declarations", "timers",
                                                                "case", "expressions"};

inline std::optional<Shape> shape_named(std::string_view name) {
    for (std::size_t k = 0; k < kShapeNames.size(); ++k)
        if (kShapeNames[k] == name) return static_cast<Shape>(k);
    return std::nullopt;
}

namespace detail {

// Collects the program and counts its lines and statements (in the ST text; the Lua twin has
// the same count of each).
class Writer {
  public:
    Writer(Language lang, std::size_t lines) : st_(lang == Language::St) { out_.reserve(lines * 40); }

    bool st() const { return st_; }
    std::size_t lines() const { return lines_; }
    std::size_t statements() const { return statements_; }

    // One line in each language; `statements` is how many ST statements it holds.
    void line(std::string_view st, std::string_view lua, std::size_t statements = 0) {
        out_ += st_ ? st : lua;
        out_ += '\n';
        ++lines_;
        statements_ += statements;
    }
    // A line only the ST text has (block keywords); Lua gets a blank line so the counts match.
    void st_only(std::string_view st) { line(st, ""); }

    std::string take() { return std::move(out_); }

  private:
    bool st_;
    std::string out_;
    std::size_t lines_ = 0;
    std::size_t statements_ = 0;
};

inline std::string num(std::size_t n) { return std::to_string(n); }

// Lua twins of the standard blocks, defined once at the top of every Lua program.
inline void lua_prelude(Writer& w) {
    w.line("PROGRAM Generated", "-- generated");
    w.line("VAR",
           "local function ton(t, inp, pt) if inp then t.et = t.et + 10 else t.et = 0 end "
           "t.Q = t.et >= pt end");
    w.line("    i : INT := 0; acc : DINT := 0; run : BOOL := TRUE; done : BOOL := FALSE;",
           "i = 0 acc = 0 run = true done = false");
    w.line("    x : DINT := 0; q : BOOL := FALSE;",
           "x = 0 q = false local function ctu(c, cu, pv) if cu then c.CV = c.CV + 1 end "
           "c.Q = c.CV >= pv end");
}

// Whether the program has room for `n` more lines before the closing one.
inline bool room(const Writer& w, std::size_t lines, std::size_t n) {
    return w.lines() + n + 1 <= lines;
}

inline void mixed(Writer& w, std::size_t lines) {
    constexpr std::size_t kVars = 2000, kTimers = 50;
    for (std::size_t k = 0; k < kVars; ++k)
        w.line("    d" + num(k) + " : DINT := " + num(k % 97) + ";", "d" + num(k) + " = " + num(k % 97));
    for (std::size_t k = 0; k < kTimers; ++k)
        w.line("    t" + num(k) + " : TON;", "t" + num(k) + " = {et = 0, Q = false}");
    w.st_only("END_VAR");
    for (std::size_t block = 0; room(w, lines, 22); ++block) {
        const std::string a = "d" + num(block * 3 % kVars), b = "d" + num((block * 3 + 1) % kVars),
                          c = "d" + num((block * 3 + 2) % kVars), s = "d" + num(block * 7 % kVars),
                          t = "t" + num(block % kTimers);
        w.line("(* block " + num(block) + " *)", "-- block " + num(block));
        w.line("IF " + a + " > " + b + " THEN", "if " + a + " > " + b + " then", 1);
        w.line("    " + c + " := " + a + " + " + b + " * 2;", "    " + c + " = " + a + " + " + b + " * 2", 1);
        w.line("ELSE", "else");
        w.line("    " + c + " := (" + a + " - " + b + ") / 3;", "    " + c + " = (" + a + " - " + b + ") // 3", 1);
        w.line("END_IF;", "end");
        w.line("CASE " + s + " OF", "do local sel = " + s, 1);
        w.line("    0: " + a + " := " + a + " + 1;", "if sel == 0 then " + a + " = " + a + " + 1", 1);
        w.line("    1..5: " + b + " := " + b + " + 2;",
               "elseif sel >= 1 and sel <= 5 then " + b + " = " + b + " + 2", 1);
        w.line("    6, 8, 10..20: " + c + " := 0;",
               "elseif sel == 6 or sel == 8 or (sel >= 10 and sel <= 20) then " + c + " = 0", 1);
        w.line("ELSE", "else");
        w.line("    " + s + " := 0;", "    " + s + " = 0", 1);
        w.line("END_CASE;", "end end");
        w.line("FOR i := 1 TO 10 DO", "for i = 1, 10 do", 1);
        w.line("    acc := acc + i * " + c + ";", "    acc = acc + i * " + c, 1);
        w.line("END_FOR;", "end");
        w.line(t + "(IN := run, PT := T#100ms);", "ton(" + t + ", run, 100)", 1);
        w.line("done := " + t + ".Q;", "done = " + t + ".Q", 1);
        w.line("WHILE i > 0 AND NOT done DO", "while i > 0 and not done do", 1);
        w.line("    i := i - 1;", "    i = i - 1", 1);
        w.line("END_WHILE;", "end");
    }
}

inline void declarations(Writer& w, std::size_t lines) {
    // Ten declarations of each kind per round; a short body uses a few of them.
    const std::size_t body = 12;
    std::size_t k = 0;
    for (; k < 8 || room(w, lines, body + 1); ++k) {
        const std::string n = num(k);
        switch (k % 8) {
            case 0: w.line("    v" + n + " : DINT := " + num(k * 7919 % 100000) + ";", "v" + n + " = " + num(k * 7919 % 100000)); break;
            case 1: w.line("    v" + n + " : INT := " + num(k % 30000) + ";", "v" + n + " = " + num(k % 30000)); break;
            case 2: w.line("    v" + n + " : REAL := " + num(k % 1000) + ".25;", "v" + n + " = " + num(k % 1000) + ".25"); break;
            case 3: w.line("    v" + n + " : BOOL := TRUE;", "v" + n + " = true"); break;
            case 4: w.line("    v" + n + " : STRING[16] := 'name" + n + "';", "v" + n + " = \"name" + n + "\""); break;
            case 5: w.line("    v" + n + " : TIME := T#" + num(k % 60) + "s;", "v" + n + " = " + num(k % 60 * 1000)); break;
            case 6: w.line("    v" + n + " : WORD := 16#" + num(k % 9000 + 1000) + ";", "v" + n + " = 0x" + num(k % 9000 + 1000)); break;
            default: w.line("    v" + n + " : LREAL := -" + num(k % 500) + ".5;", "v" + n + " = -" + num(k % 500) + ".5"); break;
        }
    }
    w.st_only("END_VAR");
    // v0 DINT, v1 INT, v3 BOOL.
    for (std::size_t j = 0; room(w, lines, 1); ++j) {
        const std::size_t rounds = k / 8 ? k / 8 : 1;
        const std::string d = "v" + num(j % rounds * 8), b = "v" + num(j % rounds * 8 + 3);
        w.line(d + " := " + d + " + " + num(j % 9 + 1) + ";", d + " = " + d + " + " + num(j % 9 + 1), 1);
        if (!room(w, lines, 1)) break;
        w.line(b + " := NOT " + b + ";", b + " = not " + b, 1);
    }
}

inline void timers(Writer& w, std::size_t lines) {
    // A quarter of the lines declare instances, the rest call them.
    const std::size_t instances = lines / 4;
    const char* const kinds[] = {"TON", "TOF", "TP", "CTU"};
    for (std::size_t k = 0; k < instances; ++k) {
        const std::string n = num(k);
        if (k % 4 == 3)
            w.line("    f" + n + " : CTU;", "f" + n + " = {CV = 0, Q = false}");
        else
            w.line("    f" + n + " : " + kinds[k % 4] + ";", "f" + n + " = {et = 0, Q = false}");
    }
    w.st_only("END_VAR");
    for (std::size_t j = 0; room(w, lines, 2); ++j) {
        const std::size_t k = j % instances;
        const std::string f = "f" + num(k);
        if (k % 4 == 3) {
            w.line(f + "(CU := run, R := done, PV := " + num(k % 50 + 1) + ");",
                   "ctu(" + f + ", run, " + num(k % 50 + 1) + ")", 1);
        } else {
            w.line(f + "(IN := run, PT := T#" + num(k % 900 + 100) + "ms);",
                   "ton(" + f + ", run, " + num(k % 900 + 100) + ")", 1);
        }
        w.line("done := " + f + ".Q OR done;", "done = " + f + ".Q or done", 1);
    }
}

inline void cases(Writer& w, std::size_t lines) {
    constexpr std::size_t kVars = 200;
    for (std::size_t k = 0; k < kVars; ++k)
        w.line("    s" + num(k) + " : DINT := " + num(k % 64) + ";", "s" + num(k) + " = " + num(k % 64));
    w.st_only("END_VAR");
    // Each CASE: 1 + 16 branch lines + ELSE + 1 + END_CASE = 20 lines.
    for (std::size_t c = 0; room(w, lines, 20); ++c) {
        const std::string s = "s" + num(c % kVars), t = "s" + num((c + 1) % kVars);
        w.line("CASE " + s + " OF", "do local v = " + s, 1);
        for (std::size_t b = 0; b < 16; ++b) {
            const std::size_t lo = b * 10;
            const std::string kw = b == 0 ? "if " : "elseif ";
            const std::string val = num(b + c % 5);
            switch (b % 4) {
                case 0:
                    w.line("    " + num(lo) + ": x := " + val + ";", kw + "v == " + num(lo) + " then x = " + val, 1);
                    break;
                case 1:
                    w.line("    " + num(lo) + ".." + num(lo + 7) + ": x := x + " + val + ";",
                           kw + "v >= " + num(lo) + " and v <= " + num(lo + 7) + " then x = x + " + val, 1);
                    break;
                case 2:
                    w.line("    " + num(lo) + ", " + num(lo + 2) + ", " + num(lo + 4) + ": " + t + " := " + val + ";",
                           kw + "v == " + num(lo) + " or v == " + num(lo + 2) + " or v == " + num(lo + 4) + " then " + t + " = " + val, 1);
                    break;
                default:
                    w.line("    " + num(lo) + ".." + num(lo + 3) + ", " + num(lo + 5) + ".." + num(lo + 8) + ": x := x - 1; q := NOT q;",
                           kw + "(v >= " + num(lo) + " and v <= " + num(lo + 3) + ") or (v >= " + num(lo + 5) + " and v <= " + num(lo + 8) + ") then x = x - 1 q = not q", 2);
                    break;
            }
        }
        w.line("ELSE", "else");
        w.line("    " + s + " := (" + s + " + 1) MOD 170;", "    " + s + " = (" + s + " + 1) % 170", 1);
        w.line("END_CASE;", "end end");
    }
}

inline void expressions(Writer& w, std::size_t lines) {
    constexpr std::size_t kVars = 300;
    for (std::size_t k = 0; k < kVars; ++k)
        w.line("    e" + num(k) + " : DINT := " + num(k % 13 + 1) + ";", "e" + num(k) + " = " + num(k % 13 + 1));
    w.st_only("END_VAR");
    auto v = [](std::size_t k) { return "e" + num(k % kVars); };
    for (std::size_t j = 0; room(w, lines, 1); ++j) {
        const std::string a = v(j), b = v(j + 7), c = v(j + 13), d = v(j + 29), e = v(j + 41),
                          f = v(j + 57), g = v(j + 71);
        switch (j % 3) {
            case 0:
                w.line(a + " := (" + b + " + " + c + " * 3 - " + d + ") * (" + e + " MOD 7 + 1) - " + f + " / 2 + " + g + ";",
                       a + " = (" + b + " + " + c + " * 3 - " + d + ") * (" + e + " % 7 + 1) - " + f + " // 2 + " + g, 1);
                break;
            case 1:
                w.line("q := (" + a + " > " + b + " AND " + c + " < " + d + ") OR NOT (" + e + " = " + f + ") AND " + g + " >= 0;",
                       "q = (" + a + " > " + b + " and " + c + " < " + d + ") or not (" + e + " == " + f + ") and " + g + " >= 0", 1);
                break;
            default:
                w.line(a + " := ABS(" + b + " - " + c + ") + MAX(" + d + ", " + e + ") - MIN(" + f + ", " + g + " + 1);",
                       a + " = math.abs(" + b + " - " + c + ") + math.max(" + d + ", " + e + ") - math.min(" + f + ", " + g + " + 1)", 1);
                break;
        }
    }
}

}  // namespace detail

namespace detail {
inline void fill(Writer& w, std::size_t lines, Shape shape) {
    lua_prelude(w);
    switch (shape) {
        case Shape::Mixed: mixed(w, lines); break;
        case Shape::Declarations: declarations(w, lines); break;
        case Shape::Timers: timers(w, lines); break;
        case Shape::Case: cases(w, lines); break;
        case Shape::Expressions: expressions(w, lines); break;
    }
    w.st_only("END_PROGRAM");
}
}  // namespace detail

// A program of about `lines` lines (never more) of the given shape.
inline std::string generate_program(std::size_t lines, Language lang, Shape shape = Shape::Mixed) {
    detail::Writer w(lang, lines);
    detail::fill(w, lines, shape);
    return w.take();
}

// The number of statements a program of `lines` lines of that shape holds.
inline std::size_t statement_count(std::size_t lines, Shape shape) {
    detail::Writer w(Language::Lua, 0);
    detail::fill(w, lines, shape);
    return w.statements();
}

}  // namespace brannox::bench::stc_gen
