/*
 * Drives the real dispatcher through a headless Harness. Command names must match exactly,
 * test-only commands stay unknown without the test flag, and newly created state holds nothing.
 */
#include <gtest/gtest.h>

#include <future>

#include "brannox/app/testing/harness.hpp"

namespace brannox::app {
namespace {

using testing::Harness;

TEST(Dispatcher, NamesAreMatchedExactly) {
    Harness h;
    // Changed case, a stray leading or trailing space and the empty name each fail, and the reply
    // repeats the name as it was sent.
    for (const char* name :
         {"Compile_source", "compile_source ", " get_diagnostics", "GET_DIAGNOSTICS", ""})
        EXPECT_EQ(h.call(name), std::string("error:command ") + name + " not found") << name;
    // The hidden test commands are unknown without the test flag.
    EXPECT_EQ(h.call("__test_emit", R"({"event":"x","payload":1})"),
              "error:command __test_emit not found");
    EXPECT_EQ(h.call("get_diagnostics"), "ok:[]");
}

TEST(Dispatcher, FreshStateIsEmpty) {
    Harness h;
    auto& s = h.state();
    EXPECT_FALSE(s.scan_running->load());
    EXPECT_FALSE(s.target_connected->load());
    std::promise<bool> p;
    // The slots are read with awaited locks, so the check runs as a task on the app's runtime. It
    // hands its answer back through the promise, on which the test thread blocks.
    h.app().runtime().spawn([](AppState& s, std::promise<bool>& p) -> Task<void> {
        bool empty = true;
        {
            auto v = co_await s.runtime->lock();
            empty &= !v->has_value();
        }
        {
            auto v = co_await s.io_mappings->lock();
            empty &= v->empty();
        }
        {
            auto v = co_await s.target_kind->lock();
            empty &= *v == TargetKind::WebSocket;
        }
        {
            auto v = co_await s.compile_state->lock();
            empty &= !v->program && v->diagnostics.empty();
        }
        p.set_value(empty);
    }(s, p));
    EXPECT_TRUE(p.get_future().get());
}

}  // namespace
}  // namespace brannox::app
