// The EtherNet/IP client against scripted peers: refused sessions, silence, odd SendRRData
// bodies, bad statuses with a body, late replies, cut frames, and the frames it sends.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "brannox/enip/client.hpp"
#include "brannox/net/diag.hpp"
#include "brannox/testing/enip_peer.hpp"

using namespace std::chrono_literals;
using namespace brannox::enip;
using brannox::testing::EncapRequest;
using brannox::testing::ScriptedPeer;
namespace t = brannox::testing;

namespace {

// A short time-out keeps the timing tests quick; it appears as "700ms" in messages.
constexpr auto kShort = 700ms;

// Read Tag reply with service CC, status 0, type C4 and the value 42, little-endian.
const Bytes kDint42 = {0xCC, 0x00, 0x00, 0x00, 0xC4, 0x00, 0x2A, 0x00, 0x00, 0x00};

// Fails the test with the client's error text when connect does not succeed.
void connect_ok(EnipClient& client, const ScriptedPeer& peer) {
    auto r = client.connect("127.0.0.1", peer.port());
    ASSERT_TRUE(r.ok()) << r.error().text();
}

// One tag with element count 1; the result is the error text, the first value's debug text, or
// "nothing".
std::string read_text(EnipClient& client, const std::string& tag = "M7") {
    const EnipTagRequest tags[] = {{tag, std::nullopt, 1}};
    auto r = client.read(tags);
    if (!r.ok()) return r.error().text();
    return r->empty() ? "nothing" : debug_text(r->front());
}

}  // namespace

TEST(EnipConnect, RegisterSessionOutcomes) {
    {
        // The peer answers RegisterSession with status 0x69 and no body, so connect fails at the
        // header.
        ScriptedPeer peer([](int fd) {
            auto r = t::read_encap(fd);
            if (r) t::write_bytes(fd, t::encap_reply(0x65, 0, 0x69, r->context, {}));
        });
        EnipClient client;
        auto r = client.connect("127.0.0.1", peer.port());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "Connection failed: RegisterSession failed with status 0x00000069");
    }
    {
        // The peer reads the request and never answers.
        ScriptedPeer peer([](int fd) {
            t::read_encap(fd);
            t::read_encap(fd, 3000);  // never answered
        });
        EnipClient client;
        client.set_timeout(kShort);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client.connect("127.0.0.1", peer.port());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), "Timeout: EtherNet/IP connect timeout (700ms)");
        // Well under the peer's 3-second wait, so the 700ms deadline is what ended the attempt.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
    }
    // No listener on this port, so the TCP connect is refused rather than timing out.
    const auto closed = t::free_port();
    EnipClient client;
    auto r = client.connect("127.0.0.1", closed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "Connection failed: Failed to connect to 127.0.0.1:" + std::to_string(closed) + " for EtherNet/IP");
}

TEST(EnipConnect, SessionHandleIsLoggedAndUsedInEveryLaterHeader) {
    std::vector<EncapRequest> seen;
    ScriptedPeer peer([&](int fd) {
        // accept_enip registers handle 0xABC; the peer then records the next two requests and
        // answers only SendRRData (0x6F).
        if (!t::accept_enip(fd, 0xABC)) return;
        for (int i = 0; i < 2; ++i) {
            auto rq = t::read_encap(fd);
            if (!rq) return;
            seen.push_back(*rq);
            if (rq->command == 0x6F) t::reply_rr(fd, *rq, kDint42);
        }
    });
    std::vector<std::string> events;
    // The sink is swapped in only around connect and restored afterwards, to catch the
    // registration log line.
    auto previous = brannox::diag::set_sink([&](const brannox::diag::Event& e) {
        if (e.target == "brannox::enip::client") events.push_back(e.message);
    });
    EnipClient client;
    connect_ok(client, peer);
    brannox::diag::set_sink(previous);
    EXPECT_EQ(client.session_handle(), 0xABCu);
    EXPECT_EQ(read_text(client), "Dint(42)");
    client.disconnect();
    // Waits up to five seconds for the peer thread to finish recording.
    for (int i = 0; i < 500 && !peer.done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].session, 0xABCu);
    // The read request for "M7": 4C, 2 words, 91 02 'M' '7', count 01 00.
    EXPECT_EQ(seen[0].cip(), (Bytes{0x4C, 0x02, 0x91, 0x02, 0x4D, 0x37, 0x01, 0x00}));
    // Disconnecting sends one 24-byte UnRegisterSession with the handle and nothing else.
    EXPECT_EQ(seen[1].command, 0x66);
    EXPECT_EQ(seen[1].session, 0xABCu);
    EXPECT_TRUE(seen[1].body.empty());
    // Command 66 00, length 0, handle BC 0A 00 00, status 0.
    EXPECT_EQ(Bytes(seen[1].header.begin(), seen[1].header.begin() + 12),
              (Bytes{0x66, 0x00, 0x00, 0x00, 0xBC, 0x0A, 0x00, 0x00, 0, 0, 0, 0}));
    EXPECT_NE(std::find(events.begin(), events.end(), "EtherNet/IP session registered: handle=0x00000ABC"),
              events.end());
    // disconnect closed the socket while keeping the Connection.
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(client.disconnect().ok());  // a second disconnect sends nothing
}

TEST(EnipConnect, FirstAddressRefusesSecondConnects) {
    ScriptedPeer peer([](int fd) { t::accept_enip(fd); });
    // The first address has no listener, so the client goes on to the peer.
    const std::string addresses[] = {"127.0.0.1:" + std::to_string(t::free_port()), peer.address()};
    EnipClient client;
    auto r = client.connect_addresses("plc:44818", addresses);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // 0x1234 is the handle accept_enip gives when none is passed.
    EXPECT_EQ(client.session_handle(), 0x1234u);
}

TEST(EnipExchange, ReplyBodiesAndStatuses) {
    struct Case {
        const char* what;
        std::function<void(int, const EncapRequest&)> answer;
        const char* text;
    };
    const Case cases[] = {
        {"body of 12 bytes, first item empty", [](int fd, const EncapRequest& rq) {
             // Twelve zero bytes give a zero-length first item and nothing after it.
             t::write_bytes(fd, t::encap_reply(0x6F, rq.session, 0, rq.context, Bytes(12, 0)));
         }, "Read failed: No data item in SendRRData response"},
        {"second item announces 10, carries 6", [](int fd, const EncapRequest& rq) {
             // Byte 14 is the second item's length: 10 announced, 6 sent.
             Bytes b(16, 0);
             b[14] = 10;
             b.insert(b.end(), 6, 0xCC);
             t::write_bytes(fd, t::encap_reply(0x6F, rq.session, 0, rq.context, b));
         }, "Read failed: Data item truncated in SendRRData response"},
        {"tag refused", [](int fd, const EncapRequest& rq) { t::reply_rr(fd, rq, {0xCC, 0, 0x05, 0}); },
         "Read failed: CIP Read Tag error: status=0x05, ext=0x00"},
        {"short CIP reply", [](int fd, const EncapRequest& rq) { t::reply_rr(fd, rq, {0xCC, 0, 0}); },
         "Read failed: Read tag response too short (3 bytes)"},
    };
    // The tag-refused case carries CIP status 0x05 in a whole frame, and the short reply fails the
    // four-byte minimum.
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int fd) {
            if (!t::accept_enip(fd)) return;
            auto rq = t::read_encap(fd);
            if (rq) c.answer(fd, *rq);
            // The peer keeps the socket open afterwards, so connected() shows the client's own
            // decision.
            t::read_encap(fd, 1000);
        });
        EnipClient client;
        connect_ok(client, peer);
        EXPECT_EQ(read_text(client), c.text) << c.what;
        // Each frame arrived whole, so no case closes the connection.
        EXPECT_TRUE(client.connected()) << c.what;
    }
}

TEST(EnipExchange, BadStatusWithABodyIsReadWholeSoTheNextExchangeWorks) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_enip(fd)) return;
        auto first = t::read_encap(fd);
        if (!first) return;
        // Encapsulation status 3 with a full body: the client reads the body before failing, so
        // the next exchange starts on a frame boundary.
        t::write_bytes(fd, t::encap_reply(0x6F, first->session, 3, first->context, t::rr_body(kDint42)));
        auto second = t::read_encap(fd);
        if (second) t::reply_rr(fd, *second, {0xCC, 0, 0, 0, 0xC3, 0, 0x07, 0x00});
    });
    EnipClient client;
    connect_ok(client, peer);
    EXPECT_EQ(read_text(client), "Read failed: SendRRData ENIP status 0x00000003");
    EXPECT_EQ(read_text(client), "Int(7)");
}

TEST(EnipExchange, LateReplyIsDroppedBySenderContext) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_enip(fd)) return;
        auto first = t::read_encap(fd);
        if (!first) return;
        // The reply comes 400ms after the client's 700ms time-out, which expired with nothing
        // read, so the connection stays open.
        std::this_thread::sleep_for(kShort + 400ms);
        t::reply_rr(fd, *first, kDint42);
        auto second = t::read_encap(fd);
        // The second read first meets the late 42 reply, drops it by context, then gets 7.
        if (second) t::reply_rr(fd, *second, {0xCC, 0, 0, 0, 0xC4, 0, 0x07, 0, 0, 0});
    });
    EnipClient client;
    client.set_timeout(kShort);
    connect_ok(client, peer);
    EXPECT_EQ(read_text(client, "I0"), "Timeout: Read timeout for tag 'I0'");
    EXPECT_EQ(read_text(client), "Dint(7)");
}

// No time-out is set here; the write is expected to end near five seconds, before the peer's
// 8-second wait.
TEST(EnipExchange, SilentTargetTimesOutAtFiveSeconds) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_enip(fd)) return;
        t::read_encap(fd);
        t::read_encap(fd, 8000);
    });
    EnipClient client;
    connect_ok(client, peer);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client.write({"M20", std::nullopt, 1}, CipValue::dint(1));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Timeout: Write timeout for tag 'M20'");
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    // A timeout with nothing read keeps the connection.
    EXPECT_TRUE(client.connected());
}

TEST(EnipExchange, CutOrClosedFramesCloseTheConnection) {
    struct Case {
        const char* what;
        std::function<void(int, const EncapRequest&)> answer;
        const char* text;
    };
    const Case cases[] = {
        {"header cut off", [](int fd, const EncapRequest& rq) {
             // Ten header bytes and then silence: a timeout part way through a frame closes the
             // connection.
             auto f = t::encap_reply(0x6F, rq.session, 0, rq.context, t::rr_body(kDint42));
             f.resize(10);
             t::write_bytes(fd, f);
         }, "Timeout: Read timeout for tag 'M7'"},
        {"body cut off", [](int fd, const EncapRequest& rq) {
             // The body ends four bytes short, and the peer then stays silent.
             auto f = t::encap_reply(0x6F, rq.session, 0, rq.context, t::rr_body(kDint42));
             f.resize(f.size() - 4);
             t::write_bytes(fd, f);
         }, "Timeout: Read timeout for tag 'M7'"},
        {"closed inside the body", [](int fd, const EncapRequest& rq) {
             // The same short body, but the peer then shuts the socket, so the read fails instead
             // of timing out.
             auto f = t::encap_reply(0x6F, rq.session, 0, rq.context, t::rr_body(kDint42));
             f.resize(f.size() - 4);
             t::write_bytes(fd, f);
             ::shutdown(fd, SHUT_RDWR);
         }, "Read failed: Read SendRRData body failed"},
        {"closed before answering", [](int fd, const EncapRequest&) { ::shutdown(fd, SHUT_RDWR); },
         "Read failed: Read SendRRData header failed"},
        {"garbage that never stops", [](int fd, const EncapRequest&) {
             // Filler runs for 1.5s, past the 700ms time-out; it never forms the awaited reply, so
             // the exchange times out inside a frame and the connection is closed.
             const auto until = std::chrono::steady_clock::now() + 1500ms;
             while (std::chrono::steady_clock::now() < until) {
                 t::write_bytes(fd, Bytes(64, 0x5A));
                 std::this_thread::sleep_for(2ms);
             }
         }, "Timeout: Read timeout for tag 'M7'"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int fd) {
            if (!t::accept_enip(fd)) return;
            auto rq = t::read_encap(fd);
            if (rq) c.answer(fd, *rq);
            t::read_encap(fd, 1500);
        });
        EnipClient client;
        client.set_timeout(kShort);
        connect_ok(client, peer);
        EXPECT_EQ(read_text(client), c.text) << c.what;
        // Every case ends closed, and the next read is refused before anything is sent.
        EXPECT_FALSE(client.connected()) << c.what;
        EXPECT_EQ(read_text(client), "Read failed: Not connected") << c.what;
    }
}

TEST(EnipTrace, EveryFrameSentAndReceivedIsRecorded) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_enip(fd, 7)) return;
        auto rq = t::read_encap(fd);
        if (rq) t::reply_rr(fd, *rq, kDint42);
        t::read_encap(fd, 1000);
    });
    // The client sends into tx, and the test drains rx after disconnect.
    auto [tx, rx] = brannox::net::make_queue<TrafficEntry>();
    EnipClient client;
    client.attach_trace(tx);
    connect_ok(client, peer);
    EXPECT_EQ(read_text(client), "Dint(42)");
    client.disconnect();
    std::vector<TrafficEntry> entries;
    while (auto e = rx.try_recv()) entries.push_back(std::move(*e));
    // RegisterSession out and in, SendRRData out and in, and UnRegisterSession out.
    ASSERT_EQ(entries.size(), 5u);
    const std::pair<std::uint16_t, std::uint8_t> expected[] = {
        {0x65, 0}, {0x65, 1}, {0x6F, 0}, {0x6F, 1}, {0x66, 0}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(entries[i].command, expected[i].first) << i;
        EXPECT_EQ(entries[i].direction, expected[i].second) << i;
        EXPECT_GT(entries[i].timestamp_ms, 0u);
    }
    // The request goes out before a handle exists; the reply is traced after the handle is set.
    EXPECT_EQ(entries[0].session_handle, 0u);
    EXPECT_EQ(entries[1].session_handle, 7u);
    // A 24-byte header plus four version bytes.
    EXPECT_EQ(entries[0].data.size(), 28u);
    // Header, sixteen bytes of SendRRData item framing, then the CIP reply.
    EXPECT_EQ(entries[3].data.size(), 24u + 16 + kDint42.size());
    // The header alone, with no body.
    EXPECT_EQ(entries[4].data.size(), 24u);
}
