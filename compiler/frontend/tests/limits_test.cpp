/*
 * Exercises the parser's resource limits and its behaviour on hostile input: defaults, input size,
 * statement nesting, statement count, expression tree height, very deep or random text,
 * destruction of deep trees and tree memory held by a streaming caller. Each test builds source
 * from repeated fragments, runs parse_pou, parse_type_declarations or a Parser directly, and
 * compares a single string. error_of folds a result into "parsed" or the rendered error, which
 * carries the message and the offset where the limit tripped. The expected offsets are worked out
 * from the byte lengths of the repeated fragments.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "brannox/frontend/parser.hpp"
#include "samples.hpp"

namespace bf = brannox::frontend;

namespace {

// Returns "parsed" on success, otherwise the error's text with its offset; leaving out limits
// means the default ParserLimits.
std::string error_of(std::string_view text, const bf::ParserLimits& limits = {}) {
    auto pou = bf::parse_pou(text, limits);
    return pou ? "parsed" : bf::to_string(pou.error());
}

// Reserves the exact final size, then appends n copies; n == 0 or an empty s gives an empty
// string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Limits, DefaultValues) {
    const bf::ParserLimits limits;
    // The input limit is 100 × 1024 × 1024 bytes; the 256 and 4096 defaults are the boundaries the
    // depth tests below probe.
    EXPECT_EQ(limits.max_input_size, 104'857'600u);
    EXPECT_EQ(limits.max_nesting_depth, 256u);
    EXPECT_EQ(limits.max_statements, 10'000'000u);
    EXPECT_EQ(limits.max_tree_depth, 4096u);
}

TEST(Limits, InputSizeAtTheBoundary) {
    const std::string head = "PROGRAM P (*";
    const std::string tail = "*) x := 1; END_PROGRAM";
    std::string text = head;
    // The filler goes inside the comment that head opens and tail closes, so the text is exactly
    // the limit yet holds one statement: 104857600 − 12 − 22 filler bytes.
    text.append(104'857'600 - head.size() - tail.size(), 'c');
    text += tail;
    ASSERT_EQ(text.size(), 104'857'600u);
    auto pou = bf::parse_pou(text);
    ASSERT_TRUE(pou.ok()) << bf::to_string(pou.error());
    EXPECT_EQ(pou.value().body.size(), 1u);

    // One more filler byte makes 104857601 bytes; the refusal has the empty span at 0, so size is
    // checked before any token is read.
    text.insert(head.size(), "c");
    EXPECT_EQ(error_of(text),
              "security limit exceeded: Input too large: 104857601 bytes > 104857600 at 0");
    // The type-declaration entry point applies the same size check and reports the same empty
    // span.
    auto types = bf::parse_type_declarations(text);
    ASSERT_FALSE(types.ok());
    EXPECT_EQ(types.error().span, (bf::Span{0, 0}));
}

#if defined(__linux__)
// Spans hold 32-bit offsets: a text longer than that is refused even when the caller allows more,
// instead of being parsed with offsets that wrap. The text is address space no one may touch, so
// the test passes only if the parser refuses it before reading.
TEST(Limits, TextsBeyondSpanOffsetsAreRefusedWhateverTheLimit) {
    // As the expected message shows, this is 4294967297 bytes, two past the largest offset a Span
    // can hold.
    const std::size_t size = bf::kMaxSpanOffset + std::size_t{2};
    // PROT_NONE makes every byte fault on access and MAP_NORESERVE commits no memory, so only
    // address space is used.
    void* area = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    bf::ParserLimits limits;
    // With the configured limit at 2^40, only the span bound can refuse this text, and the message
    // names that bound.
    limits.max_input_size = std::uint64_t{1} << 40;
    const std::string_view text(static_cast<const char*>(area), size);
    EXPECT_EQ(error_of(text, limits),
              "security limit exceeded: Input too large: 4294967297 bytes "
              "> 4294967295 at 0");
    munmap(area, size);
}
#endif

// Each "IF a THEN\n" line is 10 bytes; the offset arithmetic below relies on that.
std::string nested_ifs(std::size_t n) {
    return "PROGRAM P\n" + repeat("IF a THEN\n", n) + "x := 1;\n" + repeat("END_IF;\n", n) +
           "END_PROGRAM";
}

TEST(Limits, NestingDepthOfBlockStatements) {
    EXPECT_EQ(error_of(nested_ifs(256)), "parsed");
    // The 257th IF fails at the token after its keyword.
    const std::size_t cond = 10 + 256 * 10 + 3;
    // "PROGRAM P\n" is 10 bytes, 256 IF lines are 2560 and "IF " adds 3, so the 257th condition a
    // sits at 2573.
    EXPECT_EQ(error_of(nested_ifs(257)),
              "security limit exceeded: Maximum nesting depth exceeded: 257 > 256 at " +
                  std::to_string(cond));
    // Every kind of block statement counts; siblings do not add up.
    const std::string mixed =
        "PROGRAM P " + repeat("FOR i := 1 TO 2 DO WHILE a DO REPEAT CASE n OF 1: ", 64) +
        repeat("; END_CASE; UNTIL b END_REPEAT; END_WHILE; END_FOR;", 64) + " END_PROGRAM";
    // Each repetition opens FOR, WHILE, REPEAT and CASE, so 64 repetitions reach 256 levels,
    // exactly the limit.
    EXPECT_EQ(error_of(mixed), "parsed");
    const std::string twice = "PROGRAM P " + repeat("IF a THEN ", 256) + repeat("END_IF; ", 256) +
                              repeat("IF a THEN ", 256) + repeat("END_IF; ", 256) + "END_PROGRAM";
    // Two sibling 256-deep stacks parse, so depth drops as each END_IF closes instead of adding
    // up.
    EXPECT_EQ(error_of(twice), "parsed");
    // The text ends mid-nesting, yet the depth error comes first: 10 header bytes, 256 × 11 bytes
    // of "WHILE a DO ", then "WHILE " puts the 257th condition at 2832.
    EXPECT_EQ(error_of("PROGRAM P " + repeat("WHILE a DO ", 300)),
              "security limit exceeded: Maximum nesting depth exceeded: 257 > 256 at 2832");
}

TEST(Limits, StatementCountCountsNestedAndEmptyStatements) {
    bf::ParserLimits limits;
    limits.max_statements = 5;
    EXPECT_EQ(error_of("PROGRAM P ; ; ; ; ; END_PROGRAM", limits), "parsed");
    // The sixth ';' is refused where it begins, at 10 + 5 × 2 = 20. In the next case the sixth
    // statement y starts at 47, so the IF and the statements inside it count too.
    EXPECT_EQ(error_of("PROGRAM P ; ; ; ; ; ; END_PROGRAM", limits),
              "security limit exceeded: Too many statements: 6 > 5 at 20");
    // IF (1) with two statements in THEN (2, 3) and one in ELSE (4), then x := 1 (5), y := 2 (6).
    EXPECT_EQ(
        error_of("PROGRAM P IF a THEN ; ; ELSE ; END_IF; x := 1; y := 2; END_PROGRAM", limits),
        "security limit exceeded: Too many statements: 6 > 5 at 47");

    // A Parser over a bare statement list, with no POU header, counts two top-level empty
    // statements, the IF and its inner empty statement as 4; depth is back to 0 once the IF
    // closes.
    auto p = bf::Parser::create("; IF a THEN ; END_IF; ;");
    ASSERT_TRUE(p.ok());
    auto list = p.value().parse_statement_list({});
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(p.value().statement_count(), 4u);
    EXPECT_EQ(p.value().nesting_depth(), 0u);
}

TEST(Limits, TreeDepthOfExpressions) {
    auto paren = [](std::size_t n) {
        return "PROGRAM P x := " + repeat("(", n) + "1" + repeat(")", n) + "; END_PROGRAM";
    };
    // Each parenthesis adds one level above the literal, so 4095 pairs give height 4096, the
    // default max_tree_depth.
    EXPECT_EQ(error_of(paren(4095)), "parsed");
    // With 4096 pairs the error points at the literal: 15 bytes of "PROGRAM P x := " plus 4096 '('
    // is 4111.
    EXPECT_EQ(error_of(paren(4096)),
              "security limit exceeded: Maximum nesting depth exceeded: 4097 > 4096 at 4111");

    // + associates left, so a sum of terms literals is a chain of terms − 1 Add nodes, terms high.
    auto sum = [](std::size_t terms) {
        std::string s = "PROGRAM P x := 1";
        for (std::size_t i = 1; i < terms; ++i) s += "+1";
        return s + "; END_PROGRAM";
    };
    EXPECT_EQ(error_of(sum(4096)), "parsed");
    // The 4096th '+' makes height 4097; "PROGRAM P x := 1" is 16 bytes and each "+1" is 2, so that
    // '+' starts at 16 + 2 × 4095.
    EXPECT_EQ(error_of(sum(4097)),
              "security limit exceeded: Maximum nesting depth exceeded: 4097 > 4096 at " +
                  std::to_string(16 + 2 * 4095));

    // A deep tree inside a shallow one counts its whole height.
    EXPECT_EQ(error_of("PROGRAM P x := -" + repeat("(", 4094) + "1" + repeat(")", 4094) +
                       "; END_PROGRAM"),
              "parsed");
    // Two negations over 4094 parentheses make 4097 levels; only the first 72 characters, the
    // message without its offset, are compared.
    EXPECT_EQ(error_of("PROGRAM P x := - -" + repeat("(", 4094) + "1" + repeat(")", 4094) +
                       "; END_PROGRAM")
                  .substr(0, 72),
              "security limit exceeded: Maximum nesting depth exceeded: 4097 > 4096 at ");
}

// The deepest trees the limits allow, inside the deepest statement nesting, parse without
// exhausting the stack (also in sanitizer builds, whose frames are much larger).
TEST(Limits, DeepestAcceptedInputParses) {
    constexpr std::size_t n = 4095;  // nodes above the leaf: height 4096
    // Nesting the variable's type 4095 ARRAYs deep and the statement 256 IFs deep puts every
    // expression at the type and statement limits at once.
    const std::string open = "PROGRAM P VAR a : " + repeat("ARRAY[1..2] OF ", n) + "INT; END_VAR " +
                             repeat("IF a THEN ", 256) + "x := ";
    const std::string close = "; " + repeat("END_IF; ", 256) + "END_PROGRAM";
    // Each shape stacks the most nodes allowed over one leaf; "mixed" repeats n / 4 = 1023 groups
    // of negation, parenthesis, call and index.
    const std::pair<const char*, std::string> shapes[] = {
        {"parentheses", repeat("(", n) + "1" + repeat(")", n)},
        {"calls", repeat("f(", n) + "1" + repeat(")", n)},
        {"named args", repeat("f(a := ", n) + "1" + repeat(")", n)},
        {"indexes", repeat("a[", n) + "1" + repeat("]", n)},
        {"unary", repeat("-", n) + "1"},
        {"power", "2" + repeat(" ** 2", n)},
        {"sum", "1" + repeat(" + 1", n)},
        {"mixed", repeat("-(f(a[", n / 4) + "1" + repeat("]))", n / 4)},
    };
    for (const auto& [name, expr] : shapes) {
        EXPECT_EQ(error_of(open + expr + close), "parsed") << name;
    }
}

// Deep input of every shape ends with a diagnostic, quickly and without exhausting the stack.
TEST(Robustness, DeepAndLongInputEndsWithADiagnostic) {
    constexpr std::size_t kN = 1'000'000;
    const std::string depth_error = "security limit exceeded: Maximum nesting depth exceeded: ";
    struct Case {
        const char* name;
        std::string text;
    };
    // A million-term sum is a left-leaning Add chain a million high, so it must fail on depth
    // without any brackets.
    std::string long_sum = "PROGRAM P x := a";
    for (std::size_t i = 0; i < kN; ++i) long_sum += " + a";
    long_sum += "; END_PROGRAM";
    std::string members = "PROGRAM P x := a" + repeat(".b", kN) + "; END_PROGRAM";
    // Some cases end without closing anything or without END_PROGRAM; the depth error must come
    // before the end of input is reached.
    const Case cases[] = {
        {"parentheses",
         "PROGRAM P x := " + repeat("(", kN) + "1" + repeat(")", kN) + "; END_PROGRAM"},
        {"unclosed parentheses", "PROGRAM P x := " + repeat("(", kN)},
        {"sum", long_sum},
        {"members", members},
        {"unary", "PROGRAM P x := " + repeat("-", kN) + "1; END_PROGRAM"},
        {"not", "PROGRAM P x := " + repeat("NOT ", kN) + "b; END_PROGRAM"},
        {"power", "PROGRAM P x := 2" + repeat(" ** 2", kN) + "; END_PROGRAM"},
        {"calls", "PROGRAM P x := " + repeat("f(", kN) + "1" + repeat(")", kN) + "; END_PROGRAM"},
        {"named args",
         "PROGRAM P x := " + repeat("f(a := ", kN) + "1" + repeat(")", kN) + "; END_PROGRAM"},
        {"indexes", "PROGRAM P x := " + repeat("a[", kN) + "1" + repeat("]", kN) + "; END_PROGRAM"},
        {"arrays",
         "PROGRAM P VAR a : " + repeat("ARRAY[1..2] OF ", kN) + "INT; END_VAR END_PROGRAM"},
        {"ifs", "PROGRAM P " + repeat("IF a THEN ", kN)},
        {"case labels", "PROGRAM P CASE x OF " + repeat("(", kN)},
    };
    // Only the message prefix is compared, because each shape trips the limit at a different
    // offset.
    for (const auto& c : cases) {
        const std::string err = error_of(c.text);
        EXPECT_EQ(err.substr(0, depth_error.size()), depth_error) << c.name;
    }
    // Nested ARRAY types in a TYPE block are held to the same depth limit through the
    // type-declaration entry point.
    auto type_arrays =
        bf::parse_type_declarations("TYPE A : " + repeat("ARRAY[1..2] OF ", kN) + "INT; END_TYPE");
    ASSERT_FALSE(type_arrays.ok());
    EXPECT_EQ(bf::to_string(type_arrays.error()).substr(0, depth_error.size()), depth_error);

    // Wide but shallow input is fine.
    std::string wide = "PROGRAM P x := f(";
    for (std::size_t i = 0; i < 100'000; ++i) wide += "1, ";
    wide += "1); " + repeat("x := 1; ", 100'000) + "END_PROGRAM";
    EXPECT_EQ(error_of(wide), "parsed");
    // A million comment openers followed by as many closers parse under the default limits, so
    // comments count toward no depth limit.
    EXPECT_EQ(error_of("PROGRAM P " + repeat("(*", kN) + repeat("*)", kN) + " END_PROGRAM"),
              "parsed");
}

TEST(Robustness, RandomBytesAndTruncatedSources) {
    // The fixed seed feeds the same inputs on every run; results are discarded, so the test passes
    // as long as nothing crashes or hangs.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 2000; ++round) {
        std::string text(rng() % 200, '\0');
        for (auto& c : text) c = static_cast<char>(rng() & 0xFF);
        (void)bf::parse_pou(text);
        (void)bf::parse_type_declarations(text);
    }
    // Token soup: sequences of valid tokens in random order reach deep into the grammar.
    const char* vocab[] = {
        "PROGRAM", "P",          "VAR",     "END_VAR",   "x",      ":",          "INT",
        ";",       ":=",         "1",       "(",         ")",      "IF",         "THEN",
        "ELSE",    "END_IF",     "CASE",    "OF",        "..",     ",",          "FOR",
        "TO",      "DO",         "END_FOR", "+",         "*",      "NOT",        "-",
        "[",       "]",          ".",       "%IX0.1",    "'s'",    "T#1s",       "END_PROGRAM",
        "ARRAY",   "STRING",     "TYPE",    "END_TYPE",  "STRUCT", "END_STRUCT", "REPEAT",
        "UNTIL",   "END_REPEAT", "WHILE",   "END_WHILE", "RETURN", "EXIT",       "f",
        "=>",      "\xFF",       "(*",      "*)"};
    // Odd rounds start with a POU header and even rounds with TYPE, and each text goes to both
    // entry points, so one of them always gets the wrong kind of source.
    for (int round = 0; round < 3000; ++round) {
        std::string text = round % 2 ? "PROGRAM P " : "TYPE ";
        const std::size_t n = rng() % 60;
        for (std::size_t i = 0; i < n; ++i) {
            text += vocab[rng() % std::size(vocab)];
            text += ' ';
        }
        (void)bf::parse_pou(text);
        (void)bf::parse_type_declarations(text);
    }
    // Every prefix of a realistic source ends with a diagnostic (or, for the full text, parses).
    const std::string& src = bf::testing::kConveyor;
    for (std::size_t len = 0; len < src.size(); ++len) {
        auto types = bf::parse_type_declarations(std::string_view(src).substr(0, len));
        // 8 is the length of "END_TYPE": a prefix ending before the first END_TYPE ends must not
        // give a TYPE block.
        if (types.ok() && len < src.find("END_TYPE") + 8) {
            ADD_FAILURE() << "prefix " << len << " gave a complete TYPE block";
        }
        // The POU part starts at FUNCTION_BLOCK; substr clamps a len past its end to the whole
        // POU.
        const std::string pou_text = src.substr(src.find("FUNCTION_BLOCK"));
        auto pou = bf::parse_pou(std::string_view(pou_text).substr(0, len));
        // 18 is the length of "END_FUNCTION_BLOCK"; only a prefix that reaches past it may parse.
        if (pou.ok() && len < pou_text.find("END_FUNCTION_BLOCK") + 18) {
            ADD_FAILURE() << "prefix " << len << " parsed";
        }
    }
}

// Trees built by hand, far deeper than the parser allows, are destroyed without recursion.
TEST(Robustness, DestroyingDeepTreesDoesNotRecurse) {
    constexpr int kDepth = 1'000'000;
    {
        // Each step moves the whole tree built so far into a new parent, cycling through negation,
        // Add with a fresh literal on the right, a one-argument call and an index, so e owns a
        // single chain a million deep that is destroyed at the closing brace.
        bf::Expression e(bf::expr::IntLiteral{1}, {});
        for (int i = 0; i < kDepth; ++i) {
            switch (i % 4) {
                case 0:
                    e = bf::Expression(
                        bf::expr::UnaryOp{bf::UnaryOperator::Neg,
                                          bf::make_tree_node<bf::Expression>(std::move(e))},
                        {});
                    break;
                case 1:
                    e = bf::Expression(
                        bf::expr::BinaryOp{bf::BinaryOperator::Add,
                                           bf::make_tree_node<bf::Expression>(std::move(e)),
                                           bf::make_tree_node<bf::Expression>(
                                               bf::expr::IntLiteral{2}, bf::Span{})},
                        {});
                    break;
                case 2: {
                    bf::TreeVector<bf::CallArg> args;
                    args.push_back(bf::CallArg{std::nullopt, std::move(e), {}});
                    e = bf::Expression(bf::expr::Call{"f", std::move(args)}, {});
                    break;
                }
                default: {
                    bf::TreeVector<bf::Expression> idx;
                    idx.push_back(std::move(e));
                    e = bf::Expression(bf::expr::Index{bf::make_tree_node<bf::Expression>(
                                                           bf::expr::Identifier{"a"}, bf::Span{}),
                                                       std::move(idx)},
                                       {});
                    break;
                }
            }
        }
    }
    {
        // Statements alternate between a WHILE body and an IF else branch, each holding the
        // previous statement as its only child.
        bf::Statement s(bf::stmt::Empty{}, {});
        for (int i = 0; i < kDepth; ++i) {
            bf::StatementList body;
            body.push_back(std::move(s));
            if (i % 2) {
                s = bf::Statement(bf::stmt::While{bf::Expression(bf::expr::BoolLiteral{true}, {}),
                                                  std::move(body)},
                                  {});
            } else {
                bf::stmt::If node;
                node.else_body = std::move(body);
                s = bf::Statement(std::move(node), {});
            }
        }
    }
    {
        bf::TypeSpec t(bf::type_spec::Named{"INT"}, {});
        for (int i = 0; i < kDepth; ++i) {
            bf::type_spec::Array a;
            a.element = bf::make_tree_node<bf::TypeSpec>(std::move(t));
            t = bf::TypeSpec(std::move(a), {});
        }
    }
    // Reaching this line means all three trees were destroyed without overflowing the stack.
    SUCCEED();
}

}  // namespace

// A caller that holds a few streamed statements before dropping them (to check and compile them
// together) and reports their tree as held is refused at the very token where a caller that
// drops each statement at once is refused; without the report the held trees would count.
TEST(Limits, HeldStreamedStatementsCountAsDropped) {
    // 256 KiB of tree memory, which 20,000 such statements exceed.
    bf::ParserLimits limits;
    limits.max_tree_bytes = 256 << 10;
    const std::string text =
        "PROGRAM P\n" + repeat("x := (x + 1) * f(x, 2, y.z) - a[1, 2];\n", 20'000) + "END_PROGRAM";
    // None drops each statement at once, Reported keeps up to 16 and tells the parser their size,
    // Unreported keeps them silently.
    enum class Holding { None, Reported, Unreported };
    // Streams the body one statement at a time and returns the first error's text, or "parsed"
    // when the body ends; creation is not checked.
    auto refusal = [&](Holding holding) {
        auto parser = bf::Parser::create(text, limits);
        auto pou = parser.value().begin_pou();
        std::vector<bf::Statement> held(16);
        std::size_t count = 0;
        std::int64_t bytes = 0;
        for (;;) {
            // When the batch is full or nothing is held, the held statements are replaced by empty
            // ones and the parser is told that no held bytes remain.
            if (count == held.size() || holding == Holding::None) {
                for (auto& s : held) s = bf::Statement{};
                count = 0;
                bytes = 0;
                parser.value().set_held_bytes(0);
            }
            // The change in this thread's net tree bytes across the call is the memory of the
            // statement just parsed into held[count].
            const std::int64_t before = bf::tree_memory::thread_net_bytes();
            auto more = parser.value().next_body_statement(pou.value(), held[count]);
            if (!more.ok()) return bf::to_string(more.error());
            if (!more.value()) return std::string("parsed");
            bytes += bf::tree_memory::thread_net_bytes() - before;
            if (holding == Holding::Reported) parser.value().set_held_bytes(bytes);
            ++count;
        }
    };
    const std::string dropped = refusal(Holding::None);
    // Even when every statement is dropped at once, the text trips the tree-bytes limit.
    EXPECT_NE(dropped.find("Program too large"), std::string::npos) << dropped;
    // Reported held bytes give the same error at the same offset as dropping; unreported ones give
    // a different refusal.
    EXPECT_EQ(refusal(Holding::Reported), dropped);
    EXPECT_NE(refusal(Holding::Unreported), dropped);
}
