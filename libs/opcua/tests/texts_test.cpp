// The text conversions of the OPC UA client: security settings, node ids, status texts,
// endpoint URLs and the two value conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "brannox/opcua/opcua_client.hpp"
#include "brannox/opcua/transport.hpp"

using namespace brannox::opcua;
using nlohmann::json;

// The table shows the parser trims ASCII and non-ASCII spaces, ignores case and underscores, and
// accepts "encrypt" and "signencrypt". Inner spaces, hyphens, unknown words and empty text all
// yield None rather than an error.
TEST(SecuritySettings, ModesByNormalisedText) {
    const std::pair<const char*, MessageSecurityMode> cases[] = {
        {" SignAndEncrypt ", MessageSecurityMode::SignAndEncrypt},
        {"SIGN", MessageSecurityMode::Sign},
        {"Sign_And_Encrypt", MessageSecurityMode::SignAndEncrypt},
        {"encrypt", MessageSecurityMode::SignAndEncrypt},
        {"\u00a0signencrypt\u3000", MessageSecurityMode::SignAndEncrypt},
        {"Sign And Encrypt", MessageSecurityMode::None},
        {"sign-and-encrypt", MessageSecurityMode::None},
        {"signing", MessageSecurityMode::None},
        {"", MessageSecurityMode::None},
        {"None", MessageSecurityMode::None},
    };
    for (const auto& [text, mode] : cases) EXPECT_EQ(parse_security_mode(text), mode) << text;
}

// The table shows a short name matches in any case, either with its own underscores or with none
// at all. An underscore the name lacks, a hyphen or an unknown name gives None. Full URIs match in
// any case.
TEST(SecuritySettings, PoliciesByShortNameOrUriInAnyCase) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"Basic256Sha256", policy::Basic256Sha256},
        {"  basic256sha256", policy::Basic256Sha256},
        {"Aes128_Sha256_RsaOaep", policy::Aes128_Sha256_RsaOaep},
        {"AES128SHA256RSAOAEP", policy::Aes128_Sha256_RsaOaep},
        {"aes256_sha256_rsapss", policy::Aes256_Sha256_RsaPss},
        {"basic128rsa15", policy::Basic128Rsa15},
        {"BASIC256", policy::Basic256},
        {"HTTP://OPCFOUNDATION.ORG/UA/SECURITYPOLICY#AES256_SHA256_RSAPSS",
         policy::Aes256_Sha256_RsaPss},
        {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", policy::Basic256},
        {"Basic256_Sha256", policy::None},
        {"aes256-sha256-rsapss", policy::None},
        {"basic128", policy::None},
        {"", policy::None},
        {"none", policy::None},
        {"http://opcfoundation.org/UA/SecurityPolicy#None", policy::None},
    };
    for (const auto& [text, uri] : cases) EXPECT_EQ(parse_security_policy(text), uri) << text;
}

// Cases with a null error must parse to the given namespace and identifier; the rest must fail
// with exactly that error text. The string field is unused when numeric is set.
TEST(NodeIdText, ParsesAndRefusesAsTheTableSays) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses
        std::uint16_t ns = 0;
        bool numeric = false;
        std::uint32_t number = 0;
        const char* string = "";
    };
    // The table's rules: "ns=" must be lowercase and first, digits take an optional plus and
    // leading zeros, and later semicolons stay in the string. A leading i or s picks the type with
    // or without "=" ("ns=2;i42" is numeric). Any other text is the string itself, and "S=x" stays
    // literal.
    const Case cases[] = {
        {"ns=2;s=Input.5", nullptr, 2, false, 0, "Input.5"},
        {"ns=2;s=Memory.3.7", nullptr, 2, false, 0, "Memory.3.7"},
        {"ns=2;s=a;b", nullptr, 2, false, 0, "a;b"},
        {"ns=2;s=", nullptr, 2, false, 0, ""},
        {"ns=2;", nullptr, 2, false, 0, ""},
        {"ns=0;i=2258", nullptr, 0, true, 2258},
        {"ns=+3;i=+7", nullptr, 3, true, 7},
        {"ns=002;i=0010", nullptr, 2, true, 10},
        {"ns=2;sMotor", nullptr, 2, false, 0, "Motor"},
        {"ns=2;i42", nullptr, 2, true, 42},
        {"ns=2;Input.5", nullptr, 2, false, 0, "Input.5"},
        {"ns=2;S=x", nullptr, 2, false, 0, "S=x"},
        {"ns=65535;i=4294967295", nullptr, 65535, true, 4294967295u},
        {"ns=2;input.5", "invalid digit found in string"},
        {"ns=2;id=5", "invalid digit found in string"},
        {"ns=2;i", "cannot parse integer from empty string"},
        {"ns=2;i=", "cannot parse integer from empty string"},
        {"ns=2;i=+", "invalid digit found in string"},
        {"ns=65536;s=x", "number too large to fit in target type"},
        {"ns=2;i=4294967296", "number too large to fit in target type"},
        {"ns=;s=x", "cannot parse integer from empty string"},
        {"ns=-1;s=x", "invalid digit found in string"},
        {"ns= 2;s=x", "invalid digit found in string"},
        {"ns=+;s=x", "invalid digit found in string"},
        {"ns=2", "missing ;"},
        {"s=Input.5", "missing ns="},
        {"NS=2;s=x", "missing ns="},
        {" ns=2;s=x", "missing ns="},
        {"", "missing ns="},
        {"ns", "missing ns="},
    };
    // ASSERT ends the test at the first wrong outcome, so later cases are then not reported.
    for (const auto& c : cases) {
        auto r = parse_node_id(c.text);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->namespace_index, c.ns) << c.text;
        if (c.numeric) {
            EXPECT_EQ(*r, NodeId::number(c.ns, c.number)) << c.text;
        } else {
            EXPECT_EQ(*r, NodeId::string(c.ns, c.string)) << c.text;
        }
    }
}

// The top 16 bits name the code; unknown ones print as hex with the low bits cleared. Flag bits
// are appended by name. For example, 0x80FF8000 gives "0x80FF0000, StructureChanged". Overflow
// (0x80) shows only when the info type bits (0x400) are set, as 0x480 against 0x80 shows.
TEST(StatusText, NamesFlagsAndUnknownCodes) {
    const std::pair<StatusCode, const char*> cases[] = {
        {0x00000000, "Good"},
        {0x803B0000, "BadNotWritable"},
        {0x80340000, "BadNodeIdUnknown"},
        {0x80AE0000, "BadConnectionClosed"},
        {0x40000000, "Uncertain"},
        {0x00300000, "GoodClamped"},
        {0x00960000, "GoodLocalOverride"},
        {0x80398000, "BadDataEncodingUnsupported, StructureChanged"},
        {0x0000C000, "Good, StructureChanged, SemanticsChanged"},
        {0x00000480, "Good, Overflow"},
        {0x00000680, "Good, LimitHigh, Overflow"},
        {0x40000715, "Uncertain, LimitConstant, MultiValue, Partial, Calculated"},
        {0x00000080, "Good"},  // overflow means nothing without the data-value info type
        {0x80FF0000, "0x80FF0000"},
        {0x80FF8000, "0x80FF0000, StructureChanged"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << std::hex << code;
    // The message follows the name after ": " and is omitted when empty.
    EXPECT_EQ((StatusError{status::BadTimeout, ""}).text(), "BadTimeout");
    EXPECT_EQ((StatusError{status::BadTimeout, "read timed out"}).text(),
              "BadTimeout: read timed out");
}

#ifdef BRANNOX_NODE_MODULES
// Every code node-opcua knows has the same name here.
TEST(StatusText, NamesMatchNodeOpcuasTable) {
    // node-opcua prints every code whose low 16 bits are zero, in hex and by name. `>>>0` makes
    // Bad codes print as unsigned hex instead of negative numbers.
    const std::string command =
        "NODE_PATH='" + std::string(BRANNOX_NODE_MODULES) +
        "' node -e 'const s=require(\"node-opcua-status-code\").StatusCodes;"
        "for (const k of Object.keys(s)) { const c=s[k];"
        " if (typeof c.value===\"number\" && (c.value & 0xFFFF)===0)"
        " console.log((c.value>>>0).toString(16), c.name); }'";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_TRUE(p);
    char line[256];
    int compared = 0;
    while (std::fgets(line, sizeof line, p)) {
        unsigned code = 0;
        char name[200];
        // Lines that are not "hex name" pairs, such as log output, are skipped. %199s keeps the
        // name inside its 200-byte buffer.
        if (std::sscanf(line, "%x %199s", &code, name) != 2) continue;
        auto ours = status_name(code);
        ASSERT_TRUE(ours.has_value()) << name;
        EXPECT_EQ(*ours, name);
        ++compared;
    }
    ::pclose(p);
    // Guards against a run where node printed nothing, which would otherwise pass with zero
    // comparisons.
    EXPECT_GT(compared, 250);
}
#endif

// The table shows the scheme is case-insensitive, the port defaults to 4840, IPv6 brackets are
// dropped from the host and any path is ignored. An empty host, an empty, non-digit or above-65535
// port, an unclosed bracket or another scheme all fail with BadTcpEndpointUrlInvalid.
TEST(EndpointUrl, ParsesOpcTcpUrlsAndRefusesOthers) {
    struct Case {
        const char* url;
        const char* host;  // nullptr: refused
        std::uint16_t port = 0;
    };
    const Case cases[] = {
        {"opc.tcp://127.0.0.1:4841/", "127.0.0.1", 4841},
        {"OPC.TCP://plc.local", "plc.local", 4840},
        {"opc.tcp://[::1]:48010/UA/Server", "::1", 48010},
        {"opc.tcp://host:65535", "host", 65535},
        {"opc.tcp://host:65536", nullptr},
        {"opc.tcp://host:", nullptr},
        {"opc.tcp://host:12a", nullptr},
        {"opc.tcp://:4840", nullptr},
        {"opc.tcp:///path", nullptr},
        {"opc.tcp://[::1", nullptr},
        {"http://127.0.0.1:4840", nullptr},
        {"127.0.0.1:4840", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_endpoint_url(c.url);
        if (!c.host) {
            ASSERT_FALSE(r.ok()) << c.url;
            EXPECT_EQ(r.error().code, status::BadTcpEndpointUrlInvalid) << c.url;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.url;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
    }
}

TEST(EndpointSelection, MatchesPolicyAndModeThenPrefersTheSameUrl) {
    auto endpoint = [](std::string url, MessageSecurityMode mode, std::string_view policy_uri) {
        EndpointDescription e;
        e.endpoint_url = std::move(url);
        e.security_mode = mode;
        e.security_policy_uri = std::string(policy_uri);
        return e;
    };
    const std::vector<EndpointDescription> offered = {
        endpoint("opc.tcp://127.0.0.1:4840", MessageSecurityMode::Sign, policy::Basic256Sha256),
        endpoint("opc.tcp://machine:4840", MessageSecurityMode::None, policy::None),
        endpoint("opc.tcp://PLC.local", MessageSecurityMode::None, policy::None),
    };
    const auto* chosen = select_endpoint(offered, "opc.tcp://plc.local:4840/", policy::None,
                                         MessageSecurityMode::None);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->endpoint_url, "opc.tcp://PLC.local");
    // No URL matches: the first with the policy and mode.
    chosen = select_endpoint(offered, "opc.tcp://127.0.0.1:4840/", policy::None,
                             MessageSecurityMode::None);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->endpoint_url, "opc.tcp://machine:4840");
    // No endpoint offers Basic256, so nothing is selected.
    EXPECT_EQ(select_endpoint(offered, "opc.tcp://127.0.0.1:4840", policy::Basic256,
                              MessageSecurityMode::Sign),
              nullptr);
    // Normalising lowercases the scheme and host, adds port 4840 when none is given and drops a
    // trailing slash.
    EXPECT_EQ(normalize_endpoint_url("OPC.TCP://Host/"), "opc.tcp://host:4840");
    EXPECT_EQ(normalize_endpoint_url("opc.tcp://[::1]:4841/ua/"), "opc.tcp://[::1]:4841/ua");
}

// NaN and infinities become null because JSON cannot hold them. Invalid UTF-8 becomes U+FFFD, and
// a null string becomes "". DateTime is clamped: negative values give 0 and anything past the
// cutoff in the table gives INT64_MAX. StatusCodes, arrays and empty variants become null.
TEST(VariantToJson, ScalarsBecomeJsonArraysAndOthersNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Variant array = Variant::signed_int(BuiltinType::Int32, 1);
    array.array = true;
    Variant null_string;
    // A String variant with no value set.
    null_string.type = BuiltinType::String;
    const std::pair<Variant, json> cases[] = {
        {Variant::boolean(true), json(true)},
        {Variant::signed_int(BuiltinType::SByte, -5), json(-5)},
        {Variant::signed_int(BuiltinType::Int64, INT64_MIN), json(INT64_MIN)},
        {Variant::unsigned_int(BuiltinType::UInt64, UINT64_MAX), json(UINT64_MAX)},
        {Variant::unsigned_int(BuiltinType::UInt32, 4000000000u), json(4000000000u)},
        {Variant::real(BuiltinType::Float, nan), json(nullptr)},
        {Variant::real(BuiltinType::Double, -INFINITY), json(nullptr)},
        {Variant::real(BuiltinType::Float, 2.5), json(2.5)},
        {Variant::string("text"), json("text")},
        {Variant::string("\xff"), json("\xef\xbf\xbd")},
        {null_string, json("")},
        {Variant::signed_int(BuiltinType::DateTime, 0), json(0)},
        {Variant::signed_int(BuiltinType::DateTime, -1), json(0)},
        {Variant::signed_int(BuiltinType::DateTime, 2650467743990000001LL), json(INT64_MAX)},
        {Variant::signed_int(BuiltinType::DateTime, 2650467743990000000LL),
         json(2650467743990000000LL)},
        {Variant::unsigned_int(BuiltinType::StatusCode, 5), json(nullptr)},
        {array, json(nullptr)},
        {Variant{}, json(nullptr)},
    };
    for (const auto& [variant, expected] : cases) {
        const json got = variant_to_json(variant);
        EXPECT_EQ(got, expected) << expected.dump();
        // Checked separately because nlohmann::json compares numbers by value: a signed 5 equals
        // an unsigned 5, so == alone would not catch a wrong sign kind.
        EXPECT_EQ(got.is_number_unsigned(), expected.is_number_unsigned()) << expected.dump();
    }
}

// The type name picks the builtin type. Integer types need a JSON integer (2.0 is refused) within
// range, and unsigned types refuse negatives. Int64 refuses 2^63 as "expected integer". Float
// rounds 16777217 to 16777216, since float keeps 24 significand bits. An empty or unknown name,
// even lowercase "float", yields a Double.
TEST(JsonToVariant, ConvertsByTypeNameWithTheRangeRule) {
    struct Case {
        json value;
        const char* type;
        const char* error;  // nullptr: converts
        BuiltinType variant_type = BuiltinType::Null;
        std::int64_t i = 0;
        std::uint64_t u = 0;
        double d = 0;
    };
    const Case cases[] = {
        {json(true), "Boolean", nullptr, BuiltinType::Boolean, 1},
        {json(1), "Boolean", "expected bool"},
        {json(-32768), "Int16", nullptr, BuiltinType::Int16, -32768},
        {json(70000), "Int16", "value out of range for Int16"},
        {json(-32769), "Int16", "value out of range for Int16"},
        {json(2147483648u), "Int32", "value out of range for Int32"},
        {json(INT64_MIN), "Int64", nullptr, BuiltinType::Int64, INT64_MIN},
        {json(9223372036854775808ull), "Int64", "expected integer"},
        {json(2.5), "Int32", "expected integer"},
        {json(2.0), "Int32", "expected integer"},
        {json("5"), "Int32", "expected integer"},
        {json(65535), "UInt16", nullptr, BuiltinType::UInt16, 0, 65535},
        {json(65536), "UInt16", "value out of range for UInt16"},
        {json(4294967296ull), "UInt32", "value out of range for UInt32"},
        {json(-1), "UInt16", "expected unsigned integer"},
        {json(std::int64_t{5}), "UInt32", nullptr, BuiltinType::UInt32, 0, 5},
        {json(UINT64_MAX), "UInt64", nullptr, BuiltinType::UInt64, 0, UINT64_MAX},
        {json(16777217), "Float", nullptr, BuiltinType::Float, 0, 0, 16777216.0},
        {json(true), "Float", "expected number"},
        {json(1e300), "Double", nullptr, BuiltinType::Double, 0, 0, 1e300},
        {json("abc"), "String", nullptr, BuiltinType::String},
        {json(5), "String", "expected string"},
        {json(5), "", nullptr, BuiltinType::Double, 0, 0, 5.0},
        {json(5), "float", nullptr, BuiltinType::Double, 0, 0, 5.0},
        {json(true), "", "expected number"},
        {json(nullptr), "", "expected number"},
    };
    for (const auto& c : cases) {
        auto r = json_to_variant(c.value, c.type);
        const std::string what = c.value.dump() + " as " + c.type;
        if (c.error) {
            ASSERT_FALSE(r.ok()) << what;
            EXPECT_EQ(r.error(), c.error) << what;
            continue;
        }
        ASSERT_TRUE(r.ok()) << what << ": " << r.error();
        // All three numeric fields are compared, so a stray value left in an unused field also
        // fails. Boolean true is expected in int_value as 1.
        EXPECT_EQ(r->type, c.variant_type) << what;
        EXPECT_EQ(r->int_value, c.i) << what;
        EXPECT_EQ(r->uint_value, c.u) << what;
        EXPECT_EQ(r->real_value, c.d) << what;
        if (c.variant_type == BuiltinType::String) {
            EXPECT_EQ(r->string_value, c.value.get<std::string>());
        }
    }
}
