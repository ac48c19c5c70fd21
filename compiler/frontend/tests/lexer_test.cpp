/*
 * Drives the lexer over a table of source texts and compares each token's text form. Further tests
 * check token spans, the repeated Eof at the end, how an unreadable number is consumed, when a
 * string token borrows or owns its text, and the numeric order of TokenKind. The table covers
 * keywords in any letter case including Unicode upper-casing, literals in every base, strings with
 * escapes, nesting and flat comments, typed literals, direct addresses, operators and malformed
 * UTF-8.
 */
#include "brannox/frontend/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bf = brannox::frontend;
using K = bf::TokenKind;

namespace {

// Every token up to Eof, each in its text form ("Ident(\"x\")", "Assign", ...).
std::vector<std::string> lex(std::string_view text) {
    bf::Lexer lexer(text);
    std::vector<std::string> out;
    // The guard caps the loop at 10000 tokens, far more than any case produces, so a lexer that
    // never returns Eof fails the test instead of hanging it.
    for (int guard = 0; guard < 10000; ++guard) {
        bf::Token t = lexer.next_token();
        // Eof itself is left out of the list, so the empty text gives an empty list.
        if (t.kind == K::Eof) return out;
        out.push_back(bf::token_text_form(t));
    }
    // Reached only when 10000 tokens pass without an Eof; the partial list is still returned so
    // that the comparison prints it.
    ADD_FAILURE() << "no Eof";
    return out;
}

// One table row: a name that becomes the gtest case name, the source text, and the expected text
// forms in order.
struct LexCase {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
};

class LexerTable : public ::testing::TestWithParam<LexCase> {};

TEST_P(LexerTable, ScansTokens) {
    const auto& c = GetParam();
    // Streaming the text makes a failure show the source that was lexed.
    EXPECT_EQ(lex(c.text), c.tokens) << c.text;
}

// Expected forms come from token_text_form, so reals always show a point or an exponent and
// unknown text appears in single quotes. Several rows rest on rules that only their results spell
// out. An exponent needs a fraction point, so 1e5 is unreadable. Only 2, 8 and 16 act as base
// prefixes, so 10#5 gives three tokens. A typed-literal prefix takes the rest of the word even
// when that is empty, as T# shows. A number that cannot be read becomes one Unknown token whose
// text is its first character.
const LexCase kCases[] = {
    {"empty", "", {}},
    {"assignment", "x:=5;", {"Ident(\"x\")", "Assign", "IntLiteral(5)", "Semicolon"}},
    // Keywords in any case; other words are identifiers with their case preserved.
    {"keyword_case", "end_if End_If END_IF", {"EndIf", "EndIf", "EndIf"}},
    {"identifiers",
     "Motor_1 _x INT TON",
     {"Ident(\"Motor_1\")", "Ident(\"_x\")", "Ident(\"INT\")", "Ident(\"TON\")"}},
    {"all_block_keywords",
     "program end_program function end_function function_block end_function_block var var_input "
     "var_output var_in_out var_temp var_global var_external end_var constant retain non_retain at",
     {"Program", "EndProgram", "Function", "EndFunction", "FunctionBlock", "EndFunctionBlock",
      "Var", "VarInput", "VarOutput", "VarInOut", "VarTemp", "VarGlobal", "VarExternal", "EndVar",
      "Constant", "Retain", "NonRetain", "At"}},
    {"type_and_control_keywords",
     "TYPE END_TYPE STRUCT END_STRUCT ARRAY OF STRING WSTRING IF THEN ELSIF ELSE END_IF CASE "
     "END_CASE FOR TO BY DO END_FOR WHILE END_WHILE REPEAT UNTIL END_REPEAT EXIT RETURN CONTINUE "
     "TRUE FALSE MOD AND OR XOR NOT",
     {"Type",     "EndType", "Struct", "EndStruct", "Array", "Of",     "String_",
      "WString",  "If",      "Then",   "Elsif",     "Else",  "EndIf",  "Case",
      "EndCase",  "For",     "To",     "By",        "Do",    "EndFor", "While",
      "EndWhile", "Repeat",  "Until",  "EndRepeat", "Exit",  "Return", "Continue",
      "True",     "False",   "Mod",    "And",       "Or",    "Xor",    "Not"}},
    // Full Unicode upper-casing: dotless i upper-cases to I, long s to S.
    {"unicode_keyword",
     "\xC4\xB1"
     "f \xC5\xBF"
     "truct",
     {"If", "Struct"}},
    // The ligature st upper-cases to two letters.
    {"unicode_keyword_growing", "\xEF\xAC\x86ruct \xEF\xAC\x86ring", {"Struct", "String_"}},
    {"long_unicode_word",
     std::string("x") + std::string(200, 'a') + "\xC3\xA4",
     {"Ident(\"x" + std::string(200, 'a') + "\xC3\xA4\")"}},
    {"unicode_identifier",
     "Gr\xC3\xB6\xC3\x9F"
     "e \xC3\xA4x1",
     {"Ident(\"Gr\xC3\xB6\xC3\x9F"
      "e\")",
      "Ident(\"\xC3\xA4x1\")"}},
    // Numbers in every base, with underscores.
    {"decimal",
     "0 42 1_000 9223372036854775807",
     {"IntLiteral(0)", "IntLiteral(42)", "IntLiteral(1000)", "IntLiteral(9223372036854775807)"}},
    {"based",
     "2#1010_1010 8#777 16#FF 16#ff 16#7FFF_FFFF",
     {"IntLiteral(170)", "IntLiteral(511)", "IntLiteral(255)", "IntLiteral(255)",
      "IntLiteral(2147483647)"}},
    {"base_ten_prefix_is_not_a_base", "10#5", {"IntLiteral(10)", "Hash", "IntLiteral(5)"}},
    {"range", "1..10", {"IntLiteral(1)", "DotDot", "IntLiteral(10)"}},
    {"reals",
     "1.5 1.5e3 1.5E-3 2.0e+2 1_0.2_5 3.",
     {"RealLiteral(1.5)", "RealLiteral(1500.0)", "RealLiteral(0.0015)", "RealLiteral(200.0)",
      "RealLiteral(10.25)", "RealLiteral(3.0)"}},
    {"real_overflow_reads_as_infinity", "1.0e999", {"RealLiteral(inf)"}},
    {"real_underflow_reads_as_zero", "1.0e-999", {"RealLiteral(0.0)"}},
    {"unreadable_numbers",
     "1e5 12AB 8#19 9223372036854775808 16# 2#_ 1.5e",
     {"Unknown('1')", "Unknown('1')", "Unknown('8')", "Unknown('9')", "Unknown('1')",
      "Unknown('2')", "Unknown('1')"}},
    {"minus_is_its_own_token", "-5", {"Minus", "IntLiteral(5)"}},
    // Where a plain token ends and the full scan takes over: 18 and 19 digits, the end of the
    // text right after a token, a '#', '.' or non-ASCII byte after digits or a word.
    {"digit_run_lengths",
     "123456789012345678 1234567890123456789 0000000000000000000042",
     {"IntLiteral(123456789012345678)", "IntLiteral(1234567890123456789)", "IntLiteral(42)"}},
    {"number_at_end_of_text", "x:=7", {"Ident(\"x\")", "Assign", "IntLiteral(7)"}},
    {"number_then_hash_or_dot",
     "5#3 7. 7.e2 9..",
     {"IntLiteral(5)", "Hash", "IntLiteral(3)", "RealLiteral(7.0)", "RealLiteral(700.0)",
      "IntLiteral(9)", "DotDot"}},
    {"number_then_non_ascii",
     "12\xC3\xA4 3\xE2\x82\xAC",
     {"IntLiteral(12)", "Ident(\"\xC3\xA4\")", "IntLiteral(3)", "Unknown('\xE2\x82\xAC')"}},
    {"word_then_non_ascii",
     "ab\xC3\xA4"
     "c ab\xE2\x82\xAC x1#2 t1#1s IF\xC3\xA4",
     {"Ident(\"ab\xC3\xA4"
      "c\")", "Ident(\"ab\")", "Unknown('\xE2\x82\xAC')", "Ident(\"x1\")",
      "Hash", "IntLiteral(2)", "Ident(\"t1\")", "Hash", "Unknown('1')", "Ident(\"IF\xC3\xA4\")"}},
    {"symbols_at_end_of_text", "a: b* c.", {"Ident(\"a\")", "Colon", "Ident(\"b\")", "Star",
                                            "Ident(\"c\")", "Dot"}},
    {"keyword_lengths_and_letters",
     "O OF OFF ENDIF END_IFX nota NOT_ xor2 _OR",
     {"Ident(\"O\")", "Of", "Ident(\"OFF\")", "Ident(\"ENDIF\")", "Ident(\"END_IFX\")",
      "Ident(\"nota\")", "Ident(\"NOT_\")", "Ident(\"xor2\")", "Ident(\"_OR\")"}},

    // Strings and their escapes.
    {"string_doubled_quote", "'It''s'", {"StringLiteral(\"It's\")"}},
    {"string_escapes", "'a$Nb$L$$$'$\"$P$R$T$t$n'", {"StringLiteral(\"a\nb\n$'\"\f\r\t\t\n\")"}},
    {"string_unknown_escape_kept", "'$41$x'", {"StringLiteral(\"$41$x\")"}},
    {"wstring", "\"say $'hi$' \"\"x\"\"\"", {"WStringLiteral(\"say 'hi' \"x\"\")"}},
    {"unterminated_string", "'abc", {"StringLiteral(\"abc\")"}},
    {"dollar_at_end", "'ab$", {"StringLiteral(\"ab\")"}},
    {"string_with_line_break", "'a\nb' x", {"StringLiteral(\"a\nb\")", "Ident(\"x\")"}},
    // Comments: three forms; (* *) nests, /* */ does not.
    {"nested_comment", "(* a (* b *) c *) x", {"Ident(\"x\")"}},
    {"block_comment_does_not_nest", "/* a /* b */ c */", {"Ident(\"c\")", "Star", "Slash"}},
    {"line_comment", "a // b c\nd", {"Ident(\"a\")", "Ident(\"d\")"}},
    {"line_comment_at_end", "a //", {"Ident(\"a\")"}},
    {"unterminated_comments", "a (* (* *) b", {"Ident(\"a\")"}},
    {"unterminated_block_comment", "a /* b", {"Ident(\"a\")"}},
    {"comment_star_paren_edge", "(*)*) x (**) y", {"Ident(\"x\")", "Ident(\"y\")"}},
    {"unicode_white_space",
     "a\xC2\xA0"
     "b\xE2\x80\x83"
     "c\xE3\x80\x80"
     "d",
     {"Ident(\"a\")", "Ident(\"b\")", "Ident(\"c\")", "Ident(\"d\")"}},
    // Typed literals as written.
    {"time_literals",
     "T#1h30m t#1h30m TIME#5s T# x",
     {"TimeLiteral(\"T#1h30m\")", "TimeLiteral(\"t#1h30m\")", "TimeLiteral(\"TIME#5s\")",
      "TimeLiteral(\"T#\")", "Ident(\"x\")"}},
    {"date_literals",
     "D#2024-01-15 DATE#2024-01-15 tod#12:00:00 TIME_OF_DAY#1:2:3.5 DT#2024-01-15-08:00:00 "
     "DATE_AND_TIME#2024-01-15-08:00",
     {"DateLiteral(\"D#2024-01-15\")", "DateLiteral(\"DATE#2024-01-15\")",
      "TodLiteral(\"tod#12:00:00\")", "TodLiteral(\"TIME_OF_DAY#1:2:3.5\")",
      "DateTimeLiteral(\"DT#2024-01-15-08:00:00\")",
      "DateTimeLiteral(\"DATE_AND_TIME#2024-01-15-08:00\")"}},
    {"not_a_typed_literal", "X#1", {"Ident(\"X\")", "Hash", "IntLiteral(1)"}},
    // Direct addresses.
    {"direct_addresses",
     "%IX0.3 %QW4 %qw4 %MD10.5 %I5",
     {"DirectAddress(\"%IX0.3\")", "DirectAddress(\"%QW4\")", "DirectAddress(\"%qw4\")",
      "DirectAddress(\"%MD10.5\")", "DirectAddress(\"%I5\")"}},
    {"percent", "%X1", {"Percent", "Ident(\"X1\")"}},
    // Operators and punctuation; the longer form wins.
    {"operators",
     "+ - * ** / = => < <= <> > >= & ( ) [ ] , ; : := . .. #",
     {"Plus",     "Minus", "Star",      "Power", "Slash",  "Eq",     "OutputAssign", "Lt",
      "Le",       "Ne",    "Gt",        "Ge",    "And",    "LParen", "RParen",       "LBracket",
      "RBracket", "Comma", "Semicolon", "Colon", "Assign", "Dot",    "DotDot",       "Hash"}},
    {"unknown_characters",
     "? @ \xE2\x82\xAC",
     {"Unknown('?')", "Unknown('@')", "Unknown('\xE2\x82\xAC')"}},
    // Bytes that start no valid UTF-8 character become one-byte Unknown tokens.
    {"invalid_utf8",
     std::string("a\xFF"
                 "b\xC3"),
     {"Ident(\"a\")", "Unknown('\xFF')", "Ident(\"b\")", "Unknown('\xC3')"}},
    {"overlong_and_surrogate",
     std::string("\xC0\xAF\xED\xA0\x80"),
     {"Unknown('\xC0')", "Unknown('\xAF')", "Unknown('\xED')", "Unknown('\xA0')",
      "Unknown('\x80')"}},
    {"truncated_sequence_at_end",
     std::string("x\xE2\x82"),
     {"Ident(\"x\")", "Unknown('\xE2')", "Unknown('\x82')"}},
    {"invalid_utf8_in_string", std::string("'a\xFF' b"), {"Unknown(''')", "Ident(\"b\")"}},
};

// The row name becomes the test name, so each name must be unique and use only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Lexer, LexerTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Spans are half-open byte ranges. The two leading spaces put ab at 2..4, := takes 5..7, and the
// string 'x''y' covers 8..14 including its quotes and the doubled quote.
TEST(Lexer, SpansAndEofRepeat) {
    bf::Lexer lexer("  ab := 'x''y' ;");
    auto t = lexer.next_token();
    EXPECT_EQ(t.kind, K::Ident);
    EXPECT_EQ(t.span, (bf::Span{2, 4}));
    t = lexer.next_token();
    EXPECT_EQ(t.span, (bf::Span{5, 7}));
    t = lexer.next_token();
    EXPECT_EQ(t.kind, K::StringLiteral);
    EXPECT_EQ(t.span, (bf::Span{8, 14}));
    t = lexer.next_token();
    EXPECT_EQ(t.span, (bf::Span{15, 16}));
    // Once the end is reached, every further call returns Eof again with the empty span 16..16, so
    // callers may look past the end more than once.
    for (int i = 0; i < 3; ++i) {
        t = lexer.next_token();
        EXPECT_EQ(t.kind, K::Eof);
        EXPECT_EQ(t.span, (bf::Span{16, 16}));
    }
}

// The whole run 12AB.5e+ is consumed as one Unknown token spanning 0..8, so lexing resumes at the
// space before x; the token's text is only the first character.
TEST(Lexer, UnreadableNumberSpansEverythingConsumed) {
    bf::Lexer lexer("12AB.5e+ x");
    auto t = lexer.next_token();
    EXPECT_EQ(t.kind, K::Unknown);
    EXPECT_EQ(t.text(), "1");
    EXPECT_EQ(t.span, (bf::Span{0, 8}));
}

// A string without escapes keeps a view into the source that starts after the opening quote, so
// the source must outlive the token. An escape such as $N makes the lexer decode the string into
// text the token owns.
TEST(Lexer, PlainStringsAreViewsIntoTheSource) {
    const std::string src = "'plain' 'esc$N'";
    bf::Lexer lexer(src);
    auto t = lexer.next_token();
    EXPECT_FALSE(t.owns_text);
    EXPECT_EQ(t.text().data(), src.data() + 1);
    // $N decodes to a line feed, so the owned text differs from the source bytes.
    t = lexer.next_token();
    EXPECT_TRUE(t.owns_text);
    EXPECT_EQ(t.text(), "esc\n");
    // A copied token keeps its decoded text.
    bf::Token copy = t;
    t = bf::Token{};
    EXPECT_EQ(copy.text(), "esc\n");
}

// The numeric values of TokenKind must match the positions in the name table behind
// token_kind_name; String_ keeps its trailing underscore in its printed name.
TEST(Lexer, TokenKindOrderMatchesOperatorCodes) {
    EXPECT_EQ(static_cast<int>(K::Plus), 57);
    EXPECT_EQ(static_cast<int>(K::Xor), 71);
    EXPECT_EQ(static_cast<int>(K::Var), 17);
    EXPECT_EQ(static_cast<int>(K::DirectAddress), 86);
    EXPECT_EQ(static_cast<int>(K::Unknown), 88);
    EXPECT_EQ(bf::token_kind_name(K::String_), "String_");
}

}  // namespace
