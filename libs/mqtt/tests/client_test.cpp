// The client against real brokers: mosquitto with plain, TLS, mutual-TLS and password
// listeners, with mosquitto_sub and mosquitto_pub as independent clients, and scripted peers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "brannox/mqtt/client_pub.hpp"
#include "brannox/net/task.hpp"
#include "brannox/testing/mqtt_peers.hpp"

using namespace std::chrono_literals;
using namespace brannox::mqtt;
namespace t = brannox::testing;

namespace {

// Starts from the default settings and changes only the port and client id, so every other field
// keeps its default.
MqttClientSettings plain(std::uint16_t port, const std::string& id) {
    MqttClientSettings s = default_mqtt_settings();
    s.port = port;
    s.client_id = id;
    return s;
}

// Reduces one connection attempt to a single string: "connected" on success, or else the client's
// error text. This lets the case tables compare outcomes directly, and any client made is released
// when r leaves scope.
std::string connect_error(const MqttClientSettings& s, const MqttLimits& limits = {}) {
    auto r = MqttClient::connect(s, limits);
    return r.ok() ? std::string("connected") : r.error();
}

// Writes two lower-case hex digits per byte, high nibble first. For example, "end" becomes
// "656e64" and byte 0xff becomes "ff", matching the payload form in the subscriber's output, where
// "t" shows as 74.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A message that the client's loop hands over within a generous limit.
std::optional<MqttMessage> receive(MqttClient& client, std::chrono::seconds limit = 15s) {
    // The timer requests stop on `stop` only when sleep_for returns true, so a message that never
    // arrives ends the wait instead of hanging the test.
    std::stop_source stop;
    std::jthread timer([&, limit](std::stop_token done) {
        if (brannox::net::sleep_for(done, limit)) stop.request_stop();
    });
    auto message = client.next_message(stop.get_token());
    // Stopping the timer once a message is in lets the jthread's join in its destructor return at
    // once, rather than after the full limit.
    timer.request_stop();
    return message;
}

}  // namespace

class MosquittoPlain : public ::testing::Test {
  protected:
    // One broker serves every test in the suite; it is started once here and deleted in
    // TearDownTestSuite. Because of this, each test connects under its own client id.
    static void SetUpTestSuite() { broker_ = new t::MosquittoBroker(); }
    static void TearDownTestSuite() {
        delete broker_;
        broker_ = nullptr;
    }
    // If the broker failed to start, each test fails with the broker's log instead of running
    // against nothing.
    void SetUp() override { ASSERT_TRUE(broker_->ready()) << broker_->log(); }
    static t::MosquittoBroker* broker_;
};
t::MosquittoBroker* MosquittoPlain::broker_ = nullptr;

TEST_F(MosquittoPlain, PublishesWithQos1AndRefusesWildcardTopicsAtOnce) {
    t::Subscriber sub(broker_->port(), "pub/#");
    // The broker logs the subscriber's connection under its client id prefix. Only after that line
    // and the pause below does a publish reach the subscription.
    ASSERT_TRUE(t::wait_for_text(broker_->log_path(), "brannox-test-sub-"));
    std::this_thread::sleep_for(300ms);  // mosquitto_sub's SUBSCRIBE follows its CONNECT
    auto client = MqttClient::connect(plain(broker_->port(), "pub-client"));
    ASSERT_TRUE(client.ok()) << client.error();
    const MqttHandle h = client->handle();

    // Four bytes including a NUL and 0xff. The explicit length keeps the NUL, and splitting the
    // literal stops "\xff" from absorbing "b" as another hex digit.
    const std::string bytes(
        "a\0\xff"
        "b",
        4);
    // Wildcard topics are refused at once with kRequestError and nothing is queued, so none of
    // them appear in the subscriber's output.
    for (const auto* topic : {"pub/#", "pub/+/x", "+", "#"})
        EXPECT_EQ(mqtt_publish(h, topic, "x").error(), kRequestError) << topic;
    // A topic holding a NUL is refused instead of being cut short to "pub/a".
    EXPECT_EQ(mqtt_publish(h, std::string_view("pub/a\0b", 7), "x").error(), kRequestError);
    ASSERT_TRUE(mqtt_publish(h, "pub/bytes", bytes).ok());
    ASSERT_TRUE(mqtt_publish(h, "pub/empty", "").ok());
    ASSERT_TRUE(mqtt_publish(h, "pub/last", "end").ok());

    // The loop sends what the handle queued; a publish from another thread works as well.
    std::thread([&] { EXPECT_TRUE(mqtt_publish(h, "pub/thread", "t").ok()); }).join();
    // The next_message loop is what sends the queued publishes. Its result is discarded, and it
    // runs until stop is requested.
    std::jthread loop([&](std::stop_token stop) { (void)client->next_message(stop); });
    ASSERT_TRUE(sub.wait_for("pub/thread 1 74\n")) << sub.output();
    loop.request_stop();
    loop.join();
    // The exact match shows that order is kept, that refused topics were never sent, that an empty
    // payload arrives empty, and that every message has QoS 1.
    EXPECT_EQ(sub.output(), "pub/bytes 1 " + hex(bytes) + "\npub/empty 1 \npub/last 1 " +
                                hex("end") + "\npub/thread 1 74\n");
}

TEST_F(MosquittoPlain, SubscriptionIsAcknowledgedAndDeliversRetainedAndLiveMessages) {
    // The retained message is published before the client exists, so it can reach the client only
    // from the broker's retained store once the client subscribes.
    ASSERT_TRUE(t::device_publish(broker_->port(), "dev/retained", "41", true));
    auto client = MqttClient::connect(plain(broker_->port(), "sub-client"));
    ASSERT_TRUE(client.ok()) << client.error();
    // subscribe waits for the broker's acknowledgement up to the deadline. subscriptions() then
    // lists the filter with its QoS.
    ASSERT_TRUE(client->subscribe("dev/+", 1, std::chrono::steady_clock::now() + 10s).ok());
    EXPECT_EQ(client->subscriptions(),
              (std::vector<std::pair<std::string, std::uint8_t>>{{"dev/+", 1}}));

    auto retained = receive(*client);
    ASSERT_TRUE(retained);
    EXPECT_EQ(retained->topic, "dev/retained");
    EXPECT_EQ(retained->payload, "41");
    EXPECT_TRUE(retained->retain);

    ASSERT_TRUE(t::device_publish(broker_->port(), "dev/live", "42", false));
    auto live = receive(*client);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->topic, "dev/live");
    EXPECT_EQ(live->payload, "42");
    EXPECT_EQ(live->qos, 1);
    EXPECT_FALSE(live->retain);
}

TEST_F(MosquittoPlain, OverlongMessagesAreDropped) {
    auto client = MqttClient::connect(plain(broker_->port(), "long-client"));
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client->subscribe("long/+", 1, std::chrono::steady_clock::now() + 10s).ok());
    // 10241 bytes is one more than the 10240 that still arrive, so the first publish is dropped
    // and long/b is the first message received.
    ASSERT_TRUE(t::device_publish(broker_->port(), "long/a", std::string(10241, 'x'), false));
    ASSERT_TRUE(t::device_publish(broker_->port(), "long/b", std::string(10240, 'y'), false));
    auto m = receive(*client);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->topic, "long/b");
    EXPECT_EQ(m->payload.size(), 10240u);
}

TEST_F(MosquittoPlain, WillArrivesWhenTheConnectionIsCutButNotWithABlankTopicOrADisconnect) {
    t::Subscriber sub(broker_->port(), "#");
    ASSERT_TRUE(t::wait_for_text(broker_->log_path(), "brannox-test-sub-"));
    std::this_thread::sleep_for(300ms);
    auto with_will = [&](const std::string& id, const std::string& topic) {
        MqttClientSettings s = plain(broker_->port(), id);
        // The will payload holds a NUL and is sent at QoS 1 without retain.
        s.last_will = LastWill{topic, std::string("gone\0!", 6), 1, false};
        auto c = MqttClient::connect(s);
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
        return c;
    };
    {
        // A will topic that is only whitespace is expected never to be published.
        auto blank = with_will("will-blank", " \t ");
        auto clean = with_will("will-clean", "will/clean");
        auto cut = with_will("will-cut", "will/cut");
        // An explicit disconnect sends DISCONNECT, which makes the broker discard that client's
        // will.
        clean->disconnect();
    }  // the other two are released without a DISCONNECT
    // The marker is published after all three clients are gone. Its arrival, as hex 6d for "m", is
    // taken as the point by which any will has been delivered.
    ASSERT_TRUE(t::device_publish(broker_->port(), "marker", "m", false));
    ASSERT_TRUE(sub.wait_for("marker 1 6d\n")) << sub.output();
    const std::string out = sub.output();
    EXPECT_NE(out.find("will/cut 1 " + hex(std::string("gone\0!", 6)) + "\n"), out.npos) << out;
    EXPECT_EQ(out.find("will/clean"), out.npos) << out;
    EXPECT_EQ(out.find(" \t "), out.npos) << out;
}

TEST_F(MosquittoPlain, EmptyClientIdFallsBackToTheProcessId) {
    auto c = MqttClient::connect(plain(broker_->port(), ""));
    ASSERT_TRUE(c.ok()) << c.error();
    // The broker logs a connection as " as <client id> ", so this text shows the id became
    // fq-mqtt-client- followed by the process id.
    EXPECT_TRUE(t::wait_for_text(broker_->log_path(),
                                 " as fq-mqtt-client-" + std::to_string(::getpid()) + " "))
        << broker_->log();
}

TEST_F(MosquittoPlain, HostNamesAreLookedUp) {
    MqttClientSettings s = plain(broker_->port(), "by-name");
    s.host = "localhost";
    EXPECT_EQ(connect_error(s), "connected");
}

TEST_F(MosquittoPlain, BadTextsAreRefusedWithoutBeingCutAtNul) {
    struct Case {
        MqttClientSettings settings;
        std::string error;
    };
    auto with = [&](auto change) {
        MqttClientSettings s = plain(broker_->port(), "bad-input");
        change(s);
        return s;
    };
    const Case cases[] = {
        {with([](auto& s) { s.host = std::string("127.0.0.1\0evil", 14); }),
         "Connection error: invalid host name"},
        {with([](auto& s) { s.host = ""; }), "Connection error: invalid host name"},
        {with([](auto& s) { s.client_id = std::string("id\0x", 4); }),
         "Connection error: invalid client id"},
        // libmosquitto gives no handle for a client id that is not UTF-8.
        {with([](auto& s) { s.client_id = "id-\xff"; }), "Connection error: invalid client id"},
        {with([](auto& s) {
             s.username = std::string("u\0x", 3);
             s.password = "p";
         }),
         "Connection error: user name or password holds a NUL character"},
        {with([](auto& s) {
             s.last_will = LastWill{std::string("w\0x", 3), "m", 0, false};
         }),
         "Connection error: will topic holds a NUL character"},
        {with([](auto& s) {
             // A wildcard will topic is refused with libmosquitto's own message rather than the
             // client's wording.
             s.last_will = LastWill{"w/#", "m", 0, false};
         }),
         "Connection error: Invalid function arguments provided."},
    };
    for (const auto& c : cases) EXPECT_EQ(connect_error(c.settings), c.error);
}

TEST(MqttConnect, ScriptedPeersAndClosedPort) {
    // Accepts the TCP connection (in the kernel's backlog) but never answers.
    t::Listener silent;
    const auto closed = t::free_port();
    // The silent listener never sends a CONNACK, so the attempt ends with the five-second timeout.
    // The port from free_port has no listener, so the connection is refused.
    EXPECT_EQ(connect_error(plain(silent.port(), "silent")),
              "Connection timed out after 5 seconds");
    EXPECT_EQ(connect_error(plain(closed, "closed")), "Connection error: Connection refused");

    // A peer that closes at once.
    t::ScriptedPeer hangs_up([](int) {});
    // Only the prefix is compared, because the reason for a peer that closes at once is not fixed.
    EXPECT_EQ(connect_error(plain(hangs_up.port(), "hang-up")).rfind("Connection error: ", 0), 0u);
}

TEST(MqttConnect, Credentials) {
    t::TempDir dir;
    t::MosquittoBroker::make_password_file(dir.file("passwd"), "plc", "s3cret");
    // Anonymous clients are refused, and only the one user in the password file may log in.
    t::MosquittoBroker broker("allow_anonymous false\npassword_file " + dir.file("passwd") + "\n");
    ASSERT_TRUE(broker.ready()) << broker.log();
    struct Case {
        std::optional<std::string> user, password;
        std::string result;
    };
    // Only the exact user and password pair connects. A missing or wrong half of the pair is
    // refused with NotAuthorized.
    const Case cases[] = {
        {"plc", "s3cret", "connected"},
        {"plc", "wrong", "Connection refused: NotAuthorized"},
        {"plc", {}, "Connection refused: NotAuthorized"},  // no credentials sent at all
        {{}, "s3cret", "Connection refused: NotAuthorized"},
        {{}, {}, "Connection refused: NotAuthorized"},
    };
    for (const auto& c : cases) {
        MqttClientSettings s = plain(broker.port(), "login");
        s.username = c.user;
        s.password = c.password;
        EXPECT_EQ(connect_error(s), c.result)
            << c.user.value_or("-") << "/" << c.password.value_or("-");
    }
}

class MqttTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new t::TestPki();
        auto listener = [](const std::string& cert, bool require) {
            return "allow_anonymous true\ncafile " + pki_->path("ca.crt") + "\ncertfile " +
                   pki_->path(cert + ".crt") + "\nkeyfile " + pki_->path(cert + ".key") + "\n" +
                   (require ? "require_certificate true\n" : "");
        };
        // All three brokers use the same test PKI. The mutual broker also demands a client
        // certificate, and elsewhere_ presents a certificate whose name does not match the host.
        tls_ = new t::MosquittoBroker(listener("server", false));
        mutual_ = new t::MosquittoBroker(listener("server", true));
        elsewhere_ = new t::MosquittoBroker(listener("elsewhere", false));
    }
    static void TearDownTestSuite() {
        delete tls_;
        delete mutual_;
        delete elsewhere_;
        delete pki_;
    }
    void SetUp() override {
        ASSERT_TRUE(tls_->ready()) << tls_->log();
        ASSERT_TRUE(mutual_->ready()) << mutual_->log();
        ASSERT_TRUE(elsewhere_->ready()) << elsewhere_->log();
    }
    static MqttClientSettings tls(std::uint16_t port, std::optional<std::string> ca,
                                  std::optional<std::string> cert = {},
                                  std::optional<std::string> key = {}) {
        MqttClientSettings s = plain(port, "tls-client");
        s.use_tls = true;
        s.ca_cert = std::move(ca);
        s.client_cert = std::move(cert);
        s.client_key = std::move(key);
        return s;
    }
    static t::TestPki* pki_;
    static t::MosquittoBroker* tls_;
    static t::MosquittoBroker* mutual_;
    static t::MosquittoBroker* elsewhere_;
};
t::TestPki* MqttTls::pki_ = nullptr;
t::MosquittoBroker* MqttTls::tls_ = nullptr;
t::MosquittoBroker* MqttTls::mutual_ = nullptr;
t::MosquittoBroker* MqttTls::elsewhere_ = nullptr;

TEST_F(MqttTls, VerifiesTheBrokerAgainstTheCaAndItsName) {
    const std::string ca = "\n\n" + pki_->pem("ca.crt") + "\n\n";  // blank lines stay harmless
    EXPECT_EQ(connect_error(tls(tls_->port(), ca)), "connected");
    auto by_name = tls(tls_->port(), ca);
    by_name.host = "localhost";
    EXPECT_EQ(connect_error(by_name), "connected");

    // The test CA is none of the system's roots; another CA or another name is no match.
    for (const auto& s :
         {tls(tls_->port(), std::nullopt), tls(tls_->port(), std::string(" \n")),
          tls(tls_->port(), pki_->pem("other-ca.crt")), tls(elsewhere_->port(), ca)}) {
        const std::string e = connect_error(s);
        EXPECT_EQ(e.rfind("Connection error: ", 0), 0u) << e;
    }
    // libmosquitto overlooks a refused TCP connect under an own TLS context; the client does not.
    EXPECT_EQ(connect_error(tls(t::free_port(), ca)), "Connection error: Connection refused");
}

TEST_F(MqttTls, MutualTls) {
    const std::string ca = pki_->pem("ca.crt");
    EXPECT_EQ(
        connect_error(tls(mutual_->port(), ca, pki_->pem("client.crt"), pki_->pem("client.key"))),
        "connected");
    // Without a client certificate the mutual broker does not let the client connect; the exact
    // error text is not fixed.
    const std::string without = connect_error(tls(mutual_->port(), ca));
    EXPECT_NE(without, "connected");
    // A key that belongs to another certificate is found before any traffic.
    EXPECT_EQ(
        connect_error(tls(mutual_->port(), ca, pki_->pem("client.crt"), pki_->pem("server.key")))
            .rfind("Connection error: client key does not match the certificate", 0),
        0u);
}

TEST_F(MqttTls, BuilderAndPemFailuresComeBeforeAnyTraffic) {
    t::Listener peer;  // counts connections: none may arrive
    const std::string ca = pki_->pem("ca.crt");
    struct Case {
        MqttClientSettings settings;
        std::string error_start;
    };
    // The first three errors come from the settings checks and carry no "Connection error:"
    // prefix. The rest carry make_tls_context's messages for the part that failed to load.
    const Case cases[] = {
        {tls(peer.port(), ca, pki_->pem("client.crt")),
         "mTLS requires both a client cert and a key"},
        {tls(peer.port(), ca, std::nullopt, pki_->pem("client.key")),
         "mTLS requires both a client cert and a key"},
        {tls(peer.port(), std::nullopt, pki_->pem("client.crt"), pki_->pem("client.key")),
         "TLS with a client certificate (mTLS) also requires a CA certificate"},
        {tls(peer.port(), std::string("-----BEGIN CERTIFICATE-----\nnot base64\n")),
         "Connection error: invalid CA certificate: "},
        {tls(peer.port(), ca, std::string("garbage"), pki_->pem("client.key")),
         "Connection error: invalid client certificate: "},
        {tls(peer.port(), ca, pki_->pem("client.crt"), std::string("garbage\0key", 11)),
         "Connection error: invalid client key: "},
        // No pass phrase is asked for on the terminal: the key just does not load.
        {tls(peer.port(), ca, pki_->pem("client.crt"), pki_->pem("client-encrypted.key")),
         "Connection error: invalid client key: "},
    };
    for (const auto& c : cases) {
        const std::string e = connect_error(c.settings);
        EXPECT_EQ(e.substr(0, c.error_start.size()), c.error_start) << e;
    }
    // accept returning -1 within the 200 limit shows that no case opened a connection to the peer.
    EXPECT_EQ(peer.accept(200), -1);
}
