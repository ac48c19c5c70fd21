// The runtime service's messages: request bytes as the runtime must receive them, response
// decoding with proto3's rules, and the decoder's error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brannox/grpc/messages.hpp"

namespace rpc = brannox::rpc;

namespace {

// Builds a byte string from ints, each cut to one char, so bytes above 0x7F can be written as
// plain numbers.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}
std::string repeat(int byte, int n) {
    return std::string(static_cast<std::size_t>(n), static_cast<char>(byte));
}

}  // namespace

// Each key byte is field number times eight plus wire type: 0x0A is field 1 length-delimited, 0x12
// field 2 length-delimited, 0x18 field 3 varint. Fields at their proto3 default are left out,
// except a set oneof member.
TEST(GrpcCodec, RequestsAreWrittenInFieldOrderWithProto3Defaults) {
    // ForceRequest{name "x", dint_value -1}: int32 sign-extended to ten bytes.
    EXPECT_EQ(rpc::encode(rpc::ForceRequest{"x", rpc::VariableValue::of_dint(-1)}),
              bytes({0x0A, 0x01, 0x78, 0x12, 0x0B, 0x18}) + repeat(0xFF, 9) + bytes({0x01}));
    // A oneof member holding its default is still written.
    EXPECT_EQ(rpc::encode(rpc::ForceRequest{"", rpc::VariableValue::of_bool(false)}),
              bytes({0x12, 0x02, 0x08, 0x00}));
    // A value with no member set: field 2 with an empty message.
    EXPECT_EQ(rpc::encode(rpc::ForceRequest{"", {}}), bytes({0x12, 0x00}));
    // Real is field 4 with wire type fixed32 (0x25), 2.5f written as 0x40200000 little-endian; the
    // value message is 5 bytes, so field 2 gets length 0x05.
    EXPECT_EQ(rpc::encode(rpc::ForceRequest{"", rpc::VariableValue::of_real(2.5f)}),
              bytes({0x12, 0x05, 0x25, 0x00, 0x00, 0x20, 0x40}));
    // String is field 5 (0x2A): key, length 3 and the three characters make the 5-byte value
    // message.
    EXPECT_EQ(rpc::encode(rpc::ForceRequest{"", rpc::VariableValue::of_string("abc")}),
              bytes({0x12, 0x05, 0x2A, 0x03, 'a', 'b', 'c'}));
    // An empty bytecode leaves out field 1.
    EXPECT_EQ(rpc::encode(rpc::DeployRequest{"", "{}"}), bytes({0x12, 0x02, '{', '}'}));
    // An empty config_json is left out just as an empty bytecode is.
    EXPECT_EQ(rpc::encode(rpc::DeployRequest{"\x01", ""}), bytes({0x0A, 0x01, 0x01}));
    // A request whose only field is empty encodes to no bytes at all.
    EXPECT_EQ(rpc::encode(rpc::StartRequest{""}), "");
    EXPECT_EQ(rpc::encode(rpc::StartRequest{"{\"scan_cycle_ms\":10}"}),
              bytes({0x0A, 20}) + "{\"scan_cycle_ms\":10}");
    EXPECT_EQ(rpc::encode(rpc::UnforceRequest{"relay0"}), bytes({0x0A, 6}) + "relay0");
    // A length above 127 takes a two-byte varint.
    const std::string code(300, 'c');
    // 300 splits into 7-bit groups: the low group 44 (0x2C) with the continuation bit set gives
    // 0xAC, and 300 >> 7 = 2 follows as the last byte.
    EXPECT_EQ(rpc::encode(rpc::DeployRequest{code, ""}), bytes({0x0A, 0xAC, 0x02}) + code);
}

TEST(GrpcCodec, ResponsesDecodeWithProto3Rules) {
    // Nothing at all: every field at its default.
    auto empty = rpc::decode_deploy_response("");
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->success);
    EXPECT_EQ(empty->error_message, "");
    EXPECT_FALSE(empty->has_new_state);
    EXPECT_EQ(rpc::decode_force_response("")->success, false);
    EXPECT_EQ(rpc::decode_runtime_state("")->status, 0);

    // A field the message does not define is skipped, whatever its wire type.
    auto extra = rpc::decode_runtime_state(
        bytes({0x08, 0x02, 0x38, 0x05, 0x3A, 0x01, 0x00, 0x3D, 1,    2,    3,    4,   0x39,
               1,    2,    3,    4,    5,    6,    7,    8,    0x3B, 0x08, 0x01, 0x3C}));
    // The input sets status to 2, then puts field 7, which RuntimeState skips, in every wire type:
    // varint (0x38), length-delimited (0x3A), fixed32 (0x3D), fixed64 (0x39), and a group (0x3B to
    // 0x3C) whose content, itself a field, is skipped with it.
    ASSERT_TRUE(extra.ok()) << extra.error();
    rpc::RuntimeState expected;
    expected.status = 2;
    EXPECT_EQ(*extra, expected);

    // Negative int32 in ten bytes, doubles little-endian, the last occurrence of a scalar wins.
    auto state = rpc::decode_runtime_state(
        bytes({0x08, 0x01, 0x08}) + repeat(0xFD, 1) + repeat(0xFF, 8) +
        bytes({0x01, 0x10, 0x05, 0x19, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x32, 0x02, 'o', 'k'}));
    // status appears twice, first 1 and then -3 in ten sign-extended bytes, and the second is
    // kept; 0x19 is field 3 as fixed64, whose eight bytes are 1.5 in little-endian order.
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_EQ(state->status, -3);
    EXPECT_EQ(state->cycle_count, 5u);
    EXPECT_EQ(state->last_cycle_ms, 1.5);
    EXPECT_EQ(state->error_message, "ok");

    // A message field that occurs twice is merged.
    auto merged =
        rpc::decode_deploy_response(bytes({0x1A, 0x02, 0x08, 0x01, 0x1A, 0x02, 0x10, 0x05}));
    // The two occurrences of new_state set different fields, status 1 and then cycle_count 5, and
    // both survive, so the second merges into the first instead of replacing it.
    ASSERT_TRUE(merged.ok()) << merged.error();
    EXPECT_TRUE(merged->has_new_state);
    EXPECT_EQ(merged->new_state.status, 1);
    EXPECT_EQ(merged->new_state.cycle_count, 5u);

    // In the oneof a later member replaces an earlier one; field numbers above 9 are skipped.
    auto force = rpc::decode_force_response(bytes(
        {0x08, 0x01, 0x1A, 0x0B, 0x1A, 0x09, 0x10, 0x07, 0x2A, 0x03, 'a', 'b', 'c', 0x50, 0x01}));
    // The inner VariableValue is nine bytes: int_value 7 (0x10 0x07), then string_value "abc"
    // (0x2A), then field 10 (0x50), which is skipped; only the string remains.
    ASSERT_TRUE(force.ok()) << force.error();
    EXPECT_TRUE(force->success);
    EXPECT_EQ(force->current.current, rpc::VariableValue::of_string("abc"));
}

// Each case wraps a member's bytes as VariableUpdate.current (field 3) inside
// ForceResponse.current (field 3) and checks which member is set and its value; a one-byte length
// suffices because every wrapped message stays under 128 bytes.
TEST(GrpcCodec, EveryOneofMemberDecodes) {
    using M = rpc::VariableValue::Member;
    struct Case {
        std::string member_bytes;
        M member;
        std::int64_t integer;
    };
    // Unsigned members take as many varint bytes as their value needs: 255 takes two, 65535 three
    // and 4294967295 five, while time_value -1 takes ten like any negative int32.
    const std::vector<Case> cases = {
        {bytes({0x08, 0x01}), M::bool_value, 0},
        {bytes({0x10, 0x7F}), M::int_value, 127},
        {bytes({0x18, 0x2A}), M::dint_value, 42},
        {bytes({0x30, 0xFF, 0x01}), M::byte_value, 255},
        {bytes({0x38, 0xFF, 0xFF, 0x03}), M::word_value, 65535},
        {bytes({0x40}) + repeat(0xFF, 9) + bytes({0x01}), M::time_value, -1},
        {bytes({0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), M::dword_value, 4294967295},
    };
    for (const auto& c : cases) {
        const std::string update =
            bytes({0x1A, static_cast<int>(c.member_bytes.size())}) + c.member_bytes;
        const std::string response = bytes({0x1A, static_cast<int>(update.size())}) + update;
        auto r = rpc::decode_force_response(response);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->current.current.member, c.member);
        // Only the bool case is read from the boolean field; every other member is read as an
        // integer, so the 0 given for the bool case is never compared.
        if (c.member == M::bool_value)
            EXPECT_TRUE(r->current.current.boolean);
        else
            EXPECT_EQ(r->current.current.integer, c.integer);
    }
}

// Each case names the message to decode and the error text after the common prefix; a field path
// lists the failing field first and then each enclosing field outward.
TEST(GrpcCodec, DecodingErrorsNameTheFieldPathAndTheReason) {
    const std::string prefix = "failed to decode Protobuf message: ";
    struct Case {
        const char* what;
        int message;  // 0 RuntimeState, 1 DeployResponse, 2 ForceResponse
        std::string input;
        std::string error;
    };
    // A key of 0x80 0x80 0x80 0x80 0x10 carries 0x10 << 28 = 4294967296, past 32 bits. A varint
    // has at most ten bytes and its tenth byte may hold only the 64th bit, so an eleventh byte or
    // a tenth byte of 0x02 is refused. Buffer underflow means the input ends before a declared
    // length; delimited length exceeded means a field runs past its enclosing message although the
    // input still has the bytes.
    const std::vector<Case> cases = {
        {"wrong wire type in a nested message", 1, bytes({0x1A, 0x02, 0x0A, 0x00}),
         "RuntimeState.status: DeployResponse.new_state: invalid wire type: LengthDelimited "
         "(expected Varint)"},
        {"wrong wire type of a double", 0, bytes({0x18, 0x00}),
         "RuntimeState.last_cycle_ms: invalid wire type: Varint (expected SixtyFourBit)"},
        {"wrong wire type of a message field", 1, bytes({0x18, 0x00}),
         "DeployResponse.new_state: invalid wire type: Varint (expected LengthDelimited)"},
        {"wrong wire type of a string", 2, bytes({0x15, 0, 0, 0, 0}),
         "ForceResponse.error_message: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"group for a bool", 1, bytes({0x0B, 0x0C}),
         "DeployResponse.success: invalid wire type: StartGroup (expected Varint)"},
        {"end group for a bool", 1, bytes({0x0C}),
         "DeployResponse.success: invalid wire type: EndGroup (expected Varint)"},
        {"oneof member", 2, bytes({0x1A, 0x04, 0x1A, 0x02, 0x20, 0x00}),
         "VariableValue.value: VariableUpdate.current: ForceResponse.current: invalid wire type: "
         "Varint (expected ThirtyTwoBit)"},
        {"wire type 6", 0, bytes({0x0E}), "invalid wire type value: 6"},
        {"wire type 7 inside", 1, bytes({0x1A, 0x01, 0x0F}),
         "DeployResponse.new_state: invalid wire type value: 7"},
        {"field number 0", 0, bytes({0x00}), "invalid tag value: 0"},
        {"key above 32 bits", 0, bytes({0x80, 0x80, 0x80, 0x80, 0x10}),
         "invalid key value: 4294967296"},
        {"key cut off", 0, bytes({0x80}), "invalid varint"},
        {"value cut off", 0, bytes({0x08, 0x80}), "RuntimeState.status: invalid varint"},
        {"eleven-byte varint", 0, bytes({0x10}) + repeat(0xFF, 10) + bytes({0x01}),
         "RuntimeState.cycle_count: invalid varint"},
        {"tenth byte beyond 64 bits", 0, bytes({0x10}) + repeat(0xFF, 9) + bytes({0x02}),
         "RuntimeState.cycle_count: invalid varint"},
        {"double cut off", 0, bytes({0x19, 1, 2, 3}),
         "RuntimeState.last_cycle_ms: buffer underflow"},
        {"float cut off", 2, bytes({0x1A, 0x05, 0x1A, 0x03, 0x25, 0x00, 0x00}),
         "VariableValue.value: VariableUpdate.current: ForceResponse.current: buffer underflow"},
        {"string longer than the bytes", 0, bytes({0x32, 0x05, 'a', 'b'}),
         "RuntimeState.error_message: buffer underflow"},
        {"huge declared length", 0, bytes({0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}),
         "RuntimeState.error_message: buffer underflow"},
        {"message longer than the bytes", 1, bytes({0x1A, 0x03, 0x08, 0x01}),
         "DeployResponse.new_state: buffer underflow"},
        {"field running past its message", 1, bytes({0x1A, 0x01, 0x08, 0x01}),
         "DeployResponse.new_state: delimited length exceeded"},
        {"unknown fixed64 cut off", 0, bytes({0x39, 1, 2}), "buffer underflow"},
        {"unknown bytes cut off", 0, bytes({0x3A, 0x02, 1}), "buffer underflow"},
        {"stray end group", 0, bytes({0x3C}), "unexpected end group tag"},
        {"end group of another field", 0, bytes({0x3B, 0x44}), "unexpected end group tag"},
        {"groups nested past the limit", 0, repeat(0x3B, 101), "recursion limit reached"},
        {"string not UTF-8", 0, bytes({0x32, 0x02, 0xC3, 0x28}),
         "RuntimeState.error_message: invalid string value: data is not UTF-8 encoded"},
        {"oneof string not UTF-8", 2, bytes({0x1A, 0x05, 0x1A, 0x03, 0x2A, 0x01, 0xFF}),
         "VariableValue.value: VariableUpdate.current: ForceResponse.current: invalid string "
         "value: data is not UTF-8 encoded"},
    };
    for (const auto& c : cases) {
        std::string error;
        switch (c.message) {
            case 0:
                error = rpc::decode_runtime_state(c.input).error();
                break;
            case 1:
                error = rpc::decode_deploy_response(c.input).error();
                break;
            default:
                error = rpc::decode_force_response(c.input).error();
                break;
        }
        EXPECT_EQ(error, prefix + c.error) << c.what;
    }
    // The limit counts levels: a hundred nested groups, each closed, are still skipped.
    EXPECT_TRUE(rpc::decode_runtime_state(repeat(0x3B, 100) + repeat(0x3C, 100)).ok());
    // A ten-byte varint whose last byte holds only the 64th bit is valid.
    EXPECT_TRUE(rpc::decode_runtime_state(bytes({0x10}) + repeat(0xFF, 9) + bytes({0x01})).ok());
}
