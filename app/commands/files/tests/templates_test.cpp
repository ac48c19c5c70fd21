/*
 * Pins the built-in sample list and the new-POU skeleton texts. Each sample is checked in order
 * for its id, its PROGRAM line, its line count and a closing END_PROGRAM, and must be ASCII with
 * no tabs or carriage returns. The JSON list must begin with the id, name and description keys.
 * The skeletons have exact texts, and any unknown POU type name is refused.
 */
#include "brannox/app/files/templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace brannox::app;

namespace {
// Lines are newlines plus one, so a text that ends without a newline, as every sample does, still
// counts its last line.
std::size_t line_count(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; }
}  // namespace

TEST(Templates, EightSamplesWithTheirLayout) {
    const auto t = sample_templates();
    ASSERT_EQ(t.size(), 8u);
    struct Expect {
        const char* id;
        const char* program;
        std::size_t lines;
    } expected[] = {{"counter", "Counter", 18},
                    {"traffic-light", "TrafficLight", 24},
                    {"motor-control", "MotorControl", 33},
                    {"tank-level", "TankLevel", 39},
                    {"ton-timer", "TimerExample", 9},
                    {"counter-fb", "CounterExample", 10},
                    {"esp32-blink", "ESP32_Blink", 11},
                    {"esp32-relay-chase", "ESP32_RelayChase", 37}};
    for (std::size_t k = 0; k < 8; ++k) {
        const auto& s = t[k].source;
        EXPECT_EQ(t[k].id, expected[k].id);
        EXPECT_EQ(s.substr(0, s.find('\n')), std::string("PROGRAM ") + expected[k].program);
        EXPECT_EQ(line_count(s), expected[k].lines) << t[k].id;
        EXPECT_TRUE(s.ends_with("\nEND_PROGRAM")) << t[k].id;
        EXPECT_EQ(s.find_first_of("\t\r"), std::string::npos);
        // Every byte is below 0x80, so the program text is plain ASCII even though the description
        // at index 6 is not.
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; }));
    }
    EXPECT_EQ(std::count_if(t.begin(), t.end(), [](auto& x) { return x.category == "Basic"; }), 2);
    EXPECT_EQ(t[6].description, "Blink relay 0 every 500ms \xE2\x80\x94 simplest hardware test");
    const auto j = sample_templates_json(t);
    EXPECT_EQ(j[0].dump().substr(0, 60),
              R"({"id":"counter","name":"Counter","description":"Bidirectiona)");
}

TEST(Templates, NewPouSkeletons) {
    // A function skeleton returns INT and assigns 0 to its own name.
    EXPECT_EQ(*new_pou_source("Motor", "function"),
              "FUNCTION Motor : INT\nVAR_INPUT\n    \nEND_VAR\n\n    Motor := 0;\nEND_FUNCTION");
    // The name is inserted as given, with no check, whether empty or holding a space and a dot.
    EXPECT_EQ(*new_pou_source("", "program"), "PROGRAM \nVAR\n    \nEND_VAR\n\nEND_PROGRAM");
    EXPECT_EQ(*new_pou_source("My FB.st", "function_block"),
              "FUNCTION_BLOCK My FB.st\nVAR_INPUT\n    \nEND_VAR\n\nEND_FUNCTION_BLOCK");
    // The type must match one of the three lowercase names exactly; other case or a trailing space
    // makes it unknown.
    for (const char* bad : {"Program", "FUNCTION", "fb", "program "})
        EXPECT_EQ(new_pou_source("X", bad).error(), "Unknown POU type") << bad;
}
