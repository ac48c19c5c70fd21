#include "brannox/shell/events.hpp"

#include <gtest/gtest.h>

namespace brannox::shell {
namespace {

TEST(EventQueue, KeepsNewestPayloadOfFrequentEventsAndEveryOtherEvent) {
    EventHub hub;
    auto q = hub.subscribe();
    for (int i = 0; i < 10000; ++i) {
        hub.emit("watch-update", "{\"seq\":" + std::to_string(i) + "}");
        hub.emit("runtime-state", "{\"n\":" + std::to_string(i) + "}");
        if (i % 100 == 0) hub.emit("breakpoint-hit", std::to_string(i));
    }
    auto items = q->take();
    ASSERT_EQ(items.size(), 2u + 100u);
    EXPECT_EQ(items[0].name, "watch-update");
    EXPECT_EQ(items[0].payload, "{\"seq\":9999}");
    EXPECT_EQ(items[1].name, "runtime-state");
    EXPECT_EQ(items[1].payload, "{\"n\":9999}");
    for (int k = 0; k < 100; ++k) EXPECT_EQ(items[2 + k].payload, std::to_string(k * 100));
    // Once taken, the next watch-update is queued afresh.
    hub.emit("watch-update", "1");
    EXPECT_EQ(q->take().size(), 1u);
}

TEST(EventQueue, ReadyCallbackFiresOncePerArming) {
    EventQueue q;
    int fired = 0;
    q.when_ready([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    q.push({QueueItem::Kind::Event, "deep-link", "\"x\"", 0});
    q.push({QueueItem::Kind::Event, "deep-link", "\"y\"", 0});
    EXPECT_EQ(fired, 1);
    q.when_ready([&] { ++fired; });  // items waiting: fires at once
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(q.take().size(), 2u);
    EventHub hub;
    auto sub = hub.subscribe();
    hub.unsubscribe(sub);
    hub.emit("deep-link", "\"z\"");
    EXPECT_EQ(sub->take().size(), 0u);
    EXPECT_EQ(hub.listener_count(), 0u);
}

}  // namespace
}  // namespace brannox::shell
