// The display text of a gRPC status.

#include <gtest/gtest.h>

#include "brannox/grpc/client.hpp"

namespace rpc = brannox::rpc;

// status_display renders the numeric code by its gRPC name, with a code outside the known range,
// such as 42, shown as Unknown. The message appears as a quoted, escaped string, the details as a
// byte string, and the metadata pairs in their given order.
TEST(GrpcStatusText, CodeMessageDetailsAndMetadata) {
    struct Case {
        rpc::RpcStatus status;
        std::string text;
    };
    // In the third case the quote, backslash, newline and tab of the message come back escaped,
    // and in the details the zero byte prints as \0 while 0x01 and 0xff print as hex escapes.
    const std::vector<Case> cases = {
        {{9, "not running", "", {}},
         R"(status: FailedPrecondition, message: "not running", details: b"", metadata: {})"},
        {{1, "Timeout expired", "", {}},
         R"(status: Cancelled, message: "Timeout expired", details: b"", metadata: {})"},
        {{14,
          "say \"hi\"\\\n\t",
          std::string("\x00\x01\xff\"ok", 6),
          {{"x-reason", "busy"}, {"x-id", "7"}}},
         R"(status: Unavailable, message: "say \"hi\"\\\n\t", details: b"\0\x01\xff\"ok", )"
         R"(metadata: {"x-reason": "busy", "x-id": "7"})"},
        // Characters beyond ASCII stay, control characters and bytes that are not UTF-8 are
        // escaped, in the message as in the metadata.
        {{13, "caf\xC3\xA9 \x1b \xC2\x85 \xFF\xC3", "", {{"k", "v\xFE"}}},
         R"(status: Internal, message: "café \u{1b} \u{85} \xff\xc3", details: b"", )"
         R"(metadata: {"k": "v\xfe"})"},
        {{16, "", "", {}}, R"(status: Unauthenticated, message: "", details: b"", metadata: {})"},
        {{42, "", "", {}}, R"(status: Unknown, message: "", details: b"", metadata: {})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rpc::status_display(c.status), c.text);
    // status_code_name gives the bare name for a code, without the rest of the display text.
    EXPECT_STREQ(rpc::status_code_name(0), "Ok");
    EXPECT_STREQ(rpc::status_code_name(4), "DeadlineExceeded");
    EXPECT_STREQ(rpc::status_code_name(8), "ResourceExhausted");
}

TEST(GrpcStatusText, AddressCheck) {
    struct Case {
        const char* address;
        const char* result;  // the target, or the error
        bool ok;
    };
    // Text that cannot be parsed (spaces, a line feed, a bracketed IPv6 host, a port above 65535
    // or not a number, an empty port, empty text) fails as invalid URI. A parsable address with no
    // scheme, another scheme, an upper-case scheme or no host fails as transport error.
    const Case cases[] = {
        {"http://127.0.0.1:50051", "dns:///127.0.0.1:50051", true},
        {"http://127.0.0.1:50051/", "dns:///127.0.0.1:50051", true},
        {"http://runtime.local", "dns:///runtime.local:80", true},
        {"http://user@10.0.0.5:7", "dns:///10.0.0.5:7", true},
        {"http://127.0.0.1 :50051", "invalid URI", false},
        {" http://127.0.0.1:50051", "invalid URI", false},
        {"http://127.0.0.1:50051\n", "invalid URI", false},
        {"http://[::1]:50051", "invalid URI", false},
        {"http://127.0.0.1:65536", "invalid URI", false},
        {"http://127.0.0.1:5x", "invalid URI", false},
        {"http://127.0.0.1:", "invalid URI", false},
        {"", "invalid URI", false},
        {"https://127.0.0.1:50051", "transport error", false},
        {"127.0.0.1:50051", "transport error", false},
        {"HTTP://127.0.0.1:50051", "transport error", false},
        {"http://:50051", "transport error", false},
        {"http://", "transport error", false},
    };
    for (const auto& c : cases) {
        auto r = rpc::channel_target(c.address);
        ASSERT_EQ(r.ok(), c.ok) << c.address;
        // The same column holds the target on success and the error text on failure.
        EXPECT_EQ(c.ok ? *r : r.error(), c.result) << c.address;
    }
}
