/*
 * Checks the JSON text produced for compile results, values and instructions against exact
 * strings. A result becomes one object with success, diagnostics, counts and module in a fixed key
 * order, and module is null when absent. Each value is an object keyed by its kind name. An
 * instruction's missing operand is written as null, unlike an operand of 0.
 */
#include "brannox/stc/json.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace brannox::stc;

// Slots, POU entries and line-map entries are written as two-element arrays, not objects. Halt,
// built without an operand, gets operand null.
TEST(Json, CompileResultGolden) {
    CompiledProgram p;
    p.name = "Main";
    p.instructions = {{Opcode::PushDint, 1}, {Opcode::StoreVar, 0}, {Opcode::Halt}};
    p.variable_slots = {{"x", PlcValue::Dint(0)}};
    p.pou_table = {{"Main", 0}};
    p.line_map = {{0, 3}, {1, 3}, {2, 3}};
    CompileResult r;
    r.success = true;
    r.pou_count = 1;
    r.variable_count = 1;
    r.module = p;
    EXPECT_EQ(serialize_compile_result(r),
              "{\"success\":true,\"diagnostics\":[],\"pou_count\":1,\"variable_count\":1,"
              "\"module\":{\"name\":\"Main\",\"instructions\":[{\"opcode\":\"PushDint\","
              "\"operand\":1},{\"opcode\":\"StoreVar\",\"operand\":0},{\"opcode\":\"Halt\","
              "\"operand\":null}],\"variable_slots\":[[\"x\",{\"Dint\":0}]],\"pou_table\":[["
              "\"Main\",0]],\"name_constants\":[],\"line_map\":[[0,3],[1,3],[2,3]]}}");
}

TEST(Json, FailedCompileHasNullModule) {
    CompileResult r;
    // The braced fields fill severity, message, line, col, end_line, end_col and source in that
    // order, as the expected JSON shows. Left unset, success is false and variable_count is 0.
    r.diagnostics.push_back({"error", "missing semicolon at 57", 3, 4, 3, 5, "parser"});
    r.pou_count = 1;
    EXPECT_EQ(serialize_compile_result(r),
              "{\"success\":false,\"diagnostics\":[{\"severity\":\"error\",\"message\":"
              "\"missing semicolon at 57\",\"line\":3,\"col\":4,\"end_line\":3,\"end_col\":5,"
              "\"source\":\"parser\"}],\"pou_count\":1,\"variable_count\":0,\"module\":null}");
}

TEST(Json, ValueTable) {
    struct Case {
        PlcValue value;
        const char* json;
    };
    // Non-finite reals have no JSON number, so NaN and minus infinity are both written as null.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // A whole real keeps a decimal point (2.0), and 1e20 switches to exponent form. Strings escape
    // quotes, newline, tab and other control bytes such as 0x01, but pass 0x7f and valid UTF-8
    // through unchanged. Each invalid byte becomes the UTF-8 replacement character. A struct keeps
    // its field order as name-value pairs.
    const Case cases[] = {
        {PlcValue::Bool(true), R"({"Bool":true})"},
        {PlcValue::Byte(7), R"({"Byte":7})"},
        {PlcValue::Int(-32768), R"({"Int":-32768})"},
        {PlcValue::Dint(42), R"({"Dint":42})"},
        {PlcValue::Real(1.5f), R"({"Real":1.5})"},
        {PlcValue::Real(2.0f), R"({"Real":2.0})"},
        {PlcValue::Real(1e20f), R"({"Real":1e20})"},
        {PlcValue::Real(nan), R"({"Real":null})"},
        {PlcValue::Real(-inf), R"({"Real":null})"},
        {PlcValue::Time(500), R"({"Time":500})"},
        {PlcValue::String("abc"), R"({"String":"abc"})"},
        {PlcValue::String("q\"\n\t\x01\x7f"), R"({"String":"q\"\n\t\u0001)"
                                              "\x7f\"}"},
        {PlcValue::String("Grüße ✓"), R"({"String":"Grüße ✓"})"},
        {PlcValue::String("bad\xff\xc3"), R"({"String":"bad)"
                                          "\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
        {PlcValue::Word(255), R"({"Word":255})"},
        {PlcValue::Dword(4294967295u), R"({"Dword":4294967295})"},
        {PlcValue::Array({}), R"({"Array":[]})"},
        {PlcValue::Array({PlcValue::Dint(1), PlcValue::Dint(2)}),
         R"({"Array":[{"Dint":1},{"Dint":2}]})"},
        {PlcValue::Struct({}), R"({"Struct":[]})"},
        {PlcValue::Struct({{"a", PlcValue::Int(1)}, {"b", PlcValue::Bool(false)}}),
         R"({"Struct":[["a",{"Int":1}],["b",{"Bool":false}]]})"},
        {PlcValue::Enum("Red"), R"({"Enum":"Red"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(plc_value_json(c.value), c.json);
}

// Instruction(op) and Instruction(op, 0) must serialize differently, since the operand is optional
// rather than zero by default.
TEST(Json, AbsentAndZeroOperandDiffer) {
    std::string a, b;
    append_instruction_json(a, Instruction(Opcode::PushBool));
    append_instruction_json(b, Instruction(Opcode::PushBool, 0));
    EXPECT_EQ(a, R"({"opcode":"PushBool","operand":null})");
    EXPECT_EQ(b, R"({"opcode":"PushBool","operand":0})");
}
