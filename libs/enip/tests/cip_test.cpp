// The EtherNet/IP and CIP frames byte for byte, and the reply checks on hand-made replies.

#include "brannox/enip/cip.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <thread>

using namespace brannox::enip;

namespace {

// Reduces a result to "ok" or its error text, so one EXPECT_EQ covers both.
std::string error_of(const auto& r) { return r.ok() ? std::string("ok") : r.error(); }

// The sender context stored in a built frame's header.
std::uint64_t context(const Bytes& frame) {
    return parse_encapsulation_header(std::span<const std::uint8_t, kHeaderSize>(frame.data(), kHeaderSize)).context;
}

}  // namespace

TEST(CipRequests, ReadAndWriteTagBytes) {
    // Service 4C, path size 2 words, segment 91, name length 2, 'I' '5', then element count 01 00.
    EXPECT_EQ(build_read_tag_request("I5", 1), (Bytes{0x4C, 0x02, 0x91, 0x02, 0x49, 0x35, 0x01, 0x00}));
    // The odd three-byte name gets one pad byte, giving a 6-byte path of 3 words.
    EXPECT_EQ(build_read_tag_request("M10", 1),
              (Bytes{0x4C, 0x03, 0x91, 0x03, 0x4D, 0x31, 0x30, 0x00, 0x01, 0x00}));
    // After the path come the BOOL type C1 00, the count 01 00, and true as FF 00 00 00.
    EXPECT_EQ(build_write_tag_request("M1", CipValue::boolean(true), 1),
              (Bytes{0x4D, 0x02, 0x91, 0x02, 0x4D, 0x31, 0xC1, 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x00}));
    // Zero handle and time-out, item count 2, a null item with type and length zero, then item B2
    // with length 8, the size of the read request that follows.
    EXPECT_EQ(send_rr_data_payload(build_read_tag_request("I0", 1)),
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xB2, 0x00,
                     0x08, 0x00, 0x4C, 0x02, 0x91, 0x02, 0x49, 0x30, 0x01, 0x00}));
    // Names of 256 bytes and more take the 16-bit length form.
    const std::string long_name(301, 'x');
    // 301 is 0x12D, so the long form writes 00 then 2D 01, and the odd length adds one trailing
    // pad byte.
    auto path = build_symbolic_path(long_name);
    ASSERT_EQ(path.size(), 4u + 301 + 1);
    EXPECT_EQ(Bytes(path.begin(), path.begin() + 4), (Bytes{0x91, 0x00, 0x2D, 0x01}));
    EXPECT_EQ(path.back(), 0x00);
}

TEST(CipValues, EncodeEveryKind) {
    struct Case {
        CipValue value;
        std::uint8_t type;
        Bytes bytes;
    };
    // SINT and a one-byte raw value are padded to four bytes, while a six-byte raw value passes
    // through at its own length.
    const Case cases[] = {
        {CipValue::boolean(false), 0xC1, {0x00, 0x00, 0x00, 0x00}},
        {CipValue::sint(-1), 0xC2, {0xFF, 0x00, 0x00, 0x00}},
        {CipValue::int16(-2), 0xC3, {0xFE, 0xFF}},
        {CipValue::dint(0x12345678), 0xC4, {0x78, 0x56, 0x34, 0x12}},
        {CipValue::real(1.5f), 0xCA, {0x00, 0x00, 0xC0, 0x3F}},
        {CipValue::raw({0x01}), 0xD3, {0x01, 0x00, 0x00, 0x00}},
        {CipValue::raw({1, 2, 3, 4, 5, 6}), 0xD3, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        auto e = encode_cip_value(c.value);
        EXPECT_EQ(e.type, c.type) << debug_text(c.value);
        EXPECT_EQ(e.bytes, c.bytes) << debug_text(c.value);
    }
    // The length reads 82, the last character lands at 4 + 81 = 85, and byte 86 starts the zero
    // fill.
    auto hundred = encode_cip_value(CipValue::string(std::string(100, 'a')));
    ASSERT_EQ(hundred.bytes.size(), 88u);
    EXPECT_EQ(Bytes(hundred.bytes.begin(), hundred.bytes.begin() + 4), (Bytes{82, 0, 0, 0}));
    EXPECT_EQ(hundred.bytes[85], 'a');
    EXPECT_EQ(hundred.bytes[86], 0);
    // An empty string gives length 0 and 88 zero bytes.
    EXPECT_EQ(encode_cip_value(CipValue::string("")).bytes, Bytes(88, 0));
}

TEST(CipReplies, ReadTagReplies) {
    struct Case {
        Bytes reply;
        std::string expected;  // the value's debug text, or the error
    };
    // Status 0x06 still decodes (0x1234 is 4660). A LINT with nine data bytes keeps eight. Unknown
    // type 0xA0 returns its data raw and its byte 5 is ignored. Unknown C7 with no data gives
    // "Raw()".
    const Case cases[] = {
        {{0xCC, 0x00, 0x00, 0x00, 0xC1, 0x00, 0x01}, "Bool(true)"},
        {{0xCC, 0x00, 0x06, 0x00, 0xC3, 0x00, 0x34, 0x12}, "Int(4660)"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC2, 0x00, 0xFF}, "Sint(-1)"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC4, 0x00, 0x2A, 0, 0, 0}, "Dint(42)"},
        {{0xCC, 0x00, 0x00, 0x00, 0xCA, 0x00, 0x00, 0x00, 0x20, 0x40}, "Real(2.500000)"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC5, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "Raw(01 02 03 04 05 06 07 08)"},
        {{0xCC, 0x00, 0x00, 0x00, 0xD3, 0x00, 1, 2, 3, 4}, "Raw(01 02 03 04)"},
        {{0xCC, 0x00, 0x00, 0x00, 0xA0, 0x02, 9, 8}, "Raw(09 08)"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC7, 0x00}, "Raw()"},
        // A STRING whose length claims 50 bytes where 3 follow, one of them not UTF-8.
        {{0xCC, 0x00, 0x00, 0x00, 0xD0, 0x00, 50, 0, 0, 0, 'o', 'k', 0xFF}, "String(\"ok\xEF\xBF\xBD\")"},
        // A length of 2^32 - 1 is cut to the data present, never read beyond it.
        {{0xCC, 0x00, 0x00, 0x00, 0xD0, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, "String(\"a\")"},
        {{0xCC, 0x00, 0x04, 0x01, 0x00}, "CIP Read Tag error: status=0x04, ext=0x01"},
        {{0xCC, 0x00, 0x04, 0x02}, "CIP Read Tag error: status=0x04, ext=0x00"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC4, 0x00, 0x01, 0x02}, "Not enough data for DINT"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC1}, "Read tag response missing type/data"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC1, 0x00}, "No data for BOOL"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC2, 0x00}, "No data for SINT"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC3, 0x00, 1}, "Not enough data for INT"},
        {{0xCC, 0x00, 0x00, 0x00, 0xC5, 0x00, 1}, "Not enough data for LINT"},
        {{0xCC, 0x00, 0x00, 0x00, 0xCA, 0x00}, "Not enough data for REAL"},
        {{0xCC, 0x00, 0x00, 0x00, 0xD0, 0x00, 1, 0}, "Not enough data for STRING header"},
        {{0xCC, 0x00, 0x00, 0x00, 0xD3, 0x00}, "Not enough data for DWORD"},
        {{0xCD, 0x00, 0x00, 0x00, 0xC1, 0x00, 1}, "Unexpected CIP service reply: 0xCD"},
        {{0xCC, 0x00, 0x00}, "Read tag response too short (3 bytes)"},
    };
    for (const auto& c : cases) {
        auto r = parse_read_tag_response(c.reply);
        // Values are compared by debug text and failures by message, so one table holds both.
        EXPECT_EQ(r.ok() ? debug_text(*r) : r.error(), c.expected);
    }
}

TEST(CipReplies, WriteTagReplies) {
    EXPECT_TRUE(parse_write_tag_response(Bytes{0xCD, 0x00, 0x00, 0x00}).ok());
    // 0x06 passes only for reads; a write treats it as an error.
    EXPECT_EQ(error_of(parse_write_tag_response(Bytes{0xCD, 0x00, 0x06, 0x00})),
              "CIP Write Tag error: status=0x06, ext=0x00");
    // In a reply longer than four bytes, byte 3 is reported as ext and the bytes after it are
    // ignored.
    EXPECT_EQ(error_of(parse_write_tag_response(Bytes{0xCD, 0x00, 0xFF, 0x01, 0x07, 0x21})),
              "CIP Write Tag error: status=0xFF, ext=0x01");
    EXPECT_EQ(error_of(parse_write_tag_response(Bytes{0xCC, 0x00, 0x00, 0x00})),
              "Unexpected CIP service reply: 0xCC");
    EXPECT_EQ(error_of(parse_write_tag_response(Bytes{0xCD, 0x00})), "Write tag response too short");
}

TEST(SendRRData, ReplyBodyLayout) {
    // Ten zero bytes (handle, time-out, item count, first item type), then the first item's
    // length, then rest.
    auto body = [](std::uint16_t first, const Bytes& rest) {
        Bytes b(10, 0);
        b.push_back(static_cast<std::uint8_t>(first));
        b.push_back(static_cast<std::uint8_t>(first >> 8));
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    // first = 0: second item type B2, length 2, data CD 00.
    EXPECT_EQ(*parse_send_rr_data_body(body(0, {0xB2, 0x00, 0x02, 0x00, 0xCD, 0x00})), (Bytes{0xCD, 0x00}));
    EXPECT_EQ(error_of(parse_send_rr_data_body(Bytes(11, 0))), "SendRRData response too short");
    // Twelve bytes leave no room for a second item header.
    EXPECT_EQ(error_of(parse_send_rr_data_body(body(0, {}))), "No data item in SendRRData response");
    // Announces 10 data bytes but carries 6.
    EXPECT_EQ(error_of(parse_send_rr_data_body(body(0, {0xB2, 0x00, 0x0A, 0x00, 1, 2, 3, 4, 5, 6}))),
              "Data item truncated in SendRRData response");
    // Lengths whose 16-bit sum wraps to a small offset are refused, not read around.
    EXPECT_EQ(error_of(parse_send_rr_data_body(body(0xFFF4, {0xB2, 0x00, 0x02, 0x00, 0xCD, 0x00}))),
              "No data item in SendRRData response");
    // first = 2 skips AA BB; the second length FFFF needs 2 + 16 + 65535 bytes against the 20
    // present.
    auto wrap = body(2, {0xAA, 0xBB, 0xB2, 0x00, 0xFF, 0xFF, 0xCD, 0x00});
    EXPECT_EQ(error_of(parse_send_rr_data_body(wrap)), "Data item truncated in SendRRData response");
}

TEST(Encapsulation, HeaderFieldsAndConsecutiveSenderContexts) {
    const Bytes data{1, 0, 0, 0};
    // Four data bytes, so 24 + 4 = 28 in all.
    auto a = encapsulation_header(0x0065, 0, data);
    auto b = encapsulation_header(0x006F, 0xABC, {});
    ASSERT_EQ(a.size(), 28u);
    // Command 65 00, length 04 00, session 0 and status 0.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 12), (Bytes{0x65, 0x00, 0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Zero options, then the data.
    EXPECT_EQ(Bytes(a.begin() + 20, a.end()), (Bytes{0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 8), (Bytes{0xBC, 0x0A, 0x00, 0x00}));
    // Consecutive only because no other thread builds headers at this point.
    EXPECT_EQ(context(b), context(a) + 1);
    // From several threads at once, no context is given twice.
    std::vector<std::uint64_t> seen[4];
    std::vector<std::thread> threads;
    for (auto& s : seen)
        threads.emplace_back([&s] {
            for (int i = 0; i < 500; ++i) s.push_back(context(encapsulation_header(0x6F, 1, {})));
        });
    for (auto& t : threads) t.join();
    std::vector<std::uint64_t> all;
    for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}
