/*
 * Tests application start-up: plug-in registration that stops at the first failure, a scheme
 * registration failure that does not stop start-up, a deep-link handler that forwards only the
 * first URL, and checks that hold page operations to the granted files and commands. Environment
 * variables are set only around building the harness and restored right after.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "brannox/app/lib.hpp"
#include "brannox/app/testing/harness.hpp"
#include "brannox/shell/plugins.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

// A test plug-in whose init fails on request and whose every command answers with its own name as
// a JSON string.
struct NamedPlugin : shell::Plugin {
    std::string n;
    bool fails;
    NamedPlugin(std::string name, bool fail_init) : n(std::move(name)), fails(fail_init) {}
    std::string_view name() const override { return n; }
    Result<Ok> init(const shell::AppHandle&) override {
        if (fails) return fail("cannot start");
        return Ok{};
    }
    void invoke(const shell::AppHandle&, std::string_view, shell::Json,
                shell::Responder respond) override {
        respond(std::string("\"") + n + "\"");
    }
};

PluginFactory named(const char* name, bool fails = false) {
    return [=] { return std::make_unique<NamedPlugin>(name, fails); };
}

// Plug-ins before the failing one stay registered, the failing one and all after it are absent,
// and the error text is "plug-in <name>: <init text>".
TEST(Startup, AFailingPluginStopsTheRegistrationOfTheLaterOnes) {
    Harness h;
    auto r = register_plugins(h.app(), {named("updater"), named("process"), named("dialog", true),
                                        named("fs"), named("deep-link")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "plug-in dialog: cannot start");
    EXPECT_TRUE(h.app().has_plugin("updater"));
    EXPECT_TRUE(h.app().has_plugin("process"));
    EXPECT_FALSE(h.app().has_plugin("dialog"));
    EXPECT_FALSE(h.app().has_plugin("fs"));
    EXPECT_FALSE(h.app().has_plugin("deep-link"));

    // Through the builder a failing hook ends the start-up with its text.
    auto b = shell::Builder::defaults();
    b.manage(AppState::create());
    // The same failure inside a setup hook makes build itself fail with that text.
    b.setup([](const shell::AppHandle& app) -> Result<Ok> {
        return register_plugins(app, {named("a"), named("b"), named("c", true), named("d")});
    });
    shell::LaunchOptions o;
    o.mode = shell::ShellMode::Headless;
    auto built = b.build(shell::build_application_context(shell::embedded_assets()), o, 1);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "plug-in c: cannot start");
}

TEST(Startup, SchemeRegistrationFailureIsIgnored) {
    // XDG_DATA_HOME names a file, so the desktop entry cannot be written.
    std::string blocker = ::testing::TempDir() + "/not-a-folder";
    std::ofstream(blocker) << "x";
    // XDG_DATA_HOME is set only while the harness is built, so the failure meets start-up and
    // nothing after it.
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    Harness h(setup_hook);
    unsetenv("XDG_DATA_HOME");
    for (const char* p : {"updater", "process", "dialog", "fs", "deep-link"})
        EXPECT_TRUE(h.app().has_plugin(p)) << p;
    auto* dl = static_cast<shell::DeepLinkPlugin*>(h.app().plugin("deep-link"));
    setenv("XDG_DATA_HOME", blocker.c_str(), 1);
    // Registering directly does fail, so start-up succeeded by ignoring that failure, and no
    // diagnostic was left behind.
    EXPECT_FALSE(dl->register_scheme("brannox-plc"));
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(h.call("get_diagnostics"), "ok:[]");

    // The deep-link listener is installed: a new URL reaches the page.
    auto q = h.app().events().subscribe();
    // The event's payload is a JSON array of URLs, and the page receives its single element as a
    // JSON string.
    h.app().trigger("deep-link://new-url", R"(["brannox-plc://open?ip=10.0.0.5"])");
    auto items = q->take();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].name, "deep-link");
    EXPECT_EQ(items[0].text(), R"("brannox-plc://open?ip=10.0.0.5")");
}

// Only a JSON array whose first element is a string emits anything. Empty arrays, a bare string,
// an object, a number element and unparsable text are all dropped without an event.
TEST(Startup, DeepLinkHandlerForwardsOnlyTheFirstUrl) {
    Harness h;
    auto q = h.app().events().subscribe();
    struct Case {
        const char* payload;
        const char* expected;  // nullptr: nothing emitted
    } cases[] = {
        {R"(["brannox-plc://a?scada=x","brannox-plc://b"])", R"("brannox-plc://a?scada=x")"},
        {R"([])", nullptr},
        {R"("brannox-plc://a")", nullptr},
        {R"({"url":"x"})", nullptr},
        {R"([1])", nullptr},
        {"not json", nullptr},
    };
    for (const auto& c : cases) {
        deep_link_handler(h.app(), c.payload);
        auto items = q->take();
        if (!c.expected) {
            EXPECT_TRUE(items.empty()) << c.payload;
        } else {
            ASSERT_EQ(items.size(), 1u) << c.payload;
            EXPECT_EQ(items[0].text(), c.expected);
        }
    }
}

TEST(Startup, PageOperationsAreCheckedAgainstTheGrant) {
    // The pid keeps this fake home apart from other test processes that share the temp directory.
    std::string home = ::testing::TempDir() + "/grant-home-" + std::to_string(getpid());
    std::filesystem::create_directories(home + "/Documents");
    std::ofstream(home + "/Documents/main.st") << "PROGRAM Main END_PROGRAM";
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    // The update check goes to a closed loopback port, never to the real update server.
    setenv("BRANNOX_UPDATER_ENDPOINT", "https://127.0.0.1:9/update/{{target}}", 1);
    Harness h(setup_hook);
    // HOME is put back to its old value, or set to empty when it had none.
    setenv("HOME", saved.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("BRANNOX_UPDATER_ENDPOINT");

    // Commands outside the grant are refused with "<command> not allowed".
    EXPECT_EQ(h.call("plugin:window|set_title", R"({"value":"x"})"),
              "error:plugin:window|set_title not allowed");
    EXPECT_EQ(h.call("plugin:fs|write_file"), "error:plugin:fs|write_file not allowed");
    // Only the start of the reply is compared. The update URL has {{target}} replaced with
    // "linux", and the rest is the client's own error text for the closed port.
    EXPECT_EQ(h.call("plugin:updater|check")
                  .rfind("error:update check failed: request to https://127.0.0.1:9/update/linux", 0),
              0u);
    EXPECT_EQ(h.call("plugin:app|version"), "ok:\"2.0.2\"");
    EXPECT_EQ(h.call("plugin:dialog|open"),
              "error:dialogs are answered by the page in browser mode");

    // Reading inside Documents is allowed. A path that climbs out through ".." is refused even
    // though its text begins with the home folder.
    std::string inside = R"({"path":")" + home + R"(/Documents/main.st"})";
    EXPECT_EQ(h.call("plugin:fs|read_text_file", inside.c_str()),
              "ok:\"PROGRAM Main END_PROGRAM\"");
    std::string outside = R"({"path":")" + home + R"(/../../etc/hostname"})";
    EXPECT_EQ(
        h.call("plugin:fs|read_text_file", outside.c_str()).rfind("error:path not allowed", 0), 0u);
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace brannox::app
