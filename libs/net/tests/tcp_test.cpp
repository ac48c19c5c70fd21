/*
 * Tests of TcpConnection against loopback peers. A ScriptedPeer runs the given function on the
 * file descriptor of the connection it accepts. The tests cover connecting, writing, reading and
 * aborting, and every call reports an IoOutcome that is ok, timed out, or failed with the system's
 * text.
 */
#include "brannox/net/tcp.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "brannox/testing/loopback.hpp"

using namespace std::chrono_literals;
using brannox::net::deadline_after;
using brannox::net::IoOutcome;
using brannox::net::TcpConnection;
using brannox::testing::ScriptedPeer;

// Only a numeric host with a port is accepted, and IPv6 must be bracketed. The bad cases are a
// host name, unbracketed IPv6, a missing or empty port, a port above 65535, a non-digit in the
// port, bracketed IPv4 and an empty host.
TEST(SocketAddress, AcceptsNumericAddressesOnly) {
    EXPECT_TRUE(brannox::net::parse_socket_address("127.0.0.1:502").ok());
    EXPECT_TRUE(brannox::net::parse_socket_address("[::1]:502").ok());
    EXPECT_TRUE(brannox::net::parse_socket_address("0.0.0.0:0").ok());
    for (const char* bad : {"localhost:502", "::1:502", "127.0.0.1", "127.0.0.1:",
                            "127.0.0.1:65536", "127.0.0.1:5o2", "[127.0.0.1]:502", ":502"}) {
        auto r = brannox::net::parse_socket_address(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "invalid socket address syntax") << bad;
    }
}

TEST(TcpConnection, ExchangesBytesWithPeer) {
    // The peer reads three bytes and sends each one back increased by one.
    ScriptedPeer peer([](int fd) {
        auto in = brannox::testing::read_bytes(fd, 3);
        for (auto& b : in) b = static_cast<std::uint8_t>(b + 1);
        brannox::testing::write_bytes(fd, in);
    });
    TcpConnection c;
    ASSERT_TRUE(c.connect(peer.address(), deadline_after(2s)).ok());
    std::uint8_t out[3] = {1, 2, 3};
    ASSERT_TRUE(c.write_all(out, deadline_after(2s)).ok());
    std::uint8_t in[3] = {};
    ASSERT_TRUE(c.read_exact(in, deadline_after(2s)).ok());
    // The bytes 1 and 3 come back as 1+1=2 and 3+1=4.
    EXPECT_EQ(in[0], 2);
    EXPECT_EQ(in[2], 4);
    EXPECT_TRUE(c.close().ok());
    EXPECT_FALSE(c.is_open());
}

TEST(TcpConnection, ReadGivesUpAtDeadlineAndPeerCloseIsAFailure) {
    // The peer waits for a single byte and then returns; by then the client has sent nothing for
    // it to answer.
    ScriptedPeer peer([](int fd) { brannox::testing::read_bytes(fd, 1); });
    TcpConnection c;
    ASSERT_TRUE(c.connect(peer.address(), deadline_after(2s)).ok());
    std::uint8_t in[4];
    auto t0 = std::chrono::steady_clock::now();
    // The peer sends nothing, so read_exact times out; the 190 ms bound leaves some slack on the
    // 200 ms deadline.
    auto r = c.read_exact(in, deadline_after(200ms));
    EXPECT_TRUE(r.timed_out());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);
    std::uint8_t one[1] = {9};
    ASSERT_TRUE(c.write_all(one, deadline_after(2s)).ok());  // the peer ends after one byte
    // Once the peer has gone, a read fails with "End of file" rather than timing out.
    r = c.read_exact(in, deadline_after(2s));
    EXPECT_EQ(r.status, IoOutcome::Status::Failed);
    EXPECT_EQ(r.message, "End of file");
}

TEST(TcpConnection, RefusedConnectReportsSystemText) {
    // No one listens on this port, so the connect fails at once with the system text.
    auto port = brannox::testing::free_port();
    TcpConnection c;
    auto r = c.connect("127.0.0.1:" + std::to_string(port), deadline_after(2s));
    EXPECT_EQ(r.status, IoOutcome::Status::Failed);
    EXPECT_EQ(r.message, "Connection refused");
    EXPECT_FALSE(c.is_open());
}

TEST(TcpConnection, ConnectToUnresponsivePeerEndsAtDeadline) {
    // A listener that never accepts, with its accept queue filled: further handshakes go
    // unanswered, as with an unreachable device.
    brannox::testing::Listener l(0);
    std::vector<std::unique_ptr<TcpConnection>> fillers;
    bool hung = false;
    // Up to eight connects of 300 ms each are made until one times out. Each connection is kept in
    // fillers, so the accept queue stays full for the timed test below.
    for (int i = 0; i < 8 && !hung; ++i) {
        auto c = std::make_unique<TcpConnection>();
        auto r = c->connect(l.address(), deadline_after(300ms));
        if (r.timed_out()) hung = true;
        fillers.push_back(std::move(c));
    }
    // If every filler connected, the handshake could not be left unanswered and the test stops
    // here.
    ASSERT_TRUE(hung) << "could not provoke an unanswered handshake";
    TcpConnection c;
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.connect(l.address(), deadline_after(500ms));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.timed_out());
    EXPECT_EQ(r.message, "connect timed out");
    // Ending well under 2 s shows that the 500 ms deadline, not a system timeout, ended the
    // attempt.
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(c.is_open());
}

TEST(TcpConnection, ReadSomeReadinessAndAbortFromAnotherThread) {
    // The peer sends two bytes, waits for one back, then closes.
    ScriptedPeer peer([](int fd) {
        brannox::testing::write_bytes(fd, {7, 8});
        brannox::testing::read_bytes(fd, 1);
    });
    TcpConnection c;
    ASSERT_TRUE(c.connect(peer.address(), deadline_after(2s)).ok());
    std::uint8_t buf[16];
    std::size_t got = 0;
    // Polls for up to 200 × 10 ms = 2 s until the peer's two bytes arrive.
    for (int i = 0; i < 200 && c.readiness() == TcpConnection::Readiness::Idle; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(c.readiness(), TcpConnection::Readiness::Readable);
    ASSERT_TRUE(c.read_some(buf, deadline_after(2s), got).ok());
    EXPECT_EQ(got, 2u);  // what has arrived, not the whole buffer
    // Nothing more has arrived, so read_some times out after 100 ms with got reset to 0, and
    // readiness goes back to Idle.
    auto r = c.read_some(buf, deadline_after(100ms), got);
    EXPECT_TRUE(r.timed_out());
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(c.readiness(), TcpConnection::Readiness::Idle);
    std::uint8_t one[1] = {1};
    // The byte lets the peer finish and close, after which readiness reports Closed.
    ASSERT_TRUE(c.write_all(one, deadline_after(2s)).ok());
    for (int i = 0; i < 200 && c.readiness() == TcpConnection::Readiness::Idle; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(c.readiness(), TcpConnection::Readiness::Closed);

    // A read that waits on one thread ends at once when another aborts.
    ScriptedPeer silent([](int fd) { brannox::testing::read_bytes(fd, 1, 3000); });
    TcpConnection d;
    ASSERT_TRUE(d.connect(silent.address(), deadline_after(2s)).ok());
    std::thread aborter([&] {
        std::this_thread::sleep_for(100ms);
        // abort is called from a second thread while read_some on the first is waiting.
        d.abort();
    });
    const auto t0 = std::chrono::steady_clock::now();
    r = d.read_some(buf, deadline_after(10s), got);
    aborter.join();
    EXPECT_EQ(r.status, IoOutcome::Status::Failed);
    // The read fails far sooner than its 10 s deadline, ending soon after the 100 ms abort.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(d.readiness(), TcpConnection::Readiness::Closed);
    // After an abort, the connection is closed and every further read fails.
    EXPECT_FALSE(d.read_some(buf, deadline_after(1s), got).ok());
}
