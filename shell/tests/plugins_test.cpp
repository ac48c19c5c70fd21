// The file-system plug-in's line reader and the path plug-in, through the shell's entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "brannox/shell/plugins.hpp"

namespace brannox::shell {
namespace {

namespace fs = std::filesystem;

// Runs a headless core with the main-window grant, with the fs and path plug-ins registered
// through an AppHandle on it.
struct Shell {
    std::shared_ptr<ShellCore> core;
    explicit Shell(const fs::path& root) {
        AppContext ctx;
        ctx.grant = Grant::main_window();
        ctx.fs_scope = {root.string() + "/**"};
        core = std::make_shared<ShellCore>(ShellMode::Headless, std::move(ctx), 2);
        AppHandle app(core);
        EXPECT_TRUE(app.register_plugin(fs_plugin()).ok());
        EXPECT_TRUE(app.register_plugin(path_plugin()).ok());
    }
    // Waits while other owners of the core remain, so pending work that refers to it ends before
    // the test's locals go away; gives up after ten seconds.
    ~Shell() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (core.use_count() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Blocks until the reply callback runs, then flattens the result into one string, "ok:" plus
    // the reply text or "error:" plus the message, so each case is a single comparison.
    std::string call(const std::string& command, Json args) {
        auto p = std::make_shared<std::promise<Reply>>();
        core->ipc(command, std::move(args), [p](Reply r) { p->set_value(std::move(r)); });
        auto r = p->get_future().get();
        return r ? "ok:" + *r : "error:" + r.error();
    }
};

TEST(FsPlugin, ReadsATextFileLineByLineUntilTheEnd) {
    std::string t = (fs::temp_directory_path() / "fs-lines-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the buffer in place and creates that directory.
    const fs::path dir = mkdtemp(t.data());
    // A CRLF ending, an LF ending, an empty line and no final newline: the expected lines show the
    // CR dropped, the empty line kept and the last line returned whole.
    std::ofstream(dir / "a.st") << "PROGRAM Main\r\n  x := 1;\n\nEND_PROGRAM";
    Shell s(dir);
    auto rid = s.call("plugin:fs|read_text_file_lines", {{"path", (dir / "a.st").string()}});
    ASSERT_TRUE(rid.starts_with("ok:")) << rid;
    // The first reply is the reader's id, passed as rid to every later call.
    Json id = Json::parse(rid.substr(3));
    std::vector<std::string> got;
    // Six calls: four lines, one done marker with a null line, then one more showing the id is
    // gone once the end was reported.
    for (int i = 0; i < 6; ++i) got.push_back(s.call("plugin:fs|read_text_file_lines_next", {{"rid", id}}));
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"(ok:{"done":false,"line":"PROGRAM Main"})", R"(ok:{"done":false,"line":"  x := 1;"})",
                       R"(ok:{"done":false,"line":""})", R"(ok:{"done":false,"line":"END_PROGRAM"})",
                       R"(ok:{"done":true,"line":null})",
                       "error:no file is open for reading by lines with id " + id.dump()}));
    EXPECT_TRUE(s.call("plugin:fs|read_text_file_lines", {{"path", "/etc/passwd"}})
                    .starts_with("error:path not allowed"));
    EXPECT_EQ(s.call("plugin:fs|read_text_file_lines_next", Json::object()), "error:missing argument `rid`");
    fs::remove_all(dir);
}

TEST(PathPlugin, ResolvesAgainstTheWorkingFolderAndSplitsPaths) {
    Shell s(fs::temp_directory_path());
    const std::string cwd = fs::current_path().string();
    // A worked case: cwd, "a" and "../b/" give cwd/a/../b/, which resolves to cwd/b without the
    // trailing slash.
    struct {
        const char* op;
        Json args;
        std::string answer;
    } cases[] = {
        {"resolve", {{"paths", {"."}}}, Json(cwd).dump()},
        {"resolve", {{"paths", {"a", "../b/"}}}, Json(cwd + "/b").dump()},
        {"resolve", {{"paths", {"/x/y", "..", ".."}}}, R"("/")"},
        {"resolve", {{"paths", {"/x", "/abs"}}}, R"("/abs")"},
        {"join", {{"paths", {"a", "b/../c"}}}, R"("a/c")"},
        {"normalize", {{"path", "/a//b/./c/"}}, R"("/a/b/c")"},
        {"dirname", {{"path", "/a/b.st"}}, R"("/a")"},
        {"dirname", {{"path", "/a"}}, R"("/")"},
        {"dirname", {{"path", "/"}}, R"("/")"},
        {"dirname", {{"path", "b.st"}}, R"(".")"},
        {"basename", {{"path", "/a/b.st/"}}, R"("b.st")"},
        {"extname", {{"path", "/a/b.st"}}, R"("st")"},
        {"is_absolute", {{"path", "a/b"}}, "false"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.call(std::string("plugin:path|") + c.op, c.args), "ok:" + c.answer) << c.op << c.args;
    EXPECT_EQ(s.call("plugin:path|resolve", Json::object()), "error:missing argument `paths`");
}

}  // namespace
}  // namespace brannox::shell
