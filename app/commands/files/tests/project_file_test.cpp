/*
 * Tests the project-file readers and writers: the text reader parse_project_file, the value reader
 * project_file_from_value, which takes an already parsed nlohmann JSON value, and the pretty and
 * compact writers. Round trips through both readers must give back the same ProjectFile. The
 * writers' layout, escaping and dropping of absent members are pinned byte for byte. Failure cases
 * pin the exact error text: from the text reader it ends with a line and column, and from the
 * value reader it has no position.
 */
#include "brannox/app/files/project_file.hpp"
#include "brannox/testing/comma_locale.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace brannox::app;

namespace {

// Fills every member with a value a writer could lose: file text with quotes, a backslash, a tab,
// newlines, a control byte and non-ASCII bytes; a repeated watch entry; a repeated breakpoint
// line; and an empty but present target_ip.
ProjectFile full_project() {
    ProjectFile p;
    p.version = "0.4";
    p.files = {{"main.st", "/p/main.st", "PROGRAM Main\n\tx := \"a\\b\";\nEND_PROGRAM", true},
               {"lib.st", "/p/lib.st", "\x01 \xC3\xA9 \xE2\x80\x94 /", false}};
    // Built positionally from ten values, the same count the value reader demands of
    // IoDriverConfig's array form.
    p.io_config = IoDriverConfig{"modbus", "127.0.0.1", 502, 1, "", 0, 2, "pre", "", ""};
    p.io_mappings = {{"relay0", "output", "0", "gpio", "GPIO0"}};
    p.scan_cycle_ms = 10;
    p.max_cycle_ms = 100;
    p.ai_settings = ProjectAiSettings{"ollama", "llama3", false, "localhost:11434"};
    p.watch_list = {"x", "x"};
    // A breakpoint is a file name with its list of lines. The round trip must keep the repeated 3
    // and the order 7, 3, 3.
    p.breakpoints = {{"main.st", {7, 3, 3}}};
    // An empty string inside the optional, which must stay distinct from an absent target_ip
    // through both writers.
    p.target_ip = "";
    p.scada_url = "http://scada";
    p.created_at = "2026-01-02T03:04:05.678Z";
    return p;
}

// Gives the reader's error text, or "<ok>" when parsing succeeds, so one EXPECT_EQ catches both a
// wrong message and an input that parses when it should not.
std::string parse_error(const std::string& text) {
    auto r = parse_project_file(text);
    return r ? std::string("<ok>") : r.error();
}

std::string value_error(const std::string& text) {
    // nlohmann::json::parse runs first and throws on malformed text, so only well-formed JSON
    // reaches the value reader, whose messages carry no line or column.
    auto r = project_file_from_value(nlohmann::json::parse(text));
    return r ? std::string("<ok>") : r.error();
}

// A project file text of one member per line; `line4` replaces the scan_cycle_ms line.
std::string lines(const std::string& version_line, const std::string& line4,
                  const std::string& extra = "") {
    return "{\n" + version_line + "  \"files\": [],\n" + line4 + "  \"max_cycle_ms\": 100,\n" +
           extra + "  \"created_at\": \"t\"\n}";
}

}  // namespace

TEST(ProjectFile, FullRoundTripThroughTextAndValue) {
    const ProjectFile p = full_project();
    const std::string pretty = project_file_pretty(p);
    // The pretty text goes back through the text reader, and the compact text goes through
    // nlohmann to the value reader. Both must give the original.
    auto back = parse_project_file(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, p);
    auto from_value = project_file_from_value(nlohmann::json::parse(project_file_compact(p)));
    ASSERT_TRUE(from_value) << from_value.error();
    EXPECT_EQ(*from_value, p);
    // Writing the re-read project gives the same bytes as writing the original.
    EXPECT_EQ(project_file_compact(*back), project_file_compact(p));
}

TEST(ProjectFile, PrettyLayout) {
    ProjectFile p;
    p.version = "0.4";
    p.files = {{"a.st", "a.st", "x\n", false}};
    p.scan_cycle_ms = 10;
    p.max_cycle_ms = 100;
    p.breakpoints = {{"a.st", {3}}};
    p.created_at = "t";
    // Pretty output indents by two spaces per level, puts each array element on its own line, and
    // writes a breakpoint as a two-element array of name and lines. Unset optionals and the empty
    // io_mappings and watch_list are left out.
    EXPECT_EQ(project_file_pretty(p),
              "{\n"
              "  \"version\": \"0.4\",\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"name\": \"a.st\",\n"
              "      \"path\": \"a.st\",\n"
              "      \"content\": \"x\\n\",\n"
              "      \"is_active\": false\n"
              "    }\n"
              "  ],\n"
              "  \"scan_cycle_ms\": 10,\n"
              "  \"max_cycle_ms\": 100,\n"
              "  \"breakpoints\": [\n"
              "    [\n"
              "      \"a.st\",\n"
              "      [\n"
              "        3\n"
              "      ]\n"
              "    ]\n"
              "  ],\n"
              "  \"created_at\": \"t\"\n"
              "}");
    // The same members in the same order, with no whitespace. The newline in content stays
    // escaped.
    EXPECT_EQ(project_file_compact(p),
              R"({"version":"0.4","files":[{"name":"a.st","path":"a.st","content":"x\n",)"
              R"("is_active":false}],"scan_cycle_ms":10,"max_cycle_ms":100,)"
              R"("breakpoints":[["a.st",[3]]],"created_at":"t"})");
}

TEST(ProjectFile, EscapesOnlyWhatJsonNeeds) {
    ProjectFile p;
    // Thirteen bytes given with an explicit length: quote, backslash, slash, the five control
    // characters that have short escapes, two other control bytes, and three bytes from 0x7f up.
    p.created_at = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9", 13);
    const std::string c = project_file_compact(p);
    EXPECT_NE(c.find(R"("created_at":"\"\\/\b\f\n\r\t\u0001\u001f)"
                     "\x7f\xC3\xA9\"}"),
              std::string::npos)
        << c;
}

TEST(ProjectFile, DefaultsAndNulls) {
    // Only the required members: written back with exactly those five.
    auto p = parse_project_file(
        R"({"version":"","files":[],"scan_cycle_ms":0,"max_cycle_ms":0,"created_at":"t",)"
        R"("execution_mode":"sim","target_kind":"ws","execution_mode":1,)"
        R"("io_config":null,"ai_settings":null,"target_ip":null,"scada_url":null})");
    ASSERT_TRUE(p) << p.error();
    // execution_mode and target_kind are not kept, and repeating one of them is accepted, unlike a
    // repeated files. Null for io_config, ai_settings, target_ip or scada_url reads as absent, so
    // the writer leaves all four out.
    EXPECT_EQ(project_file_compact(*p),
              R"({"version":"","files":[],"scan_cycle_ms":0,"max_cycle_ms":0,"created_at":"t"})");

    // Left-out booleans are false; an empty target_ip stays present.
    p = parse_project_file(
        R"({"version":"0.4","files":[["a","b","c"],{"name":"n","path":"p","content":""}],)"
        R"("scan_cycle_ms":1,"max_cycle_ms":2,"created_at":"t","target_ip":"",)"
        R"("ai_settings":{"provider":"claude","model":"m","ollama_endpoint":"e"}})");
    ASSERT_TRUE(p) << p.error();
    // A files entry may be a three-element array of name, path and content, or an object. In both
    // forms a missing is_active reads as false.
    EXPECT_FALSE(p->files[0].is_active);
    EXPECT_FALSE(p->files[1].is_active);
    ASSERT_TRUE(p->ai_settings);
    EXPECT_FALSE(p->ai_settings->streaming);
    EXPECT_EQ(p->target_ip, std::optional<std::string>(""));
    // The writer always writes these booleans, even when they are false, and keeps the empty
    // target_ip.
    const std::string written = project_file_pretty(*p);
    EXPECT_NE(written.find("\"streaming\": false"), std::string::npos);
    EXPECT_NE(written.find("\"is_active\": false"), std::string::npos);
    EXPECT_NE(written.find("\"target_ip\": \"\""), std::string::npos);

    // The whole project as the array of its twelve members.
    p = parse_project_file(R"(["0.4",[],null,[],10,100,null,[],[],null,null,"t"])");
    // Array order: version, files, io_config, io_mappings, scan_cycle_ms, max_cycle_ms,
    // ai_settings, watch_list, breakpoints, target_ip, scada_url, created_at.
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->scan_cycle_ms, 10u);
}

TEST(ProjectFile, TextReaderFailures) {
    // The version line most cases share. Passing "" instead removes it and shifts every later line
    // up one.
    const std::string v = "  \"version\": \"0.4\",\n";
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {lines(v, "  \"scan_cycle_ms\": -1,\n"),
         "invalid value: integer `-1`, expected u64 at line 4 column 21"},
        {lines(v, "  \"scan_cycle_ms\": 10.5,\n"),
         "invalid type: floating point `10.5`, expected u64 at line 4 column 23"},
        {lines(v, "  \"scan_cycle_ms\": 1e3,\n"),
         "invalid type: floating point `1000.0`, expected u64 at line 4 column 22"},
        {lines(v, "  \"scan_cycle_ms\": 18446744073709551616,\n"),
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 4 column 39"},
        {lines(v, "  \"scan_cycle_ms\": \"10\",\n"),
         "invalid type: string \"10\", expected u64 at line 4 column 23"},
        {lines(v, "  \"scan_cycle_ms\": [1],\n"),
         "invalid type: sequence, expected u64 at line 4 column 19"},
        {lines("", "  \"scan_cycle_ms\": 1,\n"), "missing field `version` at line 6 column 1"},
        {lines("  \"Version\": \"0.4\",\n", "  \"scan_cycle_ms\": 1,\n"),
         "missing field `version` at line 7 column 1"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n", "  \"files\" : [],\n"),
         "duplicate field `files` at line 6 column 10"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n", "  \"watch_list\": null,\n"),
         "invalid type: null, expected a sequence at line 6 column 20"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n", "  \"breakpoints\": [[\"a\", [4294967296]]],\n"),
         "invalid value: integer `4294967296`, expected u32 at line 6 column 35"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n", "  \"breakpoints\": [[\"a\"]],\n"),
         "invalid length 1, expected a tuple of size 2 at line 6 column 23"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n", "  \"breakpoints\": [[\"a\", [], 1]],\n"),
         "trailing characters at line 6 column 29"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n", "  \"x\": [1,],\n"),
         "expected value at line 6 column 11"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n", "  \"x\": {\"a\": 1,},\n"),
         "key must be a string at line 6 column 16"},
        {R"({"version":"0.4","files":[{"name":"a","path":"b","content":"c","is_active":null}]})",
         "invalid type: null, expected a boolean at line 1 column 79"},
        {R"(["0.4",[],null,[],10,100])",
         "invalid length 11, expected struct ProjectFile with 12 elements at line 1 column 25"},
        {R"(["0.4"])",
         "invalid length 1, expected struct ProjectFile with 12 elements at line 1 column 7"},
        {R"(["0.4",[],null,[],10,100,null,[],[],null,null,"t",1])",
         "trailing characters at line 1 column 51"},
        {R"(["0.4",[],null,[],10,100,null,[],[],null,null,"t",])",
         "trailing comma at line 1 column 51"},
        {R"({"version":"0.4","files":[{"name":"a","path":"b"}]})",
         "missing field `content` at line 1 column 49"},
        {R"({"version":"0.4","files":[],"io_config":{"protocol":"m","host":"h","port":70000}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 79"},
        {lines(v, "  \"scan_cycle_ms\": 1,\n") + "\n \t x",
         "trailing characters at line 8 column 4"},
        {"\xEF\xBB\xBF" + lines(v, "  \"scan_cycle_ms\": 1,\n"),
         "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n", "EOF while parsing a value at line 2 column 0"},
        {"7", "invalid type: integer `7`, expected struct ProjectFile at line 1 column 1"},
        {R"({"version":"0.4")", "EOF while parsing an object at line 1 column 16"},
        {R"({"version":"0.4",)", "EOF while parsing a value at line 1 column 17"},
        {R"({"version":"0.4",})", "trailing comma at line 1 column 18"},
        {R"({"version" "0.4"})", "expected `:` at line 1 column 12"},
        {R"({"version":"0.4" "files":[]})", "expected `,` or `}` at line 1 column 18"},
        {R"({"version":"0.4","files":[} )", "expected value at line 1 column 27"},
        {R"({"version":"0.)", "EOF while parsing a string at line 1 column 14"},
        {R"({"version":"a\qb"})", "invalid escape at line 1 column 15"},
        {"{\"version\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a "
         "string at line 1 column 14"},
        {R"({"version":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
        {R"({"version":"\ud800x"})", "unexpected end of hex escape at line 1 column 18"},
        {R"({"version":"0.4","files":[],"x":nul})", "expected ident at line 1 column 36"},
        {R"({"version":"0.4","files":[],"x":01})", "invalid number at line 1 column 34"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":1e999})",
         "number out of range at line 1 column 49"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":-})", "invalid number at line 1 column 46"},
    };
    // The column is that of the last character read: in `  "scan_cycle_ms": 10.5,` the value
    // starts at column 20 and its final digit is column 23. The cases pin these rules. An
    // exponent, or a whole number one past the u64 maximum, reads as floating point (1e3 is quoted
    // as 1000.0). Keys are case-sensitive, so Version is skipped and version is missing. A
    // repeated known key fails. Null is refused where a list or boolean is required. Skipped
    // members must still be valid JSON. A byte-order mark fails, and so does any non-whitespace
    // after the closing brace.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Skipped members have no depth limit: a member nested 200000 levels deep, once as arrays and once
// as objects, must not stop the project from being read.
TEST(ProjectFile, DeeplyNestedForeignValueIsSkipped) {
    const std::size_t depth = 200000;
    std::string deep = std::string(depth, '[') + std::string(depth, ']');
    std::string text = R"({"version":"0.4","files":[],"scan_cycle_ms":1,"max_cycle_ms":2,)"
                       R"("created_at":"t","deep":)" +
                       deep + "}";
    auto p = parse_project_file(text);
    EXPECT_TRUE(p) << p.error();
    std::string objects;
    // Each level opens an object with key a. The innermost value is 1, and depth closing braces
    // follow it.
    for (std::size_t k = 0; k < depth; ++k) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    p = parse_project_file(R"({"version":"0.4","files":[],"scan_cycle_ms":1,"max_cycle_ms":2,)"
                           R"("created_at":"t","deep":)" +
                           objects + "}");
    EXPECT_TRUE(p) << p.error();
}

// The value reader starts from a parsed tree, so its messages have no position, and some differ
// from the text reader's. Surplus array elements give "expected fewer elements in array" instead
// of trailing characters. 10.0 is still floating point and is refused as a u64.
TEST(ProjectFile, ValueReaderFailures) {
    struct Case {
        std::string json;
        std::string error;
    } cases[] = {
        // Keys are met in byte order: ai_settings before scan_cycle_ms.
        {R"({"version":"0.4","files":[],"scan_cycle_ms":"10","max_cycle_ms":1,"created_at":"t",)"
         R"("ai_settings":{"model":"m","ollama_endpoint":"e"}})",
         "missing field `provider`"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":-1,"max_cycle_ms":1,"created_at":"t"})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":10.0,"max_cycle_ms":1,"created_at":"t"})",
         "invalid type: floating point `10.0`, expected u64"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":1,"max_cycle_ms":1})",
         "missing field `created_at`"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":1,"max_cycle_ms":1,"created_at":"t",)"
         R"("io_config":["m","h",1,0,"",0,0,"","","",1]})",
         "invalid length 11, expected fewer elements in array"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":1,"max_cycle_ms":1,"created_at":"t",)"
         R"("io_config":["m","h"]})",
         "invalid length 2, expected struct IoDriverConfig with 10 elements"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":1,"max_cycle_ms":1,"created_at":"t",)"
         R"("breakpoints":[["a",[],1]]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"version":"0.4","files":[],"scan_cycle_ms":1,"max_cycle_ms":1,"created_at":"t",)"
         R"("io_mappings":[{"variable":"v","direction":"d","address":"a","driver_id":"g"}]})",
         "missing field `protocol_address`"},
        {R"({"version":null})", "invalid type: null, expected a string"},
        {R"("p")", "invalid type: string \"p\", expected struct ProjectFile"},
    };
    for (const auto& c : cases) EXPECT_EQ(value_error(c.json), c.error) << c.json;
}

// The desktop window takes the user's locale for the whole process; a decimal comma there must
// not change the number a failure text quotes.
TEST(ProjectFile, NumbersInFailureTextsDoNotFollowTheLocale) {
    std::string a, b;
    {
        // The comma locale lasts only for this block. Both texts are captured inside it, and the
        // assertions run after the previous locale is back.
        brannox::testing::CommaLocale comma;
        if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma can be built here";
        const std::string v = "  \"version\": \"0.4\",\n";
        a = parse_error(lines(v, "  \"scan_cycle_ms\": 10.5,\n"));
        b = parse_error(lines(v, "  \"scan_cycle_ms\": 2.5e-1,\n"));
    }
    EXPECT_EQ(a, "invalid type: floating point `10.5`, expected u64 at line 4 column 23");
    // A number written with an exponent is quoted in plain notation with a point, so 2.5e-1
    // becomes 0.25.
    EXPECT_EQ(b, "invalid type: floating point `0.25`, expected u64 at line 4 column 25");
}
