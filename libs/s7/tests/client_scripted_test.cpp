// The S7 client against scripted peers, for what a real PLC will not do on demand: odd
// connection confirms, silence, late replies, cut frames and garbage.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "brannox/s7/client.hpp"
#include "brannox/testing/tpkt_peer.hpp"

using namespace std::chrono_literals;
using namespace brannox::s7;
using brannox::DriverError;
using brannox::testing::Frame;
using brannox::testing::ScriptedPeer;
namespace t = brannox::testing;

namespace {

// Error texts print this limit, e.g. "S7 read timeout (700ms)".
constexpr auto kShort = 700ms;

// Only type and start are set; the rest keep S7Item's defaults.
S7Item word(std::uint16_t start) {
    S7Item i;
    i.data_type = S7DataType::Word;
    i.start = start;
    return i;
}

// Uses rack 0, slot 2 and flattens the result to "ok" or the error text so cases compare one
// string.
std::string connect_error(S7Client& client, std::uint16_t port) {
    auto r = client.connect("127.0.0.1", port, 0, 2);
    return r.ok() ? "ok" : r.error().text();
}

void connect_ok(S7Client& client, const ScriptedPeer& peer) {
    auto r = client.connect("127.0.0.1", peer.port(), 0, 2);
    ASSERT_TRUE(r.ok()) << r.error().text();
}

// One good item: code FF, transport 0x04 and a length of 0x0010 bits, which announced_bytes turns
// into the 2 value bytes that follow.
Frame word_reply(std::uint16_t ref, std::uint16_t value) {
    return t::read_var_reply(ref, 1, {0xFF, 0x04, 0x00, 0x10, static_cast<std::uint8_t>(value >> 8),
                                      static_cast<std::uint8_t>(value)});
}

// Reads a single word and flattens the result like connect_error.
std::string read_error(S7Client& client, std::uint16_t start = 10) {
    const S7Item items[] = {word(start)};
    auto r = client.read(items);
    return r.ok() ? "ok" : r.error().text();
}

}  // namespace

TEST(S7Connect, ConnectionConfirmAndTpktEdgeCases) {
    struct Case {
        const char* what;
        // The whole answer to the connection request, TPKT header included.
        Frame reply;  // the whole answer to the connection request
        const char* text;
    };
    const Case cases[] = {
        {"COTP part D0 alone", t::tpkt({0xD0}), "Connection failed: Expected COTP CC, got: [D0]"},
        {"empty COTP part", t::tpkt({}), "Connection failed: Expected COTP CC, got: []"},
        {"TPKT version 2", {0x02, 0x00, 0x00, 0x02}, "Connection failed: Invalid TPKT version: 2"},
        {"TPKT length below 4", {0x03, 0x00, 0x00, 0x03}, "Connection failed: Invalid TPKT packet length: 3"},
        {"a connection request instead", t::tpkt({0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00}),
         "Connection failed: Expected COTP CC, got: [11, E0, 00, 00, 00, 01]"},
    };
    // Each case gets a fresh peer that reads the connection request and sends the case's bytes.
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int fd) {
            if (t::read_tpkt(fd)) t::write_bytes(fd, c.reply);
        });
        S7Client client;
        EXPECT_EQ(connect_error(client, peer.port()), c.text) << c.what;
        // A failed connect must leave the client disconnected.
        EXPECT_FALSE(client.connected());
    }
}

TEST(S7Connect, SixByteConfirmSetupReferencesAndFirstJob) {
    std::vector<Frame> seen;
    ScriptedPeer peer([&](int fd) {
        auto cr = t::read_tpkt(fd);
        if (!cr) return;
        seen.push_back(*cr);
        // The shortest confirm check_cotp_confirm accepts: six bytes with D0 second.
        t::write_bytes(fd, t::tpkt({0x05, 0xD0, 0x00, 0x01, 0x00, 0x01}));
        auto setup = t::read_job(fd);
        if (!setup) return;
        seen.push_back(*setup);
        // The parameters end in 00 F0, which parse_setup_comm_response reads as a PDU size of 240.
        t::write_bytes(fd, t::s7_frame(t::s7_reply(1, {0xF0, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0xF0}, {})));
        auto job = t::read_job(fd);
        if (!job) return;
        seen.push_back(*job);
        t::write_bytes(fd, word_reply(t::ref_of(*job), 0x0102));
    });
    S7Client client;
    auto r = client.connect("127.0.0.1", peer.port(), 0, 1);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(client.pdu_size(), 240);
    const S7Item items[] = {word(10)};
    auto v = client.read(items);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ((*v)[0], S7Value::word(0x0102));
    ASSERT_EQ(seen.size(), 3u);
    // Rack 0, slot 1 gives TSAP 0x0101, so both bytes are 01.
    EXPECT_EQ(seen[0][13], 0x01);  // called TSAP of rack 0, slot 1
    EXPECT_EQ(seen[0][14], 0x01);
    // The setup job takes reference 1 and the first read the next one.
    EXPECT_EQ(t::ref_of(seen[1]), 1);
    EXPECT_EQ(t::ref_of(seen[2]), 2);
}

TEST(S7Connect, SetupCommunicationFailures) {
    struct Case {
        const char* what;
        std::function<void(int, std::uint16_t)> answer;
        const char* text;
    };
    const Case cases[] = {
        {"refused", [](int fd, std::uint16_t ref) {
             // A nonzero error word 0x8104 in the reply header fails the setup through
             // check_reply.
             t::write_bytes(fd, t::s7_frame(t::s7_reply(ref, {0xF0, 0, 0, 1, 0, 1, 0, 0xF0}, {}, 0x8104)));
         }, "Connection failed: S7 Setup Comm error: 0x8104"},
        {"short", [](int fd, std::uint16_t ref) {
             // With one parameter byte the reply is 13 bytes, under the size floor of
             // parse_setup_comm_response.
             t::write_bytes(fd, t::s7_frame(t::s7_reply(ref, {0xF0}, {})));
         }, "Connection failed: Setup Comm response too short: 13 bytes"},
        {"closed", [](int, std::uint16_t) {},
         "Connection failed: S7 Setup Comm recv: Read failed: S7 TPKT header: End of file"},
        {"COTP payload too short", [](int fd, std::uint16_t) { t::write_bytes(fd, t::tpkt({0x02, 0xF0})); },
         "Connection failed: S7 Setup Comm recv: Read failed: S7 COTP payload too short"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int fd) {
            if (!t::read_tpkt(fd)) return;
            t::write_bytes(fd, t::tpkt(t::kConnectionConfirm));
            auto setup = t::read_job(fd);
            if (setup) c.answer(fd, t::ref_of(*setup));
        });
        S7Client client;
        EXPECT_EQ(connect_error(client, peer.port()), c.text) << c.what;
    }
}

TEST(S7Connect, RefusedUnresolvableAndSilentTargets) {
    // A port from free_port with no listener, so the connect is refused.
    const auto closed = t::free_port();
    S7Client client;
    EXPECT_EQ(connect_error(client, closed),
              "Connection failed: 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
    auto bad = client.connect("no such host", 102, 0, 2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "Connection failed: no such host:102: could not resolve to any address");

    // A peer that accepts but never confirms, and one that confirms but never answers the
    // Setup Communication: both end within the limit.
    for (bool confirm : {false, true}) {
        // With confirm false the peer stalls the COTP step; with true it stalls the Setup
        // Communication. Both hold the socket open with 3-second reads.
        ScriptedPeer peer([&](int fd) {
            if (!t::read_tpkt(fd)) return;
            if (confirm) t::write_bytes(fd, t::tpkt(t::kConnectionConfirm));
            t::read_tpkt(fd, 3000);
            t::read_tpkt(fd, 3000);
        });
        S7Client silent;
        silent.set_timeout(kShort);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(connect_error(silent, peer.port()), "Timeout: S7 connect timeout (700ms)");
        // The connect must end near the 700ms limit, well before the peer's reads give up.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
}

TEST(S7Connect, FirstAddressRefusesSecondConnects) {
    ScriptedPeer peer([](int fd) { t::accept_s7(fd); });
    // The first address is a free port with no listener; only the second reaches the peer.
    const std::string addresses[] = {"127.0.0.1:" + std::to_string(t::free_port()), peer.address()};
    S7Client client;
    auto r = client.connect_addresses("plc:102", addresses, 0, 2);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(client.connected());
}

TEST(S7Exchange, SilentPlcTimesOutAtFiveSecondsAndReleasesTheConnection) {
    // After the setup exchange the peer reads one job and never answers it.
    ScriptedPeer peer([](int fd) {
        if (!t::accept_s7(fd)) return;
        t::read_job(fd);
        t::read_job(fd, 8000);  // nothing more is answered
    });
    S7Client client;
    connect_ok(client, peer);
    const auto t0 = std::chrono::steady_clock::now();
    // With no set_timeout the client reports a 5-second limit.
    EXPECT_EQ(read_error(client), "Timeout: S7 read timeout (5s)");
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows the client really waited the full limit.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 8s);
    // Nothing of a frame was read, so the connection stays usable; disconnect does not wait.
    EXPECT_TRUE(client.connected());
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.disconnect().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 1s);
    EXPECT_FALSE(client.connected());
    EXPECT_EQ(read_error(client), "Not connected");
}

TEST(S7Exchange, WriteTimesOut) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_s7(fd)) return;
        t::read_job(fd);
        t::read_job(fd, 3000);
    });
    S7Client client;
    client.set_timeout(kShort);
    connect_ok(client, peer);
    // Writes report their own timeout text at the same limit.
    auto r = client.write(word(4), S7Value::word(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Timeout: S7 write timeout (700ms)");
}

TEST(S7Exchange, LateReplyIsDroppedByItsPduReference) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_s7(fd)) return;
        auto first = t::read_job(fd);
        if (!first) return;
        // 1100ms puts the first reply after the client's 700ms limit.
        std::this_thread::sleep_for(kShort + 400ms);  // after the client gave up
        t::write_bytes(fd, word_reply(t::ref_of(*first), 111));
        auto second = t::read_job(fd);
        if (second) t::write_bytes(fd, word_reply(t::ref_of(*second), 222));
    });
    S7Client client;
    client.set_timeout(kShort);
    connect_ok(client, peer);
    EXPECT_EQ(read_error(client), "Timeout: S7 read timeout (700ms)");
    const S7Item items[] = {word(10)};
    auto second = client.read(items);
    ASSERT_TRUE(second.ok()) << second.error().text();
    // Getting 222 rather than the stale 111 shows the late reply was skipped by its reference.
    EXPECT_EQ((*second)[0], S7Value::word(222));
}

TEST(S7Exchange, CutGarbledOrClosedFramesCloseTheConnection) {
    struct Case {
        const char* what;
        std::function<void(int, std::uint16_t)> answer;
        const char* text;
    };
    const Case cases[] = {
        {"frame cut off, peer stays", [](int fd, std::uint16_t ref) {
             auto f = word_reply(ref, 7);
             // Dropping the last 3 bytes leaves the frame incomplete while the socket stays open,
             // so only the timeout can end the read.
             f.resize(f.size() - 3);
             t::write_bytes(fd, f);
             std::this_thread::sleep_for(kShort + 500ms);
             t::write_bytes(fd, {0x00, 0x07, 0x03});  // the rest arrives too late
         }, "Timeout: S7 read timeout (700ms)"},
        {"closed inside a frame", [](int fd, std::uint16_t ref) {
             auto f = word_reply(ref, 7);
             // Keeping only the first 10 bytes and then shutting the socket ends the read inside
             // the payload.
             f.resize(10);
             t::write_bytes(fd, f);
             ::shutdown(fd, SHUT_RDWR);
         }, "Read failed: Recv: Read failed: S7 payload: End of file"},
        {"garbage", [](int fd, std::uint16_t) {
             // The first byte 'H' is 72, reported as the TPKT version.
             t::write_bytes(fd, {'H', 'T', 'T', 'P', '/', '1', '.', '1'});
         }, "Read failed: Recv: Read failed: Invalid TPKT version: 72"},
        {"TPKT length 2", [](int fd, std::uint16_t) { t::write_bytes(fd, {0x03, 0x00, 0x00, 0x02}); },
         "Read failed: Recv: Read failed: Invalid TPKT length: 2"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](int fd) {
            if (!t::accept_s7(fd)) return;
            auto job = t::read_job(fd);
            if (job) c.answer(fd, t::ref_of(*job));
            // Keeps the socket open so closing the connection is the client's own doing.
            t::read_job(fd, 1500);
        });
        S7Client client;
        client.set_timeout(kShort);
        connect_ok(client, peer);
        EXPECT_EQ(read_error(client), c.text) << c.what;
        // Every case, the timeout too, must leave the client disconnected.
        EXPECT_FALSE(client.connected()) << c.what;
        EXPECT_EQ(read_error(client), "Not connected") << c.what;
    }
}

TEST(S7Exchange, PeerThatNeverStopsSendingForeignRepliesIsCutOffAtTheLimit) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_s7(fd)) return;
        if (!t::read_job(fd)) return;
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            // Reference 999 never matches the client's job, so each reply is discarded.
            t::write_bytes(fd, word_reply(999, 1));
            std::this_thread::sleep_for(5ms);
        }
    });
    S7Client client;
    client.set_timeout(kShort);
    connect_ok(client, peer);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(read_error(client), "Timeout: S7 read timeout (700ms)");
    // Ending under 2.5s while the peer sends for 3s shows foreign replies do not extend the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST(S7Exchange, SplitReadsAskInOrderAndAnswerInAddressOrder) {
    std::vector<std::size_t> sizes;
    ScriptedPeer peer([&](int fd) {
        // A negotiated PDU size of 240 forces the 45 words into several jobs.
        if (!t::accept_s7(fd, 240)) return;
        for (;;) {
            auto job = t::read_job(fd, 3000);
            if (!job) return;
            // Byte 11 of the job is its item count, after the 10-byte header and the function
            // byte.
            const std::size_t n = (*job)[11];
            sizes.push_back(n);
            Frame data;
            for (std::size_t i = 0; i < n; ++i) {
                // Answer each word with its own start address.
                const std::size_t at = 12 + 12 * i;
                const std::uint32_t bits = ((*job)[at + 9] << 16) | ((*job)[at + 10] << 8) | (*job)[at + 11];
                // Dividing by 8 recovers the start, e.g. bit address 2400 gives 300.
                const auto start = static_cast<std::uint16_t>(bits / 8);
                data.insert(data.end(), {0xFF, 0x04, 0x00, 0x10, static_cast<std::uint8_t>(start >> 8),
                                         static_cast<std::uint8_t>(start)});
            }
            t::write_bytes(fd, t::read_var_reply(t::ref_of(*job), static_cast<std::uint8_t>(n), data));
        }
    });
    S7Client client;
    connect_ok(client, peer);
    std::vector<S7Item> items;
    // Starts run downward from 300 to 212, so answers must follow request order, not address
    // order.
    for (std::uint16_t i = 0; i < 45; ++i) items.push_back(word(static_cast<std::uint16_t>(300 - 2 * i)));
    auto r = client.read(items);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 45u);
    for (std::size_t i = 0; i < 45; ++i) EXPECT_EQ((*r)[i], S7Value::word(items[i].start));
    client.disconnect();
    // Batches are filled greedily: 16, 16, then the 13 left over.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{16, 16, 13}));
}

TEST(S7Exchange, EmptyReadSendsNothing) {
    ScriptedPeer peer([](int fd) {
        if (!t::accept_s7(fd)) return;
        // An empty read must leave the peer with nothing to read within 500ms.
        EXPECT_FALSE(t::read_job(fd, 500));
    });
    S7Client client;
    connect_ok(client, peer);
    auto r = client.read({});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
}
