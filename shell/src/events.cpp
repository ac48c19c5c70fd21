/*
 * Delivers named events from an EventHub to each subscribed EventQueue. The hub holds only weak
 * references; emit copies out the live queues and pushes to each one outside the hub lock. A queue
 * gathers items under its own mutex and keeps at most one pending entry per coalescing slot, whose
 * payload a newer event replaces in place. A consumer registers a one-shot callback with
 * when_ready, which fires once items, a wake or a close are pending. take drains the items and
 * resets the slots and the wake flag.
 */
#include "brannox/shell/events.hpp"

#include <algorithm>

namespace brannox::shell {

namespace {
// The slot indexes coalesced_index_, which has three entries, all reset in take; -1 means the
// event is always appended.
int coalesced_slot(std::string_view name) {
    if (name == "watch-update") return 0;
    if (name == "runtime-state") return 1;
    return -1;
}

// An error report has a slot of its own, so that a later plain status cannot take its place.
int coalesced_slot(const QueueItem& item) {
    if (item.kind != QueueItem::Kind::Event) return -1;
    const int slot = coalesced_slot(item.name);
    // A runtime-state with an error payload goes to slot 2 and a plain one to slot 1, so both can
    // be pending at once.
    if (slot == 1 && item.payload && item.payload->reports_error()) return 2;
    return slot;
}

// Its write adds nothing, so text() returns the JSON given to the constructor.
class TextPayload final : public EventPayload {
  public:
    explicit TextPayload(std::string text, bool reports_error = false)
        : EventPayload(std::move(text), reports_error) {}

  private:
    void write(std::string&) const override {}
};
}  // namespace

bool is_coalesced_event(std::string_view name) { return coalesced_slot(name) >= 0; }

const std::string& EventPayload::text() const {
    // The acquire load skips the lock once the text is written. The second check under m_ lets
    // write run at most once among concurrent callers, and the release store publishes text_ to
    // them.
    if (!written_.load(std::memory_order_acquire)) {
        std::lock_guard lk(m_);
        if (!written_.load(std::memory_order_relaxed)) {
            write(text_);
            written_.store(true, std::memory_order_release);
        }
    }
    return text_;
}

void EventPayload::clear_text() {
    text_.clear();
    // The next text() call then runs write again.
    written_.store(false, std::memory_order_relaxed);
}

Payload text_payload(std::string json) { return std::make_shared<TextPayload>(std::move(json)); }

Payload error_report_payload(std::string json) {
    return std::make_shared<TextPayload>(std::move(json), true);
}

// Takes the item over; when it replaces a pending payload, `item` is left holding the replaced
// one, so that the caller releases it (maybe the last reference to a large text) after the lock.
void EventQueue::add(QueueItem& item) {
    const int slot = coalesced_slot(item);
    // Example: watch-update A, then event X, then watch-update B leaves items as [watch-update B,
    // X], with item holding A.
    if (slot >= 0 && coalesced_index_[slot] != SIZE_MAX) {
        std::swap(items_[coalesced_index_[slot]].payload, item.payload);
        return;
    }
    // The index is taken before push_back, so it equals the new entry's position.
    if (slot >= 0) coalesced_index_[slot] = items_.size();
    items_.push_back(std::move(item));
}

void EventQueue::push(QueueItem item) {
    std::unique_lock lk(m_);
    if (closed_) return;
    add(item);
    fire(lk);
}

void EventQueue::push(std::vector<QueueItem> items) {
    std::unique_lock lk(m_);
    if (closed_) return;
    // There is one fire for the whole batch, so the callback sees every item together.
    for (auto& item : items) add(item);
    fire(lk);
}

std::vector<QueueItem> EventQueue::take() {
    std::lock_guard lk(m_);
    // Indexes left pointing into the emptied vector would swap into a wrong entry or a missing
    // one.
    coalesced_index_[0] = coalesced_index_[1] = coalesced_index_[2] = SIZE_MAX;
    woken_ = false;
    return std::exchange(items_, {});
}

void EventQueue::when_ready(UniqueFunction f) {
    std::unique_lock lk(m_);
    ready_ = std::move(f);
    fire(lk);
}

void EventQueue::wake() {
    std::unique_lock lk(m_);
    woken_ = true;
    fire(lk);
}

void EventQueue::close() {
    std::unique_lock lk(m_);
    closed_ = true;
    fire(lk);
}

bool EventQueue::closed() const {
    std::lock_guard lk(m_);
    return closed_;
}

std::size_t EventQueue::pending() const {
    std::lock_guard lk(m_);
    return items_.size();
}

void EventQueue::fire(std::unique_lock<std::mutex>& lk) {
    // Called with m_ held, and every path unlocks. The callback is moved out and cleared so that
    // it fires once, and it runs after unlock so that it can call take or push on this queue.
    if (!ready_ || (items_.empty() && !woken_ && !closed_)) {
        lk.unlock();
        return;
    }
    auto f = std::move(ready_);
    ready_ = UniqueFunction();
    lk.unlock();
    f();
}

std::shared_ptr<EventQueue> EventHub::subscribe() {
    auto q = std::make_shared<EventQueue>();
    std::lock_guard lk(m_);
    queues_.push_back(q);
    return q;
}

void EventHub::unsubscribe(const std::shared_ptr<EventQueue>& q) {
    // Closing first fires a registered callback, so its consumer sees the end.
    q->close();
    std::lock_guard lk(m_);
    // This also drops entries whose queue has already expired.
    std::erase_if(queues_, [&](const auto& w) {
        auto s = w.lock();
        return !s || s == q;
    });
}

std::vector<std::shared_ptr<EventQueue>> EventHub::targets() const {
    std::vector<std::shared_ptr<EventQueue>> out;
    std::lock_guard lk(m_);
    out.reserve(queues_.size());
    for (const auto& w : queues_)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

void EventHub::emit(std::string_view name, std::string payload_json) {
    emit(name, text_payload(std::move(payload_json)));
}

void EventHub::emit(std::string_view name, Payload payload) {
    for (const auto& q : targets())
        q->push(QueueItem{QueueItem::Kind::Event, std::string(name), payload, 0});
}

void EventHub::emit(std::initializer_list<Event> events) {
    for (const auto& q : targets()) {
        std::vector<QueueItem> items;
        items.reserve(events.size());
        for (const auto& e : events)
            items.push_back(QueueItem{QueueItem::Kind::Event, std::string(e.name), e.payload, 0});
        q->push(std::move(items));
    }
}

std::size_t EventHub::listener_count() const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& w : queues_) n += !w.expired();
    return n;
}

}  // namespace brannox::shell
