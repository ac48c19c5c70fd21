// register_scada_device against a scripted http.server on 127.0.0.1, plain and with a
// self-signed certificate, and against a refused port.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "brannox/app/target/ws_client.hpp"
#include "brannox/app/testing/harness.hpp"
#include "brannox/testing/loopback.hpp"
#include "brannox/testing/peer_process.hpp"

namespace brannox::app {
namespace {

using brannox::testing::PeerProcess;
using testing::Harness;

// Builds the command's argument as an object-form registration record for device "d1" with the
// websocket transport. The interval is spliced in as raw text, unquoted, so passing "-1" puts a
// negative JSON number in the record.
std::string registration(const std::string& url, const char* interval = "1000") {
    return std::string(R"({"registration":{"scada_url":")") + url +
           R"(","device_name":"d1","device_url":"ws://10.0.0.5/ws/plc","transport":"websocket","interval_ms":)" +
           interval + "}}";
}

// The first call's URL ends in "///", yet the recorded path has no extra slashes. The posted body
// carries the device fields renamed to name and url, with keys in sorted order and no scada_url.
// The server's JSON answer comes back after "ok:" unchanged.
TEST(ScadaRegistration, PostsTheRecordAndPassesTheAnswerOn) {
    // Each test runs the scripted server as a child Python process and waits for ready() before
    // asking for its port.
    PeerProcess server({"/usr/bin/python3", BRANNOX_SCADA_PEER});
    ASSERT_TRUE(server.ready());
    Harness h;
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    // ask() sets the server's next answer, and the server acknowledges with "ok".
    ASSERT_EQ(server.ask(R"(reply 201 {"id":17})"), "ok");
    EXPECT_EQ(h.call("register_scada_device", registration(base + "///").c_str()),
              R"(ok:{"id":17})");
    EXPECT_EQ(server.ask("last"),
              R"({"method": "POST", "path": "/api/v1/brannox-plc/devices", "content_type": )"
              R"("application/json", "body": "{\"interval_ms\":1000,\"name\":\"d1\",\"transport\":)"
              R"(\"websocket\",\"url\":\"ws://10.0.0.5/ws/plc\"}"})");
    // The array form of the record is read too.
    EXPECT_EQ(h.call("register_scada_device",
                     (R"({"registration":[")" + base + R"(","d2","u","mqtt",5]})").c_str()),
              R"(ok:{"id":17})");

    // An empty command skips the server: those URLs must be refused before any request is made.
    struct Case {
        std::string command;  // a server command, or empty
        std::string url;
        std::string reply;
    };
    // 513 brackets is one level past the 512 limit; the 512-deep case just before it still passes.
    const std::string too_deep(513, '[');
    const std::vector<Case> cases = {
        {"reply 200 [1,\"two\",null]", base, R"(ok:[1,"two",null])"},
        {"reply 200 7", base, "ok:7"},
        {"reply 409 duplicate", base,
         "error:SCADA registration failed (HTTP 409 Conflict): duplicate"},
        {"reply 599 odd", base,
         "error:SCADA registration failed (HTTP 599 <unknown status code>): odd"},
        {"reply 200 " + std::string(512, '[') + std::string(512, ']'), base,
         "ok:" + std::string(512, '[') + std::string(512, ']')},
        {"reply 200 " + too_deep + std::string(513, ']'), base,
         "error:Invalid SCADA response: nested deeper than 512 levels"},
        {"huge 17000000", base, "error:Invalid SCADA response: answer larger than 16 MiB"},
        {"", "http://", "error:SCADA URL must start with http:// or https://"},
        {"", "HTTP://127.0.0.1", "error:SCADA URL must start with http:// or https://"},
        {"", " " + base, "error:SCADA URL must start with http:// or https://"},
        {"", base + "/a b",
         "error:SCADA registration failed: the URL holds blanks or control characters"},
        {"", base + "/a\\r\\nX-Evil: 1",
         "error:SCADA registration failed: the URL holds blanks or control characters"},
    };
    // The cases share one server, so each command sets the answer for the single call that follows
    // it.
    for (const auto& c : cases) {
        if (!c.command.empty()) ASSERT_EQ(server.ask(c.command), "ok");
        EXPECT_EQ(h.call("register_scada_device", registration(c.url).c_str()), c.reply)
            << c.command;
    }
    // An empty 204 is no JSON.
    ASSERT_EQ(server.ask("reply 204"), "ok");
    // A 204 carries an empty body, which does not parse as JSON, so only the error's prefix is
    // fixed.
    EXPECT_TRUE(h.call("register_scada_device", registration(base).c_str())
                    .starts_with("error:Invalid SCADA response: "));
    // Error bodies are cut at 64 KiB.
    ASSERT_EQ(server.ask("reply 500 " + std::string(70000, 'e')), "ok");
    // 70000 bytes of error body come back as exactly 64 * 1024 = 65536.
    const auto cut = h.call("register_scada_device", registration(base).c_str());
    EXPECT_EQ(cut, "error:SCADA registration failed (HTTP 500 Internal Server Error): " +
                       std::string(64 * 1024, 'e'));
    // Arguments the reader refuses.
    EXPECT_TRUE(h.call("register_scada_device", registration(base, "-1").c_str())
                    .starts_with("error:invalid args `registration`"));
}

// Three failures: a port nothing listens on, a server that takes the request but never answers,
// and HTTPS with a self-signed certificate.
TEST(ScadaRegistration, RefusedSilentAndSelfSignedServersFail) {
    // The process id in the directory name keeps concurrent test processes from sharing
    // certificate files.
    const auto dir =
        std::filesystem::temp_directory_path() / ("brx-scada-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                           cert + " -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1")
                              .c_str()),
              0);
    // Given a certificate and key, the peer serves HTTPS on its port.
    PeerProcess tls({"/usr/bin/python3", BRANNOX_SCADA_PEER, cert, key});
    PeerProcess silent({"/usr/bin/python3", BRANNOX_SCADA_PEER});
    ASSERT_TRUE(tls.ready() && silent.ready());
    // "silent" makes this peer accept requests and never reply, so only the total timeout can end
    // the call.
    ASSERT_EQ(silent.ask("silent"), "ok");
    // target_timeouts() is shared state, so it is saved here and restored at the end for other
    // tests. A 1500 ms total keeps the silent case short, and the reply must mention "timed out".
    auto& t = target::target_timeouts();
    const auto saved = t;
    t.scada_total_ms = 1500;
    Harness h;
    const auto refused = h.call(
        "register_scada_device",
        registration("http://127.0.0.1:" + std::to_string(brannox::testing::free_port())).c_str());
    EXPECT_TRUE(refused.starts_with("error:SCADA registration failed: ")) << refused;
    const auto mute =
        h.call("register_scada_device",
               registration("http://127.0.0.1:" + std::to_string(silent.port())).c_str());
    EXPECT_TRUE(mute.starts_with("error:SCADA registration failed: ")) << mute;
    EXPECT_NE(mute.find("timed out"), std::string::npos) << mute;
    const auto self_signed =
        h.call("register_scada_device",
               registration("https://127.0.0.1:" + std::to_string(tls.port())).c_str());
    EXPECT_TRUE(self_signed.starts_with("error:SCADA registration failed: ")) << self_signed;
    // The TLS failure must name the certificate, so it is not reported as a plain connection
    // error.
    EXPECT_NE(self_signed.find("certificate"), std::string::npos) << self_signed;
    t = saved;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brannox::app
