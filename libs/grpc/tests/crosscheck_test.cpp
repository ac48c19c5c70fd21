// The hand-written codec against libprotobuf's generated code, on seeded random messages and
// on mutations of them: what our decoder accepts, libprotobuf reads alike, and our request bytes
// are exactly the ones libprotobuf writes.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>

#include "brannox/grpc/messages.hpp"
#include "plc_runtime.pb.h"

namespace rpc = brannox::rpc;
namespace pb = plc_runtime;

namespace {

// Deterministic generator: each seed fixes the whole sequence of messages, so a failure reproduces
// on every run.
class Gen {
  public:
    explicit Gen(std::uint32_t seed) : rng_(seed) {}
    // Draws uniformly from 0 to n - 1; n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool coin() { return below(2) == 0; }
    // Values are split so every varint length shows up: a quarter are 0, a quarter below 300 (one
    // or two bytes), and half spread over the whole 64-bit range.
    std::uint64_t u64() {
        switch (below(4)) {
            case 0:
                return 0;
            case 1:
                return static_cast<std::uint64_t>(below(300));
            default:
                return std::uniform_int_distribution<std::uint64_t>()(rng_);
        }
    }
    // Truncating a full-range draw to 32 bits gives a negative value about half the time,
    // exercising the ten-byte sign-extended encoding.
    std::int32_t i32() { return static_cast<std::int32_t>(u64()); }
    // Zero and negative zero differ only in the sign bit; bit_cast of a random word can also yield
    // NaNs and infinities, which the comparison below checks bit for bit.
    double real() {
        switch (below(5)) {
            case 0:
                return 0;
            case 1:
                return -0.0;
            case 2:
                return std::bit_cast<double>(u64());
            default:
                return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        }
    }
    std::string text() {
        // Pieces mix ASCII, quote, backslash, newline, DEL, the empty string and two- to four-byte
        // UTF-8 sequences; each is valid UTF-8, so any concatenation of them is too.
        static const char* pieces[] = {"a",  "relay0",   "\"",           "\\",
                                       "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                       "",   " ",        "\x7F"};
        std::string s;
        for (int n = below(6); n > 0; --n) s += pieces[below(11)];
        return s;
    }
    // Unknown fields beside the known ones, numbered past the message's own.
    void unknowns(google::protobuf::UnknownFieldSet* set) {
        // Zero to two unknown fields, numbered 10 to 29, each with a wire type drawn uniformly
        // from varint, fixed32, fixed64 and length-delimited.
        for (int n = below(3); n > 0; --n) {
            const int field = 10 + below(20);
            switch (below(4)) {
                case 0:
                    set->AddVarint(field, u64());
                    break;
                case 1:
                    set->AddFixed32(field, static_cast<std::uint32_t>(u64()));
                    break;
                case 2:
                    set->AddFixed64(field, u64());
                    break;
                default:
                    set->AddLengthDelimited(field, text());
                    break;
            }
        }
    }
    std::mt19937& rng() { return rng_; }

  private:
    std::mt19937 rng_;
};

void fill(Gen& g, pb::RuntimeState& m) {
    if (g.coin()) m.set_status(g.i32());
    if (g.coin()) m.set_cycle_count(g.u64());
    if (g.coin()) m.set_last_cycle_ms(g.real());
    if (g.coin()) m.set_avg_cycle_ms(g.real());
    if (g.coin()) m.set_max_cycle_ms(g.real());
    if (g.coin()) m.set_error_message(g.text());
    g.unknowns(m.GetReflection()->MutableUnknownFields(&m));
}
void fill(Gen& g, pb::VariableValue& m) {
    // Draw 0 leaves the oneof unset, so about one value in ten has no member.
    switch (g.below(10)) {
        case 1:
            m.set_bool_value(g.coin());
            break;
        case 2:
            m.set_int_value(g.i32());
            break;
        case 3:
            m.set_dint_value(g.i32());
            break;
        case 4:
            m.set_real_value(static_cast<float>(g.real()));
            break;
        case 5:
            m.set_string_value(g.text());
            break;
        case 6:
            m.set_byte_value(static_cast<std::uint32_t>(g.u64()));
            break;
        case 7:
            m.set_word_value(static_cast<std::uint32_t>(g.u64()));
            break;
        case 8:
            m.set_time_value(g.i32());
            break;
        case 9:
            m.set_dword_value(static_cast<std::uint32_t>(g.u64()));
            break;
        default:
            break;
    }
}
void fill(Gen& g, pb::DeployResponse& m) {
    if (g.coin()) m.set_success(g.coin());
    if (g.coin()) m.set_error_message(g.text());
    if (g.coin()) fill(g, *m.mutable_new_state());
    g.unknowns(m.GetReflection()->MutableUnknownFields(&m));
}
// Unlike the RuntimeState and DeployResponse versions, this one adds no unknown fields.
void fill(Gen& g, pb::ForceResponse& m) {
    if (g.coin()) m.set_success(g.coin());
    if (g.coin()) m.set_error_message(g.text());
    if (g.coin()) {
        auto& u = *m.mutable_current();
        if (g.coin()) u.set_name(g.text());
        if (g.coin()) u.set_type_name(g.text());
        if (g.coin()) fill(g, *u.mutable_current());
        if (g.coin()) u.set_quality(g.text());
        if (g.coin()) u.set_timestamp_us(g.u64());
    }
}

// Compares raw bits: == would treat 0.0 and -0.0 as equal and a NaN as unequal to itself.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

void expect_same(const rpc::RuntimeState& ours, const pb::RuntimeState& theirs) {
    EXPECT_EQ(ours.status, theirs.status());
    EXPECT_EQ(ours.cycle_count, theirs.cycle_count());
    EXPECT_TRUE(same_bits(ours.last_cycle_ms, theirs.last_cycle_ms()));
    EXPECT_TRUE(same_bits(ours.avg_cycle_ms, theirs.avg_cycle_ms()));
    EXPECT_TRUE(same_bits(ours.max_cycle_ms, theirs.max_cycle_ms()));
    EXPECT_EQ(ours.error_message, theirs.error_message());
}
void expect_same(const rpc::DeployResponse& ours, const pb::DeployResponse& theirs) {
    EXPECT_EQ(ours.success, theirs.success());
    EXPECT_EQ(ours.error_message, theirs.error_message());
    EXPECT_EQ(ours.has_new_state, theirs.has_new_state());
    expect_same(ours.new_state, theirs.new_state());
}
void expect_same(const rpc::VariableValue& ours, const pb::VariableValue& theirs) {
    using M = rpc::VariableValue::Member;
    // Relies on Member's numeric values matching libprotobuf's value_case numbers; on a mismatch
    // the ASSERT returns only from this helper, skipping the value comparison.
    ASSERT_EQ(static_cast<int>(ours.member), static_cast<int>(theirs.value_case()));
    switch (ours.member) {
        case M::bool_value:
            EXPECT_EQ(ours.boolean, theirs.bool_value());
            break;
        case M::int_value:
            EXPECT_EQ(ours.integer, theirs.int_value());
            break;
        case M::dint_value:
            EXPECT_EQ(ours.integer, theirs.dint_value());
            break;
        case M::time_value:
            EXPECT_EQ(ours.integer, theirs.time_value());
            break;
        case M::byte_value:
            EXPECT_EQ(ours.integer, theirs.byte_value());
            break;
        case M::word_value:
            EXPECT_EQ(ours.integer, theirs.word_value());
            break;
        case M::dword_value:
            EXPECT_EQ(ours.integer, theirs.dword_value());
            break;
        case M::real_value:
            EXPECT_EQ(std::bit_cast<std::uint32_t>(ours.real),
                      std::bit_cast<std::uint32_t>(theirs.real_value()));
            break;
        case M::string_value:
            EXPECT_EQ(ours.text, theirs.string_value());
            break;
        case M::none:
            break;
    }
}
void expect_same(const rpc::ForceResponse& ours, const pb::ForceResponse& theirs) {
    EXPECT_EQ(ours.success, theirs.success());
    EXPECT_EQ(ours.error_message, theirs.error_message());
    EXPECT_EQ(ours.has_current, theirs.has_current());
    // current() of an absent field is libprotobuf's default instance, so when has_current is false
    // our decoder must leave current at its defaults too.
    const auto& u = theirs.current();
    EXPECT_EQ(ours.current.name, u.name());
    EXPECT_EQ(ours.current.type_name, u.type_name());
    EXPECT_EQ(ours.current.has_current, u.has_current());
    expect_same(ours.current.current, u.current());
    EXPECT_EQ(ours.current.quality, u.quality());
    EXPECT_EQ(ours.current.timestamp_us, u.timestamp_us());
}

// Applies one to three edits at a random offset: flip one bit, cut the string there, insert one
// random byte, or duplicate up to five bytes starting there. On an empty string the offset is 0
// and only inserting a byte changes it.
std::string mutate(Gen& g, std::string s) {
    for (int n = 1 + g.below(3); n > 0; --n) {
        const std::size_t at =
            s.empty() ? 0 : static_cast<std::size_t>(g.below(static_cast<int>(s.size())));
        switch (g.below(4)) {
            case 0:
                if (!s.empty()) s[at] = static_cast<char>(s[at] ^ (1 << g.below(8)));
                break;
            case 1:
                s.resize(at);
                break;
            case 2:
                s.insert(at, 1, static_cast<char>(g.below(256)));
                break;
            default:
                s.insert(at, s.substr(at, static_cast<std::size_t>(g.below(6))));
                break;
        }
    }
    return s;
}

// Decodes `wire` both ways; whenever ours accepts, theirs must accept and agree.
template <typename Theirs, typename Decode>
bool check(const std::string& wire, Decode decode) {
    // Only one direction is checked: when ours refuses, the function returns false and nothing is
    // compared with libprotobuf.
    auto ours = decode(wire);
    if (!ours.ok()) return false;
    Theirs theirs;
    EXPECT_TRUE(theirs.ParseFromString(wire)) << "we accepted what libprotobuf refuses";
    // Acceptance alone is not enough; every decoded field must match what libprotobuf read.
    expect_same(*ours, theirs);
    return true;
}

template <typename Theirs, typename Decode>
void run(std::uint32_t seed, Decode decode) {
    Gen g(seed);
    int accepted_mutants = 0;
    for (int i = 0; i < 2000; ++i) {
        Theirs m;
        fill(g, m);
        const std::string wire = m.SerializeAsString();
        EXPECT_TRUE(check<Theirs>(wire, decode)) << "refused a well-formed message";
        // The bool result adds 1 for each mutant that ours accepts.
        for (int k = 0; k < 4; ++k) accepted_mutants += check<Theirs>(mutate(g, wire), decode);
        // Stops at the first failure so one mismatch does not repeat through the remaining rounds.
        if (::testing::Test::HasFailure()) return;
    }
    // At least one mutant must be accepted, or the mutant checks would have compared nothing at
    // all.
    EXPECT_GT(accepted_mutants, 0);
}

}  // namespace

// Each message type gets its own seed, so its sequence does not depend on the others.
TEST(GrpcCrossCheck, DecodersAgreeWithLibprotobuf) {
    run<pb::RuntimeState>(1, rpc::decode_runtime_state);
    run<pb::DeployResponse>(2, rpc::decode_deploy_response);
    run<pb::ForceResponse>(3, rpc::decode_force_response);
}

TEST(GrpcCrossCheck, RequestBytesEqualLibprotobufs) {
    Gen g(4);
    for (int i = 0; i < 2000; ++i) {
        // The same two strings feed several requests: a as bytecode, start config and unforce
        // name, b as deploy config and force name.
        const std::string a = g.text(), b = g.text();
        pb::DeployRequest d;
        d.set_bytecode(a);
        d.set_config_json(b);
        EXPECT_EQ(rpc::encode(rpc::DeployRequest{a, b}), d.SerializeAsString());
        pb::StartRequest s;
        s.set_config_json(a);
        EXPECT_EQ(rpc::encode(rpc::StartRequest{a}), s.SerializeAsString());
        pb::UnforceRequest u;
        u.set_name(a);
        EXPECT_EQ(rpc::encode(rpc::UnforceRequest{a}), u.SerializeAsString());

        pb::ForceRequest f;
        f.set_name(b);
        rpc::VariableValue v;
        switch (g.below(5)) {
            case 0: {
                const bool x = g.coin();
                f.mutable_value()->set_bool_value(x);
                v = rpc::VariableValue::of_bool(x);
                break;
            }
            case 1: {
                const auto x = g.i32();
                f.mutable_value()->set_dint_value(x);
                v = rpc::VariableValue::of_dint(x);
                break;
            }
            case 2: {
                const auto x = static_cast<float>(g.real());
                f.mutable_value()->set_real_value(x);
                v = rpc::VariableValue::of_real(x);
                break;
            }
            case 3: {
                const auto x = g.text();
                f.mutable_value()->set_string_value(x);
                v = rpc::VariableValue::of_string(x);
                break;
            }
            // An empty value message with no member set must encode just as ours does for a
            // default rpc::VariableValue.
            default:
                f.mutable_value();
                break;
        }
        // Encoding is compared byte for byte, so field order and which defaults are left out must
        // match libprotobuf exactly.
        EXPECT_EQ(rpc::encode(rpc::ForceRequest{b, v}), f.SerializeAsString());
    }
}
