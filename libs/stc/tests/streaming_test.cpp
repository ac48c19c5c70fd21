// compile and compile_multi read, check and compile one statement at a time; the same
// compilations in passes over whole trees are the reference: every result must be identical
// (code, line map, variable slots, diagnostics with their positions, counts), for every
// generated benchmark shape and for sources that fail in each phase and at each place.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "brannox/stc/compiler.hpp"
#include "st_program_gen.hpp"
#include "test_support.hpp"

namespace brannox::stc {
namespace {

namespace gen = brannox::bench::stc_gen;

// Compares diagnostics twice: as text for a readable failure, then as values for exact equality.
// The module is then compared piece by piece before as a whole. The ASSERT on module presence ends
// the check before an absent module would be dereferenced.
void expect_same(const CompileResult& streamed, const CompileResult& passes,
                 const std::string& what) {
    EXPECT_EQ(streamed.success, passes.success) << what;
    EXPECT_EQ(test::diagnostics_text(streamed), test::diagnostics_text(passes)) << what;
    EXPECT_EQ(streamed.diagnostics, passes.diagnostics) << what;
    EXPECT_EQ(streamed.pou_count, passes.pou_count) << what;
    EXPECT_EQ(streamed.variable_count, passes.variable_count) << what;
    ASSERT_EQ(streamed.module.has_value(), passes.module.has_value()) << what;
    if (streamed.module) {
        EXPECT_EQ(streamed.module->instructions, passes.module->instructions) << what;
        EXPECT_EQ(streamed.module->line_map, passes.module->line_map) << what;
        EXPECT_EQ(streamed.module->variable_slots, passes.module->variable_slots) << what;
        EXPECT_TRUE(*streamed.module == *passes.module) << what;
    }
}

TEST(Streaming, EveryGeneratedShapeCompilesAsInPasses) {
    // Each benchmark shape is generated at 40 and at 5000 lines. The streamed compile must both
    // succeed and match, so a shape that fails alike both ways still fails the test.
    for (std::size_t k = 0; k < gen::kShapeNames.size(); ++k) {
        const auto shape = static_cast<gen::Shape>(k);
        for (std::size_t lines : {40, 5'000}) {
            const std::string text = gen::generate_program(lines, gen::Language::St, shape);
            const CompileResult streamed = compile(text);
            EXPECT_TRUE(streamed.success)
                << gen::kShapeNames[k] << test::diagnostics_text(streamed);
            expect_same(streamed, compile_in_passes(text),
                        std::string(gen::kShapeNames[k]) + " " + std::to_string(lines));
        }
    }
}

// Declares the variables the failure cases use: two DINTs, a TON, an array indexed 1..3 and a
// STRING[4].
constexpr const char* kHead =
    "PROGRAM P\nVAR x : DINT; y : DINT; t : TON; a : ARRAY[1..3] OF INT; s : STRING[4]; END_VAR\n";

TEST(Streaming, FailuresInEveryPhaseAsInPasses) {
    const std::string head = kHead;
    // good compiles cleanly and is repeated around the faulty lines, so each failure lands first,
    // in the middle or last.
    const std::string good = "x := x + 1;\nIF x > 2 THEN y := 1; ELSE y := 2; END_IF;\n";
    std::string many_undefined;
    // u0 to u1099 are all undefined names, giving 1100 analysis errors in one source.
    for (int i = 0; i < 1'100; ++i) many_undefined += "u" + std::to_string(i) + " := 1;\n";
    const std::vector<std::string> cases = {
        // parse errors: in the declarations, in the first, a middle and the last statement,
        // a missing END_PROGRAM, text after it
        "PROGRAM P\nVAR x : ; END_VAR\nx := 1;\nEND_PROGRAM\n",
        head + "x := ;\n" + good + "END_PROGRAM\n",
        head + good + "IF x THEN\n" + good + "END_PROGRAM\n",
        head + good + good + "x := (1 + ;\nEND_PROGRAM\n",
        head + good,
        head + good + "END_PROGRAM\nPROGRAM Q\nEND_PROGRAM\n",
        head + good + "END_PROGRAM\nx := 1;",
        // analysis errors before and after code that compiles, and beyond the listed maximum
        head + "z := 1;\n" + good + "END_PROGRAM\n",
        head + good + good + "x := 'text' + 1;\ny := NOT s;\nEND_PROGRAM\n",
        head + many_undefined + good + "END_PROGRAM\n",
        "PROGRAM P\nVAR x : INT; x : DINT; END_VAR\nx := 1;\nEND_PROGRAM\n",
        "PROGRAM P\nVAR CONSTANT k : INT := 1; END_VAR\nk := 2;\nEND_PROGRAM\n",
        // warnings only
        "PROGRAM P\nVAR x : INT; y : INT; END_VAR\nIF x THEN x := 1; END_IF;\nEND_PROGRAM\n",
        // code generation errors early and late, after analysis warnings
        head + "a[1, 2] := 1;\n" + good + "END_PROGRAM\n",
        head + good + "x := NOSUCH(1);\n" + good + "y := t.NOPE;\nEND_PROGRAM\n",
        head +
            "FOR x := 1 TO 3 DO EXIT; END_FOR;\nWHILE x < 9 DO x := x + 1; END_WHILE;\n"
            "REPEAT x := x - 1; UNTIL x < 0 END_REPEAT;\n"
            "CASE x OF 1..3, 5: y := 1; 7: y := 2; ELSE y := 3; END_CASE;\n"
            "t(IN := x > 2, PT := T#1s);\ny := CONCAT(s, 'b');\nEND_PROGRAM\n",
        // TYPE blocks before and after the POU
        "TYPE Color : (Red, Green); Pt : STRUCT px : INT; py : INT; END_STRUCT; END_TYPE\n"
        "PROGRAM P\nVAR c : Color := Green; p : Pt; END_VAR\nc := Red;\np.px := 3;\nEND_PROGRAM\n",
        "PROGRAM P\nVAR c : INT; END_VAR\nc := Red;\nEND_PROGRAM\nTYPE Color : (Red); END_TYPE\n",
        "FUNCTION F : INT\nVAR_INPUT a : INT; END_VAR\nF := a * 2;\nRETURN;\nEND_FUNCTION\n",
        "FUNCTION_BLOCK B\nVAR_INPUT a : INT; END_VAR\nVAR_OUTPUT q : BOOL; END_VAR\nq := a > 1;\n"
        "END_FUNCTION_BLOCK\n",
        "",
        "PROGRAM P\nEND_PROGRAM\n",
    };
    // Pairs of severity and source seen across all cases. Because this is a set, each pair counts
    // once however many cases produce it.
    std::set<std::string> phases;
    for (const std::string& text : cases) {
        const CompileResult streamed = compile(text);
        expect_same(streamed, compile_in_passes(text), text);
        for (const Diagnostic& d : streamed.diagnostics) phases.insert(d.severity + " " + d.source);
    }
    // The cases reach every phase's findings.
    EXPECT_EQ(phases, (std::set<std::string>{"error parser", "error analysis", "error codegen",
                                             "warning analysis"}));
}

TEST(Streaming, SourcesLinkedAsInPasses) {
    // main_ok calls F, which only fn defines, so F must be resolved across sources.
    const std::string main_ok = std::string(kHead) + "x := 1;\nF(a := 2);\nEND_PROGRAM\n";
    const std::string fn = "FUNCTION F : INT\nVAR_INPUT a : INT; END_VAR\nF := a;\nEND_FUNCTION\n";
    const std::string types =
        "TYPE Mode : (Off, On); END_TYPE\nFUNCTION_BLOCK G\nVAR m : Mode; "
        "END_VAR\nm := On;\nEND_FUNCTION_BLOCK\n";
    // Each of these fails in one phase: a missing expression, an undeclared q, and two indices on
    // a one-dimensional array.
    const std::string parse_fail = "FUNCTION_BLOCK H\nx := ;\nEND_FUNCTION_BLOCK\n";
    const std::string analysis_fail = "FUNCTION_BLOCK H\nq := 1;\nEND_FUNCTION_BLOCK\n";
    const std::string codegen_fail =
        "FUNCTION_BLOCK H\nVAR a : ARRAY[1..2] OF INT; END_VAR\na[1, 1] := "
        "1;\nEND_FUNCTION_BLOCK\n";
    // The failing sources sit before, between and after good ones. codegen_fail appears twice in
    // one case, and a generated 300-line program is mixed with hand-written units.
    const std::vector<std::vector<std::string>> cases = {
        {main_ok, fn, types},
        {main_ok, parse_fail, fn},
        {parse_fail, main_ok, analysis_fail},
        {main_ok, analysis_fail, codegen_fail},
        {main_ok, codegen_fail, fn, codegen_fail},
        {gen::generate_program(300, gen::Language::St, gen::Shape::Mixed), fn, types},
    };
    for (const auto& texts : cases) {
        std::vector<SourceFile> sources;
        for (const std::string& t : texts)
            sources.push_back({"s" + std::to_string(sources.size()) + ".st", t});
        std::vector<std::size_t> streamed_owners, passes_owners;
        // Both entry points fill an owners vector, which must come out equal as well as the
        // results.
        const CompileResult streamed = compile_multi(sources, &streamed_owners);
        const CompileResult passes = compile_multi_in_passes(sources, &passes_owners);
        // The first 40 characters of the first source label any failure.
        expect_same(streamed, passes, texts.front().substr(0, 40));
        EXPECT_EQ(streamed_owners, passes_owners);
    }
}

}  // namespace
}  // namespace brannox::stc
