/*
 * Builds benchmark sources by stamping text templates with a unit number k. replace_all and unit
 * turn each {k} into k's decimal digits, and generate_program writes every unit's declarations
 * before every unit's statements, inside a PROGRAM/VAR frame for Structured Text and with no frame
 * for Lua. generate_long_comment repeats one line of prose inside a single comment and pads it
 * with spaces to an exact byte size.
 */
#include "program_gen.hpp"

#include <string_view>

namespace brannox::bench {

namespace {

// Each unit is 6 declaration lines and 18 statement lines in either language.
constexpr std::size_t kLinesPerUnit = 24;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos;
         pos = s.find(from, pos + to.size())) {
        // The search resumes after the inserted text, so a replacement that itself contains `from`
        // is never scanned again.
        s.replace(pos, from.size(), to);
    }
}

std::string unit(std::string_view tmpl, std::size_t k) {
    std::string out(tmpl);
    replace_all(out, "{k}", std::to_string(k));
    return out;
}

// Six declaration lines per unit; the body templates have 18 each, which together make
// kLinesPerUnit.
constexpr std::string_view kStDecl =
    "  a{k} : INT := {k};\n"
    "  r{k} : REAL := {k}.5;\n"
    "  b{k} : BOOL;\n"
    "  t{k} : TON;\n"
    "  s{k} : STRING[20] := 'item{k}';\n"
    "  q{k} : BOOL;\n";

constexpr std::string_view kStBody =
    "IF a{k} > {k} AND NOT b{k} THEN\n"
    "  a{k} := a{k} + 1;\n"
    "ELSIF a{k} < 0 THEN\n"
    "  a{k} := 0;\n"
    "ELSE\n"
    "  r{k} := r{k} * 2.0 - a{k} / 3;\n"
    "END_IF;\n"
    "CASE a{k} OF\n"
    "  1: b{k} := TRUE;\n"
    "  2, 3: b{k} := FALSE;\n"
    "ELSE\n"
    "  a{k} := a{k} MOD 7;\n"
    "END_CASE;\n"
    "FOR i := 1 TO 10 BY 2 DO\n"
    "  r{k} := r{k} + i * (a{k} - 1);\n"
    "END_FOR;\n"
    "t{k}(IN := b{k}, PT := T#500ms);\n"
    "q{k} := t{k}.Q OR b{k};\n";

constexpr std::string_view kLuaDecl =
    "a{k} = {k}\n"
    "r{k} = {k}.5\n"
    "b{k} = false\n"
    "t{k} = TON()\n"
    "s{k} = \"item{k}\"\n"
    "q{k} = false\n";

// CASE becomes an if chain on the shared global c, MOD becomes %, and the timer is called with a
// table whose PT is the plain number 500.
constexpr std::string_view kLuaBody =
    "if a{k} > {k} and not b{k} then\n"
    "  a{k} = a{k} + 1\n"
    "elseif a{k} < 0 then\n"
    "  a{k} = 0\n"
    "else\n"
    "  r{k} = r{k} * 2.0 - a{k} / 3\n"
    "end\n"
    "c = a{k}\n"
    "if c == 1 then b{k} = true\n"
    "elseif c == 2 or c == 3 then b{k} = false\n"
    "else\n"
    "  a{k} = a{k} % 7\n"
    "end\n"
    "for i = 1, 10, 2 do\n"
    "  r{k} = r{k} + i * (a{k} - 1)\n"
    "end\n"
    "t{k}{IN = b{k}, PT = 500}\n"
    "q{k} = t{k}.Q or b{k}\n";

}  // namespace

std::string generate_program(Language language, std::size_t lines) {
    // One unit more than lines / 24: lines = 100 gives 5 units, so 120 Lua lines or 126 Structured
    // Text lines with the six frame lines; lines = 0 still gives one unit.
    const std::size_t units = lines / kLinesPerUnit + 1;
    const bool st = language == Language::StructuredText;
    std::string out;
    out.reserve(lines * 32);
    // i and c are declared once for all units, so every FOR loop shares the same i.
    if (st) out += "PROGRAM Bench\nVAR\n  i : INT;\n  c : INT;\n";
    for (std::size_t k = 0; k < units; ++k) out += unit(st ? kStDecl : kLuaDecl, k);
    if (st) out += "END_VAR\n";
    for (std::size_t k = 0; k < units; ++k) out += unit(st ? kStBody : kLuaBody, k);
    if (st) out += "END_PROGRAM\n";
    return out;
}

std::string generate_long_comment(Language language, std::size_t bytes) {
    const bool st = language == Language::StructuredText;
    const std::string_view head = st ? "PROGRAM P\n(*" : "--[[";
    const std::string_view tail = st ? "*)\nEND_PROGRAM\n" : "]]\n";
    // Prose with the odd star and parenthesis, none of which closes the comment.
    constexpr std::string_view kLine =
        "Conveyor belt 3 (north hall) stops when the light curtain * trips; see manual p. 12.\n";
    std::string out(head);
    out.reserve(bytes);
    while (out.size() + kLine.size() + tail.size() <= bytes) out += kLine;
    // Whole lines were added while one more still left room for the tail; spaces fill the gap, so
    // head, text, padding and tail total exactly `bytes`.
    out.append(bytes - out.size() - tail.size(), ' ');
    out += tail;
    return out;
}

}  // namespace brannox::bench
