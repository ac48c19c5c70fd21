// The updater against a local HTTPS server (Python's http.server in TLS, with its own CA): the
// request path, a good update installed and the restart asked for, and every refusal leaving
// the installed executable byte for byte as it was.

#include "brannox/shell/updater.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "brannox/minisign.hpp"
#include "brannox/shell/plugins.hpp"

// Handed to posix_spawn so the Python server inherits this process's environment.
extern char** environ;

namespace brannox::shell {
namespace {

namespace fs = std::filesystem;
namespace ms = minisign;

// Reads the whole file as bytes; a missing file yields an empty string, so requests() returns no
// lines when nothing was logged.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and writes in binary, so the bytes land unchanged; the temporary stream flushes and
// closes at the end of the statement.
void write_file(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X's in place and creates the folder, which is why it gets a
        // writable copy in t; the destructor deletes the folder and everything in it.
        std::string t = (fs::temp_directory_path() / "updater-test-XXXXXX").string();
        path = mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// The Python HTTPS server of update_server.py, in a folder of its own.
class UpdateServer {
  public:
    // Starts the server with its own folder as the argument and its stdout on a pipe, then blocks
    // until the first line, "port N", says which port it bound; ca() and requests() read files in
    // that folder.
    UpdateServer() {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child gets the pipe's write end as stdout and drops the read end, so it holds only
        // what it writes to.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = BRANNOX_UPDATE_SERVER, folder = dir_.path.string();
        char* argv[] = {const_cast<char*>("/usr/bin/python3"), script.data(), folder.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start the update server");
        posix_spawn_file_actions_destroy(&fa);
        // Once the parent's write end is closed, the child is the only writer, so fgets sees end
        // of file instead of hanging if the server exits before printing its port.
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[128] = {};
        if (!fgets(line, sizeof line, f) || std::sscanf(line, "port %d", &port_) != 1)
            throw std::runtime_error("the update server did not start");
        fclose(f);
    }
    // The server is reaped here, before dir_ is destroyed after this body and its folder is
    // removed.
    ~UpdateServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    fs::path ca() const { return dir_.path / "ca.pem"; }
    void put(const std::string& name, const std::string& bytes) { write_file(dir_.path / name, bytes); }
    // Replaces the route table the server answers from: request paths mapped to status, body,
    // file, headers or cut.
    void routes(const nlohmann::json& r) { write_file(dir_.path / "routes.json", r.dump()); }
    // Returns the paths requested since the last call and deletes the log, so each assertion sees
    // only the requests made by the call before it.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        std::istringstream in(read_file(dir_.path / "requests.log"));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        fs::remove(dir_.path / "requests.log");
        return out;
    }

  private:
    // Members are built before the constructor body runs, so dir_.path already exists when it is
    // handed to the server.
    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A headless shell with the updater and a process plug-in whose restart is only counted.
struct Shell {
    std::shared_ptr<ShellCore> core;
    std::atomic<int> restarts{0};

    // The settings' endpoint names an .invalid host, which cannot resolve; the requests the tests
    // see on the local server come from options.endpoint.
    Shell(const std::string& pubkey, UpdaterOptions options) {
        AppContext ctx;
        ctx.grant = Grant::main_window();
        ctx.plugin_settings = {{"updater",
                                {{"endpoints", {"https://updates.invalid/{{target}}"}},
                                 {"pubkey", pubkey}}}};
        core = std::make_shared<ShellCore>(ShellMode::Headless, std::move(ctx), 2);
        AppHandle app(core);
        EXPECT_TRUE(app.register_plugin(updater_plugin_with(std::move(options))).ok());
        EXPECT_TRUE(app.register_plugin(process_plugin_with([this] { ++restarts; })).ok());
    }
    // Waits up to ten seconds for other shared owners of core to release it, so the last reference
    // is not dropped while they still use it.
    ~Shell() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (core.use_count() > 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // "ok:<json>" or "error:<text>"
    std::string call(const std::string& command) {
        // The callback holds the promise through a shared_ptr, so a reply that arrives after a
        // timeout still has a live promise to fill.
        auto p = std::make_shared<std::promise<Reply>>();
        core->ipc(command, Json::object(), [p](Reply r) { p->set_value(std::move(r)); });
        auto f = p->get_future();
        // A sixty-second cap turns a hung call into the string "timeout" instead of a stuck test.
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "timeout";
        auto r = f.get();
        return r ? "ok:" + *r : "error:" + r.error();
    }
};

// What the endpoint template in shell() expands to on Linux x86_64 at current version 2.0.2, as
// the endpoint test below also confirms.
constexpr const char* kPath = "/update/linux/x86_64/2.0.2";

class UpdaterTest : public ::testing::Test {
  protected:
    // Each test starts with bin holding only the old script at mode 0750, and with the server's
    // "release" file holding the new program.
    void SetUp() override {
        fs::create_directories(install_.path / "bin");
        exe_ = install_.path / "bin" / "brannox-plc";
        write_file(exe_, old_program_);
        fs::permissions(exe_, fs::perms(0750));
        server_.put("release", new_program_);
    }

    // max_bytes caps the download; with trust_test_ca false the updater gets no CA file, so the
    // test server's certificate is not accepted.
    Shell shell(std::size_t max_bytes = 1 << 20, bool trust_test_ca = true) {
        UpdaterOptions o;
        o.executable = exe_;
        o.endpoint = server_.base() + "/update/{{target}}/{{arch}}/{{current_version}}";
        o.ca_file = trust_test_ca ? server_.ca().string() : "";
        o.max_download_bytes = max_bytes;
        return Shell(ms::public_key_setting(keys_.public_key), std::move(o));
    }

    // One linux-x86_64 platform whose url defaults to the server's /release; keys in extra
    // overwrite or add platform fields such as size. Version 2.1.0 is newer than the 2.0.2 in
    // kPath.
    nlohmann::json description(const std::string& signature_file, nlohmann::json extra = {},
                               std::string url = "") {
        nlohmann::json p = {{"url", url.empty() ? server_.base() + "/release" : url},
                            {"signature", ms::base64_encode(signature_file)}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        return {{"version", "2.1.0"},
                {"notes", "Faster builds"},
                {"pub_date", "2026-12-01T08:00:00Z"},
                {"platforms", {{"linux-x86_64", p}}}};
    }

    // Signs new_program_ with keys_; the refusal cases build their bad signatures by changing
    // either the signed bytes or the key.
    std::string good_signature() { return ms::sign(keys_.secret_key, new_program_, "file:release"); }

    // A refused install must leave the old bytes and exactly one file in bin, so no temporary
    // download may remain beside the executable.
    void expect_unchanged(const std::string& why) {
        EXPECT_EQ(read_file(exe_), old_program_) << why;
        std::size_t files = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(install_.path / "bin")) ++files;
        EXPECT_EQ(files, 1u) << why << ": a file was left beside the executable";
    }

    UpdateServer server_;
    TempDir install_;
    fs::path exe_;
    ms::KeyPair keys_ = ms::generate_key_pair();
    const std::string old_program_ = "#!/bin/sh\necho old\n";
    // 200001 bytes, larger than the 100000-byte limit, the declared size of 1000 and the cut at
    // 1000 bytes used below.
    const std::string new_program_ = std::string(200000, 'n') + "\n";
};

// check fetches only the description, install fetches only the release, the file is replaced
// keeping its 0750 mode, and restart reaches the counting process plug-in.
TEST_F(UpdaterTest, FindsVerifiesAndInstallsASignedRelease) {
    server_.routes({{kPath, {{"status", 200}, {"body", description(good_signature()).dump()}}},
                    {"/release", {{"status", 200}, {"file", "release"}}}});
    auto s = shell();
    auto check = s.call("plugin:updater|check");
    ASSERT_TRUE(check.starts_with("ok:")) << check;
    auto answer = nlohmann::json::parse(check.substr(3));
    EXPECT_EQ(answer["available"], true);
    EXPECT_EQ(answer["version"], "2.1.0");
    EXPECT_EQ(answer["notes"], "Faster builds");
    EXPECT_EQ(server_.requests(), std::vector<std::string>{kPath});

    // The install downloads the release that the earlier check found; the description is not
    // requested again.
    EXPECT_EQ(s.call("plugin:updater|download_and_install"), "ok:null");
    EXPECT_EQ(server_.requests(), std::vector<std::string>{"/release"});
    EXPECT_EQ(read_file(exe_), new_program_);
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_EQ(s.call("plugin:process|restart"), "ok:null");
    EXPECT_EQ(s.restarts.load(), 1);
    // Installed once: a second install has nothing pending.
    EXPECT_TRUE(s.call("plugin:updater|download_and_install").starts_with("error:update refused: no update"));
}

// A 204 answer, the same version and an older one written with a "v" prefix all report nothing
// available and leave nothing to install.
TEST_F(UpdaterTest, NoUpdateWhenTheServerHasNoneOrNothingNewer) {
    auto s = shell();
    auto same = description(good_signature());
    same["version"] = "2.0.2";
    auto older = description(good_signature());
    older["version"] = "v1.9.9";
    for (const auto& route : {nlohmann::json{{"status", 204}}, nlohmann::json{{"status", 200}, {"body", same.dump()}},
                              nlohmann::json{{"status", 200}, {"body", older.dump()}}}) {
        server_.routes({{kPath, route}});
        auto check = s.call("plugin:updater|check");
        ASSERT_TRUE(check.starts_with("ok:")) << check;
        EXPECT_EQ(nlohmann::json::parse(check.substr(3))["available"], false) << route;
        EXPECT_TRUE(s.call("plugin:updater|download_and_install").starts_with("error:update refused: no update"));
    }
    expect_unchanged("no update");
}

// Each case serves a description that check accepts and a release route that breaks one rule; the
// install must fail with that case's message and leave the executable alone.
TEST_F(UpdaterTest, RefusesEveryBadDownloadAndKeepsTheOldExecutable) {
    const auto other = ms::generate_key_pair();
    // Expected in the short-download message: the 200001 bytes actually received.
    const std::string n = std::to_string(new_program_.size());
    struct Case {
        const char* name;
        nlohmann::json description;
        nlohmann::json release_route;
        std::string error;
        // 1 MiB by default, above the 200001-byte program, so only the limit case reaches the cap.
        std::size_t max_bytes = 1 << 20;
    } cases[] = {
        {"bad signature",
         description(ms::sign(keys_.secret_key, "another program", "file:release")),
         {{"file", "release"}},
         "update refused: signature verification failed"},
        {"another key id",
         description(ms::sign(other.secret_key, new_program_, "file:release")),
         {{"file", "release"}},
         "update refused: signed with another key"},
        {"truncated download",
         description(good_signature()),
         {{"file", "release"}, {"cut", 1000}},
         "update refused: the download was cut short"},
        {"shorter than its declared size",
         description(good_signature(), {{"size", new_program_.size() + 10}}),
         {{"file", "release"}},
         "update refused: downloaded " + n + " bytes, the release has"},
        {"larger than its declared size",
         description(good_signature(), {{"size", 1000}}),
         {{"file", "release"}},
         "update refused: the download is larger than 1000 bytes"},
        {"larger than the limit",
         description(good_signature()),
         {{"file", "release"}},
         "update refused: the download is larger than 100000 bytes",
         100000},
        {"plain HTTP address",
         description(good_signature(), {}, "http://127.0.0.1:1/release"),
         {{"file", "release"}},
         "update refused: http://127.0.0.1:1/release is not an HTTPS address"},
        {"redirecting address",
         description(good_signature()),
         {{"status", 302}, {"headers", {{"Location", server_.base() + "/elsewhere"}}}},
         "update refused: redirect refused (status 302"},
        {"error status",
         description(good_signature()),
         {{"status", 500}, {"body", "broken"}},
         "update refused: the download answered status 500"},
    };
    for (auto& c : cases) {
        nlohmann::json release = c.release_route;
        // A route that names no status is answered with 200.
        if (!release.contains("status")) release["status"] = 200;
        server_.routes({{kPath, {{"status", 200}, {"body", c.description.dump()}}}, {"/release", release}});
        // A fresh shell per case, since max_bytes is fixed when the shell is built and no pending
        // update carries over from the previous case.
        auto s = shell(c.max_bytes);
        auto check = s.call("plugin:updater|check");
        // nlohmann::json keeps object keys sorted by default, so "available" leads the dumped
        // answer ahead of "notes" and "version".
        ASSERT_TRUE(check.starts_with("ok:{\"available\":true")) << c.name << ": " << check;
        auto install = s.call("plugin:updater|download_and_install");
        EXPECT_TRUE(install.starts_with("error:" + c.error)) << c.name << ": " << install;
        expect_unchanged(c.name);
    }
}

// Each malformed description makes check fail with its exact reason and leaves nothing to install;
// then a shell without the test CA fails at the request itself.
TEST_F(UpdaterTest, RefusesMalformedDescriptionsAndUntrustedServers) {
    auto good = description(good_signature());
    auto no_platform = good;
    // Only a Windows entry remains, so the description has no release for this platform.
    no_platform["platforms"].erase("linux-x86_64");
    no_platform["platforms"]["windows-x86_64"] = good["platforms"]["linux-x86_64"];
    auto bad_version = good;
    bad_version["version"] = "two";
    auto bad_signature = good;
    bad_signature["platforms"]["linux-x86_64"]["signature"] = "%%%";
    auto no_url = good;
    no_url["platforms"]["linux-x86_64"].erase("url");
    auto bad_size = good;
    bad_size["platforms"]["linux-x86_64"]["size"] = -5;
    for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
             {"<html>not json</html>", "not a JSON object"},
             {"[1,2]", "not a JSON object"},
             {no_platform.dump(), "no release for linux-x86_64"},
             {bad_version.dump(), "invalid version two"},
             {bad_signature.dump(), "\"signature\" is not base64 text"},
             {no_url.dump(), "missing \"url\""},
             {bad_size.dump(), "\"size\" is not a positive whole number"}}) {
        server_.routes({{kPath, {{"status", 200}, {"body", body}}}});
        auto s = shell();
        auto check = s.call("plugin:updater|check");
        EXPECT_EQ(check, "error:update check failed: malformed release description: " + error);
        EXPECT_TRUE(s.call("plugin:updater|download_and_install").starts_with("error:update refused: no update"));
    }
    server_.routes({{kPath, {{"status", 200}, {"body", good.dump()}}}});
    // Same good description, but without the test CA, so the TLS connection to the local server is
    // refused before any description is read.
    auto untrusted = shell(1 << 20, false);
    auto check = untrusted.call("plugin:updater|check");
    EXPECT_TRUE(check.starts_with("error:update check failed: request to ")) << check;
    expect_unchanged("malformed");
}

// Covers the endpoint template expansion and the version order: numeric parts compared as numbers
// (10 above 9), a leading "v" accepted, a prerelease below its release, prerelease parts compared
// numerically or alphabetically, and "+build" metadata ignored.
TEST(UpdaterParts, VersionsAndEndpoint) {
    EXPECT_EQ(update_endpoint_url("https://u/update/{{target}}/{{arch}}/{{current_version}}", "linux",
                                  "x86_64", "2.0.2"),
              "https://u/update/linux/x86_64/2.0.2");
    struct {
        const char *a, *b;
        bool newer;
    } cases[] = {{"2.0.3", "2.0.2", true},       {"2.0.2", "2.0.2", false},
                 {"2.0.10", "2.0.9", true},      {"v3.0.0", "2.9.9", true},
                 {"2.1.0-beta.1", "2.0.2", true}, {"2.0.2-rc.1", "2.0.2", false},
                 {"2.0.2", "2.0.2-rc.1", true},  {"2.0.2-rc.10", "2.0.2-rc.9", true},
                 {"2.0.2-rc.1", "2.0.2-alpha", true}, {"2.0.2+build5", "2.0.2", false}};
    for (const auto& c : cases) {
        auto r = is_newer_version(c.a, c.b);
        ASSERT_TRUE(r.ok()) << c.a;
        EXPECT_EQ(*r, c.newer) << c.a << " vs " << c.b;
    }
    // An empty string, fewer than three parts, a non-numeric part, an empty prerelease and a
    // leading minus are all rejected.
    for (const char* bad : {"", "2", "2.0", "2.0.x", "2.0.2-", "-1.0.0"})
        EXPECT_FALSE(is_newer_version(bad, "2.0.2").ok()) << bad;
}

// Replacing through a symbolic link rewrites its target, keeps the link and the target's 0755
// mode; a missing path and a read-only folder both fail.
TEST(UpdaterParts, ReplacementFollowsALinkAndKeepsTheOldFileOnFailure) {
    TempDir dir;
    const auto real = dir.path / "real";
    write_file(real, "old");
    fs::permissions(real, fs::perms(0755));
    fs::create_symlink(real, dir.path / "link");
    ASSERT_TRUE(replace_executable(dir.path / "link", "new").ok());
    EXPECT_TRUE(fs::is_symlink(dir.path / "link"));
    EXPECT_EQ(read_file(real), "new");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(replace_executable(dir.path / "missing", "new").ok());
    if (geteuid() != 0) {  // root may write into a read-only folder
        fs::permissions(dir.path, fs::perms(0555));
        // With the folder read-only the replacement fails, and real still holds the content of the
        // first replacement.
        EXPECT_FALSE(replace_executable(real, "newer").ok());
        fs::permissions(dir.path, fs::perms(0755));
        EXPECT_EQ(read_file(real), "new");
    }
}

}  // namespace
}  // namespace brannox::shell
