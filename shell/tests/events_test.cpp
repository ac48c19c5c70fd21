#include "brannox/shell/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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
    EXPECT_EQ(items[0].text(), "{\"seq\":9999}");
    EXPECT_EQ(items[1].name, "runtime-state");
    EXPECT_EQ(items[1].text(), "{\"n\":9999}");
    for (int k = 0; k < 100; ++k) EXPECT_EQ(items[2 + k].text(), std::to_string(k * 100));
    // Once taken, the next watch-update is queued afresh.
    hub.emit("watch-update", "1");
    EXPECT_EQ(q->take().size(), 1u);
}

TEST(EventQueue, AnErrorReportIsNeverReplacedByAPlainStatus) {
    EventHub hub;
    auto q = hub.subscribe();
    hub.emit("runtime-state", "{\"n\":1}");
    hub.emit("runtime-state", error_report_payload("{\"error\":1}"));
    for (int i = 2; i < 1000; ++i) hub.emit("runtime-state", "{\"n\":" + std::to_string(i) + "}");
    hub.emit("runtime-state", error_report_payload("{\"error\":2}"));
    hub.emit("runtime-state", "{\"n\":1000}");
    auto items = q->take();
    // The newest plain status and the newest error, each in the place of its first.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text(), "{\"n\":1000}");
    EXPECT_EQ(items[1].text(), "{\"error\":2}");
    EXPECT_TRUE(items[1].payload->reports_error());
    // An error alone, then statuses: the error stays and the statuses queue after it.
    hub.emit("runtime-state", error_report_payload("{\"error\":3}"));
    hub.emit("runtime-state", "{\"n\":1}");
    hub.emit("runtime-state", "{\"n\":2}");
    items = q->take();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].text(), "{\"error\":3}");
    EXPECT_EQ(items[1].text(), "{\"n\":2}");
}

TEST(EventQueue, ReadyCallbackFiresOncePerArming) {
    EventQueue q;
    int fired = 0;
    q.when_ready([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    q.push({QueueItem::Kind::Event, "deep-link", text_payload("\"x\""), 0});
    q.push({QueueItem::Kind::Event, "deep-link", text_payload("\"y\""), 0});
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

// A payload that writes its text from a number, counting how often it is written.
class CountingPayload final : public EventPayload {
  public:
    CountingPayload(int n, std::atomic<int>& writes) : n_(n), writes_(writes) {}

  private:
    void write(std::string& out) const override {
        ++writes_;
        out = "{\"seq\":" + std::to_string(n_) + "}";
    }
    int n_;
    std::atomic<int>& writes_;
};

TEST(EventPayload, WrittenOnceOnFirstReadAndNeverWhenReplacedUnread) {
    EventHub hub;
    auto a = hub.subscribe(), b = hub.subscribe();
    std::atomic<int> writes{0};
    for (int i = 0; i < 1000; ++i)
        hub.emit("watch-update", std::make_shared<CountingPayload>(i, writes));
    EXPECT_EQ(writes.load(), 0);
    auto from_a = a->take(), from_b = b->take();
    ASSERT_EQ(from_a.size(), 1u);
    ASSERT_EQ(from_b.size(), 1u);
    EXPECT_EQ(from_a[0].payload, from_b[0].payload);  // one object for every listener
    // Read by many threads at once: still written once, and every reader sees the whole text.
    std::vector<std::thread> readers;
    std::atomic<int> whole{0};
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&] { whole += from_a[0].text() == "{\"seq\":999}"; });
    for (auto& t : readers) t.join();
    EXPECT_EQ(whole.load(), 8);
    EXPECT_EQ(from_b[0].text(), "{\"seq\":999}");
    EXPECT_EQ(writes.load(), 1);
}

TEST(EventQueue, EventsEmittedTogetherKeepTheirOrderAndWakeTheListenerOnce) {
    EventHub hub;
    auto q = hub.subscribe();
    int fired = 0;
    q->when_ready([&] { ++fired; });
    hub.emit({{"watch-update", text_payload("1")}, {"runtime-state", text_payload("2")}});
    EXPECT_EQ(fired, 1);
    hub.emit("breakpoint-hit", "3");
    hub.emit({{"watch-update", text_payload("4")}, {"runtime-state", text_payload("5")}});
    auto items = q->take();
    ASSERT_EQ(items.size(), 3u);  // the second pair replaced the first in its places
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& item : items) got.emplace_back(item.name, item.text());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"watch-update", "4"}, {"runtime-state", "5"}, {"breakpoint-hit", "3"}}));
}

TEST(PayloadPool, ReusesAnObjectOnlyOnceNobodyElseHoldsIt) {
    struct Reusable final : EventPayload {
        std::string body;
        void write(std::string& out) const override { out = body; }
    };
    PayloadPool<Reusable> pool(2);
    auto first = pool.next();
    first->body = "a";
    EventHub hub;
    auto q = hub.subscribe();
    hub.emit("watch-update", first);
    EXPECT_EQ(q->take()[0].text(), "a");  // taken and dropped: only the pool holds it now
    const Reusable* seen = first.get();
    first.reset();
    auto again = pool.next();
    EXPECT_EQ(again.get(), seen);
    again->body = "b";
    hub.emit("watch-update", again);  // held by the queue
    again.reset();
    auto other = pool.next();
    EXPECT_NE(other.get(), seen);
    auto items = q->take();
    EXPECT_EQ(items[0].text(), "b");  // written anew, not the text of its first use
}

}  // namespace
}  // namespace brannox::shell
