// DNS messages: the queries the browser sends and the reader of responses on malformed input,
// and the browser's record cache on the packets of one exchange.

#include "brannox/net/dns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brannox/net/mdns.hpp"

namespace dns = brannox::net::dns;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Builders for hand-made responses.
void u16(Bytes& b, unsigned v) {
    // Writes a big-endian 16-bit field, as DNS uses: 0x8400 becomes 84 00.
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// Encodes a dotted name as length-prefixed labels ending in a zero byte: "h.local" gives 1 'h' 5
// 'local' 0. A trailing dot adds nothing, since the loop stops once at reaches the end.
void name(Bytes& b, const std::string& dotted) {
    std::size_t at = 0;
    while (at < dotted.size()) {
        auto dot = dotted.find('.', at);
        if (dot == std::string::npos) dot = dotted.size();
        b.push_back(static_cast<std::uint8_t>(dot - at));
        b.insert(b.end(), dotted.begin() + static_cast<long>(at),
                 dotted.begin() + static_cast<long>(dot));
        at = dot + 1;
    }
    b.push_back(0);
}
// A response header with id 0, no questions and records answers. 0x8400 sets the response and
// authoritative-answer flags.
Bytes header(unsigned records) {
    Bytes b;
    u16(b, 0);
    u16(b, 0x8400);
    u16(b, 0);
    u16(b, records);
    u16(b, 0);
    u16(b, 0);
    return b;
}
void record(Bytes& b, const std::string& owner, unsigned type, const Bytes& data,
            unsigned ttl = 120) {
    name(b, owner);
    u16(b, type);
    // Class IN (1) with the top bit set, which is the multicast DNS cache-flush bit.
    u16(b, 0x8001);
    // The 32-bit TTL is written as its high and then its low 16 bits.
    u16(b, ttl >> 16);
    u16(b, ttl & 0xFFFF);
    u16(b, static_cast<unsigned>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}
Bytes name_bytes(const std::string& n) {
    Bytes b;
    name(b, n);
    return b;
}
// SRV data: priority 0, weight 0, the port, then the target name uncompressed.
Bytes srv(unsigned port, const std::string& host) {
    Bytes b;
    u16(b, 0);
    u16(b, 0);
    u16(b, port);
    name(b, host);
    return b;
}

const std::string kType = "_brannox-runtime._tcp.local";

}  // namespace

TEST(DnsMessage, QueryAsMdnsQueriersSendIt) {
    const std::vector<dns::Question> q = {{"_brannox-runtime._tcp.local.", dns::kPtr},
                                          {"h.local", dns::kAaaa}};
    // A query header: id 0, flags 0, two questions. Type 12 is PTR, 28 is AAAA and class 1 is IN.
    // The trailing dot in the first question leaves its bytes the same as kType without one.
    Bytes expected = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
    name(expected, kType);
    u16(expected, 12);
    u16(expected, 1);
    name(expected, "h.local");
    u16(expected, 28);
    u16(expected, 1);
    EXPECT_EQ(dns::build_query(q), expected);
}

TEST(DnsMessage, ReaderKeepsWhatFitsAndStopsAtWhatDoesNot) {
    // Compression: a pointer back to an earlier name.
    Bytes b = header(3);
    // first is 12, the header size, so the pointer bytes C0 0C refer to the SRV record's owner
    // name, and the PTR target reads back as that name.
    const auto first = b.size();
    record(b, "rt1." + kType, dns::kSrv, srv(50051, "host.local"));
    Bytes ptr_data = {static_cast<std::uint8_t>(0xC0 | (first >> 8)),
                      static_cast<std::uint8_t>(first)};
    record(b, kType, dns::kPtr, ptr_data);
    // An A record of the wrong length is skipped, the next one is read.
    record(b, "host.local", dns::kA, {127, 0, 0});
    // Bad data in one record does not mark the message incomplete: two of the three records come
    // back and complete stays true.
    auto m = dns::parse_message(b);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->records.size(), 2u);
    EXPECT_TRUE(m->complete);
    EXPECT_EQ(m->records[0].port, 50051);
    EXPECT_EQ(m->records[0].target, "host.local.");
    EXPECT_EQ(m->records[1].name, kType + ".");
    EXPECT_EQ(m->records[1].target, "rt1." + kType + ".");

    // Each case is a packet whose reading stops or skips at one defect, paired with the number of
    // records still returned.
    struct Case {
        const char* what;
        Bytes packet;
        std::size_t records;
    };
    std::vector<Case> cases;
    {  // a pointer forwards (or to itself) ends the reading
        Bytes p = header(2);
        record(p, "a.local", dns::kA, {1, 2, 3, 4});
        // at is where the next record's name would start, so the pointer written there points at
        // itself.
        const auto at = p.size();
        p.push_back(static_cast<std::uint8_t>(0xC0 | (at >> 8)));
        p.push_back(static_cast<std::uint8_t>(at));
        cases.push_back({"pointer to itself", p, 1});
    }
    {  // a name beyond 255 bytes
        Bytes p = header(2);
        record(p, "a.local", dns::kA, {1, 2, 3, 4});
        std::string long_name;
        // Five 60-byte labels plus their dots already pass 255 bytes before "local" is added.
        for (int i = 0; i < 5; ++i) long_name += std::string(60, 'x') + ".";
        record(p, long_name + "local", dns::kA, {1, 2, 3, 4});
        cases.push_back({"name too long", p, 1});
    }
    {  // a record length beyond the packet
        Bytes p = header(2);
        record(p, "a.local", dns::kA, {1, 2, 3, 4});
        record(p, "b.local", dns::kA, {1, 2, 3, 4});
        // The last record's 4 data bytes follow its 2-byte length, so size minus 5 is the length's
        // low byte, set here to 64.
        p[p.size() - 5] = 0x40;
        cases.push_back({"record past the end", p, 1});
    }
    {  // more records announced than present
        Bytes p = header(5);
        record(p, "a.local", dns::kAaaa, Bytes(16, 1));
        cases.push_back({"counts too high", p, 1});
    }
    {  // a PTR whose name runs past its data, an SRV too short: both skipped
        Bytes p = header(3);
        // Dropping the final zero byte leaves the name unterminated inside the record data. The
        // SRV data that follows has 3 bytes, fewer than its 6 fixed bytes.
        Bytes bad_ptr = name_bytes("x.local");
        bad_ptr.pop_back();
        record(p, kType, dns::kPtr, bad_ptr);
        record(p, "x." + kType, dns::kSrv, {0, 0, 0});
        record(p, "a.local", dns::kA, {1, 2, 3, 4});
        cases.push_back({"bad data skipped", p, 1});
    }
    for (auto& c : cases) {
        auto r = dns::parse_message(c.packet);
        ASSERT_TRUE(r.ok()) << c.what;
        EXPECT_EQ(r->records.size(), c.records) << c.what;
    }
    // Three bytes cannot hold the 12-byte header, so the message fails instead of returning
    // partial records.
    EXPECT_FALSE(dns::parse_message(Bytes{0, 0, 0x84}).ok());
}

TEST(MdnsCache, AServiceResolvesWithPortAndAddressAndAgainOnlyWhenTheyChange) {
    brannox::net::MdnsCache cache(kType + ".");
    const std::string inst = "Line 1." + kType;
    // The instance and its service record, no address yet: nothing resolves.
    Bytes a = header(2);
    record(a, kType, dns::kPtr, name_bytes(inst));
    record(a, inst, dns::kSrv, srv(50051, "plc.local"));
    EXPECT_TRUE(cache.add_packet(a).empty());
    // missing() then names the one host whose address is still needed, and no service.
    auto missing = cache.missing();
    EXPECT_TRUE(missing.services.empty());
    ASSERT_EQ(missing.hosts.size(), 1u);
    // The addresses come: it resolves once with both.
    Bytes b = header(2);
    // Upper-case PLC.local still matches the SRV target plc.local, and the addresses come back A
    // before AAAA.
    record(b, "PLC.local", dns::kA, {127, 0, 0, 1});
    Bytes v6(16, 0);
    v6[15] = 1;
    record(b, "plc.local", dns::kAaaa, v6);
    auto r = cache.add_packet(b);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, inst + ".");
    EXPECT_EQ(r[0].port, 50051);
    EXPECT_EQ(r[0].addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
    // The same again: nothing new. Another port: resolves again.
    EXPECT_TRUE(cache.add_packet(a).empty());
    EXPECT_TRUE(cache.add_packet(b).empty());
    Bytes c = header(1);
    record(c, inst, dns::kSrv, srv(50052, "plc.local"));
    ASSERT_EQ(cache.add_packet(c).size(), 1u);
    // Queries and other service types are not taken in.
    Bytes q = header(1);
    // Byte 2 is the high flags byte; clearing it removes the response flag 0x80.
    q[2] = 0;
    record(q, "other._x._tcp.local", dns::kSrv, srv(1, "plc.local"));
    EXPECT_TRUE(cache.add_packet(q).empty());
    Bytes other = header(1);
    record(other, "other._x._tcp.local", dns::kSrv, srv(1, "plc.local"));
    EXPECT_TRUE(cache.add_packet(other).empty());
}

TEST(MdnsCache, NamesThatAreNotUtf8AreReportedWithReplacementCharacters) {
    // kType without a trailing dot still matches, and the reported name gains one.
    brannox::net::MdnsCache cache(kType);
    const std::string inst =
        "bad\xFF"
        "name." +
        kType;
    Bytes p = header(2);
    record(p, inst, dns::kSrv, srv(1, "h.local"));
    record(p, "h.local", dns::kA, {127, 0, 0, 1});
    auto r = cache.add_packet(p);
    ASSERT_EQ(r.size(), 1u);
    // The 0xFF byte is replaced by U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(r[0].name, "bad\xEF\xBF\xBDname." + kType + ".");
}

TEST(MdnsCache, KeepsAtMostAThousandInstances) {
    brannox::net::MdnsCache cache(kType);
    for (int i = 0; i < 1100; ++i) {
        Bytes p = header(2);
        const std::string inst = "r" + std::to_string(i) + "." + kType;
        record(p, inst, dns::kSrv, srv(1, "h" + std::to_string(i) + ".local"));
        record(p, "h" + std::to_string(i) + ".local", dns::kA, {127, 0, 0, 1});
        // Each packet adds a new instance with its own host. The first 1000 resolve and the last
        // 100 are not taken in.
        EXPECT_EQ(cache.add_packet(p).size(), i < 1000 ? 1u : 0u);
    }
}
