/*
 * Checks the failure texts of the JSON value reader: scalars out of range or of the wrong kind,
 * lists, optionals and pairs, and the I/O driver and mapping records in object and array form. It
 * also checks a foreign value nested far too deep to recurse through.
 */
#include "brannox/app/record_reader.hpp"

#include <gtest/gtest.h>

#include "brannox/app/io_records.hpp"

namespace brannox::app {
namespace {

using json_read::Json;

// Reads the parsed text as T and answers "<ok>" on success, so one string comparison checks either
// outcome.
template <typename T>
std::string error_of(const char* text) {
    auto r = json_read::read<T>(Json::parse(text));
    return r ? std::string("<ok>") : r.error();
}

struct Case {
    const char* input;
    const char* expected;
};

TEST(RecordReader, ScalarFailureTexts) {
    // A negative number is still an integer, so it fails as a value out of range rather than as a
    // wrong type.
    EXPECT_EQ(error_of<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(error_of<std::uint64_t>("10.5"), "invalid type: floating point `10.5`, expected u64");
    // A float is refused for an integer target even when it is integral, and its text keeps the
    // ".0".
    EXPECT_EQ(error_of<std::uint64_t>("10.0"), "invalid type: floating point `10.0`, expected u64");
    EXPECT_EQ(error_of<std::uint64_t>("1e3"),
              "invalid type: floating point `1000.0`, expected u64");
    // 2^64 is one past the u64 range, so the parser keeps it as a floating point number and it
    // fails as a type. The next case, 2^64 - 1, is accepted.
    EXPECT_EQ(error_of<std::uint64_t>("18446744073709551616"),
              "invalid type: floating point `18446744073709551616.0`, expected u64");
    EXPECT_EQ(error_of<std::uint64_t>("18446744073709551615"), "<ok>");
    EXPECT_EQ(error_of<std::uint32_t>("4294967296"),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(error_of<std::uint16_t>("\"502\""), "invalid type: string \"502\", expected u16");
    EXPECT_EQ(error_of<std::uint8_t>("null"), "invalid type: null, expected u8");
    EXPECT_EQ(error_of<std::string>("true"), "invalid type: boolean `true`, expected a string");
    EXPECT_EQ(error_of<std::string>("[1]"), "invalid type: sequence, expected a string");
    EXPECT_EQ(error_of<bool>("{}"), "invalid type: map, expected a boolean");
    // Quote, backslash and newline escapes read back into a string; in a failure text they are
    // escaped again as they were written.
    EXPECT_EQ(error_of<std::string>("\"a\\\"b\\\\c\\n\""), "<ok>");
    EXPECT_EQ(error_of<std::uint8_t>("\"a\\\"b\\\\\\n\""),
              "invalid type: string \"a\\\"b\\\\\\n\", expected u8");
    // One below the smallest i32.
    EXPECT_EQ(error_of<std::int32_t>("-2147483649"),
              "invalid value: integer `-2147483649`, expected i32");
}

TEST(RecordReader, ListsOptionalsAndPairs) {
    using Pairs = std::optional<std::vector<std::pair<std::string, std::string>>>;
    // Null is refused for a plain list but gives an empty optional for Pairs.
    EXPECT_EQ(error_of<std::vector<std::string>>("null"),
              "invalid type: null, expected a sequence");
    EXPECT_FALSE(json_read::read<Pairs>(Json::parse("null"))->has_value());
    EXPECT_EQ(json_read::read<Pairs>(Json::parse("[]"))->value().size(), 0u);
    // An inner array with one element is too short for a pair, one with three is too long, and a
    // bare string has the wrong type.
    EXPECT_EQ(error_of<Pairs>("[[\"a\"]]"), "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(error_of<Pairs>("[[\"a\",\"b\",\"c\"]]"),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(error_of<Pairs>("[\"ab\"]"),
              "invalid type: string \"ab\", expected a tuple of size 2");
    EXPECT_EQ(error_of<Pairs>("[[\"a\",1]]"), "invalid type: integer `1`, expected a string");
    auto ok = json_read::read<Pairs>(Json::parse("[[\"b.st\",\"x\"],[\"c.st\",\"y\"]]"));
    ASSERT_TRUE(ok);
    EXPECT_EQ((**ok)[1].first, "c.st");
}

TEST(RecordReader, DriverConfigRecord) {
    // Key lookup is case-sensitive, so "Port" counts as a foreign key and port stays missing.
    // 65536 and 256 overflow u16 and u8 by one. In array form, two elements are too few and eleven
    // is one more than the record's members.
    const Case cases[] = {
        {R"({})", "missing field `protocol`"},
        {R"({"protocol":"modbus","host":"h"})", "missing field `port`"},
        {R"({"protocol":"modbus","host":"h","Port":502})", "missing field `port`"},
        {R"({"protocol":"modbus","host":"h","port":65536})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"protocol":"modbus","host":"h","port":502.0})",
         "invalid type: floating point `502.0`, expected u16"},
        {R"({"protocol":"modbus","host":"h","port":1,"unit_id":256})",
         "invalid value: integer `256`, expected u8"},
        {R"({"protocol":"modbus","host":null,"port":1})", "invalid type: null, expected a string"},
        // keys are visited in byte order: `port` before `unit_id`
        {R"({"unit_id":300,"protocol":"modbus","host":"h","port":70000})",
         "invalid value: integer `70000`, expected u16"},
        {R"(["modbus","127.0.0.1"])",
         "invalid length 2, expected struct IoDriverConfig with 10 elements"},
        {R"(["modbus","h",1,0,"",0,0,"","","",""])",
         "invalid length 11, expected fewer elements in array"},
        {R"("modbus")", "invalid type: string \"modbus\", expected struct IoDriverConfig"},
        {R"(null)", "invalid type: null, expected struct IoDriverConfig"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<IoDriverConfig>(c.input), c.expected) << c.input;

    // The largest port and unit_id are accepted, and the foreign "extra" value is skipped whatever
    // it nests. Members not given keep their defaults, as the empty mqtt_client_id shows.
    auto full = json_read::read<IoDriverConfig>(
        Json::parse(R"({"protocol":"modbus","host":"127.0.0.1","port":65535,"unit_id":255,
                        "s7_rack":255,"extra":{"deep":[1,2,3]}})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->port, 65535);
    EXPECT_EQ(full->unit_id, 255);
    EXPECT_EQ(full->mqtt_client_id, "");
    // Three leading elements are enough for the array form, where two were refused.
    auto array = json_read::read<IoDriverConfig>(Json::parse(R"(["modbus","127.0.0.1",502])"));
    ASSERT_TRUE(array);
    EXPECT_EQ(array->port, 502);
}

// IoMapping requires protocol_address. FrontendIoMapping defaults it to the empty string but still
// refuses an explicit null, and it accepts the array form without it.
TEST(RecordReader, MappingRecordsDifferInProtocolAddress) {
    const char* without =
        R"({"variable":"v","direction":"output","address":"0","driver_id":"gpio"})";
    EXPECT_EQ(error_of<IoMapping>(without), "missing field `protocol_address`");
    auto fe = json_read::read<FrontendIoMapping>(Json::parse(without));
    ASSERT_TRUE(fe);
    EXPECT_EQ(fe->protocol_address, "");
    EXPECT_EQ(
        error_of<FrontendIoMapping>(
            R"({"variable":"v","direction":"o","address":"0","driver_id":"g","protocol_address":null})"),
        "invalid type: null, expected a string");
    EXPECT_EQ(error_of<FrontendIoMapping>(R"(["v","o","0","g"])"), "<ok>");
    EXPECT_EQ(error_of<IoMapping>(R"(["v","o","0","g"])"),
              "invalid length 4, expected struct IoMapping with 5 elements");
    // A list fails on its element of the wrong shape, and the text names that element by its own
    // description.
    EXPECT_EQ(error_of<std::vector<IoMapping>>(R"([["v","o","0","g","p"], 5])"),
              "invalid type: integer `5`, expected struct IoMapping");
}

TEST(RecordReader, DeepInputDoesNotRecurse) {
    // A foreign key holding a value nested far deeper than any stack frame budget would allow.
    std::string deep = R"({"protocol":"p","host":"h","port":1,"x":)";
    const int depth = 200000;
    deep.append(depth, '[');
    deep.append(depth, ']');
    deep += "}";
    auto value = Json::parse(deep);
    // The three required members are given, so the read succeeds once the nested value under "x"
    // has been skipped.
    EXPECT_TRUE(json_read::read<IoDriverConfig>(value));
}

}  // namespace
}  // namespace brannox::app
