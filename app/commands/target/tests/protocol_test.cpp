/*
 * Tests the binary frames exchanged with a target over WebSocket: command frames are compared byte
 * for byte, and VAR_UPDATE, STATUS and ERROR payloads are parsed and turned into the JSON the page
 * shows. Each frame is written as spaced hex text and turned into bytes by hex. payload_of drops
 * the leading opcode byte, because the parsers take only the payload while the encoders return
 * whole frames. VAR_UPDATE cases are checked along two paths, the direct JSON writer and parsed
 * records plus their writer, and both must give the same text.
 */
#include "brannox/app/target/protocol.hpp"
#include "brannox/testing/comma_locale.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brannox::app::target {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two hex digits at a time and skips single spaces, so "02 01" gives {0x02, 0x01}. Because
// the loop needs i + 1 < size, a lone trailing digit is dropped. Anything that is not hex makes
// std::stoul throw.
Bytes hex(const std::string& text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The frame must not be empty, since begin() + 1 would then run past the end.
Bytes payload_of(const Bytes& frame) { return Bytes(frame.begin() + 1, frame.end()); }

// The check sits inside the helper, so a refused payload fails the calling test and still returns
// whatever text was appended.
std::string watch_json(const Bytes& frame) {
    std::string out;
    EXPECT_TRUE(append_var_update_json(out, payload_of(frame)));
    return out;
}

TEST(TargetFrames, CommandFramesByteForByte) {
    struct Case {
        const char* what;
        Frame frame;
        const char* bytes;
    };
    // force_value_for_frame picks the type code and value from the JSON. The cases below show what
    // it does: whole numbers are cut to their low 32 bits, so 2^32 and 2^32+1 give the bytes of 0
    // and 1. Fractions become REAL. Strings, null and arrays go out as a zero of the same kind as
    // -1. The largest unsigned 64-bit value goes out as the REAL 2^64.
    auto force = [](const char* name, const nlohmann::json& v) {
        const ForceValue f = force_value_for_frame(v);
        return encode_force_message(name, f.type_code, f.value);
    };
    const Case cases[] = {
        {"force X true", force("X", true), "02 01 00 58 00 01 00 00 00"},
        {"force Motor 1.5", force("Motor", 1.5), "02 05 00 4D 6F 74 6F 72 04 00 00 C0 3F"},
        {"force -1", force("X", -1), "02 01 00 58 03 FF FF FF FF"},
        {"force 4294967296", force("X", 4294967296ull), "02 01 00 58 03 00 00 00 00"},
        {"force 4294967297", force("X", 4294967297ull), "02 01 00 58 03 01 00 00 00"},
        {"force abc", force("X", "abc"), "02 01 00 58 03 00 00 00 00"},
        {"force null", force("X", nullptr), "02 01 00 58 03 00 00 00 00"},
        {"force array", force("X", nlohmann::json::array({1})), "02 01 00 58 03 00 00 00 00"},
        {"force 2.5", force("X", 2.5), "02 01 00 58 04 00 00 20 40"},
        {"force 2^64-1 as REAL 2^64", force("X", std::numeric_limits<std::uint64_t>::max()),
         "02 01 00 58 04 00 00 80 5F"},
        {"unforce X", encode_unforce_message("X"), "03 01 00 58"},
        {"start 100", encode_u32_frame(TargetOpcode::Start, 100), "04 64 00 00 00"},
        {"start 0", encode_u32_frame(TargetOpcode::Start, 0), "04 00 00 00 00"},
        {"set bp 12", encode_u32_frame(TargetOpcode::SetBreakpoint, 12), "09 0C 00 00 00"},
        {"clear bp 12", encode_u32_frame(TargetOpcode::ClearBreakpoint, 12), "0A 0C 00 00 00"},
        {"stop", encode_bare_frame(TargetOpcode::Stop), "05"},
        {"step", encode_bare_frame(TargetOpcode::Step), "06"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.frame, hex(c.bytes)) << c.what;
}

// The name length travels in two bytes, so 65535 is the longest accepted name and 65536 is refused
// with a message that states both numbers.
TEST(TargetFrames, NamesBeyondTheLengthFieldAreRefused) {
    EXPECT_TRUE(check_frame_name(std::string(65535, 'a')));
    auto r = check_frame_name(std::string(65536, 'a'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Variable name too long: 65536 bytes (at most 65535)");
    // A name that fits keeps its whole length in the frame.
    const Frame f = encode_unforce_message(std::string(65535, 'a'));
    // One opcode byte, then two length bytes, then the name. For a length of 65535, both length
    // bytes are 0xFF.
    EXPECT_EQ(f.size(), 3u + 65535u);
    EXPECT_EQ(f[1], 0xFF);
    EXPECT_EQ(f[2], 0xFF);
}

// Every case must give the same JSON from append_var_update_json and from parse_var_update_frame
// plus append_remote_watch_json. A REAL with a fraction is displayed with three decimals
// ("2.500"), while a whole REAL is displayed bare ("2"). The float 0.1 keeps its full double
// expansion in "value" but displays as "0.100". A NaN becomes null.
TEST(TargetFrames, VarUpdateEntries) {
    struct Case {
        const char* frame;
        const char* json;
    };
    const Case cases[] = {
        {"01 01 00 01 00 58 02 FF FF 00 00 00 00 00 00",
         R"([{"name":"X","value":-1,"display_value":"-1","type_name":"INT","quality":"good"}])"},
        {"01 01 00 01 00 58 07 FF FF 00 00 00 00 00 00",
         R"([{"name":"X","value":65535,"display_value":"65535","type_name":"WORD","quality":"good"}])"},
        {"01 01 00 01 00 58 01 34 12 00 00 00 00 00 00",
         R"([{"name":"X","value":52,"display_value":"52","type_name":"BYTE","quality":"good"}])"},
        {"01 01 00 01 00 58 00 00 01 00 00 00 00 00 00",
         R"([{"name":"X","value":true,"display_value":"TRUE","type_name":"BOOL","quality":"good"}])"},
        {"01 01 00 01 00 58 04 00 00 00 40 00 00 00 00",
         R"([{"name":"X","value":2.0,"display_value":"2","type_name":"REAL","quality":"good"}])"},
        {"01 01 00 01 00 58 04 00 00 20 40 00 00 00 00",
         R"([{"name":"X","value":2.5,"display_value":"2.500","type_name":"REAL","quality":"good"}])"},
        {"01 01 00 01 00 58 04 CD CC CC 3D 00 00 00 00",
         R"([{"name":"X","value":0.10000000149011612,"display_value":"0.100","type_name":"REAL","quality":"good"}])"},
        {"01 01 00 01 00 58 04 00 00 C0 7F 00 00 00 00",
         R"([{"name":"X","value":null,"display_value":"null","type_name":"REAL","quality":"good"}])"},
        {"01 01 00 01 00 58 08 FF FF FF FF 00 00 00 00",
         R"([{"name":"X","value":4294967295,"display_value":"4294967295","type_name":"DWORD","quality":"good"}])"},
        {"01 01 00 01 00 58 06 FF FF FF FF 00 00 00 00",
         R"([{"name":"X","value":4294967295,"display_value":"4294967295","type_name":"STRING","quality":"good"}])"},
        {"01 01 00 01 00 58 05 FF FF FF FF 00 00 00 00",
         R"([{"name":"X","value":-1,"display_value":"-1","type_name":"TIME","quality":"good"}])"},
        {"01 01 00 01 00 58 09 01 00 00 00 00 00 00 00",
         R"([{"name":"X","value":null,"display_value":"null","type_name":"UNKNOWN","quality":"good"}])"},
        // Not UTF-8: replaced, not refused.
        {"01 01 00 01 00 FF 03 01 00 00 00 00 00 00 00",
         "[{\"name\":\"\xEF\xBF\xBD\",\"value\":1,\"display_value\":\"1\",\"type_name\":\"DINT\","
         "\"quality\":\"good\"}]"},
        {"01 00 00", "[]"},
        // Count 3, two complete entries: two records and no error.
        {"01 03 00 01 00 61 03 01 00 00 00 00 00 00 00 01 00 62 03 02 00 00 00 00 00 00 00 01 00 "
         "63 03",
         R"([{"name":"a","value":1,"display_value":"1","type_name":"DINT","quality":"good"},{"name":"b","value":2,"display_value":"2","type_name":"DINT","quality":"good"}])"},
        // A name length that runs past the end ends the list.
        {"01 01 00 FF FF 58", "[]"},
    };
    for (const auto& c : cases) {
        const Bytes frame = hex(c.frame);
        EXPECT_EQ(watch_json(frame), c.json) << c.frame;
        // The records and their JSON writer agree with the direct writer.
        auto rows = parse_var_update_frame(payload_of(frame));
        ASSERT_TRUE(rows) << c.frame;
        std::string via_records;
        append_remote_watch_json(via_records, *rows);
        EXPECT_EQ(via_records, c.json) << c.frame;
    }
    // A one-byte payload is refused by both paths, and the direct writer then leaves its output
    // empty.
    auto short_one = parse_var_update_frame(hex("00"));
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error(), "VAR_UPDATE too short");
    std::string out;
    EXPECT_FALSE(append_var_update_json(out, hex("00")));
    EXPECT_TRUE(out.empty());
}

// The desktop window's toolkit sets the user's locale for the process: a decimal comma there
// must not reach what the page is given to show.
TEST(TargetFrames, RealDisplayValuesKeepTheDecimalPointUnderACommaLocale) {
    // The guard sets a locale whose decimal separator is a comma. If no such locale can be built
    // here, the test is skipped rather than run under the usual locale.
    testing::CommaLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma can be built here";
    EXPECT_EQ(watch_json(hex("01 01 00 01 00 58 04 00 00 20 40 00 00 00 00")),
              R"([{"name":"X","value":2.5,"display_value":"2.500","type_name":"REAL","quality":"good"}])");
    // Beyond the 64-bit range a whole number is written with its decimals too.
    EXPECT_EQ(watch_json(hex("01 01 00 01 00 58 04 FF FF 7F 7F 00 00 00 00")),
              R"([{"name":"X","value":3.4028234663852886e+38,"display_value":"340282346638528859811704183484516925440.000","type_name":"REAL","quality":"good"}])");
    // Inside the 64-bit range, a whole REAL shows no decimals, while its "value" keeps ".0".
    EXPECT_EQ(watch_json(hex("01 01 00 01 00 58 04 00 00 00 CB 00 00 00 00")),
              R"([{"name":"X","value":-8388608.0,"display_value":"-8388608","type_name":"REAL","quality":"good"}])");
}

// Times are scaled by 1/1000: encoding 1500 and 2750 gives a frame that parses to 1.5 and 2.75 ms,
// and state 1 reads as "running".
TEST(TargetFrames, StatusAndErrorFrames) {
    const Bytes status = hex("07 01 E8 03 00 00 DC 05 00 00 BE 0A 00 00 00 00 00 00");
    auto s = parse_status_frame(payload_of(status));
    ASSERT_TRUE(s);
    EXPECT_EQ(runtime_status_json(*s),
              R"({"state":"running","cycle_count":1000,"last_cycle_ms":1.5,"avg_cycle_ms":1.5,)"
              R"("max_cycle_ms":2.75,"error_message":null,"cycle_history":[]})");
    EXPECT_EQ(encode_status_frame(1, 1000, 1500, 2750), status);

    // A state byte with no known name reads as "unknown" instead of failing.
    Bytes unknown = status;
    unknown[1] = 7;
    EXPECT_EQ(parse_status_frame(payload_of(unknown))->state, "unknown");
    // The full status frame is 18 bytes. Cutting it to 17 leaves a 16-byte payload, one byte too
    // few.
    const Bytes seventeen(status.begin(), status.begin() + 17);
    auto too_short = parse_status_frame(payload_of(seventeen));
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error(), "STATUS too short");

    // An error payload is a two-byte length followed by the text.
    const Bytes boom = hex("08 04 00 62 6F 6F 6D");
    EXPECT_EQ(*parse_error_frame(payload_of(boom)), "boom");
    EXPECT_EQ(encode_error_frame("boom"), boom);
    EXPECT_EQ(error_state_json("boom"), R"({"error_message":"boom","state":"error"})");
    // The length says 5, but only 3 text bytes follow.
    EXPECT_EQ(parse_error_frame(payload_of(hex("08 05 00 62 6F 6F"))).error(), "ERROR truncated");
    EXPECT_EQ(parse_error_frame({}).error(), "ERROR too short");
    // Invalid UTF-8 is replaced with U+FFFD, and the parse still succeeds.
    EXPECT_EQ(*parse_error_frame(payload_of(hex("08 02 00 C3 28"))), "\xEF\xBF\xBD(");
}

// Judging by the output, each entry is a name, a type code and a value: {"a",3,7} reads back as
// DINT 7 and {"b",0,1} as BOOL TRUE.
TEST(TargetFrames, VarUpdateRoundTrip) {
    const Frame f = encode_var_update_frame({{"a", 3, 7}, {"b", 0, 1}});
    EXPECT_EQ(
        watch_json(Bytes(f.begin(), f.end())),
        R"([{"name":"a","value":7,"display_value":"7","type_name":"DINT","quality":"good"},)"
        R"({"name":"b","value":true,"display_value":"TRUE","type_name":"BOOL","quality":"good"}])");
}

}  // namespace
}  // namespace brannox::app::target
