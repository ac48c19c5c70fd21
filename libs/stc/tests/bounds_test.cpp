// Hostile inputs within the input limit: each compiles or fails, and the compilation with the
// JSON text of its result stays within 512 MB. Every case runs in a child process whose peak
// resident memory the test reads when it ends.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "brannox/stc/compiler.hpp"
#include "brannox/stc/json.hpp"
#include "test_support.hpp"

namespace brannox::stc {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// kSanitized is true when the build uses AddressSanitizer, detected through GCC's
// __SANITIZE_ADDRESS__ or Clang's __has_feature. The test then skips, because shadow memory would
// inflate every peak figure.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// 100 MiB (100 × 1024 × 1024 bytes), the size each filled case builds its text up to.
constexpr std::size_t kInputLimit = 104'857'600;
// 512 MiB given in KiB, the unit in which Linux reports ru_maxrss, so the two compare directly.
constexpr long kMemoryLimitKiB = 512 * 1024;

// `unit` repeated between a header and a footer up to the input limit.
std::string filled(const std::string& head, const std::string& unit, const std::string& tail) {
    std::string text = head;
    // Only whole units fit. With the 54-byte head and 12-byte tail used below and unit ";", n =
    // (104,857,600 − 66) / 1 = 104,857,534, so the text lands exactly on the limit.
    const std::size_t n = (kInputLimit - head.size() - tail.size()) / unit.size();
    // Reserving the full limit up front avoids repeated regrowth while millions of units are
    // appended, which would otherwise add to the child's peak.
    text.reserve(kInputLimit);
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text + tail;
}

struct Outcome {
    long peak_kib = 0;
    std::string summary;  // "ok" or the first error message
};

// Builds the text, compiles it and writes the JSON reply, all in a child process.
Outcome compile_in_child(const std::function<std::string()>& make) {
    // The pipe carries the short summary from the child back to the parent; nothing else crosses
    // between them.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // The text is built inside the child, so its memory counts toward the child's peak and
        // never stays in the test process between cases.
        std::string text = make();
        CompileResult r = compile(text);
        std::string summary = "ok";
        for (const Diagnostic& d : r.diagnostics)
            if (d.is_error()) {
                // Only the first error is kept, cut to 200 bytes, so a single write below carries
                // the whole summary.
                summary = d.message.substr(0, 200);
                break;
            }
        // success is read before r is moved into the serializer, since r must not be used after
        // the move.
        const bool success = r.success;
        std::string reply = serialize_compile_result(std::move(r));
        // A successful result whose JSON has no module object reports "no module", so the cases
        // expecting "ok" fail.
        if (success && reply.find("\"module\":{") == std::string::npos) summary = "no module";
        if (write(fds[1], summary.data(), summary.size()) < 0) _exit(2);
        // _exit ends the copied process without running the test framework's teardown or static
        // destructors a second time.
        _exit(0);
    }
    // The parent closes its write end so that read returns end of file once the child has exited
    // and closed its own.
    close(fds[1]);
    std::string summary;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) summary.append(buf, n);
    close(fds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reaps the child and fills usage with the child's resources; ru_maxrss is its peak
    // resident size.
    EXPECT_EQ(wait4(pid, &status, 0, &usage), pid);
    // A nonzero exit status or a death by signal, for example when the child is killed for running
    // out of memory, fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return {usage.ru_maxrss, summary};
}

TEST(Bounds, HostileInputsCompileOrFailWithinTheMemoryLimit) {
    if (kSanitized) GTEST_SKIP() << "memory figures of a sanitizer build are not the product's";
    const std::string head = "PROGRAM P\nVAR x : DINT; y : DINT; s : STRING; END_VAR\n";
    const std::string tail = "END_PROGRAM\n";
    // join("a", 3) yields "a0,a1,a2,", a list of names for one declaration that ends with a comma
    // before the last name.
    auto join = [](const std::string& unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit + std::to_string(i) + ",";
        return out;
    };
    struct Case {
        const char* name;
        std::function<std::string()> make;
        std::string expected;  // prefix of the summary
    } cases[] = {
        {"empty statements", [&] { return filled(head, ";", tail); },
         "security limit exceeded: Program too large"},
        {"a million statements",
         [&] { return head + test::repeat("x := x + 1;\n", 1'000'000) + tail; }, "ok"},
        {"a million statements padded to the limit",
         [&] {
             // Each line is 104 bytes: a 12-byte statement, a 91-byte comment and a newline. A
             // million lines give 104,000,000 bytes, and with the 54-byte head and 12-byte tail
             // the text stays under the 104,857,600 limit.
             std::string t = head + test::repeat("x := x + 1; (* " + std::string(85, '.') + " *)\n",
                                                 1'000'000);
             return t + tail;
         },
         "ok"},
        {"undefined names", [&] { return filled("PROGRAM P\n", "a:=b;\n", tail); },
         "security limit exceeded: Program too large"},
        {"CASE label ranges",
         [&] { return filled(head + "CASE x OF ", "1..2,", ": y := 1; END_CASE;\n" + tail); },
         "security limit exceeded: Program too large"},
        {"call arguments", [&] { return filled(head + "x := ABS(", "1,", "1);\n" + tail); },
         "security limit exceeded: Program too large"},
        {"declarations", [&] { return filled("PROGRAM P\nVAR\n", "a:INT;", "END_VAR\n" + tail); },
         "security limit exceeded: Program too large"},
        {"names of one declaration",
         [&] { return "PROGRAM P\nVAR " + join("a", 4'000'000) + "b : INT; END_VAR\n" + tail; },
         "security limit exceeded: Program too large"},
        {"variable blocks", [&] { return filled("PROGRAM P\n", "VAR END_VAR\n", tail); },
         "security limit exceeded: Program too large"},
        {"statements of long sums",
         [&] { return filled(head, "x := " + test::repeat("x + ", 4'000) + "1;\n", tail); },
         "Program too large: more than 8000000 instructions"},
        {"FOR loops", [&] { return filled(head, "FOR x := 1 TO 2 DO END_FOR;\n", tail); },
         "security limit exceeded: Program too large"},
        {"one long name",
         [&] { return "PROGRAM P\nVAR " + std::string(kInputLimit - 60, 'n') + " : INT; END_VAR\n" + tail; },
         "security limit exceeded: Name too long"},
        {"one long string",
         [&] { return head + "s := '" + std::string(kInputLimit - 200, 'a') + "';\n" + tail; },
         "security limit exceeded: String too long"},
        {"strings of control characters",
         [&] { return filled(head, "s := '" + test::repeat("$01", 300'000) + "';\n", tail); },
         "security limit exceeded: Program too large"},
        {"nested empty arrays",
         [&] { return "PROGRAM P\nVAR a : " + test::repeat("ARRAY[0..1] OF ", 25) +
                      "ARRAY[5..1] OF BYTE; END_VAR\n" + tail; },
         "Variable 'a' is too large"},
        {"large arrays under several names",
         [&] { return "PROGRAM P\nVAR " + join("a", 100'000) + "b : ARRAY[1..1000000] OF BOOL; END_VAR\n" + tail; },
         "Variable 'a4' is too large: the variables take more than 4000000 elements in all"},
        {"one comment", [&] { return head + "(*" + std::string(kInputLimit - 100, 'c') + "*)\n" + tail; },
         "ok"},
    };
    // Each case runs in a fresh child, so one case's peak never includes another case's memory.
    for (const Case& c : cases) {
        const Outcome o = compile_in_child(c.make);
        // Only the expected prefix of the summary is compared, so longer messages that follow it
        // still pass.
        EXPECT_EQ(o.summary.substr(0, c.expected.size()), c.expected) << c.name << ": " << o.summary;
        EXPECT_LT(o.peak_kib, kMemoryLimitKiB) << c.name;
        // The table printed here shows each case's peak in MiB and its summary in the test log.
        std::printf("%-45s peak %6ld MiB  %s\n", c.name, o.peak_kib / 1024, o.summary.substr(0, 60).c_str());
    }
}

}  // namespace
}  // namespace brannox::stc
