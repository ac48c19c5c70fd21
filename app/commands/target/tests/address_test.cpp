/*
 * Checks parse_target_address against a table of accepted texts, each with its expected host and
 * port, and a table of refused texts that must each fail with a message echoing the input.
 */
#include "brannox/app/target/address.hpp"

#include <gtest/gtest.h>

namespace brannox::app::target {
namespace {

TEST(TargetAddress, AcceptedForms) {
    struct Case {
        const char* text;
        const char* host;
        std::uint16_t port;
    };
    // A missing port gives 80, and for IPv6 the brackets are dropped from host but kept in text.
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3", 80},
        {"10.1.2.3:8080", "10.1.2.3", 8080},
        {"192.168.4.1:8080", "192.168.4.1", 8080},
        {"plc-1.local", "plc-1.local", 80},
        {"esp32_board:81", "esp32_board", 81},
        {"localhost:65535", "localhost", 65535},
        {"[::1]", "::1", 80},
        {"[fe80::1:2]:1", "fe80::1:2", 1},
    };
    for (const auto& c : cases) {
        auto a = parse_target_address(c.text);
        ASSERT_TRUE(a) << c.text << ": " << a.error();
        // text keeps the input exactly, brackets included, because it is later used as the
        // handshake's Host.
        EXPECT_EQ(a->text, c.text);
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
    }
}

TEST(TargetAddress, RefusedForms) {
    // The refused inputs cover URL parts (path, query, user, scheme, fragment), CR/LF, spaces,
    // ports of 0, above 65535, empty or signed, an octet of 999, IPv6 without brackets, IPv4
    // inside brackets, bad hostname labels and a zone id.
    const char* cases[] = {
        "",
        "10.1.2.3/evil",
        "10.1.2.3?x=1",
        "user@10.1.2.3",
        "10.1.2.3\r\nX-Injected: 1",
        "10.1.2.3 ",
        " 10.1.2.3",
        "http://10.1.2.3",
        "http://host:50051",
        "10.1.2.3:0",
        "10.1.2.3:65536",
        "10.1.2.3:",
        "10.1.2.3:+80",
        "10.1.2.3:80:1",
        "1.2.3.999",
        "::1",
        "[::1",
        "[::1]x",
        "[::1]:",
        "[10.1.2.3]",
        "-host",
        "host-",
        "a..b",
        ".host",
        "ho st",
        "host#frag",
        "[::1%25eth0]",
        "host\\x",
    };
    for (const char* text : cases) {
        auto a = parse_target_address(text);
        ASSERT_FALSE(a) << text;
        EXPECT_EQ(a.error(), std::string("invalid address ") + text);
    }
}

}  // namespace
}  // namespace brannox::app::target
