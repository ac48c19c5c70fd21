/*
 * Checks the MQTT client's default settings and the rules by which build_tls_options turns
 * optional CA, client-certificate and key texts into TLS options or an error. The rules form one
 * table: each row gives its inputs and either the expected options or the exact error text, and
 * the loop calls build_tls_options once per row.
 */
#include <gtest/gtest.h>

#include "brannox/mqtt/client_pub.hpp"

using namespace brannox::mqtt;
using Text = std::optional<std::string>;

TEST(MqttSettings, Defaults) {
    const MqttClientSettings s = default_mqtt_settings();
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.port, 1883);
    EXPECT_EQ(s.client_id, "");
    EXPECT_FALSE(s.username || s.password || s.ca_cert || s.client_cert || s.client_key);
    EXPECT_FALSE(s.use_tls);
    EXPECT_FALSE(s.last_will);
    EXPECT_EQ(s.keep_alive_secs, 30u);
}

TEST(BuildTlsOptions, RulesInOrderAndTextsPassedOnUntrimmed) {
    const std::string ca = "\n\n-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n\n";
    const std::string cert = " CERT ";
    const std::string key = "\tKEY\n";
    const std::string nbsp_blank = "\xC2\xA0\xE3\x80\x80 \r\n";  // U+00A0, U+3000: White_Space
    using T = TlsOptions::Trust;
    struct Case {
        Text ca, cert, key;
        std::optional<TlsOptions> want;
        std::string error;
    };
    const TlsOptions system_roots{};
    const TlsOptions ca_only{T::Ca, ca, std::nullopt};
    const TlsOptions mutual{T::Ca, ca, std::pair{cert, key}};
    const std::string both = "mTLS requires both a client cert and a key";
    const std::string empty = "TLS client cert and key must both be non-empty";
    const std::string need_ca =
        "TLS with a client certificate (mTLS) also requires a CA certificate";
    // The rules apply in order. A certificate without a key, or the reverse, fails first, even
    // when the given one is empty. A blank certificate or key fails next, and a missing CA last. A
    // CA of only whitespace, Unicode blanks included, counts as none and yields system roots.
    const Case cases[] = {
        {{}, {}, {}, system_roots, ""},
        {std::string("  \n\t"), {}, {}, system_roots, ""},
        {nbsp_blank, {}, {}, system_roots, ""},
        {std::string(""), {}, {}, system_roots, ""},
        {ca, {}, {}, ca_only, ""},
        {ca, cert, {}, {}, both},
        {ca, {}, key, {}, both},
        {{}, cert, {}, {}, both},
        {{}, {}, key, {}, both},
        {{}, std::string(""), {}, {}, both},
        {ca, cert, std::string(""), {}, empty},
        {{}, cert, std::string(" "), {}, empty},  // the blank rule comes before the CA rule
        {ca, nbsp_blank, key, {}, empty},
        {{}, cert, key, {}, need_ca},
        {std::string(" \n"), cert, key, {}, need_ca},
        {ca, cert, key, mutual, ""},
    };
    // The index passed to SCOPED_TRACE names the failing row.
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        auto r = build_tls_options(c.ca, c.cert, c.key);
        if (c.want) {
            ASSERT_TRUE(r.ok()) << r.error();
            // Equality with ca_only or mutual, whose texts keep their blanks, shows the inputs
            // pass through untrimmed.
            EXPECT_EQ(*r, *c.want);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}
