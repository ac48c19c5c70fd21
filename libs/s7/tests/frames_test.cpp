// The S7 frames byte for byte, and the reply checks on hand-made replies.

#include "brannox/s7/frames.hpp"

#include <gtest/gtest.h>

#include <bit>

using namespace brannox::s7;
using brannox::DriverError;

namespace {

// Defaults to a single element in the flag area, which is what most of the cases below use.
S7Item item(S7DataType type, std::uint16_t start, std::uint8_t bit = 0, S7Area area = S7Area::Flags,
            std::uint16_t count = 1) {
    S7Item i;
    i.data_type = type;
    i.start = start;
    i.bit = bit;
    i.area = area;
    i.count = count;
    return i;
}

// A Read Var reply PDU: header with error 0, parameters 04 n, then the data section.
Bytes read_reply(std::uint8_t n, const Bytes& data, std::uint16_t ref = 2) {
    // Bytes 6 and 7 give the parameter length 2 (the 04 n pair), and bytes 8 and 9 take the data
    // length from data.size(); the reference defaults to 2, matching a counter started at 2.
    Bytes p{0x32, 0x03, 0x00, 0x00, static_cast<std::uint8_t>(ref >> 8), static_cast<std::uint8_t>(ref),
            0x00, 0x02, static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size()),
            0x00, 0x00, 0x04, n};
    for (auto b : data) p.push_back(b);
    return p;
}

// Success maps to "ok", so each case compares a single text whether or not it failed.
std::string error_of(const auto& r) { return r.ok() ? std::string("ok") : r.error().text(); }

}  // namespace

// The called TSAP is 0x0100 + 32 × rack + slot, in bytes 17 and 18. For example, rack 1 slot 3
// gives 0x0123, and rack 255 slot 255 gives 0x0100 + 8160 + 255 = 0x21DF.
TEST(S7Frames, ConnectionRequestCarriesTheCalledTsapOfRackAndSlot) {
    // The frame's TPKT length 0x16 matches its 22 bytes.
    EXPECT_EQ(build_cotp_connect(0, 2),
              (Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x01, 0x00, 0x01, 0x00,
                     0xC1, 0x02, 0x01, 0x00, 0xC2, 0x02, 0x01, 0x02, 0xC0, 0x01, 0x0A}));
    struct Case {
        std::uint8_t rack, slot, hi, lo;
    };
    for (auto c : {Case{0, 1, 0x01, 0x01}, Case{1, 3, 0x01, 0x23}, Case{8, 0, 0x02, 0x00},
                   Case{255, 255, 0x21, 0xDF}}) {
        auto f = build_cotp_connect(c.rack, c.slot);
        ASSERT_EQ(f.size(), 22u);
        EXPECT_EQ(f[17], c.hi) << int(c.rack) << "/" << int(c.slot);
        EXPECT_EQ(f[18], c.lo) << int(c.rack) << "/" << int(c.slot);
    }
}

// Only byte 1 (after the COTP length byte) must be 0xD0, so a frame holding just 0xD0 fails. The
// error text shows at most the first six bytes.
TEST(S7Frames, ConnectionConfirmCheck) {
    EXPECT_TRUE(check_cotp_confirm(Bytes{0x05, 0xD0, 0, 0, 0, 0}).ok());
    struct Case {
        Bytes cotp;
        const char* text;
    };
    const Case cases[] = {
        {{0xD0}, "Connection failed: Expected COTP CC, got: [D0]"},
        {{}, "Connection failed: Expected COTP CC, got: []"},
        {{0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00, 0xC0},
         "Connection failed: Expected COTP CC, got: [11, E0, 00, 00, 00, 01]"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(check_cotp_confirm(c.cotp)), c.text);
}

// Each built job takes the counter's value as its reference at bytes 4 and 5, then advances it:
// setup takes 1 and the read takes 2. From 65535 the next value is 0.
TEST(S7Frames, JobsTakeConsecutiveReferencesAndWrap) {
    PduCounter counter{1};
    EXPECT_EQ(build_setup_comm_request(counter),
              (Bytes{0x32, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x08, 0x00, 0x00, 0xF0, 0x00, 0x03,
                     0xC0, 0x03, 0xC0, 0x01, 0xE0}));
    const S7Item word10 = item(S7DataType::Word, 10);
    // For one Word the parameter length is 0x0E (2 + 12), and the data length is 6: the block 00
    // FF, a 2-byte total, then the word's two bytes.
    EXPECT_EQ(build_read_var_request(counter, std::span(&word10, 1)),
              (Bytes{0x32, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0E, 0x00, 0x06, 0x04, 0x01,
                     0x12, 0x0A, 0x10, 0x04, 0x00, 0x01, 0x00, 0x00, 0x83, 0x00, 0x00, 0x50,
                     0x00, 0xFF, 0x00, 0x02, 0x00, 0x00}));
    counter = 65535;
    EXPECT_EQ(pdu_reference(build_setup_comm_request(counter)), 65535);
    EXPECT_EQ(pdu_reference(build_setup_comm_request(counter)), 0);
}

// Each item address is 12 bytes: 12 0A 10, a type byte, the element count, the DB number, an area
// byte, then a 3-byte bit address of 8 × start + bit. M10.3 gives 0x53, ID4 gives 0x20, 0x1234
// gives 0x91A0, and byte 7 gives 0x38.
TEST(S7Frames, ReadVarItemAddresses) {
    PduCounter counter{2};
    const S7Item items[] = {
        item(S7DataType::Bit, 10, 3, S7Area::Flags, 5),  // a bit asks for one element
        item(S7DataType::DWord, 4, 0, S7Area::Inputs),
        item(S7DataType::Real, 0x1234, 0, S7Area::Outputs),
        item(S7DataType::Byte, 7, 0, S7Area::DataBlock),
    };
    auto pdu = build_read_var_request(counter, items);
    ASSERT_EQ(pdu.size(), read_request_size(items));
    const Bytes expected_items = {
        0x12, 0x0A, 0x10, 0x01, 0x00, 0x01, 0x00, 0x00, 0x83, 0x00, 0x00, 0x53,  // M10.3
        0x12, 0x0A, 0x10, 0x06, 0x00, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x20,  // ID4
        0x12, 0x0A, 0x10, 0x08, 0x00, 0x01, 0x00, 0x00, 0x82, 0x00, 0x91, 0xA0,  // Q real 0x1234
        0x12, 0x0A, 0x10, 0x02, 0x00, 0x01, 0x00, 0x00, 0x84, 0x00, 0x00, 0x38,  // DB0.DBB7
    };
    // Items begin at byte 12, after the 10-byte job header and the function and count bytes.
    EXPECT_EQ(Bytes(pdu.begin() + 12, pdu.begin() + 12 + 48), expected_items);
    // The reserved data block: 1 + 4 + 4 + 1 bytes.
    EXPECT_EQ(Bytes(pdu.begin() + 60, pdu.begin() + 64), (Bytes{0x00, 0xFF, 0x00, 0x0A}));
    // The parameter length is 2 + 12 per item; the data length is 4 plus the byte sizes of the
    // items.
    EXPECT_EQ(pdu[7], 2 + 48);
    EXPECT_EQ(pdu[9], 4 + 10);
}

// Integer transports (0x04) and the bit transport (0x03) give the length in bits, while the real
// transport (0x07) gives it in bytes. The string is written as its maximum length 10, its actual
// length 2, then its characters: 4 bytes, so 0x20 bits.
TEST(S7Frames, WriteVarDataItemsCarryTheTransportSizeAndLengthDevicesExpect) {
    struct Case {
        S7Item item;
        S7Value value;
        Bytes data;  // the data item: 00, transport size, length, value
    };
    const Case cases[] = {
        {item(S7DataType::Bit, 10, 3), S7Value::bit(true), {0x00, 0x03, 0x00, 0x01, 0x01}},
        {item(S7DataType::Bit, 10, 3), S7Value::bit(false), {0x00, 0x03, 0x00, 0x01, 0x00}},
        {item(S7DataType::Byte, 4), S7Value::byte(0xAB), {0x00, 0x04, 0x00, 0x08, 0xAB}},
        {item(S7DataType::Word, 50), S7Value::word(42), {0x00, 0x04, 0x00, 0x10, 0x00, 0x2A}},
        {item(S7DataType::DWord, 8), S7Value::dword(0xDEADBEEF),
         {0x00, 0x04, 0x00, 0x20, 0xDE, 0xAD, 0xBE, 0xEF}},
        {item(S7DataType::Real, 8), S7Value::real(1.5f), {0x00, 0x07, 0x00, 0x04, 0x3F, 0xC0, 0x00, 0x00}},
        {item(S7DataType::String, 0, 0, S7Area::DataBlock, 10), S7Value::string("AB"),
         {0x00, 0x04, 0x00, 0x20, 0x0A, 0x02, 0x41, 0x42}},
    };
    for (const auto& c : cases) {
        PduCounter counter{7};
        auto pdu = build_write_var_request(counter, c.item, c.value);
        // 24 bytes come before the data item: the 10-byte header, then parameters 05 01 and one
        // 12-byte address.
        ASSERT_EQ(pdu.size(), 24 + c.data.size()) << debug_text(c.value);
        EXPECT_EQ(Bytes(pdu.begin(), pdu.begin() + 12),
                  (Bytes{0x32, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x0E, 0x00,
                         static_cast<std::uint8_t>(c.data.size()), 0x05, 0x01}))
            << debug_text(c.value);
        // Byte 15 is the type byte inside the item address (12 + 3).
        EXPECT_EQ(pdu[15], transport_size(c.item.data_type));
        EXPECT_EQ(Bytes(pdu.begin() + 24, pdu.end()), c.data) << debug_text(c.value);
    }
}

// Length 9 counts the 4-byte TPKT header, the 3-byte COTP data header 02 F0 80 and the 2 PDU
// bytes.
TEST(S7Frames, TpktFrameAroundAPdu) {
    EXPECT_EQ(tpkt_frame(Bytes{0x32, 0x01}), (Bytes{0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x32, 0x01}));
}

TEST(S7Replies, SetupCommunication) {
    // The error field sits at bytes 10 and 11 and the PDU size at bytes 18 and 19; resize cuts the
    // reply short or pads it with zeros.
    auto reply = [](std::size_t size, std::uint16_t pdu_field, std::uint16_t error = 0) {
        Bytes p{0x32, 0x03, 0, 0, 0, 1, 0, 8, 0, 0, static_cast<std::uint8_t>(error >> 8),
                static_cast<std::uint8_t>(error), 0xF0, 0x00, 0x00, 0x01, 0x00, 0x01,
                static_cast<std::uint8_t>(pdu_field >> 8), static_cast<std::uint8_t>(pdu_field)};
        p.resize(size);
        return p;
    };
    EXPECT_EQ(*parse_setup_comm_response(reply(20, 240)), 240);
    // 1920 is capped at 960, and 0 falls back to 480.
    EXPECT_EQ(*parse_setup_comm_response(reply(20, 1920)), 960);
    EXPECT_EQ(*parse_setup_comm_response(reply(20, 0)), 480);
    // Replies of 17 to 19 bytes lack part of the PDU field and get 480; only below 17 bytes does
    // the reply fail.
    for (std::size_t n : {17u, 18u, 19u}) EXPECT_EQ(*parse_setup_comm_response(reply(n, 240)), 480);
    EXPECT_EQ(error_of(parse_setup_comm_response(reply(16, 240))),
              "Connection failed: Setup Comm response too short: 16 bytes");
    auto wrong_id = reply(20, 240);
    wrong_id[0] = 0x31;
    EXPECT_EQ(error_of(parse_setup_comm_response(wrong_id)),
              "Connection failed: Invalid S7 protocol ID: 0x31");
    EXPECT_EQ(error_of(parse_setup_comm_response(reply(20, 240, 0x8104))),
              "Connection failed: S7 Setup Comm error: 0x8104");
}

// Each data item is a return code (0xFF), a transport byte, a length and the value; an odd-length
// value is followed by a fill byte except in the last item.
TEST(S7Replies, ReadVarCountsBitsForIntegerTransportsAndSkipsFillBytes) {
    const S7Item items[] = {
        item(S7DataType::Byte, 1), item(S7DataType::Word, 2),  item(S7DataType::Bit, 10, 3),
        item(S7DataType::Real, 24), item(S7DataType::DWord, 20), item(S7DataType::Bit, 10, 4),
    };
    const Bytes data = {
        0xFF, 0x04, 0x00, 0x08, 0x7F, 0x00,        // byte 0x7F, 8 bits, fill
        0xFF, 0x04, 0x00, 0x10, 0x12, 0x34,        // word 0x1234, 16 bits
        0xFF, 0x03, 0x00, 0x01, 0x01, 0x00,        // the bit alone, 1 bit, fill
        0xFF, 0x07, 0x00, 0x04, 0x3F, 0xC0, 0, 0,  // real 1.5, 4 bytes
        0xFF, 0x04, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0x03, 0x00, 0x01, 0x00,  // last item: no fill
    };
    auto r = parse_read_var_response(read_reply(6, data), items);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (std::vector<S7Value>{S7Value::byte(0x7F), S7Value::word(0x1234), S7Value::bit(true),
                                        S7Value::real(1.5f), S7Value::dword(0xFFFFFFFF),
                                        S7Value::bit(false)}));
    // Octet-string transports (0x09) count bytes.
    const S7Item word = item(S7DataType::Word, 0);
    auto octets = parse_read_var_response(read_reply(1, {0xFF, 0x09, 0x00, 0x02, 0xAB, 0xCD}),
                                          std::span(&word, 1));
    ASSERT_TRUE(octets.ok());
    EXPECT_EQ((*octets)[0], S7Value::word(0xABCD));
    // A bit whose data byte holds another bit set still reads as set: the byte is the bit.
    const S7Item bit7 = item(S7DataType::Bit, 0, 7);
    EXPECT_EQ((*parse_read_var_response(read_reply(1, {0xFF, 0x03, 0x00, 0x01, 0x01}),
                                        std::span(&bit7, 1)))[0],
              S7Value::bit(true));
}

TEST(S7Replies, ReadVarRefusedOrIncompleteItemsFailTheRead) {
    const S7Item three[] = {item(S7DataType::Word, 0), item(S7DataType::Word, 2), item(S7DataType::Word, 4)};
    const Bytes good = {0xFF, 0x04, 0x00, 0x10, 0x00, 0x01};
    struct Case {
        const char* what;
        Bytes pdu;
        const char* text;
    };
    // Appends `tail` after one well-formed Word item, so each case varies only from the second
    // item on.
    auto with = [&](Bytes tail) {
        Bytes d = good;
        d.insert(d.end(), tail.begin(), tail.end());
        return d;
    };
    // A refused item is four bytes, the code followed by zeros, and carries no value. 0xFFF8 bits
    // ask for 8191 bytes, and 8 bits give one byte to a two-byte Word.
    const Case cases[] = {
        {"second refused", read_reply(3, with({0x0A, 0x00, 0x00, 0x00, 0xFF, 0x04, 0x00, 0x10, 0, 3})),
         "Read failed: S7 Read Var item 2 error: 0x0A"},
        {"data ends after the first", read_reply(3, good), "Read failed: S7 Read Var response data area too short"},
        {"cut inside an item header", read_reply(3, with({0xFF, 0x04, 0x00})),
         "Read failed: S7 Read Var response data area too short"},
        {"cut inside the data", read_reply(3, with({0xFF, 0x04, 0x00, 0x10, 0x00})),
         "Read failed: S7 Read Var response data area too short"},
        {"length claims more than the reply", read_reply(3, with({0xFF, 0x04, 0xFF, 0xF8, 0, 0})),
         "Read failed: S7 Read Var response data area too short"},
        {"item shorter than its type", read_reply(3, with({0xFF, 0x04, 0x00, 0x08, 0x05, 0x00})),
         "Read failed: S7 Read Var response data area too short"},
        {"no data section", Bytes{0x32, 0x03, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 0x04, 0x03, 0x00, 0x00, 0x00},
         "Read failed: S7 Read Var response data area too short"},
        {"parameter length beyond the reply", Bytes{0x32, 0x03, 0, 0, 0, 2, 0xFF, 0xFF, 0, 0, 0, 0, 4, 3, 0, 0, 0},
         "Read failed: S7 Read Var response data area too short"},
        {"too short", Bytes(16, 0x32), "Read failed: S7 Read Var response too short"},
        {"wrong protocol id", Bytes{0x33, 0x03, 0, 0, 0, 2, 0, 2, 0, 0, 0, 0, 4, 3, 0, 0, 0},
         "Read failed: Invalid S7 protocol ID: 0x33"},
        {"header error", Bytes{0x32, 0x03, 0, 0, 0, 2, 0, 2, 0, 0, 0x85, 0x00, 4, 3, 0, 0, 0},
         "Read failed: S7 Read Var error: 0x8500"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(parse_read_var_response(c.pdu, three)), c.text) << c.what;
    // A reply that ends right after an odd item, before its fill byte.
    const S7Item two_bytes[] = {item(S7DataType::Byte, 0), item(S7DataType::Byte, 1)};
    // The first byte item ends without its fill byte, so the second item has no room.
    EXPECT_EQ(error_of(parse_read_var_response(read_reply(2, {0xFF, 0x04, 0x00, 0x08, 0x7F}), two_bytes)),
              "Read failed: S7 Read Var response data area too short");
    // Item numbers count from the caller's first item, so a split read names the right one.
    const S7Item one = item(S7DataType::Word, 0);
    // With 21 as the third argument, the only item is reported as item 21.
    EXPECT_EQ(error_of(parse_read_var_response(read_reply(1, {0x05, 0x00, 0x00, 0x00}), std::span(&one, 1), 21)),
              "Read failed: S7 Read Var item 21 error: 0x05");
}

TEST(S7Replies, WriteVarChecksTheItemReturnCode) {
    // The reply carries parameters 05 01 and a single return code as its data; 0xFF means success.
    auto reply = [](std::uint8_t code, std::uint16_t error = 0) {
        return Bytes{0x32, 0x03, 0, 0, 0, 3, 0, 2, 0, 1, static_cast<std::uint8_t>(error >> 8),
                     static_cast<std::uint8_t>(error), 0x05, 0x01, code};
    };
    EXPECT_TRUE(parse_write_var_response(reply(0xFF)).ok());
    EXPECT_EQ(error_of(parse_write_var_response(reply(0x05))), "Write failed: S7 Write Var item error: 0x05");
    EXPECT_EQ(error_of(parse_write_var_response(reply(0x07))), "Write failed: S7 Write Var item error: 0x07");
    // A header error is reported even when the item code says success.
    EXPECT_EQ(error_of(parse_write_var_response(reply(0xFF, 0x8104))), "Write failed: S7 Write Var error: 0x8104");
    auto no_item = reply(0xFF);
    no_item.pop_back();
    EXPECT_EQ(error_of(parse_write_var_response(no_item)), "Write failed: S7 Write Var response too short");
    EXPECT_EQ(error_of(parse_write_var_response(Bytes(11, 0x32))), "Write failed: S7 Write Var response too short");
}

// At 480 the 20-item limit alone splits the 45 words.
TEST(S7Batches, ReadsSplitAtTwentyItemsAndAtThePduSize) {
    std::vector<S7Item> words(45, item(S7DataType::Word, 0));
    for (std::size_t i = 0; i < words.size(); ++i) words[i].start = static_cast<std::uint16_t>(2 * i);
    EXPECT_EQ(plan_read_batches(words, 480), (std::vector<std::size_t>{20, 20, 5}));
    // 240 bytes hold a request of 16 words (16 + 14 per item) but not of 17.
    const auto small = plan_read_batches(words, 240);
    EXPECT_EQ(small, (std::vector<std::size_t>{16, 16, 13}));
    for (std::size_t at = 0, k = 0; k < small.size(); at += small[k], ++k) {
        auto run = std::span(words).subspan(at, small[k]);
        EXPECT_LE(read_request_size(run), 240u);
        EXPECT_LE(read_reply_size(run), 240u);
    }
    // Odd-length items need a fill byte in the reply; bytes are counted with it.
    std::vector<S7Item> bytes(30, item(S7DataType::Byte, 0));
    // The reply is 14 header bytes, then 4 + 1 + 1 fill for the first byte and 4 + 1 for the last.
    EXPECT_EQ(read_reply_size(std::span(bytes).first(2)), 14u + 6 + 5);
    EXPECT_TRUE(plan_read_batches({}, 480).empty());
    // A PDU too small for even one item still sends it, alone.
    EXPECT_EQ(plan_read_batches(std::span(words).first(2), 20), (std::vector<std::size_t>{1, 1}));
}
