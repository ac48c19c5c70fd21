#pragma once
// Events from the back end to the page. Every listener (an SSE stream, the desktop web view) has
// its own queue. "watch-update" and "runtime-state" may come every millisecond: while a listener
// is behind, its queue keeps only the newest pending payload of each of those two, in the place
// of the first pending one; every other item is kept, in order. A "runtime-state" that reports
// an error is never replaced by a plain status: errors replace only each other.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brannox/shell/async.hpp"

namespace brannox::shell {

bool is_coalesced_event(std::string_view name);

// The compact JSON text of an event. An emitter that sends often may hand over what it reports
// (a snapshot) instead of the text: the text is then written once, by the first listener that
// reads it, and shared by all of them, and an event that a newer one replaces in every queue is
// never written at all. One payload object goes to every listener, so it is immutable once
// emitted.
class EventPayload {
  public:
    virtual ~EventPayload() = default;
    EventPayload(const EventPayload&) = delete;
    EventPayload& operator=(const EventPayload&) = delete;

    // Written on the first call, on the calling thread; any thread may call it.
    const std::string& text() const;

    // For a payload object that is used again: its text is to be written anew. Only for an
    // object that nobody else holds (no queue, no listener).
    void clear_text();

    // A report of an error, which a queue keeps until its listener has read it or a newer
    // error report replaces it.
    bool reports_error() const { return reports_error_; }

  protected:
    EventPayload() = default;
    explicit EventPayload(std::string text, bool reports_error = false)
        : text_(std::move(text)), written_(true), reports_error_(reports_error) {}
    // Writes the JSON text into `out`, which is empty (but may have capacity from earlier use).
    virtual void write(std::string& out) const = 0;

  private:
    mutable std::mutex m_;
    mutable std::string text_;
    mutable std::atomic<bool> written_{false};
    bool reports_error_ = false;
};

using Payload = std::shared_ptr<const EventPayload>;

// A payload whose text is already there.
Payload text_payload(std::string json);
// The same for a report of an error (see EventPayload::reports_error).
Payload error_report_payload(std::string json);

// Payload objects for an emitter that sends the same kind of event again and again: next()
// gives back a kept object that nobody else holds any more, its buffers with the capacity of
// earlier use and its text to be written anew, or else a new object. For one emitter (one thread
// at a time); keeps at most `keep` objects.
template <typename P>
class PayloadPool {
  public:
    explicit PayloadPool(std::size_t keep = 4) : keep_(keep) {}
    std::shared_ptr<P> next() {
        for (auto& p : kept_) {
            if (p.use_count() != 1) continue;
            // The last other holder let go with a releasing decrement: its reads of the object
            // happen before the reuse.
            std::atomic_thread_fence(std::memory_order_acquire);
            p->clear_text();
            return p;
        }
        auto p = std::make_shared<P>();
        if (kept_.size() < keep_) kept_.push_back(p);
        return p;
    }

  private:
    std::size_t keep_;
    std::vector<std::shared_ptr<P>> kept_;
};

struct QueueItem {
    enum class Kind { Event, Reply } kind = Kind::Event;
    std::string name;      // event name
    Payload payload;       // compact JSON text (for replies: the reply envelope)
    std::uint64_t id = 0;  // reply: the request id of the page
    const std::string& text() const { return payload->text(); }
};

struct Event {
    std::string_view name;
    Payload payload;
};

class EventQueue {
  public:
    void push(QueueItem item);
    // Several items at once: one wake-up of the listener for all of them.
    void push(std::vector<QueueItem> items);
    std::vector<QueueItem> take();
    // Calls `f` once, on the pushing thread (or at once when items are waiting or the queue was
    // woken or closed). The callback must not block.
    void when_ready(UniqueFunction f);
    void wake();  // fires a pending callback without items (a time-out)
    void close();
    bool closed() const;
    std::size_t pending() const;

  private:
    void add(QueueItem& item);
    void fire(std::unique_lock<std::mutex>& lk);
    mutable std::mutex m_;
    std::vector<QueueItem> items_;
    // The pending item of "watch-update", of a plain "runtime-state" and of an error report.
    std::size_t coalesced_index_[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    UniqueFunction ready_;
    bool woken_ = false;
    bool closed_ = false;
};

class EventHub {
  public:
    std::shared_ptr<EventQueue> subscribe();
    void unsubscribe(const std::shared_ptr<EventQueue>& q);
    void emit(std::string_view name, std::string payload_json);
    void emit(std::string_view name, Payload payload);
    // Events that belong together (the reports of one cycle) go into each queue in one step, in
    // this order.
    void emit(std::initializer_list<Event> events);
    std::size_t listener_count() const;

  private:
    std::vector<std::shared_ptr<EventQueue>> targets() const;
    mutable std::mutex m_;
    std::vector<std::weak_ptr<EventQueue>> queues_;
};

}  // namespace brannox::shell
