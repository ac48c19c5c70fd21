// The hidden test commands, with the test flag on (without it they are unknown commands: see the
// dispatcher's tests).

#include <gtest/gtest.h>

#include "brannox/app/testing/harness.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

std::vector<std::string> events_of(shell::EventQueue& q) {
    std::vector<std::string> out;
    for (const auto& item : q.take()) out.push_back(item.name + " " + item.text());
    return out;
}

TEST(TestCommands, EmitSendsTheEventAsGiven) {
    Harness h(nullptr, /*test_commands=*/true);
    auto q = h.app().events().subscribe();
    EXPECT_EQ(h.call("__test_emit", R"({"event":"x-probe","payload":{"a":[1,"b"]}})"), "ok:null");
    EXPECT_EQ(events_of(*q), std::vector<std::string>{R"(x-probe {"a":[1,"b"]})"});
    EXPECT_EQ(h.call("__test_emit", R"({"event":"x"})"),
              "error:command __test_emit missing required key payload");
    EXPECT_EQ(h.call("__test_report", R"({})"),
              "error:command __test_report missing required key text");
}

TEST(TestCommands, BurstSendsWatchUpdatesWithMarkers) {
    Harness h(nullptr, /*test_commands=*/true);
    auto q = h.app().events().subscribe();
    ASSERT_EQ(h.call("__test_emit_burst", R"({"count":5,"padBytes":3,"markerEvery":2})"),
              "ok:null");
    // Nobody read the queue meanwhile: the "watch-update"s came down to the newest, in the
    // place of the first; every marker is kept.
    EXPECT_EQ(events_of(*q), (std::vector<std::string>{
                                 R"(watch-update {"seq":4,"pad":"xxx"})",
                                 R"(test-marker {"seq":1})",
                                 R"(test-marker {"seq":3})",
                             }));
    ASSERT_EQ(h.call("__test_emit_burst", R"({"count":1})"), "ok:null");
    EXPECT_EQ(events_of(*q), std::vector<std::string>{R"(watch-update {"seq":0,"pad":""})"});
    EXPECT_EQ(h.call("__test_emit_burst", R"({"count":-1})"),
              "error:invalid args `count` for command `__test_emit_burst`: invalid value: "
              "integer `-1`, expected u32");
}

}  // namespace
}  // namespace brannox::app
