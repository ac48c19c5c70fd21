/*
 * Checks the parser's trees, spans and diagnostics through parse_expression on a Parser, parse_pou
 * and parse_type_declarations. Trees are compared as text produced by dump, so each case pairs one
 * source string with one expected dump or error text. The tests cover a realistic function block
 * sample, expression precedence, statements, POU headers and variable blocks, type declarations, a
 * table of errors with exact spans, and the token cursor. Errors render as a message followed by
 * "at" and either a single offset or start..end.
 */
#include "brannox/frontend/parser.hpp"

#include <gtest/gtest.h>

#include <string>

#include "samples.hpp"
#include "tree_dump.hpp"

namespace bf = brannox::frontend;
using bf::testing::dump;
using bf::testing::kConveyor;

namespace {

// Parses the whole text as one expression; any token left before Eof yields "trailing tokens", so
// a case cannot pass on a prefix. The parser is used even if the EXPECT on its creation failed.
std::string parse_expr(std::string_view text) {
    auto p = bf::Parser::create(text);
    EXPECT_TRUE(p.ok());
    auto e = p.value().parse_expression();
    if (!e) return "error: " + bf::to_string(e.error());
    if (p.value().current().kind != bf::TokenKind::Eof) return "trailing tokens";
    return dump(e.value());
}

// Wraps the statements in "PROGRAM P\n" and "\nEND_PROGRAM" and dumps only the body, so error
// offsets would be 10 bytes later than in body.
std::string parse_body(const std::string& body) {
    auto pou = bf::parse_pou("PROGRAM P\n" + body + "\nEND_PROGRAM");
    if (!pou) return "error: " + bf::to_string(pou.error());
    return dump(pou.value().body);
}

// Same folding as type_error: "parsed" or the error text with its span.
std::string pou_error(std::string_view text) {
    auto pou = bf::parse_pou(text);
    if (pou) return "parsed";
    return bf::to_string(pou.error());
}

std::string type_error(std::string_view text) {
    auto decls = bf::parse_type_declarations(text);
    if (decls) return "parsed";
    return bf::to_string(decls.error());
}

// Blanks out the leading TYPE block so the POU parses at its own offsets, as the compiler's
// entry points do before parsing the POU.
std::string without_type_block(std::string text) {
    const auto end = text.find("END_TYPE") + 8;
    for (std::size_t i = text.find("TYPE"); i < end; ++i) {
        if (text[i] != '\n') text[i] = ' ';
    }
    return text;
}

TEST(Parser, RealisticFunctionBlockParsesIntoTheExpectedTree) {
    // The whole sample, POU included, goes to the type entry point and parses, so text after the
    // TYPE block does not make it fail, unlike parse_pou.
    auto types = bf::parse_type_declarations(kConveyor);
    ASSERT_TRUE(types.ok()) << bf::to_string(types.error());
    std::string type_dump;
    for (const auto& d : types.value()) type_dump += dump(d) + "\n";
    // One dump line per declaration in source order: a struct with an initial value, an enum with
    // one explicit value, a two-dimensional array whose upper bound is an expression, a subrange
    // and an alias.
    EXPECT_EQ(type_dump,
              "Point: Struct{x:INT; y:INT:=Int(3)}\n"
              "Mode: Enum(Idle, Running:=Int(5), Fault)\n"
              "Buffer: Array[Int(1)..Int(10), Int(0)..Sub(Id(N), Int(1))] OF REAL\n"
              "Percent: Subrange INT(Int(0)..Int(100))\n"
              "Speed: Alias REAL\n");

    // Without blanking, parse_pou would meet TYPE first and refuse it, as the error table shows.
    const std::string text = without_type_block(kConveyor);
    auto pou = bf::parse_pou(text);
    ASSERT_TRUE(pou.ok()) << bf::to_string(pou.error());
    EXPECT_EQ(dump(pou.value()),
              "FUNCTION_BLOCK Conveyor\n"
              "VAR_INPUT {start:BOOL; sensor AT DirectAddress(\"%IX0.3\"):BOOL}\n"
              "VAR_OUTPUT {motor:BOOL; speed AT DirectAddress(\"%QW4\"):WORD}\n"
              "VAR {timer:TON; count:DINT:=Int(255); name:STRING[20]:=Str(belt\n); "
              "grid:ARRAY[Int(1)..Int(3), Int(0)..Int(1)] OF ARRAY[Int(0)..Int(1)] OF STRING[10]; "
              "mode:Mode; i:INT}\n"
              "VAR CONSTANT {LIMIT:INT:=Int(10); DELAY:TIME:=Time(T#1s500ms); "
              "START_OF_DAY:TIME_OF_DAY:=Tod(TOD#06:00:00)}\n"
              "CallS(timer; IN:=And(Id(start), Not(Addr(I,X,0.3))), PT:=Id(DELAY))\n"
              "If(Member(Id(timer).Q) [Id(motor) := TRUE] Elsif(Gt(Id(count), Id(LIMIT)) "
              "[Id(motor) := FALSE]) Else[Return])\n"
              "Case(Id(mode) Int(0),Int(2)..Int(4):[Id(count) := Add(Id(count), Int(1))] "
              "Int(5):[Id(count) := Int(0)] Else[Id(count) := Neg(Int(1))])\n"
              "For(i Int(10) Int(0) BY Neg(Int(2)) [If(Eq(Id(i), Int(4)) [Continue]); "
              "Id(speed) := Add(Id(speed), Mul(Id(i), Int(2)))])\n"
              "While(Lt(Id(count), Int(100)) [Id(count) := Mul(Id(count), Int(2)); "
              "If(Gt(Id(count), Int(50)) [Exit])])\n"
              "Repeat([Id(count) := Sub(Id(count), Int(1))] Le(Id(count), Int(0)))\n"
              "Addr(Q,W,4) := Power(Real(150), Int(2))");

    // Spans point back into the original text.
    const auto& p = pou.value();
    // Cuts a span out of the original sample; POU spans fit only because without_type_block kept
    // every offset.
    auto at = [&](bf::Span s) { return kConveyor.substr(s.start, s.end - s.start); };
    EXPECT_EQ(at(p.span).substr(0, 14), "FUNCTION_BLOCK");
    EXPECT_TRUE(at(p.span).ends_with("END_FUNCTION_BLOCK"));
    EXPECT_EQ(at(p.var_blocks[0].declarations[1].span), "sensor AT %IX0.3 : BOOL;");
    EXPECT_TRUE(at(p.var_blocks[0].span).starts_with("VAR_INPUT"));
    EXPECT_TRUE(at(p.var_blocks[0].span).ends_with("END_VAR"));
    // A call statement's span includes its ';', while the IF span below stops at END_IF and the
    // REPEAT span takes its ';'.
    EXPECT_EQ(at(p.body[0].span), "timer(IN := start AND NOT %IX0.3, PT := DELAY);");
    EXPECT_TRUE(at(p.body[1].span).ends_with("END_IF")) << "the ';' lies outside";
    EXPECT_TRUE(at(p.body[5].span).ends_with("END_REPEAT;")) << "REPEAT ends at its ';'";
    // Dereferencing as<> assumes the first statement is a call, which the dump above confirms.
    const auto& call = *p.body[0].as<bf::stmt::Call>();
    EXPECT_EQ(at(call.args[0].span), "IN := start AND NOT %IX0.3");
    const auto& cs = *p.body[2].as<bf::stmt::Case>();
    // A CASE branch span runs from its first label to the ';' of its last statement.
    EXPECT_EQ(at(cs.branches[0].span), "0, 2..4: count := count + 1;");
    EXPECT_EQ(at(types.value()[0].span),
              "Point : STRUCT\n    x : INT;\n    y : INT := 3;\n  END_STRUCT;");
    // The last declaration, written without ';', spans only "Speed : REAL", while the struct's
    // span takes its ';' after END_STRUCT.
    EXPECT_EQ(at(types.value()[4].span), "Speed : REAL");
}

struct TextCase {
    const char* text;
    const char* expected;
};

TEST(Parser, ExpressionsByPrecedence) {
    // The cases pin precedence and associativity. AND and XOR bind tighter than OR, and
    // comparisons tighter than AND; comparisons chain left at one level with MOD above them. / and
    // - associate left and ** associates right, binding looser than unary minus, so -2 ** 2 is
    // (-2) ** 2. Parentheses stay as Paren nodes and empty call arguments are kept. %Q5 defaults
    // to size X and lower-case addresses dump upper-case. An underflowing real becomes 0, whereas
    // the error table refuses overflow.
    const TextCase cases[] = {
        {"1 + 2 * 3", "Add(Int(1), Mul(Int(2), Int(3)))"},
        {"(1 + 2) * 3", "Mul(Paren(Add(Int(1), Int(2))), Int(3))"},
        {"a OR b AND c", "Or(Id(a), And(Id(b), Id(c)))"},
        {"a = b AND c", "And(Eq(Id(a), Id(b)), Id(c))"},
        {"a XOR b OR c", "Or(Xor(Id(a), Id(b)), Id(c))"},
        {"a & b", "And(Id(a), Id(b))"},
        {"2 ** 3 ** 2", "Power(Int(2), Power(Int(3), Int(2)))"},
        {"8 / 4 / 2", "Div(Div(Int(8), Int(4)), Int(2))"},
        {"a - b - c", "Sub(Sub(Id(a), Id(b)), Id(c))"},
        {"a < b < c", "Lt(Lt(Id(a), Id(b)), Id(c))"},
        {"a <> b", "Ne(Id(a), Id(b))"},
        {"a MOD 3 >= 1 <= 2", "Le(Ge(Mod(Id(a), Int(3)), Int(1)), Int(2))"},
        {"- - x", "Neg(Neg(Id(x)))"},
        {"NOT NOT b", "Not(Not(Id(b)))"},
        {"-2 ** 2", "Power(Neg(Int(2)), Int(2))"},
        {"NOT a AND b", "And(Not(Id(a)), Id(b))"},
        {"a ** -b", "Power(Id(a), Neg(Id(b)))"},
        {"TON1(IN := start, PT := T#5s)", "Call(TON1; IN:=Id(start), PT:=Time(T#5s))"},
        {"f(1, , 3)", "Call(f; Int(1), , Int(3))"},
        {"f()", "Call(f; )"},
        {"f(1,)", "Call(f; Int(1), )"},
        {"f(x + 1, y[2].z * 3)",
         "Call(f; Add(Id(x), Int(1)), Mul(Member(Index(Id(y); Int(2)).z), Int(3)))"},
        {"a.b[1].c", "Member(Index(Member(Id(a).b); Int(1)).c)"},
        {"f(x)[2]", "Index(Call(f; Id(x)); Int(2))"},
        {"m[1, 2]", "Index(Id(m); Int(1), Int(2))"},
        {"%IW4", "Addr(I,W,4)"},
        {"%MX0.7", "Addr(M,X,0.7)"},
        {"%ix1.2", "Addr(I,X,1.2)"},
        {"%Q5", "Addr(Q,X,5)"},
        {"%MD10", "Addr(M,D,10)"},
        {"%IB2097151.7", "Addr(I,B,2097151.7)"},
        {"%MW16777215", "Addr(M,W,16777215)"},
        {"TRUE AND FALSE", "And(TRUE, FALSE)"},
        {"'a' + \"b\"", "Add(Str(a), WStr(b))"},
        {"D#2024-01-15 = DT#2024-01-15-08:00:00",
         "Eq(Date(D#2024-01-15), Dt(DT#2024-01-15-08:00:00))"},
        {"3.4028235e38", "Real(3.4028235e+38)"},
        {"-3.4028235e38", "Neg(Real(3.4028235e+38))"},
        {"1.0e-999", "Real(0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_expr(c.text), c.expected) << c.text;
}

TEST(Parser, Statements) {
    // Covers empty IF and ELSE branches, a CASE with no branches, labels that are strings, names,
    // dotted names, negatives, negative ranges or TRUE, and comments that are dropped; body
    // statements dump joined by "; ".
    const TextCase cases[] = {
        {"x := 1;", "Id(x) := Int(1)"},
        {"IF a THEN b := 1; ELSIF c THEN b := 2; ELSE b := 3; END_IF;",
         "If(Id(a) [Id(b) := Int(1)] Elsif(Id(c) [Id(b) := Int(2)]) Else[Id(b) := Int(3)])"},
        {"IF a THEN END_IF;", "If(Id(a) [])"},
        {"IF a THEN ELSE END_IF;", "If(Id(a) [] Else[])"},
        {"CASE n OF 1, 3..5: x := 1; 7: x := 2; ELSE x := 0; END_CASE;",
         "Case(Id(n) Int(1),Int(3)..Int(5):[Id(x) := Int(1)] Int(7):[Id(x) := Int(2)] Else[Id(x) "
         ":= Int(0)])"},
        {"CASE n OF END_CASE;", "Case(Id(n))"},
        {"CASE s OF 'a': x := 1; 'b': ; END_CASE;",
         "Case(Id(s) Str(a):[Id(x) := Int(1)] Str(b):[Empty])"},
        {"CASE n OF IDLE: x := 1; END_CASE;", "Case(Id(n) Id(IDLE):[Id(x) := Int(1)])"},
        // Later branches may begin with a name, a dotted name or a minus sign too; statements
        // that begin with a name (assignments, calls, member targets) stay statements.
        {"CASE s OF IDLE: x := 1; RUN: x := 2; END_CASE;",
         "Case(Id(s) Id(IDLE):[Id(x) := Int(1)] Id(RUN):[Id(x) := Int(2)])"},
        {"CASE s OF 1: a.b := 1; f(2); Color.Red, Color.Blue: y := 3; -2: ; -5..-3, TRUE: ; "
         "END_CASE;",
         "Case(Id(s) Int(1):[Member(Id(a).b) := Int(1); CallS(f; Int(2))] "
         "Member(Id(Color).Red),Member(Id(Color).Blue):[Id(y) := Int(3)] Neg(Int(2)):[Empty] "
         "Neg(Int(5))..Neg(Int(3)),TRUE:[Empty])"},
        {"FOR i := 1 TO 10 DO x := x + i; END_FOR;",
         "For(i Int(1) Int(10) [Id(x) := Add(Id(x), Id(i))])"},
        {"FOR i := 1 TO 10 BY 2 DO END_FOR;", "For(i Int(1) Int(10) BY Int(2) [])"},
        {"REPEAT x := x + 1; UNTIL x > 5 END_REPEAT;",
         "Repeat([Id(x) := Add(Id(x), Int(1))] Gt(Id(x), Int(5)))"},
        {"EXIT; CONTINUE;", "Exit; Continue"},
        {"RETURN; RETURN x + 1;", "Return; Return(Add(Id(x), Int(1)))"},
        {";", "Empty"},
        {"foo(1, 2);", "CallS(foo; Int(1), Int(2))"},
        {"a[i] := s.f;", "Index(Id(a); Id(i)) := Member(Id(s).f)"},
        {"(* c *) x := 1; // tail", "Id(x) := Int(1)"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_body(c.text), c.expected) << c.text;
}

TEST(Parser, PouHeadersAndBlocks) {
    // A FUNCTION takes its return type after ':' and its body may assign to the function's name.
    auto f = bf::parse_pou("FUNCTION F : INT VAR_INPUT a : INT; END_VAR F := a; END_FUNCTION");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(dump(f.value()), "FUNCTION F : INT\nVAR_INPUT {a:INT}\nId(F) := Id(a)");

    // Keywords are case-insensitive, and a FUNCTION without ':' has no return type.
    auto g = bf::parse_pou("function g end_function");
    ASSERT_TRUE(g.ok());
    EXPECT_FALSE(g.value().return_type.has_value());

    // Qualifiers follow the block keyword as CONSTANT RETAIN; the reverse order is refused in the
    // error table. Empty blocks are kept, an initial value stays an unevaluated expression, and AT
    // takes a plain integer, dumped as IntLiteral rather than DirectAddress.
    auto blocks = bf::parse_pou(
        "PROGRAM P VAR CONSTANT RETAIN k : INT := 5 + 3; END_VAR VAR NON_RETAIN END_VAR "
        "VAR_IN_OUT x AT 5 : BOOL; END_VAR VAR_TEMP END_VAR VAR_GLOBAL END_VAR "
        "VAR_EXTERNAL END_VAR END_PROGRAM");
    ASSERT_TRUE(blocks.ok()) << bf::to_string(blocks.error());
    EXPECT_EQ(dump(blocks.value()),
              "PROGRAM P\nVAR CONSTANT RETAIN {k:INT:=Add(Int(5), Int(3))}\nVAR NON_RETAIN {}\n"
              "VAR_IN_OUT {x AT IntLiteral(5):BOOL}\nVAR_TEMP {}\nVAR_GLOBAL {}\nVAR_EXTERNAL {}");

    // After the POU only blanks and comments may follow.
    auto first = bf::parse_pou("FUNCTION_BLOCK A END_FUNCTION_BLOCK (* end *) // done\n  \t");
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value().name, "A");
    // The span ends at END_FUNCTION_BLOCK: 14 + 1 + 1 + 1 + 18 = 35 bytes, leaving out the
    // trailing comments and blanks.
    EXPECT_EQ(first.value().span, (bf::Span{0, 35}));

    // Several names in one declaration share its type and initial value; each keeps its own
    // span from its name to the ';'.
    auto names = bf::parse_pou(
        "PROGRAM P VAR a, b : DINT := 5 + 1; c,d,e : ARRAY[1..2] OF INT; f : BOOL; END_VAR "
        "END_PROGRAM");
    ASSERT_TRUE(names.ok()) << bf::to_string(names.error());
    EXPECT_EQ(dump(names.value()),
              "PROGRAM P\nVAR {a:DINT:=Add(Int(5), Int(1)); b:DINT:=Add(Int(5), Int(1)); "
              "c:ARRAY[Int(1)..Int(2)] OF INT; d:ARRAY[Int(1)..Int(2)] OF INT; "
              "e:ARRAY[Int(1)..Int(2)] OF INT; f:BOOL}");
    const auto& decls = names.value().var_blocks[0].declarations;
    // a starts at 14, after "PROGRAM P VAR ", and the declaration ends past its ';' at 35; b
    // starts at 17 with the same end, and both share DINT's type span 21..25.
    EXPECT_EQ(decls[0].span, (bf::Span{14, 35}));
    EXPECT_EQ(decls[1].span, (bf::Span{17, 35}));
    EXPECT_EQ(decls[1].type.span, (bf::Span{21, 25}));
    // Struct fields may list several names too.
    auto fields = bf::parse_type_declarations("TYPE P : STRUCT x, y : REAL; END_STRUCT END_TYPE");
    ASSERT_TRUE(fields.ok());
    EXPECT_EQ(dump(fields.value()[0]), "P: Struct{x:REAL; y:REAL}");

    // A byte-order mark before the text is skipped; offsets stay those of the text as given.
    auto bom = bf::parse_pou("\xEF\xBB\xBFPROGRAM P x := 1; END_PROGRAM");
    ASSERT_TRUE(bom.ok()) << bf::to_string(bom.error());
    // The BOM's 3 bytes move the start to 3, and "PROGRAM P " adds 10, so "x := 1;" spans 13..20
    // and the POU ends at 3 + 29 = 32.
    EXPECT_EQ(bom.value().span, (bf::Span{3, 32}));
    EXPECT_EQ(bom.value().body[0].span, (bf::Span{13, 20}));

    auto empty = bf::parse_pou("PROGRAM P END_PROGRAM");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().body.empty());
}

TEST(Parser, TypeDeclarations) {
    // Shows declarations that follow one another without ';', an empty TYPE block yielding
    // nothing, leading comments skipped, STRING lengths up to 4294967295, and STRING or WSTRING
    // without a length accepted as struct fields, while a bare STRING is refused as a
    // declaration's whole type.
    const TextCase cases[] = {
        {"TYPE Color : (Red, Green := 5, Blue); END_TYPE",
         "Color: Enum(Red, Green:=Int(5), Blue)\n"},
        {"TYPE Percent : INT (0 .. 100); END_TYPE", "Percent: Subrange INT(Int(0)..Int(100))\n"},
        {"TYPE A : INT B : REAL END_TYPE", "A: Alias INT\nB: Alias REAL\n"},
        {"(* lead *) // lead\nTYPE T : ARRAY [1..3, 0..N-1] OF ARRAY [0..1] OF STRING[10]; "
         "END_TYPE",
         "T: Array[Int(1)..Int(3), Int(0)..Sub(Id(N), Int(1))] OF ARRAY[Int(0)..Int(1)] OF "
         "STRING[10]\n"},
        {"TYPE P : STRUCT a AT %MW2 : INT; b : WSTRING[4]; END_STRUCT END_TYPE",
         "P: Struct{a AT DirectAddress(\"%MW2\"):INT; b:WSTRING[4]}\n"},
        {"TYPE END_TYPE", ""},
        {"TYPE P : STRUCT s : STRING[4294967295]; w : WSTRING; END_STRUCT END_TYPE",
         "P: Struct{s:STRING[4294967295]; w:WSTRING}\n"},
        {"TYPE S : STRING; END_TYPE", "error"},
    };
    // A failure collapses to "error" without its message; on success each declaration dumps with a
    // trailing newline, so an empty block compares as "".
    for (const auto& c : cases) {
        auto decls = bf::parse_type_declarations(c.text);
        std::string got;
        if (!decls) {
            got = "error";
        } else {
            for (const auto& d : decls.value()) got += dump(d) + "\n";
        }
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// Every parse error with its exact text and span.
TEST(Parser, ParseErrorsWithTextAndSpan) {
    // Errors at the end of input point at the text's length. A mismatched END keyword or a stray
    // keyword is read as the start of a statement and reported as an invalid expression. Calls on
    // members, literals or parenthesised callees, output arguments with =>, numbers beyond REAL,
    // addresses out of range, STRING[4294967296] and raw 0xFF bytes are refused at the offending
    // token.
    const TextCase pou_cases[] = {
        {"", "unexpected token, expected PROGRAM, FUNCTION, or FUNCTION_BLOCK at 0"},
        {"   (* only a comment *)",
         "unexpected token, expected PROGRAM, FUNCTION, or FUNCTION_BLOCK at 23"},
        {"TYPE A : INT; END_TYPE PROGRAM P END_PROGRAM",
         "unexpected token, expected PROGRAM, FUNCTION, or FUNCTION_BLOCK at 0..4"},
        {"PROGRAM", "unexpected token, expected identifier at 7"},
        {"PROGRAM P VAR x : INT END_VAR END_PROGRAM", "unexpected token, expected ; at 22..29"},
        {"PROGRAM P VAR x : INT;", "unexpected token, expected END_VAR at 22"},
        {"PROGRAM P x := 1;", "unexpected token, expected END_* at 17"},
        {"PROGRAM P x := 1 END_PROGRAM", "unexpected token, expected ; at 17..28"},
        {"FUNCTION_BLOCK F END_PROGRAM", "invalid expression at 17..28"},
        {"PROGRAM P VAR a, : INT; END_VAR END_PROGRAM",
         "unexpected token, expected identifier at 17"},
        {"PROGRAM P VAR a, b AT %IX0.0 : BOOL; END_VAR END_PROGRAM",
         "unexpected token, expected : at 19..21"},
        {"PROGRAM P VAR a, b : INT := ; END_VAR END_PROGRAM", "invalid expression at 28"},
        // Nothing after the POU is dropped silently.
        {"FUNCTION_BLOCK A END_FUNCTION_BLOCK PROGRAM B END_PROGRAM",
         "only one program organisation unit per source; put each POU in its own file at 36..43"},
        {"PROGRAM P END_PROGRAM x := 1;",
         "only one program organisation unit per source; put each POU in its own file at 22"},
        {"PROGRAM P END_PROGRAM ;",
         "only one program organisation unit per source; put each POU in its own file at 22"},
        {"PROGRAM P VAR RETAIN CONSTANT x : INT; END_VAR END_PROGRAM",
         "unexpected token, expected identifier at 21..29"},
        {"PROGRAM P : INT END_PROGRAM", "invalid expression at 10"},
        {"PROGRAM P x; END_PROGRAM", "invalid statement at 11"},
        {"PROGRAM P x = 1; END_PROGRAM", "invalid statement at 15"},
        {"PROGRAM P x := (1 + 2; END_PROGRAM", "unexpected token, expected ) at 21"},
        {"PROGRAM P IF a THEN x := 1; END_IF END_PROGRAM",
         "unexpected token, expected ; at 35..46"},
        {"PROGRAM P IF a x := 1; END_IF; END_PROGRAM", "unexpected token, expected THEN at 15"},
        {"PROGRAM P IF a THEN x := 1;", "unexpected token, expected END_IF at 27"},
        {"PROGRAM P x := +1; END_PROGRAM", "invalid expression at 15"},
        {"PROGRAM P x := (x)(1); END_PROGRAM", "invalid expression at 15..18"},
        {"PROGRAM P x := 5(1); END_PROGRAM", "invalid expression at 15"},
        {"PROGRAM P fb.run(); END_PROGRAM", "invalid expression at 10..16"},
        {"PROGRAM P f(Q => x); END_PROGRAM", "unexpected token, expected ) at 14..16"},
        {"PROGRAM P f(, x); END_PROGRAM", "invalid expression at 12"},
        {"PROGRAM P CASE s OF IDLE: x := 1; RUN x := 2; END_CASE; END_PROGRAM",
         "invalid statement at 38"},
        {"PROGRAM P CASE s IDLE: END_CASE; END_PROGRAM", "unexpected token, expected OF at 17..21"},
        {"PROGRAM P CASE s OF 1 x := 1; END_CASE; END_PROGRAM",
         "unexpected token, expected : at 22"},
        {"PROGRAM P CASE s OF 1: x := 1;", "unexpected token, expected END_CASE at 30"},
        // A closing keyword of an outer construct is read as the start of a statement.
        {"PROGRAM P CASE s OF 1: x := 1; END_PROGRAM", "invalid expression at 31..42"},
        {"PROGRAM P x := a[1; END_PROGRAM", "unexpected token, expected ] at 18"},
        {"PROGRAM P x := a.1; END_PROGRAM", "unexpected token, expected identifier at 17"},
        {"PROGRAM P x := ?; END_PROGRAM", "invalid expression at 15"},
        {"PROGRAM P x := 12AB; END_PROGRAM", "invalid expression at 15..19"},
        {"PROGRAM P THEN END_PROGRAM", "invalid expression at 10..14"},
        {"PROGRAM P FOR i = 1 TO 2 DO END_FOR; END_PROGRAM", "unexpected token, expected := at 16"},
        {"PROGRAM P FOR 1 := 1 TO 2 DO END_FOR; END_PROGRAM",
         "unexpected token, expected identifier at 14"},
        {"PROGRAM P FOR i := 1 2 DO END_FOR; END_PROGRAM", "unexpected token, expected TO at 21"},
        {"PROGRAM P FOR i := 1 TO 2 x := 1; END_FOR; END_PROGRAM",
         "unexpected token, expected DO at 26"},
        {"PROGRAM P FOR i := 1 TO 2 DO", "unexpected token, expected END_FOR at 28"},
        {"PROGRAM P WHILE a x := 1; END_WHILE; END_PROGRAM", "unexpected token, expected DO at 18"},
        {"PROGRAM P WHILE a DO", "unexpected token, expected END_WHILE at 20"},
        {"PROGRAM P REPEAT x := 1;", "unexpected token, expected UNTIL at 24"},
        {"PROGRAM P REPEAT x := 1; END_REPEAT; END_PROGRAM", "invalid expression at 25..35"},
        {"PROGRAM P REPEAT UNTIL a; END_PROGRAM", "unexpected token, expected END_REPEAT at 24"},
        {"PROGRAM P EXIT END_PROGRAM", "unexpected token, expected ; at 15..26"},
        {"PROGRAM P VAR x : (A, B); END_VAR END_PROGRAM",
         "unexpected token, expected type name at 18"},
        {"PROGRAM P VAR s : STRING(80); END_VAR END_PROGRAM", "unexpected token, expected ; at 24"},
        {"PROGRAM P VAR a : ARRAY[1..2] INT; END_VAR END_PROGRAM",
         "unexpected token, expected OF at 30..33"},
        {"PROGRAM P VAR a : ARRAY 1..2 OF INT; END_VAR END_PROGRAM",
         "unexpected token, expected [ at 24"},
        {"PROGRAM P VAR a : ARRAY[1..2 OF INT; END_VAR END_PROGRAM",
         "unexpected token, expected ] at 29..31"},
        {"PROGRAM P VAR a : ARRAY[1 OF INT; END_VAR END_PROGRAM",
         "unexpected token, expected .. at 26..28"},
        {"PROGRAM P VAR s : STRING[x]; END_VAR END_PROGRAM",
         "unexpected token, expected integer at 25"},
        {"PROGRAM P VAR s : STRING[1; END_VAR END_PROGRAM", "unexpected token, expected ] at 26"},
        {"PROGRAM P VAR x : INT := [1, 2]; END_VAR END_PROGRAM", "invalid expression at 25"},
        // Mended: values that cannot be represented are refused instead of silently changed.
        {"PROGRAM P x := 1.0e999; END_PROGRAM", "invalid number literal at 15..22"},
        {"PROGRAM P x := 1.0e39; END_PROGRAM", "invalid number literal at 15..21"},
        {"PROGRAM P VAR r : REAL := -4e38.0; END_VAR END_PROGRAM", "invalid expression at 27..33"},
        {"PROGRAM P VAR r : REAL := -4.0e38; END_VAR END_PROGRAM",
         "invalid number literal at 27..33"},
        {"PROGRAM P VAR s : STRING[4294967296]; END_VAR END_PROGRAM",
         "invalid type in declaration at 25..35"},
        {"PROGRAM P x := %IX0.8; END_PROGRAM", "invalid direct address format at 15..21"},
        {"PROGRAM P x := %IX2097152.0; END_PROGRAM", "invalid direct address format at 15..27"},
        {"PROGRAM P %MW16777216 := 1; END_PROGRAM", "invalid direct address format at 10..21"},
        {"PROGRAM P x := %QD99999999999999999999999; END_PROGRAM",
         "invalid direct address format at 15..41"},
        {"PROGRAM P x := 'a\xFF'; END_PROGRAM", "invalid string literal at 15..19"},
        {"PROGRAM P x := \xFF; END_PROGRAM", "invalid expression at 15"},
    };
    for (const auto& c : pou_cases) EXPECT_EQ(pou_error(c.text), c.expected) << c.text;

    // The type entry point requires TYPE first and refuses a STRUCT nested in a STRUCT, STRING as
    // a declaration's type, and enum values that are not names.
    const TextCase type_cases[] = {
        {"PROGRAM P END_PROGRAM", "unexpected token, expected TYPE at 0..7"},
        {"", "unexpected token, expected TYPE at 0"},
        {"TYPE Name : STRING[20]; END_TYPE", "unexpected token, expected type name at 12..18"},
        {"TYPE A : INT", "unexpected token, expected END_TYPE at 12"},
        {"TYPE A INT; END_TYPE", "unexpected token, expected : at 7..10"},
        {"TYPE 5 : INT; END_TYPE", "unexpected token, expected type name at 5"},
        {"TYPE P : STRUCT x : INT; ", "unexpected token, expected END_STRUCT at 25"},
        {"TYPE P : STRUCT s : STRUCT END_STRUCT; END_STRUCT END_TYPE",
         "unexpected token, expected type name at 20..26"},
        {"TYPE C : (Red, 5); END_TYPE", "unexpected token, expected enum value name at 15"},
        {"TYPE C : (Red; END_TYPE", "unexpected token, expected ) at 13"},
        {"TYPE R : INT (0 .. 100; END_TYPE", "unexpected token, expected ) at 22"},
        {"TYPE R : INT (0 100); END_TYPE", "unexpected token, expected .. at 16..19"},
    };
    for (const auto& c : type_cases) EXPECT_EQ(type_error(c.text), c.expected) << c.text;
}

// Drives the token cursor directly through current, previous, eat, expect and advance.
TEST(Parser, CursorOperations) {
    auto created = bf::Parser::create("a b");
    ASSERT_TRUE(created.ok());
    auto& p = created.value();
    EXPECT_EQ(p.current().kind, bf::TokenKind::Ident);
    EXPECT_EQ(p.previous().span, p.current().span)
        << "previous starts as a copy of the first token";
    EXPECT_FALSE(p.eat(bf::TokenKind::Semicolon));
    // The failed expect reports the token it found, a, at offset 0.
    auto miss = p.expect(bf::TokenKind::Semicolon, ";");
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(bf::to_string(miss.error()), "unexpected token, expected ; at 0");
    EXPECT_EQ(p.current().span, (bf::Span{0, 1})) << "a failed expect consumes nothing";
    // A successful expect returns the consumed token and makes it previous.
    auto hit = p.expect(bf::TokenKind::Ident, "identifier");
    ASSERT_TRUE(hit.ok());
    EXPECT_EQ(hit.value().text(), "a");
    EXPECT_EQ(p.previous().text(), "a");
    EXPECT_TRUE(p.eat(bf::TokenKind::Ident));
    EXPECT_EQ(p.current().kind, bf::TokenKind::Eof);
    // Advancing at the end stays on Eof, whose span is the empty one at the text's length, 3.
    p.advance();
    EXPECT_EQ(p.current().kind, bf::TokenKind::Eof);
    EXPECT_EQ(p.current().span, (bf::Span{3, 3}));

    // A text of only blanks and a line comment starts on Eof, and previous is that same Eof.
    auto blank = bf::Parser::create("  // nothing\n");
    ASSERT_TRUE(blank.ok());
    EXPECT_EQ(blank.value().current().kind, bf::TokenKind::Eof);
    EXPECT_EQ(blank.value().previous().kind, bf::TokenKind::Eof);
}

}  // namespace
