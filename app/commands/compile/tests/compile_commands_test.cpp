/*
 * Runs compile_source and get_diagnostics through the testing harness, which takes a command name
 * and JSON argument text and returns the reply prefixed with ok: or error:. The fixture saves
 * compiler_entry() in SetUp, installs FakeCompiler's two functions, and puts the saved pair back
 * in TearDown, so each test starts from the same entry. FakeCompiler appends every call to a
 * shared vector under its mutex, and last_call reads the newest entry back. The nesting test
 * builds its own harness and uses whatever compiler is installed, skipping when the build has
 * none.
 */
#include "brannox/app/compile/compile_commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "brannox/app/testing/harness.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

// A stand-in compiler that records which entry point was called with what. The source "good"
// compiles into a program named after it; anything else fails with one diagnostic.
struct FakeCompiler {
    // Taken by both fake entry points and by last_call.
    static inline std::mutex m;
    static inline std::vector<std::string> calls;

    static stc::CompileResult result_for(const std::string& source, const std::string& where) {
        stc::CompileResult r;
        if (source == "good") {
            r.success = true;
            r.pou_count = 1;
            r.module = stc::CompiledProgram{};
            r.module->name = "Good";
        } else {
            r.diagnostics.push_back({"error", "bad " + source, 2, 3, 2, 4, where});
        }
        return r;
    }
    static stc::CompileResult compile(const std::string& source) {
        std::lock_guard lk(m);
        calls.push_back("compile(" + source + ")");
        return result_for(source, "analysis");
    }
    static stc::CompileResult compile_multi(const std::vector<SourcePair>& sources) {
        std::lock_guard lk(m);
        std::string c = "multi(";
        // Each pair adds name=text; to the record, so a lone file a.st with text good is recorded
        // as multi(a.st=good;).
        for (const auto& [name, text] : sources) c += name + "=" + text + ";";
        calls.push_back(c + ")");
        // Only the first pair decides the outcome. For A=good, B=b, C=c the result is that of
        // "good", and a failure would carry the label "A:analysis".
        return result_for(sources.at(0).second, sources.at(0).first + ":analysis");
    }
};

class CompileSource : public ::testing::Test {
  protected:
    // Saves the entry first, so TearDown can restore whatever was installed before this test.
    void SetUp() override {
        saved_ = compiler_entry();
        compiler_entry() = {FakeCompiler::compile, FakeCompiler::compile_multi};
        // Empties the record so that last_call sees only this test's calls.
        FakeCompiler::calls.clear();
    }
    void TearDown() override { compiler_entry() = saved_; }
    // Returns "" when nothing was called, which lets a test prove that no command body ran.
    std::string last_call() {
        std::lock_guard lk(FakeCompiler::m);
        return FakeCompiler::calls.empty() ? "" : FakeCompiler::calls.back();
    }
    CompilerEntry saved_{};
    Harness h;
};

// Required keys are checked in the order source, fileName. {"fileName":"a.st"} therefore still
// reports source, and with source 5 and fileName 7 only source is named.
TEST_F(CompileSource, ArgumentErrorsNameTheFirstWrongKeyInDeclaredOrder) {
    struct Case {
        const char* args;
        const char* reply;
    } cases[] = {
        {R"({})", "error:command compile_source missing required key source"},
        {R"({"fileName":"a.st"})", "error:command compile_source missing required key source"},
        {R"({"source":"good"})", "error:command compile_source missing required key fileName"},
        {R"({"source":5,"fileName":7})",
         "error:invalid args `source` for command `compile_source`: invalid type: integer `5`, "
         "expected a string"},
        {R"({"source":"good","fileName":null})",
         "error:invalid args `fileName` for command `compile_source`: invalid type: null, expected "
         "a string"},
        {R"({"source":"good","fileName":"a","extraSources":"b"})",
         "error:invalid args `extraSources` for command `compile_source`: invalid type: string "
         "\"b\", expected a sequence"},
        {R"({"source":"good","fileName":"a","extraSources":[["b"]]})",
         "error:invalid args `extraSources` for command `compile_source`: invalid length 1, "
         "expected a tuple of size 2"},
        {R"({"source":"good","fileName":"a","checkOnly":1})",
         "error:invalid args `checkOnly` for command `compile_source`: invalid type: integer `1`, "
         "expected a boolean"},
    };
    // The arguments go into the failure message so the failing case can be found.
    for (const auto& c : cases) EXPECT_EQ(h.call("compile_source", c.args), c.reply) << c.args;
    EXPECT_EQ(last_call(), "");  // no body ran
}

// An absent or null extraSources takes the single-source path, and the unknown key "x" is ignored.
// An empty array already takes compile_multi, with the main file alone and first, and extras
// follow in their given order.
TEST_F(CompileSource, ExtraSourcesChooseTheCompilerRoad) {
    h.call("compile_source", R"({"source":"good","fileName":"a.st"})");
    EXPECT_EQ(last_call(), "compile(good)");
    h.call("compile_source", R"({"source":"good","fileName":"a.st","extraSources":null,"x":[1]})");
    EXPECT_EQ(last_call(), "compile(good)");
    h.call("compile_source", R"({"source":"good","fileName":"a.st","extraSources":[]})");
    EXPECT_EQ(last_call(), "multi(a.st=good;)");
    h.call("compile_source",
           R"({"source":"good","fileName":"A","extraSources":[["B","b"],["C","c"]]})");
    EXPECT_EQ(last_call(), "multi(A=good;B=b;C=c;)");
}

// A failed compile replaces the stored diagnostics but keeps the stored program, because its
// result has no module. A checkOnly run changes neither.
TEST_F(CompileSource, FailedCompileKeepsTheGoodProgramAndCheckOnlyLeavesStateAlone) {
    auto good = h.call("compile_source", R"({"source":"good","fileName":"a.st"})");
    // rfind(..., 0) == 0 checks that the reply starts with this prefix.
    EXPECT_EQ(good.rfind("ok:{\"success\":true,\"diagnostics\":[],\"pou_count\":1", 0), 0u) << good;
    auto bad = h.call("compile_source", R"({"source":"oops","fileName":"a.st"})");
    // A failed result serializes its missing program as "module":null.
    EXPECT_NE(bad.find("\"module\":null"), std::string::npos) << bad;
    EXPECT_EQ(
        h.call("get_diagnostics"),
        R"(ok:[{"severity":"error","message":"bad oops","line":2,"col":3,"end_line":2,"end_col":4,"source":"analysis"}])");

    // A lint run answers its own result but changes neither the diagnostics nor the program.
    auto lint = h.call("compile_source", R"({"source":"lint","fileName":"a.st","checkOnly":true})");
    EXPECT_NE(lint.find("bad lint"), std::string::npos);
    EXPECT_NE(h.call("get_diagnostics").find("bad oops"), std::string::npos);
    // It answers the outcome and the counts without the program.
    EXPECT_EQ(
        h.call("compile_source", R"({"source":"good","fileName":"a.st","checkOnly":true})"),
        R"(ok:{"success":true,"diagnostics":[],"pou_count":1,"variable_count":0,"module":null})");
    // An explicit checkOnly false stores state just as an absent flag does, so the diagnostics
    // become empty.
    h.call("compile_source", R"({"source":"good","fileName":"a.st","checkOnly":false})");
    EXPECT_EQ(h.call("get_diagnostics"), "ok:[]");

    // The compile state is only reachable through an awaited lock, so a coroutine on the runtime
    // reads it and hands the program's name back through the promise.
    std::promise<std::optional<std::string>> p;
    h.app().runtime().spawn(
        [](AppState& s, std::promise<std::optional<std::string>>& p) -> Task<void> {
            auto cs = co_await s.compile_state->lock();
            p.set_value(cs->program ? std::optional(cs->program->name) : std::nullopt);
        }(h.state(), p));
    // Good is the program of a stored good compile, still there after the failed and lint runs.
    EXPECT_EQ(p.get_future().get(), std::optional<std::string>("Good"));
}

// Returns n copies of s joined together, or "" when n is 0 or less.
std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Expressions at the parser's height limit, compiled through the command on the application's
// worker threads as the page does it (the sanitizer build runs this too).
TEST(CompileCommand, ExpressionsAtTheNestingLimitCompile) {
    testing::Harness h;
    // 4095 openings around one leaf make 4096 levels.
    const int n = 4095;  // the deepest accepted tree has 4096 levels, its leaf included
    // Nests parentheses, unary minus, NOT, calls, indexing, power chains, and n / 2 = 2047 pairs
    // of "-(". The last shape puts n - 257 = 3838 parentheses inside 256 nested IF statements.
    const std::string shapes[] = {
        "x := " + repeated("(", n) + "1" + repeated(")", n) + ";",
        "x := " + repeated("-", n) + "x;",
        "b := " + repeated("NOT ", n) + "b;",
        "x := " + repeated("ABS(", n) + "x" + repeated(")", n) + ";",
        "x := " + repeated("a[", n) + "1" + repeated("]", n) + ";",
        "x := " + repeated("x ** ", n) + "x;",
        "x := " + repeated("-(", n / 2) + "1" + repeated(")", n / 2) + ";",
        repeated("IF b THEN ", 256) + "x := " + repeated("(", n - 257) + "1" +
            repeated(")", n - 257) + ";" + repeated("END_IF;", 256),
    };
    // Each body sits in a program declaring x, b and the array a, so every shape refers only to
    // declared names.
    for (const std::string& body : shapes) {
        const std::string source =
            "PROGRAM P\nVAR x : DINT; b : BOOL; a : ARRAY[0..3] OF DINT; END_VAR\n" + body +
            "\nEND_PROGRAM\n";
        const std::string args =
            nlohmann::json{{"source", source}, {"fileName", "deep.st"}, {"checkOnly", true}}.dump();
        const std::string reply = h.call("compile_source", args.c_str());
        // The build without a compiler answers every compile with "not part of this build", so the
        // test is skipped.
        if (reply.find("not part of this build") != std::string::npos) GTEST_SKIP();
        // Only the first 400 characters are printed, which keeps a failure's output short.
        EXPECT_EQ(reply.rfind("ok:{\"success\":true", 0), 0u) << reply.substr(0, 400);
    }
    // One level more is the parser's limit, reported as such.
    const std::string deeper = "PROGRAM P\nVAR x : DINT; END_VAR\nx := " + repeated("(", n + 1) +
                               "1" + repeated(")", n + 1) + ";\nEND_PROGRAM\n";
    // This call has no checkOnly, so it also replaces the harness's stored diagnostics.
    const std::string args = nlohmann::json{{"source", deeper}, {"fileName", "deep.st"}}.dump();
    const std::string reply = h.call("compile_source", args.c_str());
    // n + 1 = 4096 openings around the leaf make 4097 levels, one past the 4096 allowed.
    EXPECT_NE(reply.find("Maximum nesting depth exceeded: 4097 > 4096"), std::string::npos)
        << reply.substr(0, 400);
}

}  // namespace
}  // namespace brannox::app
