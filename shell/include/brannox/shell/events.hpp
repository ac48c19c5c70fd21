#pragma once
// Events from the back end to the page. Every listener (an SSE stream, the desktop web view) has
// its own queue. "watch-update" and "runtime-state" may come every millisecond: while a listener
// is behind, its queue keeps only the newest pending payload of each of those two, in the place
// of the first pending one; every other item is kept, in order.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/shell/async.hpp"

namespace brannox::shell {

bool is_coalesced_event(std::string_view name);

struct QueueItem {
    enum class Kind { Event, Reply } kind = Kind::Event;
    std::string name;      // event name
    std::string payload;   // compact JSON text (for replies: the reply envelope)
    std::uint64_t id = 0;  // reply: the request id of the page
};

class EventQueue {
  public:
    void push(QueueItem item);
    std::vector<QueueItem> take();
    // Calls `f` once, on the pushing thread (or at once when items are waiting or the queue was
    // woken or closed). The callback must not block.
    void when_ready(UniqueFunction f);
    void wake();  // fires a pending callback without items (a time-out)
    void close();
    bool closed() const;
    std::size_t pending() const;

  private:
    void fire(std::unique_lock<std::mutex>& lk);
    mutable std::mutex m_;
    std::vector<QueueItem> items_;
    std::size_t coalesced_index_[2] = {SIZE_MAX, SIZE_MAX};
    UniqueFunction ready_;
    bool woken_ = false;
    bool closed_ = false;
};

class EventHub {
  public:
    std::shared_ptr<EventQueue> subscribe();
    void unsubscribe(const std::shared_ptr<EventQueue>& q);
    void emit(std::string_view name, std::string payload_json);
    std::size_t listener_count() const;

  private:
    mutable std::mutex m_;
    std::vector<std::weak_ptr<EventQueue>> queues_;
};

}  // namespace brannox::shell
