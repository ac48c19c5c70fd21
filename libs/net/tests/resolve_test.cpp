/*
 * Tests of name resolution and connecting. resolve_host turns a host and a port into address
 * strings of the form "address:port", with IPv6 addresses in brackets, and fails with fixed texts
 * for a bad name or a passed deadline. connect_any tries a list of such addresses in turn on one
 * TcpConnection, and connect_host resolves a name first and then connects.
 */
#include "brannox/net/resolve.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "brannox/testing/loopback.hpp"

using namespace std::chrono_literals;
using brannox::net::connect_any;
using brannox::net::connect_host;
using brannox::net::deadline_after;
using brannox::net::resolve_host;
using brannox::net::TcpConnection;

// Each literal yields exactly one address, and its family is kept: "::1" and "[::1]" both give
// "[::1]:502", and IPv4 literals stay without brackets.
TEST(ResolveHost, LiteralsNeedNoLookupAndKeepTheirFamily) {
    struct Case {
        const char* host;
        const char* address;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:502"},
        {"::1", "[::1]:502"},
        {"[::1]", "[::1]:502"},
        {"10.1.2.3", "10.1.2.3:502"},
    };
    for (const auto& c : cases) {
        auto r = resolve_host(c.host, 502, deadline_after(1s));
        ASSERT_TRUE(r.ok()) << c.host << ": " << r.error();
        ASSERT_EQ(r->size(), 1u) << c.host;
        EXPECT_EQ((*r)[0], c.address) << c.host;
    }
}

TEST(ResolveHost, RefusesMalformedNamesBeforeAnyLookup) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded \0 and the CR LF inside each string. The names are empty,
    // contain NUL, a space or a header-like line break, or put an IPv4 address or a non-address in
    // brackets, and every one is refused with the same text.
    for (std::string bad : {""s, "local\0host"s, "a b"s, "host\r\nX: 1"s, "[127.0.0.1]"s, "[nope]"s}) {
        auto r = resolve_host(bad, 1, deadline_after(1s));
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "invalid host name") << bad;
    }
}

TEST(ResolveHost, LocalhostResolvesThroughTheSystemResolver) {
    auto r = resolve_host("localhost", 80, deadline_after(5s));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_FALSE(r->empty());
    // Whatever the system lists for localhost, every entry must be a loopback address carrying
    // port 80.
    for (const auto& a : *r) EXPECT_TRUE(a == "127.0.0.1:80" || a == "[::1]:80") << a;
}

TEST(ResolveHost, PassedDeadlineIsATimeOutAtOnce) {
    // A deadline already passed: the answer comes without asking the resolver at all.
    auto t0 = std::chrono::steady_clock::now();
    // The deadline lies 1 ms in the past before the call starts.
    auto r = resolve_host("localhost", 80, std::chrono::steady_clock::now() - 1ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "name lookup timed out");
    // Under a second shows that no lookup was waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(ConnectAny, FirstRefusesSecondConnects) {
    // A port with no listener, so the first address is refused at once.
    std::uint16_t closed = brannox::testing::free_port();
    brannox::testing::Listener open;
    std::vector<std::string> addresses = {"127.0.0.1:" + std::to_string(closed), open.address()};
    TcpConnection c;
    // The refused first address does not end the attempt: the listener's address is tried next,
    // and c is left open.
    auto o = connect_any(c, addresses, deadline_after(2s));
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_TRUE(c.is_open());
}

TEST(ConnectAny, AllRefusingGivesTheLastError) {
    std::vector<std::string> addresses = {
        "127.0.0.1:" + std::to_string(brannox::testing::free_port()),
        "127.0.0.1:" + std::to_string(brannox::testing::free_port())};
    TcpConnection c;
    auto o = connect_any(c, addresses, deadline_after(2s));
    EXPECT_FALSE(o.ok());
    // With every address refused, the outcome carries the system text of the final attempt, and c
    // stays closed.
    EXPECT_EQ(o.message, "Connection refused");
    EXPECT_FALSE(c.is_open());
}

TEST(ConnectHost, ConnectsByName) {
    brannox::testing::Listener open;
    TcpConnection c;
    // localhost may list ::1 first, where nothing listens: the IPv4 address is tried next.
    auto o = connect_host(c, "localhost", open.port(), deadline_after(3s));
    EXPECT_TRUE(o.ok()) << o.message;
}
