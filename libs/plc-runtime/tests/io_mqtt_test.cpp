// The MQTT driver: topics, payload texts both ways, and the driver against two real brokers
// (mosquitto and aedes), with mosquitto_pub as the device and mosquitto_sub as the observer, and
// its event loop through a forwarder that cuts connections or goes silent.
#include "brannox/io/io_mqtt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "brannox/net/diag.hpp"
#include "brannox/testing/mqtt_peers.hpp"
#include "io_test_support.hpp"

using namespace std::chrono_literals;
using namespace brannox::io;
using namespace brannox::io::test_support;
using brannox::stc::plc_value_debug_text;
using brannox::stc::PlcValue;
namespace t = brannox::testing;
namespace diag = brannox::diag;

namespace {

// Encodes each byte as two lowercase hex digits, high nibble first, so payloads can be compared
// with the subscriber's output. For example "-7" is the bytes 0x2d and 0x37 and gives "2d37"; an
// empty payload gives an empty string.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Polls done every 20 ms until the limit has passed, then asks once more so that a condition
// turning true right at the deadline still counts. It returns as soon as done holds, so the limit
// only costs time when a test is failing.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// Reads a single address and returns its debug text. On failure it returns the driver's error
// behind an "error: " prefix, which can never equal an expected value text. It relies on a
// successful read holding one value per address.
std::string read_text(IoDriver& d, const IoAddress& a) {
    auto r = d.read_inputs({a});
    if (!r) return "error: " + r.error();
    return plc_value_debug_text(r->front());
}

// Records the client's diagnostic events while it lives.
class Recorder {
  public:
    // The sink writes lines of the form "LEVEL message". The lambda captures this, so the
    // destructor must reset the sink before the object goes. The mutex guards events_ when the
    // sink and count or all run on different threads.
    Recorder() {
        diag::set_sink([this](const diag::Event& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::string(diag::level_name(e.level)) + " " + e.message);
        });
    }
    ~Recorder() { diag::set_sink({}); }
    // rfind at position 0 is a prefix test, and each true result adds one to the count.
    std::size_t count(const std::string& start) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.rfind(start, 0) == 0;
        return n;
    }
    bool wait_for(const std::string& event, std::chrono::seconds limit = 30s) const {
        return eventually([&] { return count(event) > 0; }, limit);
    }
    std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& e : events_) out += e + "\n";
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

std::unique_ptr<IoDriver> create_mqtt(std::uint16_t port, const std::string& prefix = "",
                                      const std::string& client_id = "") {
    return factory_driver("mqtt", port, [&](DriverConfig& c) {
        c.mqtt_topic_prefix = prefix;
        c.mqtt_client_id = client_id;
    });
}

// The error expected when a driver reports connected but a publish cannot be handed to its event
// loop. The tests below meet it with a wildcard or NUL prefix, and after the loop has ended on its
// own.
const std::string kRequestError = "MQTT publish: Failed to send mqtt requests to eventloop";

}  // namespace

// Trailing slashes are stripped from the prefix, and an empty or all-slash prefix becomes "plc";
// leading slashes and spaces stay. The area name and the decimal byte index follow. The bit number
// is dropped, so bits 1 and 5 of input 0 share one topic, and the largest 64-bit index is printed
// in full.
TEST(MqttTopicFor, PrefixAreaAndIndex) {
    struct Case {
        std::string prefix;
        IoAddress address;
        std::string topic;
    };
    const Case cases[] = {
        {"plant/line1", addr(IoArea::Input, IoSize::Word, 3), "plant/line1/input/3"},
        {"plant/line1//", addr(IoArea::Input, IoSize::Word, 3), "plant/line1/input/3"},
        {"", addr(IoArea::Output, IoSize::Word, 0), "plc/output/0"},
        {"/", addr(IoArea::Output, IoSize::Word, 0), "plc/output/0"},
        {"a/b///", mw(7), "a/b/memory/7"},
        {"/", mw(7), "plc/memory/7"},
        {"/x", mw(7), "/x/memory/7"},
        {" sp ", mw(7), " sp /memory/7"},  // only trailing slashes go
        {"", addr(IoArea::Input, IoSize::Bit, 0, 1), "plc/input/0"},
        {"", addr(IoArea::Input, IoSize::Bit, 0, 5), "plc/input/0"},
        {"", addr(IoArea::Memory, IoSize::Real, 18446744073709551615ull),
         "plc/memory/18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt_topic_for(c.prefix, c.address), c.topic);
}

// The subscription is the trimmed prefix plus "/+/+", one level for the area and one for the
// index. A prefix holding "#" or "+" anywhere, or a NUL byte, yields nullopt.
TEST(MqttSubscriptionFor, EveryTopicOfThePrefixOrNoneForWildcards) {
    EXPECT_EQ(mqtt_subscription_for(""), "plc/+/+");
    EXPECT_EQ(mqtt_subscription_for("/"), "plc/+/+");
    EXPECT_EQ(mqtt_subscription_for("plant/line1//"), "plant/line1/+/+");
    EXPECT_EQ(mqtt_subscription_for("/x"), "/x/+/+");
    for (const std::string& p :
         {std::string("#"), std::string("a/+"), std::string("a+b"), std::string("a\0b", 3)})
        EXPECT_EQ(mqtt_subscription_for(p), std::nullopt) << p;
}

// Forms are tried in order after Unicode white space is trimmed. First case-insensitive true or
// false, or exactly "1" or "0", as Bool. Then a decimal 32-bit integer, with optional sign and
// leading zeros, as Dint. Then a decimal real, "nan", or "inf"/"Infinity" as Real. Anything else,
// empty text included, gives Dint(0). For example "2147483648" is one past the Dint range, so it
// becomes a single-precision Real and prints as 2147483600.0; "1e39" overflows single precision to
// inf.
TEST(ParseMqttPayload, FormsInOrder) {
    struct Case {
        std::string payload;
        std::string value;
    };
    const Case cases[] = {
        {" TRUE\n", "Bool(true)"},
        {"1", "Bool(true)"},
        {"tRuE", "Bool(true)"},
        {"False", "Bool(false)"},
        {"0", "Bool(false)"},
        {"\xC2\xA0"
         "0\xE3\x80\x80",
         "Bool(false)"},  // Unicode White_Space around
        {"01", "Dint(1)"},
        {"-0", "Dint(0)"},
        {"+5", "Dint(5)"},
        {"007", "Dint(7)"},
        {"-2147483648", "Dint(-2147483648)"},
        {"2147483647", "Dint(2147483647)"},
        {"2147483648", "Real(2147483600.0)"},
        {"3000000000", "Real(3000000000.0)"},
        {"1e3", "Real(1000.0)"},
        {"1.5", "Real(1.5)"},
        {"-2e3", "Real(-2000.0)"},
        {"1.", "Real(1.0)"},
        {".5", "Real(0.5)"},
        {"+.5E+1", "Real(5.0)"},
        {"nan", "Real(NaN)"},
        {"NaN", "Real(NaN)"},
        {"-inf", "Real(-inf)"},
        {"Infinity", "Real(inf)"},
        {"1e39", "Real(inf)"},     // beyond single precision
        {"1e99999", "Real(inf)"},  // beyond double precision
        {"-1e99999", "Real(-inf)"},
        {"1e-99999", "Real(0.0)"},
        {"0e99999", "Real(0.0)"},
        {"", "Dint(0)"},
        {"   ", "Dint(0)"},
        {"+", "Dint(0)"},
        {"-", "Dint(0)"},
        {"abc", "Dint(0)"},
        {"0x10", "Dint(0)"},
        {"1,5", "Dint(0)"},
        {"nan(1)", "Dint(0)"},
        {"inf1", "Dint(0)"},
        {"1e", "Dint(0)"},
        {".", "Dint(0)"},
        {"e5", "Dint(0)"},
        {"++1", "Dint(0)"},
        {"1 2", "Dint(0)"},
        {"\xff"
         "12",
         "Dint(0)"},  // the replacement character is not a digit
        {std::string("1\0", 2), "Dint(0)"},
        {std::string(10000, '9'), "Real(inf)"},
        {"0." + std::string(10000, '0') + "1", "Real(0.0)"},
        {std::string(10000, '0') + "12", "Dint(12)"},
    };
    // Only the first 40 bytes of the payload go into a failure message, because some payloads are
    // 10000 characters long.
    for (const auto& c : cases)
        EXPECT_EQ(plc_value_debug_text(parse_mqtt_payload(c.payload)), c.value)
            << "payload '" << c.payload.substr(0, 40) << "'";
}

// Integers print in decimal and Real in fixed notation with six decimals, so 1e-7 rounds to
// 0.000000 and 1e20f prints the float's exact value. NaN and the infinities are spelled out.
// Dword, Time, String, Enum and Array give empty text, which the write test shows going out as an
// empty payload.
TEST(MqttPayloadText, ValuesAsPublished) {
    struct Case {
        PlcValue value;
        std::string text;
    };
    const Case cases[] = {
        {PlcValue::Bool(true), "true"},
        {PlcValue::Bool(false), "false"},
        {PlcValue::Byte(255), "255"},
        {PlcValue::Int(-7), "-7"},
        {PlcValue::Int(-32768), "-32768"},
        {PlcValue::Dint(-2147483647 - 1), "-2147483648"},
        {PlcValue::Word(65535), "65535"},
        {PlcValue::Real(2.5f), "2.500000"},
        {PlcValue::Real(1.5f), "1.500000"},
        {PlcValue::Real(-0.25f), "-0.250000"},
        {PlcValue::Real(0.1f), "0.100000"},
        {PlcValue::Real(1e20f), "100000002004087734272.000000"},
        {PlcValue::Real(1e-7f), "0.000000"},
        {PlcValue::Real(NAN), "NaN"},
        {PlcValue::Real(INFINITY), "inf"},
        {PlcValue::Real(-INFINITY), "-inf"},
        {PlcValue::Dword(5), ""},
        {PlcValue::Time(500), ""},
        {PlcValue::String("text"), ""},
        {PlcValue::Enum("Red"), ""},
        {PlcValue::Array({PlcValue::Int(1)}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mqtt_payload_text(c.value), c.text);
}

// The driver is constructed directly and connect is never called. Writes fail even for an empty
// list, while reads succeed with Dint(0) for each address, and calling disconnect twice is
// allowed.
TEST(MqttDriverOffline, WithoutAClient) {
    MqttDriver d("127.0.0.1", 1883, "offline", "");
    EXPECT_EQ(d.name(), "mqtt");
    EXPECT_FALSE(d.is_connected());
    EXPECT_EQ(d.write_outputs({}).error(), "MQTT not connected");
    EXPECT_EQ(d.write_outputs({{mw(1), PlcValue::Dint(1)}}).error(), "MQTT not connected");
    EXPECT_EQ(texts(*d.read_inputs({mw(1), mw(2)})),
              (std::vector<std::string>{"Dint(0)", "Dint(0)"}));
    d.disconnect();
    d.disconnect();
}

// A free port refuses the connection. The Listener accepts but never answers, so the 5-second
// connect timeout fires. A NUL inside the host or the client id is refused with its own message.
// Every error starts with "MQTT connect: ".
TEST(MqttDriverOffline, ConnectFailuresCarryTheirPrefix) {
    t::Listener silent;
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string client_id;
        std::string error;
    };
    const Case cases[] = {
        {"127.0.0.1", t::free_port(), "x", "MQTT connect: Connection error: Connection refused"},
        {"127.0.0.1", silent.port(), "x", "MQTT connect: Connection timed out after 5 seconds"},
        {std::string("127.0.0.1\0.evil", 15), 1883, "x",
         "MQTT connect: Connection error: invalid host name"},
        {"127.0.0.1", silent.port(), std::string("id\0x", 4),
         "MQTT connect: Connection error: invalid client id"},
    };
    for (const auto& c : cases) {
        DriverConfig config;
        config.protocol = "mqtt";
        config.host = c.host;
        config.port = c.port;
        config.mqtt_client_id = c.client_id;
        auto r = create_driver(config);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

// One broker per kind for the whole suite; a test uses topics of its own prefix.
enum class Broker { Mosquitto, Aedes };

// Both brokers are started whatever the parameter is, and they live in raw static pointers for the
// whole suite. SetUp checks both, so a broker that failed to start fails every test and prints its
// log.
class MqttDriverBrokers : public ::testing::TestWithParam<Broker> {
  protected:
    static void SetUpTestSuite() {
        mosquitto_ = new t::MosquittoBroker();
        aedes_ = new t::AedesBroker();
    }
    static void TearDownTestSuite() {
        delete mosquitto_;
        delete aedes_;
    }
    void SetUp() override {
        ASSERT_TRUE(mosquitto_->ready()) << mosquitto_->log();
        ASSERT_TRUE(aedes_->ready()) << aedes_->log();
    }
    std::uint16_t port() const {
        return GetParam() == Broker::Mosquitto ? mosquitto_->port() : aedes_->port();
    }
    static t::MosquittoBroker* mosquitto_;
    static t::AedesBroker* aedes_;
};
t::MosquittoBroker* MqttDriverBrokers::mosquitto_ = nullptr;
t::AedesBroker* MqttDriverBrokers::aedes_ = nullptr;

// The retained messages are published before the driver exists, so they can only reach it through
// its subscription. "other/input/0" lies outside the prefix and is never seen. Input 2 was never
// published and mw(0) is a memory address, so both read Dint(0).
TEST_P(MqttDriverBrokers, ReadsRetainedAndLiveValuesByExactTopic) {
    ASSERT_TRUE(t::device_publish(port(), "plc/input/0", "true", true));
    ASSERT_TRUE(t::device_publish(port(), "plc/input/1", " 2.5 ", true));
    ASSERT_TRUE(t::device_publish(port(), "other/input/0", "9", true));
    auto d = create_mqtt(port());
    ASSERT_TRUE(d);
    // Reported connected as soon as the factory returns; retained values follow the
    // subscription's acknowledgement.
    EXPECT_TRUE(d->is_connected());
    const std::vector<IoAddress> inputs = {
        addr(IoArea::Input, IoSize::Bit, 0, 1), addr(IoArea::Input, IoSize::Bit, 0, 5),
        addr(IoArea::Input, IoSize::Word, 1), addr(IoArea::Input, IoSize::Word, 2), mw(0)};
    const std::vector<std::string> want = {"Bool(true)", "Bool(true)", "Real(2.5)", "Dint(0)",
                                           "Dint(0)"};
    // On failure the read is repeated, so the message shows what the driver held at the end of the
    // wait.
    EXPECT_TRUE(eventually([&] { return texts(*d->read_inputs(inputs)) == want; }))
        << ::testing::PrintToString(texts(*d->read_inputs(inputs)));

    ASSERT_TRUE(t::device_publish(port(), "plc/memory/5", "12", false));
    EXPECT_TRUE(eventually([&] { return read_text(*d, mw(5)) == "Dint(12)"; }));
    ASSERT_TRUE(t::device_publish(port(), "plc/memory/5", "-3", false));
    EXPECT_TRUE(eventually([&] { return read_text(*d, mw(5)) == "Dint(-3)"; }));

    // Clear the retained values again for the other broker runs of later tests.
    for (const char* topic : {"plc/input/0", "plc/input/1", "other/input/0"})
        ASSERT_TRUE(t::device_publish(port(), topic, "", true));

    d->disconnect();
    EXPECT_FALSE(d->is_connected());
    EXPECT_EQ(read_text(*d, mw(5)), "Dint(0)");  // the old payloads are not answered
    // After disconnect, writes fail as not connected even for an empty list, whereas a connected
    // driver accepts an empty write.
    EXPECT_EQ(d->write_outputs({{mw(1), PlcValue::Dint(1)}}).error(), "MQTT not connected");
    EXPECT_EQ(d->write_outputs({}).error(), "MQTT not connected");
}

// The prefix "w//" is trimmed to "w". Each line the subscriber prints is topic, QoS 1 and the
// payload in hex. Waiting for the last value's line is enough before comparing, because the four
// values appear in the order they were written. Dword and String publish empty payloads.
TEST_P(MqttDriverBrokers, WritesPublishTheValueTextsWithQos1) {
    t::Subscriber sub(port(), "w/#", 4);
    std::this_thread::sleep_for(500ms);  // mosquitto_sub subscribes right after it connects
    auto d = create_mqtt(port(), "w//", "writer-" + std::to_string(static_cast<int>(GetParam())));
    ASSERT_TRUE(d);
    // An empty write succeeds when connected; the offline driver refuses the same call.
    EXPECT_TRUE(d->write_outputs({}).ok());
    ASSERT_TRUE(d->write_outputs({{mw(3), PlcValue::Real(2.5f)},
                                  {addr(IoArea::Output, IoSize::Word, 4), PlcValue::Int(-7)},
                                  {mw(5), PlcValue::Dword(5)},
                                  {mw(6), PlcValue::String("s")}})
                    .ok());
    ASSERT_TRUE(sub.wait_for("w/memory/6 1 \n")) << sub.output();
    EXPECT_EQ(sub.output(), "w/memory/3 1 " + hex("2.500000") + "\nw/output/4 1 " + hex("-7") +
                                "\nw/memory/5 1 \nw/memory/6 1 \n");
}

// Connecting succeeds with "#" although mqtt_subscription_for gives no subscription for it, but
// each publish is then refused with kRequestError. A prefix with a NUL byte behaves the same way.
TEST_P(MqttDriverBrokers, AWildcardPrefixFailsTheWrite) {
    auto d = create_mqtt(port(), "#");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_connected());
    EXPECT_EQ(d->write_outputs({{mw(1), PlcValue::Dint(1)}}).error(), kRequestError);
    auto nul = create_mqtt(port(), std::string("p\0q", 3));
    ASSERT_TRUE(nul);
    EXPECT_EQ(nul->write_outputs({{mw(1), PlcValue::Dint(1)}}).error(), kRequestError);
}

INSTANTIATE_TEST_SUITE_P(Both, MqttDriverBrokers,
                         ::testing::Values(Broker::Mosquitto, Broker::Aedes), [](const auto& info) {
                             return info.param == Broker::Mosquitto ? "mosquitto" : "aedes";
                         });

// The first client is disconnected, but it is destroyed only after the second one has connected
// with the same id. The sleep leaves time for any loop of the first client to come back. The
// broker log must show a clean disconnect, no "already connected" takeover and exactly two
// connects; the search restarts one character past each hit.
TEST(MqttDriverLifecycle, DisconnectEndsTheSessionSoTheSameClientIdConnectsUndisturbed) {
    t::MosquittoBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    auto first = create_mqtt(broker.port(), "", "line-7");
    ASSERT_TRUE(first);
    first->disconnect();
    auto second = create_mqtt(broker.port(), "", "line-7");
    ASSERT_TRUE(second);
    first.reset();
    std::this_thread::sleep_for(1500ms);  // room for a leftover loop to reconnect
    EXPECT_TRUE(second->is_connected());
    const std::string log = broker.log();
    EXPECT_NE(log.find("Client line-7 disconnected."), log.npos) << log;
    EXPECT_EQ(log.find("already connected"), log.npos) << log;
    std::size_t connects = 0;
    for (auto at = log.find(" as line-7 "); at != log.npos; at = log.find(" as line-7 ", at + 1))
        ++connects;
    EXPECT_EQ(connects, 2u) << log;
}

// After cut_next(1) and cut_all, the expectations require exactly two failed attempts: two
// numbered warnings, a restore after 2 errors, one re-subscription and no ERROR line. The retained
// value below is published to the broker itself, not through the forwarder.
TEST(MqttEventLoop, TwoCutsAreRiddenOutAndTheSubscriptionRenewed) {
    t::MosquittoBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    t::Forwarder forwarder(broker.port());
    Recorder events;
    auto d = create_mqtt(forwarder.port(), "cut");
    ASSERT_TRUE(d);

    forwarder.cut_next(1);
    forwarder.cut_all();
    ASSERT_TRUE(events.wait_for("INFO MQTT connection restored after 2 consecutive errors"))
        << events.all();
    ASSERT_TRUE(events.wait_for("INFO Re-establishing 1 subscription(s) after reconnect"))
        << events.all();
    EXPECT_EQ(events.count("WARN MQTT client event error (attempt "), 2u) << events.all();
    EXPECT_EQ(events.count("WARN MQTT client event error (attempt 2/10): "), 1u) << events.all();
    EXPECT_EQ(events.count("ERROR"), 0u) << events.all();
    EXPECT_TRUE(d->is_connected());

    // Messages after the reconnect arrive through the renewed subscription.
    ASSERT_TRUE(t::device_publish(broker.port(), "cut/memory/8", "77", true));
    EXPECT_TRUE(eventually([&] { return read_text(*d, mw(8)) == "Dint(77)"; })) << events.all();
    EXPECT_TRUE(d->write_outputs({{mw(9), PlcValue::Dint(1)}}).ok());
}

// With the broker stopped, the 10-attempt count ends the loop. The driver then reports not
// connected, yet it still refuses writes with kRequestError. Only an explicit disconnect switches
// it to "MQTT not connected".
TEST(MqttEventLoop, ABrokerThatIsGoneEndsTheLoopAfterTenImmediateAttempts) {
    t::MosquittoBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    Recorder events;
    auto d = create_mqtt(broker.port());
    ASSERT_TRUE(d);
    broker.stop();
    ASSERT_TRUE(events.wait_for("ERROR MQTT connection lost after 10 consecutive errors"))
        << events.all();
    EXPECT_EQ(events.count("WARN MQTT client event error (attempt "), 10u) << events.all();
    EXPECT_EQ(events.count("WARN MQTT client event error (attempt 10/10): "), 1u) << events.all();
    EXPECT_TRUE(eventually([&] { return !d->is_connected(); }));
    EXPECT_EQ(d->write_outputs({{mw(1), PlcValue::Dint(1)}}).error(), kRequestError);
    EXPECT_EQ(read_text(*d, mw(1)), "Dint(0)");
    d->disconnect();
    EXPECT_EQ(d->write_outputs({{mw(1), PlcValue::Dint(1)}}).error(), "MQTT not connected");
}

// A 1 s connect timeout against a silent forwarder stretches each attempt, so 3 s of errors pass
// before ten attempts can. The loop must therefore end by max_error_duration, after 2 to 9
// warnings, and at least one of them is the timeout of attempt 2.
TEST(MqttEventLoop, SlowFailuresEndTheLoopByTheTimeRule) {
    t::MosquittoBroker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    t::Forwarder forwarder(broker.port());
    Recorder events;
    brannox::mqtt::MqttLimits limits;
    limits.connect_timeout = 1s;
    limits.max_error_duration = 3s;
    MqttDriver d("127.0.0.1", forwarder.port(), "slow", "", limits);
    ASSERT_TRUE(d.connect().ok());
    forwarder.set_silent(true);  // new connections are accepted and never answered
    forwarder.cut_all();
    ASSERT_TRUE(events.wait_for("ERROR MQTT connection lost after 3s of errors")) << events.all();
    const auto warnings = events.count("WARN MQTT client event error (attempt ");
    EXPECT_GE(warnings, 2u) << events.all();
    EXPECT_LT(warnings, 10u) << events.all();
    EXPECT_GE(events.count("WARN MQTT client event error (attempt 2/10): Connection timed out "
                           "after 1 seconds"),
              1u)
        << events.all();
    EXPECT_TRUE(eventually([&] { return !d.is_connected(); }));
}
